// A DEVICEMANAGER family as a remote client sees it: the device manager in
// place, the web app server on 127.0.0.1, one connected client, and the
// database file opened beside the server for checking rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/dbtestutil.h"
#include "core/globals.h"
#include "devices/devicemanagerfunctions.h"
#include "logcapture.h"
#include "platform/platformlog.h"
#include "servers/webapptestutil.h"

class TDeviceCommandTest : public TWebAppTest {
 protected:
  void SetUp() override {
    TWebAppTest::SetUp();
    if (HasFatalFailure()) return;
    zonesVisible_ = gZonesVisible.load();
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    CreateDeviceManager();
    StartServer();
    client_ = Connect();
  }
  void TearDown() override {
    client_.reset();
    FreeDeviceManager();
    raw_.reset();
    gZonesVisible = zonesVisible_;
    TWebAppTest::TearDown();
  }
  // The handler's reply, the envelope taken off.
  std::string Send(const std::string& command, const TXmlAttrs& params = {}) {
    const std::string reply = Ask(*client_, AppRequest("DEVICEMANAGER", command, params));
    const std::string head = WrapReply("DEVICEMANAGER", command, "");
    const std::string tail = "</THAPPSERVER>";
    const std::string open = head.substr(0, head.size() - tail.size());
    if (reply.size() < open.size() + tail.size() || reply.compare(0, open.size(), open) != 0)
      return "<envelope: " + reply + ">";
    return reply.substr(open.size(), reply.size() - open.size() - tail.size());
  }
  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return raw_->Rows(sql); }

  // A request whose text reaches the log, and the lines it must leave there.
  struct TLoggedRequest {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::vector<std::string> lines;
  };
  // Sends every request, then checks the log: each request left its lines
  // once, and no line holds more of a peer's text than a cut allows.
  void ExpectLoggedCut(const std::vector<TLoggedRequest>& requests) {
    for (const TLoggedRequest& r : requests) EXPECT_NE(Send(r.command, r.params), "") << r.name;
    const std::vector<std::string> lines = log_->StopAndRead();
    for (const TLoggedRequest& r : requests)
      for (const std::string& l : r.lines)
        EXPECT_EQ(TTestLog::CountEqual(lines, l), 1) << r.name << ": " << CutForLog(l, 200);
    for (const std::string& l : lines) EXPECT_LE(l.size(), 3 * kMaxLoggedPeerText) << CutForLog(l, 200);
  }

  static std::string OK() { return R"(<STATUS OSTATUS="0"></STATUS>)"; }
  static std::string Err(long long code, std::string_view message) { return StatusError(code, message); }
  // The web app server's answer to a handler that raised.
  static std::string Raised(const std::string& message) {
    return StatusError(-3002, "WARNING: Error processing command in " + gProgramName + " - " + message);
  }

  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFramedTestClient> client_;

 private:
  bool zonesVisible_ = false;
};
