// The local SIP extension manager against registrars on loopback: the
// agents it runs follow table localsip and the changes made through it, even
// when several command threads change it at once.
#include "sip/sipextension.h"

#include <algorithm>
#include <set>

#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

const std::string kExtRegistrar = "127.0.17.21";
const std::string kSilent = "127.0.17.22";

class SIPManagerTest : public TSipAgentFixture {
 protected:
  void SetUp() override {
    TSipAgentFixture::SetUp();
    CreateMessageList();
    registrar_ = std::make_unique<TAutoRegistrar>(kExtRegistrar);
    silent_ = std::make_unique<TAutoRegistrar>(kSilent);
    silent_->SetSilent(true);
    gSettings.SetSIPServerIP(kExtRegistrar);
    gSettings.SetSIPServerPort(registrar_->Port());
    gSettings.SetSIPDomain("tolvex.test");
    gSettings.SetStartingRTPPort(-1);
  }
  void TearDown() override {
    if (manager_) manager_->Terminate();
    manager_.reset();
    pump_.reset();
    registrar_.reset();
    silent_.reset();
    FreeMessageList();
    TSipAgentFixture::TearDown();
  }
  void InsertLocal(const std::string& ext, bool useDefault, const std::string& server, int port) {
    ASSERT_TRUE(GlobalDBRunCommandText(
        "insert into localsip (sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,"
        "zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
        "pageamplification) values ('" +
        ext + "','pw-" + ext + "'," + (useDefault ? "1" : "0") + ",'" + server + "'," + std::to_string(port) + "," +
        std::to_string(FreeUdpPort(kAgent)) + ",0,0,'','','',-1,'',0)"));
  }
  void Run() {
    manager_ = TSIPManager::CreateIt(kAgent);
    pump_ = std::make_unique<TClockPump>(clock_);
    ASSERT_TRUE(WaitUntil([&] { return manager_->Loaded(); }, 5s));
  }
  std::string Status(const std::string& ext) {
    for (const auto& e : manager_->GetSIPList())
      if (e.extension == ext && e.enabled) return e.status;
    return "<none>";
  }
  TSIPExtensionExt Full(const std::string& ext) {
    for (const auto& e : manager_->GetFullSIPList())
      if (e.extension == ext) return e;
    return {};
  }

  std::unique_ptr<TAutoRegistrar> registrar_, silent_;
  std::shared_ptr<TSIPManager> manager_;
  std::unique_ptr<TClockPump> pump_;
  std::vector<TTHMessageRec> events_;
};

// One extension on the default server registers; one whose own registrar
// never answers is re-created again and again while its status stays "Not
// Connected" and no further event is posted.
TEST_F(SIPManagerTest, LoadsTheTablesTracksStatusAndRecreatesASilentRegistrarsAgent) {
  InsertLocal("301", true, "", 0);
  InsertLocal("302", false, kSilent, silent_->Port());
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201'),('202')"));
  Run();

  ASSERT_TRUE(WaitUntil([&] { return Status("301") == "Registered" && Status("302") == "Not Connected"; }, 10s))
      << Status("301") << " / " << Status("302");
  const auto full = Full("301");
  EXPECT_EQ(full.sipserverip, kExtRegistrar);
  EXPECT_EQ(full.sipserverport, registrar_->Port());
  EXPECT_EQ(full.sipdomain, "tolvex.test");
  EXPECT_EQ(Full("302").sipserverip, kSilent);
  EXPECT_EQ(Full("302").sipdomain, "");
  // 301 may show "Not Connected" until its REGISTER is answered: two or three.
  const int events = CountEvents(events_, "SIPEXTENSIONUPDATED");
  EXPECT_GE(events, 2);
  EXPECT_LE(events, 3);

  // Each new agent starts a new registration (CSeq 1 again).
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t firsts = 0;
        for (const auto& d : silent_->Peer().Received())
          if (d.text.rfind("REGISTER", 0) == 0 && SipHeader(d.text, "CSeq") == "CSeq: 1 REGISTER") ++firsts;
        return firsts >= 3;
      },
      20s))
      << "the agent of a silent registrar was not re-created";
  EXPECT_EQ(Status("302"), "Not Connected");
  EXPECT_EQ(CountEvents(events_, "SIPEXTENSIONUPDATED"), events) << "a steady status posts nothing";

  const auto allowed = manager_->GetAllowedSIPList();
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0].extension, "201");
  EXPECT_TRUE(allowed[0].enabled && allowed[1].enabled);
}

// Edits keep the effective server so a re-creation stays on it; a delete
// ends the agent at once and keeps the slot; the allowed list is changed in
// place, and a deleted caller added again comes back in its old entry.
TEST_F(SIPManagerTest, EditsDeletesAndAllowedCallersChangeTheRunningLists) {
  InsertLocal("301", true, "", 0);
  InsertLocal("302", false, kSilent, silent_->Port());
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201'),('202')"));
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Status("301") == "Registered"; }, 10s));

  TSIPEditExtension edit;
  edit.oldextension = "302";
  edit.newextension = "303";
  edit.password = "pw-303";
  edit.siplocalport = FreeUdpPort(kAgent);
  manager_->EditSIPExtension(edit);  // default server: the registrar
  ASSERT_TRUE(WaitUntil([&] { return Status("303") == "Registered"; }, 10s)) << Status("303");
  EXPECT_EQ(Full("303").sipserverip, kExtRegistrar) << "the effective server is stored with the entry";
  EXPECT_EQ(Full("303").sipserverport, registrar_->Port());
  EXPECT_EQ(Status("302"), "<none>");

  const int port301 = Full("301").siplocalport;
  manager_->DeleteSIPExtension("301");
  auto list = manager_->GetSIPList();
  ASSERT_EQ(list.size(), 2u) << "a deleted entry keeps its place";
  EXPECT_EQ(list[0].extension, "");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_FALSE(list[0].running) << "the agent ends with the delete";
  // Its SIP port is free again.
  EXPECT_NO_THROW(TSipUdpPeer(kAgent, static_cast<uint16_t>(port301)));

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<std::string, bool>> want;
  };
  const std::vector<Step> steps = {
      {"delete 201", [&] { manager_->DeleteAllowedExtension("201"); }, {{"201", false}, {"202", true}}},
      {"add 201 again", [&] { manager_->AddAllowedExtension("201"); }, {{"201", true}, {"202", true}}},
      {"edit 202", [&] { manager_->EditAllowedExtension("202", "205"); }, {{"201", true}, {"205", true}}},
      {"add 206", [&] { manager_->AddAllowedExtension("206"); }, {{"201", true}, {"205", true}, {"206", true}}},
  };
  for (const auto& s : steps) {
    s.change();
    const auto allowed = manager_->GetAllowedSIPList();
    ASSERT_EQ(allowed.size(), s.want.size()) << s.name;
    for (size_t i = 0; i < allowed.size(); ++i) {
      EXPECT_EQ(allowed[i].extension, s.want[i].first) << s.name;
      EXPECT_EQ(allowed[i].enabled, s.want[i].second) << s.name;
    }
  }
  EXPECT_EQ(CountEvents(events_, "SIPALLOWEDEXTENSIONUPDATED"), 4);
}

// Command threads add, edit and delete extensions while the manager watches
// them and readers list them: the enabled entries end up as the commands
// left them, each with a running agent, and no deleted entry keeps one.
TEST_F(SIPManagerTest, ChangesFromSeveralThreadsLeaveTheAgentsMatchingTheEntries) {
  InsertLocal("300", true, "", 0);
  Run();
  constexpr int kThreads = 4, kEach = 3;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      for (const auto& e : manager_->GetFullSIPList()) (void)e.status.size();
      (void)manager_->GetAllowedSIPList();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string ext = std::to_string(400 + t * 10 + i);
        TSIPAddExtension add;
        add.extension = ext;
        add.password = "pw";
        add.siplocalport = FreeUdpPort(kAgent);
        manager_->AddSIPExtension(add);
        manager_->AddAllowedExtension(ext);
        if (i == 1) {
          TSIPEditExtension edit;
          edit.oldextension = ext;
          edit.newextension = ext + "9";
          edit.password = "pw";
          edit.siplocalport = FreeUdpPort(kAgent);
          manager_->EditSIPExtension(edit);
        }
        if (i == 2) {
          manager_->DeleteSIPExtension(ext);
          manager_->DeleteAllowedExtension(ext);
        }
      }
    });
  for (auto& w : writers) w.join();
  reading = false;
  reader.join();
  // An add of a row the load read already (one that raced the start) is not
  // a second entry with an agent of its own.
  TSIPAddExtension again;
  again.extension = "300";
  again.password = "pw-300";
  again.siplocalport = FreeUdpPort(kAgent);
  manager_->AddSIPExtension(again);
  const auto list = manager_->GetSIPList();
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.enabled && e.extension == "300"; }),
            1);

  std::set<std::string> want = {"300"};
  for (int t = 0; t < kThreads; ++t) {
    want.insert(std::to_string(400 + t * 10));
    want.insert(std::to_string(400 + t * 10 + 1) + "9");
  }
  std::set<std::string> got;
  for (const auto& e : manager_->GetSIPList()) {
    if (e.enabled) got.insert(e.extension);
    EXPECT_EQ(e.running, e.enabled) << "entry '" << e.extension << "'";
  }
  EXPECT_EQ(got, want);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : manager_->GetSIPList())
          if (e.enabled && e.status != "Registered") return false;
        return true;
      },
      20s))
      << "not every running agent registered";
  int enabledAllowed = 0;
  for (const auto& r : manager_->GetAllowedSIPList()) enabledAllowed += r.enabled;
  EXPECT_EQ(enabledAllowed, kThreads * 2);
}

}  // namespace
}  // namespace siptest
