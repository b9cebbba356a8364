// The field checks the device windows share, so that a field is taken or
// refused alike wherever it is typed: whole numbers in a range, ports,
// addresses, the multicast TTLs, names the server can find again. Plain
// functions of the texts, so they are tested without a dialog. Each reads
// the text as the windows send it: without the white space around it
// (" 5004" is port 5004), so a window must send the trimmed text too.
#pragma once

#include <QString>

#include <optional>

// The text as a whole decimal number (an optional sign, digits, nothing
// else); nullopt for anything else, also for an empty text.
std::optional<long long> WholeNumber(const QString& text);
// A whole number from low to high.
bool WholeNumberIn(const QString& text, long long low, long long high);
// A port: a whole number from 1 to 65535; nullopt for anything else.
std::optional<int> PortNumber(const QString& text);
bool IsPort(const QString& text);
// An IPv4 address in dotted form: four decimal parts from 0 to 255.
bool IsIPv4Address(const QString& text);
// A field that takes an IPv4 address or a host name, by the server's own
// rule (core/addresstext.h): no IPv6 address, no port after a colon.
bool IsAddressOrHostName(const QString& text);
// The same, or one followed by a colon and a port ("10.0.0.5:8080"): a
// device reached on a port other than its protocol's own.
bool IsAddressOrHostNameAndPort(const QString& text);
// One of the TTLs a multicast group may have: 1, 32, 64, 128 or 255.
bool MulticastTTLAllowed(const QString& text);
// A name the server would store with its quotes doubled, so that removing
// or editing the device by its name would find nothing.
bool NameHasQuote(const QString& name);
