// Server settings: one process-wide object, one accessor per ini key.
// Readers on any thread get a consistent value while a command writes.
#pragma once

#include <mutex>
#include <string>

// X(section, type, key, initial value, value when missing)
#define TOLVEX_SETTINGS(X)                              \
  X(Main, bool, EnableSoundCard, true, true)            \
  X(Main, bool, EnableLogging, true, true)              \
  X(Main, bool, ExtendedLogging, true, true)            \
  X(SIPDest, bool, EnableSIPDest, false, false)         \
  X(MultiCast, bool, EnableMultiCast, false, false)

class TServerSettings {
 public:
#define TOLVEX_DECLARE_ACCESSOR(section, type, key, initial, missing) \
  type key() const {                                                 \
    std::lock_guard<std::mutex> g(lock_);                            \
    return v_.key;                                                   \
  }                                                                  \
  void Set##key(type value) {                                        \
    std::lock_guard<std::mutex> g(lock_);                            \
    v_.key = value;                                                  \
  }
  TOLVEX_SETTINGS(TOLVEX_DECLARE_ACCESSOR)
#undef TOLVEX_DECLARE_ACCESSOR

 private:
  struct Values {
#define TOLVEX_DECLARE_FIELD(section, type, key, initial, missing) type key = initial;
    TOLVEX_SETTINGS(TOLVEX_DECLARE_FIELD)
#undef TOLVEX_DECLARE_FIELD
  };
  mutable std::mutex lock_;
  Values v_;
};

extern TServerSettings gSettings;
