#include "sip/sipsettingsfunctions.h"

#include <optional>
#include <stdexcept>

#include "core/addresstext.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "devices/sipalertmonitorhooks.h"
#include "sip/sipextension.h"
#include "sip/sipdestmanager.h"
#include "platform/platformlog.h"

namespace {

std::optional<int> IntIn(const std::string& text, long long low, long long high) {
  long long v = 0;
  if (!TryParseInt(text, v) || v < low || v > high) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<int> Int32(const std::string& text) { return IntIn(text, -2147483648LL, 2147483647LL); }

std::optional<bool> Bool(const std::string& text) {
  bool v = false;
  if (!TryTextToBool(text, v)) return std::nullopt;
  return v;
}

// The refusal of a domain no registrar would read in a REGISTER's address;
// empty when it may be stored (an empty domain is none).
std::string DomainRefusal(const std::string& domain) {
  if (HasBlank(domain)) return StatusError(kSIPErrDomainBlank, kSIPMsgDomainBlank);
  if (!domain.empty() && !IsIPv4OrHostName(domain)) return StatusError(kSIPErrDomainBlank, kSIPMsgDomainNoHost);
  return {};
}

// Local extensions: server settings and switch ------------------------------

void SIPSetOptions(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  WriteLog("DeviceManagerFunctions: Setting SIP options");
  // The port is checked before the allow-all flag is stored, so a refused
  // request changes nothing. Port 0 is no server's: every agent would
  // register nowhere.
  const std::optional<int> port = IntIn(doc.Param(1), 1, 65535);
  if (!port) {
    retstr = StatusError(-2003, kSIPMsgLocalServerPort);
    return;
  }
  // Read as the windows read their fields: a blank typed around the domain
  // would take every extension off the registrar, one inside it is refused.
  const std::string domain(TrimSpaces(doc.Param(4)));
  if (std::string refusal = DomainRefusal(domain); !refusal.empty()) {
    retstr = std::move(refusal);
    return;
  }
  if (const std::optional<bool> allowAll = Bool(doc.Param(2))) SIPAllowAllExt = *allowAll;
  const std::string address(TrimSpaces(doc.Param(0)));
  const bool compact = Bool(doc.Param(3)).value_or(false);
  const TServerSettings::Values now = gSettings.Snapshot();
  const bool changed = address != now.SIPServerIP || *port != now.SIPServerPort || domain != now.SIPDomain ||
                       compact != now.SIPUseCompactHeaders;
  gSettings.Update([&](TServerSettings::Values& v) {
    v.SIPServerIP = address;
    v.SIPServerPort = *port;
    v.SIPDomain = domain;
    v.SIPUseCompactHeaders = compact;
  });
  // The agents register again with the new values; a manager runs
  // afterwards even while SIP is switched off.
  if (changed) RestartSIPManager();
  SaveServerSettings();
  WriteLog("Device Manager - SIP settings updated");
  WriteLog("Device Manager - SIP server: " + CutForLog(address));
  WriteLog("Device Manager - SIP server port: " + std::to_string(*port));
  retstr = StatusOK();
}

void ToggleSIP(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  if (EscapeQuotes(doc.Param(0)) == "TRUE") {
    WriteLog("DeviceManagerFunctions: SIP enabled");
    if (!gSettings.EnableSIP()) {
      // Also replaces a manager that SIPSETOPTIONS started while SIP was off.
      RestartSIPManager();
      gSettings.SetEnableSIP(true);
      EnsureSIPAlertMonitor();
    }
  } else {
    WriteLog("DeviceManagerFunctions: SIP disabled");
    if (gSettings.EnableSIP()) {
      gSettings.SetEnableSIP(false);
      // Kept while analog-to-digital paging still feeds it: an alert started
      // there must stay stoppable.
      ReleaseSIPAlertMonitor();
      StopRunningSIPManager();
    }
  }
  SaveServerSettings();
  retstr = StatusOK();
}

// Advanced settings -----------------------------------------------------------

void SetSIPAdvancedSettings(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  doc.RequireParameters();
  const std::optional<int> pre = IntIn(doc.Param(0), 0, 10000);
  if (!pre) {
    retstr = StatusError(-3201, kSIPMsgDelay);
    return;
  }
  const std::optional<int> post = IntIn(doc.Param(1), 0, 10000);
  if (!post) {
    retstr = StatusError(-3202, kSIPMsgDelay);
    return;
  }
  const std::optional<int> packet = IntIn(doc.Param(2), 20, 100);
  if (!packet) {
    retstr = StatusError(-3203, kSIPMsgPacketSize);
    return;
  }
  const std::optional<int> rtp = IntIn(doc.Param(3), 0, 65535);
  if (!rtp) {
    retstr = StatusError(-3203, kSIPMsgRTPPort);
    return;
  }
  // The rest keep their value when their text does not convert.
  const std::optional<bool> rtcp = Bool(doc.Param(4));
  const std::optional<int> dtmf = IntIn(doc.Param(5), 0, 255);  // kept in one byte
  const std::optional<bool> early = Bool(doc.Param(6));
  const std::optional<bool> compact = Bool(doc.Param(7));
  const std::optional<int> interval = Int32(doc.Param(8));
  const std::string proxy(TrimSpaces(doc.Param(9)));
  // Seconds between NAT keep-alives, 0 for none; older clients leave it out.
  const std::optional<int> keepAlive = IntIn(doc.Param(10), 0, 3600);
  gSettings.Update([&](TServerSettings::Values& v) {
    v.SIPPREDELAY = *pre;
    v.SIPPOSTDELAY = *post;
    v.SIPPACKETSIZE = *packet;
    v.StartingRTPPort = *rtp;
    if (rtcp) v.SIPSendRTCP = *rtcp;
    if (dtmf) v.SIPDTMFFORMAT = *dtmf;
    if (early) v.UseEarlyMedia = *early;
    if (compact) v.SIPDestUseCompactHeaders = *compact;
    if (interval) v.SIPDestRegInterval = *interval;
    v.SIPDestOutboundProxy = proxy;
    if (keepAlive) v.SIPKeepAliveInterval = *keepAlive;
  });
  WriteLog("Device Manager - SIP advanced settings updated");
  retstr = StatusOK();
}

void UpdateSIPAdvancedSettings(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  doc.RequireParameters();
  WriteLog("DeviceManagerFunctions: Setting Advanced SIP options");
  // A port: not a number answers notNumber, out of range outOfRange.
  auto port = [&](std::size_t i, long long code, std::string_view notNumber,
                  std::string_view outOfRange) -> std::optional<int> {
    long long v = 0;
    if (!TryParseInt(doc.Param(i), v)) {
      retstr = StatusError(code, notNumber);
      return std::nullopt;
    }
    // Port 0 is no peer's port: every page would go nowhere.
    if (v < 1 || v > 65535) {
      retstr = StatusError(code, outOfRange);
      return std::nullopt;
    }
    return static_cast<int>(v);
  };
  const std::optional<int> pcRTP = port(1, -2004, kSIPMsgPCRTPNumber, kSIPMsgPCRTPRange);
  if (!pcRTP) return;
  const std::optional<int> pcUDP = port(2, -2005, kSIPMsgPCUDPNumber, kSIPMsgPCUDPRange);
  if (!pcUDP) return;
  const std::optional<int> barixRTP = port(4, -2006, kSIPMsgBarixRTP, kSIPMsgBarixRTP);
  if (!barixRTP) return;
  const std::optional<int> barixUDP = port(5, -2007, kSIPMsgBarixUDP, kSIPMsgBarixUDP);
  if (!barixUDP) return;
  // Read whole before anything is stored: a value that fails the command
  // leaves every setting as it was.
  const std::optional<bool> useRTP = Bool(doc.Param(0));
  if (!useRTP) throw std::runtime_error("'" + doc.Param(0).substr(0, 40) + "' is not a valid boolean value");
  const std::optional<int> pcmPort = Int32(doc.Param(6));
  if (!pcmPort) throw std::runtime_error("'" + doc.Param(6).substr(0, 40) + "' is not a valid integer value");
  // Stored out of range, it would be cut to another port at every send.
  if (*pcmPort < 1 || *pcmPort > 65535) {
    retstr = StatusError(-2007, kSIPMsgBarixPCM);
    return;
  }
  const std::string formatText = doc.Param(3);
  const int format = formatText == "ULAW" || formatText == "TRUE" ? 1 : formatText == "PCM" ? 2 : 0;
  // Seconds, 0 for none; a text that does not convert keeps the value. A
  // negative one would hang every page or call up at its first packet. A
  // page is let run at least 15 s, as the settings window lets it: shorter,
  // a caller is cut off before the first words are out.
  const std::optional<int> pageTimeout = Int32(doc.Param(7));
  if (pageTimeout && !(*pageTimeout == 0 || (*pageTimeout >= 15 && *pageTimeout <= 6000))) {
    retstr = StatusError(-2008, kSIPMsgPageTimeout);
    return;
  }
  const std::optional<int> codeTimeout = Int32(doc.Param(8));
  if (codeTimeout && *codeTimeout < 0) {
    retstr = StatusError(-2009, kSIPMsgCodeTimeout);
    return;
  }
  gSettings.Update([&](TServerSettings::Values& v) {
    v.SIPPCUseRTP = *useRTP;
    v.SIPPCRTPPort = *pcRTP;
    v.SIPPCUDPPort = *pcUDP;
    v.SIPBarixFormat = format;
    v.SIPBarixRTPPort = *barixRTP;
    v.SIPBarixUDPPort = *barixUDP;
    v.SIPBarixPCMPort = *pcmPort;
    if (pageTimeout) v.SIPPageTimeout = *pageTimeout;
    if (codeTimeout) v.SIPCodeTimeout = *codeTimeout;
  });
  SaveServerSettings();
  WriteLog("Device Manager - SIP advanced settings updated");
  retstr = StatusOK();
}

// --- the sending role: the SIP destination server and the switch of the
// SIP destination manager

void SIPDestSetOptions(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  doc.RequireParameters();
  WriteLog("DeviceManagerFunctions: Setting SIP options");
  const std::optional<int> port = IntIn(doc.Param(1), 1, 65535);
  if (!port) {
    retstr = StatusError(-2003, kSIPMsgServerPort);
    return;
  }
  const std::optional<int> delay = IntIn(doc.Param(2), 0, 20);  // seconds
  if (!delay) {
    retstr = StatusError(-2004, kSIPMsgDelaySeconds);
    return;
  }
  // Read whole before anything is stored: a request that fails leaves the
  // delay as it was too.
  const std::optional<bool> dontRegister = Bool(doc.Param(4));
  if (!dontRegister) throw std::runtime_error("'" + doc.Param(4).substr(0, 40) + "' is not a valid boolean value");
  const std::string address(TrimSpaces(doc.Param(0)));
  const std::string domain(TrimSpaces(doc.Param(3)));
  if (std::string refusal = DomainRefusal(domain); !refusal.empty()) {
    retstr = std::move(refusal);
    return;
  }
  bool changed = false;
  gSettings.Update([&](TServerSettings::Values& v) {
    changed = address != v.SIPDestServerIP || *port != v.SIPDestServerPort || domain != v.SIPDestDomain ||
              *dontRegister != v.SIPDestDontRegister;
    v.SIPDelay = *delay;
    v.SIPDestServerIP = address;
    v.SIPDestServerPort = *port;
    v.SIPDestDomain = domain;
    v.SIPDestDontRegister = *dontRegister;
  });
  // The sending extensions register again with the new server.
  if (changed) RestartSIPDestManager();
  SaveServerSettings();
  WriteLog("Device Manager - SIP destination settings updated");
  WriteLog("Device Manager - SIP destination server: " + CutForLog(address));
  WriteLog("Device Manager - SIP destination server port: " + std::to_string(*port));
  WriteLog("Device Manager - SIP destination domain: " + CutForLog(domain));
  retstr = StatusOK();
}

void ToggleSIPDestination(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  if (EscapeQuotes(doc.Param(0)) == "TRUE") {
    WriteLog("DeviceManagerFunctions: SIP Destinations Enabled");
    if (!gSettings.EnableSIPDest()) {
      // A manager SIPDESTSETOPTIONS started while the role was off goes first.
      RestartSIPDestManager();
      gSettings.SetEnableSIPDest(true);
    }
  } else {
    WriteLog("DeviceManagerFunctions: SIP Destinations Disabled");
    if (gSettings.EnableSIPDest()) {
      gSettings.SetEnableSIPDest(false);
      StopRunningSIPDestManager();
    }
  }
  SaveServerSettings();
  retstr = StatusOK();
}

}  // namespace

const std::vector<TDeviceCommand>& SIPSettingsCommands() {
  static const std::vector<TDeviceCommand> table = {
      // local extensions
      {"SIPSETOPTIONS", &SIPSetOptions},
      {"TOGGLESIP", &ToggleSIP},
      // advanced settings
      {"SETSIPADVANCEDSETTINGS", &SetSIPAdvancedSettings},
      {"UPDATESIPADVANCEDSETTINGS", &UpdateSIPAdvancedSettings},
      // the sending role
      {"SIPDESTSETOPTIONS", &SIPDestSetOptions},
      {"TOGGLESIPDESTINATION", &ToggleSIPDestination},
  };
  return table;
}
