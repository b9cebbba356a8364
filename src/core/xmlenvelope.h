// The XML texts every command, reply and event travels in.
//
// Requests (root THAPPCLIENT) are read by position: the object name is the
// first attribute of the first child, the command name the first attribute of
// the second child, and the arguments are the attributes of the third child
// (PARAMETERS), whatever the first two elements are called. Replies (root
// THAPPSERVER) and events (root THMESSAGE) are written with an opening and a
// closing tag for every element, never the short empty form, because the
// windows and remote clients compare these texts as written.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

// A request that cannot be read: not XML, the wrong root, a missing PARAMETERS
// element or a parameter that is not a number. Routers turn it into the STATUS
// error reply like any other handler failure.
class EXmlRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Attributes in the order they are written (handlers on the other side read
// them by position).
using TXmlAttrs = std::vector<std::pair<std::string, std::string>>;

// Escapes &, <, >, " (and tab, CR, LF, which a reader would otherwise fold
// into spaces) for an attribute value written between double quotes.
std::string XmlEscapeAttr(std::string_view value);
// Escapes &, < and > for element text.
std::string XmlEscapeText(std::string_view text);

// "<NAME A="v" ...>" + innerXml + "</NAME>"; innerXml is written as it is.
std::string XmlElement(std::string_view name, const TXmlAttrs& attrs = {},
                       std::string_view innerXml = {});

// Strict decimal integer: optional sign, digits only, within range.
bool TryParseInt(std::string_view text, long long& value);

// A null-safe view of one element: every accessor of a missing element or
// attribute answers empty text or zero, so readers never index XML by hand.
class TXmlElementView {
 public:
  TXmlElementView() = default;
  explicit TXmlElementView(pugi::xml_node node) : node_(node) {}

  bool Exists() const { return static_cast<bool>(node_); }
  std::string Name() const;
  std::size_t AttrCount() const;
  // Value of the attribute at position i (0-based); "" when there is none.
  std::string Attr(std::size_t i) const;
  // Name of the attribute at position i; "" when there is none.
  std::string AttrName(std::size_t i) const;
  // Value of the attribute with exactly this name; "" when there is none.
  std::string AttrByName(std::string_view name) const;
  bool HasAttr(std::string_view name) const;
  // The element's text (its first text child).
  std::string Text() const;
  std::size_t ChildCount() const;
  TXmlElementView Child(std::size_t i) const;
  // Every element child in order, found in one pass (Child(i) walks from the
  // first child each time, which long lists cannot afford).
  std::vector<TXmlElementView> Children() const;
  pugi::xml_node Node() const { return node_; }

 private:
  pugi::xml_node node_;
};

// Any XML text read by position (replies and events as well as requests).
class TXmlMessage {
 public:
  // Throws EXmlRequestError when the text is not XML with a root element.
  explicit TXmlMessage(std::string_view text);
  virtual ~TXmlMessage() = default;
  TXmlMessage(const TXmlMessage&) = delete;
  TXmlMessage& operator=(const TXmlMessage&) = delete;

  const std::string& Text() const { return text_; }
  std::string RootName() const;
  TXmlElementView Root() const { return TXmlElementView(root_); }
  // Element children of the root only; text and comments do not count.
  std::size_t ChildCount() const;
  TXmlElementView Child(std::size_t i) const;
  const pugi::xml_document& Document() const { return doc_; }

 protected:
  std::string text_;
  pugi::xml_document doc_;
  pugi::xml_node root_;
};

// A THAPPCLIENT request.
class TRequestReader : public TXmlMessage {
 public:
  // Throws EXmlRequestError when the text is not XML or the root is not
  // THAPPCLIENT.
  explicit TRequestReader(std::string_view text);

  // First attribute of the first child; "" when missing.
  std::string ObjectName() const;
  // First attribute of the second child; "" when missing.
  std::string CommandName() const;

  // The third child carries the arguments.
  bool HasParameters() const;
  // Throws EXmlRequestError when there is no third child.
  void RequireParameters() const;
  TXmlElementView Parameters() const { return Child(2); }
  std::size_t ParamCount() const;
  // Value of the i-th argument (0-based); "" when missing.
  std::string Param(std::size_t i) const;
  std::string ParamByName(std::string_view name) const;
  // The i-th argument as an integer. Throws EXmlRequestError when PARAMETERS
  // is missing or the value is not a whole number (an empty value included).
  long long ParamInt(std::size_t i) const;
};

// A request frame as a server reads it: the request, or none when the text
// is XML with another root (an event or a reply, not for the server), which
// the server passes over. Throws EXmlRequestError when the text is not XML
// at all: the stream is in doubt and the connection ends.
std::optional<TRequestReader> ReadRequestOrPassOver(std::string_view text);

// Content of a RESPONSE reply: what a handler returns for its data.
class TResponseBuilder {
 public:
  // <COUNT>n</COUNT>
  TResponseBuilder& AddCount(long long n);
  // <NAME A="v" ...></NAME>, attributes in the given order.
  TResponseBuilder& AddItem(std::string_view name, const TXmlAttrs& attrs);
  // <NAME A="v" ...>text</NAME>
  TResponseBuilder& AddElement(std::string_view name, const TXmlAttrs& attrs,
                               std::string_view text);
  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// <THAPPSERVER><THOBJECT NAME="object"></THOBJECT><THCOMMAND NAME="command">
// </THCOMMAND> + handlerText + </THAPPSERVER>. The names come unescaped from
// the request's reader and are escaped again here.
std::string WrapReply(std::string_view object, std::string_view command,
                      std::string_view handlerText);
// <STATUS OSTATUS="0"></STATUS>
std::string StatusOK();
// <STATUS OSTATUS="E" CODE="code" MESSAGE="message"></STATUS>; a few handler
// families name the message attribute ERROR.
std::string StatusError(long long code, std::string_view message,
                        std::string_view messageAttr = "MESSAGE");
// <STATUS OSTATUS="O" attr="value"></STATUS>
std::string StatusAnswer(std::string_view attr, std::string_view value);
// <STATUS OSTATUS="ostatus" ...attrs></STATUS>, e.g. "S" for a streamed answer.
std::string StatusElement(std::string_view ostatus, const TXmlAttrs& attrs = {});
// <THMESSAGE><THOBJECT NAME="object"></THOBJECT><THCOMMAND NAME="method">
// </THCOMMAND>[<PAYLOAD ...attrs></PAYLOAD>]</THMESSAGE>
std::string BuildEvent(std::string_view object, std::string_view method,
                       std::string_view payloadElementName = {},
                       const TXmlAttrs& attrs = {});

// A request document: root THAPPCLIENT with THOBJECTCOUNT NAME=object and
// THCOMMAND NAME=command; the caller adds PARAMETERS.
pugi::xml_document CreateAppClientXml(std::string_view object, std::string_view command);
// Writes a node (a whole document or one element) with closing tags for every
// element and no added whitespace.
std::string XmlToText(const pugi::xml_node& node);
// The text from "<THAPPCLIENT" to the end (drops an XML declaration in front);
// "" when there is none.
std::string ExtractAppClient(std::string_view text);
// The content of the root RESPONSE element, re-written in closing-tag form;
// "" when the text is not a RESPONSE document.
std::string ExtractResponse(std::string_view text);
// Every double quote doubled.
std::string EscapeQuotes(std::string_view text);

// Shows an error reply to the operator. The core has no windows: the UI layer
// installs a hook that shows the text at screen position x, y. Without one the
// text goes to the log.
using TErrorStatusHook = std::function<void(const std::string& text, int x, int y)>;
void SetErrorStatusHook(TErrorStatusHook hook);  // empty restores the log
// Does nothing unless status is exactly "E"; the text is
// "Error: " + code + " - " + message.
void ShowErrorStatus(std::string_view status, std::string_view code,
                     std::string_view message, int x, int y);

// A request as a log line shows it: read by position exactly as the handlers
// read it, the arguments that carry a secret at a known position (USERLOGIN's
// password, SETOPTIONS' two passwords, the device passwords of the device
// manager's add and edit commands) replaced by "***" whatever their
// attributes are called, then RedactSecrets, then cut to a bounded length.
std::string RequestLogText(const TRequestReader& request);

// The text with the value of every attribute whose name contains "PASSWORD"
// (any case) replaced by "***", quoted or not ("password=hunter2": up to the
// next blank or separator). Works on any text, well-formed or not; every
// log line that holds a request or reply goes through it, and so does an
// uncaught exception's text in a crash report.
std::string RedactSecrets(std::string_view xmlText);
