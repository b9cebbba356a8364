// Reading back what the rotating log wrote, for the log tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/rotatingsink.h"
#include "testutil.h"

// A local wall-clock time, whatever the machine's time zone.
inline TClock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  const std::string text = ReadFileText(p);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line as the log writes it: "YYYY-MM-DD HH:MM:SS.mmm " + text. Returns the
// text, or "<bad stamp>" + the line when the stamp is missing or malformed.
inline std::string LineText(const std::string& line) {
  static const std::string shape = "0000-00-00 00:00:00.000 ";  // '0': any digit
  bool ok = line.size() >= shape.size();
  for (std::size_t i = 0; ok && i < shape.size(); ++i)
    ok = shape[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
  if (!ok) return "<bad stamp>" + line;
  return line.substr(shape.size());
}

inline std::vector<std::string> LineTexts(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& l : ReadLines(p)) out.push_back(LineText(l));
  return out;
}

struct TRotatedFile {
  std::uint64_t seq;
  std::filesystem::path path;
};

// The rotated files of a log folder, oldest first.
inline std::vector<TRotatedFile> RotatedFiles(const std::filesystem::path& folder) {
  std::vector<TRotatedFile> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::uint64_t seq = 0;
    if (TRotatingDailySink::ParseRotatedName(it->path().filename().string(), &seq))
      out.push_back({seq, it->path()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return out;
}

// Every line text of a log folder in the order written: rotated files oldest
// first, then log.txt.
inline std::vector<std::string> AllLineTexts(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& f : RotatedFiles(folder)) {
    auto t = LineTexts(f.path);
    out.insert(out.end(), t.begin(), t.end());
  }
  auto t = LineTexts(folder / "log.txt");
  out.insert(out.end(), t.begin(), t.end());
  return out;
}
