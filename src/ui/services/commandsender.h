// How a window talks to the server: one request in, one reply out, over the
// in-process command road. Windows hold the interface, so a test can wrap the
// real sender and see every request a window sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/xmlenvelope.h"

class TCommandSender {
 public:
  virtual ~TCommandSender() = default;
  // The THAPPSERVER reply text; the sender's time-out gives a success status.
  virtual std::string Send(const std::string& request) = 0;
  // The same with a wait of the caller's choosing, for the few commands that
  // answer only once something slow outside the server has happened. A
  // sender without its own bound waits as it always does.
  virtual std::string Send(const std::string& request, std::chrono::milliseconds timeout) {
    (void)timeout;
    return Send(request);
  }
};

// SendAppCommand: the command runs on its own thread with its own database
// connection, and the wait is bounded (a few seconds at most).
class TInProcessSender final : public TCommandSender {
 public:
  std::string Send(const std::string& request) override;
  std::string Send(const std::string& request, std::chrono::milliseconds timeout) override;
};

// A request of object and command with the given PARAMETERS attributes in
// their order; without params there is no PARAMETERS element.
std::string BuildRequest(std::string_view object, std::string_view command,
                         const std::optional<TXmlAttrs>& params = TXmlAttrs{});

// The one way a window reads a reply. It counts as the answer to the request
// only when its root is THAPPSERVER and its first two children name the
// request's object and command; then the third child's first attribute "E"
// marks an error. List replies carry the item count as the third child's text
// and one element per item after it, read by position.
class TReplyReader {
 public:
  // Lists longer than this are cut: the windows show every item.
  static constexpr std::size_t kMaxItems = 100000;

  TReplyReader(std::string_view reply, std::string_view object, std::string_view command);

  // The reply answers this request.
  bool Matches() const { return matches_; }
  // Matches and carries an error status.
  bool IsError() const;
  // "Error: " code " - " message, from the status's first three attributes.
  std::string ErrorText() const;

  // The item count, when the reply matches and the third child's text is a
  // whole number from 0 up; nullopt otherwise.
  std::optional<std::size_t> Count() const;
  // The items present, at most Count() of them (a count larger than the
  // items there are gives only those).
  std::vector<TXmlElementView> Items() const;
  // The one item of a single-item reply: the third child when the reply
  // matches and that child is an element of this name (a status in its
  // place gives nullopt).
  std::optional<TXmlElementView> Item(std::string_view element) const;

  // An attribute read by name without regard to letter case; "" when absent.
  static std::string AttrNoCase(const TXmlElementView& e, std::string_view name);

 private:
  std::optional<TXmlMessage> doc_;
  bool matches_ = false;
};
