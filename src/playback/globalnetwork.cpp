/*
 * Builds Polycom paging packets, scales u-law audio in RTP packets, and answers questions about
 * the host's MAC address, its interfaces and destination addresses. A paging sender can build the
 * header once and pass it with each RTP packet and its own previousPayload. The builder puts that
 * earlier payload before the new one and leaves the new one there for the next call, so calls must
 * follow stream order and each stream needs its own. The header carries digits of the MAC address,
 * which is looked up and then kept. That address and its source are shared state, guarded by
 * gMACLock.
 */
#include "playback/globalnetwork.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/globals.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "platform/netsocket.h"
#include "playback/rtpheader.h"

namespace {

// Not empty, so it is kept like a real address; the host serial made from it is "FFFF".
constexpr const char* kDummyMAC = "FF-FF-FF-FF-FF-FF";
constexpr int kMACAttempts = 20;
constexpr auto kMACRetryPause = std::chrono::milliseconds(20);

// Not held while a source is asked or during the pause between tries.
std::mutex gMACLock;
// Empty means that no address is kept and the next GetMACAddress asks again.
std::string gMACCache;
TMACAddressSource gMACSource;

// "aa:bb:cc:dd:ee:ff" as the senders write it: upper case, '-' between octets.
std::string DashedMAC(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : text) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every adapter with a real hardware address, in interface index order (the
// order the system numbered them in, so the answer is stable between runs).
std::vector<std::string> MachineMACAddresses() {
  namespace fs = std::filesystem;
  struct TAdapter {
    int index;
    std::string mac;
  };
  std::vector<TAdapter> found;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing; the loop ends with
  // what was found so far.
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream macFile(it->path() / "address");
    std::ifstream indexFile(it->path() / "ifindex");
    std::string mac;
    int index = 0;
    // A file that did not open fails here as well, so such an adapter is skipped.
    if (!(macFile >> mac) || !(indexFile >> index)) continue;
    // Six octets of two digits and five separators make 17 characters.
    if (mac.size() != 17 || mac == "00:00:00:00:00:00") continue;  // loopback and tunnels
    found.push_back({index, DashedMAC(mac)});
  }
  // The directory lists adapters in no fixed order and GetMACAddress takes the first, so this sort
  // decides which one is used.
  std::sort(found.begin(), found.end(), [](const TAdapter& a, const TAdapter& b) { return a.index < b.index; });
  std::vector<std::string> out;
  for (auto& a : found) out.push_back(std::move(a.mac));
  return out;
}

std::vector<std::string> AskForMACAddresses() {
  TMACAddressSource source;
  {
    // Copied under the lock and called outside it, so a slow source blocks nobody else and may
    // itself call SetMACAddressSource without a deadlock.
    std::lock_guard<std::mutex> g(gMACLock);
    source = gMACSource;
  }
  return source ? source() : MachineMACAddresses();
}

// Most significant byte first, whatever the host's own order: 320 goes out as 00 00 01 40.
void AppendBigEndian32(TBytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

TBytes MakeFilledBytes(size_t n) { return TBytes(n, 0xFF); }

// Takes the lock only to look and to store, so callers that arrive before an address is kept may
// each run the search.
std::string GetMACAddress() {
  {
    std::lock_guard<std::mutex> g(gMACLock);
    if (!gMACCache.empty()) return gMACCache;
  }
  for (int attempt = 1; attempt <= kMACAttempts; ++attempt) {
    const std::vector<std::string> macs = AskForMACAddresses();
    // An empty first entry counts as no answer, since an empty cache means that nothing is kept.
    if (!macs.empty() && !macs.front().empty()) {
      std::lock_guard<std::mutex> g(gMACLock);
      gMACCache = macs.front();
      return gMACCache;
    }
    // No pause follows the last try: 20 tries have 19 pauses, about 380 ms beside the asking
    // itself.
    if (attempt == kMACAttempts) break;
    WriteLog("Unable to get MAC Address.  Retrying");
    std::this_thread::sleep_for(kMACRetryPause);
  }
  WriteLog("Unable to get MAC Address.  Using dummy address");
  // Kept too: a host without a readable adapter address will not grow one
  // mid-page, and asking again for every packet stalled the stream.
  std::lock_guard<std::mutex> g(gMACLock);
  gMACCache = kDummyMAC;
  return gMACCache;
}

void SetMACAddressSource(TMACAddressSource source) {
  std::lock_guard<std::mutex> g(gMACLock);
  gMACSource = std::move(source);
  // Without this the address from the earlier source would go on being returned.
  gMACCache.clear();
}

void ClearMACAddressCache() {
  std::lock_guard<std::mutex> g(gMACLock);
  gMACCache.clear();
}

std::string PolycomHostSerial(const std::string& macText) {
  // The last five characters are "4D-5E": the digits at 0, 1, 3 and 4.
  std::string serial(4, '0');
  // Too short to hold two octets, so the serial stays "0000".
  if (macText.size() < 5) return serial;
  const std::string tail = macText.substr(macText.size() - 5);
  serial[0] = tail[0];
  serial[1] = tail[1];
  serial[2] = tail[3];
  serial[3] = tail[4];
  return serial;
}

// Opcode, channel, four serial digits and the name's length make 7 bytes; a name of 13 characters
// fills the 20.
TBytes BuildPolycomHeader(int channel) {
  // The phones show the caller id; they take exactly 13 characters.
  const std::string callerId = gProgramName.substr(0, 13);
  TBytes h;
  h.reserve(kPolycomHeaderSize);
  h.push_back(kPolycomOpAlert);
  h.push_back(static_cast<uint8_t>(channel & 0xFF));
  for (char c : PolycomHostSerial(GetMACAddress())) h.push_back(static_cast<uint8_t>(c));
  h.push_back(static_cast<uint8_t>(callerId.size()));
  h.insert(h.end(), callerId.begin(), callerId.end());
  // A name of 5 characters ends at byte 12, and 8 zeros bring the header to its fixed size.
  h.resize(kPolycomHeaderSize, 0);
  return h;
}

TBytes BuildPolycomTransmitPacket(const TBytes& rtpPacket, TBytes& previousPayload, int channel,
                                  uint32_t sampleCount) {
  return BuildPolycomTransmitPacket(BuildPolycomHeader(channel), rtpPacket, previousPayload, sampleCount);
}

TBytes BuildPolycomTransmitPacket(const TBytes& header, const TBytes& rtpPacket, TBytes& previousPayload,
                                  uint32_t sampleCount) {
  // An invalid packet has no payload: the earlier one is still sent, and previousPayload is left
  // empty for the next call.
  const auto h = ReadRTPHeader(rtpPacket.data(), rtpPacket.size());
  return BuildPolycomTransmitPayload(header, h ? rtpPacket.data() + h->payloadoffset : nullptr,
                                     h ? h->payloadsize : 0, previousPayload, sampleCount);
}

// The header must not be empty, as its byte 0 is overwritten. With payloads of 160 bytes the first
// packet has 20 + 6 + 160 = 186 bytes and the following ones 346.
TBytes BuildPolycomTransmitPayload(const TBytes& header, const uint8_t* payload, size_t size,
                                   TBytes& previousPayload, uint32_t sampleCount) {
  TBytes p = header;
  p[0] = kPolycomOpTransmit;
  p.push_back(kPolycomCodecG711U);
  p.push_back(0x6F);
  AppendBigEndian32(p, sampleCount);
  p.insert(p.end(), previousPayload.begin(), previousPayload.end());
  // payload is not touched when size is 0, so it may be null then.
  TBytes current = size > 0 ? TBytes(payload, payload + size) : TBytes();
  p.insert(p.end(), current.begin(), current.end());
  previousPayload = std::move(current);
  return p;
}

TBytes AdjustULawPayloadGain(const TBytes& packet, int gain) {
  TBytes out = packet;
  if (const auto h = ReadRTPHeader(out.data(), out.size())) AdjustULawGain(out.data() + h->payloadoffset, h->payloadsize, gain);
  return out;
}

void AdjustULawGain(uint8_t* payload, size_t size, int gain) {
  for (size_t i = 0; i < size; ++i) payload[i] = ULawEncodeSample(ApplyGainToSample(ULawDecodeSample(payload[i]), gain));
}

bool GetNetworkInterfaces(tNetworkInterfaceList& list) {
  // Cleared first, so a failure leaves no earlier entries behind.
  list.clear();
  std::vector<net::TLocalInterface> found;
  try {
    found = net::LocalIPv4Interfaces();
  } catch (const ESocketError&) {
    return false;
  }
  for (const auto& i : found) {
    tNetworkInterface n;
    n.ipaddress = i.address;
    n.subnetmask = i.netmask;
    n.interfaceip = i.network;
    n.broadcastaddress = i.broadcast;
    n.isup = i.isUp;
    n.broadcastsupport = i.supportsBroadcast;
    n.isloopback = i.isLoopback;
    list.push_back(std::move(n));
  }
  return true;
}

void GetFirstInterfaceAddress(std::string& address) {
  tNetworkInterfaceList list;
  // The result can be ignored: after a failure the list is empty and address keeps its value.
  GetNetworkInterfaces(list);
  for (const auto& i : list) {
    if (i.isup && !i.isloopback) {
      address = i.ipaddress;
      return;
    }
  }
}

bool IsMulticastAddress(const std::string& address) {
  const size_t dot = address.find('.');
  long long first = 0;
  // Without a dot substr takes the whole text, so "230" parses here and is refused by the dot test
  // below.
  if (!TryParseInt(std::string_view(address).substr(0, dot), first)) {
    WriteLog("TRTPSend: Error retrieving first octet: " + address);
    return false;
  }
  return dot != std::string::npos && first >= 224 && first <= 239;
}

bool ResolveHostToIP(const std::string& host, std::string& ip) {
  std::optional<std::string> resolved = net::ResolveIPv4(host);
  if (!resolved) return false;
  ip = *resolved;
  return true;
}

bool IsIPv4Address(const std::string& text) {
  if (text.empty()) return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}
