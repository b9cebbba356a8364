// One running program per program folder.
//
// The first instance holds an exclusive lock on a file in the folder for its
// whole life and listens on a local socket named after the folder. A later
// start finds the lock taken, asks the running instance over that socket to
// show itself, and ends. The kernel drops the lock when a process dies, so a
// crashed instance never blocks the next start.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <sys/types.h>

class TSingleInstance {
 public:
  enum class TResult {
    First,         // this is the running instance now
    Restored,      // another instance runs for this user and was asked to show itself
    NoWindow,      // another instance runs for this user and has no window to show
    OtherAccount,  // another instance runs for another user
    Unknown,       // another instance holds the lock but could not be reached
    Failed,        // the lock file could not be opened or locked (Error, LockPath)
  };

  // folder: the program folder (with or without a trailing '/'); name: the
  // program's name, which names the lock file (name + ".lock").
  TSingleInstance(std::string folder, std::string name);
  ~TSingleInstance();  // Release()
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // Takes the folder's lock. When another process holds it, sends that
  // process the restore request and reports what became of it.
  TResult Acquire();
  // The first instance: answers restore requests of later starts, each by
  // calling onRestore on the listener's own thread. showsWindow, when given,
  // says whether this instance has a window to bring forward; a later start
  // is told when it has none.
  void Listen(std::function<void()> onRestore, std::function<bool()> showsWindow = {});
  // Stops listening and gives the lock up.
  void Release();

  // After a result other than First: the process id of the instance that
  // answered; 0 when none did.
  pid_t RunningPid() const { return runningPid_; }
  // After Failed: the system's error number, and the file it concerns.
  int Error() const { return error_; }
  std::string LockPath() const { return folder_ + name_ + ".lock"; }

  // The abstract socket name of a folder.
  static std::string SocketName(const std::string& folder, const std::string& name);

 private:
  void ListenLoop();
  TResult AskToRestore();

  std::string folder_;
  std::string name_;
  int lockFd_ = -1;
  pid_t runningPid_ = 0;
  int error_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::function<void()> onRestore_;
  std::function<bool()> showsWindow_;
  std::thread listener_;
};
