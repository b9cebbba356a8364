// What a bell (or a notification step) can play, and the fixed item lists of
// the message devices' pages. The bell editor and the notification action
// dialog share them: the lists are the devices' own values (a colour's name,
// a transition's code is its index), so both send the same.
#pragma once

#include <QString>
#include <QStringList>

#include <string_view>

// Event types are known by their translated names; a name is compared with
// the active language's names without regard to letter case, so an item's
// place in a list does not matter to its meaning.
enum class TBellEventType {
  SoundFile,
  SoundSequence,
  RandomFile,
  BarixCommand,
  Relay,
  PlayList,
  IPRelayCommand,
  ANETDText,
  EmClockMessage,
  STechMessage,
};

struct TBellEventTypeInfo {
  TBellEventType type;
  std::string_view key;      // shared text key
  std::string_view english;  // its English text
};
const TBellEventTypeInfo (&BellEventTypes())[10];
// The translated name of a type (the shared text store).
QString BellEventTypeName(TBellEventType type);
// The type a translated name stands for; false when it is none.
bool BellEventTypeOfName(const QString& name, TBellEventType& type);

// Advanced Network Devices text.
QStringList AnetdColours();  // default "Red"
QStringList AnetdFonts();    // default "arial_bold"
inline constexpr int kAnetdDefaultSpeed = 5;
inline constexpr int kAnetdDefaultPriority = 1;

// emClock message.
QStringList EmClockColours();  // default "Red"
inline constexpr int kEmClockDefaultDuration = 5;

// S-Tech sign text; every list is sent as the chosen item's index.
QStringList STechSpeeds();       // default index 3
QStringList STechTransitions();  // 51 items, default index 2 ("Move left")
QStringList STechFonts();        // default index 1
QStringList STechColours();      // default index 1 ("Red")
inline constexpr int kSTechDefaultSpeed = 3;
inline constexpr int kSTechDefaultTransition = 2;
inline constexpr int kSTechDefaultFont = 1;
inline constexpr int kSTechDefaultColour = 1;
inline constexpr int kSTechDefaultPause = 0;
inline constexpr int kSTechDefaultDisplayLife = 5;
