// The field checks the device dialogs share: whole numbers in a range, the
// multicast TTLs, names the server can find again. Plain functions of the
// texts, so they are tested without a dialog.
#pragma once

#include <QString>

#include <optional>

// The text as a whole decimal number (an optional sign, digits, nothing
// else); nullopt for anything else, also for an empty text.
std::optional<long long> WholeNumber(const QString& text);
// A whole number from low to high.
bool WholeNumberIn(const QString& text, long long low, long long high);
// One of the TTLs a multicast group may have: 1, 32, 64, 128 or 255.
bool MulticastTTLAllowed(const QString& text);
// A name the server would store with its quotes doubled, so that removing
// or editing the device by its name would find nothing.
bool NameHasQuote(const QString& name);
