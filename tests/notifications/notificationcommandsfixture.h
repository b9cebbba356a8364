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
#include "servers/bellpagingserver.h"
#include "servers/webapptestutil.h"
#include "testutil.h"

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
    stations_.clear();
    SetPagingServer(nullptr);
    if (paging_) paging_->Stop();
    paging_.reset();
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

  // A paging client server on 127.0.0.1 that passes notifications on to its
  // stations, set as the process's; a station connects from each address
  // and has read its welcome. TearDown stops them.
  void StartPagingStations(const std::vector<std::string>& addresses) {
    gSettings.SetEnablePagingStation(true);
    gSettings.SetEnableNotificationOnPagingStation(true);
    TPagingServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    paging_ = std::make_shared<TBellPagingServer>(o);
    paging_->InitServer();
    SetPagingServer(paging_);
    for (const std::string& address : addresses) {
      stations_.push_back(std::make_unique<TFramedTestClient>(paging_->Port(), address));
      ASSERT_EQ(stations_.back()->Receive(), PagingWelcome(PagingAudioType()));
    }
    ASSERT_TRUE(WaitUntil([&] { return paging_->ClientAddresses().size() == addresses.size(); }));
  }

  std::shared_ptr<TClock> savedClock_;
  std::shared_ptr<TManualClock> clock_ =
      std::make_shared<TManualClock>(std::chrono::system_clock::now() - std::chrono::hours(24));
  std::shared_ptr<TRecordingAlertControl> alerts_;
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFramedTestClient> client_;
  std::shared_ptr<TBellPagingServer> paging_;
  std::vector<std::unique_ptr<TFramedTestClient>> stations_;
};
