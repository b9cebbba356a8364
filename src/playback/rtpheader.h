// The fixed header of an RTP packet as RFC 3550 lays it out, and where its
// payload lies: behind the CSRC list and the header extension, before the
// padding. Phones send all three (a conference bridge's CSRCs, an
// audio-level extension, padding for encryption), so a payload is never
// taken to start at byte 12. Reads only inside the given bytes; it has a
// fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct TRTPHeader {
  uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  uint8_t csrccount = 0;
  bool marker = false;
  uint8_t payloadtype = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t extensionprofile = 0;  // when extension is set
  size_t extensionwords = 0;      // 32-bit words of extension data, its own header not counted
  size_t payloadoffset = 0;
  size_t payloadsize = 0;
  size_t paddingsize = 0;  // the count in the last byte, itself included
};

// nullopt when the bytes are not an RTP packet of version 2 whose CSRC
// list, extension and padding fit in them (a padding count of 0 is invalid
// too). A packet with no payload is valid.
std::optional<TRTPHeader> ReadRTPHeader(const uint8_t* data, size_t size);

inline std::optional<TRTPHeader> ReadRTPHeader(std::string_view packet) {
  return ReadRTPHeader(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}
