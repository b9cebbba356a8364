// What the zone windows read from replies and how they judge zone names,
// apart from any widget.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

#include "ui/services/commandsender.h"

// Zones the device configuration makes and removes on its own (the sound
// card zone, the relay zones, the SIP destination and named sound card
// zones): the operator neither sees nor names them in the zone windows.
enum class TReservedZoneName { None, SoundCard, USBRelay, Device };

// The words reserved names begin with, in the active language.
struct TReservedZoneWords {
  QString soundCard = QStringLiteral("Sound Card");
  QString usbRelay = QStringLiteral("USB Relay");
};

// Which reserved kind a name belongs to. The comparison runs over each
// prefix's own length, case-sensitive, so "Soundcheck" and "usb relay 9" are
// ordinary names. The English words count in every language, since the
// server names the relay zones in English.
TReservedZoneName ReservedZoneName(const QString& name, const TReservedZoneWords& words);

// The names as a sorted list shows them: without regard to letter case,
// equal names in their given order.
QStringList SortedNames(QStringList names);

// The two runs of a LISTAVAILABLEDEVICES reply: the zone's devices, then the
// devices it may take. A run is nullopt when its count cannot be read; each
// run takes at most the elements present.
struct TDeviceLists {
  std::optional<std::vector<std::string>> assigned;
  std::optional<std::vector<std::string>> available;
};
TDeviceLists ReadDeviceLists(std::string_view reply);

// UPDATEAVAILABLEDEVICES: the zone, then PLAYERS with the count and one
// PLAYER per device after PARAMETERS.
std::string AssignDevicesRequest(const std::string& zone, const std::vector<std::string>& players);
