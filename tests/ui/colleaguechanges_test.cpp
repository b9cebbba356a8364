// A colleague changes the server through a remote console while the
// office's dialog is open: the office's OK keeps what its operator left
// alone as the colleague set it, and stores what its operator changed.
#include <QAccessible>
#include <QPointer>
#include <QStatusBar>

#include <atomic>
#include <thread>

#include "servers/webapptestutil.h"
#include "ui/devicedialogs/addciscoucmphone.h"
#include "ui/devicedialogs/addmulticast.h"
#include "ui/devicedialogs/advancedbarix.h"
#include "ui/devicedialogs/assignciscozone.h"
#include "ui/devicedialogs/sipdialogs.h"
#include "ui/devices/devicemanager.h"
#include "ui/main/options.h"
#include "ui/notifications/actiondialog.h"
#include "ui/notifications/notificationdialog.h"
#include "ui/notifications/notificationsettings.h"
#include "ui/notifications/notificationwindow.h"
#include "ui/pcm/pcmdialogs.h"
#include "ui/pcm/pcmzonemanager.h"
#include "ui/schedules/addbell.h"
#include "ui/schedules/dayschedule.h"
#include "ui/scheduletestutil.h"
#include "ui/schedules/standsched.h"
#include "ui/sequences/soundsequence.h"
#include "ui/zones/addzone.h"
#include "ui/zones/assigndevices.h"
#include "ui/widgets/grid.h"
#include "ui/zones/zonemanager.h"

namespace {

class ColleagueChanges : public TScheduleTest {
 protected:
  void StartWithConsole(const std::string& settings = "") {
    webPort_ = FreeTcpPort();
    Settings("WebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(webPort_) + "\n" + settings);
    ASSERT_NO_FATAL_FAILURE(StartSeeded());
    console_ = ConnectConsole(webPort_);
    ASSERT_TRUE(console_);
  }
  // A request of the console's, which the server must take.
  void Console(const std::string& request) {
    const std::string reply = AskFor(*console_, request);
    EXPECT_NE(reply.find("OSTATUS=\"0\""), std::string::npos) << request << "\n" << reply;
  }
  // The window a menu item opens in the main window; null when it did not.
  template <class TWindow>
  TWindow* Open(const QString& item) {
    QMdiSubWindow* sub = Main().OpenChild(item);
    return sub ? qobject_cast<TWindow*>(sub->widget()) : nullptr;
  }
  // A notification the console adds, enabled, asking no confirmation.
  void ConsoleAddsNotification(const char* name, const char* image) {
    Console(AppRequest("NOTIFICATION", "ADDNOTIFICATION",
                       TXmlAttrs{{"NAME", name}, {"ENABLED", "True"}, {"CONFIRM", "False"}, {"SIPCODE", ""},
                                 {"IMAGE", image}}));
  }
  std::string Slot(int slot) {
    return SqlValue("select schedulename from standardschedule s join dayschedule d on "
                    "s.dayscheduleid=d.dayscheduleid where weekdaynum=" + std::to_string(slot));
  }
  std::string Players(const std::string& zone) {
    return SqlValue("select group_concat(playername, '|') from (select playername from zoneplayer p join zone z "
                    "on p.zoneid=z.zoneid where z.zonename='" + zone + "' order by playername)");
  }

  std::unique_ptr<TFramedTestClient> console_;
  uint16_t webPort_ = 0;
};

}  // namespace

TEST_F(ColleagueChanges, OptionsKeepTheConsolesValuesTheOperatorLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole("THWebSecurityLevel=1\nClock24=1\nTimerPrecision=4\n"));
  ASSERT_EQ(gSettings.THWebSecurityLevel(), 1);
  ASSERT_TRUE(gSettings.Clock24());
  dialogs_.answer = [&](QDialog& d) {
    auto& options = static_cast<TfrmOptions&>(d);
    // The console: this machine only, the 12-hour clock, the gradient on.
    TXmlAttrs values = SettingsOptionParameters(gSettings.Snapshot());
    for (auto& [name, value] : values) {
      if (name == "THWEBSECURITYLEVEL") value = "0";
      if (name == "CLOCK24") value = "False";
      if (name == "NOTIFUSEGRADIENT") value = "True";
    }
    Console(AppRequest("MAIN", "SETOPTIONS", values));
    // The office: a finer timer, and the gradient off (both changed it: this
    // later OK wins).
    options.rb1second->setChecked(true);
    options.chkNotifUseGradient->setChecked(false);
    options.Frame11->CustomAdvGlowButton1->click();
  };
  Main().Item(QStringLiteral("dxBarButton2"))->trigger();
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_EQ(gSettings.THWebSecurityLevel(), 0);
  EXPECT_FALSE(gSettings.Clock24());
  EXPECT_EQ(gSettings.TimerPrecision(), 1);
  EXPECT_FALSE(gSettings.NotifUseGradient());
  // The clock's form did not change here: the scheduler windows stay shut.
  EXPECT_EQ(Main().Child(kCalendarItem), nullptr);
}

TEST_F(ColleagueChanges, WeeklyScheduleKeepsTheConsolesDaysAndCycle) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  ASSERT_EQ(Slot(7), "Early Release");
  TfrmCalScheduler& cal = Cal();
  dialogs_.answer = [&](QDialog& d) {
    auto& weekly = static_cast<TfrmSetWeekly&>(d);
    // The console: a two-week cycle, Saturday and the second Monday on
    // Assembly, the rest as stored.
    std::string days;
    const char* stored[] = {"", "Early Release", "Regular Day", "Regular Day", "Assembly",
                            "Regular Day", "Exam Day", "Early Release"};
    for (int slot = 1; slot <= 21; ++slot) {
      std::string name = slot <= 7 ? stored[slot] : "";
      if (slot == 7 || slot == 9) name = "Assembly";
      days += XmlElement("STANSCHED", {{"ID", std::to_string(slot)}, {"NAME", name}});
    }
    std::string request = AppRequest("CALENDARSCHEDULER", "UPDATESTANDARDSCHEDULE",
                                     TXmlAttrs{{"SCHEDLEN", "14"}, {"SCHEDSTART", "3/6/2024"}});
    request.insert(request.rfind("</THAPPCLIENT>"), days);
    Console(request);
    // The office: Monday on Exam Day.
    weekly.SlotList(2)->setCurrentIndex(weekly.SlotList(2)->findText(QStringLiteral("Exam Day")));
    weekly.Frame11->CustomAdvGlowButton1->click();
  };
  cal.SetWeeklyClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_EQ(Slot(2), "Exam Day");
  EXPECT_EQ(Slot(7), "Assembly");
  EXPECT_EQ(Slot(9), "Assembly");
  EXPECT_EQ(Slot(4), "Assembly");
  EXPECT_EQ(SqlValue("select schedlen from calschedule"), "14");
  EXPECT_EQ(SqlValue("select startdate from calschedule"), "2024-03-06");
}

// A cycle the server cannot read back at OK is not written over: its
// refusal is shown once, the dialog stays open and nothing is stored.
TEST_F(ColleagueChanges, WeeklyScheduleWhoseReadIsRefusedAtOkSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  TfrmCalScheduler& cal = Cal();
  const std::string before = SqlValue("select schedlen||'/'||startdate from calschedule");
  dialogs_.answer = [&](QDialog& d) {
    auto& weekly = static_cast<TfrmSetWeekly&>(d);
    boxes_.shown.clear();
    ASSERT_TRUE(Sql("update standardschedule set weekdaynum='x' where weekdaynum=3;"));
    weekly.SlotList(2)->setCurrentIndex(weekly.SlotList(2)->findText(QStringLiteral("Exam Day")));
    weekly.Frame11->CustomAdvGlowButton1->click();
  };
  cal.SetWeeklyClick();
  EXPECT_TRUE(dialogs_.stillOpen);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_NE(boxes_.shown[0].text.toStdString().find("Invalid weekday number"), std::string::npos)
      << boxes_.shown[0].text.toStdString();
  EXPECT_EQ(SqlValue("select count(*) from standardschedule where weekdaynum='x'"), "1");
  EXPECT_NE(Slot(2), "Exam Day");
  EXPECT_EQ(SqlValue("select schedlen||'/'||startdate from calschedule"), before);
}

TEST_F(ColleagueChanges, AssignDevicesKeepsTheConsolesMovesBesideTheOperators) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole("[MultiCast]\nEnableMultiCast=1\n"));
  ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,multicastport,ttl) values "
                  "('yard','239.1.1.1',5000,1),('Bells A','239.1.1.2',5000,1),('Bells B','239.1.1.3',5000,1);"
                  "insert into zoneplayer(zoneid,playername) values (2,'MCAST:yard'),(1,'MCAST:yard');"));
  TfrmZoneManager* sub = Open<TfrmZoneManager>(QStringLiteral("ZoneManager1"));
  ASSERT_NE(sub, nullptr);
  auto& zm = *sub;
  ASSERT_EQ(zm.CurrentZone(), QStringLiteral("Gym"));
  auto players = [](const char* zone, std::vector<std::string> names) {
    std::string request = AppRequest("ZONEMANAGER", "UPDATEAVAILABLEDEVICES", TXmlAttrs{{"ZONENAME", zone}});
    std::string extra = "<PLAYERS COUNT=\"" + std::to_string(names.size()) + "\"/>";
    for (const std::string& n : names) extra += "<PLAYER Name=\"" + n + "\"/>";
    request.insert(request.rfind("</THAPPCLIENT>"), extra);
    return request;
  };
  struct TCase {
    const char* name;
    std::vector<std::string> console;  // the zone's devices as the console sets them
    bool operatorAddsFirst;            // the office moves its first available device in
    const char* stored;
  };
  const TCase cases[] = {
      {"the console emptied the zone, the office touched nothing", {}, false, ""},
      {"the console swapped a device, the office added one", {"MCAST:Bells B"}, true, "MCAST:Bells A|MCAST:Bells B"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sql("delete from zoneplayer where zoneid=2; insert into zoneplayer(zoneid,playername) values "
                    "(2,'MCAST:yard');"));
    dialogs_.answer = [&](QDialog& d) {
      auto& dialog = static_cast<TfrmAssignDevices&>(d);
      Console(players("Gym", c.console));
      if (c.operatorAddsFirst) {
        dialog.lbavaildevices->setCurrentRow(0);
        ASSERT_EQ(dialog.lbavaildevices->currentItem()->text(), QStringLiteral("MCAST:Bells A"));
        dialog.btnAddClick();
      }
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    zm.btnAssignClick();
    EXPECT_FALSE(dialogs_.stillOpen);
    EXPECT_EQ(Players("Gym"), c.stored);
    // Another zone's devices are not this dialog's.
    EXPECT_EQ(Players("Hall"), "MCAST:yard");
  }
}

// The settings dialogs of the devices and notifications: each sends or sets
// only what its operator changed.
TEST_F(ColleagueChanges, SettingsDialogsKeepTheConsolesValuesTheOperatorLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  gSettings.SetEnableSIP(true);
  TfrmDeviceManager* dmSub = Open<TfrmDeviceManager>(QStringLiteral("DeviceManager1"));
  ASSERT_NE(dmSub, nullptr);
  auto& dm = *dmSub;
  TfrmNotification* nSub = Open<TfrmNotification>(TfrmNotification::ItemName());
  ASSERT_NE(nSub, nullptr);
  auto& notifications = *nSub;
  TfrmPCMZoneManager* pSub = Open<TfrmPCMZoneManager>(kPCMZoneManagerItem);
  ASSERT_NE(pSub, nullptr);
  auto& pcm = *pSub;
  using TValues = TServerSettings::Values;
  const char* (*tf)(bool) = [](bool b) { return b ? "True" : "False"; };
  struct TCase {
    const char* name;
    std::function<QDialog*()> open;
    std::function<std::string(const TValues&)> console;  // the console's request, from the values now
    std::function<void(QDialog&)> office;                 // the operator's change
    std::function<bool(const TValues&)> kept;             // both changes are in the settings
  };
  const TCase cases[] = {
      {"notification settings", [&]() -> QDialog* { return new TfrmNotificationSettings(notifications); },
       [&](const TValues& v) {
         return AppRequest("NOTIFICATION", "UPDATENOTIFICATIONSETTINGS",
                           TXmlAttrs{{"NOTIFSHOWBAR", tf(v.NotifShowBar)},
                                     {"NOTIFENABLESIP", tf(v.NotifEnableSIP)},
                                     {"NOTIFBARIXUSEDEFAULT", tf(v.NotifBarixUseDefault)},
                                     {"NOTIFBARIXUSETCP", tf(v.NotifBarixUseTCP)},
                                     {"NOTIFBARIXTCPPORT", std::to_string(v.NotifBarixTCPPort)},
                                     {"NOTIFBARIXUDPPORT", std::to_string(v.NotifBarixUDPPort)},
                                     {"SIPNOTIFSTOPCODE", "99"},
                                     {"SIPNOTIFHANGUP", tf(v.SIPNotifHangUp)}});
       },
       [](QDialog& d) {
         auto& n = static_cast<TfrmNotificationSettings&>(d);
         n.chkSIPNotifHangUp->setChecked(!n.chkSIPNotifHangUp->isChecked());
       },
       [hangUp = gSettings.SIPNotifHangUp()](const TValues& v) {
         return v.SIPNotifStopCode == "99" && v.SIPNotifHangUp != hangUp;
       }},
      {"answering side's SIP settings",
       [&]() -> QDialog* { return new TfrmSIPAdvancedSettings(DeviceManagerView(dm), {}); },
       [&](const TValues& v) {
         const char* format = v.SIPBarixFormat == 1 ? "ULAW" : v.SIPBarixFormat == 2 ? "PCM" : "MP3";
         return AppRequest("DEVICEMANAGER", "UPDATESIPADVANCEDSETTINGS",
                           TXmlAttrs{{"SIPPCUSERTP", tf(v.SIPPCUseRTP)},
                                     {"SIPPCRTPPORT", std::to_string(v.SIPPCRTPPort)},
                                     {"SIPPCUDPPORT", std::to_string(v.SIPPCUDPPort)},
                                     {"SIPBARIXFORMAT", format},
                                     {"SIPBARIXRTPPORT", std::to_string(v.SIPBarixRTPPort)},
                                     {"SIPBARIXUDPPORT", std::to_string(v.SIPBarixUDPPort)},
                                     {"SIPBARIXPCMPORT", std::to_string(v.SIPBarixPCMPort)},
                                     {"SIPPageTimeout", "120"},
                                     {"SIPCodeTimeout", std::to_string(v.SIPCodeTimeout)}});
       },
       [](QDialog& d) { static_cast<TfrmSIPAdvancedSettings&>(d).teSIPCodeTimeout->setText(QStringLiteral("30")); },
       [](const TValues& v) { return v.SIPPageTimeout == 120 && v.SIPCodeTimeout == 30; }},
      {"calling side's SIP settings", [&]() -> QDialog* { return new TfrmAdvancedSIP(DeviceManagerView(dm), {}); },
       [&](const TValues& v) {
         return AppRequest("DEVICEMANAGER", "SETSIPADVANCEDSETTINGS",
                           TXmlAttrs{{"SIPPREDELAY", std::to_string(v.SIPPREDELAY)},
                                     {"SIPPOSTDELAY", std::to_string(v.SIPPOSTDELAY)},
                                     {"SIPPACKETSIZE", "60"},
                                     {"STARTINGRTPPORT", std::to_string(v.StartingRTPPort)},
                                     {"SIPSENDRTCP", tf(v.SIPSendRTCP)},
                                     {"SIPDTMFFORMAT", std::to_string(v.SIPDTMFFORMAT)},
                                     {"SIPUSEEARLYMEDIA", v.UseEarlyMedia ? "-1" : "0"},
                                     {"SIPDESTUSECOMPACTHEADERS", v.SIPDestUseCompactHeaders ? "-1" : "0"},
                                     {"SIPDESTREGINTERVAL", std::to_string(v.SIPDestRegInterval)},
                                     {"SIPDESTOUTBOUNDPROXY", "sip:proxy.school.test"},
                                     {"SIPKEEPALIVEINTERVAL", std::to_string(v.SIPKeepAliveInterval)}});
       },
       [](QDialog& d) { static_cast<TfrmAdvancedSIP&>(d).tePreDelay->setText(QStringLiteral("500")); },
       [](const TValues& v) {
         return v.SIPPACKETSIZE == 60 && v.SIPDestOutboundProxy == "sip:proxy.school.test" && v.SIPPREDELAY == 500;
       }},
      {"Barix audio formats", [&]() -> QDialog* { return new TfrmBarixAdvanced(DeviceManagerView(dm), {}); },
       [&](const TValues& v) {
         auto mo = [](bool b) { return b ? "-1" : "0"; };
         return AppRequest("DEVICEMANAGER", "SETBARIXAUDIOFORMAT",
                           TXmlAttrs{{"BARIXFORMAT", std::to_string(v.BarixFormat)},
                                     {"BARIXBITRATE", std::to_string(v.BarixBitRate)},
                                     {"BARIXUSERDP", mo(v.BarixUseRDP)},
                                     {"BARIXRDPPORT", std::to_string(v.BarixRDPPort)},
                                     {"BARIXFLUSHBUFFER", mo(v.BarixFlushBuffer)},
                                     {"BARIXPACKETSIZE", std::to_string(v.BarixPacketSize)},
                                     {"BARIXLIVEFORMAT", std::to_string(v.BarixLiveFormat)},
                                     {"BARIXLIVEBITRATE", std::to_string(v.BarixLiveBitRate)},
                                     {"BARIXLIVEUSERDP", mo(v.BarixLiveUseRDP)},
                                     {"BARIXLIVERDPPORT", std::to_string(v.BarixLiveRDPPort)},
                                     {"BARIXLIVEFLUSHBUFFER", mo(v.BarixLiveFlushBuffer)},
                                     {"BARIXLIVEPACKETSIZE", std::to_string(v.BarixLivePacketSize)},
                                     {"BARIXSENDUDPIFPINGFAILS", mo(!v.BarixSendUDPIfPingFails)}});
       },
       [](QDialog& d) { static_cast<TfrmBarixAdvanced&>(d).teRDPPort->setText(QStringLiteral("4321")); },
       [ping = gSettings.BarixSendUDPIfPingFails()](const TValues& v) {
         return v.BarixRDPPort == 4321 && v.BarixSendUDPIfPingFails != ping;
       }},
      {"PCM zone settings", [&]() -> QDialog* { return new TfrmPCMZoneSettings(pcm); },
       [&](const TValues& v) {
         return AppRequest("ZONEMANAGER", "UPDATEPCMZONESETTINGS",
                           TXmlAttrs{{"PCMZONECOUNT", std::to_string(v.PCMZoneCount)},
                                     {"PCMTRUNKEXT", "800"},
                                     {"PCMSpeakers", v.PCMSpeakers ? "-1" : "0"}});
       },
       [](QDialog& d) { static_cast<TfrmPCMZoneSettings&>(d).tePCMZoneCount->setText(QStringLiteral("12")); },
       [](const TValues& v) { return v.PCMZoneCount == 12 && v.PCMTrunkExt == "800"; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QDialog> dialog(c.open());
    Console(c.console(gSettings.Snapshot()));
    c.office(*dialog);
    dialog->findChild<TFrame1*>()->CustomAdvGlowButton1->click();
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(c.kept(gSettings.Snapshot()));
  }
  gSettings.SetEnableSIP(false);
}

// The device manager's Apply sends its page's group of settings: what the
// operator left alone goes as the console set it, and the page then shows it.
TEST_F(ColleagueChanges, DeviceManagerApplyKeepsTheConsolesValuesTheOperatorLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole("SIPServerIP=10.0.0.5\nSIPServerPort=5060\n[SIP]\nSIPDomain=school.test\n"));
  gSettings.SetEnableSIP(true);
  QMdiSubWindow* sub = Main().OpenChild(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  auto* dm = qobject_cast<TfrmDeviceManager*>(sub->widget());
  ASSERT_EQ(dm->findChild<QLineEdit*>(QStringLiteral("teSIPDomain"))->text(), QStringLiteral("school.test"));
  ASSERT_EQ(dm->findChild<QLineEdit*>(QStringLiteral("tesipserverip"))->text(), QStringLiteral("10.0.0.5"));
  // The console: another domain and compact headers, the same server.
  Console(AppRequest("DEVICEMANAGER", "SIPSETOPTIONS",
                     TXmlAttrs{{"SIPSERVERIP", "10.0.0.5"},
                               {"SIPSERVERPORT", "5060"},
                               {"SIPALLOWALLEXT", "False"},
                               {"SIPUSECOMPACTHEADERS", "True"},
                               {"SIPDOMAIN", "office.school.test"}}));
  // The office: another port.
  dm->findChild<QLineEdit*>(QStringLiteral("teSIPServerPort"))->setText(QStringLiteral("5070"));
  auto* apply = dm->findChild<QPushButton*>(QStringLiteral("btnApplySIPSettings"));
  ASSERT_TRUE(apply && apply->isEnabled());
  apply->click();
  EXPECT_TRUE(boxes_.shown.empty());
  const TServerSettings::Values v = gSettings.Snapshot();
  EXPECT_EQ(v.SIPServerPort, 5070);
  EXPECT_EQ(v.SIPDomain, "office.school.test");
  EXPECT_TRUE(v.SIPUseCompactHeaders);
  EXPECT_EQ(v.SIPServerIP, "10.0.0.5");
  EXPECT_EQ(dm->findChild<QLineEdit*>(QStringLiteral("teSIPDomain"))->text(), QStringLiteral("office.school.test"));
  EXPECT_TRUE(dm->findChild<QCheckBox*>(QStringLiteral("chkSIPUseCompactHeaders"))->isChecked());
  gSettings.SetEnableSIP(false);
}

// A Barix device's options on its page: Apply sends the device's values as
// stored now with its operator's own changes.
TEST_F(ColleagueChanges, BarixDeviceApplyKeepsTheConsolesValueTheOperatorLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  Console(AppRequest("DEVICEMANAGER", "TOGGLEBARIX", TXmlAttrs{{"ENABLE", "TRUE"}}));
  for (const auto& [name, address] : {std::pair{"Front", "127.0.0.8"}, std::pair{"Rear", "127.0.0.9"}})
    Console(AppRequest("DEVICEMANAGER", "ADDBARIXCLIENT", TXmlAttrs{{"NAME", name}, {"IPADDRESS", address}}));
  // The server lists its devices as its Barix watcher last read them: after
  // a round of calls to the devices.
  auto listed = [&](const std::string& text) {
    return WaitFor(
        [&] {
          return AskFor(*console_, AppRequest("DEVICEMANAGER", "LISTBARIXCLIENTS")).find(text) != std::string::npos;
        },
        std::chrono::seconds(60));
  };
  ASSERT_TRUE(listed("Rear"));
  QMdiSubWindow* sub = Main().OpenChild(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  auto* dm = qobject_cast<TfrmDeviceManager*>(sub->widget());
  auto* grid = dm->findChild<QTableWidget*>(QStringLiteral("BarixGrid"));
  auto* monitor = dm->findChild<QCheckBox*>(QStringLiteral("chkEnableBarioNetMonitor"));
  auto* port = dm->findChild<QLineEdit*>(QStringLiteral("teBarioNetPort"));
  auto* apply = dm->findChild<QPushButton*>(QStringLiteral("btnBarixDeviceApply"));
  ASSERT_EQ(grid->rowCount(), 2);
  auto options = [](const char* name, const char* on, const char* number) {
    return AppRequest("DEVICEMANAGER", "SETBARIXDEVICEOPTIONS",
                      TXmlAttrs{{"CLIENTNAME", name}, {"BARIONETMONITOR", on}, {"BARIONETPORT", number}});
  };
  struct TCase {
    const char* name;
    int row;
    std::string console;
    const char* listed;  // how the server lists the console's change
    std::function<void()> office;
    const char* stored;  // monitor/port
  };
  const TCase cases[] = {
      {"the console switched the monitor on, the office changed the port", 0, options("Front", "True", "12302"),
       "NAME=\"Front\" IPADDRESS=\"127.0.0.8\" CONNECTED=\"False\" BARIONETMONITOR=\"True\"",
       [&] { port->setText(QStringLiteral("12400")); }, "1/12400"},
      {"the console changed the port, the office switched the monitor on", 1, options("Rear", "False", "12500"),
       "12500", [&] { monitor->setChecked(true); }, "1/12500"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    grid->setCurrentCell(c.row, 0);
    ASSERT_EQ(port->text(), QStringLiteral("12302"));
    // The office starts its change, then the console makes its own; the
    // page may read the device list again meanwhile.
    c.office();
    Console(c.console);
    ASSERT_TRUE(listed(c.listed));
    apply->click();
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
    const std::string name = grid->item(c.row, 0)->text().toStdString();
    EXPECT_EQ(SqlValue("select barionetmonitor||'/'||barionetport from barix where name='" + name + "'"), c.stored);
    // The page shows what was stored.
    EXPECT_TRUE(monitor->isChecked());
    EXPECT_EQ(port->text().toStdString(), std::string(c.stored).substr(2));
  }
  gSettings.SetEnableBarix(false);
}

// A device's edit dialog, opened before a console edited the same device:
// OK keeps the console's change to a field the operator left alone.
TEST_F(ColleagueChanges, DeviceEditsKeepTheConsolesChangesToOtherFields) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  gSettings.SetEnableSIP(true);
  gSettings.SetEnableSIPDest(true);
  gSettings.SetEnableCisco(true);
  TfrmDeviceManager* sub = Open<TfrmDeviceManager>(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  auto& dm = *sub;
  auto local = [](const char* command, TXmlAttrs key, const char* display) {
    key.insert(key.end(), {{"SIPPassword", "pw"},
                           {"UseDefaultServer", "True"},
                           {"SIPServerIP", ""},
                           {"SIPServerPort", "0"},
                           {"SIPLocalPort", "5091"},
                           {"SIPZoneName", ""},
                           {"PLAYCONNECTSOUNDFILE", "False"},
                           {"CONNECTSOUNDFILE", ""},
                           {"SIPAuthName", "auth401"},
                           {"SIPDisplayName", display},
                           {"NotificationName", ""},
                           {"PAGEANNOUNCEFILE", ""},
                           {"Amplification", "0"}});
    return AppRequest("DEVICEMANAGER", command, key);
  };
  auto sending = [](const char* command, TXmlAttrs key, const char* authKey, const char* display) {
    key.insert(key.end(), {{"SIPPassword", "pw"},
                           {"SIPLocalPort", "6101"},
                           {authKey, "auth501"},
                           {"SIPDisplayName", display}});
    return AppRequest("DEVICEMANAGER", command, key);
  };
  // A multicast group's request: its name (or old and new names) and values.
  auto multicast = [](const char* key, const char* name, const char* newName) {
    TXmlAttrs p = {{key, name}};
    if (std::string(key) == "OLDMULTICASTNAME") p.emplace_back("NEWMULTICASTNAME", newName);
    p.insert(p.end(), {{"IPADDRESS", "239.1.1.5"},
                       {"INTERFACEIP", "127.0.0.1"},
                       {"MULTICASTPORT", "5000"},
                       {"TTL", "1"},
                       {"MULTICASTTYPE", "0"},
                       {"POLYCOMCHANNEL", "0"}});
    return p;
  };
  struct TCase {
    const char* name;
    std::string add;   // the console's new extension
    std::string edit;  // the console's edit of it while the dialog is open
    std::function<TDeviceDialog*()> open;
    std::function<void(TDeviceDialog&)> office;
    std::string query;  // the stored port and display name
    std::string stored;
  };
  const TCase cases[] = {
      {"answering extension", local("ADDLOCALSIPEXTENSION", {{"SIPExtension", "401"}}, "Hall"),
       local("EDITLOCALSIPEXTENSION", {{"OldExtension", "401"}, {"NewExtension", "401"}}, "Office Phone"),
       [&] {
         return new TfrmAddLocalSIPExtension(DeviceManagerView(dm), {{"openadd", false}, {"oldextension", "401"}});
       },
       [](TDeviceDialog& d) { static_cast<TfrmAddLocalSIPExtension&>(d).teSIPLocalPort->setText(QStringLiteral("5095")); },
       "select siplocalport||'/'||sipdisplayname from localsip where sipextension='401'", "5095/Office Phone"},
      {"sending extension", sending("ADDTHSIPEXTENSION", {{"SIPExtension", "501"}}, "SIPAuthName", "Hall"),
       sending("EDITTHSIPEXTENSION", {{"OldExtension", "501"}, {"NewExtension", "501"}}, "SIPAuthorizationName",
               "Office Phone"),
       [&] { return new TfrmAddTHSIPExtension(DeviceManagerView(dm), {{"openadd", false}, {"extension", "501"}}); },
       [](TDeviceDialog& d) { static_cast<TfrmAddTHSIPExtension&>(d).teSIPLocalPort->setText(QStringLiteral("6111")); },
       "select siplocalport||'/'||sipdisplayname from siplocaloutext where sipextension='501'", "6111/Office Phone"},
      {"destination",
       AppRequest("DEVICEMANAGER", "ADDSIPDESTEXTENSION", TXmlAttrs{{"SIPEXTENSION", "601"}, {"EXTNAME", "Hall"}}),
       AppRequest("DEVICEMANAGER", "EDITSIPDESTEXTENSION",
                  TXmlAttrs{{"OLDEXTENSION", "601"}, {"NEWEXTENSION", "601"}, {"OLDNAME", "Hall"}, {"EXTNAME", "Office"}}),
       [&] {
         return new TfrmAddDestExt(DeviceManagerView(dm),
                                   {{"openadd", false}, {"oldextension", "601"}, {"oldname", "Hall"}});
       },
       [](TDeviceDialog& d) { static_cast<TfrmAddDestExt&>(d).teExtension->setText(QStringLiteral("602")); },
       // Its zone is renamed from the name as stored, not as the dialog first read it.
       "select d.extension||'/'||d.name||'/'||(select group_concat(zonename) from zone where zonename like 'SIP:%') "
       "from sipdestination d",
       "602/Office/SIP:602-Office"},
      {"Cisco phone",
       AppRequest("DEVICEMANAGER", "ADDCISCOPHONE",
                  TXmlAttrs{{"NAME", "Front"}, {"EXTENSION", "101"}, {"IPADDRESS", "127.0.0.9"}, {"USERNAME", ""},
                            {"PASSWORD", ""}, {"VOLUME", "-1"}}),
       AppRequest("DEVICEMANAGER", "EDITCISCOPHONE",
                  TXmlAttrs{{"OLDNAME", "Front"}, {"NEWNAME", "Front"}, {"EXTENSION", "101"}, {"IPADDRESS", "127.0.0.9"},
                            {"USERNAME", ""}, {"PASSWORD", ""}, {"VOLUME", "40"}}),
       [&] { return new TfrmAddCiscoPhone(DeviceManagerView(dm), {{"openadd", false}, {"oldname", "Front"}}); },
       [](TDeviceDialog& d) { static_cast<TfrmAddCiscoPhone&>(d).teCiscoIP->setText(QStringLiteral("127.0.0.8")); },
       "select phoneip||'/'||phonevolume from ciscophone where phonename='Front'", "127.0.0.8/40"},
      {"multicast group renamed by the console",
       AppRequest("DEVICEMANAGER", "ADDMULTICASTGROUP", multicast("MULTICASTNAME", "Bells", "Bells")),
       AppRequest("DEVICEMANAGER", "EDITMULTICASTGROUP", multicast("OLDMULTICASTNAME", "Bells", "Yard")),
       [&] {
         const int id = std::stoi(SqlValue("select multicastid from multicast where multicastname='Bells'"));
         return new TfrmMulticast(DeviceManagerView(dm),
                                  {{"openadd", false}, {"oldgroupname", "Bells"}, {"multicastid", id}});
       },
       [](TDeviceDialog& d) { static_cast<TfrmMulticast&>(d).tePort->setText(QStringLiteral("5002")); },
       "select group_concat(multicastname||'/'||multicastport) from multicast", "Yard/5002"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Console(c.add);
    std::unique_ptr<TDeviceDialog> dialog(c.open());
    dialog->show();
    ASSERT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    Console(c.edit);
    c.office(*dialog);
    dialog->Frame11CustomAdvGlowButton1Click();
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(SqlValue(c.query), c.stored);
  }
  gSettings.SetEnableSIP(false);
  gSettings.SetEnableSIPDest(false);
  gSettings.SetEnableCisco(false);
}

// A record a console removed while its edit was open: OK says so once and
// the dialog closes, sending no edit of a record that is gone.
TEST_F(ColleagueChanges, DeviceEditOfARecordAConsoleRemovedSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  gSettings.SetEnableSIP(true);
  gSettings.SetEnableCisco(true);
  TfrmDeviceManager* sub = Open<TfrmDeviceManager>(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  auto& dm = *sub;
  struct TCase {
    const char* name;
    std::string add;
    std::string remove;
    std::function<TDeviceDialog*()> open;
    const char* edit;  // the command OK must not send
  };
  const TCase cases[] = {
      {"Cisco phone",
       AppRequest("DEVICEMANAGER", "ADDCISCOPHONE",
                  TXmlAttrs{{"NAME", "Front"}, {"EXTENSION", "101"}, {"IPADDRESS", "127.0.0.9"}, {"USERNAME", ""},
                            {"PASSWORD", ""}, {"VOLUME", "-1"}}),
       AppRequest("DEVICEMANAGER", "REMOVECISCOPHONE", TXmlAttrs{{"NAME", "Front"}}),
       [&] { return new TfrmAddCiscoPhone(DeviceManagerView(dm), {{"openadd", false}, {"oldname", "Front"}}); },
       "EDITCISCOPHONE"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Console(c.add);
    std::unique_ptr<TDeviceDialog> dialog(c.open());
    dialog->show();
    ASSERT_TRUE(WaitFor([&] { return dialog->isVisible(); }));
    Console(c.remove);
    boxes_.shown.clear();
    spy_.Clear();
    dialog->Frame11CustomAdvGlowButton1Click();
    EXPECT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(boxes_.shown.size(), 1u);
    EXPECT_TRUE(spy_.Sent("DEVICEMANAGER", c.edit).empty());
  }
  gSettings.SetEnableSIP(false);
  gSettings.SetEnableCisco(false);
}

// The phones of a Cisco paging group: the console's moves stay beside the
// operator's.
TEST_F(ColleagueChanges, CiscoGroupAssignmentKeepsTheConsolesMoves) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  gSettings.SetEnableCisco(true);
  ASSERT_TRUE(Sql("insert into ciscozone(zonename,multicastaddress,multicastport,interface,ttl,volume) values "
                  "('Yard','239.2.2.2',20480,'127.0.0.1',1,50);"
                  "insert into ciscophone(phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) values "
                  "('C','103','127.0.0.3','','',-1),('A','101','127.0.0.1','','',-1),('B','102','127.0.0.2','','',-1);"
                  "insert into ciscophonezone(ciscozoneid,ciscophoneid) values (1,3);"));
  TfrmDeviceManager* sub = Open<TfrmDeviceManager>(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  auto& dm = *sub;
  TfrmAssignCiscoZone dialog(DeviceManagerView(dm), {{"zonenameassign", "Yard"}});
  dialog.show();
  ASSERT_TRUE(WaitFor([&] { return dialog.lbassigneddevices->count() == 1; }));
  // The console: B out of the group, C in.
  std::string request = AppRequest("ZONEMANAGER", "UPDATEAVAILABLEPHONES", TXmlAttrs{{"ZONENAME", "Yard"}});
  request.insert(request.rfind("</THAPPCLIENT>"), "<PLAYERS COUNT=\"1\"/><PLAYER Name=\"C\"/>");
  Console(request);
  // The office: A in.
  dialog.lbavaildevices->setCurrentRow(0);
  ASSERT_EQ(dialog.lbavaildevices->currentItem()->text(), QStringLiteral("A"));
  dialog.btnAddClick();
  dialog.Frame11CustomAdvGlowButton1Click();
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(SqlValue("select group_concat(phonename, ',') from (select p.phonename from ciscophonezone z join "
                     "ciscophone p on p.ciscophoneid=z.ciscophoneid order by p.phonename)"),
            "A,C");
  gSettings.SetEnableCisco(false);
}

// A zone renamed in the office while a console gave it a SIP code: the
// rename keeps the console's code.
TEST_F(ColleagueChanges, ZoneRenameKeepsTheConsolesSIPCode) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  TfrmZoneManager* sub = Open<TfrmZoneManager>(QStringLiteral("ZoneManager1"));
  ASSERT_NE(sub, nullptr);
  auto& zm = *sub;
  ASSERT_EQ(zm.CurrentZone(), QStringLiteral("Gym"));
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmAddZone&>(d);
    Console(AppRequest("ZONEMANAGER", "RENAMEZONE",
                       TXmlAttrs{{"OLDNAME", "Gym"}, {"NEWNAME", "Gym"}, {"SIPCODE", "55"}}));
    dialog.teZoneName->setText(QStringLiteral("Gymnasium"));
    dialog.Frame11->CustomAdvGlowButton1->click();
  };
  zm.btnEditZoneClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_EQ(SqlValue("select sipcode from zone where zonename='Gymnasium'"), "55");
}

// A notification's edit, opened before a console edited it: the operator's
// new SIP code and the console's confirmation both stay.
TEST_F(ColleagueChanges, NotificationEditKeepsTheConsolesChangeToOtherFields) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  TfrmNotification* sub = Open<TfrmNotification>(TfrmNotification::ItemName());
  ASSERT_NE(sub, nullptr);
  auto& window = *sub;
  auto fire = [](const char* command, TXmlAttrs key, const char* confirm) {
    key.insert(key.end(), {{"ENABLED", "True"}, {"CONFIRM", confirm}, {"SIPCODE", ""}, {"IMAGE", "fire.png"}});
    return AppRequest("NOTIFICATION", command, key);
  };
  Console(fire("ADDNOTIFICATION", {{"NAME", "Fire"}}, "False"));
  TfrmAddNotification dialog(window, false, QStringLiteral("Fire"));
  ASSERT_TRUE(dialog.Load());
  Console(fire("EDITNOTIFICATION", {{"OLDNAME", "Fire"}, {"NEWNAME", "Fire"}}, "True"));
  dialog.teSIPCode->setText(QStringLiteral("77"));
  boxes_.shown.clear();  // the icon file is not there: only a warning of the load
  dialog.Frame11CustomAdvGlowButton1Click();
  EXPECT_EQ(SqlValue("select confirm||'/'||sipcode from notification where name='Fire'"), "1/77");
}

// A notification's step edited in the office while a console edits the same
// step: each keeps what the other left alone.
TEST_F(ColleagueChanges, NotificationStepEditKeepsTheConsolesChangeToOtherFields) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  TfrmNotification* sub = Open<TfrmNotification>(TfrmNotification::ItemName());
  ASSERT_NE(sub, nullptr);
  auto& window = *sub;
  ConsoleAddsNotification("Drill", "drill.png");
  const std::string bell = "/opt/tolvex/sounds/bell.wav";
  // A sound file step of Drill: added as (Hall, bell.wav, waits), or edited.
  auto step = [](const char* command, TXmlAttrs key, const char* zone, const std::string& file, const char* wait) {
    key.insert(key.end(), {{"ZONENAME", zone}, {"COMMAND", "0"}, {"POSTMODE", "False"}, {"SOUNDFILE", file},
                           {"SLEEPDURATION", wait}});
    return AppRequest("NOTIFICATION", command, key);
  };
  Console(step("ADDACTION", {{"NAME", "Drill"}}, "Hall", bell, "0"));
  const std::string id = SqlValue("select eventid from notificationevent");
  ASSERT_FALSE(id.empty());
  struct TCase {
    const char* name;
    std::string console;
    std::function<void(TfrmAddAction&)> office;
    const char* stored;  // zone/file/seconds of sleep
  };
  const TCase cases[] = {
      {"the console moved it to another zone, the office changed its file",
       step("EDITACTION", {{"EVENTID", id}}, "Gym", bell, "0"),
       [](TfrmAddAction& a) { a.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/chime.wav")); },
       "Gym//opt/tolvex/sounds/chime.wav/0"},
      {"the console changed its file, the office stopped it waiting",
       step("EDITACTION", {{"EVENTID", id}}, "Hall", "/opt/tolvex/sounds/end.wav", "0"),
       [](TfrmAddAction& a) { a.chkWaitSound->setChecked(false); }, "Hall//opt/tolvex/sounds/end.wav/1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Console(step("EDITACTION", {{"EVENTID", id}}, "Hall", bell, "0"));
    TfrmAddAction dialog(window, false, false, QStringLiteral("Drill"), std::stoi(id));
    ASSERT_TRUE(dialog.Load());
    Console(c.console);
    c.office(dialog);
    dialog.Frame11CustomAdvGlowButton1Click();
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(SqlValue("select z.zonename||'/'||e.soundfile||'/'||e.sleepseconds from notificationevent e join zone z "
                       "on z.zoneid=e.zoneid where e.eventid=" + id),
              c.stored);
  }
}

// A notification's Barionet inputs, a list sent whole: the office's OK
// sends the list as stored now with its operator's own changes, so a
// console's entries the operator did not touch stay.
TEST_F(ColleagueChanges, NotificationInputsKeepTheConsolesEntries) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  gSettings.SetEnableBarix(true);
  TfrmNotification* sub = Open<TfrmNotification>(TfrmNotification::ItemName());
  ASSERT_NE(sub, nullptr);
  auto& window = *sub;
  ConsoleAddsNotification("Fire", "fire.png");
  const std::string id = SqlValue("select notificationid from notification where name='Fire'");
  ASSERT_FALSE(id.empty());
  // The console's list: device/input/action each.
  auto list = [&](std::vector<TBarionetInput> rows) {
    std::string request = AppRequest("NOTIFICATION", "UPDATEBARIONETLIST",
                                     TXmlAttrs{{"DEVICECOUNT", std::to_string(rows.size())}, {"NOTIFICATIONID", id}});
    std::string devices;
    for (const TBarionetInput& r : rows)
      devices += XmlElement("DEVICE", {{"NAME", r.device.toStdString()},
                                       {"INPUTNUMBER", r.input.toStdString()},
                                       {"ACTION", std::to_string(r.action)}});
    request.insert(request.rfind("</THAPPCLIENT>"), devices);
    return request;
  };
  const TBarionetInput a{"Gate", "1", 0}, b{"Gate", "2", 0}, c{"Door", "3", 0}, d{"Yard", "4", 0};
  const TBarionetInput aArms{"Gate", "1", 1}, aStops{"Gate", "1", 2};
  struct TCase {
    const char* name;
    std::vector<TBarionetInput> console;  // the list as the console sets it while the dialog is open
    std::function<void(TBarionetInputs&)> office;
    const char* stored;
  };
  const TCase cases[] = {
      {"the console added one, the office removed another", {a, b, c},
       [](TBarionetInputs& in) { in.Remove(0); }, "Door/3/0,Gate/2/0"},
      {"the console removed one, the office added one", {a}, [&](TBarionetInputs& in) { in.Add(d); },
       "Gate/1/0,Yard/4/0"},
      {"the console changed one's action, the office added one", {aArms, b}, [&](TBarionetInputs& in) { in.Add(d); },
       "Gate/1/1,Gate/2/0,Yard/4/0"},
      {"both changed the same input's action: the later OK wins", {aArms, b},
       [&](TBarionetInputs& in) { in.Replace(0, aStops); }, "Gate/1/2,Gate/2/0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Console(list({a, b}));
    TfrmAddNotification dialog(window, false, QStringLiteral("Fire"));
    ASSERT_TRUE(dialog.Load());
    ASSERT_EQ(dialog.Inputs().StoredCount(), 2);
    Console(list(c.console));
    c.office(dialog.Inputs());
    dialog.ShowInputs();
    boxes_.shown.clear();  // the icon file is not there: only a warning of the load
    dialog.Frame11CustomAdvGlowButton1Click();
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
    EXPECT_EQ(SqlValue("select group_concat(x, ',') from (select notifdevicename||'/'||inputnumber||'/'||action x "
                       "from notifbarionet where notificationid=" + id + " order by notifdevicename, inputnumber)"),
              c.stored);
  }
  gSettings.SetEnableBarix(false);
}

// A PCM zone's codes, a list sent whole: the office's save sends the zone's
// codes as stored now with its operator's own changes.
TEST_F(ColleagueChanges, PCMZoneCodesKeepTheConsolesEntries) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole("PCMZoneCount=8\nPCMTrunkExt=700\n"));
  gSettings.SetPCMZoneCount(8);
  TfrmPCMZoneManager* sub = Open<TfrmPCMZoneManager>(kPCMZoneManagerItem);
  ASSERT_NE(sub, nullptr);
  auto& pcm = *sub;
  ASSERT_EQ(pcm.cbZone->currentText(), QStringLiteral("00"));
  // The console's codes of zone 00: code/note each.
  auto codes = [](std::vector<std::pair<const char*, const char*>> rows) {
    std::string request = AppRequest("ZONEMANAGER", "UPDATEPCMZONES",
                                     TXmlAttrs{{"ZONECOUNT", std::to_string(rows.size())}, {"ZONEID", "00"}});
    std::string devices;
    for (const auto& [code, note] : rows) devices += XmlElement("DEVICE", {{"ZONECODE", code}, {"NOTES", note}});
    request.insert(request.rfind("</THAPPCLIENT>"), devices);
    return request;
  };
  struct TCase {
    const char* name;
    std::string console;  // while the window holds the codes as first stored
    std::function<void()> office;
    const char* stored;
  };
  const TCase cases[] = {
      {"the console added one, the office removed another", codes({{"10", "a"}, {"20", "b"}, {"30", "c"}}),
       [&] { pcm.ZoneGrid->removeRow(0); }, "20/b,30/c"},
      {"the console removed one, the office added one", codes({{"10", "a"}}),
       [&] { pcm.PutZoneCode(-1, QStringLiteral("40"), QStringLiteral("d")); }, "10/a,40/d"},
      {"the console changed a note, the office added one", codes({{"10", "hall"}, {"20", "b"}}),
       [&] { pcm.PutZoneCode(-1, QStringLiteral("40"), QStringLiteral("d")); }, "10/hall,20/b,40/d"},
      {"both changed the same note: the later save wins", codes({{"10", "hall"}, {"20", "b"}}),
       [&] { pcm.PutZoneCode(0, QStringLiteral("10"), QStringLiteral("gym")); }, "10/gym,20/b"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Console(codes({{"10", "a"}, {"20", "b"}}));
    pcm.LoadZoneCodeList(QStringLiteral("00"));
    ASSERT_EQ(pcm.ZoneGrid->rowCount(), 2);
    Console(c.console);
    c.office();
    EXPECT_TRUE(pcm.SaveZone());
    EXPECT_EQ(SqlValue("select group_concat(x, ',') from (select zonecode||'/'||zonenotes x from pcmzonecode "
                       "where zoneid='00' order by zonecode+0)"),
              c.stored);
    EXPECT_EQ(pcm.ZoneGrid->rowCount(), std::stoi(SqlValue("select count(*) from pcmzonecode where zoneid='00'")));
  }
}

// A bell's edit, opened before a console edited the same bell: OK keeps
// the console's change to a field the operator left alone, even when the
// console moved the bell to another zone or time.
TEST_F(ColleagueChanges, BellEditKeepsTheConsolesChangesToOtherFields) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  const std::string id =
      SqlValue("select scheduleitemid from scheduleitem where scheduleid=0 and scheduletime='14:30:00'");
  ASSERT_FALSE(id.empty());
  // The console's edit of the bell as seeded (Gym, 2:30 PM, end.wav, 45 s).
  auto edit = [](const char* zone, const char* time, const char* file, const char* secs) {
    return AppRequest("DAYSCHEDULER", "EDITBELL",
                      TXmlAttrs{{"SCHEDULENAME", "Regular Day"}, {"ZONENAME", "Gym"}, {"BELLTIME", "02:30:00 PM"},
                                {"SOUNDFILE", file}, {"SEQUENCENAME", ""}, {"NEWZONENAME", zone},
                                {"NEWBELLTIME", time}, {"PLAYLIST", ""}, {"RANDOMFILE", ""}, {"SOUNDPLAYSECS", secs}});
  };
  const std::string end = "/opt/tolvex/sounds/end.wav";
  auto laterTime = [](TfrmAddBell& bell) { bell.dttime->setTime(QTime(14, 45, 0)); };
  struct TCase {
    const char* name;
    std::string console;
    std::function<void(TfrmAddBell&)> office;
    const char* stored;  // time/zone/file/seconds
  };
  const TCase cases[] = {
      {"the console moved it to another zone, the office changed its time",
       edit("Hall", "02:30:00 PM", end.c_str(), "45"),
       laterTime, "14:45:00/Hall//opt/tolvex/sounds/end.wav/45"},
      {"the console changed its file and play time, the office its time",
       edit("Gym", "02:30:00 PM", "/opt/tolvex/sounds/bell.wav", "-1"), laterTime,
       "14:45:00/Gym//opt/tolvex/sounds/bell.wav/-1"},
      {"the console changed its time, the office its file", edit("Gym", "02:40:00 PM", end.c_str(), "45"),
       [](TfrmAddBell& bell) { bell.tab1.teSoundFile->setText(QStringLiteral("/opt/tolvex/sounds/chime.wav")); },
       "14:40:00/Gym//opt/tolvex/sounds/chime.wav/45"},
      {"both changed its time: the later OK wins", edit("Gym", "02:40:00 PM", end.c_str(), "45"), laterTime,
       "14:45:00/Gym//opt/tolvex/sounds/end.wav/45"},
  };
  TfrmDaySchedule& day = Day();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sql("update scheduleitem set scheduletime='14:30:00',zoneid=2,soundfile='" + end +
                    "',soundplaysecs=45 where scheduleitemid=" + id + ";"));
    ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
    int row = -1;
    for (int r = 0; r < day.ScheduleGrid->rowCount(); ++r)
      if (day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text().startsWith(QStringLiteral("14:30")) ||
          day.ScheduleGrid->item(r, TfrmDaySchedule::colTime)->text().startsWith(QStringLiteral("02:30"))) row = r;
    ASSERT_GE(row, 0);
    day.ScheduleGrid->selectRow(row);
    dialogs_.answer = [&](QDialog& d) {
      auto& bell = static_cast<TfrmAddBell&>(d);
      Console(c.console);
      c.office(bell);
      bell.BitBtn6->click();
    };
    day.btnEditClick();
    EXPECT_FALSE(dialogs_.stillOpen);
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
    EXPECT_EQ(SqlValue("select time(scheduletime)||'/'||zonename||'/'||soundfile||'/'||soundplaysecs from scheduleitem "
                       "join zone on zone.zoneid=scheduleitem.zoneid where scheduleitemid=" + id),
              c.stored);
  }
}

// A family switched by a console while the device manager is open: its
// switch and page follow, and nothing is sent back.
TEST_F(ColleagueChanges, DeviceManagerSwitchesFollowTheConsole) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  QMdiSubWindow* sub = Main().OpenChild(QStringLiteral("DeviceManager1"));
  ASSERT_NE(sub, nullptr);
  auto* dm = qobject_cast<TfrmDeviceManager*>(sub->widget());
  auto* box = dm->findChild<QCheckBox*>(QStringLiteral("chkMultiCast"));
  auto* add = dm->findChild<QPushButton*>(QStringLiteral("btnAddMultiCast"));
  ASSERT_FALSE(box->isChecked());
  spy_.Clear();
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    Console(AppRequest("DEVICEMANAGER", "TOGGLEMULTICAST", TXmlAttrs{{"ENABLE", on ? "TRUE" : "FALSE"}}));
    EXPECT_TRUE(WaitFor([&] { return box->isChecked() == on && add->isEnabled() == on; }));
    EXPECT_EQ(gSettings.EnableMultiCast(), on);
  }
  EXPECT_TRUE(spy_.Sent("DEVICEMANAGER", "TOGGLEMULTICAST").empty());
}

namespace {

// What the windows list, and what the server holds, joined by '|'.
std::string Joined(const QStringList& names) { return names.join(QLatin1Char('|')).toStdString(); }
QStringList GridNames(const QTableWidget& grid, int column = 0) {
  QStringList out;
  for (int r = 0; r < grid.rowCount(); ++r) out << (grid.item(r, column) ? grid.item(r, column)->text() : QString());
  return out;
}
QStringList ListNames(const QComboBox& list) {
  QStringList out;
  for (int i = 0; i < list.count(); ++i) out << list.itemText(i);
  return out;
}

// One change of a colleague's, and the row the operator's window must show
// chosen after it (the operator's row under its new name, or the one in its
// place once it is gone).
struct TFollowCase {
  const char* name;
  std::vector<std::string> console;  // the console's requests, in order
  const char* chosen;
};

class WindowsFollowColleagues : public ColleagueChanges {
 protected:
  void StartShown() {
    ASSERT_NO_FATAL_FAILURE(StartWithConsole());
    Main().show();
    Main().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Main()));
  }
  // The notifications Fire and Lockdown, the one named with a step (a
  // message to the Hall zone), open and chosen in the Notifications window.
  void OpenNotifications(const std::string& withStep, TfrmNotification*& w) {
    ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                    "('Fire',1,0,'','','Fire'),('Lockdown',1,0,'','','Lockdown');"
                    "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                    "select notificationid,1,3,1,'5' from notification where name='" + withStep + "';"));
    w = Open<TfrmNotification>(TfrmNotification::ItemName());
    ASSERT_NE(w, nullptr);
    w->LoadNotificationList(QString::fromStdString(withStep));
  }
  // The Regular Day schedule's first `count` bells chosen, and no other.
  void ChooseFirstBells(TfrmDaySchedule& day, int count) {
    ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
    day.ScheduleGrid->clearSelection();
    day.ScheduleGrid->setRangeSelected(
        QTableWidgetSelectionRange(0, 0, count - 1, day.ScheduleGrid->columnCount() - 1), true);
  }
  // Runs the cases in order; after each, within the drain's own time, the
  // window lists what the server holds, the chosen row is the case's, and
  // the focus stays where the operator left it.
  void Follow(const std::vector<TFollowCase>& cases, const std::function<std::string()>& shown,
              const std::function<std::string()>& held, const std::function<QString()>& chosen, QWidget* focus) {
    focus->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), focus);
    for (const TFollowCase& c : cases) {
      SCOPED_TRACE(c.name);
      for (const std::string& request : c.console) Console(request);
      EXPECT_TRUE(WaitFor([&] { return shown() == held() && chosen() == QLatin1String(c.chosen); }))
          << "shown " << shown() << "\nheld  " << held() << "\nchosen " << chosen().toStdString();
      EXPECT_EQ(QApplication::focusWidget(), focus);
    }
  }
};

}  // namespace

TEST_F(WindowsFollowColleagues, TheZoneManagerListsTheConsolesZonesKeepingTheOperatorsZone) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmZoneManager* zm = Open<TfrmZoneManager>(kZoneManagerItem);
  ASSERT_NE(zm, nullptr);
  ASSERT_EQ(Joined(GridNames(*zm->ZoneGrid)), "Gym|Hall");
  zm->LoadZoneGrid(QStringLiteral("Hall"));
  const auto zone = [](const char* command, TXmlAttrs params) { return AppRequest("ZONEMANAGER", command, params); };
  const auto rename = [&](const char* from, const char* to) {
    return zone("RENAMEZONE", {{"OLDNAME", from}, {"NEWNAME", to}, {"SIPCODE", ""}});
  };
  const std::vector<TFollowCase> cases = {
      {"a zone added", {zone("ADDZONE", {{"ZONENAME", "Annex"}, {"SIPCODE", ""}})}, "Hall"},
      {"the operator's zone renamed", {rename("Hall", "Auditorium")}, "Auditorium"},
      {"the operator's zone renamed and its name given to a new zone",
       {rename("Auditorium", "Zoo"), zone("ADDZONE", {{"ZONENAME", "Auditorium"}, {"SIPCODE", ""}})}, "Zoo"},
      {"another zone deleted", {zone("DELETEZONE", {{"ZONENAME", "Annex"}})}, "Zoo"},
      // None in its place: the operator's next Delete would remove it.
      {"the operator's zone deleted", {zone("DELETEZONE", {{"ZONENAME", "Zoo"}})}, ""},
  };
  ASSERT_NO_FATAL_FAILURE(Follow(
      cases, [&] { return Joined(GridNames(*zm->ZoneGrid)); },
      [&] {
        return SqlValue("select group_concat(zonename,'|') from (select zonename from zone where zonename not like "
                        "'USB Relay%' order by zonename)");
      },
      [&] { return zm->CurrentZone(); }, zm->ZoneGrid));
  // The chosen zone's devices are the ones shown.
  zm->LoadZoneGrid(QStringLiteral("Gym"));
  ASSERT_TRUE(Sql("insert into zoneplayer(zoneid,playername) select zoneid,'MCAST:yard' from zone where "
                  "zonename='Gym';"));
  Console(zone("RENAMEZONE", {{"OLDNAME", "Gym"}, {"NEWNAME", "Gymnasium"}, {"SIPCODE", ""}}));
  EXPECT_TRUE(WaitFor([&] { return zm->CurrentZone() == QStringLiteral("Gymnasium"); }));
  EXPECT_EQ(Joined(GridNames(*zm->DeviceGrid)), "MCAST:yard");
}

// A zone deleted by a console before the window heard of it: the
// operator's delete is refused, the grid no longer lists the zone, and no
// other zone is chosen in its place.
TEST_F(WindowsFollowColleagues, TheZoneManagerDropsAZoneItsDeleteFoundGone) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmZoneManager* zm = Open<TfrmZoneManager>(kZoneManagerItem);
  ASSERT_NE(zm, nullptr);
  zm->LoadZoneGrid(QStringLiteral("Hall"));
  Main().StopDrain();
  Console(AppRequest("ZONEMANAGER", "DELETEZONE", TXmlAttrs{{"ZONENAME", "Hall"}}));
  ASSERT_EQ(zm->CurrentZone(), QStringLiteral("Hall"));
  boxes_.Answer(mbOK);
  zm->btnDeleteZoneClick();
  Main().StartDrain();
  // The question, then the refusal.
  EXPECT_EQ(boxes_.shown.size(), 2u);
  EXPECT_TRUE(WaitFor([&] { return Joined(GridNames(*zm->ZoneGrid)) == "Gym"; }))
      << Joined(GridNames(*zm->ZoneGrid));
  EXPECT_EQ(zm->CurrentZone(), QString());
}

TEST_F(WindowsFollowColleagues, TheDaySchedulerListsTheConsolesSchedulesKeepingTheOperatorsSchedule) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Early Release")));
  const auto schedule = [](const char* command, TXmlAttrs params) {
    return AppRequest("DAYSCHEDULER", command, params);
  };
  const auto rename = [&](const char* from, const char* to) {
    return schedule("RENAMEDAYSCHEDULE", {{"OLDNAME", from}, {"NEWNAME", to}});
  };
  const std::vector<TFollowCase> cases = {
      {"a schedule added", {schedule("ADDDAYSCHEDULE", {{"ZONENAME", "Field Trip"}})}, "Early Release"},
      {"the operator's schedule renamed", {rename("Early Release", "Half Day")}, "Half Day"},
      {"the operator's schedule renamed and its name given to a new one",
       {rename("Half Day", "Half Day old"), schedule("ADDDAYSCHEDULE", {{"ZONENAME", "Half Day"}})}, "Half Day old"},
      {"another schedule deleted", {schedule("DELETEDAYSCHEDULE", {{"DAYSCHEDULENAME", "Field Trip"}})},
       "Half Day old"},
  };
  ASSERT_NO_FATAL_FAILURE(Follow(
      cases, [&] { return Joined(ListNames(*day.cbSchedule)); },
      [&] {
        return SqlValue("select group_concat(schedulename,'|') from (select schedulename from dayschedule order by "
                        "schedulename collate nocase)");
      },
      [&] { return day.SelectedSchedule(); }, day.cbSchedule));
  // The bells shown are the chosen schedule's, the chosen bell kept.
  EXPECT_EQ(Joined(GridNames(*day.ScheduleGrid, TfrmDaySchedule::colTime)), "08:00:00|12:30:00");
  day.ScheduleGrid->setFocus(Qt::OtherFocusReason);
  day.ScheduleGrid->setCurrentCell(1, TfrmDaySchedule::colTime);
  Console(schedule("DELETEBELL", {{"DAYSCHEDULENAME", "Half Day old"}, {"SCHEDULETIME", "08:00:00"},
                                  {"ZONENAME", "Hall"}}));
  EXPECT_TRUE(WaitFor([&] { return day.ScheduleGrid->rowCount() == 1; }));
  EXPECT_EQ(day.ScheduleGrid->currentRow(), 0);
  EXPECT_EQ(Joined(GridNames(*day.ScheduleGrid, TfrmDaySchedule::colTime)), "12:30:00");
  EXPECT_EQ(QApplication::focusWidget(), day.ScheduleGrid);
  // A zone the list filters on, renamed: still the filter, under its new name.
  day.cbZone->setCurrentIndex(day.cbZone->findText(QStringLiteral("Hall")));
  day.cbZoneChange();
  Console(AppRequest("ZONEMANAGER", "RENAMEZONE", TXmlAttrs{{"OLDNAME", "Hall"}, {"NEWNAME", "Great Hall"},
                                                            {"SIPCODE", ""}}));
  EXPECT_TRUE(WaitFor([&] { return day.cbZone->currentText() == QStringLiteral("Great Hall"); }))
      << day.cbZone->currentText().toStdString();
  EXPECT_EQ(Joined(GridNames(*day.ScheduleGrid, TfrmDaySchedule::colZone)), "Great Hall");
}

TEST_F(WindowsFollowColleagues, TheNotificationsWindowListsTheConsolesNotificationsKeepingTheOperatorsOne) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmNotification* w = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenNotifications("Lockdown", w));
  ASSERT_EQ(w->SelectedName(), QStringLiteral("Lockdown"));
  const auto rename = [](const char* from, const char* to) {
    return AppRequest("NOTIFICATION", "EDITNOTIFICATION",
                      TXmlAttrs{{"OLDNAME", from}, {"NEWNAME", to}, {"ENABLED", "True"}, {"CONFIRM", "False"},
                                {"SIPCODE", ""}, {"IMAGE", "alert.png"}});
  };
  const auto add = [](const char* name) {
    return AppRequest("NOTIFICATION", "ADDNOTIFICATION",
                      TXmlAttrs{{"NAME", name}, {"ENABLED", "True"}, {"CONFIRM", "False"}, {"SIPCODE", ""},
                                {"IMAGE", "alert.png"}});
  };
  const auto remove = [](const char* name) {
    return AppRequest("NOTIFICATION", "DELETENOTIFICATION", TXmlAttrs{{"NAME", name}});
  };
  const std::vector<TFollowCase> cases = {
      {"a notification added", {add("Bomb Threat")}, "Lockdown"},
      {"the operator's notification renamed", {rename("Lockdown", "Shelter")}, "Shelter"},
      {"the operator's notification renamed and its name given to a new one",
       {rename("Shelter", "Shelter old"), add("Shelter")}, "Shelter old"},
      {"another notification deleted", {remove("Bomb Threat")}, "Shelter old"},
  };
  ASSERT_NO_FATAL_FAILURE(Follow(
      cases, [&] { return Joined(ListNames(*w->cbNotification)); },
      [&] { return SqlValue("select group_concat(name,'|') from (select name from notification order by name)"); },
      [&] { return w->SelectedName(); }, w->cbNotification));
  // The chosen notification's steps are the ones shown.
  EXPECT_EQ(w->ActionGrid->rowCount(), 1);
  Console(remove("Shelter old"));
  EXPECT_TRUE(WaitFor([&] { return ListNames(*w->cbNotification).size() == 2; }));
  EXPECT_EQ(w->SelectedName(), QString());
  EXPECT_EQ(w->ActionGrid->rowCount(), 0);
}

// Bells a console deleted before the window heard of it: of several bells
// the operator deletes at once, each refused one is named in its box (the
// server's words do not say which), and the others still go.
TEST_F(WindowsFollowColleagues, ARefusedBellOfSeveralIsNamed) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmDaySchedule& day = Day();
  ASSERT_NO_FATAL_FAILURE(ChooseFirstBells(day, 3));
  Main().StopDrain();
  for (const char* time : {"08:00:00", "09:00:00"})
    Console(AppRequest("DAYSCHEDULER", "DELETEBELL",
                       TXmlAttrs{{"DAYSCHEDULENAME", "Regular Day"}, {"SCHEDULETIME", time}, {"ZONENAME", "Hall"}}));
  boxes_.shown.clear();
  boxes_.Answer(mbOK);
  day.btnRemoveClick();
  Main().StartDrain();
  std::vector<std::string> refusals;
  for (std::size_t i = 1; i < boxes_.shown.size(); ++i) {
    const std::string text = boxes_.shown[i].text.toStdString();
    refusals.push_back(text.substr(0, text.find("\nError: -")));
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"08:00:00 Hall", "09:00:00 Hall"}));
  EXPECT_EQ(Bells("scheduleid=0 and scheduletime='08:05:00'"), 0);
}

// The focus on a step's Move Up stays there while a colleague's change to
// the notifications is shown: the grid is not first put on its top row,
// where Move Up cannot act.
TEST_F(WindowsFollowColleagues, TheNotificationsWindowKeepsTheFocusOnTheStepsButtons) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                  "('Fire',1,0,'','','Fire');"
                  "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                  "select notificationid,s,3,1,'5' from notification, (select 1 s union select 2 union select 3);"));
  auto* w = Open<TfrmNotification>(TfrmNotification::ItemName());
  ASSERT_NE(w, nullptr);
  for (const bool post : {false, true}) {
    if (post) {
      ASSERT_TRUE(Sql("insert into postnotificationevent(notificationid,stepnumber,command,zoneid,sleepseconds) "
                      "select notificationid,s,3,1,'5' from notification, (select 1 s union select 2) "
                      "where name='Fire';"));
    }
    w->LoadNotificationList(QStringLiteral("Fire"));
    w->PageControl2->setCurrentIndex(post ? 1 : 0);
    QTableWidget* grid = post ? w->PostActionGrid : w->ActionGrid;
    grid->setCurrentCell(1, 0);
    grid->selectRow(1);
    const std::string add = post ? "Drill" : "Lockdown";
    const std::vector<TFollowCase> cases = {
        {"a notification added",
         {AppRequest("NOTIFICATION", "ADDNOTIFICATION",
                     TXmlAttrs{{"NAME", add}, {"ENABLED", "True"}, {"CONFIRM", "False"}, {"SIPCODE", ""},
                               {"IMAGE", "alert.png"}})},
         "Fire"},
    };
    ASSERT_NO_FATAL_FAILURE(Follow(
        cases, [&] { return Joined(ListNames(*w->cbNotification)); },
        [&] { return SqlValue("select group_concat(name,'|') from (select name from notification order by name)"); },
        [&] { return w->SelectedName(); }, post ? w->btnMoveUpPost : w->btnMove));
    EXPECT_EQ(grid->currentRow(), 1);
  }
}

// A console adds, edits, moves and deletes steps of the notification the
// window shows: each grid lists the steps as stored, the operator's step
// stays chosen wherever it moved (none once it is gone), and the focus
// stays on the grid.
TEST_F(WindowsFollowColleagues, TheNotificationsWindowFollowsTheConsolesStepsKeepingTheOperatorsStep) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                  "('Fire',1,0,'','','Fire'),('Drill',1,0,'','','Drill');"
                  "insert into notificationevent(eventid,notificationid,stepnumber,command,zoneid,sleepseconds) "
                  "select 10+s,notificationid,s,3,1,'5' from notification, (select 1 s union select 2 union "
                  "select 3) where name='Fire';"
                  "insert into postnotificationevent(eventid,notificationid,stepnumber,command,zoneid,sleepseconds) "
                  "select 20+s,notificationid,s,3,1,'5' from notification, (select 1 s union select 2 union "
                  "select 3) where name='Fire';"));
  auto* w = Open<TfrmNotification>(TfrmNotification::ItemName());
  ASSERT_NE(w, nullptr);
  for (const bool post : {false, true}) {
    SCOPED_TRACE(post ? "post-action steps" : "action steps");
    const std::string mode = post ? "True" : "False";
    const int base = post ? 20 : 10;
    const auto id = [base](int n) { return std::to_string(base + n); };
    const auto step = [&](const char* command, TXmlAttrs key) {
      key.insert(key.end(), {{"POSTMODE", mode}});
      return AppRequest("NOTIFICATION", command, key);
    };
    const auto sleep = [&](const char* command, TXmlAttrs key, const char* zone) {
      key.insert(key.end(), {{"ZONENAME", zone}, {"COMMAND", "3"}, {"SLEEPDURATION", "7"}});
      return step(command, key);
    };
    w->LoadNotificationList(QStringLiteral("Fire"), {}, post ? -1 : base + 2, post ? base + 2 : -1);
    w->PageControl2->setCurrentIndex(post ? 1 : 0);
    QTableWidget* grid = w->Grid(post);
    ASSERT_EQ(w->SelectedEventId(post), base + 2);
    const std::string own = id(2);
    const std::vector<TFollowCase> cases = {
        {"a step added", {sleep("ADDACTION", {{"NAME", "Fire"}}, "Hall")}, own.c_str()},
        {"a step of another notification added", {sleep("ADDACTION", {{"NAME", "Drill"}}, "Gym")}, own.c_str()},
        {"another step edited", {sleep("EDITACTION", {{"EVENTID", id(3)}}, "Gym")}, own.c_str()},
        {"the operator's step moved up", {step("MOVEACTIONUP", {{"EVENTID", id(2)}})}, own.c_str()},
        {"another step moved down", {step("MOVEACTIONDOWN", {{"EVENTID", id(1)}})}, own.c_str()},
        {"another step deleted", {step("DELETEACTION", {{"EVENTID", id(1)}})}, own.c_str()},
        // None in its place: the operator's next Delete would remove it.
        {"the operator's step deleted", {step("DELETEACTION", {{"EVENTID", id(2)}})}, "-1"},
    };
    const std::string table = post ? "postnotificationevent" : "notificationevent";
    ASSERT_NO_FATAL_FAILURE(Follow(
        cases,
        [&] {
          QStringList rows;
          for (int r = 0; r < grid->rowCount(); ++r)
            rows << grid->item(r, 3)->text() + QLatin1Char(':') + grid->item(r, 1)->text();
          return Joined(rows);
        },
        [&] {
          return SqlValue("select group_concat(e,'|') from (select eventid||':'||zonename e from " + table +
                          " s join zone z on z.zoneid=s.zoneid join notification n on "
                          "n.notificationid=s.notificationid where n.name='Fire' order by stepnumber)");
        },
        [&] { return QString::number(w->SelectedEventId(post)); }, grid));
  }
}

// The office's Edit Bell and Edit Action are open while a colleague renames
// the zone of the bell and of the step, and gives its name to another zone:
// OK with nothing changed leaves both in their zone, under its new name.
TEST_F(ColleagueChanges, BellAndStepEditsKeepTheirZoneThroughARenameAndASwap) {
  ASSERT_NO_FATAL_FAILURE(StartWithConsole());
  const auto rename = [](const char* from, const char* to) {
    return AppRequest("ZONEMANAGER", "RENAMEZONE", TXmlAttrs{{"OLDNAME", from}, {"NEWNAME", to}, {"SIPCODE", ""}});
  };
  const auto swap = [&] {
    Console(rename("Hall", "Hall old"));
    Console(rename("Gym", "Hall"));
  };
  // The bell of Regular Day at 8:00 in Hall (zone 1).
  const std::string bell = SqlValue("select scheduleitemid from scheduleitem where scheduleid=0 and scheduletime='08:00:00'");
  TfrmDaySchedule& day = Day();
  ASSERT_TRUE(day.SelectSchedule(QStringLiteral("Regular Day")));
  day.ScheduleGrid->selectRow(0);
  dialogs_.answer = [&](QDialog& d) {
    swap();
    static_cast<TfrmAddBell&>(d).BitBtn6->click();
  };
  day.btnEditClick();
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
  EXPECT_EQ(SqlValue("select zoneid||' '||scheduletime from scheduleitem where scheduleitemid=" + bell), "1 08:00:00");

  // A step of Drill in Hall old (zone 1), the zones swapped back meanwhile.
  auto* window = Open<TfrmNotification>(TfrmNotification::ItemName());
  ASSERT_NE(window, nullptr);
  ConsoleAddsNotification("Drill", "drill.png");
  Console(AppRequest("NOTIFICATION", "ADDACTION",
                     TXmlAttrs{{"NAME", "Drill"}, {"ZONENAME", "Hall old"}, {"COMMAND", "3"}, {"POSTMODE", "False"},
                               {"SLEEPDURATION", "5"}}));
  const std::string step = SqlValue("select eventid from notificationevent");
  TfrmAddAction dialog(*window, false, false, QStringLiteral("Drill"), std::stoi(step));
  ASSERT_TRUE(dialog.Load());
  ASSERT_EQ(dialog.cbZone->currentText(), QStringLiteral("Hall old"));
  Console(rename("Hall", "Gym"));
  Console(rename("Hall old", "Zz Hall"));
  Console(rename("Gym", "Hall old"));
  dialog.Frame11CustomAdvGlowButton1Click();
  EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.back().text.toStdString();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(SqlValue("select zoneid from notificationevent where eventid=" + step), "1");
}

// The chosen row a colleague deletes is not replaced by its neighbour: the
// window says it went, the operator's Delete (with Yes to any question)
// removes nothing else, and once they choose another row the question names
// it.
TEST_F(WindowsFollowColleagues, AChosenRowAColleagueDeletesLeavesNothingChosen) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  ASSERT_TRUE(Sql("insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                  "('Fire Drill',1,0,'','','Fire Drill'),('Lockdown',1,0,'','','Lockdown');"
                  "insert into soundsequence(sequenceid,name) values (2,'Evening');"));
  const auto status = [&] {
    return Main().statusBar()->findChild<QLabel*>(QStringLiteral("StatusPanel1"))->text().toStdString();
  };
  struct TCase {
    const char* name;
    std::function<void()> choose;     // opens the window and chooses the row
    std::string console;              // the colleague's delete
    std::function<bool()> shown;      // the window shows the row gone
    std::function<QString()> chosen;  // the row chosen now
    QPushButton* (*remove)(TfrmMain&);
    const char* said;                 // in the status line
    std::function<void()> chooseOther;  // the operator's own choice by keys
    std::string rows;                 // SQL counting the rows a Delete may take
  };
  TfrmZoneManager* zm = nullptr;
  TfrmNotification* notes = nullptr;
  TfrmDaySchedule* day = nullptr;
  TfrmSoundSequence* seq = nullptr;
  const auto keyDown = [](QWidget* w) {
    w->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(w, Qt::Key_Down);
  };
  // In a grid the focus may have landed on a row without choosing it, and
  // Down finds none below it: Space chooses the row the operator hears.
  const auto keyDownInGrid = [&](QWidget* w) {
    keyDown(w);
    QTest::keyClick(w, Qt::Key_Space);
  };
  const TCase cases[] = {
      {"a zone with its bells",
       [&] {
         zm = Open<TfrmZoneManager>(kZoneManagerItem);
         zm->LoadZoneGrid(QStringLiteral("Hall"));
       },
       AppRequest("ZONEMANAGER", "DELETEZONE", TXmlAttrs{{"ZONENAME", "Hall"}}),
       [&] { return !GridNames(*zm->ZoneGrid).contains(QStringLiteral("Hall")); }, [&] { return zm->CurrentZone(); },
       [](TfrmMain& m) { return ZoneManagerWindow(m)->btnDeleteZone; }, "Zone Hall was removed meanwhile",
       [&] { keyDownInGrid(zm->ZoneGrid); }, "select (select count(*) from zone)||'/'||(select count(*) from scheduleitem)"},
      {"a notification",
       [&] {
         notes = Open<TfrmNotification>(TfrmNotification::ItemName());
         notes->LoadNotificationList(QStringLiteral("Fire Drill"));
       },
       AppRequest("NOTIFICATION", "DELETENOTIFICATION", TXmlAttrs{{"NAME", "Fire Drill"}}),
       [&] { return ListNames(*notes->cbNotification).size() == 1; }, [&] { return notes->SelectedName(); },
       [](TfrmMain& m) { return qobject_cast<TfrmNotification*>(m.Child(TfrmNotification::ItemName())->widget())
                                    ->btnDeleteNotification; },
       "Fire Drill was removed meanwhile", [&] { keyDown(notes->cbNotification); },
       "select count(*) from notification"},
      {"a day schedule",
       [&] {
         day = &Day();
         day->SelectSchedule(QStringLiteral("Early Release"));
       },
       AppRequest("DAYSCHEDULER", "DELETEDAYSCHEDULE", TXmlAttrs{{"DAYSCHEDULENAME", "Early Release"}}),
       [&] { return !ListNames(*day->cbSchedule).contains(QStringLiteral("Early Release")); },
       [&] { return day->SelectedSchedule(); }, [](TfrmMain& m) { return DayScheduleWindow(m)->btnDeleteDay; },
       "Day schedule Early Release was removed meanwhile", [&] { keyDown(day->cbSchedule); },
       "select count(*) from dayschedule"},
      {"a bell",
       [&] {
         day->SelectSchedule(QStringLiteral("Regular Day"));
         day->SelectBell({8, 5, 0}, QStringLiteral("Gym"));
       },
       AppRequest("DAYSCHEDULER", "DELETEBELL",
                  TXmlAttrs{{"DAYSCHEDULENAME", "Regular Day"}, {"SCHEDULETIME", "08:05:00"}, {"ZONENAME", "Gym"}}),
       [&] { return !GridNames(*day->ScheduleGrid).contains(QStringLiteral("08:05:00")); },
       [&] {
         const QList<QModelIndex> rows = day->ScheduleGrid->selectionModel()->selectedRows();
         return rows.isEmpty() ? QString() : day->ScheduleGrid->item(rows.front().row(), 0)->text();
       },
       [](TfrmMain& m) { return DayScheduleWindow(m)->btnRemove; }, "Removed meanwhile: 08:05:00 Gym",
       [&] { keyDownInGrid(day->ScheduleGrid); }, "select count(*) from scheduleitem"},
      {"a sound sequence",
       [&] {
         seq = Open<TfrmSoundSequence>(kSoundSequenceItem);
         seq->LoadSequenceList(QStringLiteral("Morning Chimes"));
       },
       AppRequest("SOUNDSEQUENCES", "DELETESEQUENCE", TXmlAttrs{{"DAYSCHEDULENAME", "Morning Chimes"}}),
       [&] { return ListNames(*seq->cbSequence).size() == 1; }, [&] { return seq->SelectedSequence(); },
       [](TfrmMain& m) { return TfrmSoundSequence::Open(m)->btnDeleteSequence; },
       "Sound sequence Morning Chimes was removed meanwhile", [&] { keyDown(seq->cbSequence); },
       "select count(*) from soundsequence"},
  };
  // The bell of the last case is in Gym, and its sequence's bell in Hall.
  ASSERT_TRUE(Sql("update scheduleitem set zoneid=2 where scheduleid=0 and scheduletime='08:05:00';"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.choose();
    ASSERT_FALSE(c.chosen().isEmpty());
    QPushButton* remove = c.remove(Main());
    remove->setFocus(Qt::OtherFocusReason);
    Console(c.console);
    ASSERT_TRUE(WaitFor(c.shown));
    EXPECT_EQ(c.chosen(), QString());
    EXPECT_NE(status().find(c.said), std::string::npos) << status();
    // The focus left the button no longer usable for the window's own.
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_NE(QApplication::focusWidget(), nullptr);
    const std::string before = SqlValue(c.rows);
    boxes_.shown.clear();
    boxes_.Answer(mbOK);
    remove->click();
    EXPECT_TRUE(boxes_.shown.empty()) << boxes_.shown.front().text.toStdString();
    EXPECT_EQ(SqlValue(c.rows), before);
    boxes_.ForgetAnswers();
    // A colleague's further change keeps nothing chosen.
    Console(AppRequest("ZONEMANAGER", "ADDZONE", TXmlAttrs{{"ZONENAME", "Annex"}, {"SIPCODE", ""}}));
    Console(AppRequest("ZONEMANAGER", "DELETEZONE", TXmlAttrs{{"ZONENAME", "Annex"}}));
    DrainEvents();
    EXPECT_EQ(c.chosen(), QString());
    // The operator chooses by keys; the question names what they chose.
    c.chooseOther();
    const QString other = c.chosen();
    ASSERT_FALSE(other.isEmpty());
    ASSERT_TRUE(remove->isEnabled());
    boxes_.shown.clear();
    boxes_.Answer(mbCancel);
    remove->click();
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_TRUE(boxes_.shown[0].text.contains(other)) << boxes_.shown[0].text.toStdString();
    EXPECT_EQ(SqlValue(c.rows), before);
  }
}

// Three bells chosen stay chosen, by their keys, while a colleague adds a
// bell among them and renames their zone: Delete Bell removes those three,
// named in its question, and no other.
TEST_F(WindowsFollowColleagues, SeveralChosenBellsStayChosenThroughAColleaguesChanges) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmDaySchedule& day = Day();
  ASSERT_NO_FATAL_FAILURE(ChooseFirstBells(day, 3));
  ASSERT_EQ(Joined(GridNames(*day.ScheduleGrid).mid(0, 3)), "08:00:00|08:05:00|09:00:00");
  day.btnRemove->setFocus(Qt::OtherFocusReason);
  Console(AppRequest("DAYSCHEDULER", "ADDBELL",
                     TXmlAttrs{{"SCHEDULENAME", "Regular Day"}, {"ZONENAME", "Hall"}, {"BELLTIME", "08:02:00 AM"},
                               {"SOUNDFILE", "/opt/tolvex/sounds/bell.wav"}, {"SEQUENCENAME", ""}}));
  Console(AppRequest("ZONEMANAGER", "RENAMEZONE",
                     TXmlAttrs{{"OLDNAME", "Hall"}, {"NEWNAME", "Great Hall"}, {"SIPCODE", ""}}));
  ASSERT_TRUE(WaitFor([&] {
    return GridNames(*day.ScheduleGrid).contains(QStringLiteral("08:02:00")) &&
           GridNames(*day.ScheduleGrid, TfrmDaySchedule::colZone).contains(QStringLiteral("Great Hall"));
  }));
  EXPECT_EQ(QApplication::focusWidget(), day.btnRemove);
  const int before = Bells();
  boxes_.shown.clear();
  boxes_.Answer(mbOK);
  day.btnRemove->click();
  ASSERT_FALSE(boxes_.shown.empty());
  EXPECT_TRUE(boxes_.shown[0].text.contains(
      QStringLiteral("08:00:00 Great Hall, 08:05:00 Great Hall, 09:00:00 Great Hall")))
      << boxes_.shown[0].text.toStdString();
  EXPECT_EQ(Bells(), before - 3);
  EXPECT_EQ(Bells("scheduleid=0 and scheduletime in ('08:00:00','08:05:00','09:00:00')"), 0);
  EXPECT_EQ(Bells("scheduleid=0 and scheduletime='08:02:00'"), 1);
}

// The steps name their zones as they are now; a list dropped down is not
// rebuilt under the operator, and shows the colleague's change once closed.
TEST_F(WindowsFollowColleagues, TheNotificationsWindowShowsRenamedZonesAndWaitsForAnOpenList) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  TfrmNotification* w = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenNotifications("Fire", w));
  Console(AppRequest("ZONEMANAGER", "RENAMEZONE", TXmlAttrs{{"OLDNAME", "Hall"}, {"NEWNAME", "Great Hall"},
                                                            {"SIPCODE", ""}}));
  EXPECT_TRUE(WaitFor([&] { return w->ActionGrid->item(0, 1)->text() == QStringLiteral("Great Hall"); }));

  w->cbNotification->setFocus(Qt::OtherFocusReason);
  w->cbNotification->showPopup();
  ASSERT_TRUE(WaitFor([&] { return QApplication::activePopupWidget() != nullptr; }));
  ConsoleAddsNotification("Bomb Threat", "alert.png");
  for (int tick = 0; tick < 3; ++tick) DrainEvents();
  EXPECT_EQ(Joined(ListNames(*w->cbNotification)), "Fire|Lockdown");
  // Return picks the row the operator saw under the cursor.
  QTest::keyClick(w->cbNotification->view(), Qt::Key_Down);
  QTest::keyClick(w->cbNotification->view(), Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return Joined(ListNames(*w->cbNotification)) == "Bomb Threat|Fire|Lockdown"; }));
  EXPECT_EQ(w->SelectedName(), QStringLiteral("Lockdown"));
}

// The Sound Sequences window on Morning; a colleague renames it and adds a
// new, empty Morning. Followed, the window lists both and keeps the
// operator's; not yet followed, the Delete is refused with words. Either way
// the colleague's sequence stays.
TEST_F(WindowsFollowColleagues, SoundSequencesFollowAndDeleteTheOperatorsSequence) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  struct TCase {
    const char* name;
    bool followed;
    const char* sequences;  // left after the operator's Delete
  } cases[] = {
      {"followed: the operator's deleted", true, "Morning"},
      {"not yet followed: refused", false, "Morning|Morning old"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sql("delete from soundsequence; delete from sound;"
                    "insert into soundsequence(sequenceid,name) values (1,'Morning');"
                    "insert into sound(sequenceid,soundfile,timedelay) values (1,'/opt/tolvex/sounds/bell.wav',0);"));
    auto* seq = Open<TfrmSoundSequence>(kSoundSequenceItem);
    ASSERT_NE(seq, nullptr);
    seq->LoadSequenceList(QStringLiteral("Morning"));
    if (!c.followed) Main().StopDrain();
    Console(AppRequest("SOUNDSEQUENCES", "RENAMESEQUENCE", TXmlAttrs{{"OLDNAME", "Morning"}, {"NEWNAME", "Morning old"}}));
    Console(AppRequest("SOUNDSEQUENCES", "ADDSEQUENCE", TXmlAttrs{{"SEQUENCENAME", "Morning"}}));
    if (c.followed) {
      EXPECT_TRUE(WaitFor([&] { return Joined(ListNames(*seq->cbSequence)) == "Morning|Morning old"; }));
      EXPECT_EQ(seq->SelectedSequence(), QStringLiteral("Morning old"));
      EXPECT_EQ(seq->SoundGrid->rowCount(), 1);
    }
    boxes_.shown.clear();
    boxes_.Answer(mbOK);
    seq->btnDeleteSequence->click();
    Main().StartDrain();
    if (!c.followed) {
      ASSERT_EQ(boxes_.shown.size(), 2u);
      EXPECT_TRUE(boxes_.shown[1].text.contains(QStringLiteral("renamed meanwhile to Morning old")))
          << boxes_.shown[1].text.toStdString();
    }
    EXPECT_EQ(SqlValue("select group_concat(name,'|') from (select name from soundsequence order by name)"),
              c.sequences);
    EXPECT_EQ(SqlValue("select count(*) from soundsequence where name='Morning' and sequenceid<>1"), "1");
  }
}

// The Sound Sequences window follows a colleague's changes as the other
// windows do: the operator's sound stays chosen by its key while sounds come
// and go around it and its sequence is renamed, and the focus stays on
// Delete Sound.
TEST_F(WindowsFollowColleagues, SoundSequencesKeepTheOperatorsSoundAndTheFocus) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  const std::string file = "/opt/tolvex/sounds/bell.wav";
  ASSERT_TRUE(Sql("delete from soundsequence; delete from sound;"
                  "insert into soundsequence(sequenceid,name) values (1,'Morning');"
                  "insert into sound(sequenceid,soundfile,timedelay) values (1,'" + file + "',10),(1,'" + file + "',20);"));
  auto* seq = Open<TfrmSoundSequence>(kSoundSequenceItem);
  ASSERT_NE(seq, nullptr);
  seq->LoadSequenceList(QStringLiteral("Morning"));
  seq->SoundGrid->selectRow(1);
  ASSERT_EQ(GridNames(*seq->SoundGrid).value(1), QStringLiteral("20"));
  const std::vector<TFollowCase> cases = {
      {"a sound added before it",
       {AppRequest("SOUNDSEQUENCES", "ADDSOUND",
                   TXmlAttrs{{"SEQUENCENAME", "Morning"}, {"SOUNDFILE", file}, {"TIMEDELAY", "0"}})},
       "Morning 20"},
      {"its sequence renamed",
       {AppRequest("SOUNDSEQUENCES", "RENAMESEQUENCE", TXmlAttrs{{"OLDNAME", "Morning"}, {"NEWNAME", "Evening"}})},
       "Evening 20"},
      {"the sound before it deleted",
       {AppRequest("SOUNDSEQUENCES", "DELETESOUND", TXmlAttrs{{"SEQUENCENAME", "Evening"}, {"TIMEDELAY", "10"}})},
       "Evening 20"},
  };
  Follow(
      cases,
      [&] { return Joined(ListNames(*seq->cbSequence)) + " / " + Joined(GridNames(*seq->SoundGrid)); },
      [&] {
        return SqlValue("select group_concat(name,'|') from (select name from soundsequence order by name)") + " / " +
               SqlValue("select group_concat(timedelay,'|') from (select timedelay from sound order by timedelay)");
      },
      [&] {
        QStringList delays;
        for (const int row : SelectedRows(*seq->SoundGrid)) delays << seq->SoundGrid->item(row, 0)->text();
        return seq->SelectedSequence() + QLatin1Char(' ') + delays.join(QLatin1Char(','));
      },
      seq->btnDeleteSound);
}

namespace {

// A screen reader's bridge as the windows meet it: every event the
// assistive tools are told of is looked up and read, as a bridge does
// before it hands it on.
void ReadLikeABridge(QAccessibleEvent* event) {
  QAccessibleInterface* iface = event->accessibleInterface();
  if (!iface || !iface->isValid()) return;
  (void)iface->text(QAccessible::Name);
  (void)iface->state();
  if (QAccessibleInterface* parent = iface->parent()) (void)parent->text(QAccessible::Name);
  for (int i = 0; i < std::min(iface->childCount(), 4); ++i)
    if (QAccessibleInterface* child = iface->child(i)) (void)child->text(QAccessible::Name);
}

}  // namespace

// Close All and the single windows closed, a hundred times, while a console
// deletes, renames and adds rows, with an assistive tool reading whatever it
// is told of: nothing the drain, a reload or the tool reaches has gone, and
// the windows opened again follow.
TEST_F(WindowsFollowColleagues, WindowsClosedWhileAColleagueChangesRowsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  struct TBridge {
    TBridge() : saved(QAccessible::installUpdateHandler(ReadLikeABridge)) { QAccessible::setActive(true); }
    ~TBridge() {
      QAccessible::installUpdateHandler(saved);
      QAccessible::setActive(false);
    }
    QAccessible::UpdateHandler saved;
  } bridge;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::unique_ptr<TFramedTestClient> other = ConnectConsole(webPort_);
  ASSERT_TRUE(other);
  // The colleague's console, stopped and joined here whatever the outcome.
  std::thread colleague;
  struct TJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~TJoin() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{stop, colleague};
  colleague = std::thread([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string n = std::to_string(i);
      AskFor(*other, AppRequest("NOTIFICATION", "ADDNOTIFICATION",
                                TXmlAttrs{{"NAME", "Drill " + n}, {"ENABLED", "True"}, {"CONFIRM", "False"},
                                          {"SIPCODE", ""}, {"IMAGE", "alert.png"}}));
      AskFor(*other, AppRequest("ZONEMANAGER", "ADDZONE", TXmlAttrs{{"ZONENAME", "Annex " + n}, {"SIPCODE", ""}}));
      AskFor(*other, AppRequest("ZONEMANAGER", "RENAMEZONE",
                                TXmlAttrs{{"OLDNAME", "Annex " + n}, {"NEWNAME", "Wing " + n}, {"SIPCODE", ""}}));
      AskFor(*other, AppRequest("NOTIFICATION", "DELETENOTIFICATION", TXmlAttrs{{"NAME", "Drill " + n}}));
      AskFor(*other, AppRequest("ZONEMANAGER", "DELETEZONE", TXmlAttrs{{"ZONENAME", "Wing " + n}}));
      rounds.fetch_add(1);
    }
  });
  const QString items[] = {TfrmNotification::ItemName(), kZoneManagerItem, kDaySchedulerItem, kSoundSequenceItem};
  for (int round = 0; round < 100; ++round) {
    for (const QString& item : items) ASSERT_NE(Main().OpenChild(item), nullptr);
    const int seen = rounds.load();
    // The drain has something to show the open windows.
    EXPECT_TRUE(WaitFor([&] { return rounds.load() > seen; }));
    DrainEvents();
    if (round % 2 == 0) {
      Main().Item(QStringLiteral("CloseAll1"))->trigger();
    } else {
      for (const QString& item : items)
        if (QMdiSubWindow* sub = Main().Child(item)) sub->close();
    }
    // The next tick comes while the closed windows wait for their deletion.
    DrainEvents();
    QApplication::processEvents();
  }
  stop = true;
  colleague.join();
  // Opened again at once, before the closed ones are deleted, the windows
  // are new ones and follow.
  for (const QString& item : items) ASSERT_NE(Main().OpenChild(item), nullptr);
  Main().Item(QStringLiteral("CloseAll1"))->trigger();
  const QPointer<TfrmZoneManager> zm = Open<TfrmZoneManager>(kZoneManagerItem);
  const QPointer<TfrmNotification> notes = Open<TfrmNotification>(TfrmNotification::ItemName());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(zm);
  ASSERT_TRUE(notes);
  Console(AppRequest("ZONEMANAGER", "ADDZONE", TXmlAttrs{{"ZONENAME", "Annex last"}, {"SIPCODE", ""}}));
  ConsoleAddsNotification("Drill last", "alert.png");
  EXPECT_TRUE(WaitFor([&] {
    return GridNames(*zm->ZoneGrid).contains(QStringLiteral("Annex last")) &&
           ListNames(*notes->cbNotification).contains(QStringLiteral("Drill last"));
  }));
}
