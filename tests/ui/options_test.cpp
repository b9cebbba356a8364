// The options dialog and the introduction's notification bar switch, over
// the real server.
#include <QMdiArea>
#include <QMdiSubWindow>

#include "core/passwordhash.h"
#include "ui/guiharness.h"
#include "ui/main/about.h"
#include "ui/main/introduction.h"
#include "ui/main/options.h"

namespace {

// Runs the options dialog, the introduction window and the about box against the server and
// compares three places: the requests sent, the global settings and the visible window. Dialog
// tests hand their work to a helper that opens the dialog from the menu, and the results are
// checked once it has returned. Values that a test expects to change, or to survive, are set after
// the start and before the dialog opens.
class OptionsDialog : public TGuiTest {
 protected:
  // Opens the dialog from its menu item; work runs on the open dialog.
  void WithOptions(std::function<void(TfrmOptions&)> work) {
    // Stored before the trigger, which runs it, and dropped afterwards, so a dialog opened later
    // in the same test does not meet work whose captured locals are gone.
    dialogs_.answer = [work = std::move(work)](QDialog& d) { work(static_cast<TfrmOptions&>(d)); };
    Main().Item(QStringLiteral("dxBarButton2"))->trigger();
    dialogs_.answer = nullptr;
  }
  static void Ok(TfrmOptions& d) { d.Frame11->CustomAdvGlowButton1->click(); }
};

}  // namespace

TEST_F(OptionsDialog, SetOptionsCarriesTheSeventeenValuesInOrder) {
  // Compared as a whole list with the names in the request, so a missing, extra or moved name
  // fails the test.
  const std::vector<std::string> kOrder = {
      "ENABLELOGGING",  "EXTENDEDLOGGING", "INTERCOMBUFFERSIZE", "WEBAPPSERVERENABLED", "WEBAPPSERVERPORT",
      "THWEBSECURITYLEVEL", "NOTIFSHOWBAR", "NOTIFUSEGRADIENT", "TIMERPRECISION", "CLOCK24",
      "THWEBSECURITYSERVERLIST", "ENABLELOGIN", "ADMINUSER", "ADMINPASSWORD", "ENABLEUSERLOGIN", "USERUSER",
      "USERPASSWORD"};
  // The stored port differs from the default on purpose: the 17351 expected below can then not
  // have come from this file. The buffer size of 12000, in contrast, has to come through
  // unchanged.
  Settings("WebAppServerPort=23456\nIntercomBufferSize=12000\n");
  ASSERT_FALSE(Start());
  // A remote login the dialog does not show.
  const std::string adminHash = HashPassword("secret-a");
  const std::string userHash = HashPassword("secret-u");
  // Set straight in the global settings, so that the dialog's save meets a login that is already
  // there and any overwriting shows up in the checks at the end of each round.
  gSettings.SetEnableLogin(true);
  gSettings.SetAdminUser("boss");
  gSettings.SetAdminPassword(adminHash);
  gSettings.SetEnableUserLogin(true);
  gSettings.SetUserUser("clerk");
  gSettings.SetUserPassword(userHash);

  struct TCase {
    const char* name;
    std::function<void(TfrmOptions&)> set;
    const char* precision;
    const char* extended;
  };
  // A half second is sent as 2 and a quarter as 4, that is, as parts of a second. The last case
  // also clears logging, which takes extended logging with it: it starts as True and is sent as
  // False.
  const TCase cases[] = {
      {"1 second", [](TfrmOptions& d) { d.rb1second->setChecked(true); }, "1", "True"},
      {"1/2 second", [](TfrmOptions& d) { d.rbhalfsecond->setChecked(true); }, "2", "True"},
      {"1/4 second, logging off", [](TfrmOptions& d) {
         d.rbquartersecond->setChecked(true);
         d.chkEnableLogging->setChecked(false);
       }, "4", "False"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    spy_.Clear();
    // Set again each round, so that no case depends on what the previous one saved.
    gSettings.SetEnableLogging(true);
    gSettings.SetExtendedLogging(true);
    bool closed = false;
    WithOptions([&](TfrmOptions& d) {
      EXPECT_FALSE(d.PageControl1->isTabVisible(1));
      c.set(d);
      Ok(d);
      closed = d.result() == QDialog::Accepted;
    });
    EXPECT_TRUE(closed);
    const std::vector<TXmlAttrs> sent = spy_.Sent("MAIN", "SETOPTIONS");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Names(sent[0]), kOrder);
    EXPECT_EQ(Value(sent[0], "TIMERPRECISION"), c.precision);
    EXPECT_EQ(Value(sent[0], "EXTENDEDLOGGING"), c.extended);
    EXPECT_EQ(Value(sent[0], "INTERCOMBUFFERSIZE"), "12000");
    // Web access is off: sent as off on its default port.
    EXPECT_EQ(Value(sent[0], "WEBAPPSERVERENABLED"), "False");
    EXPECT_EQ(Value(sent[0], "WEBAPPSERVERPORT"), "17351");
    // The password goes out empty although a hash is stored. The checks below expect that hash to
    // survive, so an empty value must not replace it.
    EXPECT_EQ(Value(sent[0], "ADMINPASSWORD"), "");
    EXPECT_EQ(gSettings.TimerPrecision(), std::stoi(c.precision));
    // The server's login is as it was.
    EXPECT_TRUE(gSettings.EnableLogin());
    EXPECT_EQ(gSettings.AdminUser(), "boss");
    EXPECT_EQ(gSettings.AdminPassword(), adminHash);
    EXPECT_TRUE(gSettings.EnableUserLogin());
    EXPECT_EQ(gSettings.UserUser(), "clerk");
    EXPECT_EQ(gSettings.UserPassword(), userHash);
  }
}

TEST_F(OptionsDialog, ARefusedSetOptionsKeepsTheDialogOpenAndChangesNothing) {
  // A buffer size the server refuses (the loader would not take it from the
  // file); the dialog does not show it.
  ASSERT_FALSE(Start());
  // One below the lowest accepted size of 4000, so pressing OK is refused even though the test
  // touches no buffer field.
  gSettings.SetIntercomBufferSize(3999);
  // Starts as true so that the box cleared below is a real change, which would show if it were
  // applied despite the refusal.
  services_.clientSettings.AutoStartClient = true;
  WithOptions([&](TfrmOptions& d) {
    d.chkAutoStart->setChecked(false);
    d.chkShowNotificationBar->setChecked(false);
    Ok(d);
  });
  EXPECT_TRUE(dialogs_.stillOpen);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, QStringLiteral("Invalid buffer size.  Must be a number between 4000 and 50000"));
  // Both boxes were cleared, yet neither the client setting nor the bar has moved: client-side
  // changes must wait until the save is accepted.
  EXPECT_TRUE(services_.clientSettings.AutoStartClient);
  EXPECT_TRUE(gSettings.NotifShowBar());
  EXPECT_TRUE(Main().Panel1()->isVisible());
}

TEST_F(OptionsDialog, OkAppliesTheClientSideAndCancelNothing) {
  ASSERT_FALSE(Start());
  EXPECT_TRUE(QFile::exists(services_.autostartFile));
  // Drops what was recorded during the start, so that the empty list expected below speaks for
  // Cancel alone.
  spy_.Clear();
  WithOptions([](TfrmOptions& d) {
    // The same box is cleared in both halves. The autostart file outlives Cancel and goes only
    // with OK, so clearing the box has no effect by itself.
    d.chkAutoStart->setChecked(false);
    d.Frame11->CustomAdvGlowButton2->click();
  });
  EXPECT_TRUE(spy_.Requests().empty());
  EXPECT_TRUE(QFile::exists(services_.autostartFile));

  WithOptions([](TfrmOptions& d) {
    d.chkAutoStart->setChecked(false);
    d.chkShowNotificationBar->setChecked(false);
    d.Frame11->CustomAdvGlowButton1->click();
  });
  EXPECT_FALSE(services_.clientSettings.AutoStartClient);
  EXPECT_FALSE(QFile::exists(services_.autostartFile));
  EXPECT_FALSE(Main().Panel1()->isVisible());
  EXPECT_FALSE(gSettings.NotifShowBar());
}

TEST_F(OptionsDialog, EnablingFollowsTheBoxes) {
  // Logging starts off, which lets the first two checks see the state on opening, before any box
  // is clicked.
  Settings("EnableLogging=0\nNotifShowBar=1\n");
  ASSERT_FALSE(Start());
  WithOptions([](TfrmOptions& d) {
    EXPECT_FALSE(d.chkExtendedLogging->isEnabled());
    EXPECT_FALSE(d.chkExtendedLogging->isChecked());
    d.chkShowNotificationBar->setChecked(false);
    EXPECT_FALSE(d.chkNotifUseGradient->isEnabled());
    d.chkShowNotificationBar->setChecked(true);
    EXPECT_TRUE(d.chkNotifUseGradient->isEnabled());
    d.chkEnableLogging->setChecked(true);
    EXPECT_TRUE(d.chkExtendedLogging->isEnabled());
    // Ticked first, so that the unticking caused by switching logging off can be seen.
    d.chkExtendedLogging->setChecked(true);
    d.chkEnableLogging->setChecked(false);
    EXPECT_FALSE(d.chkExtendedLogging->isChecked());
  });
}

TEST_F(OptionsDialog, TheIntroductionSwitchHidesTheBarAndStoresIt) {
  ASSERT_FALSE(Start());
  Main().ShowIntroduction();
  QMdiSubWindow* sub = Main().Child(QStringLiteral("dxBarButton9"));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->pos(), QPoint(0, 0));
  auto* intro = qobject_cast<TfrmIntroduction*>(sub->widget());
  // The cast gives null if the child window holds another kind of widget, so the test stops before
  // using it.
  ASSERT_NE(intro, nullptr);
  EXPECT_NE(intro->Label6->text().indexOf(QStringLiteral("Hide Emergency Notification Bar")), -1);
  spy_.Clear();
  // Called directly in place of a mouse click. Each call flips the bar, and the label then offers
  // the opposite action: "Hide" while it is visible, "Show" once it is gone.
  intro->Label6Click();
  EXPECT_FALSE(Main().Panel1()->isVisible());
  EXPECT_FALSE(gSettings.NotifShowBar());
  const auto sent = spy_.Sent("NOTIFICATION", "UPDATENOTIFICATIONSETTINGS");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Value(sent[0], "NOTIFSHOWBAR"), "False");
  // The line breaks on both sides make this match a whole line, not the tail of a longer key or
  // the start of a longer value.
  EXPECT_NE(ReadFileText(ini()).find("\nNotifShowBar=0\n"), std::string::npos);
  EXPECT_NE(intro->Label6->text().indexOf(QStringLiteral("Show Emergency Notification Bar")), -1);
  intro->Label6Click();
  EXPECT_TRUE(Main().Panel1()->isVisible());
  EXPECT_TRUE(gSettings.NotifShowBar());

  // A second opening brings the same window to the front.
  Main().Item(QStringLiteral("dxBarButton9"))->trigger();
  EXPECT_EQ(Main().MdiArea()->subWindowList().size(), 1);
  // Without the help file the link says where it looked.
  help_.answer = false;
  intro->ViewHelpFile();
  // Must hold before back() is called, which is undefined on an empty container.
  ASSERT_FALSE(boxes_.shown.empty());
  EXPECT_EQ(boxes_.shown.back().text,
            QStringLiteral("Unable to find help file: ") + HelpIndexFile());
}

TEST_F(OptionsDialog, AboutShowsTheVersion) {
  ASSERT_FALSE(Start());
  QString version;
  dialogs_.answer = [&](QDialog& d) {
    // The text is copied out before the click, while the dialog is still open, because the
    // comparison happens after the menu call has returned.
    version = static_cast<TfrmAbout&>(d).lblVersion->text();
    static_cast<TfrmAbout&>(d).Frame11->CustomAdvGlowButton1->click();
  };
  Main().Item(QStringLiteral("AboutCarrowind1"))->trigger();
  EXPECT_EQ(version, QString::fromStdString(gVersionCaption));
  EXPECT_EQ(dialogs_.opened, 1);
}
