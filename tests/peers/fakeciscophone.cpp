#include "peers/fakeciscophone.h"

#include <httplib.h>

#include <stdexcept>

TFakeCiscoPhone::TFakeCiscoPhone(const std::string& address)
    : server_(std::make_unique<httplib::Server>()), address_(address) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      index = posts_.size();
      posts_.push_back({req.path,
                        req.get_header_value("Authorization"),
                        req.get_header_value("Content-Type"),
                        req.get_header_value("Connection"),
                        req.body,
                        std::chrono::steady_clock::now(),
                        {}});
      delay = delay_;
    }
    cv_.notify_all();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard<std::mutex> g(lock_);
      posts_[index].answered = std::chrono::steady_clock::now();
    }
    res.set_content(
        "<CiscoIPPhoneResponse><ResponseItem Status=\"0\" Data=\"Success\" URL=\"\"/>"
        "</CiscoIPPhoneResponse>",
        "text/xml");
  });
  const int port = server_->bind_to_any_port(address_);
  if (port <= 0) throw std::runtime_error("fake phone: cannot listen on " + address_);
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TFakeCiscoPhone::~TFakeCiscoPhone() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TFakeCiscoPhone::Address() const { return address_ + ":" + std::to_string(port_); }

void TFakeCiscoPhone::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  delay_ = delay;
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

bool TFakeCiscoPhone::WaitForPosts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, timeout, [&] { return posts_.size() >= n; });
}
