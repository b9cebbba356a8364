#include "core/mainfunctions.h"

#include <charconv>
#include <climits>
#include <mutex>
#include <optional>
#include <semaphore>

#include "core/addresstext.h"
#include "core/asciicase.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/passwordhash.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"

std::atomic<bool> SIPAllowAllExt{false};
std::atomic<int> DATransferType{0};

namespace {

std::mutex gHooksLock;
TMainHooks gHooks;

// Runs one hook outside the lock (starting a server takes time, and a hook
// may be replaced meanwhile by a program shutting down).
void RunHook(std::function<void()> TMainHooks::*which) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(gHooksLock);
    hook = gHooks.*which;
  }
  if (hook) hook();
}

void StartWebAppServer() { RunHook(&TMainHooks::startWebAppServer); }
void StopWebAppServer() { RunHook(&TMainHooks::stopWebAppServer); }
void RegenerateBellScheduleNow() { RunHook(&TMainHooks::regenerateBellSchedule); }

using TValues = TServerSettings::Values;

std::counting_semaphore<kConcurrentPasswordChecks> gPasswordChecks(kConcurrentPasswordChecks);

std::atomic<uint64_t> gChecksDone{0};
std::atomic<int> gChecksRunning{0};
std::atomic<int> gChecksPeak{0};

bool VerifyInTurn(std::string_view stored, std::string_view password) {
  gPasswordChecks.acquire();
  struct TTurn {
    TTurn() {
      const int running = ++gChecksRunning;
      int peak = gChecksPeak.load();
      while (running > peak && !gChecksPeak.compare_exchange_weak(peak, running)) {
      }
    }
    ~TTurn() {
      --gChecksRunning;
      ++gChecksDone;
      gPasswordChecks.release();
    }
  } turn;
  return VerifyPassword(stored, password);
}

// What a name without an account is checked against: a hash made with the
// same limits as real ones, so the check takes as long.
const std::string& DecoyHash() {
  static const std::string hash = HashPassword("tolvex decoy password");
  return hash;
}

// W2DEVICENUMBER: the telephone adapter's device number; nothing sets it.
constexpr int kW2DeviceNumber = 0;

std::string TrueFalse(bool b) { return b ? "True" : "False"; }
std::string MinusOneZero(bool b) { return b ? "-1" : "0"; }
std::string Dec(long long n) { return std::to_string(n); }
std::string Real(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// GETCONFIGSETTINGS, attribute by attribute, in the order consoles read them.
// Passwords never leave the server: DAPASSWORD is always empty.
TXmlAttrs ConfigAttributes(const TValues& v) {
  const bool daEnabled = gDigitalAcousticsEnabled.load();
  return {
      {"OSTATUS", "O"},
      {"REGVERSION", Real(v.Version)},
      {"SOUNDDEVICETYPE", Dec(v.SoundDeviceType)},
      {"SOUNDDEVICE", Dec(v.SoundDevice)},
      {"AUTOSTART", TrueFalse(v.AutoStart)},
      {"ENABLENETWORKAUDIO", TrueFalse(v.EnableNetworkAudio)},
      {"ENABLEPCCLIENTS", TrueFalse(v.EnablePCClients)},
      {"ENABLEBARIX", TrueFalse(v.EnableBarix)},
      {"SERVERPORT", Dec(v.ServerPort)},
      {"ENABLEPAGINGSTATION", TrueFalse(v.EnablePagingStation)},
      {"PAGINGSTATIONLISTENPORT", Dec(v.PagingStationListenPort)},
      {"PAGINGSTATIONUDPPORT", Dec(v.PagingStationUDPPort)},
      {"SCHEDULEDAUDIOPORT", Dec(v.ScheduledAudioUDPPort)},
      {"INTERCOMUDPPORT", Dec(v.IntercomUDPPort)},
      {"USETCP", TrueFalse(v.UseTCP)},
      {"ENABLELOGGING", TrueFalse(v.EnableLogging)},
      {"EXTENDEDLOGGING", TrueFalse(v.ExtendedLogging)},
      {"BARIXUSETCP", TrueFalse(v.BarixUseTCP)},
      {"BARIXTCPPORT", Dec(v.BarixTCPPort)},
      {"BARIXUDPPORT", Dec(v.BarixUDPPort)},
      {"PCCLIENTCOMMANDPORT", Dec(v.PCClientUDPCommandPort)},
      {"CONFIGLOCATION", Dec(v.ConfigLocation)},
      {"USEMEDIAPLAYER", TrueFalse(v.UseMediaPlayer)},
      {"ENABLESOUNDCARD", TrueFalse(v.EnableSoundCard)},
      {"INTERCOMBUFFERSIZE", Dec(v.IntercomBufferSize)},
      {"BARIXUDPPING", TrueFalse(v.BarixUDPPing)},
      {"SOUNDDEVICENAME", v.SoundDeviceName},
      {"ENABLEUSBRELAYCONTROLLER", MinusOneZero(v.EnableUSBRelayController)},
      {"USBRELAYCONTROLLERTYPE", v.USBRelayControllerType},
      {"ENABLEPHONE", MinusOneZero(v.EnablePhone)},
      {"W2DEVICENUMBER", Dec(kW2DeviceNumber)},
      {"W2SERIALNUMBER", v.W2SerialNumber},
      {"W2CALLNUMBER", MinusOneZero(v.W2CallNumber)},
      {"W2PHONENUMBER", v.W2PhoneNumber},
      {"W2CONWAITTIME", MinusOneZero(v.W2ConWaitTime)},
      {"W2CONWAITSECS", Dec(v.W2ConWaitSecs)},
      {"W2PLAYWAVSECS", Dec(v.W2PlayWavSecs)},
      {"W2HANGUP", MinusOneZero(v.W2HangUp)},
      {"W2WAITDIALTONE", MinusOneZero(v.W2WaitDialTone)},
      {"ENABLEMULTIPLEUSBRELAYS", MinusOneZero(v.EnableMultipleUSBRelays)},
      {"BARIXFORMAT", Dec(v.BarixFormat)},
      {"BARIXBITRATE", Dec(v.BarixBitRate)},
      {"BARIXUSERDP", MinusOneZero(v.BarixUseRDP)},
      {"BARIXRDPPORT", Dec(v.BarixRDPPort)},
      {"WEBAPPSERVERENABLED", MinusOneZero(v.WebAppServerEnabled)},
      {"WEBAPPSERVERPORT", Dec(v.WebAppServerPort)},
      {"WEBAPPSERVERLOCAL", "false"},
      {"ENABLESIP", MinusOneZero(v.EnableSIP)},
      {"SIPSERVERIP", v.SIPServerIP},
      {"SIPSERVERPORT", Dec(v.SIPServerPort)},
      {"NOTIFSHOWBAR", MinusOneZero(v.NotifShowBar)},
      {"NOTIFENABLESIP", MinusOneZero(v.NotifEnableSIP)},
      {"NOTIFBARIXUSEDEFAULT", MinusOneZero(v.NotifBarixUseDefault)},
      {"NOTIFBARIXUSETCP", MinusOneZero(v.NotifBarixUseTCP)},
      {"NOTIFBARIXTCPPORT", Dec(v.NotifBarixTCPPort)},
      {"NOTIFBARIXUDPPORT", Dec(v.NotifBarixUDPPort)},
      {"SIPPCUSERTP", MinusOneZero(v.SIPPCUseRTP)},
      {"SIPPCUDPPORT", Dec(v.SIPPCUDPPort)},
      {"SIPPCRTPPORT", Dec(v.SIPPCRTPPort)},
      {"SIPBARIXUSERTP", "FALSE"},
      {"SIPBARIXUDPPORT", Dec(v.SIPBarixUDPPort)},
      {"SIPBARIXRTPPORT", Dec(v.SIPBarixRTPPort)},
      {"SIPDELAY", Dec(v.SIPDelay)},
      {"ENABLEMULTIPLESOUNDCARDS", MinusOneZero(v.EnableMultipleSoundCards)},
      {"SIPPREDELAY", Dec(v.SIPPREDELAY)},
      {"SIPPOSTDELAY", Dec(v.SIPPOSTDELAY)},
      {"SIPPACKETSIZE", Dec(v.SIPPACKETSIZE)},
      {"ENABLESIPDEST", MinusOneZero(v.EnableSIPDest)},
      {"ENABLEMULTICAST", MinusOneZero(v.EnableMultiCast)},
      {"SIPDESTSERVERIP", v.SIPDestServerIP},
      {"SIPDESTPORT", Dec(v.SIPDestServerPort)},
      {"BARIXPAGEPORT", Dec(v.BarixPagePort)},
      {"TIMERPRECISION", Dec(v.TimerPrecision)},
      {"ENABLEDIGITALACOUSTICS", MinusOneZero(daEnabled)},
      {"DAINTERFACE", Dec(v.DAInterface)},
      {"DAUSERNAME", v.DAUserName},
      {"DAPASSWORD", ""},
      {"DAIPADDRESS", v.DAIPAddress},
      {"DAPORT", Dec(v.DAPort)},
      {"SIPDomain", v.SIPDomain},
      {"SIPDestDomain", v.SIPDestDomain},
      {"CLOCK24", MinusOneZero(v.Clock24)},
      {"ENABLEADPAGING", MinusOneZero(v.EnableADPaging)},
      {"ADPLAYSOUNDEXT", MinusOneZero(v.ADPlaySoundExt)},
      {"ADPLAYSOUNDPAGING", MinusOneZero(v.ADPlaySoundPaging)},
      {"ADSOUNDEXT", v.ADSoundExt},
      {"ADSOUNDPAGING", v.ADSoundPaging},
      {"SIPBARIXFORMAT", Dec(v.SIPBarixFormat)},
      {"SIPBARIXPCMPORT", Dec(v.SIPBarixPCMPort)},
      {"ENABLECISCO", MinusOneZero(v.EnableCisco)},
      {"AUTHENTICATIONMODE", Dec(v.AuthenticationMode)},
      {"AUTHENTICATIONPORT", Dec(v.AuthenticationPort)},
      {"THWEBSECURITYLEVEL", Dec(v.THWebSecurityLevel)},
      {"THWEBSECURITYSERVERLIST", v.THWebSecurityServerList},
      {"ADTIMEOUTSECS", Dec(v.ADTimeoutSecs)},
      {"ENABLEANETD", MinusOneZero(v.EnableANETD)},
      {"RESCANSOUNDCARDS", MinusOneZero(v.RescanSoundCards)},
      {"SIPDESTDONTREGISTER", MinusOneZero(v.SIPDestDontRegister)},
      {"ENABLESCHEDULER", MinusOneZero(v.EnableScheduler)},
      {"DATIME", Dec(v.DATime)},
      {"DATRANSFERTYPE", Dec(DATransferType.load())},
      {"STARTINGRTPPORT", Dec(v.StartingRTPPort)},
      {"MULTICASTPACKETLENGTH", Dec(v.MulticastPacketLength)},
      {"SIPSENDRTCP", MinusOneZero(v.SIPSendRTCP)},
      {"BARIXFLUSHBUFFER", MinusOneZero(v.BarixFlushBuffer)},
      {"BARIXPACKETSIZE", Dec(v.BarixPacketSize)},
      {"BARIXLIVEFORMAT", Dec(v.BarixLiveFormat)},
      {"BARIXLIVEBITRATE", Dec(v.BarixLiveBitRate)},
      {"BARIXLIVEUSERDP", MinusOneZero(v.BarixLiveUseRDP)},
      {"BARIXLIVERDPPORT", Dec(v.BarixLiveRDPPort)},
      {"BARIXLIVEFLUSHBUFFER", MinusOneZero(v.BarixLiveFlushBuffer)},
      {"BARIXLIVEPACKETSIZE", Dec(v.BarixLivePacketSize)},
      {"SIPDTMFFORMAT", Dec(v.SIPDTMFFORMAT)},
      {"BARIXSENDUDPIFPINGFAILS", MinusOneZero(v.BarixSendUDPIfPingFails)},
      {"SIPUSEEARLYMEDIA", MinusOneZero(v.UseEarlyMedia)},
      {"SIPUSECOMPACTHEADERS", MinusOneZero(v.SIPUseCompactHeaders)},
      {"SIPDESTUSECOMPACTHEADERS", MinusOneZero(v.SIPDestUseCompactHeaders)},
      {"ENABLESTECH", MinusOneZero(v.EnableSTech)},
      {"SIPALLOWALLEXT", TrueFalse(SIPAllowAllExt.load())},
      {"SIPDestRegInterval", Dec(v.SIPDestRegInterval)},
      {"SIPNotifStopCode", v.SIPNotifStopCode},
      {"SIPNotifHangUp", MinusOneZero(v.SIPNotifHangUp)},
      {"PCMZoneCount", Dec(v.PCMZoneCount)},
      {"PCMTrunkExt", v.PCMTrunkExt},
      {"PCMSpeakers", MinusOneZero(v.PCMSpeakers)},
      {"ClientPCNotifUseUDP", MinusOneZero(v.ClientPCNotifUseUDP)},
      {"SIPPageTimeout", Dec(v.SIPPageTimeout)},
      {"SIPCodeTimeout", Dec(v.SIPCodeTimeout)},
      {"SIPDestOutboundProxy", v.SIPDestOutboundProxy},
  };
}

// Reads the i-th parameter as a Boolean or throws, naming the value.
bool RequiredBool(const TRequestReader& request, std::size_t i) {
  bool b = false;
  const std::string text = request.Param(i);
  if (!TryTextToBool(text, b)) throw EXmlRequestError("'" + text + "' is not a valid Boolean value");
  return b;
}

// The optional SETOPTIONS values: nullopt when the value is missing or
// cannot be read, and the setting keeps what it holds.
std::optional<bool> OptionalBool(const TRequestReader& request, std::size_t i) {
  bool b = false;
  if (!TryTextToBool(request.Param(i), b)) return std::nullopt;
  return b;
}

std::optional<int> OptionalInt(const TRequestReader& request, std::size_t i, long long lo, long long hi) {
  long long n = 0;
  if (!TryParseInt(request.Param(i), n) || n < lo || n > hi) return std::nullopt;
  return static_cast<int>(n);
}

// A text the settings file can hold (no line break, no NUL); nullopt when the
// attribute is missing.
std::optional<std::string> OptionalText(const TRequestReader& request, std::size_t i) {
  if (request.ParamCount() <= i) return std::nullopt;
  std::string text = request.Param(i);
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  return text;
}

// A typed name or list (a user name, the allowed addresses): read as the
// options window reads its fields, without the blanks around it, so that a
// console's ' admin ' is not stored as a user no one can log in as.
std::optional<std::string> OptionalTypedText(const TRequestReader& request, std::size_t i) {
  std::optional<std::string> text = OptionalText(request, i);
  if (text) *text = std::string(TrimSpaces(*text));
  return text;
}

// The typed texts of SETOPTIONS, by position, and how a refusal names them.
struct TOptionText {
  std::size_t index;
  const char* what;
  bool userName;
};
constexpr TOptionText kOptionTexts[] = {
    {10, "The allowed host list", false},
    {12, "The administrator's user name", true},
    {13, "The administrator's password", false},
    {15, "The user's user name", true},
    {16, "The user's password", false},
};

// The refusal of a text SETOPTIONS cannot store as sent; empty when every
// text can be. Left unchanged instead, the caller would be told OK while
// his new password or user name was never set.
std::string OptionTextRefusal(const TRequestReader& request) {
  for (const TOptionText& t : kOptionTexts) {
    if (request.ParamCount() <= t.index) continue;
    const std::string text = request.Param(t.index);
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return StatusError(kMainErrOptionText, std::string("WARNING: ") + t.what + " can not hold a line break");
    // An empty name is the setting's "none"; one of blanks is a slip.
    if (t.userName && !text.empty() && TrimSpaces(text).empty())
      return StatusError(kMainErrOptionText, std::string("WARNING: ") + t.what + " can not be blank");
  }
  return {};
}

template <class T>
void Assign(T& setting, const std::optional<T>& value) {
  if (value) setting = *value;
}

}  // namespace

const char* UserAccessText(TUserAccess access) {
  switch (access) {
    case TUserAccess::Admin: return "ADMIN";
    case TUserAccess::User: return "USER";
    case TUserAccess::None: break;
  }
  return "NONE";
}

TUserAccess UserAccessFromText(std::string_view text) {
  if (text == "ADMIN") return TUserAccess::Admin;
  if (text == "USER") return TUserAccess::User;
  return TUserAccess::None;
}

TUserAccess CheckUserLogin(std::string_view user, std::string_view password) {
  const TValues v = gSettings.Snapshot();
  if (!v.EnableLogin) return TUserAccess::Admin;
  // User names are read as every field is, without the blanks around them:
  // one stored by an older build with a trailing no-break space is still
  // the name its owner types.
  user = TrimSpaces(user);
  const bool isAdmin = user == TrimSpaces(v.AdminUser);
  const bool isUser = v.EnableUserLogin && user == TrimSpaces(v.UserUser);
  const std::string* stored = nullptr;
  TUserAccess grant = TUserAccess::None;
  if (isAdmin) {
    stored = &v.AdminPassword;
    grant = TUserAccess::Admin;
  } else if (isUser) {
    stored = &v.UserPassword;
    grant = TUserAccess::User;
  }
  if (!stored || !IsPasswordHash(*stored)) {
    VerifyInTurn(DecoyHash(), password);
    return TUserAccess::None;
  }
  if (VerifyInTurn(*stored, password)) return grant;
  // An operator account under the administrator's name.
  if (grant == TUserAccess::Admin && isUser && VerifyInTurn(v.UserPassword, password))
    return TUserAccess::User;
  return TUserAccess::None;
}

TPasswordCheckStats PasswordCheckStats() { return {gChecksDone.load(), gChecksPeak.load()}; }

std::string LoginSettingsStamp() {
  return gSettings.Read([](const TValues& v) {
    std::string stamp;
    // Each text with its length in front, so no two sets give the same stamp.
    for (const std::string* text : {&v.AdminUser, &v.AdminPassword, &v.UserUser, &v.UserPassword})
      stamp += std::to_string(text->size()) + ':' + *text;
    stamp += v.EnableLogin ? 'L' : 'l';
    stamp += v.EnableUserLogin ? 'U' : 'u';
    return stamp;
  });
}

bool TryTextToBool(std::string_view text, bool& value) {
  if (EqualsNoCase(text, "true")) {
    value = true;
    return true;
  }
  if (EqualsNoCase(text, "false")) {
    value = false;
    return true;
  }
  long long n = 0;
  if (!TryParseInt(text, n)) return false;
  value = n != 0;
  return true;
}

const TMainFunctions::Entry TMainFunctions::kCommands[] = {
    {"GETCONFIGSETTINGS", &TMainFunctions::GetConfigSettings},
    {"PINGSERVER", &TMainFunctions::PingServer},
    {"SETOPTIONS", &TMainFunctions::SetOptions},
    {"GETLOGIN", &TMainFunctions::GetLogin},
    {"USERLOGIN", &TMainFunctions::UserLogin},
    {"REQUIRELOGIN", &TMainFunctions::RequireLogin},
    {"TOGGLESCHEDULERACTIVE", &TMainFunctions::ToggleSchedulerActive},
};

const TMainFunctions::Entry* TMainFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessMainCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  RunFamilyCommand<TMainFunctions>(request, reply, db);
}

void TMainFunctions::GetConfigSettings(const TRequestReader&, std::string& reply, TThreadDB&) {
  WriteLog("MainFunctions: Getting configuration from server");
  reply = XmlElement("REPLY", ConfigAttributes(gSettings.Snapshot()));
}

void TMainFunctions::PingServer(const TRequestReader&, std::string& reply, TThreadDB&) { reply = StatusOK(); }

void TMainFunctions::GetLogin(const TRequestReader&, std::string& reply, TThreadDB&) {
  WriteLog("MainFunctions: Getting login information from server");
  const TValues v = gSettings.Snapshot();
  // Only hashes are kept, and not even those are handed out.
  reply = XmlElement("REPLY", {{"ENABLELOGIN", TrueFalse(v.EnableLogin)},
                               {"ADMINUSER", v.AdminUser},
                               {"ADMINPASSWORD", ""},
                               {"ENABLEUSERLOGIN", TrueFalse(v.EnableUserLogin)},
                               {"USERUSER", v.UserUser},
                               {"USERPASSWORD", ""}});
}

void TMainFunctions::UserLogin(const TRequestReader& request, std::string& reply, TThreadDB&) {
  reply = StatusAnswer("USERACCESS", UserAccessText(CheckUserLogin(request.Param(0), request.Param(1))));
}

void TMainFunctions::RequireLogin(const TRequestReader&, std::string& reply, TThreadDB&) {
  reply = StatusAnswer("LOGINREQUIRED", gSettings.EnableLogin() ? "TRUE" : "FALSE");
}

void TMainFunctions::ToggleSchedulerActive(const TRequestReader& request, std::string& reply, TThreadDB&) {
  request.RequireParameters();
  const bool enabled = RequiredBool(request, 0);
  gSettings.SetEnableScheduler(enabled);
  RegenerateBellScheduleNow();
  SaveServerSettings();
  reply.clear();
}

void TMainFunctions::SetOptions(const TRequestReader& request, std::string& reply, TThreadDB&) {
  // Every value is read and checked before any is applied: a refused request
  // changes nothing.
  request.RequireParameters();
  const bool enableLogging = RequiredBool(request, 0);
  const bool extendedLogging = RequiredBool(request, 1);
  long long bufferSize = 0;
  if (!TryParseInt(request.Param(2), bufferSize) || bufferSize < kMinIntercomBufferSize ||
      bufferSize > kMaxIntercomBufferSize) {
    reply = StatusError(kMainErrIntercomBufferSize, kMainMsgIntercomBufferSize);
    return;
  }
  if (std::string refusal = OptionTextRefusal(request); !refusal.empty()) {
    reply = std::move(refusal);
    return;
  }
  const std::optional<bool> webEnabled = OptionalBool(request, 3);
  const std::optional<int> webPort = OptionalInt(request, 4, 1, 65535);
  const std::optional<int> securityLevel = OptionalInt(request, 5, 0, 255);
  const std::optional<bool> notifShowBar = OptionalBool(request, 6);
  const std::optional<bool> notifUseGradient = OptionalBool(request, 7);
  const std::optional<int> timerPrecision = OptionalInt(request, 8, INT_MIN, INT_MAX);
  const std::optional<bool> clock24 = OptionalBool(request, 9);
  const std::optional<std::string> serverList = OptionalTypedText(request, 10);
  const std::optional<bool> enableLogin = OptionalBool(request, 11);
  const std::optional<std::string> adminUser = OptionalTypedText(request, 12);
  std::optional<std::string> adminPassword = OptionalText(request, 13);
  const std::optional<bool> enableUserLogin = OptionalBool(request, 14);
  const std::optional<std::string> userUser = OptionalTypedText(request, 15);
  std::optional<std::string> userPassword = OptionalText(request, 16);
  // The options window gets the passwords back empty (GETLOGIN), so an empty
  // one means "unchanged"; a new one is kept only as its hash.
  for (std::optional<std::string>* p : {&adminPassword, &userPassword}) {
    if (*p && p->value().empty()) p->reset();
    if (*p) **p = HashPassword(**p);
  }

  TValues before, after;
  bool loginLocksOut = false;
  gSettings.Update([&](TValues& v) {
    before = v;
    after = v;
    after.EnableLogging = enableLogging;
    after.ExtendedLogging = extendedLogging;
    after.IntercomBufferSize = static_cast<int>(bufferSize);
    Assign(after.WebAppServerEnabled, webEnabled);
    Assign(after.WebAppServerPort, webPort);
    Assign(after.THWebSecurityLevel, securityLevel);
    Assign(after.NotifShowBar, notifShowBar);
    Assign(after.NotifUseGradient, notifUseGradient);
    Assign(after.TimerPrecision, timerPrecision);
    Assign(after.Clock24, clock24);
    Assign(after.THWebSecurityServerList, serverList);
    Assign(after.EnableLogin, enableLogin);
    Assign(after.AdminUser, adminUser);
    Assign(after.AdminPassword, adminPassword);
    Assign(after.EnableUserLogin, enableUserLogin);
    Assign(after.UserUser, userUser);
    Assign(after.UserPassword, userPassword);
    loginLocksOut = after.EnableLogin && !IsPasswordHash(after.AdminPassword);
    if (!loginLocksOut) v = after;
  });
  if (loginLocksOut) {
    WriteLog("MainFunctions: Login not enabled: the administrator account has no password");
    reply = StatusError(kMainErrLoginWithoutPassword, kMainMsgLoginWithoutPassword);
    return;
  }

  // Switched on, the log opens now, not at the next start (nothing to do
  // when it is as it was).
  ApplyLoggingSwitch();
  // Outside the lock: stopping the service joins its connection threads, and
  // one of them may be waiting for the lock with a command of its own.
  if (after.WebAppServerEnabled && !before.WebAppServerEnabled) {
    WriteLog("Starting " + gProgramName + " service...");
    try {
      StartWebAppServer();
    } catch (const std::exception& e) {
      WriteLog(std::string("Error starting web service: ") + e.what());
    }
  } else if (!after.WebAppServerEnabled && before.WebAppServerEnabled) {
    WriteLog("Shutting down " + gProgramName + " web service...");
    try {
      StopWebAppServer();
    } catch (const std::exception& e) {
      WriteLog(std::string("Error starting web service: ") + e.what());
    }
  }
  if (after.Clock24 != before.Clock24) RegenerateBellScheduleNow();

  // A settings file that cannot be written is the command's failure: the
  // caller must not believe the options will survive a restart.
  try {
    SaveServerSettings();
  } catch (const std::exception& e) {
    std::string cause = e.what();
    if (cause.rfind("Settings: ", 0) == 0) cause.erase(0, 10);
    WriteLog("MainFunctions: options applied but not saved: " + cause);
    reply = StatusError(kMainErrOptionsNotSaved, std::string(kMainMsgOptionsNotSaved) + ": " + cause);
    return;
  }
  reply = StatusOK();
}

void SetMainHooks(TMainHooks hooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = std::move(hooks);
}
