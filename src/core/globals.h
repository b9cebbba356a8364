// Process-wide values that start-up sets and every subsystem reads.
#pragma once

#include <atomic>
#include <string>

// Application title: base name of the settings file and first words of several log lines.
extern const std::string gProgramName;     // "TollHarbinger"
extern const std::string gProgramVersion;  // "5.00"
extern const std::string gVersionCaption;  // "Version " + gProgramVersion

// The program folder, always with a trailing '/'. It is the executable's folder
// unless the environment variable TOLVEX_HOME names another; start-up calls
// InitAppDir once, tests call SetAppDir on a temporary folder.
std::string gAppDir();
void SetAppDir(const std::string& dir);
// Resolves the program folder from TOLVEX_HOME or /proc/self/exe and sets it.
void InitAppDir();

extern std::atomic<bool> gFirstRun;
extern std::atomic<bool> gStartupSwitch;
extern std::atomic<bool> gDayFirstDate;
extern std::atomic<bool> gZonesVisible;
extern std::atomic<bool> gDigitalAcousticsEnabled;
// Set once, at the start of the shutdown sequence; worker loops and the read
// operations of the database layer test it.
extern std::atomic<bool> ShuttingDown;
