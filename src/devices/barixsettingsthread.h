// The two threads that send one control command to a Barix device:
// TBarixSettingsThread over TCP (port 12302) and TBarixSettingsUDPThread over
// UDP (port 12301). A command is "c=" and a decimal code, then a zero byte
// and a carriage return.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/workerthread.h"

// The command numbers the threads take.
enum TBarixCommand : int { bcVolumeUp = 1, bcVolumeDown = 2, bcStop = 4 };

// The bytes of command number `command` (1 "c=19", 2 "c=20", 4 "c=2");
// empty for any other number.
std::string BarixCommandText(int command);
// The bytes of "c=" + code.
std::string BarixCommandBytes(int code);

struct TBarixSettingsState : TWorkerStopFlags {
  std::atomic<bool> finished{false};
  std::atomic<bool> answered{false};
};

class TBarixSettingsThread {
 public:
  static std::unique_ptr<TBarixSettingsThread> CreateIt(const std::string& barixip, int command);
  ~TBarixSettingsThread();
  bool finished() const { return State()->finished.load(); }
  const std::shared_ptr<TBarixSettingsState>& State() const { return worker_.State(); }

 private:
  TBarixSettingsThread() = default;
  void Execute();
  std::string lbarixip;
  int lcommand = 0;
  TWorkerThread<TBarixSettingsState> worker_;
};

class TBarixSettingsUDPThread {
 public:
  static std::unique_ptr<TBarixSettingsUDPThread> CreateIt(const std::string& barixip, int command);
  ~TBarixSettingsUDPThread();
  bool finished() const { return State()->finished.load(); }
  const std::shared_ptr<TBarixSettingsState>& State() const { return worker_.State(); }

 private:
  TBarixSettingsUDPThread() = default;
  void Execute();
  std::string lbarixip;
  int lcommand = 0;
  TWorkerThread<TBarixSettingsState> worker_;
};
