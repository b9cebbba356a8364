// The field checks every device window shares: one verdict per text,
// wherever the field is typed.
#include <gtest/gtest.h>

#include "ui/devicedialogs/devicefieldchecks.h"

TEST(DeviceFieldChecks, PortsAndAddressesAreTakenOrRefusedAlike) {
  const struct {
    const char* text;
    bool port, address, addressOrHost;
  } cases[] = {
      {"1", true, false, false},
      {"65535", true, false, false},
      {"0", false, false, false},
      {"65536", false, false, false},
      // Only digits and dots must make an address; anything else is left
      // to the name lookup.
      {"-1", false, false, true},
      {"", false, false, false},
      {"5060 ", false, false, true},
      {"127.0.0.1", false, true, true},
      {"0.0.0.0", false, true, true},
      {"255.255.255.255", false, true, true},
      {"239.2.2.2", false, true, true},
      {"999.1.1.1", false, false, false},
      {"1.2.3.256", false, false, false},
      {"192.168.2", false, false, false},
      {"1.2.3.4.5", false, false, false},
      {"1..2.3", false, false, false},
      {"1.2.3.", false, false, false},
      {"+1.2.3.4", false, false, true},
      {"1.2.3.0004", false, false, false},
      {"1. 2.3.4", false, false, true},
      {"sip.example.org", false, false, true},
      {"phone-12", false, false, true},
      {"10.0.0.1a", false, false, true},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromLatin1(c.text);
    EXPECT_EQ(IsPort(text), c.port) << '"' << c.text << '"';
    EXPECT_EQ(PortNumber(text).has_value(), c.port) << '"' << c.text << '"';
    EXPECT_EQ(IsIPv4Address(text), c.address) << '"' << c.text << '"';
    EXPECT_EQ(IsAddressOrHostName(text), c.addressOrHost) << '"' << c.text << '"';
  }
  EXPECT_EQ(PortNumber(QStringLiteral("8080")), 8080);
}
