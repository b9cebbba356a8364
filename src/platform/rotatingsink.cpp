#include "platform/rotatingsink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

// The library itself is built for its own mutex types only.
#include <spdlog/sinks/base_sink-inl.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDayLen = 10;

// Where an administrator looks when the log itself cannot be written: the
// service's journal. One write, so the line is not torn by another's.
void SayOnStderr(std::string line) {
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}  // "YYYY-MM-DD"

bool LooksLikeDay(std::string_view s) {
  if (s.size() < kDayLen) return false;
  for (std::size_t i = 0; i < kDayLen; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS.mmm " in local time; the first ten characters are the
// day the line belongs to.
std::string Stamp(TClock::time_point now) {
  using namespace std::chrono;
  const auto sinceEpoch = now.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto ms = duration_cast<milliseconds>(sinceEpoch - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// The day of the lines already in a file, from its first line's stamp; empty
// when the file is empty or was not written by us.
std::string DayOfExistingFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[kDayLen];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(kDayLen)) return {};
  std::string day(buf, kDayLen);
  return LooksLikeDay(day) ? day : std::string();
}

}  // namespace

template class spdlog::sinks::base_sink<TPIMutex>;

TRotatingDailySink::TRotatingDailySink(std::string folder, std::shared_ptr<TClock> clock,
                                       std::uint64_t maxBytes, int maxFiles)
    : folder_(folder.empty() || folder.back() == '/' ? std::move(folder) : folder + "/"),
      clock_(clock ? std::move(clock) : GetClock()),
      maxBytes_(maxBytes),
      maxFiles_(std::max(1, maxFiles)) {}

TRotatingDailySink::~TRotatingDailySink() { CloseFile(); }

void TRotatingDailySink::Close() {
  std::lock_guard<TPIMutex> lock(mutex_);
  CloseFile();
  closed_ = true;
}

bool TRotatingDailySink::ParseRotatedName(const std::string& name, std::uint64_t* seq) {
  // log-YYYY-MM-DD.N.txt
  static constexpr std::string_view kPrefix = "log-";
  static constexpr std::string_view kSuffix = ".txt";
  std::string_view s(name);
  if (s.size() < kPrefix.size() + kDayLen + 1 + 1 + kSuffix.size()) return false;
  if (s.substr(0, kPrefix.size()) != kPrefix || s.substr(s.size() - kSuffix.size()) != kSuffix)
    return false;
  s.remove_prefix(kPrefix.size());
  s.remove_suffix(kSuffix.size());
  if (!LooksLikeDay(s) || s[kDayLen] != '.') return false;
  s.remove_prefix(kDayLen + 1);
  if (s.empty() || s.size() > 18) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (seq) *seq = n;
  return true;
}

void TRotatingDailySink::sink_it_(const spdlog::details::log_msg& msg) {
  // A full disk, a removed folder or a file we may not write must cost the
  // line, never the caller's work.
  try {
    if (closed_) return;
    std::string out;
    bool checked = false;
    Put(out, checked, clock_->Now(), std::string_view(msg.payload.data(), msg.payload.size()));
    WriteAll(out);
  } catch (...) {
  }
}

void TRotatingDailySink::WriteLines(std::span<const TLogLine> lines) {
  std::lock_guard<TPIMutex> lock(mutex_);
  try {
    if (closed_) return;
    std::string out;
    bool checked = false;
    for (const TLogLine& line : lines) Put(out, checked, line.when, line.text);
    WriteAll(out);
  } catch (...) {
  }
}

namespace {
// Bytes gathered before they are written even if more lines follow.
constexpr std::size_t kMaxGathered = 256 * 1024;
}  // namespace

void TRotatingDailySink::Put(std::string& out, bool& checked, TClock::time_point when, std::string_view text) {
  std::string line = Stamp(when);
  const std::string today = line.substr(0, kDayLen);
  line.append(text);
  line.push_back('\n');

  if (!checked) {
    if (!EnsureOpen(today)) {
      Failed(errno, 1);
      return;
    }
    checked = true;
  }
  const std::uint64_t size = size_ + out.size();
  if (today != fileDay_ || (size > 0 && size + line.size() > maxBytes_)) {
    WriteAll(out);
    out.clear();
    Rotate();
    if (!EnsureOpen(today)) {
      Failed(errno, 1);
      checked = false;
      return;
    }
    // Even if log.txt could not be moved aside, it now takes today's lines;
    // trying again on every line would not help.
    fileDay_ = today;
  }
  out += line;
  if (out.size() >= kMaxGathered) {
    WriteAll(out);
    out.clear();
  }
}

void TRotatingDailySink::flush_() {}

bool TRotatingDailySink::EnsureOpen(const std::string& today) {
  if (fd_ >= 0) {
    struct stat st {};
    // Someone removed the file or its folder: lines written to the orphaned
    // file would be lost, so start a new log.txt.
    if (::fstat(fd_, &st) == 0 && st.st_nlink > 0) return true;
    CloseFile();
  }
  std::error_code ec;
  fs::create_directories(folder_, ec);
  const std::string path = folder_ + kCurrentName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  size_ = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A file left ending inside a line (a write cut by a full disk, here or
  // in an earlier run) has it ended before the next line.
  midLine_ = false;
  if (size_ > 0) {
    char last = '\n';
    midLine_ = ::pread(fd, &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last != '\n';
  }
  // A log.txt left by an earlier run keeps its own day, so a start on a later
  // day moves it aside before writing.
  fileDay_ = size_ > 0 ? DayOfExistingFile(path) : std::string();
  if (fileDay_.empty()) fileDay_ = today;
  fd_ = fd;
  // On every (re)open rather than only after a rotation, so files left by
  // earlier runs with a larger limit go too.
  Prune();
  return true;
}

void TRotatingDailySink::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

namespace {

std::vector<std::pair<std::uint64_t, fs::path>> ListRotated(const std::string& folder) {
  std::vector<std::pair<std::uint64_t, fs::path>> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::uint64_t seq = 0;
    if (TRotatingDailySink::ParseRotatedName(it->path().filename().string(), &seq))
      rotated.emplace_back(seq, it->path());
  }
  std::sort(rotated.begin(), rotated.end());
  return rotated;
}

}  // namespace

void TRotatingDailySink::Rotate() {
  CloseFile();
  const auto rotated = ListRotated(folder_);
  const std::uint64_t seq = rotated.empty() ? 1 : rotated.back().first + 1;
  const std::string target = folder_ + "log-" + fileDay_ + "." + std::to_string(seq) + ".txt";
  ::rename((folder_ + kCurrentName).c_str(), target.c_str());
}

void TRotatingDailySink::Prune() {
  const auto rotated = ListRotated(folder_);
  // log.txt counts as one of the files kept.
  const std::size_t keep = static_cast<std::size_t>(maxFiles_ - 1);
  std::error_code ec;
  for (std::size_t i = 0; i + keep < rotated.size(); ++i) fs::remove(rotated[i].second, ec);
}

bool TRotatingDailySink::WriteRaw(std::string_view& data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    midLine_ = data[static_cast<std::size_t>(n) - 1] != '\n';
    data.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool TRotatingDailySink::WriteAll(const std::string& data) {
  if (data.empty()) return true;
  std::string_view rest(data);
  int err = EBADF;
  if (fd_ >= 0 && (!failing_ || Resume())) {
    std::string_view lineEnd("\n");
    if (!midLine_ || WriteRaw(lineEnd)) {
      if (WriteRaw(rest)) return true;
    }
    err = errno;
  } else if (fd_ >= 0) {
    err = errno;
  }
  // What reached the file stays; every line begun and not ended is lost.
  Failed(err, static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')));
  return false;
}

void TRotatingDailySink::Failed(int err, std::uint64_t lines) {
  lost_ += lines;
  if (failing_) return;
  failing_ = true;
  failure_ = std::system_category().message(err);
  if (sayFailures_.load())
    SayOnStderr("Log: cannot write " + folder_ + kCurrentName + ": " + failure_ +
              "; log lines are lost until it can be written again");
}

bool TRotatingDailySink::Resume() {
  std::string notice = Stamp(clock_->Now()) + "Log: " + std::to_string(lost_) +
                       " lines lost, the log's file could not be written: " + failure_ + "\n";
  if (midLine_) notice.insert(0, "\n");
  std::string_view rest(notice);
  if (!WriteRaw(rest)) return false;
  if (sayFailures_.load())
    SayOnStderr("Log: writing " + folder_ + kCurrentName + " again; " + std::to_string(lost_) +
              " lines were lost");
  failing_ = false;
  lost_ = 0;
  return true;
}
