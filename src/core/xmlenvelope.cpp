/*
 * Builds the XML text of requests, replies and events, reads such text back by element and
 * attribute position, and masks secrets in requests bound for the log. Writing joins strings:
 * attribute values are escaped on the way, but inner XML goes in as given, so its supplier must
 * have escaped it. Reading parses into a pugixml document and hands out views of its nodes, where
 * a missing node or attribute reads as empty text. WriteNode turns a tree back into text, both for
 * cutting replies and for logging. The error hook is the one piece of mutable shared state, behind
 * its own mutex.
 */
#include "core/xmlenvelope.h"

#include <cctype>
#include <charconv>
#include <mutex>

#include "core/thlogging.h"
#include "platform/platformlog.h"

// ---------------------------------------------------------------------------
// Writing

std::string XmlEscapeAttr(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // A parser turns a literal tab or line break inside an attribute value into a space; written
      // as character references they survive the round trip.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string XmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Quotes stay as they are, since they delimit nothing outside a tag. Use XmlEscapeAttr for
      // attribute values.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

void AppendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  // The name is not escaped, so it must already be a valid XML name; only the value may hold
  // arbitrary characters.
  out += name;
  out += "=\"";
  out += XmlEscapeAttr(value);
  out += '"';
}

void AppendNodeAttrs(std::string& out, const pugi::xml_node& node) {
  for (pugi::xml_attribute a : node.attributes()) AppendAttr(out, a.name(), a.value());
}

void AppendOpenTag(std::string& out, std::string_view name, const TXmlAttrs& attrs) {
  out += '<';
  out += name;
  for (const auto& [attrName, value] : attrs) AppendAttr(out, attrName, value);
  out += '>';
}

void AppendCloseTag(std::string& out, std::string_view name) {
  out += "</";
  out += name;
  out += '>';
}

void WriteNode(std::string& out, const pugi::xml_node& node) {
  // Recurses through the tree in document order and adds no indentation or line breaks, which
  // would become part of the text. Names come out as stored, while character data and attribute
  // values are escaped again because parsing had decoded them.
  switch (node.type()) {
    case pugi::node_document:
      for (pugi::xml_node child : node.children()) WriteNode(out, child);
      break;
    case pugi::node_element: {
      out += '<';
      out += node.name();
      AppendNodeAttrs(out, node);
      out += '>';
      for (pugi::xml_node child : node.children()) WriteNode(out, child);
      // An element without children still gets a separate closing tag: <A/> is written back as
      // <A></A>, the same shape XmlElement produces.
      AppendCloseTag(out, node.name());
      break;
    }
    case pugi::node_pcdata:
      out += XmlEscapeText(node.value());
      break;
    case pugi::node_cdata:
      out += "<![CDATA[";
      // Parsing does not decode entities in a CDATA section, so its content goes back unescaped.
      out += node.value();
      out += "]]>";
      break;
    case pugi::node_comment:
      out += "<!--";
      out += node.value();
      out += "-->";
      break;
    // pugixml's default parse flags leave declarations, processing instructions, comments and the
    // doctype out of the tree, so these cases serve only documents parsed with other flags or
    // built by hand.
    case pugi::node_declaration:
    case pugi::node_pi:
      out += "<?";
      out += node.name();
      AppendNodeAttrs(out, node);
      if (node.type() == pugi::node_pi && *node.value()) {
        out += ' ';
        out += node.value();
      }
      out += "?>";
      break;
    case pugi::node_doctype:
      out += "<!DOCTYPE ";
      out += node.value();
      out += '>';
      break;
    case pugi::node_null:
      break;
  }
}

}  // namespace

std::string XmlElement(std::string_view name, const TXmlAttrs& attrs, std::string_view innerXml) {
  std::string out;
  AppendOpenTag(out, name, attrs);
  // Inserted unescaped so that elements can nest; plain text has to pass through XmlEscapeText
  // first, as AddElement does.
  out += innerXml;
  AppendCloseTag(out, name);
  return out;
}

std::string XmlToText(const pugi::xml_node& node) {
  std::string out;
  WriteNode(out, node);
  return out;
}

// Accepts an optional sign followed by digits and nothing else: " 5", "5x", "+" and "+-5" all
// fail. On failure value keeps what the caller put there.
bool TryParseInt(std::string_view text, long long& value) {
  if (text.empty()) return false;
  std::size_t start = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  if (start == text.size()) return false;
  // from_chars takes a leading '-' but not '+'; parse the digits and apply the
  // sign ourselves, via unsigned so the most negative value still fits.
  unsigned long long magnitude = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, magnitude);
  // Catches both a number too large for 64 bits and characters left over after the digits.
  if (ec != std::errc() || ptr != last) return false;
  constexpr unsigned long long kMaxPositive = 9223372036854775807ULL;
  if (negative) {
    // The negative range reaches one further than the positive. That last magnitude has no
    // positive long long, so it cannot be made by negating and is written as a constant expression
    // instead.
    if (magnitude > kMaxPositive + 1) return false;
    value = magnitude == kMaxPositive + 1 ? (-9223372036854775807LL - 1)
                                          : -static_cast<long long>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    value = static_cast<long long>(magnitude);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Counts elements only, from 0, so text between the tags does not shift positions. Past the end it
// returns a null node, which pugixml lets callers query as if it were empty.
pugi::xml_node NthElementChild(const pugi::xml_node& parent, std::size_t i) {
  if (!parent) return {};
  for (pugi::xml_node child : parent.children()) {
    if (child.type() != pugi::node_element) continue;
    if (i == 0) return child;
    --i;
  }
  return {};
}

std::size_t ElementChildCount(const pugi::xml_node& parent) {
  std::size_t n = 0;
  for (pugi::xml_node child : parent.children())
    if (child.type() == pugi::node_element) ++n;
  return n;
}

pugi::xml_attribute NthAttribute(const pugi::xml_node& node, std::size_t i) {
  if (!node) return {};
  for (pugi::xml_attribute a : node.attributes()) {
    if (i == 0) return a;
    --i;
  }
  return {};
}

}  // namespace

std::string TXmlElementView::Name() const { return node_.name(); }

std::size_t TXmlElementView::AttrCount() const {
  std::size_t n = 0;
  for (pugi::xml_attribute a : node_.attributes()) {
    (void)a;
    ++n;
  }
  return n;
}

// Gives "" both for an attribute that is missing and for one that is empty; AttrCount or HasAttr
// tells them apart.
std::string TXmlElementView::Attr(std::size_t i) const { return NthAttribute(node_, i).value(); }

std::string TXmlElementView::AttrName(std::size_t i) const { return NthAttribute(node_, i).name(); }

std::string TXmlElementView::AttrByName(std::string_view name) const {
  // pugixml wants a null-terminated name, which a string_view does not promise, hence the
  // temporary string.
  return node_.attribute(std::string(name).c_str()).value();
}

bool TXmlElementView::HasAttr(std::string_view name) const {
  return static_cast<bool>(node_.attribute(std::string(name).c_str()));
}

// Only the first text or CDATA child counts: for <A>x<B></B>y</A> this is "x".
std::string TXmlElementView::Text() const { return node_.text().get(); }

std::size_t TXmlElementView::ChildCount() const { return ElementChildCount(node_); }

TXmlElementView TXmlElementView::Child(std::size_t i) const {
  return TXmlElementView(NthElementChild(node_, i));
}

// The views refer to nodes of the parsed document and must not be used after it is gone.
std::vector<TXmlElementView> TXmlElementView::Children() const {
  std::vector<TXmlElementView> out;
  for (pugi::xml_node child : node_.children())
    if (child.type() == pugi::node_element) out.emplace_back(child);
  return out;
}

TXmlMessage::TXmlMessage(std::string_view text) : text_(text) {
  pugi::xml_parse_result result =
      doc_.load_buffer(text_.data(), text_.size(), pugi::parse_default, pugi::encoding_utf8);
  // Text that is not well formed, including empty text, ends here, so a constructed message has a
  // root element that the other methods can rely on.
  if (!result) throw EXmlRequestError(std::string("Invalid XML: ") + result.description());
  root_ = doc_.document_element();
  if (!root_) throw EXmlRequestError("Invalid XML: no root element");
}

std::string TXmlMessage::RootName() const { return root_.name(); }

std::size_t TXmlMessage::ChildCount() const { return ElementChildCount(root_); }

TXmlElementView TXmlMessage::Child(std::size_t i) const {
  return TXmlElementView(NthElementChild(root_, i));
}

TRequestReader::TRequestReader(std::string_view text) : TXmlMessage(text) {
  // The base class has already parsed the text, so malformed XML has thrown its own message by
  // now; this one means sound XML with another root.
  if (RootName() != "THAPPCLIENT")
    throw EXmlRequestError("Not a THAPPCLIENT request: root is " + RootName());
}

// Goes by position alone: the first attribute of the first child element, whatever either is
// called. Requests may therefore name that element differently, as CreateAppClientXml does with
// THOBJECTCOUNT.
std::string TRequestReader::ObjectName() const { return Child(0).Attr(0); }

std::string TRequestReader::CommandName() const { return Child(1).Attr(0); }

// The third child element counts as the parameters under any name; the request must hold the
// object and command elements ahead of it.
bool TRequestReader::HasParameters() const { return Child(2).Exists(); }

void TRequestReader::RequireParameters() const {
  if (!HasParameters()) throw EXmlRequestError("Request has no PARAMETERS element");
}

std::size_t TRequestReader::ParamCount() const { return Parameters().AttrCount(); }

std::string TRequestReader::Param(std::size_t i) const { return Parameters().Attr(i); }

std::string TRequestReader::ParamByName(std::string_view name) const {
  return Parameters().AttrByName(name);
}

long long TRequestReader::ParamInt(std::size_t i) const {
  // Checked first so that a request without parameters gets its own message instead of a complaint
  // about an empty number.
  RequireParameters();
  const std::string value = Param(i);
  long long n = 0;
  if (!TryParseInt(value, n)) {
    std::string name = Parameters().AttrName(i);
    // A missing attribute has no name, so its position counted from 1 stands in: asking for index
    // 2 of two attributes reports "Parameter 3".
    if (name.empty()) name = std::to_string(i + 1);
    throw EXmlRequestError("Parameter " + name + " is not a number: \"" + value + "\"");
  }
  return n;
}

std::optional<TRequestReader> ReadRequestOrPassOver(std::string_view text) {
  try {
    // Constructs the reader directly inside the returned optional. The result is a reader for a
    // request, nullopt for well-formed XML with another root, and an exception for anything else.
    return std::optional<TRequestReader>(std::in_place, text);
  } catch (const EXmlRequestError&) {
    // Read again only to tell another root from text that is no XML at all,
    // which throws.
    TXmlMessage parsed(text);
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Replies and events

TResponseBuilder& TResponseBuilder::AddCount(long long n) {
  // Each Add call appends after what is already in text_ and returns the builder, so calls can be
  // chained and the elements keep the order of the calls.
  text_ += XmlElement("COUNT", {}, std::to_string(n));
  return *this;
}

TResponseBuilder& TResponseBuilder::AddItem(std::string_view name, const TXmlAttrs& attrs) {
  text_ += XmlElement(name, attrs);
  return *this;
}

TResponseBuilder& TResponseBuilder::AddElement(std::string_view name, const TXmlAttrs& attrs,
                                               std::string_view text) {
  text_ += XmlElement(name, attrs, XmlEscapeText(text));
  return *this;
}

namespace {

std::string Envelope(std::string_view root, std::string_view object, std::string_view command,
                     std::string_view inner) {
  // Object first, command second, then the inner XML: the same positions TRequestReader uses for
  // requests. inner must be finished XML, as it is not escaped here.
  std::string body = XmlElement("THOBJECT", {{"NAME", std::string(object)}});
  body += XmlElement("THCOMMAND", {{"NAME", std::string(command)}});
  body += inner;
  return XmlElement(root, {}, body);
}

}  // namespace

std::string WrapReply(std::string_view object, std::string_view command,
                      std::string_view handlerText) {
  return Envelope("THAPPSERVER", object, command, handlerText);
}

std::string StatusElement(std::string_view ostatus, const TXmlAttrs& attrs) {
  TXmlAttrs all;
  all.reserve(attrs.size() + 1);
  // Placed ahead of the caller's attributes, so the status is at position 0 whatever else is
  // added.
  all.emplace_back("OSTATUS", std::string(ostatus));
  all.insert(all.end(), attrs.begin(), attrs.end());
  return XmlElement("STATUS", all);
}

std::string StatusOK() { return StatusElement("0"); }

std::string StatusError(long long code, std::string_view message, std::string_view messageAttr) {
  // "E" is the status ShowErrorStatus reacts to. The code follows at position 1 and the message at
  // position 2, under the attribute name the caller chose.
  return StatusElement("E", {{"CODE", std::to_string(code)},
                             {std::string(messageAttr), std::string(message)}});
}

std::string StatusAnswer(std::string_view attr, std::string_view value) {
  return StatusElement("O", {{std::string(attr), std::string(value)}});
}

std::string BuildEvent(std::string_view object, std::string_view method,
                       std::string_view payloadElementName, const TXmlAttrs& attrs) {
  std::string payload;
  // With an empty element name the event has no payload element, and attrs are ignored.
  if (!payloadElementName.empty()) payload = XmlElement(payloadElementName, attrs);
  return Envelope("THMESSAGE", object, method, payload);
}

// ---------------------------------------------------------------------------
// Request documents and reply cutting

pugi::xml_document CreateAppClientXml(std::string_view object, std::string_view command) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("THAPPCLIENT");
  // The temporary string lives until the end of the statement, and pugixml copies the value into
  // the document. The caller appends any parameters as the third element.
  root.append_child("THOBJECTCOUNT").append_attribute("NAME") = std::string(object).c_str();
  root.append_child("THCOMMAND").append_attribute("NAME") = std::string(command).c_str();
  return doc;
}

std::string ExtractAppClient(std::string_view text) {
  // Searches without the closing bracket so that a root with attributes matches too. Everything
  // before the tag is dropped, everything after it is kept, and text without the tag gives an
  // empty string.
  const std::size_t pos = text.find("<THAPPCLIENT");
  if (pos == std::string_view::npos) return {};
  return std::string(text.substr(pos));
}

std::string ExtractResponse(std::string_view text) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8))
    return {};
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "RESPONSE") return {};
  std::string out;
  // The children are written out afresh, not cut from the input: blank text between elements is
  // gone and self-closed tags come out as pairs. Unparsable text or another root has already
  // returned an empty string.
  for (pugi::xml_node child : root.children()) WriteNode(out, child);
  return out;
}

std::string EscapeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Doubles each quote, so a"b becomes a""b; the text is not wrapped in quotes here.
    if (c == '"') out += '"';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Error display

namespace {
std::mutex gErrorHookLock;
TErrorStatusHook gErrorHook;
}  // namespace

void SetErrorStatusHook(TErrorStatusHook hook) {
  std::lock_guard<std::mutex> lock(gErrorHookLock);
  gErrorHook = std::move(hook);
}

void ShowErrorStatus(std::string_view status, std::string_view code, std::string_view message,
                     int x, int y) {
  // Any other status is ignored, so callers can pass the status of every reply without testing it
  // first.
  if (status != "E") return;
  std::string text = "Error: ";
  text += code;
  text += " - ";
  text += message;
  TErrorStatusHook hook;
  {
    std::lock_guard<std::mutex> lock(gErrorHookLock);
    // Works on a local copy, so replacing the hook meanwhile cannot affect the call below. In
    // return, the previous hook may still run briefly after SetErrorStatusHook has returned.
    hook = gErrorHook;
  }
  // The hook may block on a message box; it runs outside the lock so another
  // thread can still install or clear it.
  if (hook)
    hook(text, x, y);
  else
    WriteLog(text);
}

// ---------------------------------------------------------------------------
// Secrets

namespace {

bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as name characters, which keeps names with multi-byte UTF-8 letters
  // in one piece. The cast matters because isalnum is undefined for negative values.
  return std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == ':' || u >= 0x80;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Matches the word anywhere in the name and in any case, so "OldPassword2" counts.
bool NameHoldsPassword(std::string_view name) {
  static constexpr std::string_view kWord = "PASSWORD";
  if (name.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size() &&
           std::toupper(static_cast<unsigned char>(name[i + k])) == kWord[k])
      ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

}  // namespace

// A hand-written scan rather than std::regex: logged requests can be long
// (the recursive regex engine overflows the stack on long inputs) and may be
// cut off in the middle of a value.
std::string RedactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[0, copied) is already in out
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '=') {
      ++i;
      continue;
    }
    // The attribute name ends before any blanks in front of '='.
    std::size_t nameEnd = i;
    while (nameEnd > copied && IsSpace(text[nameEnd - 1])) --nameEnd;
    // Both backward walks stop at copied, so a name cannot reach into text that has already been
    // written out.
    std::size_t nameStart = nameEnd;
    while (nameStart > copied && IsNameChar(text[nameStart - 1])) --nameStart;
    std::size_t q = i + 1;
    while (q < text.size() && IsSpace(text[q])) ++q;
    // Without a name before '=' or anything after it there is no value to judge; the characters
    // stay uncopied and go out with a later append.
    if (nameStart == nameEnd || q >= text.size()) {
      ++i;
      continue;
    }
    if (text[q] != '"' && text[q] != '\'') {
      // An unquoted value (a message's "password=hunter2") runs to the next
      // blank or separator.
      if (NameHoldsPassword(text.substr(nameStart, nameEnd - nameStart))) {
        // For "password=hunter2, next" this stops at the comma and gives "password=***, next". The
        // end is at or past q, which lies beyond the '=', so the scan moves forward even when the
        // value is empty.
        std::size_t end = q;
        while (end < text.size() && !IsSpace(text[end]) && std::string_view(",;&<>\"'").find(text[end]) ==
                                                                  std::string_view::npos)
          ++end;
        out.append(text.substr(copied, q - copied));
        out += "***";
        copied = end;
        i = end;
        continue;
      }
      ++i;
      continue;
    }
    const char quote = text[q];
    // Only the same kind of quote closes the value, so an apostrophe inside double quotes does not
    // end it.
    std::size_t close = text.find(quote, q + 1);
    const bool closed = close != std::string_view::npos;
    // A value cut off before its closing quote runs to the end of the text: PASSWORD="abc becomes
    // PASSWORD="*** with no quote added.
    const std::size_t valueEnd = closed ? close : text.size();
    if (NameHoldsPassword(text.substr(nameStart, nameEnd - nameStart))) {
      out.append(text.substr(copied, q + 1 - copied));
      out += "***";
      if (closed) out += quote;
    } else {
      // Another attribute's value is copied whole and skipped, so an '=' inside it is not taken
      // for the start of a new pair.
      out.append(text.substr(copied, (closed ? close + 1 : valueEnd) - copied));
    }
    copied = closed ? close + 1 : text.size();
    i = copied;
  }
  // Whatever follows the last handled value, or the whole text when there was none.
  out.append(text.substr(copied));
  return out;
}

namespace {

// Arguments that are secrets by their position, for requests whose handlers
// read them by position (the attribute names are the sender's choice).
struct TSecretParams {
  std::string_view object;
  std::string_view command;
  std::initializer_list<std::size_t> positions;  // 0-based
};
// Positions follow the order in which parameters are sent, so a command whose parameters move, or
// a new one with a secret among them, needs its row changed here. Each EDIT row is one higher than
// its ADD row.
constexpr TSecretParams kSecretParams[] = {
    {"MAIN", "USERLOGIN", {1}},
    {"MAIN", "SETOPTIONS", {13, 16}},
    {"DEVICEMANAGER", "ADDLOCALSIPEXTENSION", {1}},
    {"DEVICEMANAGER", "EDITLOCALSIPEXTENSION", {2}},
    {"DEVICEMANAGER", "ADDTHSIPEXTENSION", {1}},
    {"DEVICEMANAGER", "EDITTHSIPEXTENSION", {2}},
    {"DEVICEMANAGER", "ADDCISCOPHONE", {4}},
    {"DEVICEMANAGER", "EDITCISCOPHONE", {5}},
    {"DEVICEMANAGER", "ADDANETDGROUP", {6}},
    {"DEVICEMANAGER", "EDITANETDGROUP", {7}},
    {"DEVICEMANAGER", "UPDATEANETDPASSWORDS", {0}},
};

}  // namespace

std::string RequestLogText(const TRequestReader& request) {
  const std::string object = request.ObjectName();
  const std::string command = request.CommandName();
  for (const TSecretParams& s : kSecretParams) {
    // Both names must match exactly, including case. The first matching row decides, so a command
    // needs all its positions in one row.
    if (s.object != object || s.command != command) continue;
    pugi::xml_document copy;
    // Masks a deep copy; the request itself keeps its real values for the handler.
    copy.reset(request.Document());
    // The same element-by-position walk the reader makes: text, comments and
    // processing instructions between the elements do not count.
    pugi::xml_node params = NthElementChild(copy.document_element(), 2);
    for (std::size_t i : s.positions) {
      pugi::xml_attribute a = NthAttribute(params, i);
      // A request with fewer parameters than the table expects has nothing at that position and is
      // left as it is.
      if (a) a.set_value("***");
    }
    // The name-based pass still runs after the positional one, for password attributes the row
    // does not list. Both come before CutForLog, while names and values are whole.
    return CutForLog(RedactSecrets(XmlToText(copy)));
  }
  return CutForLog(RedactSecrets(request.Text()));
}
