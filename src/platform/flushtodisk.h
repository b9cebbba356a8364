// What a power cut must not lose: a file's bytes, and the name a folder
// gives it (a new or renamed file is only found again once its folder is
// flushed too).
#pragma once

#include <string>

// Flushes a file or a folder to the disk. False with errno set when it could
// not be opened or flushed.
bool FlushToDisk(const std::string& path);

// The folder that holds path ("." for a bare name).
std::string FolderOf(const std::string& path);
