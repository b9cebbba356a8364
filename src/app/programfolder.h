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

// Sets gAppDir: TOLVEX_HOME when set; for an installed program (one whose
// executable lies in a bin folder) without it, $XDG_DATA_HOME/tolvex
// (~/.local/share/tolvex); otherwise the executable's folder. The folder is
// created. Returns empty when the program can run there, or the one line
// that says why not: an installed program with neither TOLVEX_HOME nor a
// home folder (bin/ is never a program folder), or a folder that cannot be
// created or written ("cannot write <folder>: Permission denied").
std::string InitProgramFolder();

// The program's own files hold the site's secrets (SIP passwords in the
// database and its journals, the settings, logs with crash reports,
// recorded messages): whatever an older version or an admin's copy left,
// they are made readable by the program's account only (files 0600,
// folders 0700). The program folder itself is the program's only when this
// start created it (ownFolder); one that was there before (a shared or
// scratch folder, an account's home, a symbolic link) keeps its mode and
// owner, with one log line when other accounts may enter it. Symbolic links
// are left alone, and so is whatever lies behind one. Failures are logged.
void KeepProgramFilesPrivate(const std::filesystem::path& folder, bool ownFolder);
// The same for the folder InitProgramFolder set, which knows whether it
// created it.
void KeepProgramFilesPrivate(const std::filesystem::path& folder);

// Copies every file under shipped into the same place under folder when it
// is missing there or older there than the shipped one (a program update);
// a newer file in the folder is the site's own and stays. Returns the
// number of files copied; each failure is written to the log.
int CopyShippedFiles(const std::filesystem::path& shipped, const std::filesystem::path& folder);

// The running program's executable; empty when it cannot be read.
std::filesystem::path ExecutablePath();
