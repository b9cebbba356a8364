// What the NOTIFICATION command tests share: the web app server of
// webapptestutil.h with a connected client, the recording alert control, the
// window event list, the translated texts, the manual clock, and raw access
// to the database file.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/alertcontrol.h"
#include "core/alertstate.h"
#include "core/dbtestutil.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/thmessagelist.h"
#include "peers/recordingalertcontrol.h"
#include "platform/clock.h"
#include "servers/webapptestutil.h"

// A NOTIFICATION request; extra elements follow PARAMETERS under the root.
inline std::string NotifRequest(const std::string& command, const TXmlAttrs& params = {},
                                const std::string& extra = "") {
  return XmlElement("THAPPCLIENT", {},
                    XmlElement("THOBJECT", {{"NAME", "NOTIFICATION"}}) + XmlElement("THCOMMAND", {{"NAME", command}}) +
                        XmlElement("PARAMETERS", params) + extra);
}

inline std::string NotifReply(const std::string& command, const std::string& inner) {
  return WrapReply("NOTIFICATION", command, inner);
}

// An event the windows would drain.
struct TNotifEvent {
  std::string method;
  std::string xml;
};

class TNotificationCommandsTest : public TWebAppTest {
 protected:
  void SetUp() override {
    TWebAppTest::SetUp();
    if (HasFatalFailure()) return;
    savedClock_ = GetClock();
    SetClock(clock_);
    CreateMessageList();
    CreateHiddenForm();
    gAlertState.Reset();
    alerts_ = std::make_shared<TRecordingAlertControl>();
    SetAlertControl(alerts_);
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    StartServer();
    client_ = Connect();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    SetAlertControl(nullptr);
    gAlertState.Reset();
    raw_.reset();
    FreeHiddenForm();
    FreeMessageList();
    SetClock(savedClock_);
    TWebAppTest::TearDown();
  }

  std::string Send(const std::string& request) { return Ask(*client_, request); }

  // Every NOTIFICATION event posted since the last call, oldest first.
  static std::vector<TNotifEvent> TakeEvents() {
    std::vector<TNotifEvent> out;
    if (auto list = gthlist())
      for (TTHMessageRec& r : list->Drain())
        if (r.objectname == "NOTIFICATION") out.push_back({r.methodname, r.xmlstring});
    return out;
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return raw_->Rows(sql); }

  // A stored notification's id.
  int Add(const std::string& name, const std::string& sipcode = "", const std::string& image = "bell.png") {
    raw_->Exec("insert into notification(name,enabled,confirm,sipcode,icon,caption) values ('" + name + "',1,0,'" +
               sipcode + "','" + image + "','" + name + "')");
    return std::stoi(Rows("select max(notificationid) from notification")[0][0]);
  }

  std::shared_ptr<TClock> savedClock_;
  std::shared_ptr<TManualClock> clock_ =
      std::make_shared<TManualClock>(std::chrono::system_clock::now() - std::chrono::hours(24));
  std::shared_ptr<TRecordingAlertControl> alerts_;
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFramedTestClient> client_;
};
