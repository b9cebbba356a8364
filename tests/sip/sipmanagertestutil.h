// What the SIP manager tests share: a registrar that grants every REGISTER
// (or stays silent when told, or asks some users for a password), a pump that moves the manual clock on in
// real time so agents and managers tick, and the DEVICEMANAGER events posted.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thmessagelist.h"
#include "platform/globalaudioconversion.h"
#include "playback/pcclientplayer.h"
#include "peers/rtpcapture.h"
#include "playback/bellclock.h"
#include "sip/siptestutil.h"

namespace siptest {

class TAutoRegistrar {
 public:
  explicit TAutoRegistrar(const std::string& address) : peer_(address) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TAutoRegistrar() {
    quit_ = true;
    thread_.join();
  }
  TSipUdpPeer& Peer() { return peer_; }
  uint16_t Port() const { return peer_.Port(); }
  void SetSilent(bool silent) { silent_ = silent; }
  // From now on user's REGISTERs are granted only with a digest of password;
  // any other is challenged, with a new nonce each time.
  void RequirePassword(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> g(lock_);
    passwords_[user] = password;
  }
  // From now on a REGISTER whose credentials are wrong is answered 403
  // Forbidden, as many registrars do, instead of being challenged again.
  void ForbidWrongPasswords() { forbidWrong_ = true; }
  struct TRegister {
    TClock::time_point at;  // on the injected clock, when it arrived
    bool granted = false;
  };
  // The REGISTERs of one user that a password was required of.
  std::vector<TRegister> Registers(const std::string& user) const {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = registers_.find(user);
    return it == registers_.end() ? std::vector<TRegister>{} : it->second;
  }
  // The users that sent a REGISTER after from (a count of datagrams).
  std::vector<std::string> RegisteredUsers(size_t from = 0) const {
    std::vector<std::string> out;
    const auto all = peer_.Received();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].text.rfind("REGISTER", 0) == 0) {
        const std::string from = SipHeader(all[i].text, "From");
        const size_t a = from.find("sip:"), b = from.find('@');
        if (a != std::string::npos && b != std::string::npos && b > a) out.push_back(from.substr(a + 4, b - a - 4));
      }
    return out;
  }

 private:
  void Run() {
    size_t seen = 0;
    while (!quit_) {
      const auto all = peer_.Received();
      for (; seen < all.size(); ++seen) {
        const auto& d = all[seen];
        if (silent_ || d.text.rfind("REGISTER", 0) != 0) continue;
        const bool granted = Grants(d.text);
        const bool forbidden = !granted && forbidWrong_ && !SipHeader(d.text, "Authorization").empty();
        std::string r = granted     ? "SIP/2.0 200 OK\r\n"
                        : forbidden ? "SIP/2.0 403 Forbidden\r\n"
                                    : "SIP/2.0 401 Unauthorized\r\n";
        for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"}) {
          const std::string line = SipHeader(d.text, h);
          if (!line.empty()) r += line + "\r\n";
        }
        if (granted)
          r += "Expires: 600\r\n";
        else if (!forbidden)
          r += "WWW-Authenticate: Digest realm=\"tolvex.test\", nonce=\"n" + std::to_string(++nonces_) +
               "\", qop=\"auth\"\r\n";
        r += "Content-Length: 0\r\n\r\n";
        peer_.Send(d.fromAddress, d.fromPort, r);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool Grants(const std::string& text) {
    const std::string from = SipHeader(text, "From");
    const size_t a = from.find("sip:"), b = from.find('@');
    if (a == std::string::npos || b == std::string::npos || b < a) return true;
    const std::string user = from.substr(a + 4, b - a - 4);
    std::lock_guard<std::mutex> g(lock_);
    const auto pw = passwords_.find(user);
    if (pw == passwords_.end()) return true;
    const bool granted = DigestIsValid(SipHeader(text, "Authorization"), "REGISTER", user, pw->second);
    registers_[user].push_back({GetClock()->Now(), granted});
    return granted;
  }

  TSipUdpPeer peer_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> passwords_;
  std::map<std::string, std::vector<TRegister>> registers_;
  int nonces_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<bool> forbidWrong_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The PC client server as a live page sees it: one connected client.
class TOnePCClient : public TPCClientPlayer {
 public:
  TOnePCClient(std::string id, std::string address) : id_(std::move(id)), address_(std::move(address)) {}
  std::optional<TPCClientRef> OfferFile(const std::string&, const std::string&) override { return std::nullopt; }
  bool SendAudioFileOffer(const TPCClientRef&, const std::string&) override { return false; }
  bool SendStop(const TPCClientRef&) override { return false; }
  std::optional<TPCClientRef> MarkRegistered(const std::string&) override { return std::nullopt; }
  std::optional<std::string> RemoveClient(const std::string&) override { return std::nullopt; }
  std::optional<TPCClientRef> FindClient(const std::string& id) const override {
    if (id != id_) return std::nullopt;
    return TPCClientRef{id, address_, {}};
  }
  std::vector<std::string> ClientIds() const override { return {id_}; }

 private:
  std::string id_, address_;
};

// The SIP agents' clock moves one agent tick (50 ms) every 2 ms of real time.
using ::TClockPump;

// The DEVICEMANAGER events of one name among those drained so far.
inline int CountEvents(std::vector<TTHMessageRec>& drained, const std::string& method) {
  if (auto list = gthlist())
    for (auto& r : list->Drain()) drained.push_back(std::move(r));
  int n = 0;
  for (const auto& r : drained)
    if (r.objectname == "DEVICEMANAGER" && r.methodname == method) ++n;
  return n;
}

// The frequency of a tone in samples (Hz), from the upward zero crossings of
// the loud stretch only, so silence around the audio does not count.
inline double ToneFrequency(const std::vector<int16_t>& s, int rate) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] > 2000 || s[i] < -2000) {
      first = std::min(first, i);
      last = i;
    }
  if (first >= last) return 0;
  int crossings = 0;
  size_t a = 0, b = 0;
  for (size_t i = first + 1; i <= last; ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) a = i;
      b = i;
      ++crossings;
    }
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(b - a);
}

// G.711 payloads decoded by their RTP payload type (0 u-law, 8 A-law).
inline std::vector<int16_t> DecodeG711(const std::vector<TRtpPacket>& packets) {
  std::vector<int16_t> out;
  for (const auto& p : packets)
    for (unsigned char c : p.payload)
      out.push_back(p.payloadType == 8 ? ALawDecodeSample(c) : ULawDecodeSample(c));
  return out;
}

}  // namespace siptest
