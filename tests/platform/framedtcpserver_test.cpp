#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include "testutil.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/framedclient.h"
#include "platform/ansiconv.h"
#include "platform/framedtcpserver.h"
#include "platform/realtime.h"

namespace {

using namespace std::chrono_literals;

// Echoes every frame, optionally greets, refuses one address, throws on
// "THROW", trusts a connection that sends "TRUST", and records what it saw.
class TEchoHandler : public IFramedServerHandler {
 public:
  std::string welcome;
  std::string refuseAddress;
  std::function<void(const TConnectionPtr&, const std::string&)> onFrame;  // instead of echoing

  bool OnConnect(const TConnectionPtr& c) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      peers_.push_back(c->PeerAddress());
    }
    if (c->PeerAddress() == refuseAddress) return false;
    ++accepted_;
    if (!welcome.empty()) c->WriteFrame(welcome);
    return true;
  }
  void OnFrame(const TConnectionPtr& c, std::string& frame) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      lastText_ = AnsiToUtf8(frame, c->Codepage());
    }
    if (frame == "THROW") throw std::runtime_error("handler failed");
    if (frame == "TRUST") c->SetTrusted(true);
    if (onFrame) {
      onFrame(c, frame);
    } else {
      c->WriteFrame(frame);
    }
  }
  void OnDisconnect(const TConnectionPtr& c) override {
    EXPECT_FALSE(c->IsOpen());
    ++disconnected_;
  }
  void OnException(const TConnectionPtr&, const std::exception& e) override {
    std::lock_guard<std::mutex> g(lock_);
    errors_.push_back(e.what());
  }

  int Accepted() const { return accepted_.load(); }
  int Disconnected() const { return disconnected_.load(); }
  std::vector<std::string> Peers() const {
    std::lock_guard<std::mutex> g(lock_);
    return peers_;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard<std::mutex> g(lock_);
    return errors_;
  }
  std::string LastText() const {
    std::lock_guard<std::mutex> g(lock_);
    return lastText_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> peers_, errors_;
  std::string lastText_;
  std::atomic<int> accepted_{0}, disconnected_{0};
};

TFramedServerOptions LoopbackOptions(size_t cap = kMaxFrameBytes, uint16_t port = 0) {
  TFramedServerOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = port;
  o.connection.maxFrameBytes = cap;
  o.connection.logPrefix = "TestServer: ";
  return o;
}

class FramedServer : public ::testing::Test {
 protected:
  void StartServer(size_t cap = kMaxFrameBytes) { StartServer(LoopbackOptions(cap)); }
  void StartServer(const TFramedServerOptions& options) {
    server_ = std::make_unique<TFramedTcpServer>(handler_, options);
    server_->Start();
    ASSERT_TRUE(server_->IsRunning());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::unique_ptr<TFramedTestClient> Client(const std::string& localAddress = "") {
    return std::make_unique<TFramedTestClient>(server_->Port(), localAddress);
  }

  TEchoHandler handler_;
  std::unique_ptr<TFramedTcpServer> server_;
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

TEST_F(FramedServer, FramesRoundTripWhateverTheirSize) {
  StartServer();
  auto client = Client();
  struct TCase {
    const char* name;
    std::string bytes;
  };
  const TCase cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"every byte value", Pattern(256, 0)},
      {"zero bytes inside", std::string("\0\0\0\x05\0", 5)},
      {"one megabyte", Pattern(1 << 20, 3)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->SendBytes(c.bytes));
    // A megabyte both ways is slow under a sanitizer on a busy machine.
    EXPECT_EQ(client->ReceiveBytes(30s), c.bytes);
  }
}

// Frame borders do not depend on how the bytes arrive: several frames
// glued together and cut into small pieces at odd places.
TEST_F(FramedServer, FramesSplitAcrossManySmallWrites) {
  StartServer();
  auto client = Client();
  const std::vector<std::string> frames = {"first", "", Pattern(5000, 1), "x", Pattern(70000, 2)};
  std::string wire;
  for (const std::string& f : frames) wire += TFramedTestClient::Header(static_cast<int32_t>(f.size())) + f;
  const size_t steps[] = {1, 3, 2, 7, 1, 4, 1000, 5};
  size_t at = 0;
  for (int i = 0; at < wire.size(); ++i) {
    const size_t n = std::min(steps[i % 8], wire.size() - at);
    ASSERT_TRUE(client->SendRaw(std::string_view(wire).substr(at, n)));
    at += n;
    if (i < 40) std::this_thread::sleep_for(1ms);  // let the first pieces arrive one by one
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client->ReceiveBytes(), frames[i]);
  }
}

// A length below zero or above the cap ends that connection alone; the cap
// itself is still a valid length.
TEST_F(FramedServer, BadLengthClosesOnlyThatConnection) {
  const size_t cap = 1 << 20;
  StartServer(cap);
  auto good = Client();
  struct TCase {
    const char* name;
    int32_t length;
  };
  const TCase cases[] = {
      {"minus one", -1},
      {"most negative", INT32_MIN},
      {"one above the cap", static_cast<int32_t>(cap + 1)},
      {"largest length", INT32_MAX},
  };
  int closed = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Client();
    ASSERT_TRUE(bad->SendRaw(TFramedTestClient::Header(c.length) + "payload"));
    EXPECT_TRUE(bad->IsClosedByPeer());
    ++closed;
    EXPECT_TRUE(WaitUntil([&] { return handler_.Disconnected() == closed; }));
    ASSERT_TRUE(good->Send("still here"));
    EXPECT_EQ(good->Receive(), "still here");
  }
  const std::string atCap = Pattern(cap, 9);
  ASSERT_TRUE(good->SendBytes(atCap));
  // A whole frame at the cap, both ways: slow under a sanitizer on a busy
  // machine, so the wait is generous. Compared by size first to keep a
  // failure readable.
  const std::optional<std::string> echoed = good->ReceiveBytes(30s);
  ASSERT_TRUE(echoed.has_value());
  ASSERT_EQ(echoed->size(), atCap.size());
  EXPECT_TRUE(*echoed == atCap);
  EXPECT_EQ(server_->ConnectionCount(), 1u);
}

// The greeting sent from OnConnect is the first frame even when the client
// talks first; a refused client gets nothing and is closed; the peer address
// is the one the client really used.
TEST_F(FramedServer, WelcomeFirstRefusalAndPeerAddress) {
  handler_.welcome = "<DATA FORMAT=\"WELCOME\" MACSUPPORT=\"TRUE\">";
  handler_.refuseAddress = "127.0.0.3";
  StartServer();

  TFramedTestClient eager(server_->Port());
  ASSERT_TRUE(eager.Send("early request"));
  EXPECT_EQ(eager.Receive(), handler_.welcome);
  EXPECT_EQ(eager.Receive(), "early request");

  TFramedTestClient remote(server_->Port(), "127.0.0.2");
  EXPECT_EQ(remote.Receive(), handler_.welcome);
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 2; }));
  std::multiset<std::string> listed;
  for (const TConnectionPtr& c : server_->Connections()) listed.insert(c->PeerAddress());
  EXPECT_EQ(listed, (std::multiset<std::string>{"127.0.0.1", "127.0.0.2"}));

  TFramedTestClient refused(server_->Port(), "127.0.0.3");
  EXPECT_EQ(refused.ReceiveBytes(2s), std::nullopt);
  EXPECT_TRUE(refused.IsClosedByPeer());
  EXPECT_EQ(handler_.Accepted(), 2);
  EXPECT_EQ(handler_.Peers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  EXPECT_TRUE(WaitUntil([&] { return server_->ThreadCount() == 2; }));
  EXPECT_EQ(handler_.Disconnected(), 0);  // a refused connection had no record to drop
}

// Pings, plays and stops write to one connection from different threads:
// every frame arrives whole, and parts written together stay together.
TEST_F(FramedServer, ConcurrentWritersNeverInterleave) {
  StartServer();
  auto client = Client();
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));
  TConnectionPtr conn = server_->Connections().front();

  // Frames larger than the socket buffers, so writes go out in pieces.
  const int kThreads = 8, kFrames = 30;
  auto body = [](int t, int i) {
    const size_t size = (static_cast<size_t>(t) * 7919 + static_cast<size_t>(i) * 104729) % 200000;
    return std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + t));
  };
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const std::string b = body(t, i);
        bool ok = t % 2 ? conn->WriteFrame(b) : conn->WriteParts({{b}, {"trailer-" + std::to_string(t)}});
        if (!ok) ++failed;
      }
    });
  }
  std::this_thread::sleep_for(100ms);  // let the buffers fill so writers block part-way
  std::vector<int> next(kThreads, 0);
  int received = 0;
  std::string pendingTrailerOf;
  const int expected = kThreads * kFrames + (kThreads / 2) * kFrames;
  for (; received < expected; ++received) {
    std::optional<std::string> f = client->ReceiveBytes();
    ASSERT_TRUE(f.has_value()) << "after " << received << " frames";
    if (!pendingTrailerOf.empty()) {
      ASSERT_TRUE(*f == "trailer-" + pendingTrailerOf)
          << "a frame came between two parts written together: " << f->substr(0, 40);
      pendingTrailerOf.clear();
      continue;
    }
    const size_t c1 = f->find(':'), c2 = f->find(':', c1 + 1);
    ASSERT_NE(c2, std::string::npos) << "broken frame: " << f->substr(0, 40);
    const int t = std::stoi(f->substr(0, c1)), i = std::stoi(f->substr(c1 + 1, c2 - c1 - 1));
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_TRUE(*f == body(t, i)) << "frame " << t << ":" << i << " damaged";
    ASSERT_EQ(i, next[t]) << "frames of one writer out of order";
    ++next[t];
    if (t % 2 == 0) pendingTrailerOf = std::to_string(t);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
}

// Stop with clients connected, one of them half-way through a frame: every
// connection is closed, every disconnect handler ran, every thread joined,
// and the port is free for a new server at once.
TEST_F(FramedServer, StopJoinsEveryThreadAndFreesThePort) {
  handler_.welcome = "hi";
  StartServer();
  const uint16_t port = server_->Port();
  std::vector<std::unique_ptr<TFramedTestClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(Client());
    ASSERT_EQ(clients.back()->Receive(), "hi");
  }
  ASSERT_TRUE(clients[0]->SendRaw(TFramedTestClient::Header(100) + "partial"));
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 5; }));

  server_->Stop();
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_EQ(server_->ThreadCount(), 0u);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(handler_.Disconnected(), 5);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(clients[i]->IsClosedByPeer());
  }
  server_->Stop();  // a second stop is harmless

  TEchoHandler other;
  TFramedTcpServer again(other, LoopbackOptions(kMaxFrameBytes, port));
  ASSERT_NO_THROW(again.Start());
  TFramedTestClient client(port);
  ASSERT_TRUE(client.Send("again"));
  EXPECT_EQ(client.Receive(), "again");
  again.Stop();

  // The stopped server object itself starts once more.
  server_->Start();
  TFramedTestClient back(server_->Port());
  EXPECT_EQ(back.Receive(), "hi");
}

// Connections that end by themselves do not wait for Stop to be joined.
TEST_F(FramedServer, EndedConnectionsAreReaped) {
  StartServer();
  for (int i = 0; i < 20; ++i) {
    auto c = Client();
    ASSERT_TRUE(c->Send("x"));
    ASSERT_EQ(c->Receive(), "x");
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->ThreadCount() == 0; }));
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(handler_.Disconnected(), 20);
}

TEST_F(FramedServer, HandlerExceptionClosesOnlyThatConnection) {
  StartServer();
  auto good = Client();
  auto failing = Client();
  ASSERT_TRUE(failing->Send("THROW"));
  EXPECT_TRUE(failing->IsClosedByPeer());
  ASSERT_TRUE(WaitUntil([&] { return handler_.Disconnected() == 1; }));
  EXPECT_EQ(handler_.Errors(), std::vector<std::string>{"handler failed"});
  ASSERT_TRUE(good->Send("ok"));
  EXPECT_EQ(good->Receive(), "ok");
}

// A handler on a connection thread cannot join its own thread: asking to
// stop from there is refused instead of hanging the server.
TEST_F(FramedServer, StopFromHandlerIsRefused) {
  std::atomic<bool> refused{false};
  handler_.onFrame = [&](const TConnectionPtr& c, const std::string&) {
    try {
      server_->Stop();
    } catch (const std::logic_error&) {
      refused = true;
    }
    c->WriteFrame("done");
  };
  StartServer();
  auto client = Client();
  ASSERT_TRUE(client->Send("stop please"));
  EXPECT_EQ(client->Receive(), "done");
  EXPECT_TRUE(refused.load());
  EXPECT_TRUE(server_->IsRunning());
}

// Pushes to every listed station while stations connect and leave.
TEST_F(FramedServer, BroadcastWhileConnectionsComeAndGo) {
  handler_.onFrame = [](const TConnectionPtr&, const std::string&) {};
  StartServer();
  auto steady = Client("127.0.0.2");
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      TFramedTestClient c(server_->Port());
      c.Send("hello");
    }
  });
  size_t pushes = 0;
  for (int i = 0; i < 200; ++i) pushes += server_->Broadcast("tick " + std::to_string(i)) > 0 ? 1 : 0;
  stop = true;
  churn.join();
  EXPECT_EQ(pushes, 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(steady->Receive(), "tick " + std::to_string(i));

  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));
  auto other = Client();
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 2; }));
  const size_t n = server_->BroadcastText("only \xE2\x82\xAC remote",
                                          [](const TServerConnection& c) { return c.PeerAddress() == "127.0.0.2"; });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(steady->ReceiveBytes(), "only \x80 remote");
  EXPECT_EQ(other->ReceiveBytes(300ms), std::nullopt);
}

// Text leaves in the code page and comes in from it.
TEST_F(FramedServer, TextIsConvertedAtTheEdge) {
  handler_.onFrame = [](const TConnectionPtr& c, const std::string&) {
    c->WriteText("<ACTIVATION NAME=\"Caf\xC3\xA9 \xE2\x80\x9C" "Fire\xE2\x80\x9D\"></ACTIVATION>");
  };
  StartServer();
  auto client = Client();
  ASSERT_TRUE(client->SendBytes("Gr\xFC\xDF" "e \x80"));
  EXPECT_EQ(client->ReceiveBytes(), "<ACTIVATION NAME=\"Caf\xE9 \x93" "Fire\x94\"></ACTIVATION>");
  EXPECT_EQ(handler_.LastText(), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
}

TEST_F(FramedServer, StartOnTakenPortThrows) {
  StartServer();
  TEchoHandler other;
  TFramedTcpServer second(other, LoopbackOptions(kMaxFrameBytes, server_->Port()));
  EXPECT_THROW(second.Start(), ESocketError);
  EXPECT_FALSE(second.IsRunning());
}

// The client side of the framing, as a PC client or station would use it.
TEST_F(FramedServer, PeerThatStallsMidFrameIsDropped) {
  TFramedServerOptions o = LoopbackOptions();
  // Ten times the slow sender's pauses below: a busy machine may wake it
  // late, and it must still count as a sender that keeps sending.
  o.connection.frameStallTimeout = 1s;
  StartServer(o);
  auto idle = Client("127.0.0.2");
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
  } cases[] = {
      {"part of the length", std::string("\0\0", 2)},
      {"the length only", TFramedTestClient::Header(100)},
      {"part of the bytes", TFramedTestClient::Header(100) + std::string(60, 'x')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto stalled = Client("127.0.0.3");
    ASSERT_TRUE(stalled->SendRaw(k.sent));
    EXPECT_TRUE(stalled->IsClosedByPeer(5s));
  }
  // A connection between frames may stay quiet as long as it likes.
  ASSERT_TRUE(idle->SendBytes("still here"));
  EXPECT_EQ(idle->ReceiveBytes(), "still here");
  // A slow sender that keeps sending goes through.
  auto slow = Client("127.0.0.4");
  const std::string frame = TFramedTestClient::Header(5) + "slow!";
  for (char c : frame) {
    ASSERT_TRUE(slow->SendRaw(std::string(1, c)));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(slow->ReceiveBytes(), "slow!");
}

TEST_F(FramedServer, ConnectionCapsPerServerAndPerAddress) {
  TFramedServerOptions o = LoopbackOptions();
  o.maxConnections = 5;
  o.maxConnectionsPerAddress = 3;
  StartServer(o);
  std::vector<std::unique_ptr<TFramedTestClient>> kept;
  struct Case {
    const char* name;
    std::string address;
    bool served;
  } cases[] = {
      {"first from .2", "127.0.0.2", true},   {"second from .2", "127.0.0.2", true},
      {"third from .2", "127.0.0.2", true},   {"fourth from .2 is over its cap", "127.0.0.2", false},
      {"first from .3", "127.0.0.3", true},   {"second from .3", "127.0.0.3", true},
      {"sixth in all is over the cap", "127.0.0.4", false},
  };
  uint64_t refused = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Client(k.address);
    if (k.served) {
      // Trusted connections never give way to a newcomer.
      ASSERT_TRUE(c->SendBytes("TRUST"));
      EXPECT_EQ(c->ReceiveBytes(), "TRUST");
      kept.push_back(std::move(c));
    } else {
      EXPECT_TRUE(c->IsClosedByPeer());
      ++refused;
    }
    EXPECT_EQ(server_->RefusedCount(), refused);
  }
  EXPECT_EQ(handler_.Accepted(), 5) << "a refused connection never reaches the handler";
  // A place that frees up is given again.
  kept.front()->Close();
  ASSERT_TRUE(WaitUntil([&] { return handler_.Disconnected() == 1; }));
  auto again = Client("127.0.0.2");
  ASSERT_TRUE(again->SendBytes("back"));
  EXPECT_EQ(again->ReceiveBytes(), "back");
}

TEST_F(FramedServer, WhenFullANewcomerTakesThePlaceOfTheOldestUntrustedConnection) {
  TFramedServerOptions o = LoopbackOptions();
  o.maxConnections = 5;
  o.maxConnectionsPerAddress = 3;
  StartServer(o);
  // Served and trusted, served and idle, in the order they came.
  auto trusted = Client("127.0.0.2");
  ASSERT_TRUE(trusted->SendBytes("TRUST"));
  ASSERT_EQ(trusted->ReceiveBytes(), "TRUST");
  std::vector<std::unique_ptr<TFramedTestClient>> idle;
  for (const char* a : {"127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.4"}) {
    idle.push_back(Client(a));
    ASSERT_TRUE(idle.back()->SendBytes("hi"));
    ASSERT_EQ(idle.back()->ReceiveBytes(), "hi");
  }
  // The idle one that came first of the address holding the most gives
  // way; a trusted one never does.
  struct Case {
    const char* name;
    std::string address;
    size_t closed;  // index into idle
  } cases[] = {
      {"the oldest of .4, which holds three", "127.0.0.5", 1},
      {"the next of .4, which still holds two", "127.0.0.6", 2},
      {"one each: the one that came first", "127.0.0.8", 0},
  };
  std::vector<std::unique_ptr<TFramedTestClient>> newcomers;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    newcomers.push_back(Client(k.address));
    ASSERT_TRUE(newcomers.back()->SendBytes("TRUST"));
    EXPECT_EQ(newcomers.back()->ReceiveBytes(), "TRUST");
    // The evicted connection's own thread closes it: a busy machine may be slow.
    EXPECT_TRUE(idle[k.closed]->IsClosedByPeer(20s));
  }
  EXPECT_EQ(server_->EvictedCount(), 3u);
  ASSERT_TRUE(trusted->SendBytes("still here"));
  EXPECT_EQ(trusted->ReceiveBytes(), "still here");
  ASSERT_TRUE(idle[3]->SendBytes("TRUST"));
  EXPECT_EQ(idle[3]->ReceiveBytes(), "TRUST");
  // Everyone trusted now: a newcomer is refused.
  auto late = Client("127.0.0.7");
  EXPECT_TRUE(late->IsClosedByPeer());
  EXPECT_EQ(server_->RefusedCount(), 1u);
}

TEST_F(FramedServer, UntrustedConnectionsEndWhenTheirGraceRunsOut) {
  TFramedServerOptions o = LoopbackOptions();
  std::atomic<bool> graceOn{true};
  o.untrustedGrace = [&]() -> TTimeout {
    if (!graceOn.load()) return std::nullopt;
    // Long enough for the trusted client to say so on a busy machine.
    return 2s;
  };
  StartServer(o);
  auto trusted = Client("127.0.0.2");
  ASSERT_TRUE(trusted->SendBytes("TRUST"));
  ASSERT_EQ(trusted->ReceiveBytes(), "TRUST");
  auto talking = Client("127.0.0.3");
  ASSERT_TRUE(talking->SendBytes("hi"));
  ASSERT_EQ(talking->ReceiveBytes(), "hi");
  auto silent = Client("127.0.0.4");
  EXPECT_TRUE(talking->IsClosedByPeer(10s));
  EXPECT_TRUE(silent->IsClosedByPeer(10s));
  // Counted right after the shutdown the client may already have seen.
  EXPECT_TRUE(WaitUntil([&] { return server_->ExpiredCount() == 2u; }, 10s)) << server_->ExpiredCount();
  ASSERT_TRUE(trusted->SendBytes("still here"));
  EXPECT_EQ(trusted->ReceiveBytes(), "still here");
  // Without a grace time nobody is closed for it (checked well past it).
  graceOn = false;
  std::this_thread::sleep_for(2500ms);
  auto free = Client("127.0.0.5");
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(free->SendBytes("hi"));
  EXPECT_EQ(free->ReceiveBytes(), "hi");
}

TEST_F(FramedServer, AFrameMustBeWholeWithinItsTimeFromItsFirstByte) {
  TFramedServerOptions o = LoopbackOptions();
  o.connection.frameTimeout = 600ms;
  o.connection.frameStallTimeout = 5s;
  StartServer(o);
  // A byte every 100 ms never stalls, and the frame would need 3 seconds.
  auto trickle = Client("127.0.0.2");
  const std::string frame = TFramedTestClient::Header(30) + std::string(30, 't');
  bool closed = false;
  for (size_t i = 0; i < frame.size() && !closed; ++i) {
    if (!trickle->SendRaw(frame.substr(i, 1))) break;
    closed = trickle->IsClosedByPeer(100ms);
  }
  EXPECT_TRUE(closed || trickle->IsClosedByPeer(5s));
  // A frame that comes whole in time goes through, however long between frames.
  auto quick = Client("127.0.0.3");
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(quick->SendBytes("whole"));
  EXPECT_EQ(quick->ReceiveBytes(), "whole");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Heap the process holds, large blocks included.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(FramedServer, LargeFramesLeaveNoBufferBehind) {
  TFramedServerOptions o = LoopbackOptions(size_t{8} << 20);
  StartServer(o);
  std::atomic<int> seen{0};
  handler_.onFrame = [&](const TConnectionPtr&, const std::string&) { ++seen; };
  constexpr int kClients = 8;
  constexpr size_t kFrame = size_t{3} << 20;
  std::vector<std::unique_ptr<TFramedTestClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client());
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == kClients; }));
  const size_t before = HeapInUse();
  {
    const std::string frame(kFrame, 'f');
    for (auto& c : clients) ASSERT_TRUE(c->SendBytes(frame));
  }
  ASSERT_TRUE(WaitUntil([&] { return seen.load() == kClients; }));
  // Every connection is open and waiting for its next frame; none keeps the
  // 3 MiB its last one took (the handler keeps one copy of the last text).
  EXPECT_TRUE(WaitUntil([&] { return HeapInUse() < before + 2 * kFrame; }, 5s))
      << "heap grew by " << (HeapInUse() - before) << " bytes";
}
#endif

// Both ends of a loopback connection: the peer's, and the one accepted.
struct TLoopback {
  TTcpListener listener{"127.0.0.1", 0};
  TTcpStream raw = TTcpStream::Connect("127.0.0.1", listener.Port(), 5s);
  TTcpStream accepted = Accepted(listener);

  static TTcpStream Accepted(TTcpListener& l) {
    std::optional<TTcpStream> s = l.Accept();
    if (!s) throw std::runtime_error("nothing accepted");
    return std::move(*s);
  }
};

TEST(FramedConnection, ReadTimeoutsAndWritesAfterShutdown) {
  TLoopback link;
  TTcpStream& raw = link.raw;
  TFramedConnection conn(std::move(link.accepted));
  std::string frame;

  EXPECT_EQ(conn.ReadFrame(frame, 50ms), TFrameResult::Timeout);
  EXPECT_TRUE(conn.IsOpen());

  ASSERT_EQ(raw.WriteAll(TFramedTestClient::Header(3) + "abc" + TFramedTestClient::Header(2) + "\xE9\x80"),
            TIoResult::Ok);
  EXPECT_EQ(conn.ReadFrame(frame, 1s), TFrameResult::Ok);
  EXPECT_EQ(frame, "abc");
  EXPECT_EQ(conn.ReadText(frame, 1s), TFrameResult::Ok);
  EXPECT_EQ(frame, "\xC3\xA9\xE2\x82\xAC");

  // Half a frame and then silence: the stream cannot be trusted any more.
  ASSERT_EQ(raw.WriteAll(TFramedTestClient::Header(10) + "abc"), TIoResult::Ok);
  EXPECT_EQ(conn.ReadFrame(frame, 100ms), TFrameResult::Closed);
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_FALSE(conn.WriteFrame("late"));
}

// A peer that sends before it is answered: what one read brings in past the
// frame in hand is served, frame by frame, by the next reads, however the
// frames fall across the reads; once the connection is shut down, what was
// read ahead is not served any more.
TEST(FramedConnection, FramesReadAheadAreServedInTurnAndNotAfterAShutdown) {
  TLoopback link;
  TTcpStream& raw = link.raw;
  TFramedConnection conn(std::move(link.accepted));
  std::string frame;

  // More small frames than one read takes, then a large one and a small one
  // after it, all sent before any is read.
  std::vector<std::string> frames;
  for (int i = 0; i < 3000; ++i) frames.push_back("request " + std::to_string(i));
  frames.push_back(Pattern(40000, 7));
  frames.push_back("");
  frames.push_back("last");
  std::string wire;
  for (const std::string& f : frames) wire += TFramedTestClient::Header(static_cast<int32_t>(f.size())) + f;
  std::thread writer([&] { EXPECT_EQ(raw.WriteAll(wire), TIoResult::Ok); });
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(conn.ReadFrame(frame, 10s), TFrameResult::Ok) << "frame " << i;
    ASSERT_EQ(frame, frames[i]) << "frame " << i;
  }
  writer.join();
  EXPECT_EQ(conn.ReadFrame(frame, 50ms), TFrameResult::Timeout) << "nothing more was sent";

  // Three frames in one write: the first is read, the others with it.
  ASSERT_EQ(raw.WriteAll(TFramedTestClient::Header(1) + "a" + TFramedTestClient::Header(1) + "b" +
                         TFramedTestClient::Header(1) + "c"),
            TIoResult::Ok);
  ASSERT_EQ(conn.ReadFrame(frame, 10s), TFrameResult::Ok);
  EXPECT_EQ(frame, "a");
  conn.Shutdown();
  EXPECT_EQ(conn.ReadFrame(frame, 1s), TFrameResult::Closed);
  EXPECT_EQ(frame, "");
}

// A large frame read whole holds no more than its own length: the buffer
// grows as bytes come, yet never doubles past the frame, which on a flood of
// large requests would hold up to twice each one.
TEST(FramedConnection, AWholeFrameHoldsNoMoreThanItsLength) {
  TLoopback link;
  TTcpStream& raw = link.raw;
  TFramedConnection conn(std::move(link.accepted));
  const size_t sizes[] = {100 * 1024 + 1, (size_t{1} << 20) + 5, 3 * 1024 * 1024 - 7};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string sent(size, 'q');
    std::thread writer([&] {
      EXPECT_EQ(raw.WriteAll(TFramedTestClient::Header(static_cast<int32_t>(size)) + sent), TIoResult::Ok);
    });
    std::string frame;
    EXPECT_EQ(conn.ReadFrame(frame, 10s), TFrameResult::Ok);
    writer.join();
    EXPECT_EQ(frame, sent);
    EXPECT_LE(frame.capacity(), size);
  }
}

// A write that must not wait (a bell's start, sent from the thread that
// opens the start) goes out whole while the connection keeps up, and is
// left unwritten, not blocked on, once the peer stops reading; the frames
// it did write arrive whole.
TEST(FramedConnection, ATryWriteNeverWaitsForAPeerThatStoppedReading) {
  TLoopback link;
  TTcpStream& raw = link.raw;
  TFramedOptions options;
  options.writeStallTimeout = 60s;  // a try that waited would hold the test
  TFramedConnection conn(std::move(link.accepted), options);
  EXPECT_FALSE(conn.TryWriteText(std::string(2000, 'y')).has_value()) << "too large to be sure to go at once";
  const std::string text(200, 'x');
  std::size_t written = 0;
  std::optional<bool> r;
  for (int i = 0; i < 1000000 && (r = conn.TryWriteText(text)).has_value(); ++i) {
    ASSERT_TRUE(*r);
    ++written;
  }
  EXPECT_FALSE(r.has_value()) << "the peer never read, yet every try went out";
  EXPECT_GT(written, 0u);
  EXPECT_TRUE(conn.IsOpen());

  TFramedConnection peer(std::move(raw));
  std::string frame;
  for (std::size_t i = 0; i < written; ++i) {
    ASSERT_EQ(peer.ReadFrame(frame, 10s), TFrameResult::Ok) << "frame " << i;
    ASSERT_EQ(frame, text);
  }
  EXPECT_EQ(peer.ReadFrame(frame, 50ms), TFrameResult::Timeout);
}

}  // namespace

// A server is served in the ordinary class whoever starts it: a console
// command that starts a server from a real-time thread, or an alarm's
// thread, must not hand its priority to every peer's connection.
TEST_F(FramedServer, ConnectionThreadsRunInTheOrdinaryClassWhoeverStartsTheServer) {
  handler_.onFrame = [](const TConnectionPtr& conn, const std::string&) {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    conn->WriteFrame(std::to_string(policy) + "/" + std::to_string(param.sched_priority));
  };
  bool raised = false;
  std::thread([&] {
    raised = RequestRealtimeScheduling("Test", kRealtimeUrgentPriority);
    StartServer();
  }).join();
  if (!raised) GTEST_SKIP() << "real-time scheduling is not permitted here";
  auto client = Client();
  ASSERT_TRUE(client->SendBytes("policy?"));
  EXPECT_EQ(client->ReceiveBytes(10s), std::to_string(SCHED_OTHER) + "/0");
}
