// Placeholder until the rotating log lands: lines go to stderr.
#include "core/thlogging.h"

#include <cstdio>
#include <unistd.h>

void StartLogging() {}
void LogStartupInfo() {}
void WriteLog(std::string_view text) { std::fprintf(stderr, "%.*s\n", int(text.size()), text.data()); }
void WriteLogExtended(std::string_view text) { WriteLog(text); }
void StopLogging() {}
std::string GetComputerNameStr() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
