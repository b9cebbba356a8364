// What the paging relay and paging station tests share: a program folder with
// the log and database, the settings and clock put back after each test, a PC
// client server and the relay on 127.0.0.1, a registered PC client and a
// Barix device listening on loopback addresses of their own, and zones that
// hold them.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/dbtestutil.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thmessagelist.h"
#include "logcapture.h"
#include "peers/fakebarix.h"
#include "peers/fakepcclient.h"
#include "platform/clock.h"
#include "platform/netsocket.h"
#include "servers/bellpcserver.h"
#include "servers/pagingudpserver.h"
#include "testutil.h"

// Loopback addresses of this test program's own: the PC client's raw RTP
// port is fixed, and ctest runs the tests as parallel processes, so two of
// them on one address would collide.
inline std::string PagingTestAddress(int last) {
  static const unsigned pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(1 + (pid >> 8) % 254) + "." + std::to_string(pid & 0xFF) + "." +
         std::to_string(last);
}

// The addresses the players of a page sit at; the station sends from its own.
inline const std::string kPCClientAddress = PagingTestAddress(61);
inline const std::string kBarixAddress = PagingTestAddress(62);
inline const std::string kStationAddress = PagingTestAddress(63);

class TPagingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    log_ = std::make_unique<TTestLog>();
    savedClock_ = GetClock();
    SetClock(clock_);
    ASSERT_TRUE(OpenGlobalDatabase());
    CreateMessageList();
    raw_ = std::make_unique<TRawDb>(DatabaseFilePath());
    gSettings.SetEnablePCClients(true);
    gSettings.SetEnableBarix(true);
    gSettings.SetBarixLiveUseRDP(false);
    gSettings.SetBarixSendUDPIfPingFails(false);
    gSettings.SetServerPort(0);
    gSettings.SetPagingStationUDPPort(0);

    pcUdp_ = std::make_unique<TFakeUdpPort>(kPCClientAddress, 0);
    pcRawRtp_ = std::make_unique<TFakeUdpPort>(kPCClientAddress, kPCClientRawRTPPort);
    barixPage_ = std::make_unique<TFakeUdpPort>(kBarixAddress, 0);
    barixRtp_ = std::make_unique<TFakeUdpPort>(kBarixAddress, 0);
    gSettings.SetIntercomUDPPort(pcUdp_->Port());
    gSettings.SetBarixPagePort(barixPage_->Port());
    gSettings.SetBarixLiveRDPPort(barixRtp_->Port());

    pcServer_ = std::make_shared<TPCServer>("127.0.0.1");
    ASSERT_TRUE(pcServer_->InitServer()) << pcServer_->LastError();
    SetPCServer(pcServer_);
    pcClient_ = std::make_unique<TFakePCClient>(pcServer_->Port(), kPCClientAddress);
    ASSERT_TRUE(pcClient_->Register("DeskPC"));
    ASSERT_TRUE(WaitUntil([&] { return pcServer_->FindClient("DeskPC").has_value(); }));

    SetBarix({{"Hall", kBarixAddress, true}});
    raw_->Exec("insert into zone(zoneid,zonename,enabled) values (1,'Office',1),(2,'Yard',0),(3,'Empty',1)");
    raw_->Exec("insert into zoneplayer(zoneid,playername) values (1,'DeskPC'),(1,'Hall'),(2,'Hall'),"
               "(2,'MCAST:Group')");

    relay_ = std::make_shared<TPagingUDPServer>("127.0.0.1");
    relay_->CreateIt();
    ASSERT_NE(relay_->Port(), 0);
    SetPagingUDPServer(relay_);
    station_.Bind(kStationAddress, 0);
  }

  void TearDown() override {
    SetPagingUDPServer(nullptr);
    relay_.reset();
    SetPCServer(nullptr);
    pcClient_.reset();
    if (pcServer_) pcServer_->StopServer();
    pcServer_.reset();
    raw_.reset();
    FreeMessageList();
    CloseGlobalDatabase();
    SetClock(savedClock_);
    log_.reset();
    BarixDevices.Set(TBarixDeviceList{});
    gpagingzones.Set({});
    gSettings.Apply(saved_);
  }

  struct TDevice {
    std::string name;
    std::string ip;
    bool online;
  };
  static void SetBarix(const std::vector<TDevice>& devices) {
    TBarixDeviceList list;
    list.devices.clear();
    for (const TDevice& d : devices) {
      BarixRec r;
      r.playername = d.name;
      r.playerip = d.ip;
      r.active = d.online;
      list.devices.push_back(r);
    }
    list.count = static_cast<int32_t>(list.devices.size());
    list.devices.emplace_back();
    BarixDevices.Set(list);
  }

  // A datagram from the station (or from another address) to the relay.
  void Speak(const std::string& bytes) { station_.SendTo("127.0.0.1", relay_->Port(), bytes); }
  // Waits until the relay forwarded n blocks since it started.
  bool WaitBlocks(uint64_t n) {
    return WaitUntil([&] { return relay_->BlocksForwarded() >= n; }, std::chrono::seconds(5));
  }

  TServerSettings::Values saved_;
  std::unique_ptr<TTestLog> log_;
  std::shared_ptr<TClock> savedClock_;
  std::shared_ptr<TManualClock> clock_ = std::make_shared<TManualClock>(std::chrono::system_clock::now());
  std::unique_ptr<TRawDb> raw_;
  std::unique_ptr<TFakeUdpPort> pcUdp_, pcRawRtp_, barixPage_, barixRtp_;
  std::shared_ptr<TPCServer> pcServer_;
  std::unique_ptr<TFakePCClient> pcClient_;
  std::shared_ptr<TPagingUDPServer> relay_;
  TUdpSocket station_;
};
