// The device manager's paging station, player service and telephone pages
// over the real server in this process, and the list watcher's tick.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTimer>

#include "core/globals.h"
#include "core/globalvars.h"
#include "devices/playerservice.h"
#include "peers/fakeplayerservice.h"
#include "testutil.h"
#include "ui/devicetestutil.h"
#include "ui/guiharness.h"

namespace {

// Drives three device manager pages through their real widgets and compares the request text each
// click sends with what the server in this process then stores. A click passes from the window
// through the spy at watched_ to the server, so a test can check the literal request, the message
// boxes and gSettings one after the other. The player test adds a fake player service behind the
// server, and the last two tests put canned replies between spy and server. A test has to start
// the program before it seeds settings, and seed them before it opens the window, because the
// pages are checked against those values.
class DevicePages : public DeviceManager {
 protected:
  // The endpoint is set outside the fixture's own objects, so it is cleared here; otherwise the
  // next test would inherit the port of a fake service that has already gone.
  void TearDown() override {
    SetPlayerServiceEndpoint({});
    DeviceManager::TearDown();
  }
  // Setting the text from code works on a greyed field too, which the paging test needs: it fills
  // in the ports while the station is off.
  void SetLine(TfrmDeviceManager* dm, const char* name, const char* text) {
    C<QLineEdit>(dm, name)->setText(QLatin1String(text));
  }
};

}  // namespace

TEST_F(DevicePages, PagingStationPortsCheckedBeforeAnythingChanges) {
  // Start gives an exit code only when the program did not come up, so an empty result means the
  // server is running.
  ASSERT_FALSE(Start());
  const int listen = FreeTcpPort();
  const int udp = FreeTcpPort();
  gSettings.Update([&](TServerSettings::Values& s) {
    s.EnablePagingStation = false;
    s.PagingStationListenPort = listen;
    s.PagingStationUDPPort = udp;
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::PagingStation);
  auto* box = C<QCheckBox>(dm, "chkEnablePagingStation");
  ASSERT_FALSE(box->isChecked());

  // Refused fields: the switch stays off and nothing reaches the server.
  struct {
    // Each row has a single bad value, so the warning can be traced to it: 0 and -5 lie below the
    // range, 65536 is one above it, and abc is not a number and gets the message that names the
    // field.
    const char* listen;
    const char* udp;
    const char* warning;
  } const kRefused[] = {
      {"0", "17346", "Invalid port number. Port number should be between 1 and 65535."},
      {"17345", "65536", "Invalid port number. Port number should be between 1 and 65535."},
      {"-5", "17346", "Invalid port number. Port number should be between 1 and 65535."},
      {"abc", "17346", "Invalid number value for paging station listen port"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.listen) + "/" + c.udp);
    SetLine(dm, "tePagingStationListenPort", c.listen);
    SetLine(dm, "tePagingStationUDPPort", c.udp);
    watched_->Clear();
    boxes_.shown.clear();
    // A click flips the box, so a refusal has to put it back to unchecked. If it stayed checked,
    // the next row's click would switch the station off and test something else.
    Click(dm, "chkEnablePagingStation");
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(SentOf("SETPAGINGSERVEROPTIONS").empty());
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
    const TServerSettings::Values s = gSettings.Snapshot();
    EXPECT_FALSE(s.EnablePagingStation);
    // Both ports are compared with the seeded ones, so a refusal that had stored the valid field
    // of the pair would show up here.
    EXPECT_EQ(s.PagingStationListenPort, listen);
    EXPECT_EQ(s.PagingStationUDPPort, udp);
  }

  // Accepted: the switch sends the fields and the server stores them.
  const int listen2 = FreeTcpPort();
  SetLine(dm, "tePagingStationListenPort", std::to_string(listen2).c_str());
  SetLine(dm, "tePagingStationUDPPort", std::to_string(udp).c_str());
  // Fixes the third value the switch sends, so the literal below can expect False for it.
  C<QCheckBox>(dm, "chkPGEnableEmergencyNotification")->setChecked(false);
  watched_->Clear();
  boxes_.shown.clear();
  Click(dm, "chkEnablePagingStation");
  EXPECT_TRUE(box->isChecked());
  EXPECT_TRUE(boxes_.shown.empty());
  ASSERT_EQ(SentOf("SETPAGINGSERVEROPTIONS").size(), 1u);
  // The whole request is compared as text, so the attribute order and the capitals in True and
  // False count as well.
  EXPECT_EQ(SentOf("SETPAGINGSERVEROPTIONS")[0],
            Literal("SETPAGINGSERVEROPTIONS", "<PARAMETERS ENABLEPAGINGSTATION=\"True\" TCPLISTENINGPORT=\"" +
                                                  std::to_string(listen2) + "\" REALTIMEUDPPORT=\"" +
                                                  std::to_string(udp) +
                                                  "\" ENABLENOTIFICATIONONPAGINGSTATION=\"False\"></PARAMETERS>"));
  // Read straight after the click without waiting: the server has stored the values by the time
  // the click returns.
  EXPECT_TRUE(gSettings.EnablePagingStation());
  EXPECT_EQ(gSettings.PagingStationListenPort(), listen2);
  EXPECT_TRUE(C<QLineEdit>(dm, "tePagingStationListenPort")->isEnabled());

  // Apply: a bad port changes nothing, a good one is stored.
  SetLine(dm, "tePagingStationListenPort", "65536");
  watched_->Clear();
  boxes_.shown.clear();
  Click(dm, "btnPagingStationApply");
  EXPECT_TRUE(SentOf("SETPAGINGSERVEROPTIONS").empty());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(gSettings.PagingStationListenPort(), listen2);
  const int listen3 = FreeTcpPort();
  SetLine(dm, "tePagingStationListenPort", std::to_string(listen3).c_str());
  boxes_.shown.clear();
  Click(dm, "btnPagingStationApply");
  // The spy was last cleared before the refused Apply, so a count of one covers both clicks: none
  // from the bad port, one from the good port.
  ASSERT_EQ(SentOf("SETPAGINGSERVEROPTIONS").size(), 1u);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(gSettings.PagingStationListenPort(), listen3);
  EXPECT_TRUE(box->isChecked());

  // Switched off: sent, and the fields go grey.
  watched_->Clear();
  Click(dm, "chkEnablePagingStation");
  EXPECT_FALSE(box->isChecked());
  ASSERT_EQ(SentOf("SETPAGINGSERVEROPTIONS").size(), 1u);
  // Value gives "<missing>" for an absent attribute, so a request without the flag fails here too.
  EXPECT_EQ(Value(watched_->Sent("DEVICEMANAGER", "SETPAGINGSERVEROPTIONS")[0], "ENABLEPAGINGSTATION"), "False");
  EXPECT_FALSE(gSettings.EnablePagingStation());
  EXPECT_FALSE(C<QLineEdit>(dm, "tePagingStationListenPort")->isEnabled());
}

TEST_F(DevicePages, PlayerServicePageButtonsReachTheService) {
  TFakePlayerService service;
  // Each player is id, name and status. The window shows and sends names, while the service is
  // addressed by id, so the two must differ for the checks below to tell them apart.
  service.SetPlayers({{"7", "Lobby", "Idle"}, {"9", "Gym", "Playing"}});
  ASSERT_FALSE(Start());
  SetPlayerServiceEndpoint({"127.0.0.1", service.Port()});
  std::string error;
  // Reads the players before the window opens, so the list is already there when the switch turns
  // the family on.
  ASSERT_TRUE(RefreshPlayerList(error)) << error;
  // Off before opening, so that the first click on the switch turns the family on.
  gSettings.SetEnableNetworkAudio(false);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Players);
  auto* grid = C<QTableWidget>(dm, "AdvStringGrid1");
  EXPECT_FALSE(C(dm, "btnCD3OPlayAudio")->isEnabled());

  // On: the toggle, and the grid lists the service's players.
  watched_->Clear();
  Click(dm, "chkNetworkAudio");
  ASSERT_EQ(SentOf("TOGGLECD3O").size(), 1u);
  EXPECT_EQ(SentOf("TOGGLECD3O")[0], Literal("TOGGLECD3O", "<PARAMETERS ENABLE=\"TRUE\"></PARAMETERS>"));
  EXPECT_TRUE(gSettings.EnableNetworkAudio());
  ASSERT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(Cell(grid, 0, 0), "Lobby");
  EXPECT_EQ(Cell(grid, 1, 1), "Playing");

  // No file: a warning and nothing sent.
  SetLine(dm, "teAudioFile", "");
  watched_->Clear();
  boxes_.shown.clear();
  Click(dm, "btnCD3OPlayAudio");
  EXPECT_TRUE(SentOf("TESTCD3OSOUND").empty());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Please select an audio file");

  // Play and stop name the selected player; the service gets its id.
  grid->setCurrentCell(1, 0);
  SetLine(dm, "teAudioFile", "/tmp/a b.mp3");
  // The service may have been asked for its list already, so only requests after this point are
  // compared.
  const std::size_t before = service.Requests().size();
  Click(dm, "btnCD3OPlayAudio");
  ASSERT_EQ(SentOf("TESTCD3OSOUND").size(), 1u);
  EXPECT_EQ(SentOf("TESTCD3OSOUND")[0],
            Literal("TESTCD3OSOUND", "<PARAMETERS AUDIOFILE=\"/tmp/a b.mp3\" CLIENT=\"Gym\"></PARAMETERS>"));
  Click(dm, "btnCD3OStop");
  ASSERT_EQ(SentOf("STOPCD3OSOUND").size(), 1u);
  EXPECT_EQ(SentOf("STOPCD3OSOUND")[0], Literal("STOPCD3OSOUND", "<PARAMETERS CLIENT=\"Gym\"></PARAMETERS>"));
  Click(dm, "btnCD3OStopAudio");
  ASSERT_EQ(SentOf("STOPCD3OALL").size(), 1u);
  EXPECT_EQ(SentOf("STOPCD3OALL")[0], Literal("STOPCD3OALL", "<PARAMETERS></PARAMETERS>"));
  // Three clicks make four service requests: play 9, stop 9, and then stop all, which becomes a
  // stop for 7 and a stop for 9 in list order. They may arrive after the click has returned, hence
  // the wait.
  ASSERT_TRUE(service.WaitForRequests(before + 4, std::chrono::seconds(20)));
  const std::vector<std::string> got = service.Requests();
  const std::vector<std::string> sent(got.begin() + long(before), got.end());
  EXPECT_EQ(sent, (std::vector<std::string>{PlayerServicePlayRequest("/tmp/a b.mp3", "9"), PlayerServiceStopRequest("9"),
                                            PlayerServiceStopRequest("7"), PlayerServiceStopRequest("9")}));

  // Refresh reads the list again.
  service.SetPlayers({{"7", "Lobby", "Playing"}});
  ASSERT_TRUE(RefreshPlayerList(error)) << error;
  Click(dm, "btnCD3ORefreshDeviceList");
  // One row instead of two shows that the grid drops players that have left the list.
  ASSERT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(Cell(grid, 0, 1), "Playing");

  // Off: the toggle, and the buttons go grey.
  watched_->Clear();
  Click(dm, "chkNetworkAudio");
  ASSERT_EQ(SentOf("TOGGLECD3O").size(), 1u);
  EXPECT_EQ(Value(watched_->Sent("DEVICEMANAGER", "TOGGLECD3O")[0], "ENABLE"), "FALSE");
  EXPECT_FALSE(gSettings.EnableNetworkAudio());
  EXPECT_FALSE(C(dm, "btnCD3OPlayAudio")->isEnabled());
}

TEST_F(DevicePages, ListWatcherReloadsOnlyThePlayerGridWhileItsPageShows) {
  ASSERT_FALSE(Start());
  TCannedSender canned(sender_);
  TCommandSpy spy(canned);
  // Requests now run from the window to this spy, then to the canned sender, then to the server.
  // The spy sits in front, so it records the commands with canned answers as well.
  services_.sender = &spy;
  watched_ = &spy;
  // The status is the part that varies: a new one makes the list differ from what the grid shows,
  // which is what calls for a redraw.
  auto players = [](const std::string& status) {
    return ListReply("LISTCD3OPLAYERS", "1", "<CLIENT I=\"7\" N=\"Lobby\" S=\"" + status + "\"/>");
  };
  canned.replies["LISTCD3OPLAYERS"] = players("Idle");
  gSettings.SetEnableNetworkAudio(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  auto* timer = dm->findChild<QTimer*>(QStringLiteral("tmListWatcher"));
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 1000);
  EXPECT_TRUE(timer->isActive());
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Players);
  auto* grid = C<QTableWidget>(dm, "AdvStringGrid1");
  ASSERT_EQ(grid->rowCount(), 1);

  // The timer's own tick reaches the server while the page shows.
  watched_->Clear();
  ASSERT_TRUE(WaitFor([&] { return !SentOf("LISTCD3OPLAYERS").empty(); }));

  // The name of a case also serves as the player status in its reply, so the grid can tell which
  // case was read last.
  struct {
    const char* what;
    std::function<void()> set;
    std::function<void()> reset;
    bool reads;
  } const kCases[] = {
      {"another page", [&] { dm->ShowFamilyPage(TfrmDeviceManager::TPage::MultiCast); },
       [&] { dm->ShowFamilyPage(TfrmDeviceManager::TPage::Players); }, false},
      // The switch follows the family back on (and reads the list as at
      // opening) before the next case's tick.
      {"family off", [] { gSettings.SetEnableNetworkAudio(false); },
       [&] {
         gSettings.SetEnableNetworkAudio(true);
         dm->FollowSwitches();
       },
       false},
      {"shutting down", [] { ShuttingDown = true; }, [] { ShuttingDown = false; }, false},
      {"minimized", [&] { Main().showMinimized(); }, [&] { Main().showNormal(); }, false},
      {"page shown", [] {}, [] {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.set();
    canned.replies["LISTCD3OPLAYERS"] = players(c.what);
    // Taken after the case is set up, so redraws caused by changing pages or switches are not
    // counted as the tick's.
    const int redraws = dm->Redraws("AdvStringGrid1");
    watched_->Clear();
    // The tick is called directly, so a case need not wait out the one second interval.
    dm->tmListWatcherTimer();
    EXPECT_EQ(SentOf("LISTCD3OPLAYERS").size(), c.reads ? 1u : 0u);
    EXPECT_EQ(dm->Redraws("AdvStringGrid1"), redraws + (c.reads ? 1 : 0));
    // Only the player list is read.
    for (const std::string& r : watched_->Requests()) EXPECT_EQ(TRequestReader(r).CommandName(), "LISTCD3OPLAYERS");
    // A tick that skips its work must still leave the timer going and not count as running, or the
    // list would stop following the server for good.
    EXPECT_TRUE(timer->isActive());
    EXPECT_FALSE(dm->ListWatcherRunning());
    c.reset();
  }
  // The only case that reads comes last, so its name is the status left in the grid.
  EXPECT_EQ(Cell(grid, 0, 1), "page shown");
  // An unchanged list is read but not redrawn.
  const int redraws = dm->Redraws("AdvStringGrid1");
  dm->tmListWatcherTimer();
  EXPECT_EQ(dm->Redraws("AdvStringGrid1"), redraws);
  // The local spy and canned sender end with this test body, before TearDown destroys the window,
  // so both pointers go back to the fixture's spy.
  services_.sender = &spy_;
  watched_ = &spy_;
}

TEST_F(DevicePages, TelephoneSerialListReadsWhatTheServerSends) {
  ASSERT_FALSE(Start());
  TCannedSender canned(sender_);
  TCommandSpy spy(canned);
  services_.sender = &spy;
  watched_ = &spy;
  gSettings.SetW2SerialNumber("S-2");
  // The real server's reply: a bare status without a count.
  boxes_.shown.clear();
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Telephone);
  dm->LoadW2List();
  // No reply is canned yet, so zero here confirms that the real server answered.
  EXPECT_EQ(canned.answered["LISTW2SERIALNUMBERS"], 0);
  for (const auto& b : boxes_.shown) EXPECT_NE(b.text.toStdString(), "Unable to get phone serial count");
  auto* combo = C<QComboBox>(dm, "cbW2SerialNumber");
  EXPECT_EQ(combo->count(), 0);

  // The page's numbers as it shows them when it opens: the first serial
  // chosen is sent with them, and the server takes nothing without them.
  SetLine(dm, "teConWaitSecs", "5");
  SetLine(dm, "tePlayWavSecs", "30");
  const std::string head =
      "<THAPPSERVER><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"LISTW2SERIALNUMBERS\"></THCOMMAND>";
  const std::string two = "<SERIAL N=\"1\" S=\"S-1\"/><SERIAL N=\"2\" S=\"S-2\"/>";
  // The cases run in order and build on each other. The stored S-2 is chosen first; a count of 1
  // leaves only S-1, which is then stored, so the third case selects S-1 although S-2 is back. The
  // error case keeps the third case's list.
  struct {
    const char* what;
    std::string reply;
    std::string items;  // joined by ","
    const char* current;  // the stored serial first, else the first one (then stored)
  } const kCases[] = {
      {"status, then entries", head + "<STATUS OSTATUS=\"0\"></STATUS>" + two + "</THAPPSERVER>", "S-1,S-2", "S-2"},
      {"count bounds", head + "<COUNT>1</COUNT>" + two + "</THAPPSERVER>", "S-1", "S-1"},
      {"count past the entries", head + "<COUNT>5</COUNT>" + two + "</THAPPSERVER>", "S-1,S-2", "S-1"},
      // An error keeps the list as it was.
      {"error", head + "<STATUS VALUE=\"E\" CODE=\"-1\" MESSAGE=\"m\"/>" + two + "</THAPPSERVER>", "S-1,S-2", "S-1"},
      {"no count, nothing", head + "<STATUS OSTATUS=\"0\"></STATUS></THAPPSERVER>", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    canned.replies["LISTW2SERIALNUMBERS"] = c.reply;
    boxes_.shown.clear();
    watched_->Clear();
    dm->LoadW2List();
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    EXPECT_EQ(items.join(QLatin1Char(',')).toStdString(), c.items);
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_EQ(combo->currentText().toStdString(), c.current);
  }
  // The last case emptied the list, yet the serial stored by the second case remains.
  EXPECT_EQ(gSettings.W2SerialNumber(), "S-1");
  services_.sender = &spy_;
  watched_ = &spy_;
}
