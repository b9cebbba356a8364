#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/combinedcmdthread.h"
#include "core/globaldb.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/devicemanagerfunctions.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// The params text goes in unescaped after the command, so a caller passes a whole PARAMETERS
// element; left empty, the request has no such element at all, which is a case of its own below.
std::string Req(const std::string& command, const std::string& params = "") {
  return "<THAPPCLIENT><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND>" + params + "</THAPPCLIENT>";
}

// Replies are compared with this as whole strings, so attribute order and spacing count.
std::string Wrapped(const std::string& command, const std::string& inner) {
  return "<THAPPSERVER><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND>" + inner + "</THAPPSERVER>";
}

// Stand-in handlers that record how they ran.
struct TProbe {
  // SLOWTEST calls running at this moment, over all objects that share the probe.
  std::atomic<int> inside{0};
  // Highest value inside ever reached; 1 means no two calls overlapped.
  std::atomic<int> mostInside{0};
  std::atomic<int> runs{0};
};

// The handlers hold the probe by reference, so it must outlive every manager built from this
// table.
std::vector<TDeviceCommand> ProbeCommands(TProbe& probe) {
  return {
      {"SLOWTEST",
       [&probe](TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB&) {
         const int now = ++probe.inside;
         int seen = probe.mostInside.load();
         // Raises the maximum without losing another thread's update. A failed exchange reloads
         // seen: with now 2 and seen 1, either 2 is stored, or another thread's 2 is read back and
         // the loop ends.
         while (now > seen && !probe.mostInside.compare_exchange_weak(seen, now)) {
         }
         // Stays inside long enough for a second thread to be caught there if nothing kept it out.
         std::this_thread::sleep_for(15ms);
         ++probe.runs;
         --probe.inside;
         retstr = "<STATUS OSTATUS=\"0\"></STATUS>";
       }},
      {"ANSWER",
       [&probe](TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
         ++probe.runs;
         // Appends rather than assigns, so text left in the reply by the caller would show up in
         // the result.
         retstr += "<ANSWER P=\"" + doc.Param(0) + "\"></ANSWER>";
       }},
      {"RAISE",
       [](TDeviceManagerFunctions&, const TRequestReader& doc, std::string&, TThreadDB&) {
         doc.ParamInt(0);  // fails on a missing or non-numeric parameter
       }},
  };
}

class DeviceFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "data");
    saved_ = SetDeviceManager(std::make_shared<TDeviceManagerFunctions>(ProbeCommands(probe_)));
  }
  void TearDown() override {
    // Joined before the swap, so no command thread is still in a probe handler when probe_ is
    // destroyed.
    JoinCommandThreads();
    SetDeviceManager(saved_);
  }
  TTempAppDir home_;
  TProbe probe_;
  std::shared_ptr<TDeviceManagerFunctions> saved_;
};

// The two threads go through different manager objects, so a lock kept per object would let them
// overlap; only one shared by all objects keeps mostInside at 1.
TEST_F(DeviceFrame, InProcessAndRemoteCommandsNeverOverlap) {
  // The remote handler object is a second object, as the web app server keeps.
  TDeviceManagerFunctions remote(ProbeCommands(probe_));
  constexpr int kEach = 8;
  std::thread remoteClient([&] {
    TThreadDB db;
    const TRequestReader request(Req("SLOWTEST"));
    for (int i = 0; i < kEach; ++i) {
      std::string reply;
      remote.ProcessDeviceManagerCommand(request, reply, db);
    }
  });
  std::thread window([&] {
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(SendAppCommand(Req("SLOWTEST")), Wrapped("SLOWTEST", "<STATUS OSTATUS=\"0\"></STATUS>"));
  });
  remoteClient.join();
  window.join();
  // Both threads' calls all ran: 2 * 8 = 16, none dropped because the other side was busy.
  EXPECT_EQ(probe_.runs, 2 * kEach);
  EXPECT_EQ(probe_.mostInside, 1);
  EXPECT_FALSE(remote.devprocessing());
}

TEST_F(DeviceFrame, RouterPicksTheHandlerByExactName) {
  TDeviceManagerFunctions dm(ProbeCommands(probe_));
  TThreadDB db;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    int runs;
  };
  const Case cases[] = {
      {"known command, reply emptied first", Req("ANSWER", "<PARAMETERS A=\"1\"></PARAMETERS>"),
       "<ANSWER P=\"1\"></ANSWER>", 1},
      {"lower-case name", Req("answer"), "", 0},
      {"unknown name", Req("NOSUCHCOMMAND"), "", 0},
      {"no command element", "<THAPPCLIENT><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT></THAPPCLIENT>", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_.runs = 0;
    // Left-over text must vanish even when no handler is found; with ANSWER it would otherwise
    // come back as "stale" followed by the answer.
    std::string reply = "stale";
    dm.ProcessDeviceManagerCommand(TRequestReader(c.request), reply, db);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(probe_.runs, c.runs);
  }
}

TEST_F(DeviceFrame, StandardObjectAnswersUnknownCommandsWithNothing) {
  TDeviceManagerFunctions dm;
  TThreadDB db;
  std::string reply = "stale";
  dm.ProcessDeviceManagerCommand(TRequestReader(Req("NOSUCHCOMMAND")), reply, db);
  EXPECT_EQ(reply, "");
  // In process that is answered as success.
  SetDeviceManager(std::make_shared<TDeviceManagerFunctions>());
  // The same empty reply that the direct call returned becomes a status of 0 on this route.
  EXPECT_EQ(SendAppCommand(Req("NOSUCHCOMMAND")), Wrapped("NOSUCHCOMMAND", "<STATUS OSTATUS=\"0\"></STATUS>"));
}

TEST_F(DeviceFrame, HandlerFailureReachesTheCallerAndFreesTheLock) {
  struct Case {
    const char* name;
    std::string params;
    std::string message;
  };
  // A missing parameter is named by its position counted from 1, so index 0 reads "Parameter 1";
  // one that is present is named by its attribute. Quotes in the message arrive escaped.
  const Case cases[] = {
      {"parameter missing", "<PARAMETERS></PARAMETERS>", "Parameter 1 is not a number: &quot;&quot;"},
      {"not a number", "<PARAMETERS PORT=\"12x\"></PARAMETERS>", "Parameter PORT is not a number: &quot;12x&quot;"},
      {"no PARAMETERS element", "", "Request has no PARAMETERS element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SendAppCommand(Req("RAISE", c.params)),
              Wrapped("RAISE", "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"" + c.message + "\"></STATUS>"));
    EXPECT_FALSE(gDeviceManager()->devprocessing());
    // The lock was released: the next command runs at once.
    EXPECT_EQ(SendAppCommand(Req("ANSWER")), Wrapped("ANSWER", "<ANSWER P=\"\"></ANSWER>"));
  }
  // Directly, the exception reaches the caller.
  TDeviceManagerFunctions dm(ProbeCommands(probe_));
  TThreadDB db;
  std::string reply;
  EXPECT_THROW(dm.ProcessDeviceManagerCommand(TRequestReader(Req("RAISE")), reply, db), EXmlRequestError);
  EXPECT_FALSE(dm.devprocessing());
  // A successful try_lock holds the lock, so it is given back at once; kept, it would block
  // commands from other threads.
  EXPECT_TRUE(TDeviceManagerFunctions::CommandLock().try_lock());
  TDeviceManagerFunctions::CommandLock().unlock();
}

TEST_F(DeviceFrame, WithoutADeviceManagerTheCommandFails) {
  // TearDown puts the saved manager back, so the empty place does not reach the next test.
  SetDeviceManager(nullptr);
  EXPECT_EQ(SendAppCommand(Req("ANSWER")),
            Wrapped("ANSWER",
                    "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"The device manager is not running\"></STATUS>"));
}

// A test object that records when it was stopped.
class TFakeTestObject : public TDeviceTestObject {
 public:
  // The order list is kept by reference and must outlive the object.
  TFakeTestObject(std::vector<std::string>& order, std::string name, bool fails = false)
      : order_(order), name_(std::move(name)), fails_(fails) {}
  void Stop() override {
    // Recorded before the throw, so a failing stop still shows in the order.
    order_.push_back(name_);
    if (fails_) throw std::runtime_error("cannot stop " + name_);
  }

 private:
  std::vector<std::string>& order_;
  std::string name_;
  bool fails_;
};

// Objects are registered as wav, player, convert, stream but stopped as stream, convert, player,
// wav. The failure of convert neither escapes nor keeps the two after it from being stopped, and
// the MP3 place, never filled, is passed over.
TEST_F(DeviceFrame, FreeObjectsStopsEachTestObjectInOrderOnce) {
  TDeviceManagerFunctions dm;
  dm.FreeObjects();  // nothing ran: nothing to do, no failure

  std::vector<std::string> order;
  SetDeviceTestObject(TDeviceTestPlace::SoundCardTestWAVInput, std::make_shared<TFakeTestObject>(order, "wav"));
  SetDeviceTestObject(TDeviceTestPlace::SoundCardTestPlayer, std::make_shared<TFakeTestObject>(order, "player"));
  SetDeviceTestObject(TDeviceTestPlace::BarixTestConvertThread,
                      std::make_shared<TFakeTestObject>(order, "convert", true));
  SetDeviceTestObject(TDeviceTestPlace::BarixTestTCPStream, std::make_shared<TFakeTestObject>(order, "stream"));
  dm.FreeObjects();
  EXPECT_EQ(order, (std::vector<std::string>{"stream", "convert", "player", "wav"}));
  for (auto place : {TDeviceTestPlace::BarixTestTCPStream, TDeviceTestPlace::BarixTestConvertThread,
                     TDeviceTestPlace::SoundCardTestPlayer, TDeviceTestPlace::SoundCardTestMP3Input,
                     TDeviceTestPlace::SoundCardTestWAVInput})
    EXPECT_EQ(DeviceTestObject(place), nullptr);
  // The places are empty now, so a second call stops nothing and the list stays at four.
  dm.FreeObjects();
  EXPECT_EQ(order.size(), 4u);
}

TEST_F(DeviceFrame, RefusedTestReply) {
  EXPECT_EQ(DeviceTestRefusedReply(),
            "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"WARNING: Unable to launch test.  Alert in progress\">"
            "</STATUS>");
}

}  // namespace

// The device families reach their handlers through the in-process sender.
TEST(DeviceFamilies, MulticastGroupsAnswerThroughTheInProcessSender) {
  // Declared first and so destroyed last, after the manager is freed and the database closed.
  TTempAppDir home;
  ASSERT_TRUE(OpenGlobalDatabase());
  CreateDeviceManager();
  const std::string add =
      SendAppCommand("<THAPPCLIENT><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT>"
                     "<THCOMMAND NAME=\"ADDMULTICASTGROUP\"></THCOMMAND>"
                     "<PARAMETERS MULTICASTNAME=\"Hall\" IPADDRESS=\"239.1.1.1\" INTERFACEIP=\"\" "
                     "MULTICASTPORT=\"5004\" TTL=\"32\" MULTICASTTYPE=\"0\" POLYCOMCHANNEL=\"0\"></PARAMETERS>"
                     "</THAPPCLIENT>");
  EXPECT_NE(add.find("OSTATUS=\"0\""), std::string::npos) << add;
  // Reading the group back through a second command shows that the add was kept, not merely
  // answered with success.
  const std::string list =
      SendAppCommand("<THAPPCLIENT><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT>"
                     "<THCOMMAND NAME=\"LISTMULTICASTGROUPS\"></THCOMMAND></THAPPCLIENT>");
  EXPECT_NE(list.find("MULTICASTNAME=\"Hall\""), std::string::npos) << list;
  FreeDeviceManager();
  CloseGlobalDatabase();
}
