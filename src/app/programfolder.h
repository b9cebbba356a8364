// The program folder of an installed program, and the files it ships.
//
// Run from its build folder, the program's folder is the executable's own,
// which the build fills. Installed (cmake --install), the executable lives
// in <prefix>/bin, the files the build made for the program folder in
// <prefix>/share/tolvex, and the program folder is elsewhere: TOLVEX_HOME
// (the service's /var/lib/tolvex), or the user's own data folder.
#pragma once

#include <filesystem>
#include <string>

// <prefix>/share/tolvex when the executable is <prefix>/bin/<name> and that
// folder exists; empty otherwise.
std::filesystem::path ShippedFilesFolder(const std::filesystem::path& executable);

// Sets gAppDir: TOLVEX_HOME when set; for an installed program without it,
// $XDG_DATA_HOME/tolvex (~/.local/share/tolvex); otherwise the executable's
// folder. The folder is created.
void InitProgramFolder();

// Copies every file under shipped into the same place under folder when it
// is missing there or older there than the shipped one (a program update);
// a newer file in the folder is the site's own and stays. Returns the
// number of files copied; each failure is written to the log.
int CopyShippedFiles(const std::filesystem::path& shipped, const std::filesystem::path& folder);

// The running program's executable; empty when it cannot be read.
std::filesystem::path ExecutablePath();
