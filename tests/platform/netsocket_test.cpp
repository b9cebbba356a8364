#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/netsocket.h"

namespace {

using namespace std::chrono_literals;

// A connected pair on loopback: `client` dialled from clientAddress, `server`
// as accepted.
struct TPair {
  TTcpStream client;
  TTcpStream server;
};

TPair Connect(TTcpListener& listener, const std::string& clientAddress = "") {
  TPair p;
  p.client = TTcpStream::Connect("127.0.0.1", listener.Port(), 5s, clientAddress);
  std::optional<TTcpStream> s = listener.Accept();
  EXPECT_TRUE(s.has_value());
  if (s) p.server = std::move(*s);
  return p;
}

TEST(NetTcp, ExchangeAndAddressesAsSeenByBothEnds) {
  TTcpListener listener("127.0.0.1", 0);
  ASSERT_NE(listener.Port(), 0);
  EXPECT_EQ(listener.Address(), "127.0.0.1");
  struct TCase {
    const char* name;
    std::string bindAs;
    std::string seenAs;
  };
  const TCase cases[] = {
      {"default source", "", "127.0.0.1"},
      // Another loopback address must stay itself: access checks treat it as remote.
      {"bound to 127.0.0.2", "127.0.0.2", "127.0.0.2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPair p = Connect(listener, c.bindAs);
    EXPECT_EQ(p.server.PeerAddress(), c.seenAs);
    EXPECT_EQ(p.client.LocalAddress(), c.seenAs);
    EXPECT_EQ(p.server.PeerPort(), p.client.LocalPort());
    EXPECT_EQ(p.client.PeerAddress(), "127.0.0.1");
    EXPECT_EQ(p.client.PeerPort(), listener.Port());

    ASSERT_EQ(p.client.WriteAll("hello"), TIoResult::Ok);
    char buf[5];
    ASSERT_EQ(p.server.ReadExact(buf, 5, 2s), TIoResult::Ok);
    EXPECT_EQ(std::string(buf, 5), "hello");
    const std::string_view pieces[] = {"ab", "", "cde"};
    ASSERT_EQ(p.server.WriteAll(pieces), TIoResult::Ok);
    ASSERT_EQ(p.client.ReadExact(buf, 5, 2s), TIoResult::Ok);
    EXPECT_EQ(std::string(buf, 5), "abcde");
  }
}

// A read ends in one of three ways, and says how much arrived.
TEST(NetTcp, ReadEndsWithTimeoutClosedOrShutdown) {
  TTcpListener listener("127.0.0.1", 0);
  TPair p = Connect(listener);
  char buf[8];
  size_t got = 99;

  EXPECT_EQ(p.server.ReadExact(buf, 4, 50ms, &got), TIoResult::Timeout);
  EXPECT_EQ(got, 0u);

  ASSERT_EQ(p.client.WriteAll("ab"), TIoResult::Ok);
  EXPECT_EQ(p.server.ReadExact(buf, 4, 200ms, &got), TIoResult::Timeout);
  EXPECT_EQ(got, 2u);

  // Shutdown on another thread wakes a reader that waits without a deadline.
  TIoResult blocked = TIoResult::Ok;
  std::thread reader([&] { blocked = p.server.ReadExact(buf, 4); });
  std::this_thread::sleep_for(50ms);
  p.server.Shutdown();
  reader.join();
  EXPECT_EQ(blocked, TIoResult::Closed);
  EXPECT_TRUE(p.server.IsShutDown());

  ASSERT_EQ(p.client.WriteAll("xy"), TIoResult::Ok);  // the peer side may not know yet
  TPair q = Connect(listener);
  ASSERT_EQ(q.client.WriteAll("zz"), TIoResult::Ok);
  q.client.Close();
  EXPECT_EQ(q.server.ReadExact(buf, 4, 2s, &got), TIoResult::Closed);
  EXPECT_EQ(got, 2u);
}

// Writing to a peer that is gone reports Closed and must not raise SIGPIPE
// (which would end the whole test program).
TEST(NetTcp, WriteToVanishedPeerReportsClosed) {
  TTcpListener listener("127.0.0.1", 0);
  TPair p = Connect(listener);
  p.client.Close();
  const std::string chunk(256 * 1024, 'x');
  TIoResult r = TIoResult::Ok;
  for (int i = 0; i < 200 && r == TIoResult::Ok; ++i) {
    r = p.server.WriteAll(chunk, 2s);
    if (r == TIoResult::Ok) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r, TIoResult::Closed);
}

// A peer that reads nothing cannot hold a writer forever.
TEST(NetTcp, WriteGivesUpOnPeerThatStoppedReading) {
  TTcpListener listener("127.0.0.1", 0);
  TPair p = Connect(listener);
  const std::string big(64 * 1024 * 1024, 'x');
  EXPECT_EQ(p.server.WriteAll(big, 200ms), TIoResult::Timeout);
}

TEST(NetTcp, ListenerStopWakesAccept) {
  TTcpListener listener("127.0.0.1", 0);
  std::optional<std::optional<TTcpStream>> result;
  std::thread acceptor([&] { result = listener.Accept(); });
  std::this_thread::sleep_for(50ms);
  listener.Stop();
  acceptor.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(listener.Accept().has_value());  // stays stopped
}

TEST(NetTcp, FailuresThrowWithTheReason) {
  TTcpListener taken("127.0.0.1", 0);
  try {
    TTcpListener second("127.0.0.1", taken.Port());
    ADD_FAILURE() << "a second listener on a taken port";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Errno(), EADDRINUSE) << e.what();
  }

  uint16_t freePort;
  {
    TTcpListener l("127.0.0.1", 0);
    freePort = l.Port();
  }
  try {
    TTcpStream::Connect("127.0.0.1", freePort, 2s);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Errno(), ECONNREFUSED) << e.what();
  }

  EXPECT_THROW(TTcpListener("not-an-address", 0), ESocketError);
}

// The listener's SO_REUSEADDR lets a server listen again at once on a port
// whose last connections are still closing.
TEST(NetTcp, PortCanBeListenedOnAgainAfterConnectionsClosed) {
  uint16_t port;
  {
    TTcpListener listener("127.0.0.1", 0);
    port = listener.Port();
    TPair p = Connect(listener);
    ASSERT_EQ(p.client.WriteAll("x"), TIoResult::Ok);
    p.server.Close();  // the server closes first: its side goes to TIME_WAIT
  }
  EXPECT_NO_THROW(TTcpListener("127.0.0.1", port));
}

TEST(NetUdp, SendAndReceiveOnLoopback) {
  TUdpSocket receiver;
  receiver.Bind("127.0.0.1", 0);
  const uint16_t port = receiver.LocalPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(receiver.LocalAddress(), "127.0.0.1");

  TUdpSocket sender;
  sender.Bind("127.0.0.2", 0);
  sender.SendTo("127.0.0.1", port, "packet one");
  sender.SendTo("localhost", port, std::string(1000, 'z'));

  std::optional<TDatagram> d = receiver.ReceiveFrom(65536, 2s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, "packet one");
  EXPECT_EQ(d->address, "127.0.0.2");
  EXPECT_EQ(d->port, sender.LocalPort());
  EXPECT_FALSE(d->truncated);

  // A datagram longer than the buffer is marked, not silently cut.
  d = receiver.ReceiveFrom(100, 2s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, std::string(100, 'z'));
  EXPECT_TRUE(d->truncated);

  EXPECT_FALSE(receiver.ReceiveFrom(65536, 50ms).has_value());
}

// A filtered socket takes the datagrams of the senders it names (one port
// or any) and those carrying its word, and the kernel drops the rest before
// anything reads them; lifted, it takes everyone's again.
TEST(NetUdp, AReceiveFilterLetsOnlyItsSendersThrough) {
  TUdpSocket rx;
  rx.Bind("127.0.0.1", 0);
  TUdpSocket a1, a2, b, c;
  a1.Bind("127.0.23.1", 0);
  a2.Bind("127.0.23.1", 0);
  b.Bind("127.0.23.2", 0);
  c.Bind("127.0.23.3", 0);
  // An RTP-like datagram: its third word at payload offset 8.
  const auto packet = [](uint32_t word) {
    std::string p(12, '\0');
    for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<char>(word >> (24 - 8 * k));
    return p;
  };
  struct TCase {
    const char* name;
    std::optional<TUdpReceiveFilter> filter;
    std::vector<std::string> taken;  // of a1, a2, b, c, c's word, a short one from c
  };
  const TCase cases[] = {
      {"none", std::nullopt, {"a1", "a2", "b", "c", "c word", "c short"}},
      {"one address, any port", TUdpReceiveFilter{{{"127.0.23.1", 0}}, std::nullopt, 0}, {"a1", "a2"}},
      {"one address and port", TUdpReceiveFilter{{{"127.0.23.1", a2.LocalPort()}}, std::nullopt, 0}, {"a2"}},
      {"two senders and a word",
       TUdpReceiveFilter{{{"127.0.23.2", b.LocalPort()}, {"127.0.23.1", a1.LocalPort()}}, 0x12345678u, 8},
       {"a1", "b", "c word"}},
      {"lifted again", std::nullopt, {"a1", "a2", "b", "c", "c word", "c short"}},
  };
  for (const TCase& t : cases) {
    rx.SetReceiveFilter(t.filter);
    a1.SendTo("127.0.0.1", rx.LocalPort(), "a1" + packet(1));
    a2.SendTo("127.0.0.1", rx.LocalPort(), "a2" + packet(2));
    b.SendTo("127.0.0.1", rx.LocalPort(), "b" + packet(3).substr(1));
    c.SendTo("127.0.0.1", rx.LocalPort(), "c" + packet(4).substr(1));
    c.SendTo("127.0.0.1", rx.LocalPort(), "c word" + packet(0x12345678u).substr(6));
    c.SendTo("127.0.0.1", rx.LocalPort(), "c short");
    // The last datagram sent is a marker that every filter takes.
    rx.SetReceiveFilter(std::nullopt);
    b.SendTo("127.0.0.1", rx.LocalPort(), "end");
    std::vector<std::string> taken;
    for (;;) {
      std::optional<TDatagram> d = rx.ReceiveFrom(100, std::chrono::seconds(5));
      ASSERT_TRUE(d.has_value()) << t.name;
      if (d->data == "end") break;
      taken.push_back(d->data.substr(0, d->data.find('\0') == std::string::npos ? d->data.size()
                                                                                  : d->data.find('\0')));
    }
    EXPECT_EQ(taken, t.taken) << t.name;
  }
}

TEST(NetUdp, ShutdownWakesReceiver) {
  TUdpSocket receiver;
  receiver.Bind("127.0.0.1", 0);
  bool gotNothing = false;
  std::thread t([&] { gotNothing = !receiver.ReceiveFrom().has_value(); });
  std::this_thread::sleep_for(50ms);
  receiver.Shutdown();
  t.join();
  EXPECT_TRUE(gotNothing);
}

// The options multicast and paging senders set. Nothing is sent to a group.
TEST(NetUdp, MulticastAndBroadcastOptionsOnLoopback) {
  TUdpSocket s;
  s.Bind("", 0, true);
  EXPECT_NO_THROW(s.SetMulticastInterface("127.0.0.1"));
  EXPECT_NO_THROW(s.SetMulticastTtl(128));
  EXPECT_NO_THROW(s.SetMulticastLoop(false));
  EXPECT_NO_THROW(s.SetMulticastLoop(true));
  EXPECT_NO_THROW(s.SetDontFragment(true));
  EXPECT_NO_THROW(s.SetDontFragment(false));
  EXPECT_NO_THROW(s.SetBroadcast(true));
  EXPECT_NO_THROW(s.JoinGroup("239.255.42.1", "127.0.0.1"));
  EXPECT_NO_THROW(s.LeaveGroup("239.255.42.1", "127.0.0.1"));

  EXPECT_THROW(s.SetMulticastInterface("eth0"), ESocketError);
  EXPECT_THROW(s.JoinGroup("not-a-group"), ESocketError);
  EXPECT_THROW(s.SetMulticastTtl(1000), ESocketError);
}

TEST(NetAddress, Classification) {
  struct TCase {
    const char* address;
    bool literal, loopback, multicast;
  };
  const TCase cases[] = {
      {"127.0.0.1", true, true, false},
      {"127.0.0.2", true, true, false},
      {"127.255.255.254", true, true, false},
      {"128.0.0.1", true, false, false},
      {"192.168.1.20", true, false, false},
      {"224.0.0.1", true, false, true},
      {"239.255.255.255", true, false, true},
      {"223.1.1.1", true, false, false},
      {"240.0.0.1", true, false, false},
      {"999.1.1.1", false, false, false},
      {"239.1.1", false, false, false},
      {"1.2.3.4.5", false, false, false},
      {"localhost", false, false, false},
      {"", false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(net::IsIPv4Literal(c.address), c.literal);
    EXPECT_EQ(net::IsLoopbackAddress(c.address), c.loopback);
    EXPECT_EQ(net::IsMulticastAddress(c.address), c.multicast);
  }
}

TEST(NetAddress, ResolveIPv4) {
  EXPECT_EQ(net::ResolveIPv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(net::ResolveIPv4("10.1.2.3"), "10.1.2.3");
  std::optional<std::string> local = net::ResolveIPv4("localhost", 5s);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(net::IsLoopbackAddress(*local)) << *local;
  EXPECT_EQ(net::ResolveIPv4(""), std::nullopt);
}

// Lookups from many threads at once, each freeing its own request.
TEST(NetAddress, ResolveFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k)
        if (!net::ResolveIPv4("localhost", 5s)) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST(NetAddress, LocalInterfacesIncludeLoopback) {
  std::vector<net::TLocalInterface> list = net::LocalIPv4Interfaces();
  auto lo = std::find_if(list.begin(), list.end(), [](const auto& i) { return i.address == "127.0.0.1"; });
  ASSERT_NE(lo, list.end());
  EXPECT_TRUE(lo->isLoopback);
  EXPECT_TRUE(lo->isUp);
  EXPECT_EQ(lo->netmask, "255.0.0.0");
  EXPECT_EQ(lo->network, "127.0.0.0");
  EXPECT_EQ(lo->broadcast, "127.255.255.255");
  EXPECT_FALSE(lo->name.empty());
}

}  // namespace
