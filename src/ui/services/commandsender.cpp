/*
 * Writes requests as XML text, passes them to SendAppCommand and checks each reply before a window
 * reads it. TReplyReader parses the reply once, in its constructor, and settles there whether it
 * answers the request. IsError, ErrorText, Count, Items and Item all rest on that result, so a
 * malformed reply, or one to another request, reads as no error, no count and no items.
 */
#include "ui/services/commandsender.h"

#include <algorithm>

#include "core/asciicase.h"
#include "core/combinedcmdthread.h"

std::string TInProcessSender::Send(const std::string& request) { return SendAppCommand(request); }

std::string TInProcessSender::Send(const std::string& request, std::chrono::milliseconds timeout) {
  return SendAppCommand(request, timeout);
}

std::string BuildRequest(std::string_view object, std::string_view command, const std::optional<TXmlAttrs>& params) {
  std::string inner = XmlElement("THOBJECT", {{"NAME", std::string(object)}}) +
                      XmlElement("THCOMMAND", {{"NAME", std::string(command)}});
  if (params) inner += XmlElement("PARAMETERS", *params);
  return XmlElement("THAPPCLIENT", {}, inner);
}

TReplyReader::TReplyReader(std::string_view reply, std::string_view object, std::string_view command) {
  try {
    doc_.emplace(reply);
  } catch (const std::exception&) {
    // With doc_ empty, matches_ stays false, and that keeps the other methods from dereferencing
    // doc_.
    doc_.reset();
    return;
  }
  // The child count is tested before Child(0) and Child(1) are read. Wherever matches_ is true,
  // Child(2) therefore exists too, which the methods below rely on.
  matches_ = doc_->RootName() == "THAPPSERVER" && doc_->ChildCount() >= 3 && doc_->Child(0).Attr(0) == object &&
             doc_->Child(0).AttrName(0) == "NAME" && doc_->Child(1).AttrName(0) == "NAME" &&
             doc_->Child(1).Attr(0) == command;
}

bool TReplyReader::IsError() const { return matches_ && doc_->Child(2).Attr(0) == "E"; }

std::string TReplyReader::ErrorText() const {
  if (!matches_) return {};
  const TXmlElementView status = doc_->Child(2);
  return "Error: " + status.Attr(1) + " - " + status.Attr(2);
}

std::optional<std::size_t> TReplyReader::Count() const {
  if (!matches_ || IsError()) return std::nullopt;
  long long n = 0;
  if (!TryParseInt(doc_->Child(2).Text(), n) || n < 0) return std::nullopt;
  return static_cast<std::size_t>(std::min<long long>(n, kMaxItems));
}

std::vector<TXmlElementView> TReplyReader::Items() const {
  std::vector<TXmlElementView> out;
  const std::optional<std::size_t> count = Count();
  if (!count) return out;
  std::vector<TXmlElementView> children = doc_->Root().Children();
  // Items start at index 3, after object, command and status. With seven children, a count of 2
  // gives those at 3 and 4, and a count of 9 gives the four at 3 to 6.
  for (std::size_t i = 3; i < children.size() && out.size() < *count; ++i) out.push_back(children[i]);
  return out;
}

std::optional<TXmlElementView> TReplyReader::Item(std::string_view element) const {
  if (!matches_) return std::nullopt;
  const TXmlElementView third = doc_->Child(2);
  if (third.Name() != element) return std::nullopt;
  return third;
}

std::string TReplyReader::AttrNoCase(const TXmlElementView& e, std::string_view name) {
  for (std::size_t i = 0; i < e.AttrCount(); ++i)
    if (EqualsNoCase(e.AttrName(i), name)) return e.Attr(i);
  return {};
}
