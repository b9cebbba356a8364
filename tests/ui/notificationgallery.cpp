/*
 * Stages one notification with steps of codes 0 to 8, then photographs the windows that show and
 * edit it. Rows go in through sql and ADDACTION requests before the window opens, so its lists
 * load complete. A dialog is handled by setting dialogs.answer before the call that opens it; that
 * function takes the pictures and rejects the dialog, so nothing is stored. The notification
 * itself is not created here and must exist beforehand.
 */
#include "ui/notificationgallery.h"

#include <gtest/gtest.h>

#include <QMdiSubWindow>

#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "ui/main/mainwindow.h"
#include "ui/notifications/actiondialog.h"
#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/services/commandsender.h"
#include "ui/uifakes.h"

int DrawNotificationWindows(TfrmMain& main, TScriptedDialogs& dialogs, TCommandSender& sender,
                            const std::function<bool(const std::string&)>& sql,
                            const std::function<void(const QString&, QWidget&)>& save) {
  int saved = 0;
  // Saving and counting are tied together here, so the returned number can't drift from the
  // pictures taken.
  auto picture = [&](const QString& name, QWidget& w) {
    save(name, w);
    ++saved;
  };
  EXPECT_TRUE(sql("insert into zone(zonename,enabled,sipcode) values ('Main Building',1,''),('Gym',1,''),"
                  "('SIP:2001-05-Office',1,'');"
                  "insert into soundsequence(name) values ('Evacuation Tones');"));
  // Without Barix the notification dialog hides its second tab, which is photographed below.
  gSettings.Update([](TServerSettings::Values& v) { v.EnableBarix = true; });
  // Puts the attributes shared by all steps first and appends those of the step's own page. A
  // refused step fails the run with the server's reply but doesn't stop it.
  const auto add = [&](const char* notification, bool post, const TXmlAttrs& page, const char* zone, int code) {
    TXmlAttrs p = {{"NAME", notification}, {"ZONENAME", zone}, {"COMMAND", std::to_string(code)},
                   {"POSTMODE", post ? "True" : "False"}};
    p.insert(p.end(), page.begin(), page.end());
    const std::string reply = sender.Send(BuildRequest("NOTIFICATION", "ADDACTION", p));
    EXPECT_FALSE(TReplyReader(reply, "NOTIFICATION", "ADDACTION").IsError()) << reply;
  };
  const char* fire = "Fire Evacuation";
  // The steps are added in code order, so row n of the grid holds code n; the action dialog loop
  // below depends on that.
  add(fire, false, {{"SOUNDFILE", "/opt/tolvex/sounds/fire-alarm.wav"}, {"SLEEPDURATION", "0"}}, "Main Building", 0);
  add(fire, false, {{"SEQUENCENAME", "Evacuation Tones"}}, "Gym", 1);
  add(fire, false, {{"BARIXCOMMAND", "setio,1,50"}}, "Main Building", 2);
  add(fire, false, {{"SLEEPDURATION", "30"}}, "Main Building", 3);
  add(fire, false, {{"REPEATSTEP", "1"}}, "Main Building", 4);
  add(fire, false, {{"SETRELAY", "True"}}, "Main Building", 5);
  add(fire, false,
      {{"ANETDTEXT", "Evacuate now"}, {"ANETDLOOPS", "3"}, {"ANETDSPEED", "5"}, {"ANETDMAXSECONDS", "-1"},
       {"ANETDPAUSESECONDS", "-1"}, {"ANETDPRIORITY", "1"}, {"ANETDSPLITTING", "0"}, {"ANETDCOLOR", "Red"},
       {"ANETDFONT", "arial_bold"}},
      "Main Building", 6);
  add(fire, false,
      {{"ECTEXT", "FIRE"}, {"ECTONEALARM", "True"}, {"ECCOLOR", "Red"}, {"ECMESSAGEOPTION", "0"},
       {"ECDURATION", "10"}},
      "Main Building", 7);
  add(fire, false,
      {{"STCOLOR", "1"}, {"STFONT", "1"}, {"STSPEED", "3"}, {"STINMODE", "2"}, {"STOUTMODE", "2"}, {"STPAUSE", "0"},
       {"STTEXT", "Fire - leave the building"}, {"STDISPLAYLIFE", "5"}, {"STWORDWRAP", "True"}},
      "Main Building", 8);
  add(fire, true, {{"SOUNDFILE", "/opt/tolvex/sounds/all-clear.wav"}, {"SLEEPDURATION", "0"}}, "Main Building", 0);
  add(fire, true, {{"SETRELAY", "False"}}, "Main Building", 5);
  // The id is looked up by name. If no notification has that name, the select yields no row and
  // the insert adds nothing.
  EXPECT_TRUE(sql("insert into notifbarionet(notifdevicename,inputnumber,notificationid,action) "
                  "select 'Barionet Hall',3,notificationid,0 from notification where name='Fire Evacuation';"
                  "insert into notifbarionet(notifdevicename,inputnumber,notificationid,action) "
                  "select 'Barionet Gate',1,notificationid,2 from notification where name='Fire Evacuation';"));
  TBarixDeviceList devices;
  devices.devices.resize(3);
  for (int i = 0; i < 2; ++i) {
    devices.devices[std::size_t(i)].playername = i == 0 ? "Barionet Hall" : "Barionet Gate";
    devices.devices[std::size_t(i)].barionetmonitor = true;
  }
  devices.count = 2;
  BarixDevices.Set(devices);

  QMdiSubWindow* sub = main.OpenChild(TfrmNotification::ItemName());
  EXPECT_NE(sub, nullptr);
  // Everything below needs the window, so a failed opening ends here with 0 pictures.
  if (!sub) return saved;
  auto* window = qobject_cast<TfrmNotification*>(sub->widget());
  window->LoadNotificationList(QString::fromLatin1(fire));
  main.resize(1000, 700);
  sub->resize(780, 540);
  picture(QStringLiteral("TfrmNotification"), main);
  window->PageControl2->setCurrentIndex(1);
  picture(QStringLiteral("TfrmNotification-2"), *sub);
  window->PageControl2->setCurrentIndex(0);

  // One script per dialog: the notification dialog opens the input dialog.
  dialogs.answer = [&](QDialog& d) {
    // The input dialog has to be recognised first, because whatever remains is cast to
    // TfrmAddNotification unchecked.
    if (auto* input = qobject_cast<TfrmBarioNetNotification*>(&d)) {
      picture(QStringLiteral("TfrmBarioNetNotification"), *input);
      input->reject();
      return;
    }
    auto& n = static_cast<TfrmAddNotification&>(d);
    picture(QStringLiteral("TfrmAddNotification"), d);
    n.PageControl1->setCurrentIndex(1);
    picture(QStringLiteral("TfrmAddNotification-2"), d);
    // Opens the input dialog from inside this script, so the same function runs again, nested, and
    // takes the branch above.
    n.btnEditBarioNetClick();
    d.reject();
  };
  window->btnEditNotificationClick();

  // The action dialog on each page: the steps of codes 0 to 8, in order.
  for (int row = 0; row < 9; ++row) {
    window->ActionGrid->selectRow(row);
    dialogs.answer = [&, row](QDialog& d) {
      // Row 0 gives the plain name, row 1 gives "-2" and row 8 gives "-9".
      picture(row == 0 ? QStringLiteral("TfrmAddAction") : QStringLiteral("TfrmAddAction-%1").arg(row + 1), d);
      d.reject();
    };
    window->EditAction(false);
  }
  dialogs.answer = [&](QDialog& d) {
    picture(QStringLiteral("TfrmNotificationSettings"), d);
    d.reject();
  };
  window->btnSettingsClick();
  // The scripts hold references to locals of this function, so none may stay installed after it
  // returns.
  dialogs.answer = nullptr;
  BarixDevices.Set(TBarixDeviceList{});
  return saved;
}
