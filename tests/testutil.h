// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/globals.h"

// A fresh program folder under /tmp, made the process's gAppDir for the life
// of the object and removed afterwards.
class TTempAppDir {
 public:
  TTempAppDir() {
    char tmpl[] = "/tmp/tolvex-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made ? made : "/tmp/tolvex-test";
    saved_ = gAppDir();
    SetAppDir(path_.string());
  }
  ~TTempAppDir() {
    SetAppDir(saved_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TTempAppDir(const TTempAppDir&) = delete;
  TTempAppDir& operator=(const TTempAppDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string dir() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
  std::string saved_;
};

inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls pred every 10 ms until it holds or the timeout passes; the generous
// default only ever lengthens a failing test.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
