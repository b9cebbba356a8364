/*
 * Answers the console's USB relay commands and carries relay writes from commands, bells and
 * alerts down to one function, SwitchUSBRelayLogged, which picks an open handle and sends the
 * driver a short text. OpenUSBRelays fills either gSingleHandle or the list USBRelayDevices,
 * depending on the mode setting, and CloseLocked empties both; gRelayLock covers opening, closing
 * and writing. Commands that change table usbrelay end by reopening, so the list in memory follows
 * the table. Bell pulses and alert steps go through the held-relay functions, which note the relay
 * and call back into the writers defined here.
 */
#include "devices/usbrelayfunctions.h"

#include <cctype>
#include <climits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/addresstext.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "playback/relaybells.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "devices/heldrelays.h"
#include "platform/relaydriver.h"

namespace {

const std::string kLogPrefix = "DeviceManagerFunctions: ";

// Guards the single handle and every write: the alert thread and the
// commands share the controllers.
std::mutex gRelayLock;
// Null means that no single-mode controller is open. It is also null after a multiple-mode open,
// because OpenUSBRelays closes both modes first and then fills only the list.
TRelayHandle gSingleHandle = nullptr;

// A failed open can come back as -1 cast to a pointer instead of null. OpenUSBRelays turns that
// value into null, so the rest of the code needs only the null test.
bool IsAllOnes(TRelayHandle h) { return reinterpret_cast<std::uintptr_t>(h) == ~std::uintptr_t{0}; }

// Closes both modes' handles; caller holds gRelayLock.
void CloseLocked(TRelayDriver& driver) {
  // An error while closing is swallowed so that one failing controller does not keep the others
  // open. The handle is cleared either way, so a second call closes nothing twice.
  if (gSingleHandle) {
    try {
      driver.Close(gSingleHandle);
    } catch (...) {
    }
    gSingleHandle = nullptr;
  }
  // A closed handle is cleared at once, so no later write reaches a freed controller.
  USBRelayDevices.With([&](std::vector<TMultipleRelayDevice>& list) {
    // Only the handles go; the entries keep their ids and serial numbers. A write after a close
    // therefore finds the device and reports that it is not open, rather than an unknown device
    // id.
    for (TMultipleRelayDevice& d : list) {
      if (!d.handle) continue;
      try {
        driver.Close(d.handle);
      } catch (...) {
      }
      d.handle = nullptr;
    }
  });
}

// Controllers start at index 1, and loops over this list rely on that. A failed query returns just
// the spare entry, which reads as no controllers, so size() - 1 is the number of controllers and
// cannot wrap below zero.
std::vector<TMultipleRelayDevice> ReadControllers() {
  std::vector<TMultipleRelayDevice> list(1);  // entry 0 is spare
  TThreadDB db;
  TQuery q("select deviceid,serialnumber,relaycount from usbrelay order by deviceid;");
  if (!db.DBRunQuery(q)) return list;
  for (q.First(); !q.Eof(); q.Next()) {
    TMultipleRelayDevice d;
    d.deviceid = static_cast<int32_t>(q.FieldByName("deviceid").AsInteger());
    d.serialnumber = q.FieldByName("serialnumber").AsString();
    d.relaycount = static_cast<int32_t>(q.FieldByName("relaycount").AsInteger());
    list.push_back(std::move(d));
  }
  return list;
}

// A whole decimal number, or nothing.
std::optional<long long> Integer(const std::string& text) {
  long long v = 0;
  if (!TryParseInt(text, v)) return std::nullopt;
  return v;
}

// For parameters a command cannot do without: the exception leaves the command before it has
// written anything. The quoted text is cut to 40 characters so that a long parameter cannot swell
// the message.
long long IntegerOrThrow(const std::string& text, std::string_view what) {
  const std::optional<long long> v = Integer(text);
  if (!v) throw std::runtime_error("'" + text.substr(0, 40) + "' is not a valid " + std::string(what));
  return *v;
}

// Safe to repeat for the same name, since an existing zone is left as it is. If the look-up itself
// fails nothing is inserted, because it is then unknown whether the zone exists.
void AddZone(TThreadDB& db, const std::string& name) {
  TQuery q("select zonename from zone where zonename=:zonename;");
  q.Bind("zonename", name);
  if (!db.DBRunQuery(q)) return;
  if (!q.Eof()) {
    WriteLog("ZoneManagerFunctions: Zone already exists");
    return;
  }
  WriteLog(kLogPrefix + "Adding zone: " + name);
  TQuery ins("insert into zone(zonename,enabled) values (:zonename,true);");
  ins.Bind("zonename", name);
  db.DBRunCommand(ins);
}

// Reopens the controllers without letting an exception reach the command. The commands call it
// after their database work, and a controller that does not open must not turn a saved change into
// an error; the result of OpenUSBRelays is not passed on either.
void OpenHandshake() {
  try {
    OpenUSBRelays();
  } catch (const std::exception& e) {
    WriteLog(kLogPrefix + "Error opening USB relays: " + e.what());
  }
}

void ListUSBRelayControllers(TDeviceManagerFunctions&, const TRequestReader&, std::string& retstr, TThreadDB& db) {
  WriteLog("Listing USB Relay Controller");
  TQuery q("select deviceid,serialnumber,relaycount from usbrelay order by deviceid;");
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, "Database error getting USB relay controllers. See logs.");
    return;
  }
  TResponseBuilder b;
  b.AddCount(q.RecordCount());
  for (q.First(); !q.Eof(); q.Next())
    b.AddItem("DEVICE", {{"DEVICEID", q.FieldByName("deviceid").AsString()},
                         {"SERIALNUMBER", q.FieldByName("serialnumber").AsString()},
                         {"RELAYCOUNT", q.FieldByName("relaycount").AsString()}});
  retstr = b.Text();
}

void AddUSBRelayController(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  // The text is trimmed and escaped once, before both the duplicate check and the insert, so that
  // both work with the same form of the serial number.
  const std::string serial = EscapeQuotes(std::string(TrimSpaces(doc.Param(0))));
  const long long relaycount = IntegerOrThrow(doc.Param(1), "relay count");
  WriteLog(kLogPrefix + "Adding USB Relay Controller: " + serial);
  bool duplicate = false;
  // Check and insert share one transaction. Leaving the lambda early on a duplicate only ends its
  // work, so ok cannot tell that case from an insert; the flag can.
  const bool ok = db.DBTransaction([&](TThreadDB& t) {
    if (t.DBDuplicateCheck("usbrelay", "serialnumber", serial)) {
      duplicate = true;
      return;
    }
    const std::string sql = "insert into usbrelay(serialnumber,relaycount) values (:serialnumber,:relaycount);";
    TQuery q(sql);
    q.Bind("serialnumber", serial);
    q.Bind("relaycount", relaycount);
    t.DBRunCommand(q, sql);
  });
  // Tested before ok, so that a known serial number gets its own error code instead of the general
  // exception below.
  if (duplicate) {
    retstr = StatusError(kUSBRelayErrDuplicate, kUSBRelayMsgDuplicate);
    return;
  }
  if (!ok) throw std::runtime_error("Unable to add USB relay controller. See logs.");
  OpenHandshake();
  retstr = StatusOK();
}

void EditUSBRelayController(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  doc.RequireParameters();
  const std::string deviceidText = doc.Param(0);
  const std::string serial = EscapeQuotes(std::string(TrimSpaces(doc.Param(1))));
  const long long relaycount = IntegerOrThrow(doc.Param(2), "relay count");
  WriteLog(kLogPrefix + "Editing USB Relay Controller Device: " + deviceidText.substr(0, 40) + " : " + serial);
  retstr = StatusOK();
  // Unlike the relay count, a device id that is not a number does not throw. It skips the update
  // and ends in the same edit error as an update that failed.
  const std::optional<long long> deviceid = Integer(deviceidText);
  bool ok = false;
  if (deviceid) {
    TQuery q("update usbrelay set serialnumber=:serialnumber,relaycount=:relaycount where deviceid=:deviceid;");
    q.Bind("serialnumber", serial);
    q.Bind("relaycount", relaycount);
    q.Bind("deviceid", *deviceid);
    ok = db.DBRunCommand(q);
  }
  if (!ok) retstr = StatusError(kUSBRelayErrEdit, kUSBRelayMsgEdit);
  OpenHandshake();
}

void RemoveUSBRelayController(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                              TThreadDB& db) {
  doc.RequireParameters();
  const long long deviceid = IntegerOrThrow(doc.Param(0), "device id");
  WriteLog(kLogPrefix + "Removing USB relay controller: " + std::to_string(deviceid));
  TQuery zones("select zoneid from zone where zonename like :prefix");
  // The dash after the id keeps other controllers out: for id 3 the pattern is "USB Relay 3-%",
  // which matches "USB Relay 3-0" but not "USB Relay 31-0".
  zones.Bind("prefix", "USB Relay " + std::to_string(deviceid) + "-%");
  if (db.DBRunQuery(zones)) {
    for (zones.First(); !zones.Eof(); zones.Next()) {
      const int64_t zoneid = zones.FieldByName("zoneid").AsInteger();
      // The bells go before their zone, so no schedule item is left pointing at a zone that has
      // been deleted.
      TQuery bells("delete from scheduleitem where zoneid=:zoneid;");
      bells.Bind("zoneid", zoneid);
      db.DBRunCommand(bells);
      TQuery zone("delete from zone where zoneid=:zoneid;");
      zone.Bind("zoneid", zoneid);
      db.DBRunCommand(zone);
    }
  }
  TQuery q("delete from usbrelay where deviceid=:deviceid");
  q.Bind("deviceid", deviceid);
  db.DBRunCommand(q);
  // Must follow the delete: reopening closes all handles and reads the table again, so the removed
  // controller is closed and not opened anew.
  OpenHandshake();
  retstr = StatusOK();
}

void AddUSBRelayZones(TDeviceManagerFunctions&, const TRequestReader&, std::string&, TThreadDB& db) {
  TQuery q("select deviceid,relaycount from usbrelay order by deviceid");
  if (!db.DBRunQuery(q)) return;
  for (q.First(); !q.Eof(); q.Next()) {
    const std::string id = q.FieldByName("deviceid").AsString();
    // A count of 8 gives eight zones and any other value gives four. Numbering starts at 0, so
    // controller 2 with four relays gets "USB Relay 2-0" to "USB Relay 2-3". Running the command
    // again adds only the zones that are not there yet.
    const int relays = q.FieldByName("relaycount").AsInteger() == 8 ? 8 : 4;
    for (int n = 0; n < relays; ++n) AddZone(db, "USB Relay " + id + "-" + std::to_string(n));
  }
}

// Moves the bells of single-mode zones to the zones of controller 1 and then deletes the old
// zones. The new zones have to exist beforehand (ADDUSBRELAYZONES makes them), because a bell
// whose new zone is not found is deleted.
void UpdateUSBRelayZonesToMultiple(TDeviceManagerFunctions&, const TRequestReader&, std::string&, TThreadDB& db) {
  TQuery zones("select zoneid,zonename from zone where zonename like :usbrelay and zonename not like :dashes");
  zones.Bind("usbrelay", "%USB Relay%");
  zones.Bind("dashes", "%-%");
  if (!db.DBRunQuery(zones)) return;
  for (zones.First(); !zones.Eof(); zones.Next()) {
    const int64_t zoneid = zones.FieldByName("zoneid").AsInteger();
    const std::string zonename = zones.FieldByName("zonename").AsString();
    TQuery bells("select scheduleitemid from scheduleitem where zoneid=:zoneid");
    bells.Bind("zoneid", zoneid);
    bool hadBells = false;
    if (db.DBRunQuery(bells)) {
      for (bells.First(); !bells.Eof(); bells.Next()) {
        hadBells = true;
        const int64_t itemid = bells.FieldByName("scheduleitemid").AsInteger();
        TQuery target("select zoneid,zonename from zone where zonename=:zonename");
        // Only the last character of the old name is kept: "USB Relay 3" becomes "USB Relay 1-3".
        // The test for an empty name keeps size() - 1 from wrapping to a huge position, on which
        // substr would throw.
        target.Bind("zonename", "USB Relay 1-" + zonename.substr(zonename.empty() ? 0 : zonename.size() - 1));
        if (!db.DBRunQuery(target)) continue;
        if (target.Eof()) {
          TQuery del("delete from scheduleitem where scheduleitemid=:id");
          del.Bind("id", itemid);
          db.DBRunCommand(del);
        } else {
          TQuery move("update scheduleitem set zoneid=:zoneid where scheduleitemid=:id");
          move.Bind("zoneid", target.FieldByName("zoneid").AsInteger());
          move.Bind("id", itemid);
          db.DBRunCommand(move);
        }
      }
    }
    // Bells that were moved carry the new zoneid by now, so this delete does not touch them. It
    // clears what still hangs on the old zone before the zone itself goes.
    if (hadBells) {
      TQuery rest("delete from scheduleitem where zoneid=:zoneid");
      rest.Bind("zoneid", zoneid);
      db.DBRunCommand(rest);
    }
    TQuery zone("delete from zone where zoneid=:zoneid");
    zone.Bind("zoneid", zoneid);
    db.DBRunCommand(zone);
  }
}

void ToggleUSBRelayController(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  if (doc.Param(0) == "TRUE") {
    WriteLog(kLogPrefix + "USB relay controller enabled");
    // The setting has to be on before the interrupted pulses are handled below, since bell relays
    // are written only while it is on.
    gSettings.SetEnableUSBRelayController(true);
    // In multiple mode the single handle is null, so this reopens the whole list. In single mode a
    // controller that is already open is left alone.
    if (!USBRelaySingleOpen()) OpenHandshake();
    // Comes after the opening, because relays left closed by an earlier run can be opened only
    // through an open controller.
    OpenInterruptedUSBRelayPulses();
    gZonesVisible = true;
  } else {
    WriteLog(kLogPrefix + "USB relay controller disabled");
    // This call also clears the setting, in step with the held relays. Clearing it here beforehand
    // would make WriteHeldRelay refuse to open them.
    SwitchUSBRelaysOff();
    // Zones serve the other outputs as well, so they stay visible while at least one of those is
    // enabled.
    gZonesVisible = gSettings.EnableNetworkAudio() || gSettings.EnableBarix() || gSettings.EnablePCClients() ||
                    gSettings.EnablePhone() || gSettings.EnableSIPDest();
  }
  SaveServerSettings();
  retstr = StatusOK();
}

void ToggleMultipleUSBRelayControllers(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr,
                                       TThreadDB&) {
  retstr = StatusOK();
  const bool on = doc.Param(0) == "TRUE";
  WriteLog(kLogPrefix + (on ? "Multiple USB relay support enabled" : "Multiple USB relay support disabled"));
  // The new mode is stored first because OpenUSBRelays reads it to choose what to open. The close
  // covers both modes, so the handles of the old mode go although the setting already names the
  // new one.
  gSettings.SetEnableMultipleUSBRelays(on);
  SaveServerSettings();
  CloseUSBRelays();
  OpenHandshake();
}

void SetUSBRelayType(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  const std::string value(TrimSpaces(doc.Param(0)));
  gSettings.SetUSBRelayControllerType(value);
  WriteLog(kLogPrefix + "Setting USB Relay Type - " + value.substr(0, 40));
  SaveServerSettings();
  retstr = StatusOK();
}

// SETUSBRELAY and RESETUSBRELAY.
void SwitchRelay(const TRequestReader& doc, std::string& retstr, bool set) {
  // -1 stands for the single-mode controller and applies when the command carries no device id.
  // The upper bound 0x7fffffff below makes the cast to int lossless.
  int deviceid = -1;
  if (doc.ParamCount() >= 2) {
    const std::optional<long long> id = Integer(doc.Param(1));
    if (id && *id >= 0 && *id <= 0x7fffffff) {
      deviceid = static_cast<int>(*id);
    } else {
      WriteLog("DeviceManagerFunctions - Device ID error");
    }
  }
  const std::optional<long long> relay = Integer(doc.Param(0));
  // Checked before the cast to int, so a huge number cannot shrink into a valid relay. "12" ends
  // here with the relay number message and never reaches the driver.
  if (!relay || *relay < 0 || *relay > 9) {
    WriteLog(set ? "TDeviceManagerFunctions: Error getting relay number:" + doc.Param(0).substr(0, 40)
                 : "DeviceManagerFunctions: Error setting relay");
    retstr = StatusError(kUSBRelayErrRelay, kUSBRelayMsgRelayNumber);
    return;
  }
  std::string error;
  const TUSBRelayWrite r = SwitchUSBRelay(static_cast<int>(*relay), deviceid, set, error);
  if (r == TUSBRelayWrite::Written) {
    retstr = StatusOK();
    return;
  }
  WriteLog(set ? "TDeviceManagerFunctions: Error getting relay number:" + error
               : "DeviceManagerFunctions: Error setting relay");
  // The console is told that nothing switched, and why.
  switch (r) {
    // These results share one error code and differ only in their text. The default stands for a
    // controller that is not open or refused the write; a bad relay number was already turned away
    // above.
    case TUSBRelayWrite::NoController: retstr = StatusError(kUSBRelayErrRelay, kUSBRelayMsgNoController); break;
    case TUSBRelayWrite::UnknownDevice: retstr = StatusError(kUSBRelayErrRelay, kUSBRelayMsgUnknownDevice); break;
    default: retstr = StatusError(kUSBRelayErrRelay, kUSBRelayMsgWrite); break;
  }
}

void SetUSBRelay(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  SwitchRelay(doc, retstr, true);
}

void ResetUSBRelay(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB&) {
  SwitchRelay(doc, retstr, false);
}

// Goes by the players assigned to the zone, not by the zone's own name: one player whose name
// starts with "USB Relay" is enough. A failed query answers "False".
void IsUSBRelayZone(TDeviceManagerFunctions&, const TRequestReader& doc, std::string& retstr, TThreadDB& db) {
  TQuery q(
      "SELECT zp.playername from zoneplayer zp, zone z where z.zonename=:zonename and zp.playername like 'USB "
      "Relay%' and zp.zoneid=z.zoneid;");
  q.Bind("zonename", EscapeQuotes(doc.Param(0)));
  const bool found = db.DBRunQuery(q) && !q.Eof();
  retstr = StatusElement("0", {{"ISUSBRELAY", found ? "True" : "False"}});
}

}  // namespace

bool OpenUSBRelays() {
  const std::shared_ptr<TRelayDriver> driver = GetRelayDriver();
  const bool multiple = gSettings.EnableMultipleUSBRelays();
  std::vector<TMultipleRelayDevice> list;
  // The table is read before the lock is taken, so relay writes do not wait for the database. They
  // do wait while the controllers are closed and opened below.
  if (multiple) list = ReadControllers();
  std::lock_guard<std::mutex> g(gRelayLock);
  // Both modes are closed whatever the current one is, since the setting may have changed after
  // the last open.
  CloseLocked(*driver);
  if (!multiple) {
    WriteLog("Opening USB relay interface");
    // An exception from the driver counts as no controller found: the caller sees false, not the
    // exception.
    try {
      gSingleHandle = driver->OpenFirst(kUSBRelayOpenFirstTimeout);
    } catch (...) {
      gSingleHandle = nullptr;
      return false;
    }
    return gSingleHandle != nullptr;
  }
  WriteLog("Initializing " + std::to_string(list.size() - 1) + " USB relay controllers");
  for (std::size_t i = 1; i < list.size(); ++i) {
    TMultipleRelayDevice& d = list[i];
    WriteLog("Opening relay: " + d.serialnumber);
    try {
      d.handle = driver->OpenBySerial(d.serialnumber, kUSBRelayOpenSerialTimeout);
    } catch (const std::exception& e) {
      WriteLog("Error opening relay: " + d.serialnumber + ": " + e.what());
      d.handle = nullptr;
    }
    // One controller that fails does not stop the others. It stays in the list with a null handle,
    // so a later write names it as not open. After an exception the handle is null too, so this
    // line is logged in addition to the one above.
    if (!d.handle || IsAllOnes(d.handle)) {
      WriteLog("Error opening relay: " + d.serialnumber);
      d.handle = nullptr;
    }
  }
  // The list is put in place only when each handle is settled. The one it replaces had its handles
  // closed by CloseLocked, so none is lost. The result is true however many controllers opened.
  USBRelayDevices.Set(std::move(list));
  return true;
}

void CloseUSBRelays() {
  const std::shared_ptr<TRelayDriver> driver = GetRelayDriver();
  std::lock_guard<std::mutex> g(gRelayLock);
  CloseLocked(*driver);
}

// Takes gRelayLock, which is not recursive, so it must not be called by code that already holds
// it. The answer can be outdated once the lock is released; writers therefore test the handle
// again under their own lock.
bool USBRelaySingleOpen() {
  std::lock_guard<std::mutex> g(gRelayLock);
  return gSingleHandle != nullptr;
}

namespace {

// The relay commands' and steps' switch; commandLines: with the log lines of
// SETUSBRELAY and RESETUSBRELAY (a bell logs its own).
TUSBRelayWrite SwitchUSBRelayLogged(int relay, int deviceid, bool set, std::string& error, bool commandLines) {
  if (relay < 0 || relay > 9) {
    error = "relay number " + std::to_string(relay) + " is outside 0 to 9";
    return TUSBRelayWrite::BadRelay;
  }
  // The command is two letters and the relay digit: relay 3 gives "sk3" to close and "rk3" to
  // open. The range check above keeps the number to a single digit.
  const std::string text = (set ? "sk" : "rk") + std::to_string(relay);
  const std::shared_ptr<TRelayDriver> driver = GetRelayDriver();
  // Held from the look-up to the end of the write. CloseLocked needs the same lock, so the handle
  // copied out of the list cannot be closed before the driver is done with it.
  std::lock_guard<std::mutex> g(gRelayLock);
  TRelayHandle handle = nullptr;
  if (deviceid != -1) {
    if (set && commandLines)
      WriteLog("DeviceManagerFunctions - Setting relay: " + std::to_string(relay) + " Device: " +
               std::to_string(deviceid));
    std::string serial;
    bool found = false;
    USBRelayDevices.With([&](const std::vector<TMultipleRelayDevice>& list) {
      // Starts at 1 because entry 0 is spare and must not match an id. The first entry with the id
      // wins.
      for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[i].deviceid != deviceid) continue;
        found = true;
        handle = list[i].handle;
        serial = list[i].serialnumber;
        break;
      }
    });
    if (!found) {
      error = "no USB relay controller has device id " + std::to_string(deviceid);
      return TUSBRelayWrite::UnknownDevice;
    }
    if (commandLines) {
      if (set) WriteLog("DeviceManagerFunctions - Sending command to set relay: " + serial);
      else WriteLog("DeviceManagerFunctions - Resetting relay " + std::to_string(relay));
    }
    if (!handle) {
      error = "controller " + serial + " is not open";
      return TUSBRelayWrite::Failed;
    }
  } else {
    if (!gSingleHandle) {
      error = "no USB relay controller is open";
      return TUSBRelayWrite::NoController;
    }
    if (commandLines)
      WriteLog((set ? "DeviceManagerFunctions - Setting relay " : "DeviceManagerFunctions - Resetting relay ") +
               std::to_string(relay));
    handle = gSingleHandle;
  }
  try {
    // Written means only that the driver returned without an exception; the relay's state is not
    // read back.
    driver->Write(handle, text, kUSBRelayWriteTimeout);
  } catch (const std::exception& e) {
    error = e.what();
    return TUSBRelayWrite::Failed;
  }
  return TUSBRelayWrite::Written;
}

// A whole number with blanks around it, as zone names are typed.
bool ParseBlankedInt(std::string_view text, int& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  long long v = 0;
  // The range is tested before the cast, and value stays untouched on failure.
  if (!TryParseInt(text, v) || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

// The variant that logs as the commands do. Alert steps come through here as well, while bells and
// the opening of held relays use the quiet form.
TUSBRelayWrite SwitchUSBRelay(int relay, int deviceid, bool set, std::string& error) {
  return SwitchUSBRelayLogged(relay, deviceid, set, error, true);
}

bool ParseRelayZone(const std::string& zonename, bool multipleControllers, int& deviceid, int& relay) {
  // The last character is the relay, which limits it to 0 to 9. The cast matters because isdigit
  // is undefined for negative char values, as letters outside ASCII can have. relay may be set
  // even when the result is false.
  if (zonename.empty() || !std::isdigit(static_cast<unsigned char>(zonename.back()))) return false;
  relay = zonename.back() - '0';
  if (!multipleControllers) {
    deviceid = -1;
    return true;
  }
  const std::size_t dash = zonename.rfind('-');
  if (zonename.size() <= kRelayBellZonePrefix.size() || dash == std::string::npos ||
      dash < kRelayBellZonePrefix.size() - 1)
    return false;
  // Starts one character before the end of the prefix, on its blank, which ParseBlankedInt trims:
  // in "USB Relay 12-3" the text from 9 up to the dash at 12 is " 12", so device 12, relay 3. A
  // name typed without that blank parses too. The test above keeps dash - from from going below
  // zero.
  const std::size_t from = kRelayBellZonePrefix.size() - 1;
  return ParseBlankedInt(std::string_view(zonename).substr(from, dash - from), deviceid);
}

namespace {

// The relay a bell's zone names: deviceid -1 for the single controller.
// pulse: a pulse's, whose writes look whether the controllers are on under
// the held list's lock.
bool BellZoneRelay(const std::string& zonename, int& deviceid, int& relay, std::string& reason, bool pulse = false) {
  if (!pulse && !gSettings.EnableUSBRelayController()) {
    reason = "USB relay controllers are switched off";
    return false;
  }
  // The name alone says the mode: one relay digit after the prefix, or a
  // controller id, "-" and one relay digit.
  const bool prefixed = IsRelayBellZone(zonename);
  const std::string rest = prefixed ? zonename.substr(kRelayBellZonePrefix.size()) : std::string();
  const bool multiple = rest.find('-') != std::string::npos;
  deviceid = -1;
  relay = 0;
  // Stricter than ParseRelayZone, which looks only at the last digit in single mode: "USB Relay
  // 12" has two characters after the prefix and no dash, so it is refused instead of switching
  // relay 2. A negative id is refused because -1 would be taken for the single-mode controller.
  const bool named = prefixed && (multiple ? rest.size() >= 3 && rest[rest.size() - 2] == '-' : rest.size() == 1) &&
                     ParseRelayZone(zonename, multiple, deviceid, relay) && (!multiple || deviceid >= 0);
  if (!named) {
    reason = "the zone name names no relay";
    return false;
  }
  return true;
}

}  // namespace

bool SwitchUSBRelayZone(const std::string& zonename, bool set, std::string& reason) {
  int deviceid = -1, relay = 0;
  // Writes straight to the controller and notes nothing in the held list, unlike the two pulse
  // functions.
  if (!BellZoneRelay(zonename, deviceid, relay, reason)) return false;
  return SwitchUSBRelayLogged(relay, deviceid, set, reason, false) == TUSBRelayWrite::Written;
}

namespace {

// How the held relays are written: only while the controllers are on, since
// the switch-off marks them off under the held list's lock.
bool WriteHeldRelay(const TRelayAddress& address, bool close, std::string& reason) {
  if (!gSettings.EnableUSBRelayController()) {
    reason = "USB relay controllers are switched off";
    return false;
  }
  return SwitchUSBRelayLogged(address.relay, address.deviceid, close, reason, false) == TUSBRelayWrite::Written;
}

}  // namespace

bool BeginPulseUSBRelayZone(const std::string& zonename, std::string& reason) {
  TRelayAddress address;
  if (!BellZoneRelay(zonename, address.deviceid, address.relay, reason, true)) return false;
  // The address parsed from the zone name is what ties the beginning and the end of a pulse
  // together, so both calls need a name that leads to the same relay.
  return HoldRelay(address, zonename, WriteHeldRelay, reason);
}

bool EndPulseUSBRelayZone(const std::string& zonename, std::string& reason) {
  TRelayAddress address;
  if (!BellZoneRelay(zonename, address.deviceid, address.relay, reason, true)) return false;
  return ReleaseRelay(address, WriteHeldRelay, reason);
}

void SwitchUSBRelaysOff() {
  // A bell's pulse cannot open its relay once the controllers are off.
  OpenHeldRelays("the USB relay controllers are switched off", WriteHeldRelay, [] {
    // Runs as part of OpenHeldRelays because WriteHeldRelay needs the setting on and the
    // controller open to release the relays. In multiple mode the handles stay open: the setting
    // stops the bells, while alert steps can still write.
    if (USBRelaySingleOpen()) CloseUSBRelays();
    gSettings.SetEnableUSBRelayController(false);
  });
}

namespace {

// An alert opens its relays as its steps write them: whether or not the
// controllers' switch is on.
bool WriteAlertRelay(const TRelayAddress& address, bool close, std::string& reason) {
  return SwitchUSBRelayLogged(address.relay, address.deviceid, close, reason, false) == TUSBRelayWrite::Written;
}

// As an alert's relay step does: a single controller found closed is opened
// once for the writes that follow.
TRelayWriter AlertRelayOpener() {
  // Shared by all copies of the returned writer, so that together they make one attempt. Each call
  // of AlertRelayOpener starts with a fresh one.
  auto opened = std::make_shared<bool>(false);
  return [opened](const TRelayAddress& a, bool close, std::string& reason) {
    // In multiple mode the single handle stays null even after opening. Without the flag, each
    // single-mode address would close and reopen all the controllers again.
    if (a.deviceid == -1 && !USBRelaySingleOpen() && !*opened) {
      *opened = true;
      OpenUSBRelays();
    }
    return WriteAlertRelay(a, close, reason);
  };
}

}  // namespace

void OpenInterruptedUSBRelayPulses() {
  // An alert closes its relays with the controllers switched off too, so
  // what one cut off had closed is opened whatever the switch says.
  const TRelayWriter bells = gSettings.EnableUSBRelayController() ? TRelayWriter(WriteHeldRelay) : TRelayWriter();
  // An empty writer stands for bells that cannot be written while the controllers are off; their
  // pulses stay noted. The alerts' relays get a writer that works regardless and can open the
  // single controller itself.
  OpenInterruptedPulses(bells, AlertRelayOpener(), [](const std::string& text) {
    PostClientMessage(kServerNoticeObject, kServerNoticeMethod,
                      BuildEvent(kServerNoticeObject, kServerNoticeMethod, "STATUS", {{"TEXT", text}}));
  });
}

bool WriteAlertUSBRelay(int relay, int deviceid, bool set, const std::string& zonename, const std::string& alertname,
                        uint64_t run, std::string& error) {
  // SwitchAlertRelay learns only whether the write worked, so the exact result is kept here for
  // the return value. It starts as Failed, so a call that never reaches the writer counts as a
  // failure.
  TUSBRelayWrite r = TUSBRelayWrite::Failed;
  SwitchAlertRelay({deviceid, relay}, zonename, alertname, run, set,
                   [&](const TRelayAddress& a, bool close, std::string& reason) {
                     r = SwitchUSBRelay(a.relay, a.deviceid, close, reason);
                     return r == TUSBRelayWrite::Written;
                   },
                   error);
  // A relay that no controller stands for switches nothing, as it always did.
  return r == TUSBRelayWrite::Written || r == TUSBRelayWrite::NoController || r == TUSBRelayWrite::UnknownDevice;
}

void ForgetUSBAlertRelays(uint64_t run) { ForgetAlertRelays(run); }

void HandOverUSBAlertRelays(uint64_t from, uint64_t to, const std::string& alertname) {
  HandOverAlertRelays(from, to, alertname);
}

// Uses the plain writer, which does not try to open a closed controller, unlike the cut-off case
// below.
void OpenUSBAlertRelays(uint64_t run, const std::string& why) { OpenAlertRelays(run, why, WriteAlertRelay); }

// The single controller may not have opened at the start, so this writer tries to open it once
// before giving up on a relay.
TCutOffAlerts OpenCutOffUSBAlertRelays() { return OpenCutOffAlertRelays(AlertRelayOpener()); }

const std::vector<TDeviceCommand>& USBRelayCommands() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. A new command needs a handler with the same parameters and a row here.
  static const std::vector<TDeviceCommand> table = {
      {"LISTUSBRELAYCONTROLLERS", &ListUSBRelayControllers},
      {"ADDUSBRELAYCONTROLLER", &AddUSBRelayController},
      {"EDITUSBRELAYCONTROLLER", &EditUSBRelayController},
      {"REMOVEUSBRELAYCONTROLLER", &RemoveUSBRelayController},
      {"ADDUSBRELAYZONES", &AddUSBRelayZones},
      {"UPDATEUSBRELAYZONESTOMULTIPLE", &UpdateUSBRelayZonesToMultiple},
      {"TOGGLEUSBRELAYCONTROLLER", &ToggleUSBRelayController},
      {"TOGGLEMULTIPLEUSBRELAYCONTROLLERS", &ToggleMultipleUSBRelayControllers},
      {"SETUSBRELAYTYPE", &SetUSBRelayType},
      {"SETUSBRELAY", &SetUSBRelay},
      {"RESETUSBRELAY", &ResetUSBRelay},
      {"ISUSBRELAYZONE", &IsUSBRelayZone},
  };
  return table;
}
