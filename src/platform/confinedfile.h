// Files read on a peer's behalf. A peer may only ever get bytes of a file
// that lies inside a folder it is allowed to read, whatever path was stored
// or asked for: the check is made on the file actually opened, after every
// symbolic link and ".." has been resolved, at the moment of reading.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class TConfinedRead {
  Ok,
  NotFound,  // missing, or not a regular file
  Outside,   // the file opened lies outside every allowed folder
  TooLarge,  // larger than the caller takes
  Error,     // cannot be opened or read
};

// The folder's canonical path ("" when it does not exist).
std::string CanonicalFolder(const std::string& folder);

// True when path, resolved now, names a file inside one of folders (a
// folder that does not exist allows nothing).
bool IsInsideFolders(const std::string& path, const std::vector<std::string>& folders);

// Reads the whole file into bytes when it lies inside one of folders and
// holds at most maxBytes. why gets a short reason otherwise.
TConfinedRead ReadFileInside(const std::string& path, const std::vector<std::string>& folders, std::size_t maxBytes,
                             std::string& bytes, std::string& why);
