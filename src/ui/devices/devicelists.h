// The device manager's lists: one DEVICEMANAGER list command per device
// family, read into records by attribute position (the order the server's
// list handlers write them in), and the rules the grids follow. Plain
// functions without a window, so they are tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TPCClientRecord {
  std::string name, connected;
  bool operator==(const TPCClientRecord&) const = default;
};
struct TBarixRecord {
  std::string name, ipaddress, connected;
  bool barionetmonitor = false;
  int barionetport = 0;
  bool operator==(const TBarixRecord&) const = default;
};
struct TMultiCastRecord {
  std::string name, ipaddress;
  int polycomchannel = 0;
  int multicastid = 0;
  bool operator==(const TMultiCastRecord&) const = default;
};
struct TLocalSipExtRecord {
  std::string extension, status;
  bool operator==(const TLocalSipExtRecord&) const = default;
};
struct TSIPDestExtRecord {
  std::string extension, name, zone;
  bool operator==(const TSIPDestExtRecord&) const = default;
};
struct TCiscoPhoneRecord {
  std::string phonename, phoneip, phoneextension;
  bool operator==(const TCiscoPhoneRecord&) const = default;
};
struct TCiscoZoneRecord {
  std::string zonename, multicastaddress;
  int multicastport = 0;
  bool operator==(const TCiscoZoneRecord&) const = default;
};
struct TUSBRelayRecord {
  int deviceid = 0;
  std::string serialnumber;
  int relaycount = 0;
  bool operator==(const TUSBRelayRecord&) const = default;
};
struct TDTMFRecord {
  std::string name, dtmfdigits, phonenumber, serialnumber;
  bool operator==(const TDTMFRecord&) const = default;
};
struct TPlayerRecord {
  std::string id, name, status;
  bool operator==(const TPlayerRecord&) const = default;
};

// The request of a list command: no PARAMETERS element.
std::string ListRequest(std::string_view command);

// One list reply read as entries of attribute texts by position.
struct TListReply {
  bool matches = false;  // the reply answers this command
  bool error = false;    // ... with an error status
  bool countRead = false;
  std::vector<std::vector<std::string>> entries;  // at most the count (all when none), only those present
};
TListReply ReadListReply(std::string_view reply, std::string_view command);

// A whole number, or 0 (and false) when the text is none.
int NumberOr0(std::string_view text, bool* ok = nullptr);
// The Boolean texts the server writes ("True"/"False", "-1"/"0", "1").
bool BoolText(std::string_view text);

// Entry to record, by position.
TPCClientRecord PCClientFrom(const std::vector<std::string>& e);
TBarixRecord BarixFrom(const std::vector<std::string>& e);
// A channel or id that is no number becomes 0 and the log says which.
TMultiCastRecord MultiCastFrom(const std::vector<std::string>& e);
TLocalSipExtRecord LocalSipFrom(const std::vector<std::string>& e);
TSIPDestExtRecord SIPDestFrom(const std::vector<std::string>& e);
TCiscoPhoneRecord CiscoPhoneFrom(const std::vector<std::string>& e);
TCiscoZoneRecord CiscoZoneFrom(const std::vector<std::string>& e);
TUSBRelayRecord USBRelayFrom(const std::vector<std::string>& e);
TDTMFRecord DTMFFrom(const std::vector<std::string>& e);
TPlayerRecord PlayerFrom(const std::vector<std::string>& e);

template <class R, class F>
std::vector<R> RecordsFrom(const TListReply& reply, F from) {
  std::vector<R> out;
  for (const auto& e : reply.entries) out.push_back(from(e));
  return out;
}

// The first cell of a SIP destination's row: the extension, with "-" and
// the zone when it belongs to one (the server splits it there again).
std::string SIPDestKey(const TSIPDestExtRecord& r);
