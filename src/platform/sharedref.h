// A process-wide reference to one running object (a server, a manager, the
// message list) that threads read while the owner replaces or clears it.
// Readers get their own shared_ptr and keep the object alive while they use
// it; a replaced object is released outside the lock, so a destructor that
// stops and joins its threads never holds up readers.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

template <class T>
class TSharedRef {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> g(lock_);
    return ref_;
  }
  // The object, made by create (under the lock, so only once) when there is
  // none yet.
  template <class TCreate>
  std::shared_ptr<T> GetOrCreate(TCreate create) {
    std::lock_guard<std::mutex> g(lock_);
    if (!ref_) ref_ = create();
    return ref_;
  }
  // Puts value in place and hands back the object it replaces.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(ref_, std::move(value));
  }
  // Puts value in place; the replaced object goes once the lock is released.
  void Set(std::shared_ptr<T> value) { Exchange(std::move(value)); }
  // Puts value in place only when there is none; true when it did.
  bool SetIfEmpty(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(lock_);
    if (ref_) return false;
    ref_ = std::move(value);
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> ref_;
};
