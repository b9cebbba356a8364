// USB relay controllers: the seam between the relay commands (and the relay
// steps of notifications) and the controllers on this machine. A controller
// is opened, takes short ASCII commands ("sk3" closes relay 3, "rk3" opens
// it) and is closed again. The hidapi backend drives real controllers; the
// recording backend keeps what it was asked, for tests and machines without
// controllers. The server host picks one with CreateRelayDriver.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// An open controller; nullptr is "none".
using TRelayHandle = void*;

class TRelayDriver {
 public:
  virtual ~TRelayDriver() = default;
  // The first controller found, or nullptr.
  virtual TRelayHandle OpenFirst(int timeoutMs) = 0;
  // The controller with this serial number, or nullptr.
  virtual TRelayHandle OpenBySerial(const std::string& serial, int timeoutMs) = 0;
  // Writes the command bytes; throws std::runtime_error when the controller
  // did not take them.
  virtual void Write(TRelayHandle handle, std::string_view command, int timeoutMs) = 0;
  virtual void Close(TRelayHandle handle) = 0;
};

// Real controllers over hidraw (vendor 0x0A07, the ADU relay family): each
// command goes as one 8-byte output report, report id 1 and the ASCII text
// padded with zeros.
class THidRelayDriver final : public TRelayDriver {
 public:
  THidRelayDriver();
  ~THidRelayDriver() override;
  TRelayHandle OpenFirst(int timeoutMs) override;
  TRelayHandle OpenBySerial(const std::string& serial, int timeoutMs) override;
  void Write(TRelayHandle handle, std::string_view command, int timeoutMs) override;
  void Close(TRelayHandle handle) override;

 private:
  bool initialised_ = false;
};

// Keeps every open, write and close, and logs each command written with the
// controller's serial number (and each close), so what relay bells and steps do can be seen
// on a machine without controllers. Controllers "exist" for the serial
// numbers given to AddController (and OpenFirst finds the first of them).
class TRecordingRelayDriver final : public TRelayDriver {
 public:
  struct TWrite {
    std::string serial;  // of the controller written to
    std::string command;
    int timeoutMs = 0;
    bool operator==(const TWrite&) const = default;
  };
  void AddController(const std::string& serial);
  // Writes fail from now on (a controller unplugged).
  void FailWrites(bool fail);
  // Each write takes this long before the relay switches, as a controller on
  // a busy USB bus does.
  void DelayWrites(std::chrono::milliseconds delay);

  TRelayHandle OpenFirst(int timeoutMs) override;
  TRelayHandle OpenBySerial(const std::string& serial, int timeoutMs) override;
  void Write(TRelayHandle handle, std::string_view command, int timeoutMs) override;
  void Close(TRelayHandle handle) override;

  std::vector<TWrite> Writes() const;
  std::vector<std::string> Opened() const;  // serial numbers, in order of opening
  int OpenCount() const;                    // handles open now

 private:
  mutable std::mutex lock_;
  std::vector<std::string> serials_;  // index + 1 is the handle
  std::vector<bool> open_;
  std::vector<std::string> opened_;
  std::vector<TWrite> writes_;
  bool failWrites_ = false;
  std::chrono::milliseconds writeDelay_{0};
};

// TOLVEX_RELAY_DRIVER picks the backend: "recording" or
// "recording:SERIAL[,SERIAL...]" the recording one, with a controller for
// each serial number listed (none without the list); anything else hidapi.
std::shared_ptr<TRelayDriver> CreateRelayDriver();
// The process's driver, made by CreateRelayDriver on first use.
std::shared_ptr<TRelayDriver> GetRelayDriver();
void SetRelayDriver(std::shared_ptr<TRelayDriver> driver);
