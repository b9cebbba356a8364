// USB relay controllers: the table usbrelay, the relay zones, the family's
// switches, and the opening, closing and writing of the controllers through
// the process's relay driver (platform/relaydriver.h).
//
// Single mode drives one controller, the first found; multiple mode drives
// every controller of table usbrelay by serial number. Relays appear as zones
// "USB Relay n" (single) or "USB Relay <deviceid>-n" (multiple).
#pragma once

#include "devices/heldrelays.h"

#include <string>
#include <string_view>
#include <vector>

#include "devices/devicemanagerfunctions.h"
#include "playback/relaybells.h"

inline constexpr long long kUSBRelayErrDuplicate = -2101;
inline constexpr long long kUSBRelayErrEdit = -2102;
inline constexpr long long kUSBRelayErrRelay = -3001;
inline constexpr std::string_view kUSBRelayMsgDuplicate = "USB relay with same serial number already exits";
inline constexpr std::string_view kUSBRelayMsgEdit = "Unable to update USB relay controller. See logs.";
inline constexpr std::string_view kUSBRelayMsgRelayNumber = "Invalid relay number";
inline constexpr std::string_view kUSBRelayMsgWrite = "Unable to write to the USB relay controller";
inline constexpr std::string_view kUSBRelayMsgNoController = "No USB relay controller is open";
inline constexpr std::string_view kUSBRelayMsgUnknownDevice = "No USB relay controller has that device id";

// The time-outs the controllers are driven with, in ms.
inline constexpr int kUSBRelayOpenFirstTimeout = 1;
inline constexpr int kUSBRelayOpenSerialTimeout = 50000;
inline constexpr int kUSBRelayWriteTimeout = 500;

// The rows the family adds to the DEVICEMANAGER table.
const std::vector<TDeviceCommand>& USBRelayCommands();

// Opens the controllers of the current mode (multiple mode reads table
// usbrelay first); controllers opened before are closed first. False when
// single mode found no controller.
bool OpenUSBRelays();
// Closes every open controller of either mode.
void CloseUSBRelays();
// True while the single-mode controller is open.
bool USBRelaySingleOpen();

enum class TUSBRelayWrite {
  Written,
  BadRelay,       // the relay number is outside 0 to 9 (the controllers take one digit)
  NoController,   // no device id, and no single-mode controller is open
  UnknownDevice,  // no multiple-mode controller has the device id
  Failed,         // that controller did not open, or refused the write
};
// Closes (set) or opens (reset) one relay: deviceid -1 means the single-mode
// controller, another id the multiple-mode controller of that id. error gets
// a reason for every result but Written.
TUSBRelayWrite SwitchUSBRelay(int relay, int deviceid, bool set, std::string& error);

// The relay a relay zone names: "USB Relay n" (one controller) or
// "USB Relay <device>-n" (several). deviceid is -1 for the single
// controller. False when the name names none.
bool ParseRelayZone(const std::string& zonename, bool multipleControllers, int& deviceid, int& relay);

// Closes (set) or opens (reset) the relay of a bell's relay zone. The zone
// name says which controller: "USB Relay n" is relay n of the single-mode
// controller, "USB Relay <deviceid>-n" relay n of that multiple-mode
// controller. False, with the reason, when nothing was written: the
// controllers are switched off, the name names no relay, or its controller
// is missing, not open or refused the command.
bool SwitchUSBRelayZone(const std::string& zonename, bool set, std::string& reason);

// A bell's pulse on the relay of a relay zone: BeginPulseUSBRelayZone
// closes the relay and notes it as held by a bell (devices/heldrelays.h);
// EndPulseUSBRelayZone opens it and drops the note. False, with the reason,
// when nothing was written; EndPulse also when the relay was opened already
// because the controllers were switched off.
bool BeginPulseUSBRelayZone(const std::string& zonename, std::string& reason);
bool EndPulseUSBRelayZone(const std::string& zonename, std::string& reason);
// Switches the controllers off: opens every relay a bell holds closed (one
// log line each), closes the single-mode controller and marks the
// controllers off, with no pulse beginning or ending in between.
void SwitchUSBRelaysOff();
// Opens the relays whose pulses a crash or kill cut off when the program
// last ran, once the controllers are open (switched off, they stay noted
// for the switch-on); a relay that cannot be written stays noted for the
// next try. So do the relays the steps of an alert so cut off had closed,
// whatever the switch says, each such alert named in the log and to the
// windows.
void OpenInterruptedUSBRelayPulses();

// A relay step of a running alert (run, the notification's name): closes
// (set) or opens (reset) one relay, deviceid -1 meaning the single-mode
// controller, another id the multiple-mode controller of that id. Returns
// false with a reason when the relay number is outside 0 to 9 (the
// controllers take one digit) or the controller refused the write; a device
// id that matches no open controller writes nothing and returns true. A
// relay it closes is noted as the alert's until one of its steps opens it,
// the run ends, or OpenUSBAlertRelays opens it.
bool WriteAlertUSBRelay(int relay, int deviceid, bool set, const std::string& zonename, const std::string& alertname,
                        uint64_t run, std::string& error);
// The run ended by itself: its notes go, its relays stay as its steps left
// them. The run was cut off (the server stops): its closed relays open.
void ForgetUSBAlertRelays(uint64_t run);
// A run cut short by another start: its notes go on to the run that cut it.
void HandOverUSBAlertRelays(uint64_t from, uint64_t to, const std::string& alertname);
void OpenUSBAlertRelays(uint64_t run, const std::string& why);
// A stop that found no alert running: the relays an alert a kill or power
// cut ended had closed, and the start could not open, are tried again.
TCutOffAlerts OpenCutOffUSBAlertRelays();

// What the server host plugs into bell playback for relay bells.
class TUSBRelayBellSwitch final : public TBellRelaySwitch {
 public:
  bool SwitchZoneRelay(const std::string& zonename, bool close, std::string& reason) override {
    return SwitchUSBRelayZone(zonename, close, reason);
  }
  bool BeginPulse(const std::string& zonename, std::string& reason) override {
    return BeginPulseUSBRelayZone(zonename, reason);
  }
  bool EndPulse(const std::string& zonename, std::string& reason) override {
    return EndPulseUSBRelayZone(zonename, reason);
  }
};
