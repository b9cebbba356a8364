// Network pieces the audio senders share: the packets of Polycom group
// paging, the volume of a u-law RTP packet, this machine's MAC address and
// interfaces, and the address tests and name lookups of the senders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/globalaudioconversion.h"

using TBytes = std::vector<uint8_t>;

struct tNetworkInterface {
  std::string ipaddress;
  std::string subnetmask;
  std::string interfaceip;       // network address: address AND mask
  std::string broadcastaddress;  // network address OR the inverted mask
  bool isup = false;
  bool broadcastsupport = false;
  bool isloopback = false;
};
using tNetworkInterfaceList = std::vector<tNetworkInterface>;

// Polycom group paging on the wire.
inline constexpr uint8_t kPolycomOpAlert = 0x0F;
inline constexpr uint8_t kPolycomOpTransmit = 0x10;
inline constexpr uint8_t kPolycomOpEnd = 0xFF;
inline constexpr uint8_t kPolycomCodecG711U = 0x00;
inline constexpr size_t kPolycomHeaderSize = 20;
// Opcode, codec and flag bytes and the 4-byte sample count of a transmit packet.
inline constexpr size_t kPolycomTransmitPrefixSize = kPolycomHeaderSize + 6;
// User channels 1..25 are channels 26..50 on the wire.
inline constexpr int kPolycomWireChannelOffset = 25;

inline constexpr size_t kRTPHeaderSize = 12;

TBytes MakeFilledBytes(size_t n);

// "00-1A-2B-3C-4D-5E". Asks the platform until it answers (20 tries, 20 ms
// apart); the answer is kept for the life of the process (or until the
// source changes or the cache is cleared). Without one the answer, kept as
// well, is "FF-FF-FF-FF-FF-FF".
std::string GetMACAddress();
// Where GetMACAddress asks: the machine's adapter addresses in "-" form,
// first adapter first. Tests put a stand-in here; an empty function restores
// the machine's own list. Also forgets the kept address.
using TMACAddressSource = std::function<std::vector<std::string>()>;
void SetMACAddressSource(TMACAddressSource source);
// Forgets the kept address (the module's finalisation).
void ClearMACAddressCache();

// The four ASCII hex digits of the MAC's last two octets, as the header's
// host serial carries them ("..-4D-5E" gives '4','D','5','E').
std::string PolycomHostSerial(const std::string& macText);
// The 20-byte header with opcode 0x0F; senders overwrite byte 0.
TBytes BuildPolycomHeader(int channel);
// Header (opcode 0x10), codec byte, 0x6F, the sample count big-endian, the
// previous payload (none before the first packet) and this packet's payload
// (none when it is no valid RTP packet). previousPayload becomes
// this packet's payload for the caller's next packet.
TBytes BuildPolycomTransmitPacket(const TBytes& rtpPacket, TBytes& previousPayload, int channel,
                                  uint32_t sampleCount);
// The same on a header built once for the stream (BuildPolycomHeader), so a
// page does not look the host up for every packet.
TBytes BuildPolycomTransmitPacket(const TBytes& header, const TBytes& rtpPacket, TBytes& previousPayload,
                                  uint32_t sampleCount);
// The same from a payload whose packet the caller has read already.
TBytes BuildPolycomTransmitPayload(const TBytes& header, const uint8_t* payload, size_t size,
                                   TBytes& previousPayload, uint32_t sampleCount);

// Every u-law payload byte decoded, scaled by the page gain
// (ApplyGainToSample, limited to the dialog's range) and encoded again; the
// header, its CSRCs and extension and the padding stay as they came. A
// packet that is no valid RTP packet is returned unchanged.
TBytes AdjustULawPayloadGain(const TBytes& packet, int gain);
// The same on a payload in place.
void AdjustULawGain(uint8_t* payload, size_t size, int gain);

// False, with an empty list, when the interfaces cannot be read.
bool GetNetworkInterfaces(tNetworkInterfaceList& list);
// The first up, non-loopback IPv4 address; address keeps its value when
// there is none.
void GetFirstInterfaceAddress(std::string& address);

// True when the text before the first '.' is a decimal number in 224..239
// and there is a '.'. Text whose first part is not a number is logged
// ("TRTPSend: Error retrieving first octet: ") and is not multicast.
bool IsMulticastAddress(const std::string& address);
// The first IPv4 address of host, dotted; false (ip untouched) when the
// name does not resolve.
bool ResolveHostToIP(const std::string& host, std::string& ip);
// Digits and dots only, exactly three dots; number ranges are not checked.
bool IsIPv4Address(const std::string& text);
