/*
 * Ties each bell event type to its text key and English name, and supplies the fixed item lists
 * for the message devices. Names go both ways through one table: BellEventTypeOfName runs each row
 * through BellEventTypeName and compares, so both follow the language active at the call. The
 * S-Tech lists are sent by index, so their order is part of the data and an item put in the middle
 * would shift the meaning of those after it.
 */
#include "ui/widgets/belleventtypes.h"

#include "core/dummy.h"

// The bound of ten stands in the declaration, here and on kTypes, and all three must change
// together with a new type. A row left out would be zero-filled and so read as a second SoundFile
// with an empty key.
const TBellEventTypeInfo (&BellEventTypes())[10] {
  // Static, so the returned reference stays valid after the call.
  static const TBellEventTypeInfo kTypes[10] = {
      {TBellEventType::SoundFile, "strcnsoundfile", "Sound File"},
      {TBellEventType::SoundSequence, "strcnsoundsequence", "Sound Sequence"},
      {TBellEventType::RandomFile, "strcnrandomfile", "Random File"},
      {TBellEventType::BarixCommand, "strcnbarixcommand", "Barix Command"},
      {TBellEventType::Relay, "strcnrelay", "Relay"},
      {TBellEventType::PlayList, "strcnplaylist", "Play List"},
      {TBellEventType::IPRelayCommand, "strcniprelaycommand", "IP Relay Command"},
      {TBellEventType::ANETDText, "strcnadntextmessage", "Advanced Networks Text Message"},
      {TBellEventType::EmClockMessage, "strcnemclockmessage", "emClock Message"},
      {TBellEventType::STechMessage, "strcnstechmessage", "S-Tech Text Message"},
  };
  return kTypes;
}

QString BellEventTypeName(TBellEventType type) {
  for (const TBellEventTypeInfo& t : BellEventTypes()) {
    if (t.type != type) continue;
    std::string text = TranslatedText(t.key);
    // An empty translation falls back to English, so a type in the table still gets a name to show
    // and to be found by.
    if (text.empty()) text = t.english;
    return QString::fromStdString(text);
  }
  // Reached only for a value that has no row in the table.
  return {};
}

bool BellEventTypeOfName(const QString& name, TBellEventType& type) {
  for (const TBellEventTypeInfo& t : BellEventTypes()) {
    // Matches the name as shown, English fallback included: with English names, "play list" finds
    // PlayList. Should two types share a translated name, the earlier row wins.
    if (BellEventTypeName(t.type).compare(name, Qt::CaseInsensitive) == 0) {
      type = t.type;
      return true;
    }
  }
  // type is left untouched here, so a caller must look at the result before using it.
  return false;
}

QStringList AnetdColours() {
  return {QStringLiteral("Cranberry"), QStringLiteral("Cherry"),     QStringLiteral("Red"),
          QStringLiteral("Hunter"),    QStringLiteral("Sienna"),     QStringLiteral("Terracotta"),
          QStringLiteral("Vermillion"), QStringLiteral("Olive"),     QStringLiteral("Tan"),
          QStringLiteral("Ochre"),     QStringLiteral("Pumpkin"),    QStringLiteral("Green"),
          QStringLiteral("Yellow"),    QStringLiteral("Gold"),       QStringLiteral("Orange")};
}

QStringList AnetdFonts() {
  return {QStringLiteral("arial_bold"), QStringLiteral("dotum"), QStringLiteral("dotum_bold")};
}

QStringList EmClockColours() { return {QStringLiteral("Red"), QStringLiteral("Green"), QStringLiteral("Yellow")}; }

// Each item's leading digit equals its index, so the default index 3 shows "3".
QStringList STechSpeeds() {
  return {QStringLiteral("0 (fastest)"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
          QStringLiteral("4"),           QStringLiteral("5"), QStringLiteral("6 (slowest)")};
}

// The position is the code: "Random" is 0, "Move left" is 2 and the blank last item is 50. The
// blank one keeps the list at 51 items.
QStringList STechTransitions() {
  static const char* const kNames[] = {
      "Random", "Jump out", "Move left", "Move right", "Scroll left", "Scroll right", "Move up", "Move down",
      "Scroll to L/R", "Scroll up", "Scroll down", "Fold from L/R", "Fold from U/D", "Scroll to U/D",
      "Shuttle from L/R", "Shuttle from U/D", "Peel off L", "Peel off R", "Shutter from U/D", "Shutter from L/R",
      "Raindrops", "Random mosaic", "Twinkling stars", "Hip-hop", "Radar scan", "Fan out", "Fan in", "Spiral R",
      "Spiral L", "To four corners", "From four corners", "To four sides", "From four sides",
      "Scroll out from four blocks", "Scroll in to four blocks", "Move out from four blocks",
      "Move in to four blocks", "Scrl from U/left,square", "Scrl from U/right,square", "Scrl from L/left,square",
      "Scrl from R/right,square", "Scrl from U/left,slanting", "Scrl from U/right,slanting",
      "Scrl from L/left,slanting", "Scrl from L/right,slanting", "Move in from U/left corner",
      "Move in from U/right corner", "Move in from L/left corner", "Move in from L/right corner", "Growing up",
      // The sign's last code has no name.
      " "};
  QStringList out;
  for (const char* n : kNames) out << QLatin1String(n);
  return out;
}

QStringList STechFonts() {
  return {QStringLiteral("0: 5 x 5"), QStringLiteral("1: 7 x 6 (default)"), QStringLiteral("2: 14 x 8"),
          QStringLiteral("3: 15 x 8"), QStringLiteral("4: 16 x 8")};
}

// These items carry no digit, so only their place gives the code: "Red" is 1, "Mixed 4" is 7.
QStringList STechColours() {
  return {QStringLiteral("Black"),   QStringLiteral("Red"),     QStringLiteral("Green"),   QStringLiteral("Amber"),
          QStringLiteral("Mixed 1"), QStringLiteral("Mixed 2"), QStringLiteral("Mixed 3"), QStringLiteral("Mixed 4")};
}
