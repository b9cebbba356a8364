/*
 * Checks the network helpers behind paging: telling address kinds apart, resolving hosts, listing
 * interfaces, finding the MAC address, and building Polycom packets byte by byte. The Polycom
 * header carries digits of the MAC address, so tests that compare its bytes first install a fixed
 * address source through TMACSourceScope. Packets come from one builder whose header and payload
 * bytes are recognisable, so a part copied to the wrong place shows. Tests of logging read the
 * lines back through TLoggedAppDir.
 */
#include "playback/globalnetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "playback/rtptestutil.h"

namespace {

// Puts the machine's own MAC source back after a test that replaced it.
struct TMACSourceScope {
  // Setting a source must also forget an address found earlier: the second case of the MAC test
  // counts three asks although the first case has already found one.
  explicit TMACSourceScope(TMACAddressSource source) { SetMACAddressSource(std::move(source)); }
  ~TMACSourceScope() { SetMACAddressSource({}); }
};

TBytes Bytes(std::initializer_list<int> v) {
  TBytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// The payload counts up from firstPayloadByte and wraps after 0xFF; 160 bytes from 0x40 end at
// 0xDF. Zero payload bytes give a bare header.
TBytes RtpPacketWithPayload(size_t payloadBytes, uint8_t firstPayloadByte) {
  TBytes p(kRTPHeaderSize + payloadBytes);
  // Version 2, no padding, extension or CSRCs; the other bytes marked.
  p[0] = 0x80;
  for (size_t i = 1; i < kRTPHeaderSize; ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < payloadBytes; ++i) p[kRTPHeaderSize + i] = static_cast<uint8_t>(firstPayloadByte + i);
  return p;
}

}  // namespace

TEST(NetHelpers, AddressTests) {
  TLoggedAppDir log;
  struct TCase {
    const char* text;
    bool multicast;
    bool ipv4;
    bool logsFirstOctet;
  };
  const TCase cases[] = {
      {"239.255.255.255", true, true, false},
      {"224.0.0.1", true, true, false},
      {"240.0.0.1", false, true, false},
      {"223.1.1.1", false, true, false},
      {"127.0.0.1", false, true, false},
      {"999.1.1.1", false, true, false},  // ranges are not checked
      {"239.1.1", true, false, false},    // two dots: a group by its first octet, not an address
      {"1.2.3.4.5", false, false, false},
      {"239", false, false, false},  // no dot: never a group
      {"pager", false, false, true},
      {"mail.example.com", false, false, true},
      {"", false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsMulticastAddress(c.text), c.multicast);
    EXPECT_EQ(IsIPv4Address(c.text), c.ipv4);
    // One log serves all the cases, so the text in the line ties it to its own case. Either of the
    // two calls above may have written it.
    EXPECT_EQ(log.HasLine(std::string("TRTPSend: Error retrieving first octet: ") + c.text), c.logsFirstOctet);
  }
}

TEST(NetHelpers, ResolveHostToIP) {
  // The marker is set again before each call, so a success has to write the address and a failure
  // has to leave it alone.
  std::string ip = "unchanged";
  EXPECT_TRUE(ResolveHostToIP("localhost", ip));
  EXPECT_EQ(ip, "127.0.0.1");
  ip = "unchanged";
  EXPECT_TRUE(ResolveHostToIP("127.0.0.5", ip));
  EXPECT_EQ(ip, "127.0.0.5");
  ip = "unchanged";
  EXPECT_FALSE(ResolveHostToIP("", ip));
  EXPECT_EQ(ip, "unchanged");
}

TEST(NetHelpers, InterfacesAndFirstAddress) {
  tNetworkInterfaceList list;
  ASSERT_TRUE(GetNetworkInterfaces(list));
  const tNetworkInterface* loopback = nullptr;
  const tNetworkInterface* firstUsable = nullptr;
  for (const auto& i : list) {
    if (i.ipaddress == "127.0.0.1") loopback = &i;
    // The first interface in list order that is up and not loopback is the one
    // GetFirstInterfaceAddress has to pick.
    if (!firstUsable && i.isup && !i.isloopback) firstUsable = &i;
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_TRUE(loopback->isloopback);
  EXPECT_TRUE(loopback->isup);
  EXPECT_EQ(loopback->subnetmask, "255.0.0.0");
  EXPECT_EQ(loopback->interfaceip, "127.0.0.0");
  EXPECT_EQ(loopback->broadcastaddress, "127.255.255.255");

  std::string address = "kept";
  GetFirstInterfaceAddress(address);
  // On a machine with nothing but loopback the address must stay as the caller set it.
  EXPECT_EQ(address, firstUsable ? firstUsable->ipaddress : std::string("kept"));
}

// The search gives up after 20 asks. A retry line is logged between two asks, hence 19 of them,
// and the twentieth empty answer logs the dummy line instead.
TEST(NetHelpers, MACAddressIsAskedForUntilFoundAndKept) {
  TLoggedAppDir log;
  struct TCase {
    const char* name;
    std::vector<std::vector<std::string>> answers;  // one per ask; the last repeats
    std::string expected;
    int expectedAsks;
    int retryLines;
    bool dummyLine;
  };
  const TCase cases[] = {
      {"first adapter at once", {{"00-1A-2B-3C-4D-5E", "11-22-33-44-55-66"}}, "00-1A-2B-3C-4D-5E", 1, 0, false},
      {"found on the third ask", {{}, {}, {"AA-BB-CC-DD-EE-01"}}, "AA-BB-CC-DD-EE-01", 3, 2, false},
      {"never found", {{}}, "FF-FF-FF-FF-FF-FF", 20, 19, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asks{0};
    // The source refers to asks and c, so the scope is declared after them and is removed before
    // they go.
    TMACSourceScope scope([&] {
      const int i = asks++;
      return c.answers[std::min<size_t>(static_cast<size_t>(i), c.answers.size() - 1)];
    });
    // The log keeps the lines of earlier cases, so each case counts only what it adds.
    const size_t retriesBefore = log.CountLines("Unable to get MAC Address.  Retrying");
    const size_t dummyBefore = log.CountLines("Unable to get MAC Address.  Using dummy address");
    EXPECT_EQ(GetMACAddress(), c.expected);
    EXPECT_EQ(asks.load(), c.expectedAsks);
    EXPECT_EQ(log.CountLines("Unable to get MAC Address.  Retrying") - retriesBefore, static_cast<size_t>(c.retryLines));
    EXPECT_EQ(log.CountLines("Unable to get MAC Address.  Using dummy address") - dummyBefore, c.dummyLine ? 1u : 0u);
    // Whatever was answered is kept: the next call asks nothing and logs nothing.
    const int asksBefore = asks.load();
    // Both messages begin with this shorter text, so one count covers retries and the dummy line.
    const size_t linesBefore = log.CountLines("Unable to get MAC Address.");
    EXPECT_EQ(GetMACAddress(), c.expected);
    EXPECT_EQ(asks.load(), asksBefore);
    EXPECT_EQ(log.CountLines("Unable to get MAC Address."), linesBefore);
  }
}

TEST(Polycom, HeaderCarriesChannelSerialAndCallerId) {
  TMACSourceScope scope([] { return std::vector<std::string>{"00-1A-2B-3C-4D-5E"}; });
  EXPECT_EQ(PolycomHostSerial("00-1A-2B-3C-4D-5E"), "4D5E");

  const TBytes h = BuildPolycomHeader(26);
  // Byte 1 is the channel, 26 or 0x1A; the next four are the characters 4D5E, from the last two
  // octets of the MAC address; 0x0D is the length of the 13-character caller id that follows.
  TBytes expected = Bytes({0x0F, 0x1A, 0x34, 0x44, 0x35, 0x45, 0x0D});
  for (char c : std::string("TollHarbinger")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(h, expected);
  EXPECT_EQ(h.size(), kPolycomHeaderSize);
  // Only the low 8 bits of the channel go on the wire.
  EXPECT_EQ(BuildPolycomHeader(256 + 30)[1], 30);
}

TEST(Polycom, TransmitPacketLayout) {
  TMACSourceScope scope([] { return std::vector<std::string>{"00-1A-2B-3C-4D-5E"}; });
  struct TCase {
    const char* name;
    size_t previousBytes;
    size_t payloadBytes;
    size_t expectedSize;
  };
  const TCase cases[] = {
      {"after a previous packet", 160, 160, 20 + 6 + 160 + 160},
      {"first of a stream", 0, 160, 20 + 6 + 160},
      {"one payload byte", 0, 1, 20 + 6 + 1},
      {"header only", 160, 0, 20 + 6 + 160},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TBytes previous(c.previousBytes, 0x11);
    const TBytes rtp = RtpPacketWithPayload(c.payloadBytes, 0x40);
    // previous is read and then replaced: its old bytes go into this packet ahead of the new
    // payload, which it holds afterwards. A header-only packet therefore leaves it empty.
    const TBytes p = BuildPolycomTransmitPacket(rtp, previous, 28, 0x01020304);
    ASSERT_EQ(p.size(), c.expectedSize);
    EXPECT_EQ(p[0], kPolycomOpTransmit);
    EXPECT_EQ(p[1], 28);
    // The last argument fills the final four of these six bytes, most significant byte first.
    EXPECT_EQ(TBytes(p.begin() + 20, p.begin() + 26), Bytes({0x00, 0x6F, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(TBytes(p.begin() + 26, p.begin() + 26 + static_cast<long>(c.previousBytes)), TBytes(c.previousBytes, 0x11));
    const TBytes payload(rtp.begin() + kRTPHeaderSize, rtp.end());
    EXPECT_EQ(TBytes(p.end() - static_cast<long>(c.payloadBytes), p.end()), payload);
    // This payload is the next packet's previous one.
    EXPECT_EQ(previous, payload);
  }
}

TEST(Polycom, ULawGainKeepsHeaderAndClampsToTheDialogRange) {
  TBytes packet = RtpPacketWithPayload(0, 0);
  for (int code = 0; code < 256; ++code) packet.push_back(static_cast<uint8_t>(code));
  struct TCase {
    const char* name;
    int gain;
    int effectiveGain;
  };
  const TCase cases[] = {
      {"quieter", -50, -50}, {"unity", 0, 0}, {"louder", 50, 50}, {"beyond the dialog", 200, 50}, {"below it", -300, -50},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes out = AdjustULawPayloadGain(packet, c.gain);
    ASSERT_EQ(out.size(), packet.size());
    EXPECT_EQ(TBytes(out.begin(), out.begin() + kRTPHeaderSize), TBytes(packet.begin(), packet.begin() + kRTPHeaderSize));
    for (size_t i = kRTPHeaderSize; i < out.size(); ++i) {
      // The wanted byte takes the same decode and encode steps even at gain 0, because u-law has
      // two codes for zero and one may come back as the other.
      const uint8_t want = ULawEncodeSample(ApplyGainToSample(ULawDecodeSample(packet[i]), c.effectiveGain));
      ASSERT_EQ(out[i], want) << "code " << int(packet[i]);
    }
  }
  // Louder really is louder: a mid-level code moves away from silence.
  const TBytes loud = AdjustULawPayloadGain(RtpPacketWithPayload(1, 0xC0), 50);
  // Magnitudes are compared because a negative sample gets louder by falling. The loop above takes
  // its wanted values from ApplyGainToSample, so the direction of the gain is checked here.
  EXPECT_GT(std::abs(ULawDecodeSample(loud.back())), std::abs(ULawDecodeSample(0xC0)));
  const TBytes headerOnly = RtpPacketWithPayload(0, 0);
  EXPECT_EQ(AdjustULawPayloadGain(headerOnly, 50), headerOnly);
}

TEST(NetHelpers, FilledBytes) {
  EXPECT_EQ(MakeFilledBytes(3), TBytes(3, 0xFF));
  EXPECT_TRUE(MakeFilledBytes(0).empty());
}
