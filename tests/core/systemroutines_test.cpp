/*
 * Checks the small system helpers: time conversion, the test for enabled devices, date and clock
 * styles taken from locale patterns, message box placement and address lookups. Most tests run a
 * table of cases, with SCOPED_TRACE naming the one that failed. The device and message box tests
 * change process-wide state, gSettings and the dialog hooks, and put it back at the end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/systemroutines.h"
#include "testutil.h"

namespace {

TEST(SystemRoutines, ConvertTo24Hour) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The input must have exactly 11 characters, a two-digit hour included, or the result is empty.
  // Afternoon hours below 12 gain 12, so 01 becomes 13 and 00 becomes 12, while 12 stays. In the
  // morning 12 becomes 00.
  const Case cases[] = {
      {"01:15:00 PM", "13:15:00"},
      {"12:30:00 AM", "00:30:00"},
      {"12:30:00 PM", "12:30:00"},
      {"09:05:00 AM", "09:05:00 "},  // the blank after a morning time stays
      {"11:59:59 pm", "23:59:59"},   // any letter case
      {"12:00:00 am", "00:00:00"},
      {"00:30:00 PM", "12:30:00"},
      {"13:00:00", ""},              // no suffix
      {"1:15:00 PM", ""},            // 10 characters
      {"", ""},
      {"07:45:10 XM", "19:45:10"},   // anything but AM counts as afternoon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ConvertTo24Hour(c.in), c.out);
  }
  // The length is right here, so the text gets as far as the conversion of the hour, which throws.
  EXPECT_THROW(ConvertTo24Hour("xx:15:00 PM"), std::invalid_argument);
}

TEST(SystemRoutines, AnyDeviceEnabled) {
  // gSettings and gDigitalAcousticsEnabled are separate, so each is saved and put back by itself.
  const TServerSettings::Values saved = gSettings.Snapshot();
  const bool savedDA = gDigitalAcousticsEnabled;
  // Turns off the kinds that count and turns on those that do not, so the case none also shows
  // that a sound card or SIP alone is not enough.
  auto allOff = [] {
    TServerSettings::Values v = gSettings.Snapshot();
    v.EnablePCClients = v.EnableBarix = v.EnableUSBRelayController = v.EnableNetworkAudio = false;
    v.EnablePhone = v.EnableSIPDest = v.EnableMultiCast = v.EnableMultipleSoundCards = false;
    v.EnableCisco = v.EnableANETD = v.EnableemClock = v.EnableSTech = false;
    // Kinds that need no zones of their own.
    v.EnableSoundCard = v.EnableSIP = v.EnablePagingStation = v.EnableADPaging = true;
    gSettings.Apply(v);
    gDigitalAcousticsEnabled = false;
  };
  struct Case {
    const char* name;
    std::function<void()> turnOn;
    bool expected;
  };
  const Case cases[] = {
      {"none", [] {}, false},
      {"PC clients", [] { gSettings.SetEnablePCClients(true); }, true},
      {"Barix", [] { gSettings.SetEnableBarix(true); }, true},
      {"USB relays", [] { gSettings.SetEnableUSBRelayController(true); }, true},
      {"player service", [] { gSettings.SetEnableNetworkAudio(true); }, true},
      {"phone", [] { gSettings.SetEnablePhone(true); }, true},
      {"SIP destinations", [] { gSettings.SetEnableSIPDest(true); }, true},
      {"multicast", [] { gSettings.SetEnableMultiCast(true); }, true},
      {"several sound cards", [] { gSettings.SetEnableMultipleSoundCards(true); }, true},
      {"Digital Acoustics", [] { gDigitalAcousticsEnabled = true; }, true},
      {"Cisco", [] { gSettings.SetEnableCisco(true); }, true},
      {"Advanced Network Devices", [] { gSettings.SetEnableANETD(true); }, true},
      {"emClock", [] { gSettings.SetEnableemClock(true); }, true},
      {"STech only", [] { gSettings.SetEnableSTech(true); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    allOff();
    // Set to the opposite of what is expected, so the check below passes only if AnyDeviceEnabled
    // wrote the flag itself. For Barix it starts false and must end true.
    gZonesVisible = !c.expected;
    c.turnOn();
    EXPECT_EQ(AnyDeviceEnabled(), c.expected);
    EXPECT_EQ(gZonesVisible.load(), c.expected);
  }
  gSettings.Apply(saved);
  gDigitalAcousticsEnabled = savedDA;
}

TEST(SystemRoutines, UserFormatsFromLocalePatterns) {
  struct Case {
    const char* date;
    const char* time;
    bool dayFirst;
    bool clock24;
  };
  // The date is day first when the day stands before the month, whatever else is around them. The
  // clock has 24 hours with %H or %T and 12 with %I, %l or %r. Modifiers such as the O in %Od
  // change neither answer.
  const Case cases[] = {
      {"%m/%d/%Y", "%r", false, false},           // en_US
      {"%d/%m/%y", "%T", true, true},             // en_GB
      {"%d.%m.%Y", "%H:%M:%S", true, true},       // de_DE
      {"%Y-%m-%d", "%H:%M:%S", false, true},      // ISO, sv_SE
      {"%e/%m/%Y", "%I:%M:%S %p", true, false},   // day without a leading zero
      {"%D", "%l:%M:%S %P", false, false},
      {"%Od/%Om/%EY", "%OH:%OM", true, true},     // modifiers
      {"%A %d %B %Y", "%H.%M", true, true},       // weekday name before the day
      {"%m/%d/%y", "%H:%M:%S", false, true},      // the C locale
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    const TUserFormats f = UserFormatsFromPatterns(c.date, c.time);
    EXPECT_EQ(f.dayFirstDate, c.dayFirst);
    EXPECT_EQ(f.clock24, c.clock24);
  }
}

TEST(SystemRoutines, MessageBoxNearTheMouse) {
  struct Case {
    TScreenPoint mouse;
    TScreenPoint box;
  };
  // The box goes 40 up and 40 left of the mouse, but no nearer than 10 to either edge: 200,300
  // gives 160,260, while 49 - 40 = 9 is raised to 10.
  const Case cases[] = {
      {{10, 10}, {10, 10}},
      {{200, 300}, {160, 260}},
      {{49, 500}, {10, 460}},
      {{-20, 50}, {10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mouse.x) + "," + std::to_string(c.mouse.y));
    EXPECT_EQ(MessageDlgPosition(c.mouse), c.box);
  }
  std::vector<TScreenPoint> shownAt;
  // The first hook supplies the mouse position and the second receives the box in place of a real
  // dialog. A mouse at 10,10 gives a box at 10,10 by the rule above.
  SetMessageDlgHooks({[] { return TScreenPoint{10, 10}; },
                      [&](const std::string& msg, TMsgDlgType type, unsigned buttons, long, TScreenPoint at,
                          bool centred) {
                        EXPECT_EQ(msg, "Port in use");
                        EXPECT_EQ(type, TMsgDlgType::Error);
                        EXPECT_EQ(buttons, unsigned(mbOK));
                        EXPECT_FALSE(centred);
                        shownAt.push_back(at);
                      }});
  MessageDlgAtCursor("Port in use", TMsgDlgType::Error, mbOK);
  // The second hook holds a reference to shownAt, so it must be removed before that goes out of
  // scope.
  SetMessageDlgHooks({});
  // Comparing the whole vector also shows that the dialog came up exactly once.
  EXPECT_EQ(shownAt, (std::vector<TScreenPoint>{{10, 10}}));
}

TEST(SystemRoutines, AddressLookups) {
  EXPECT_EQ(GetHostNameFromIP("not an address"), "");
  EXPECT_EQ(GetHostNameFromIP("::1"), "");  // IPv4 only
  // Only the hosts file answers for the loopback; no name server is asked.
  if (ReadFileText("/etc/hosts").find("127.0.0.1") != std::string::npos) {
    EXPECT_FALSE(GetHostNameFromIP("127.0.0.1").empty());
  }

  // Not a valid address, so a call that left ip alone would fail the check below.
  std::string ip = "stale";
  GetLocalHostIP(ip);
  in_addr addr{};
  // inet_pton returns 1 only for a well-formed dotted IPv4 address, so the test needs no knowledge
  // of the machine's real one.
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
}

}  // namespace
