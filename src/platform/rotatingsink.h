// A sink that keeps one current file, log.txt, in a folder and moves it aside
// when the local date of the next line changes or when it would pass a size
// cap, keeping a bounded number of files in all. Written through spdlog (each
// line stamped when it arrives) or by the log's queue (each line stamped when
// it was handed over).
//
// A file that cannot be written (a full disk, a folder gone or replaced, a
// file made read-only) costs lines, never the writer's work; it is said once
// on standard error, with the reason, and once more when writing resumes,
// and the log itself then says how many lines were lost. A line cut short
// by a failed write is ended before the next one, so every line starts
// with its stamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "platform/clock.h"
#include "platform/logqueue.h"
#include "platform/realtime.h"

class TRotatingDailySink final : public spdlog::sinks::base_sink<TPIMutex>, public TLogLineSink {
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

  // Whether a file that cannot be written is said on standard error (by
  // default it is); for a program whose own last line already says why it
  // stops. Safe from any thread.
  void SetSayFailures(bool say) { sayFailures_.store(say); }

  // Each line with its own stamp, in as few writes as the rotations allow.
  void WriteLines(std::span<const TLogLine> lines) override;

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
  // Adds one line to out, the bytes not yet written; writes out first when
  // the line starts a new file. checked: the open file was found still in
  // its folder during this write.
  void Put(std::string& out, bool& checked, TClock::time_point when, std::string_view text);
  bool EnsureOpen(const std::string& today);
  void CloseFile();
  void Rotate();
  void Prune();
  // Writes data, lines whole; false when the file did not take all of it
  // (its lines then count as lost).
  bool WriteAll(const std::string& data);
  // Writes what it can of data, dropping what was written from it; false
  // and errno set when it stopped short.
  bool WriteRaw(std::string_view& data);
  // A write or an open failed with err, costing lines.
  void Failed(int err, std::uint64_t lines);
  // While failing: tries to say in the file how many lines were lost; true
  // once it did and writing goes on.
  bool Resume();

  const std::string folder_;  // with trailing '/'
  const std::shared_ptr<TClock> clock_;
  const std::uint64_t maxBytes_;
  const int maxFiles_;

  int fd_ = -1;
  bool closed_ = false;
  std::uint64_t size_ = 0;
  std::string fileDay_;  // "YYYY-MM-DD" of the lines in the open log.txt
  // The open file ends inside a line (a write cut short).
  bool midLine_ = false;
  // Writing fails: said on standard error, and lines lost since.
  bool failing_ = false;
  std::uint64_t lost_ = 0;
  std::string failure_;  // the reason, as said
  std::atomic<bool> sayFailures_{true};
};
