/*
 * Parses an RTP packet front to back, moving an offset past the CSRC list and the extension, then
 * cuts the padding off the end. Each length is checked against the bytes left before it is used.
 */
#include "playback/rtpheader.h"

namespace {

constexpr size_t kFixedHeader = 12;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

std::optional<TRTPHeader> ReadRTPHeader(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kFixedHeader) return std::nullopt;
  TRTPHeader h;
  h.version = data[0] >> 6;
  if (h.version != 2) return std::nullopt;
  h.padding = (data[0] & 0x20) != 0;
  h.extension = (data[0] & 0x10) != 0;
  h.csrccount = data[0] & 0x0f;
  h.marker = (data[1] & 0x80) != 0;
  h.payloadtype = data[1] & 0x7f;
  h.sequence = Be16(data + 2);
  h.timestamp = Be32(data + 4);
  h.ssrc = Be32(data + 8);
  size_t offset = kFixedHeader + 4 * static_cast<size_t>(h.csrccount);
  if (offset > size) return std::nullopt;
  if (h.extension) {
    if (size - offset < 4) return std::nullopt;
    h.extensionprofile = Be16(data + offset);
    h.extensionwords = Be16(data + offset + 2);
    offset += 4;
    // Dividing the bytes left compares in whole words: 10 bytes left hold 2 words, so an extension
    // of 3 is refused.
    if ((size - offset) / 4 < h.extensionwords) return std::nullopt;
    offset += 4 * h.extensionwords;
  }
  size_t end = size;
  if (h.padding) {
    h.paddingsize = data[size - 1];
    // offset is at most size here, so the subtraction cannot wrap.
    if (h.paddingsize == 0 || h.paddingsize > size - offset) return std::nullopt;
    end -= h.paddingsize;
  }
  h.payloadoffset = offset;
  h.payloadsize = end - offset;
  return h;
}
