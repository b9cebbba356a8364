#include "platform/pooledthread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

// Compiled with other files of its layer at once: its helpers keep to a
// namespace of their own.
namespace stackpool {
namespace {

// The size of a thread's stack when nothing sets it: the C library's
// default for new threads (from the stack limit the program started with).
std::size_t StackSize() {
  static const std::size_t size = [] {
    std::size_t s = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      std::size_t d = 0;
      if (pthread_attr_getstacksize(&attr, &d) == 0 && d >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) s = d;
      pthread_attr_destroy(&attr);
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (s + page - 1) / page * page;
  }();
  return size;
}

std::size_t GuardSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The kept stacks. The lock guards the list only: mapping and unmapping
// happen outside it.
// Warm stacks still hold the pages their last thread touched; cold ones
// gave them back.
struct TStackPool {
  std::mutex lock;
  std::vector<void*> warm;
  std::vector<void*> cold;
  std::size_t Kept() const { return warm.size() + cold.size(); }
};

TStackPool& Pool() {
  static TStackPool* pool = new TStackPool();  // threads may end during exit
  return *pool;
}

void* TakeStack() {
  {
    TStackPool& pool = Pool();
    std::lock_guard<std::mutex> g(pool.lock);
    // A warm stack first: its pages are there, so the new thread's start
    // (its control block and thread locals at the top) faults nothing in.
    for (std::vector<void*>* list : {&pool.warm, &pool.cold})
      if (!list->empty()) {
        void* s = list->back();
        list->pop_back();
        return s;
      }
  }
  void* s = mmap(nullptr, GuardSize() + StackSize(), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (s == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "thread stack");
  // The lowest page stays unusable: an overflow faults instead of writing
  // over the next mapping.
  if (mprotect(s, GuardSize(), PROT_NONE) != 0) {
    const int e = errno;
    munmap(s, GuardSize() + StackSize());
    throw std::system_error(e, std::generic_category(), "thread stack guard");
  }
  return s;
}

// An ended thread's stack keeps every page any thread ever touched on it.
// It is kept warm: the next thread starts on pages already there. Handing
// them back to the kernel costs a flush of address translations on every
// core the program runs on, and a moment's bells end and start a thousand
// threads a second: that is left to ReleaseKeptPages, once the work is
// over. The pages then read as zeros when touched again, which a new
// thread's start does not mind: its control block and thread locals are set
// up afresh on every start. The mapping stays, so a reuse still costs no
// unmap.
void ReleasePages(void* s) { madvise(s, GuardSize() + StackSize(), MADV_DONTNEED); }

void GiveStack(void* s) {
  {
    TStackPool& pool = Pool();
    std::lock_guard<std::mutex> g(pool.lock);
    if (pool.Kept() < TPooledThread::kMaxKeptStacks) {
      pool.warm.push_back(s);
      return;
    }
  }
  munmap(s, GuardSize() + StackSize());
}

void* RunBody(void* arg) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace
}  // namespace stackpool

void TPooledThread::Launch(std::unique_ptr<std::function<void()>> body) {
  void* stack = stackpool::TakeStack();
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    err = pthread_attr_setstack(&attr, static_cast<char*>(stack) + stackpool::GuardSize(), stackpool::StackSize());
    if (err == 0) err = pthread_create(&handle_, &attr, &stackpool::RunBody, body.get());
    pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    stackpool::GiveStack(stack);
    throw std::system_error(err, std::generic_category(), "thread");
  }
  body.release();  // the thread owns it now
  stack_ = stack;
  running_ = true;
}

TPooledThread::~TPooledThread() {
  if (running_) std::terminate();
}

TPooledThread& TPooledThread::operator=(TPooledThread&& other) noexcept {
  if (this == &other) return *this;
  if (running_) std::terminate();
  handle_ = other.handle_;
  stack_ = std::exchange(other.stack_, nullptr);
  running_ = std::exchange(other.running_, false);
  return *this;
}

void TPooledThread::join() {
  if (!running_) throw std::system_error(EINVAL, std::generic_category(), "join of a thread not running");
  if (IsCallingThread()) throw std::system_error(EDEADLK, std::generic_category(), "join of the calling thread");
  const int err = pthread_join(handle_, nullptr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "join");
  // The thread has ended and the kernel has let go of its stack.
  stackpool::GiveStack(std::exchange(stack_, nullptr));
  running_ = false;
}

bool TPooledThread::IsCallingThread() const { return running_ && pthread_equal(handle_, pthread_self()) != 0; }

std::size_t TPooledThread::KeptStacks() {
  stackpool::TStackPool& pool = stackpool::Pool();
  std::lock_guard<std::mutex> g(pool.lock);
  return pool.Kept();
}

std::size_t TPooledThread::ReleaseKeptPages() {
  stackpool::TStackPool& pool = stackpool::Pool();
  std::vector<void*> warm;
  {
    std::lock_guard<std::mutex> g(pool.lock);
    warm.swap(pool.warm);
  }
  // Outside the lock: a thread starting meanwhile maps a stack of its own.
  for (void* s : warm) stackpool::ReleasePages(s);
  std::vector<void*> unneeded;
  {
    std::lock_guard<std::mutex> g(pool.lock);
    for (void* s : warm)
      if (pool.Kept() < kMaxKeptStacks)
        pool.cold.push_back(s);
      else
        unneeded.push_back(s);
  }
  for (void* s : unneeded) munmap(s, stackpool::GuardSize() + stackpool::StackSize());
  return warm.size();
}
