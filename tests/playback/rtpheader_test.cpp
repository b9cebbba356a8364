/*
 * Checks that RTP packets are split correctly into header, CSRCs, extension, payload and padding,
 * and that code rewriting the audio respects those bounds. Small builders put packets together
 * byte by byte, so each table row can state where its payload must lie. The first test compares
 * every parsed field with its row, including malformed packets that must give no result. The
 * second feeds well-formed packets to the gain and Polycom functions and looks for changes outside
 * the payload.
 */
#include "playback/rtpheader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "playback/globalnetwork.h"

namespace {

// An RTP packet: first byte (version and flags) and payload type byte, the
// sequence 0x1234, timestamp 0x01020304, SSRC 0xCAFEBABE, then the rest.
TBytes Packet(uint8_t first, uint8_t second, const TBytes& rest) {
  TBytes p = {first, second, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xCA, 0xFE, 0xBA, 0xBE};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// Parts are laid end to end as given, so callers must pass them in wire order: CSRCs, extension,
// payload, padding.
TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const TBytes kCsrc2 = {0, 0, 0, 1, 0, 0, 0, 2};
// Profile 0xBEDE (one-byte header elements), one word: an audio level.
const TBytes kExt1 = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0x2A, 0x00, 0x00};
const TBytes kPayload = {0x51, 0x52, 0x53, 0x54, 0x55};
// The last padding byte holds the padding's length and counts itself, hence 3 for three bytes.
const TBytes kPad3 = {0x00, 0x00, 0x03};

TEST(RTPHeader, ThePayloadLiesBehindCsrcsAndExtensionAndBeforeThePadding) {
  // Rows with valid false stop at the has_value check, so their zeros are placeholders and are not
  // compared.
  struct Case {
    const char* name;
    TBytes packet;
    bool valid;
    size_t offset, size, padding;
    uint8_t csrcs;
    size_t extensionWords;
  };
  // The expected offset is 12 + 4 per CSRC, plus 4 + 4 per word when the extension flag is set.
  // First byte 0xB2 sets version 2, padding, extension and two CSRCs: 12 + 8 + 8 = 28.
  const std::vector<Case> cases = {
      {"plain", Packet(0x80, 0x00, kPayload), true, 12, 5, 0, 0, 0},
      {"header only", Packet(0x80, 0x00, {}), true, 12, 0, 0, 0, 0},
      {"two CSRCs", Packet(0x82, 0x00, Join({kCsrc2, kPayload})), true, 20, 5, 0, 2, 0},
      {"an extension", Packet(0x90, 0x00, Join({kExt1, kPayload})), true, 20, 5, 0, 0, 1},
      {"an empty extension", Packet(0x90, 0x00, Join({{0x10, 0x00, 0x00, 0x00}, kPayload})), true, 16, 5, 0, 0, 0},
      {"padding", Packet(0xA0, 0x00, Join({kPayload, kPad3})), true, 12, 5, 3, 0, 0},
      {"CSRCs, extension and padding", Packet(0xB2, 0xE5, Join({kCsrc2, kExt1, kPayload, kPad3})), true, 28, 5, 3, 2,
       1},
      {"padding that is the whole rest", Packet(0xA0, 0x00, {0x00, 0x02}), true, 12, 0, 2, 0, 0},
      {"shorter than a header", TBytes(11, 0x80), false, 0, 0, 0, 0, 0},
      {"version 1", Packet(0x40, 0x00, kPayload), false, 0, 0, 0, 0, 0},
      {"version 0", Packet(0x00, 0x00, kPayload), false, 0, 0, 0, 0, 0},
      {"CSRCs beyond the end", Packet(0x83, 0x00, kCsrc2), false, 0, 0, 0, 0, 0},
      {"extension header cut", Packet(0x90, 0x00, {0xBE, 0xDE, 0x00}), false, 0, 0, 0, 0, 0},
      {"extension words beyond the end", Packet(0x90, 0x00, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4}), false, 0, 0, 0, 0,
       0},
      {"extension of 0xFFFF words", Packet(0x90, 0x00, {0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}), false, 0, 0, 0, 0, 0},
      {"padding count 0", Packet(0xA0, 0x00, Join({kPayload, {0x00}})), false, 0, 0, 0, 0, 0},
      {"padding into the header", Packet(0xA0, 0x00, {0x00, 0x03}), false, 0, 0, 0, 0, 0},
      {"padding flag with no byte after the header", Packet(0xA0, 0x00, {}), false, 0, 0, 0, 0, 0},
      {"padding into the extension", Packet(0xB0, 0x00, Join({kExt1, {0x05}})), false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = ReadRTPHeader(c.packet.data(), c.packet.size());
    ASSERT_EQ(h.has_value(), c.valid);
    if (!h) continue;
    EXPECT_EQ(h->version, 2);
    EXPECT_EQ(h->sequence, 0x1234);
    EXPECT_EQ(h->timestamp, 0x01020304u);
    EXPECT_EQ(h->ssrc, 0xCAFEBABEu);
    // The second byte shares its top bit with the marker: 0xE5 must read as payload type 0x65 with
    // the marker set.
    EXPECT_EQ(h->payloadtype, c.packet[1] & 0x7f);
    EXPECT_EQ(h->marker, (c.packet[1] & 0x80) != 0);
    EXPECT_EQ(h->csrccount, c.csrcs);
    EXPECT_EQ(h->extensionwords, c.extensionWords);
    EXPECT_EQ(h->payloadoffset, c.offset);
    EXPECT_EQ(h->payloadsize, c.size);
    EXPECT_EQ(h->paddingsize, c.padding);
  }
}

// Amplification and the Polycom re-framing take the payload only: every
// other byte of the caller's packet is forwarded as it came.
TEST(RTPHeader, GainAndPolycomFramingTouchThePayloadOnly) {
  struct Case {
    const char* name;
    TBytes packet;
    size_t offset;
  };
  // These u-law bytes decode to magnitudes between 120 and 620, neither zero nor near full scale,
  // so a gain can make each one strictly louder.
  const TBytes quiet = {0xE0, 0xE8, 0xF0, 0xD8, 0xE4};
  const std::vector<Case> cases = {
      {"plain", Packet(0x80, 0x00, quiet), 12},
      {"two CSRCs", Packet(0x82, 0x00, Join({kCsrc2, quiet})), 20},
      {"an extension", Packet(0x90, 0x00, Join({kExt1, quiet})), 20},
      {"CSRCs, extension and padding", Packet(0xB2, 0x80, Join({kCsrc2, kExt1, quiet, kPad3})), 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes out = AdjustULawPayloadGain(c.packet, 6);
    ASSERT_EQ(out.size(), c.packet.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // In the last case the payload is bytes 28 to 32 of 36; bytes 33 to 35 are padding and must
      // come back unchanged.
      if (i >= c.offset && i < c.offset + quiet.size()) {
        EXPECT_GT(std::abs(ULawDecodeSample(out[i])), std::abs(ULawDecodeSample(c.packet[i]))) << "payload byte " << i;
      } else {
        EXPECT_EQ(out[i], c.packet[i]) << "byte " << i << " is not payload";
      }
    }
    // Starts empty for each case, so finding the payload in it afterwards proves that this call
    // stored it, without header or padding.
    TBytes previous;
    const TBytes polycom = BuildPolycomTransmitPacket(c.packet, previous, 26, 0);
    EXPECT_EQ(previous, quiet);
    // The new packet must end with the payload itself; in the padded case, copied padding would
    // show up here.
    EXPECT_EQ(TBytes(polycom.end() - static_cast<long>(quiet.size()), polycom.end()), quiet);
  }
  // The first byte announces three CSRCs, 12 bytes, but only 8 follow the fixed header.
  const TBytes invalid = Packet(0x83, 0x00, kCsrc2);
  EXPECT_EQ(AdjustULawPayloadGain(invalid, 6), invalid) << "no payload is known, so nothing is changed";
}

}  // namespace
