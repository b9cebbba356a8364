// The application log as one test sees it: a fresh program folder with the
// real log running in it, so a test reads back exactly the lines the code
// under test wrote.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "core/thlogging.h"
#include "platform/logfiles.h"
#include "testutil.h"

class TTestLog {
 public:
  // Logging is switched on for the test; every setting is put back after.
  TTestLog() : saved_(gSettings.Snapshot()) {
    gSettings.SetEnableLogging(true);
    StartLogging();
  }
  ~TTestLog() {
    StopLogging();
    gSettings.Apply(saved_);
  }
  TTestLog(const TTestLog&) = delete;
  TTestLog& operator=(const TTestLog&) = delete;

  // Closes the log and gives the text of every line it holds, time stamps
  // cut off. Lines written after this are dropped.
  std::vector<std::string> StopAndRead() {
    StopLogging();
    return AllLineTexts(dir_.path() / "logs");
  }

  static int CountEqual(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
  static int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // All lines as one text, for failure messages.
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

 private:
  TServerSettings::Values saved_;
  TTempAppDir dir_;  // made before the log starts, removed after it stops
};
