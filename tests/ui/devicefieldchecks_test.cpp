// The field checks every device window shares: one verdict per text,
// wherever the field is typed, and the spaces around a text read alike.
#include <gtest/gtest.h>

#include <string>

#include "ui/devicedialogs/devicefieldchecks.h"

// Runs a table of texts through the port, IPv4, host name and host-with-port checks and compares
// the verdicts side by side, so a change to one check also shows what it did to the others. A
// second table does the same for whole numbers, a bounded range and multicast TTLs. The checks are
// free functions taking a QString, called directly with no window or server.
TEST(DeviceFieldChecks, PortsAndAddressesAreTakenOrRefusedAlike) {
  const std::string label63(63, 'a');
  // Three labels of 63, one of 61 and three dots make 3 * 63 + 61 + 3 = 253 characters, the
  // longest name taken. The last label stays at 61 so that the row adding one more "b" has a label
  // of 62, still within 63: it is refused for its whole length of 254 and for nothing else.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string text;
    // The port is optional in the withPort column, so a plain address or name is true in both of
    // the last two columns. A bare number such as "1" is a port but no host name.
    bool port, address, addressOrHost, withPort;
  } cases[] = {
      {"1", true, false, false, false},
      {"65535", true, false, false, false},
      {"0", false, false, false, false},
      {"65536", false, false, false, false},
      {"-1", false, false, false, false},
      {"", false, false, false, false},
      // The spaces around a text are no part of it; spaces inside are.
      {" 5004", true, false, false, false},
      {"5060 ", true, false, false, false},
      {"\t8080\n", true, false, false, false},
      {"50 60", false, false, false, false},
      {" 10.0.0.9 ", false, true, true, true},
      {"1. 2.3.4", false, false, false, false},
      {"   ", false, false, false, false},
      {"127.0.0.1", false, true, true, true},
      {"0.0.0.0", false, true, true, true},
      {"255.255.255.255", false, true, true, true},
      {"239.2.2.2", false, true, true, true},
      // Only digits and dots must make an address.
      {"999.1.1.1", false, false, false, false},
      {"1.2.3.256", false, false, false, false},
      {"192.168.2", false, false, false, false},
      {"1.2.3.4.5", false, false, false, false},
      {"1..2.3", false, false, false, false},
      {"1.2.3.", false, false, false, false},
      {"+1.2.3.4", false, false, false, false},
      {"1.2.3.0004", false, false, false, false},
      // IPv6 is no address these fields take, in any spelling.
      {"fe80::1", false, false, false, false},
      {"::1", false, false, false, false},
      {"[fe80::1]", false, false, false, false},
      {"2001:db8::5", false, false, false, false},
      {"sip.example.org", false, false, true, true},
      {"phone-12", false, false, true, true},
      {"10.0.0.1a", false, false, true, true},
      {"localhost", false, false, true, true},
      {label63, false, false, true, true},
      {std::string(64, 'a'), false, false, false, false},
      {name253, false, false, true, true},
      {name253 + "b", false, false, false, false},
      {"-phone", false, false, false, false},
      {"phone-", false, false, false, false},
      {"sip..example.org", false, false, false, false},
      {"sip.example.org.", false, false, false, false},
      {"sip_server", false, false, false, false},
      {"sip server", false, false, false, false},
      {"caf\xc3\xa9", false, false, false, false},
      // A port after the address, where a device may be reached on another.
      {"10.0.0.5:8080", false, false, false, true},
      {"sip.example.org:5060", false, false, false, true},
      {"10.0.0.5:0", false, false, false, false},
      {"10.0.0.5:65536", false, false, false, false},
      {"10.0.0.5:+80", false, false, false, false},
      {"10.0.0.5: 80", false, false, false, false},
      {"10.0.0.5:", false, false, false, false},
      {"999.1.1.1:80", false, false, false, false},
  };
  for (const auto& c : cases) {
    // fromStdString reads the bytes as UTF-8, so the two bytes after "caf" reach the checks as one
    // accented letter, which is refused in a host name.
    const QString text = QString::fromStdString(c.text);
    EXPECT_EQ(IsPort(text), c.port) << '"' << c.text << '"';
    // PortNumber must hold a value exactly where IsPort says yes; callers may use either one as
    // the test.
    EXPECT_EQ(PortNumber(text).has_value(), c.port) << '"' << c.text << '"';
    EXPECT_EQ(IsIPv4Address(text), c.address) << '"' << c.text << '"';
    EXPECT_EQ(IsAddressOrHostName(text), c.addressOrHost) << '"' << c.text << '"';
    EXPECT_EQ(IsAddressOrHostNameAndPort(text), c.withPort) << '"' << c.text << '"';
  }
  EXPECT_EQ(PortNumber(QStringLiteral(" 8080 ")), 8080);
}

TEST(DeviceFieldChecks, NumbersAndTTLsReadWithoutTheSpacesAroundThem) {
  const struct {
    const char* text;
    std::optional<long long> number;
    // The TTL check is narrower than a range: 2 and 7 are refused while 32 and 255 are taken.
    bool inMinus50To50, ttl;
  } cases[] = {
      {"32", 32, true, true},
      {" 32 ", 32, true, true},
      {"-50", -50, true, false},
      {" -51", -51, false, false},
      {"+7", 7, true, false},
      {"255", 255, false, true},
      {"2", 2, true, false},
      {"3 2", std::nullopt, false, false},
      {"-", std::nullopt, false, false},
      {"", std::nullopt, false, false},
      {"99999999999999999999", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromLatin1(c.text);
    // Two empty optionals compare equal, so a refused text passes only if no number came back. The
    // row of twenty nines is beyond a long long and must read as no number, not as a wrapped or
    // clipped one.
    EXPECT_EQ(WholeNumber(text), c.number) << '"' << c.text << '"';
    // The lower bound belongs to the range: -50 is in, -51 is out.
    EXPECT_EQ(WholeNumberIn(text, -50, 50), c.inMinus50To50) << '"' << c.text << '"';
    EXPECT_EQ(MulticastTTLAllowed(text), c.ttl) << '"' << c.text << '"';
  }
}
