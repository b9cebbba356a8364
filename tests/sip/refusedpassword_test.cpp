// An extension whose registrar refuses its password, by challenging it again
// or by forbidding it, kept by commands as the operator's windows send them,
// against the real managers: the registrar hears it twice and then not again
// for a minute, the lists show it not registered, and the right password set
// by an edit registers it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/globalvars.h"
#include "core/thmessagelist.h"
#include "devices/devicecommandtest.h"
#include "sip/sipdestmanager.h"
#include "sip/sipextension.h"
#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

const std::string kRefusingRegistrar = "127.0.17.71";

class RefusedPassword : public TDeviceCommandTest {
 protected:
  void SetUp() override {
    TDeviceCommandTest::SetUp();
    if (HasFatalFailure()) return;
    clock_ = InstallManualClock(savedClock_);
    CreateMessageList();
    savedLocalHooks_ = SetSIPManagerHooks(LocalSIPManagerHooks(kAgent));
    savedDestHooks_ = SIPDestManagerHooks();
    SetSIPDestManagerHooks(SIPDestManagerCommandHooks(kAgent));
    gSettings.SetSIPDestDontRegister(false);
    gSettings.SetStartingRTPPort(-1);
    gSettings.SetSIPDomain("");
    pump_ = std::make_unique<TClockPump>(clock_);
  }
  void TearDown() override {
    StopRunningSIPManager();
    StopSIPDestManager();
    SetSIPManagerHooks(savedLocalHooks_);
    SetSIPDestManagerHooks(savedDestHooks_);
    FreeMessageList();
    pump_.reset();
    if (savedClock_) SetClock(savedClock_);
    TDeviceCommandTest::TearDown();
  }

 private:
  std::shared_ptr<TManualClock> clock_;
  std::shared_ptr<TClock> savedClock_;
  std::unique_ptr<TClockPump> pump_;
  TSIPManagerHooks savedLocalHooks_;
  TSIPDestManagerHooks savedDestHooks_;
};

// The parameters of an add, or of an edit of old when one is named.
TXmlAttrs RefusedLocalExtension(const std::string& ext, const std::string& password, const std::string& old) {
  TXmlAttrs p = {{"SIPExtension", ext},       {"SIPPassword", password},
                 {"UseDefaultServer", "True"}, {"SIPServerIP", ""},
                 {"SIPServerPort", "5060"},    {"SIPLocalPort", std::to_string(FreeUdpPort(kAgent))},
                 {"SIPZoneName", ""},          {"PLAYCONNECTSOUNDFILE", "False"},
                 {"CONNECTSOUNDFILE", ""},     {"SIPAuthName", ""},
                 {"SIPDisplayName", ""},       {"NotificationName", ""},
                 {"PAGEANNOUNCEFILE", ""},     {"Amplification", "0"}};
  if (!old.empty()) {
    p[0].first = "NewExtension";
    p.insert(p.begin(), {"OldExtension", old});
  }
  return p;
}

TXmlAttrs RefusedSendingExtension(const std::string& ext, const std::string& password, const std::string& old) {
  const std::string port = std::to_string(FreeUdpPort(kAgent));
  if (old.empty())
    return {{"SIPExtension", ext}, {"SIPPassword", password}, {"SIPLocalPort", port}, {"SIPAuthName", ""},
            {"SIPDisplayName", ""}};
  return {{"OldExtension", old},         {"NewExtension", ext},  {"SIPPassword", password},
          {"SIPLocalPort", port},        {"SIPAuthorizationName", ""}, {"SIPDisplayName", ""}};
}

TEST_F(RefusedPassword, IsToldOnceShownAndTriedAgainAMinuteLaterUntilAnEditMendsIt) {
  struct Case {
    const char* name;
    std::string extension;
    const char* toggle;
    const char* prefix;  // of the add, edit and list commands
    std::function<TXmlAttrs(const std::string&, const std::string&, const std::string&)> params;
    bool forbids;  // the registrar answers a wrong password 403 Forbidden
  };
  const Case cases[] = {
      {"local extension", "301", "TOGGLESIP", "LOCALSIPEXTENSION", RefusedLocalExtension, false},
      {"sending extension", "501", "TOGGLESIPDESTINATION", "THSIPEXTENSION", RefusedSendingExtension, false},
      {"local extension, forbidden", "302", "TOGGLESIP", "LOCALSIPEXTENSION", RefusedLocalExtension, true},
      {"sending extension, forbidden", "502", "TOGGLESIPDESTINATION", "THSIPEXTENSION", RefusedSendingExtension,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAutoRegistrar registrar(kRefusingRegistrar);
    registrar.RequirePassword(c.extension, "right");
    if (c.forbids) registrar.ForbidWrongPasswords();
    gSettings.SetSIPServerIP(kRefusingRegistrar);
    gSettings.SetSIPServerPort(registrar.Port());
    gSettings.SetSIPDestServerIP(kRefusingRegistrar);
    gSettings.SetSIPDestServerPort(registrar.Port());
    const std::string prefix = c.prefix;
    auto list = [&](const std::string& status) {
      return "<COUNT>1</COUNT><SIPEXT EXTENSION=\"" + c.extension + "\" STATUS=\"" + status + "\"></SIPEXT>";
    };

    ASSERT_EQ(Send(c.toggle, {{"ENABLEPHONE", "TRUE"}}), OK());
    ASSERT_EQ(Send("ADD" + prefix, c.params(c.extension, "wrong", "")), OK());
    // Three REGISTERs: the first, its answer with the password, and the
    // next try.
    ASSERT_TRUE(WaitUntil([&] { return registrar.Registers(c.extension).size() >= 3; }, 30s))
        << registrar.Registers(c.extension).size() << " REGISTERs";
    const auto seen = registrar.Registers(c.extension);
    size_t early = 0;
    for (const auto& r : seen) {
      EXPECT_FALSE(r.granted);
      if (r.at < seen[0].at + 10s) ++early;
    }
    EXPECT_LE(early, 2u) << "REGISTERs in the first 10 s";
    EXPECT_GE(seen[2].at - seen[1].at, 60s) << "tried again within a minute of the refusal";
    EXPECT_EQ(Send("LIST" + prefix + "S"), list("Not Connected"));

    ASSERT_EQ(Send("EDIT" + prefix, c.params(c.extension, "right", c.extension)), OK());
    EXPECT_TRUE(WaitUntil([&] { return Send("LIST" + prefix + "S") == list("Registered"); }, 20s))
        << Send("LIST" + prefix + "S");
    // The next case lists its own extension alone.
    ASSERT_EQ(Send("DELETE" + prefix, {{"EXTENSION", c.extension}}), OK());
    ASSERT_EQ(Send(c.toggle, {{"ENABLEPHONE", "FALSE"}}), OK());
  }
  const auto lines = log_->StopAndRead();
  for (const Case& c : cases)
    EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: " + c.extension + " : Registration refused, check the extension's password"),
              1)
        << c.name;
  // The registrar answered every time: nothing sends the administrator to the network.
  EXPECT_EQ(TTestLog::CountContaining(lines, "Registration response not received"), 0) << TTestLog::Joined(lines);
}

}  // namespace
}  // namespace siptest
