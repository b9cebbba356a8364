#include "platform/relaydriver.h"

#include <hidapi/hidapi.h>

#include <cstdlib>
#include <cwchar>
#include <stdexcept>
#include <thread>

#include "platform/platformlog.h"
#include "platform/sharedref.h"

namespace {

constexpr unsigned short kAduVendorId = 0x0A07;
constexpr std::size_t kReportSize = 8;  // report id + up to 7 command bytes

// Each character outside ASCII becomes '?', so serial numbers and error texts fit a plain string;
// a null pointer gives an empty one.
std::string Narrow(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

}  // namespace

// ------------------------------------------------------------------ hidapi

THidRelayDriver::THidRelayDriver() { initialised_ = hid_init() == 0; }

THidRelayDriver::~THidRelayDriver() {
  if (initialised_) hid_exit();
}

TRelayHandle THidRelayDriver::OpenFirst(int) {
  if (!initialised_) return nullptr;
  // Product id 0 matches every product of the vendor.
  hid_device_info* list = hid_enumerate(kAduVendorId, 0);
  hid_device* dev = nullptr;
  // A controller that cannot be opened leaves dev null, so the loop tries the next one.
  for (hid_device_info* d = list; d && !dev; d = d->next) dev = hid_open_path(d->path);
  hid_free_enumeration(list);
  return dev;
}

TRelayHandle THidRelayDriver::OpenBySerial(const std::string& serial, int) {
  if (!initialised_) return nullptr;
  hid_device_info* list = hid_enumerate(kAduVendorId, 0);
  hid_device* dev = nullptr;
  for (hid_device_info* d = list; d && !dev; d = d->next)
    if (Narrow(d->serial_number) == serial) dev = hid_open_path(d->path);
  // Freed only after the loop, since d->path points into the list; the opened device does not
  // depend on it.
  hid_free_enumeration(list);
  return dev;
}

void THidRelayDriver::Write(TRelayHandle handle, std::string_view command, int) {
  if (!handle) throw std::runtime_error("No relay controller open");
  // One byte of the report is taken by the id, so 7 characters fit and 8 throw.
  if (command.size() > kReportSize - 1) throw std::runtime_error("Relay command too long");
  unsigned char report[kReportSize] = {};
  report[0] = 1;
  // "sk3" becomes 01 73 6B 33 followed by four zero bytes.
  for (std::size_t i = 0; i < command.size(); ++i) report[i + 1] = static_cast<unsigned char>(command[i]);
  if (hid_write(static_cast<hid_device*>(handle), report, kReportSize) < 0)
    throw std::runtime_error("Relay controller write failed: " + Narrow(hid_error(static_cast<hid_device*>(handle))));
}

void THidRelayDriver::Close(TRelayHandle handle) {
  if (handle) hid_close(static_cast<hid_device*>(handle));
}

// --------------------------------------------------------------- recording

void TRecordingRelayDriver::AddController(const std::string& serial) {
  std::lock_guard<std::mutex> g(lock_);
  serials_.push_back(serial);
  open_.push_back(false);
}

void TRecordingRelayDriver::FailWrites(bool fail) {
  std::lock_guard<std::mutex> g(lock_);
  failWrites_ = fail;
}

TRelayHandle TRecordingRelayDriver::OpenFirst(int) {
  std::lock_guard<std::mutex> g(lock_);
  if (serials_.empty()) return nullptr;
  // Opening twice sets the same flag and gives the same handle, so a single Close ends both;
  // opened_ still gets an entry for each open.
  open_[0] = true;
  opened_.push_back(serials_[0]);
  return reinterpret_cast<TRelayHandle>(std::uintptr_t{1});
}

TRelayHandle TRecordingRelayDriver::OpenBySerial(const std::string& serial, int) {
  std::lock_guard<std::mutex> g(lock_);
  for (std::size_t i = 0; i < serials_.size(); ++i) {
    if (serials_[i] != serial) continue;
    open_[i] = true;
    opened_.push_back(serial);
    // The index is shifted by one because handle 0 would be nullptr, which means no controller.
    return reinterpret_cast<TRelayHandle>(static_cast<std::uintptr_t>(i + 1));
  }
  return nullptr;
}

void TRecordingRelayDriver::DelayWrites(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  writeDelay_ = delay;
}

void TRecordingRelayDriver::Write(TRelayHandle handle, std::string_view command, int timeoutMs) {
  std::chrono::milliseconds delay{0};
  {
    // The delay is copied out so the sleep runs without the lock, and other threads can open,
    // write or close meanwhile.
    std::lock_guard<std::mutex> g(lock_);
    delay = writeDelay_;
  }
  // The time the bytes take on the bus; the relay switches at its end.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::string serial;
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::uintptr_t i = reinterpret_cast<std::uintptr_t>(handle);
    // Checked after the sleep, so a controller closed during the delay makes the write throw and
    // nothing is recorded.
    if (i == 0 || i > serials_.size() || !open_[i - 1]) throw std::runtime_error("Relay controller not open");
    if (failWrites_) throw std::runtime_error("Relay controller write failed");
    serial = serials_[i - 1];
    writes_.push_back({serial, std::string(command), timeoutMs});
  }
  // Serial numbers come from the database, where a console put them.
  PlatformLog("RelayDriver: Controller " + CutForLog(serial, 64) + " <- \"" + EscapeForLog(command) + "\"");
}

void TRecordingRelayDriver::Close(TRelayHandle handle) {
  std::string serial;
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::uintptr_t i = reinterpret_cast<std::uintptr_t>(handle);
    // An unknown or already closed handle is ignored, without a log line.
    if (i < 1 || i > serials_.size() || !open_[i - 1]) return;
    open_[i - 1] = false;
    serial = serials_[i - 1];
  }
  // What was written before the controller went away shows in the log.
  PlatformLog("RelayDriver: Closed controller " + CutForLog(serial, 64));
}

std::vector<TRecordingRelayDriver::TWrite> TRecordingRelayDriver::Writes() const {
  std::lock_guard<std::mutex> g(lock_);
  return writes_;
}

std::vector<std::string> TRecordingRelayDriver::Opened() const {
  std::lock_guard<std::mutex> g(lock_);
  return opened_;
}

int TRecordingRelayDriver::OpenCount() const {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (bool o : open_) n += o ? 1 : 0;
  return n;
}

// ----------------------------------------------------------------- process

std::shared_ptr<TRelayDriver> CreateRelayDriver() {
  const char* env = std::getenv("TOLVEX_RELAY_DRIVER");
  const std::string value = env ? env : "";
  const std::size_t colon = value.find(':');
  // Without a colon, find gives npos and substr returns the whole value, so "recording" alone
  // matches too.
  if (value.substr(0, colon) == "recording") {
    auto driver = std::make_shared<TRecordingRelayDriver>();
    std::string listed;
    if (colon != std::string::npos) {
      const std::string list = value.substr(colon + 1);
      std::size_t from = 0;
      // With "A1, B2," the passes yield "A1", "B2" and an empty piece, which is skipped; from then
      // exceeds the size and the loop ends.
      while (from <= list.size()) {
        std::size_t end = list.find(',', from);
        if (end == std::string::npos) end = list.size();
        std::string serial = list.substr(from, end - from);
        while (!serial.empty() && serial.front() == ' ') serial.erase(0, 1);
        while (!serial.empty() && serial.back() == ' ') serial.pop_back();
        if (!serial.empty()) {
          driver->AddController(serial);
          listed += (listed.empty() ? "" : ", ") + serial;
        }
        from = end + 1;
      }
    }
    PlatformLog("RelayDriver: Recording relay commands; controllers: " +
                (listed.empty() ? std::string("none") : CutForLog(listed, 256)));
    return driver;
  }
  if (!value.empty() && value != "hidapi")
    PlatformLog("RelayDriver: Unknown TOLVEX_RELAY_DRIVER \"" + CutForLog(value, 64) + "\", using hidapi");
  return std::make_shared<THidRelayDriver>();
}

namespace {
TSharedRef<TRelayDriver> gRelayDriver;
}  // namespace

// CreateRelayDriver runs under the reference's lock, so nothing it calls may come back to
// GetRelayDriver or SetRelayDriver.
std::shared_ptr<TRelayDriver> GetRelayDriver() { return gRelayDriver.GetOrCreate(CreateRelayDriver); }

// Setting nullptr makes the next GetRelayDriver create a driver afresh from the environment;
// callers holding the old one keep it alive.
void SetRelayDriver(std::shared_ptr<TRelayDriver> driver) { gRelayDriver.Set(std::move(driver)); }
