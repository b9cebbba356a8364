// A spdlog sink that keeps one current file, log.txt, in a folder and moves it
// aside when the local date changes or when the next line would pass a size
// cap, keeping a bounded number of files in all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/clock.h"
#include "platform/realtime.h"

// Bells at real-time priority write lines too: a line's lock lends its
// holder a waiting bell's priority, so a normal thread preempted mid-line
// cannot hold every bell's next line (and so the bell) back.
class TRotatingDailySink final : public spdlog::sinks::base_sink<TPIMutex> {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 500ull * 1024 * 1024;
  static constexpr int kDefaultMaxFiles = 20;

  // folder: where log.txt and its rotated files live (created on demand).
  // clock: gives every line's time stamp and decides the date rotation.
  // maxBytes: size cap of one file, in bytes. maxFiles: files kept in all,
  // log.txt included (at least 1).
  TRotatingDailySink(std::string folder, std::shared_ptr<TClock> clock,
                     std::uint64_t maxBytes = kDefaultMaxBytes, int maxFiles = kDefaultMaxFiles);
  ~TRotatingDailySink() override;

  // Closes the file; later lines are dropped. Writers that still hold the
  // sink stay safe.
  void Close();

  const std::string& folder() const { return folder_; }
  static constexpr const char* kCurrentName = "log.txt";
  // Rotated files are named "log-YYYY-MM-DD.N.txt": the date their lines
  // belong to, and N a sequence number that grows with every rotation, so the
  // oldest file is found by N even after the system clock was set back.
  static bool ParseRotatedName(const std::string& name, std::uint64_t* seq);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool EnsureOpen(const std::string& today);
  void CloseFile();
  void Rotate();
  void Prune();
  void WriteAll(const std::string& data);

  const std::string folder_;  // with trailing '/'
  const std::shared_ptr<TClock> clock_;
  const std::uint64_t maxBytes_;
  const int maxFiles_;

  int fd_ = -1;
  bool closed_ = false;
  std::uint64_t size_ = 0;
  std::string fileDay_;  // "YYYY-MM-DD" of the lines in the open log.txt
};
