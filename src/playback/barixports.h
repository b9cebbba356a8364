// The fixed ports of Barix devices and Barionet units that no setting names:
// the command ports and the two links the device list opens. One structure,
// so the fake devices of the tests can move them all together.
#pragma once

#include <cstdint>

struct TBarixPortDefaults {
  uint16_t commandudp = 12301;  // "c=" commands, presence probes, Barionet command lists
  uint16_t commandtcp = 12302;  // "c=" commands over TCP, the Barionet input monitor
  uint16_t audiotcp = 2020;     // the device list's conn link
  uint16_t audioudp = 3030;     // the device list's connudp link
};

// The largest Barix audio datagram payload: a 1500-byte MTU less the IP, UDP
// and RTP headers.
inline constexpr int kBarixMaxPacketSize = 1460;

TBarixPortDefaults BarixPortDefaults();
void SetBarixPortDefaults(const TBarixPortDefaults& ports);
