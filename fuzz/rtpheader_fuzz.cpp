// libFuzzer target of the RTP header reader: any datagram is read or
// refused; a packet it accepts has its CSRCs, extension, payload and padding
// inside the datagram and adding up to it. The sanitizers catch every read
// outside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "playback/rtpheader.h"

// The call's media socket reads datagrams of up to this size.
constexpr size_t kMediaDatagram = 2000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMediaDatagram) return 0;
  const auto h = ReadRTPHeader(data, size);
  if (!h) return 0;
  const size_t header = 12 + 4 * size_t{h->csrccount} + (h->extension ? 4 + 4 * h->extensionwords : 0);
  if (h->version != 2 || h->payloadoffset != header || h->payloadoffset + h->payloadsize + h->paddingsize != size ||
      (h->padding && h->paddingsize == 0) || (!h->padding && h->paddingsize != 0))
    std::abort();
  return 0;
}
