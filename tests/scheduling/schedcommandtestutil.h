// What the schedule-editing command tests share: the scheduling fixture (a
// program folder, a real database, a manual clock) with a running bell
// scheduler, a web app server on a free port of 127.0.0.1 and one remote
// client that has read its welcome. Commands travel as remote consoles send
// them, over TCP, and come back as the handler's text inside the reply
// envelope.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "servers/bellwebappserver.h"
#include "core/dummy.h"
#include "servers/webapptestutil.h"
#include "core/xmlenvelope.h"
#include "peers/framedclient.h"
#include "scheduling/schedtestutil.h"
#include "scheduling/schedulegenerator.h"

inline const std::string kStatusOK = R"(<STATUS OSTATUS="0"></STATUS>)";

inline std::string ErrorStatus(long long code, const std::string& message) { return StatusError(code, message); }

class TScheduleCommandTest : public TSchedulingFixture {
 protected:
  void SetUp() override {
    TSchedulingFixture::SetUp();
    if (HasFatalFailure()) return;
    CreateHiddenForm();
    scheduler_ = std::make_shared<TBellScheduler>();
    SetBellScheduler(scheduler_);
    TWebAppServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<TBellWebAppServer>(o);
    server_->InitServer();
    client_ = std::make_unique<TFramedTestClient>(server_->Port());
    ASSERT_EQ(client_->Receive(kReplyWait), std::optional<std::string>(kWebAppWelcome));
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    SetBellScheduler(nullptr);
    scheduler_.reset();
    FreeHiddenForm();
    TSchedulingFixture::TearDown();
  }

  // Sends object/command with the PARAMETERS attributes (nullopt: no
  // PARAMETERS element) and any further children after it, and answers the
  // handler's text with the envelope taken off; "<envelope: ...>" when the
  // reply is not the envelope of this command.
  std::string Send(const std::string& object, const std::string& command,
                   const std::optional<TXmlAttrs>& params = TXmlAttrs{}, const std::string& after = "") {
    std::string body = XmlElement("THOBJECT", {{"NAME", object}});
    body += XmlElement("THCOMMAND", {{"NAME", command}});
    if (params) body += XmlElement("PARAMETERS", *params);
    body += after;
    const std::string reply = AskFor(*client_, XmlElement("THAPPCLIENT", {}, body));
    const std::string head = WrapReply(object, command, "");
    const std::string tail = "</THAPPSERVER>";
    const std::string open = head.substr(0, head.size() - tail.size());
    if (reply.size() < open.size() + tail.size() || reply.compare(0, open.size(), open) != 0 ||
        reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0)
      return "<envelope: " + reply + ">";
    return reply.substr(open.size(), reply.size() - open.size() - tail.size());
  }

  // The coming bells as the bell timer would fire them.
  std::vector<ScheduleItem> Coming() { return scheduler_->Snapshot().entries; }
  // The time shown as the next bell; nullopt when nothing is coming.
  std::optional<TClock::time_point> NextBell() {
    const TBellScheduleSnapshot s = scheduler_->Snapshot();
    if (s.entries.empty()) return std::nullopt;
    return s.firstDisplayTime;
  }
  // How many times the list was rebuilt so far.
  std::uint64_t Generation() { return scheduler_->Snapshot().generation; }

  std::shared_ptr<TBellScheduler> scheduler_;
  std::unique_ptr<TBellWebAppServer> server_;
  std::unique_ptr<TFramedTestClient> client_;
};
