/*
 * Plays a phone's HTTP server: it takes a posted request, records it and sends a fixed success
 * answer. Accept gives each connection its own thread, which runs Serve for one request and then
 * closes. A post is recorded before its answer is held back, so a test can see it while the sender
 * still waits. lock_ guards the posts, the delay and the thread list; cv_ wakes both tests waiting
 * for posts and answers waiting out the delay.
 */
#include "peers/fakeciscophone.h"

#include <optional>
#include <stdexcept>

namespace {

// A phone reads a bounded request: the head and the body are capped.
constexpr std::size_t kMaxHead = 8192;
// Limits the length taken from the header, and so how long Serve goes on reading; bytes that came
// along with the head are not trimmed.
constexpr std::size_t kMaxBody = 65536;
constexpr std::chrono::milliseconds kReadWait{5000};

std::string Lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

}  // namespace

TFakeCiscoPhone::TFakeCiscoPhone(const std::string& address) : listener_(address, 0), address_(address) {
  port_ = listener_.Port();
  thread_ = std::thread([this] { Accept(); });
}

// The delay goes to zero first, or the joins would wait for it to run out. The threads are joined
// without the lock, which Serve needs to finish.
TFakeCiscoPhone::~TFakeCiscoPhone() {
  SetAnswerDelay(std::chrono::milliseconds(0));  // answers still held go now
  listener_.Stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> served;
  {
    std::lock_guard<std::mutex> g(lock_);
    served.swap(served_);
  }
  for (auto& t : served) t.join();
}

void TFakeCiscoPhone::Accept() {
  for (;;) {
    std::optional<TTcpStream> s;
    try {
      s = listener_.Accept();
    } catch (const std::exception&) {
      continue;
    }
    if (!s) return;
    std::lock_guard<std::mutex> g(lock_);
    served_.emplace_back([this, stream = std::make_shared<TTcpStream>(std::move(*s))]() mutable {
      Serve(std::move(*stream));
    });
  }
}

void TFakeCiscoPhone::Serve(TTcpStream stream) {
  std::string data;
  std::size_t end = std::string::npos;
  char buf[2048];
  while ((end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
    std::size_t got = 0;
    // A peer that closes, or sends nothing for 5 s, before its head is complete leaves no post and
    // gets no answer.
    if (stream.ReadSome(buf, sizeof buf, got, kReadWait) != TIoResult::Ok) return;
    data.append(buf, got);
  }
  if (end == std::string::npos) return;
  TPhonePost post;
  // Taken when the head is complete, before the rest of the body is read, so that reading counts
  // towards the delay: at 300 ms, a body taking 100 ms leaves 200 ms to wait.
  post.arrival = std::chrono::steady_clock::now();
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < end;) {
    std::size_t nl = data.find('\n', pos);
    // The last header line has its CR at end and its LF beyond, so it is cut at end and left out
    // of the CRLF check.
    if (nl == std::string::npos || nl > end) nl = end;
    std::string line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    else if (nl != end) post.crlf = false;
    pos = nl == end ? end : nl + 1;
    if (post.head.empty()) {
      const std::size_t sp = line.find(' ');
      // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so 7 - 4 - 1 = 2 characters are taken:
      // "/a".
      post.path = sp == std::string::npos ? "" : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      const std::string name = Lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "authorization") post.authorization = value;
      if (name == "content-type") post.contentType = value;
      if (name == "connection") post.connection = value;
      // The leading "0" makes an empty or non-numeric value read as 0, where stoul would throw;
      // "512" becomes "0512", still 512 in base 10.
      if (name == "content-length") length = std::min<std::size_t>(std::stoul("0" + value), kMaxBody);
    }
    post.head.push_back(line);
  }
  post.body = data.substr(end + 4);
  while (post.body.size() < length) {
    std::size_t got = 0;
    // A body that stops short is still recorded and answered, with what came.
    if (stream.ReadSome(buf, sizeof buf, got, kReadWait) != TIoResult::Ok) break;
    post.body.append(buf, got);
  }
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    index = posts_.size();
    posts_.push_back(post);
  }
  cv_.notify_all();
  {
    // The delay in force counts from the arrival: one shortened meanwhile
    // lets a held answer go at once.
    std::unique_lock<std::mutex> g(lock_);
    while (std::chrono::steady_clock::now() < post.arrival + delay_) cv_.wait_until(g, post.arrival + delay_);
    // Reached by index because other threads may add posts during the wait and move the vector's
    // elements. The time is set before the answer is written.
    posts_[index].answered = std::chrono::steady_clock::now();
  }
  const std::string answer =
      "<CiscoIPPhoneResponse><ResponseItem Status=\"0\" Data=\"Success\" URL=\"\"/></CiscoIPPhoneResponse>";
  stream.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(answer.size()) +
                  "\r\nConnection: close\r\n\r\n" + answer);
  stream.Shutdown();
}

std::string TFakeCiscoPhone::Address() const { return address_ + ":" + std::to_string(port_); }

void TFakeCiscoPhone::SetAnswerDelay(std::chrono::milliseconds delay) {
  {
    std::lock_guard<std::mutex> g(lock_);
    delay_ = delay;
  }
  cv_.notify_all();
}

std::vector<TPhonePost> TFakeCiscoPhone::Posts() const {
  std::lock_guard<std::mutex> g(lock_);
  return posts_;
}

std::vector<std::string> TFakeCiscoPhone::Bodies() const {
  std::vector<std::string> out;
  for (const TPhonePost& p : Posts()) out.push_back(p.body);
  return out;
}

// A count already reached returns at once; the posts counted may still be waiting for their
// answers.
bool TFakeCiscoPhone::WaitForPosts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, timeout, [&] { return posts_.size() >= n; });
}
