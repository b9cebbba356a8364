// What the web app server, MAIN and WEBCLIENT tests share: a program folder
// with the real log and database, the settings put back after each test, a
// server on a free port of 127.0.0.1, and clients that have read their
// welcome.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "servers/bellwebappserver.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/xmlenvelope.h"
#include "logcapture.h"
#include "testutil.h"
#include "peers/framedclient.h"
#include "platform/netsocket.h"

// A request as remote consoles write it; params nullopt leaves PARAMETERS out.
inline std::string AppRequest(const std::string& object, const std::string& command,
                              const std::optional<TXmlAttrs>& params = std::nullopt) {
  std::string body = XmlElement("THOBJECT", {{"NAME", object}});
  body += XmlElement("THCOMMAND", {{"NAME", command}});
  if (params) body += XmlElement("PARAMETERS", *params);
  return XmlElement("THAPPCLIENT", {}, body);
}

// The reply envelope around a handler's text.
inline std::string AppReply(const std::string& object, const std::string& command, const std::string& inner) {
  return WrapReply(object, command, inner);
}

// Generous: password hashing is slow by design, and tests run side by side.
inline constexpr std::chrono::milliseconds kReplyWait{30000};

// One request, its reply ("<none>" when none came).
inline std::string AskFor(TFramedTestClient& c, const std::string& request) {
  if (!c.Send(request)) return "<not sent>";
  return c.Receive(kReplyWait).value_or("<none>");
}

// A console on a program's web app server once it listens (the program may
// still be starting), having read its welcome; null when it never listened
// or did not welcome.
inline std::unique_ptr<TFramedTestClient> ConnectConsole(uint16_t port) {
  std::unique_ptr<TFramedTestClient> c;
  const bool up = WaitUntil(
      [&] {
        try {
          c = std::make_unique<TFramedTestClient>(port);
          return true;
        } catch (const ESocketError&) {
          return false;
        }
      },
      std::chrono::seconds(20));
  if (!up) return nullptr;
  const std::optional<std::string> welcome = c->Receive(kReplyWait);
  EXPECT_EQ(welcome, std::optional<std::string>(kWebAppWelcome));
  if (welcome != std::optional<std::string>(kWebAppWelcome)) return nullptr;
  return c;
}

// A port nobody listens on right now, and that no other test on this host
// is handed by the kernel before the server under test binds it.
inline uint16_t FreeLoopbackPort() { return FreeTcpPort(); }

// Level 2 lookups from a table instead of the name servers.
class TFakeResolver : public IHostNameResolver {
 public:
  void SetName(const std::string& address, const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    names_[address] = name;
  }
  void SetAddresses(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> g(lock_);
    addresses_[name] = std::move(addresses);
  }
  std::string NameOf(const std::string& address, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = names_.find(address);
    return it == names_.end() ? std::string() : it->second;
  }
  std::vector<std::string> AddressesOf(const std::string& name, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = addresses_.find(name);
    return it == addresses_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::vector<std::string>> addresses_;
};

class TWebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<TTestLog>();  // the program folder, the log and the settings
    SetDefaultSettings();
    ASSERT_TRUE(OpenGlobalDatabase());
    savedDefaults_ = WebAppServerDefaults();
    TWebAppServerOptions defaults;
    defaults.bindAddress = "127.0.0.1";
    defaults.port = 0;
    SetWebAppServerDefaults(defaults);
  }
  void TearDown() override {
    server_.reset();
    ShutdownWebAppServer();
    SetWebAppServerDefaults(savedDefaults_);
    CloseGlobalDatabase();
    log_.reset();
  }

  // A server of this test on a free port of 127.0.0.1.
  TBellWebAppServer& StartServer(std::shared_ptr<IHostNameResolver> resolver = nullptr) {
    TWebAppServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    o.resolver = std::move(resolver);
    server_ = std::make_unique<TBellWebAppServer>(o);
    server_->InitServer();
    return *server_;
  }

  // A client of the test's server that has read its welcome.
  std::unique_ptr<TFramedTestClient> Connect(const std::string& localAddress = "") {
    auto c = std::make_unique<TFramedTestClient>(server_->Port(), localAddress);
    const std::optional<std::string> welcome = c->Receive(kReplyWait);
    EXPECT_EQ(welcome, std::optional<std::string>(kWebAppWelcome));
    return c;
  }

  static std::string Ask(TFramedTestClient& c, const std::string& request) { return AskFor(c, request); }

  std::unique_ptr<TTestLog> log_;
  std::unique_ptr<TBellWebAppServer> server_;
  TWebAppServerOptions savedDefaults_;
};
