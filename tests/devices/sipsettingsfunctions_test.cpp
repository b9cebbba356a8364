/*
 * Sends the two commands SETSIPADVANCEDSETTINGS and UPDATESIPADVANCEDSETTINGS and checks both the
 * exact reply and what gSettings holds afterwards. Helper functions build a complete attribute
 * list, so a table row spells out little more than the value under test. The rows of a table run
 * in order against the same gSettings: a refused row is expected to find what the last accepted
 * row stored, so rows cannot be reordered freely. Bad values meet two treatments here, a refusal
 * that stores nothing or a silent keep of the old value, and the tests pin down which applies to
 * which attribute.
 */
#include "sip/sipsettingsfunctions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/globalvars.h"
#include "devicecommandtest.h"

namespace {

class SIPSettings : public TDeviceCommandTest {};

// Values are passed as text so that a row can send something malformed. The attributes after the
// RTP port are the same in each call, and "x" for the compact headers is deliberately no Boolean:
// every accepted send also shows that such a text is tolerated.
TXmlAttrs Advanced(const std::string& pre, const std::string& post, const std::string& packet,
                   const std::string& rtp, const std::string& dtmf = "1") {
  return {{"SIPPREDELAY", pre},     {"SIPPOSTDELAY", post},         {"SIPPACKETSIZE", packet},
          {"STARTINGRTPPORT", rtp}, {"SIPSENDRTCP", "False"},       {"SIPDTMFFORMAT", dtmf},
          {"SIPUSEEARLYMEDIA", "1"}, {"SIPDESTUSECOMPACTHEADERS", "x"}, {"SIPDESTREGINTERVAL", "900"},
          {"SIPDESTOUTBOUNDPROXY", "proxy.example"}};
}

// The default code time-out "oops" does not convert, so a call that leaves it out must be answered
// as if it were fine and must leave the stored code time-out alone. The defaults for the PCM port
// and the page time-out are valid values.
TXmlAttrs Update(const std::string& useRTP, const std::string& pcRTP, const std::string& pcUDP,
                 const std::string& format, const std::string& barixRTP, const std::string& barixUDP,
                 const std::string& pcm = "4041", const std::string& page = "300",
                 const std::string& code = "oops") {
  return {{"SIPPCUSERTP", useRTP},     {"SIPPCRTPPORT", pcRTP},       {"SIPPCUDPPORT", pcUDP},
          {"SIPBARIXFORMAT", format},  {"SIPBARIXRTPPORT", barixRTP}, {"SIPBARIXUDPPORT", barixUDP},
          {"SIPBARIXPCMPORT", pcm},    {"SIPPageTimeout", page},      {"SIPCodeTimeout", code}};
}

}  // namespace

TEST_F(SIPSettings, AdvancedSettingsAreCheckedBeforeAnyIsStored) {
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
    int pre, post, packet, rtp;  // stored afterwards
  };
  // The second row moves the packet size to 100 so that the refused rows can be told from a
  // partial store: they send 1 for the values not under test, or 20 for the packet size, and none
  // of these equals the stored 500, 300, 100 and 16000. With "RTP port 65536", for example, a
  // packet size stored too early would read 20. The two delays share a message but not a code,
  // while packet size and RTP port share a code but not a message, so the whole reply is compared.
  const TCase cases[] = {
      {"pre 500, post 300", Advanced("500", "300", "20", "16000"), OK(), 500, 300, 20, 16000},
      {"packet 100", Advanced("500", "300", "100", "16000"), OK(), 500, 300, 100, 16000},
      {"packet 19", Advanced("1", "1", "19", "1"), Err(-3203, kSIPMsgPacketSize), 500, 300, 100, 16000},
      {"packet 101", Advanced("1", "1", "101", "1"), Err(-3203, kSIPMsgPacketSize), 500, 300, 100, 16000},
      {"RTP port 65536", Advanced("1", "1", "20", "65536"), Err(-3203, kSIPMsgRTPPort), 500, 300, 100, 16000},
      {"pre-delay 10001", Advanced("10001", "1", "20", "1"), Err(-3201, kSIPMsgDelay), 500, 300, 100, 16000},
      {"post-delay not a number", Advanced("1", "x", "20", "1"), Err(-3202, kSIPMsgDelay), 500, 300, 100, 16000},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Send("SETSIPADVANCEDSETTINGS", c.params), c.reply) << c.name;
    EXPECT_EQ(gSettings.SIPPREDELAY(), c.pre) << c.name;
    EXPECT_EQ(gSettings.SIPPOSTDELAY(), c.post) << c.name;
    EXPECT_EQ(gSettings.SIPPACKETSIZE(), c.packet) << c.name;
    EXPECT_EQ(gSettings.StartingRTPPort(), c.rtp) << c.name;
  }
  // These come from the fixed part of Advanced, so they are checked once after the loop instead of
  // in each row.
  EXPECT_FALSE(gSettings.SIPSendRTCP());
  EXPECT_EQ(gSettings.SIPDTMFFORMAT(), 1);
  EXPECT_TRUE(gSettings.UseEarlyMedia());
  EXPECT_FALSE(gSettings.SIPDestUseCompactHeaders()) << "a text that is no Boolean keeps the value";
  EXPECT_EQ(gSettings.SIPDestRegInterval(), 900);
  EXPECT_EQ(gSettings.SIPDestOutboundProxy(), "proxy.example");
}

TEST_F(SIPSettings, PageHandOffSettings) {
  // Comparing the whole snapshot catches a store of any value it holds, including those sent ahead
  // of the bad one. As no refused row may change it, it still gives the code time-out to expect
  // after the accepted sends further down.
  const TServerSettings::Values before = gSettings.Snapshot();
  struct TCase {
    const char* name;
    TXmlAttrs params;
    std::string reply;
  };
  // Each row spoils one value and keeps the others acceptable. A PC port has separate messages for
  // "not a number" and "out of range"; a Barix port has one for both. A bad switch or a PCM port
  // that is no number is answered with the conversion's own error text. The PCM port 113264 must
  // be checked before any narrowing: cut to 16 bits it would be 113264 - 65536 = 47728, which
  // looks like a good port.
  const TCase refused[] = {
      {"PC RTP port not a number", Update("True", "x", "1", "PCM", "1", "1"), Err(-2004, kSIPMsgPCRTPNumber)},
      {"PC RTP port out of range", Update("True", "65536", "1", "PCM", "1", "1"), Err(-2004, kSIPMsgPCRTPRange)},
      {"PC UDP port not a number", Update("True", "1", "", "PCM", "1", "1"), Err(-2005, kSIPMsgPCUDPNumber)},
      {"PC UDP port out of range", Update("True", "1", "-1", "PCM", "1", "1"), Err(-2005, kSIPMsgPCUDPRange)},
      {"Barix RTP port", Update("True", "1", "1", "PCM", "70000", "1"), Err(-2006, kSIPMsgBarixRTP)},
      {"Barix UDP port", Update("True", "1", "1", "PCM", "1", "u"), Err(-2007, kSIPMsgBarixUDP)},
      {"switch not a Boolean", Update("maybe", "1", "1", "PCM", "1", "1"),
       Raised("'maybe' is not a valid boolean value")},
      {"PCM port not a number, after good ports", Update("True", "1", "1", "PCM", "1", "1", "p"),
       Raised("'p' is not a valid integer value")},
      {"PCM port above 65535", Update("True", "1", "1", "PCM", "1", "1", "113264"), Err(-2007, kSIPMsgBarixPCM)},
      {"PCM port below 0", Update("True", "1", "1", "PCM", "1", "1", "-5"), Err(-2007, kSIPMsgBarixPCM)},
      // Port 0 is refused as the window refuses it: a page would go nowhere.
      {"PC RTP port 0", Update("True", "0", "1", "PCM", "1", "1"), Err(-2004, kSIPMsgPCRTPRange)},
      {"PC UDP port 0", Update("True", "1", "0", "PCM", "1", "1"), Err(-2005, kSIPMsgPCUDPRange)},
      {"Barix RTP port 0", Update("True", "1", "1", "PCM", "0", "1"), Err(-2006, kSIPMsgBarixRTP)},
      {"Barix UDP port 0", Update("True", "1", "1", "PCM", "1", "0"), Err(-2007, kSIPMsgBarixUDP)},
      {"PCM port 0", Update("True", "1", "1", "PCM", "1", "1", "0"), Err(-2007, kSIPMsgBarixPCM)},
      {"PC RTP port 65536", Update("True", "65536", "1", "PCM", "1", "1"), Err(-2004, kSIPMsgPCRTPRange)},
      {"PC UDP port 65536", Update("True", "1", "65536", "PCM", "1", "1"), Err(-2005, kSIPMsgPCUDPRange)},
      {"Barix UDP port 65536", Update("True", "1", "1", "PCM", "1", "65536"), Err(-2007, kSIPMsgBarixUDP)},
      {"PCM port 65536", Update("True", "1", "1", "PCM", "1", "1", "65536"), Err(-2007, kSIPMsgBarixPCM)},
      // A negative time-out would hang every page (or call) up at its first packet.
      {"page time-out -1", Update("True", "1", "1", "PCM", "1", "1", "4041", "-1"),
       Err(-2008, kSIPMsgPageTimeout)},
      // As the settings window: 0, or 15 to 6000 seconds.
      {"page time-out 1", Update("True", "1", "1", "PCM", "1", "1", "4041", "1"), Err(-2008, kSIPMsgPageTimeout)},
      {"page time-out 14", Update("True", "1", "1", "PCM", "1", "1", "4041", "14"), Err(-2008, kSIPMsgPageTimeout)},
      {"page time-out 6001", Update("True", "1", "1", "PCM", "1", "1", "4041", "6001"),
       Err(-2008, kSIPMsgPageTimeout)},
      {"code time-out -1", Update("True", "1", "1", "PCM", "1", "1", "4041", "300", "-1"),
       Err(-2009, kSIPMsgCodeTimeout)},
  };
  for (const TCase& c : refused) {
    EXPECT_EQ(Send("UPDATESIPADVANCEDSETTINGS", c.params), c.reply) << c.name;
    EXPECT_EQ(gSettings.Snapshot(), before) << c.name << ": nothing stored";
  }
  struct TFormat {
    const char* text;
    int stored;
  };
  // An unknown format is not refused but stored as 0, and "TRUE" counts as 1 just as "ULAW" does.
  // The expected values run 1, 2, 0, 1, so each send has to change the setting; one that stored
  // nothing would fail from the second on.
  for (const TFormat& f : {TFormat{"ULAW", 1}, TFormat{"PCM", 2}, TFormat{"mp3", 0}, TFormat{"TRUE", 1}}) {
    EXPECT_EQ(Send("UPDATESIPADVANCEDSETTINGS", Update("False", "9000", "9001", f.text, "4000", "3000")), OK())
        << f.text;
    EXPECT_EQ(gSettings.SIPBarixFormat(), f.stored) << f.text;
  }
  // All four sends above carried these same values; 4041 and 300 are the defaults of Update.
  EXPECT_FALSE(gSettings.SIPPCUseRTP());
  EXPECT_EQ(gSettings.SIPPCRTPPort(), 9000);
  EXPECT_EQ(gSettings.SIPPCUDPPort(), 9001);
  EXPECT_EQ(gSettings.SIPBarixRTPPort(), 4000);
  EXPECT_EQ(gSettings.SIPBarixUDPPort(), 3000);
  EXPECT_EQ(gSettings.SIPBarixPCMPort(), 4041);
  EXPECT_EQ(gSettings.SIPPageTimeout(), 300);
  EXPECT_EQ(gSettings.SIPCodeTimeout(), before.SIPCodeTimeout) << "a timeout that does not convert is kept";
  // The edges that still work: the port range's ends, and 0 (no time-out).
  EXPECT_EQ(Send("UPDATESIPADVANCEDSETTINGS", Update("True", "1", "65535", "PCM", "1", "65535", "65535", "0", "0")),
            OK());
  EXPECT_EQ(gSettings.SIPPCRTPPort(), 1);
  EXPECT_EQ(gSettings.SIPBarixPCMPort(), 65535);
  EXPECT_EQ(gSettings.SIPPageTimeout(), 0);
  // This is the first accepted send whose code time-out converts, so 0 replaces the value that
  // "oops" had left in place.
  EXPECT_EQ(gSettings.SIPCodeTimeout(), 0);
  // Both ends of the allowed range, next to 14 and 6001, which are refused above.
  for (const char* page : {"15", "6000"}) {
    EXPECT_EQ(Send("UPDATESIPADVANCEDSETTINGS", Update("True", "1", "1", "PCM", "1", "1", "4041", page)), OK()) << page;
    EXPECT_EQ(gSettings.SIPPageTimeout(), std::stoi(page)) << page;
  }
}

// Unlike the packet size or the delays, a bad keep-alive interval does not refuse the command: the
// reply is OK, the other settings are taken and the stored interval stays.
TEST_F(SIPSettings, KeepAliveIntervalIsStoredOnlyWhenItIsInRange) {
  struct TCase {
    const char* name;
    std::optional<std::string> value;  // nullopt: a client that does not send it
    int stored;
  };
  // The last four rows expect 3600 because the third row stored it. A row moved ahead of that one
  // would find 30 or 0 instead.
  const TCase cases[] = {
      {"30 s", "30", 30}, {"off", "0", 0}, {"the longest", "3600", 3600}, {"too long", "3601", 3600},
      {"negative", "-1", 3600}, {"not a number", "x", 3600}, {"left out", std::nullopt, 3600},
  };
  for (const TCase& c : cases) {
    // Advanced sends no keep-alive attribute itself, so leaving out the push below is what makes
    // the "left out" case. Delays of 0 are accepted.
    TXmlAttrs params = Advanced("0", "0", "20", "16000");
    if (c.value) params.push_back({"SIPKEEPALIVEINTERVAL", *c.value});
    EXPECT_EQ(Send("SETSIPADVANCEDSETTINGS", params), OK()) << c.name;
    EXPECT_EQ(gSettings.SIPKeepAliveInterval(), c.stored) << c.name;
  }
}
