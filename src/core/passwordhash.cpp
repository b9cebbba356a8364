/*
 * Turns clear-text passwords into salted hash strings and checks passwords against them, with one
 * prefix test deciding what counts as a hash.
 */
#include "core/passwordhash.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace {

void InitSodium() {
  static std::once_flag once;
  static bool ok = false;
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure; ok then stays false and each later call throws too.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) throw std::runtime_error("PasswordHash: libsodium cannot be initialised");
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
  return stored.starts_with("$argon2id$") || stored.starts_with("$argon2i$");
}

std::string HashPassword(std::string_view password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("PasswordHash: not enough memory to hash a password");
  return out;
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
  if (stored.empty() || !IsPasswordHash(stored) || stored.size() >= crypto_pwhash_STRBYTES) return false;
  InitSodium();
  // crypto_pwhash_str_verify reads a NUL-terminated string.
  const std::string hash(stored);
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string StoredPasswordForm(std::string_view value) {
  // Because hashes pass through unchanged, applying this to its own result does not hash twice.
  if (value.empty() || IsPasswordHash(value)) return std::string(value);
  return HashPassword(value);
}
