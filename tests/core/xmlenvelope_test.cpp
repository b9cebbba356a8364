/*
 * Checks the XML envelope around requests, replies and events: reading by position, writing with
 * escapes, cutting the wanted root out of a longer text, and hiding passwords before logging. A
 * request text goes into TRequestReader, which gives out the object, command and parameters;
 * replies are put together from status helpers or TResponseBuilder and wrapped by WrapReply. Some
 * tests read the written reply back through TXmlMessage, so writer and reader must agree. The
 * error status hook outlives the call that sets it, so the test that installs one also has to
 * remove it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/xmlenvelope.h"
#include "platform/platformlog.h"

TEST(XmlRequest, ReadsByPositionWhateverTheObjectElementIsCalled) {
  // Both tags occur in this format: CreateAppClientXml, tested below, writes THOBJECTCOUNT. The
  // reader must therefore take the first child whatever its tag is.
  for (const char* objectElement : {"THOBJECT", "THOBJECTCOUNT"}) {
    SCOPED_TRACE(objectElement);
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<THAPPCLIENT><") +
                             objectElement + " NAME=\"ZONEMANAGER\"></" + objectElement +
                             "><THCOMMAND NAME=\"ADDZONE\"></THCOMMAND>"
                             "<PARAMETERS ZONENAME=\"Gym &amp; Hall\" ZONEID=\"-42\"></PARAMETERS>"
                             "</THAPPCLIENT>";
    TRequestReader req(text);
    EXPECT_EQ(req.RootName(), "THAPPCLIENT");
    EXPECT_EQ(req.ObjectName(), "ZONEMANAGER");
    EXPECT_EQ(req.CommandName(), "ADDZONE");
    ASSERT_TRUE(req.HasParameters());
    EXPECT_EQ(req.ParamCount(), 2u);
    // Parameter values come back decoded, so "&amp;" in the request is a plain "&" here, while
    // Text() still returns the request exactly as it was passed in.
    EXPECT_EQ(req.Param(0), "Gym & Hall");
    EXPECT_EQ(req.Param(1), "-42");
    EXPECT_EQ(req.ParamInt(1), -42);
    EXPECT_EQ(req.ParamByName("ZONENAME"), "Gym & Hall");
    EXPECT_EQ(req.Param(2), "") << "a missing attribute reads as empty text";
    EXPECT_EQ(req.ParamByName("SOUNDPLAYSECS"), "");
    EXPECT_EQ(req.Text(), text);
  }
}

TEST(XmlRequest, ObjectAndCommandAreTheFirstAttributesNotTheNamedOnes) {
  // Pretty-printed with whitespace between elements, names in other attributes:
  // position is what counts.
  TRequestReader req(
      "<THAPPCLIENT>\n  <A X=\"MAIN\" NAME=\"other\"/>\n  <!-- note -->\n"
      "  <B Y=\"PINGSERVER\"/>\n</THAPPCLIENT>\n");
  // Only elements are counted: the line breaks and the XML comment take up no position, so A is
  // child 0 and B is child 1.
  EXPECT_EQ(req.ChildCount(), 2u);
  EXPECT_EQ(req.ObjectName(), "MAIN");
  EXPECT_EQ(req.CommandName(), "PINGSERVER");
  EXPECT_FALSE(req.HasParameters());
}

TEST(XmlRequest, MissingPartsReadEmptyAndParametersCanBeRequired) {
  TRequestReader bare("<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT></THAPPCLIENT>");
  EXPECT_EQ(bare.ObjectName(), "MAIN");
  EXPECT_EQ(bare.CommandName(), "");
  EXPECT_EQ(bare.ChildCount(), 1u);
  EXPECT_FALSE(bare.HasParameters());
  EXPECT_EQ(bare.Param(0), "");
  EXPECT_EQ(bare.ParamCount(), 0u);
  // Absent text can be read as "", but an absent number has no such neutral value, so ParamInt
  // throws instead of returning 0. RequireParameters lets a handler refuse the request before
  // reading any argument.
  EXPECT_THROW(bare.RequireParameters(), EXmlRequestError);
  EXPECT_THROW(bare.ParamInt(0), EXmlRequestError);
  EXPECT_FALSE(bare.Child(5).Exists());
  EXPECT_EQ(bare.Child(5).Attr(0), "");
  // Asking for a child that is not there still returns an element object, one whose Exists() is
  // false. Its own children and names read as empty, so calls can be chained without a test at
  // each step.
  EXPECT_EQ(bare.Child(5).Child(0).Name(), "");
}

TEST(XmlRequest, ElementsAfterParametersAreReachable) {
  TRequestReader req(
      "<THAPPCLIENT><THOBJECT NAME=\"PAGING\"></THOBJECT><THCOMMAND NAME=\"SENDPAGE\"></THCOMMAND>"
      "<PARAMETERS DUMMY=\"\"></PARAMETERS><ZONE NAME=\"A\" ID=\"1\"></ZONE><ZONE NAME=\"B\"></ZONE>"
      "<COUNT>2</COUNT></THAPPCLIENT>");
  // The count includes the object, the command and PARAMETERS, so the extra elements start at
  // index 3: the two ZONE elements are 3 and 4, and COUNT is 5.
  ASSERT_EQ(req.ChildCount(), 6u);
  EXPECT_EQ(req.Child(3).Name(), "ZONE");
  EXPECT_EQ(req.Child(3).AttrCount(), 2u);
  EXPECT_EQ(req.Child(3).Attr(1), "1");
  EXPECT_EQ(req.Child(3).AttrName(1), "ID");
  EXPECT_EQ(req.Child(4).AttrByName("NAME"), "B");
  EXPECT_EQ(req.Child(4).Attr(1), "");
  EXPECT_EQ(req.Child(5).Text(), "2");
  EXPECT_EQ(req.Param(0), "");
  // Param(0) is "" both for an empty attribute and for a missing one; HasAttr is what tells the
  // two apart.
  EXPECT_TRUE(req.Parameters().HasAttr("DUMMY"));
}

TEST(XmlRequest, RejectsTextThatIsNotARequest) {
  struct Case {
    const char* name;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain text", "hello"},
      {"unclosed", "<THAPPCLIENT><THOBJECT NAME=\"MAIN\">"},
      {"bad attribute", "<THAPPCLIENT><THOBJECT NAME=MAIN></THOBJECT></THAPPCLIENT>"},
      {"reply root", "<THAPPSERVER><THOBJECT NAME=\"MAIN\"></THOBJECT></THAPPSERVER>"},
      {"root in other case", "<thappclient></thappclient>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor throws the same type for malformed text and for well-formed XML with another
    // root. The root name is compared with its case, so "thappclient" is refused too.
    EXPECT_THROW(TRequestReader{c.text}, EXmlRequestError);
  }
  // A reply is still readable as a message by position.
  TXmlMessage reply(
      "<THAPPSERVER><THOBJECT NAME=\"MAIN\"></THOBJECT><THCOMMAND NAME=\"X\"></THCOMMAND>"
      "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"m\"></STATUS></THAPPSERVER>");
  EXPECT_EQ(reply.RootName(), "THAPPSERVER");
  EXPECT_EQ(reply.Child(2).Attr(0), "E");
  EXPECT_EQ(reply.Child(2).Attr(1), "-3001");
}

// A server's frame: a request is read, another root is passed over, and text
// that is no XML at all throws, ending the connection.
TEST(XmlRequest, AServerReadsARequestPassesOverAnotherRootAndRefusesWhatIsNotXml) {
  // A caller has three results to deal with: an optional holding the request, an empty optional
  // for a well-formed text with another root, and an exception.
  enum class TOutcome { Read, PassedOver, Thrown };
  struct Case {
    const char* name;
    const char* text;
    TOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"request", "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT></THAPPCLIENT>", TOutcome::Read},
      {"reply root", "<THAPPSERVER><THOBJECT NAME=\"MAIN\"></THOBJECT></THAPPSERVER>", TOutcome::PassedOver},
      {"root in other case", "<thappclient></thappclient>", TOutcome::PassedOver},
      {"empty", "", TOutcome::Thrown},
      {"plain text", "hello", TOutcome::Thrown},
      {"unclosed", "<THAPPCLIENT><THOBJECT NAME=\"MAIN\">", TOutcome::Thrown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome == TOutcome::Thrown) {
      EXPECT_THROW(ReadRequestOrPassOver(c.text), EXmlRequestError);
      continue;
    }
    const std::optional<TRequestReader> request = ReadRequestOrPassOver(c.text);
    ASSERT_EQ(request.has_value(), c.outcome == TOutcome::Read);
    if (request) {
      EXPECT_EQ(request->ObjectName(), "MAIN");
    }
  }
}

TEST(XmlRequest, ParamIntIsStrict) {
  struct Case {
    const char* value;
    bool ok;
    long long expected;
  };
  // The whole value must be a decimal number that fits a signed 64-bit integer.
  // 9223372036854775807 is the largest one, and one more is refused rather than wrapped or
  // clamped. A leading "+" is taken, but a leading blank, a fraction, a hex prefix or trailing
  // letters are not. The smallest value is spelled as a subtraction because C++ has no negative
  // literals, and 9223372036854775808 by itself does not fit a long long.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"17351", true, 17351},
      {"-1", true, -1},
      {"+5", true, 5},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"-9223372036854775808", true, -9223372036854775807LL - 1},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
      {"1.5", false, 0},
      {" 7", false, 0},
      {"0x10", false, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value \"") + c.value + "\"");
    TRequestReader req(std::string("<THAPPCLIENT><THOBJECT NAME=\"O\"></THOBJECT><THCOMMAND "
                                   "NAME=\"C\"></THCOMMAND><PARAMETERS ZONEID=\"") +
                       c.value + "\"></PARAMETERS></THAPPCLIENT>");
    if (c.ok) {
      EXPECT_EQ(req.ParamInt(0), c.expected);
    } else {
      try {
        // The exception is caught by hand so that its message can be examined. It has to name the
        // attribute, ZONEID, although the caller asked for it by index.
        req.ParamInt(0);
        ADD_FAILURE() << "no error";
      } catch (const EXmlRequestError& e) {
        EXPECT_NE(std::string(e.what()).find("ZONEID"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(XmlReply, FixedTextsComeOutByteForByte) {
  // Replies are compared as whole strings: no declaration, no line breaks, and empty elements
  // closed with a full end tag rather than "/>". An empty body leaves just the object and the
  // command.
  EXPECT_EQ(WrapReply("NOTIFICATION", "NOTIFICATIONSTOPPED", ""),
            "<THAPPSERVER><THOBJECT NAME=\"NOTIFICATION\"></THOBJECT>"
            "<THCOMMAND NAME=\"NOTIFICATIONSTOPPED\"></THCOMMAND></THAPPSERVER>");
  // The plain success status carries the digit 0, while StatusAnswer below writes the letter O.
  // They look alike but are different characters to a client that compares them.
  EXPECT_EQ(StatusOK(), "<STATUS OSTATUS=\"0\"></STATUS>");
  EXPECT_EQ(WrapReply("ZONEMANAGER", "ADDZONE", StatusOK()),
            "<THAPPSERVER><THOBJECT NAME=\"ZONEMANAGER\"></THOBJECT>"
            "<THCOMMAND NAME=\"ADDZONE\"></THCOMMAND><STATUS OSTATUS=\"0\"></STATUS></THAPPSERVER>");
  EXPECT_EQ(StatusError(-2601, "WARNING: Notification not found"),
            "<STATUS OSTATUS=\"E\" CODE=\"-2601\" MESSAGE=\"WARNING: Notification not found\">"
            "</STATUS>");
  // The third argument changes the name of the attribute that carries the text; without it the
  // name is MESSAGE.
  EXPECT_EQ(StatusError(-1501, "x", "ERROR"),
            "<STATUS OSTATUS=\"E\" CODE=\"-1501\" ERROR=\"x\"></STATUS>");
  EXPECT_EQ(StatusAnswer("LOGINREQUIRED", "True"),
            "<STATUS OSTATUS=\"O\" LOGINREQUIRED=\"True\"></STATUS>");
  EXPECT_EQ(StatusElement("S", {{"CODE", "0"}, {"FORMAT", "ULAW"}}),
            "<STATUS OSTATUS=\"S\" CODE=\"0\" FORMAT=\"ULAW\"></STATUS>");
  // Events have a root of their own, THMESSAGE, and the third element takes its tag from the call.
  // When that argument is left out, as in the next check, the element is not written at all.
  EXPECT_EQ(BuildEvent("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", "DISABLED"}}),
            "<THMESSAGE><THOBJECT NAME=\"SCHEDULER\"></THOBJECT>"
            "<THCOMMAND NAME=\"SCHEDULEUPDATED\"></THCOMMAND>"
            "<FIRSTBELLEVENT BELLTIME=\"DISABLED\"></FIRSTBELLEVENT></THMESSAGE>");
  EXPECT_EQ(BuildEvent("NOTIFICATION", "NOTIFICATIONSTOPPED"),
            "<THMESSAGE><THOBJECT NAME=\"NOTIFICATION\"></THOBJECT>"
            "<THCOMMAND NAME=\"NOTIFICATIONSTOPPED\"></THCOMMAND></THMESSAGE>");
}

TEST(XmlReply, ValuesAndNamesAreEscapedAndSurviveARoundTrip) {
  // Names arrive unescaped from the reader; writing them back raw would break
  // the reply for a name holding a quote.
  TRequestReader req(
      "<THAPPCLIENT><THOBJECT NAME=\"A&quot;B\"></THOBJECT>"
      "<THCOMMAND NAME=\"C&lt;&amp;&gt;D\"></THCOMMAND></THAPPCLIENT>");
  // The names are decoded by the reader and encoded again by WrapReply. The line break in the
  // message has to be written as "&#10;", because an XML parser turns a raw line break inside an
  // attribute value into a space and the text would not come back unchanged.
  const std::string reply =
      WrapReply(req.ObjectName(), req.CommandName(), StatusError(-3001, "bad \"x\" & <y>\nz"));
  EXPECT_EQ(reply,
            "<THAPPSERVER><THOBJECT NAME=\"A&quot;B\"></THOBJECT>"
            "<THCOMMAND NAME=\"C&lt;&amp;&gt;D\"></THCOMMAND>"
            "<STATUS OSTATUS=\"E\" CODE=\"-3001\" MESSAGE=\"bad &quot;x&quot; &amp; &lt;y&gt;&#10;z\">"
            "</STATUS></THAPPSERVER>");
  // Reading the reply back also catches escaping done twice: a name written as "A&amp;quot;B"
  // would be read as "A&quot;B" instead of the original.
  TXmlMessage back(reply);
  EXPECT_EQ(back.Child(0).Attr(0), "A\"B");
  EXPECT_EQ(back.Child(1).Attr(0), "C<&>D");
  EXPECT_EQ(back.Child(2).AttrByName("MESSAGE"), "bad \"x\" & <y>\nz");

  TResponseBuilder b;
  // The add calls can be chained, and elements come out in the order of the calls. AddCount writes
  // the number it is given before any item exists, so the caller must know the count beforehand.
  b.AddCount(1).AddItem("ZONE", {{"ZONEID", "1"}, {"ZONENAME", "R&D \"Lab\" <1>"}});
  b.AddElement("NOTE", {}, "a < b & c");
  EXPECT_EQ(b.Text(),
            "<COUNT>1</COUNT><ZONE ZONEID=\"1\" ZONENAME=\"R&amp;D &quot;Lab&quot; &lt;1&gt;\">"
            "</ZONE><NOTE>a &lt; b &amp; c</NOTE>");
}

TEST(XmlReply, ListReplyItemsAreReadBackByPosition) {
  TResponseBuilder b;
  b.AddCount(2)
      .AddItem("ZONE", {{"ZONEID", "1"}, {"ZONENAME", "Sound Card"}, {"ENABLED", "True"}, {"SIPCODE", ""}})
      .AddItem("ZONE", {{"ZONEID", "2"}, {"ZONENAME", "Gym"}, {"ENABLED", "False"}, {"SIPCODE", "12"}});
  TXmlMessage reply(WrapReply("ZONEMANAGER", "LISTZONES", b.Text()));
  // Five children are the object, the command, COUNT and two ZONE items, which puts the first list
  // item at index 3.
  ASSERT_EQ(reply.ChildCount(), 5u);
  EXPECT_EQ(reply.Child(2).Name(), "COUNT");
  EXPECT_EQ(reply.Child(2).Text(), "2");
  // Attr(1) is the zone name only because ZONENAME was given second. The order of the attribute
  // list is part of the format, and changing it would give readers by position the wrong field.
  EXPECT_EQ(reply.Child(3).Attr(1), "Sound Card");
  EXPECT_EQ(reply.Child(4).Attr(2), "False");
  EXPECT_EQ(reply.Child(4).Attr(3), "12");
}

TEST(XmlEnvelope, CreateAppClientXmlAndExtractAppClient) {
  pugi::xml_document doc = CreateAppClientXml("DEVICEMANAGER", "ADDPCCLIENT");
  doc.document_element().append_child("PARAMETERS").append_attribute("NAME") = "PC \"1\"";
  // The declaration in front gives ExtractAppClient something to remove; the request it returns
  // must begin at the root element.
  doc.prepend_child(pugi::node_declaration).append_attribute("version") = "1.0";
  const std::string written = XmlToText(doc);
  EXPECT_EQ(written,
            "<?xml version=\"1.0\"?><THAPPCLIENT><THOBJECTCOUNT NAME=\"DEVICEMANAGER\"></THOBJECTCOUNT>"
            "<THCOMMAND NAME=\"ADDPCCLIENT\"></THCOMMAND><PARAMETERS NAME=\"PC &quot;1&quot;\">"
            "</PARAMETERS></THAPPCLIENT>");
  const std::string request = ExtractAppClient(written);
  // A backward search starting at position 0 can only match at the very beginning, so this is a
  // "starts with" check.
  EXPECT_EQ(request.rfind("<THAPPCLIENT><THOBJECTCOUNT", 0), 0u) << request;
  TRequestReader req(request);
  EXPECT_EQ(req.ObjectName(), "DEVICEMANAGER");
  EXPECT_EQ(req.CommandName(), "ADDPCCLIENT");
  EXPECT_EQ(req.Param(0), "PC \"1\"");

  // pugixml's own writer, with its declaration and line ends, is cut the same way.
  std::ostringstream pugiText;
  doc.save(pugiText);
  EXPECT_EQ(ExtractAppClient(pugiText.str()).rfind("<THAPPCLIENT>", 0), 0u);
  // A text without a THAPPCLIENT element gives an empty string and no exception, so the caller has
  // to test for that itself.
  EXPECT_EQ(ExtractAppClient("<THAPPSERVER></THAPPSERVER>"), "");
  EXPECT_EQ(ExtractAppClient(""), "");
}

TEST(XmlEnvelope, ExtractResponseKeepsTheContentOfTheRoot) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("RESPONSE");
  root.append_child("COUNT").text() = "2";
  pugi::xml_node a = root.append_child("ZONE");
  a.append_attribute("ZONEID") = "1";
  a.append_attribute("ZONENAME") = "A & B";
  root.append_child("ZONE").append_attribute("ZONEID") = "2";  // empty element
  // One expected text serves every way of writing the same document. Indentation must disappear
  // and pugixml's short form of the second ZONE must become a full end tag, so cutting the
  // characters between the root tags would not be enough.
  const std::string expected =
      "<COUNT>2</COUNT><ZONE ZONEID=\"1\" ZONENAME=\"A &amp; B\"></ZONE><ZONE ZONEID=\"2\"></ZONE>";

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::ostringstream indented, raw;
  doc.save(indented);  // declaration, indentation, short empty tags, final line end
  doc.save(raw, "", pugi::format_raw | pugi::format_no_declaration);
  // The last rows show that an empty result is ambiguous: a valid RESPONSE without content,
  // another root and text that is not XML all give "".
  const std::vector<Case> cases = {
      {"own writer", XmlToText(doc), expected},
      {"own writer with line end", XmlToText(doc) + "\n", expected},
      {"pugixml indented", indented.str(), expected},
      {"pugixml raw", raw.str(), expected},
      {"empty response", "<RESPONSE></RESPONSE>\n", ""},
      {"short empty response", "<RESPONSE/>", ""},
      {"other root", "<THAPPSERVER><COUNT>1</COUNT></THAPPSERVER>", ""},
      {"not XML", "RESPONSE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractResponse(c.text), c.expected);
  }
}

TEST(XmlEnvelope, EscapeQuotesDoublesEveryQuote) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each quote becomes two, including quotes that already stand side by side: the three in the
  // fifth row come out as six. This is not XML escaping, so "&", "<" and the apostrophe pass
  // unchanged.
  const std::vector<Case> cases = {
      {"", ""},
      {"Gym", "Gym"},
      {"a\"b", "a\"\"b"},
      {"\"", "\"\""},
      {"\"\"x\"", "\"\"\"\"x\"\""},
      {"it's & <ok>", "it's & <ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeQuotes(c.in), c.out);
  }
}

TEST(XmlEnvelope, ShowErrorStatusOnlyForE) {
  struct Shown {
    std::string text;
    int x, y;
  };
  std::vector<Shown> shown;
  // The lambda refers to the local vector, so the hook must not stay installed after this test
  // ends.
  SetErrorStatusHook([&](const std::string& text, int x, int y) { shown.push_back({text, x, y}); });
  // A code and a message are not enough to show anything: the second and third calls have both,
  // but their status is "O" or a lower-case "e".
  ShowErrorStatus("0", "", "", 1, 2);
  ShowErrorStatus("O", "-1", "m", 1, 2);
  ShowErrorStatus("e", "-1", "m", 1, 2);
  ShowErrorStatus("E", "-1204", "WARNING: Zone not found", 10, 20);
  // The hook is removed before the first ASSERT, because a failed ASSERT leaves the function at
  // once and would skip a later reset.
  SetErrorStatusHook(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Error: -1204 - WARNING: Zone not found");
  EXPECT_EQ(shown[0].x, 10);
  EXPECT_EQ(shown[0].y, 20);
  ShowErrorStatus("E", "-1", "to the log", 0, 0);  // no hook: must not crash
  EXPECT_EQ(shown.size(), 1u);
}

TEST(XmlEnvelope, RedactSecretsHidesEveryPasswordAttribute) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The text is scanned as it is and need not be XML, so values that are cut off or unquoted are
  // covered too. Attribute names match in any case and with a prefix, and the quote style and
  // blanks around "=" are kept. Three stars replace the value whatever its length, even an empty
  // one, so the length is not given away. Quoted values of other attributes must be stepped over,
  // or NAME="PASSWORD=" would be taken for the start of a secret.
  const std::vector<Case> cases = {
      {"PASSWORD", "<CLIENT EXTENSION=\"100\" PASSWORD=\"s3cret\" STATUS=\"OK\"></CLIENT>",
       "<CLIENT EXTENSION=\"100\" PASSWORD=\"***\" STATUS=\"OK\"></CLIENT>"},
      {"SIPPASSWORD among others",
       "<PARAMETERS OldExtension=\"1\" SIPPASSWORD=\"a&quot;b\" SIPServerIP=\"10.0.0.1\"></PARAMETERS>",
       "<PARAMETERS OldExtension=\"1\" SIPPASSWORD=\"***\" SIPServerIP=\"10.0.0.1\"></PARAMETERS>"},
      {"adminpassword lower case, single quotes, blanks",
       "<P adminpassword = 'x y' USERPassword=\"\" ADMINUSER=\"admin\"/>",
       "<P adminpassword = '***' USERPassword=\"***\" ADMINUSER=\"admin\"/>"},
      {"no secret", "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT></THAPPCLIENT>",
       "<THAPPCLIENT><THOBJECT NAME=\"MAIN\"></THOBJECT></THAPPCLIENT>"},
      {"word in a value is not a name", "<P NAME=\"PASSWORD=\" X=\"1\"></P>",
       "<P NAME=\"PASSWORD=\" X=\"1\"></P>"},
      {"cut off inside the value", "<P PHONEPASSWORD=\"abcdef", "<P PHONEPASSWORD=\"***"},
      {"not XML at all", "login PASSWORD=\"hunter2\" then", "login PASSWORD=\"***\" then"},
      {"unquoted, in a message", "bad login: password=hunter2 user=x", "bad login: password=*** user=x"},
      {"unquoted, up to a separator", "a;sippassword = s3;b&x=1", "a;sippassword = ***;b&x=1"},
      {"unquoted at the end", "x PASSWORD=abc", "x PASSWORD=***"},
      {"unquoted other name stays", "user=hunter2", "user=hunter2"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactSecrets(c.in), c.out);
  }
  // Long texts are scanned without trouble.
  std::string big(1 << 20, 'a');
  // A megabyte stands before the name and another inside the value. A matcher that recurses for
  // each character, as some std::regex implementations do, could run out of stack here.
  big += " SIPPASSWORD=\"" + std::string(1 << 20, 'b') + "\"";
  const std::string redacted = RedactSecrets(big);
  // The expected size is the 1048576 leading letters plus 18 characters for the blank, the name,
  // the equals sign, the quotes and the three stars. No lower-case "b" occurs in those, so finding
  // one would mean that part of the value was left.
  EXPECT_EQ(redacted.size(), (1u << 20) + std::string(" SIPPASSWORD=\"***\"").size());
  EXPECT_EQ(redacted.find('b'), std::string::npos);
}

TEST(XmlEnvelope, RequestLogTextHidesSecretsByTheirPosition) {
  // Handlers read arguments by position, so the sender names them as it likes.
  auto request = [](const std::string& object, const std::string& command, const TXmlAttrs& params,
                    const std::string& between = "") {
    // The optional text is placed before each element. It adds nodes but no elements, so code that
    // counted nodes would look for the secret in the wrong place.
    return "<THAPPCLIENT>" + between + XmlElement("THOBJECT", {{"NAME", object}}) + between +
           XmlElement("THCOMMAND", {{"NAME", command}}) + between + XmlElement("PARAMETERS", params) +
           "</THAPPCLIENT>";
  };
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> shown;  // must appear in the line
  };
  // Names such as A and B give no hint, so the object and command decide which position is secret:
  // the second argument for USERLOGIN, the fifth for ADDCISCOPHONE, the third for
  // EDITTHSIPEXTENSION. The second argument of ADDZONE stays readable. A name containing PASSWORD
  // is hidden even for an unknown command, as the last row shows.
  const std::vector<Case> cases = {
      {"login", request("MAIN", "USERLOGIN", {{"A", "admin"}, {"B", "secret-1"}}), {"A=\"admin\"", "B=\"***\""}},
      {"login with text between the elements",
       request("MAIN", "USERLOGIN", {{"A", "admin"}, {"B", "secret-2"}}, "text"), {"A=\"admin\"", "B=\"***\""}},
      {"anetd passwords", request("DEVICEMANAGER", "UPDATEANETDPASSWORDS", {{"PSWD", "secret-3"}}), {"PSWD=\"***\""}},
      {"cisco phone",
       request("DEVICEMANAGER", "ADDCISCOPHONE",
               {{"N", "Lobby"}, {"E", "100"}, {"I", "10.0.0.9"}, {"U", "phone"}, {"P", "secret-4"}, {"V", "5"}}),
       {"N=\"Lobby\"", "U=\"phone\"", "P=\"***\"", "V=\"5\""}},
      {"sip extension", request("DEVICEMANAGER", "EDITTHSIPEXTENSION", {{"O", "1"}, {"N", "2"}, {"S", "secret-5"}}),
       {"O=\"1\"", "S=\"***\""}},
      {"the same position of another command is no secret",
       request("ZONEMANAGER", "ADDZONE", {{"A", "Hall"}, {"B", "visible"}}), {"B=\"visible\""}},
      {"a name holding PASSWORD anywhere", request("X", "Y", {{"NEWPASSWORD", "secret-6"}}), {"NEWPASSWORD=\"***\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = RequestLogText(TRequestReader(c.request));
    // The hidden values all begin with "secret-", so one search covers every row. The expected
    // visible parts make sure the line was not simply emptied.
    EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    for (const std::string& s : c.shown) EXPECT_NE(line.find(s), std::string::npos) << s << " in " << line;
  }
  // A long request is cut, with its full size noted.
  const std::string longRequest = request("MAIN", "PINGSERVER", {{"A", std::string(100000, 'x')}});
  const std::string line = RequestLogText(TRequestReader(longRequest));
  // The allowance of 32 is for the note about the size. With a six-digit size the note takes 18
  // characters: 5 for "... (", 6 digits and 7 for " bytes)". The number is the size of the whole
  // request, not of the part that was kept.
  EXPECT_LE(line.size(), kMaxLoggedPeerText + 32);
  EXPECT_NE(line.find("... (" + std::to_string(longRequest.size()) + " bytes)"), std::string::npos) << line;
}
