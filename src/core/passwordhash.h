// Operator passwords are kept only as salted, slow hashes (libsodium's
// crypto_pwhash_str, interactive limits), so the settings file and the
// replies that show settings never carry one in the clear.
#pragma once

#include <string>
#include <string_view>

// True when stored has the form crypto_pwhash_str writes ("$argon2id$...",
// "$argon2i$..."); anything else is a password still in the clear.
bool IsPasswordHash(std::string_view stored);

// A new salted hash of password. Throws std::runtime_error when libsodium
// cannot start or has not the memory for the hash.
std::string HashPassword(std::string_view password);

// True when password matches the stored hash. An empty stored value is no
// account and a stored value that is not a hash matches nothing, so neither
// ever lets anyone in.
bool VerifyPassword(std::string_view stored, std::string_view password);

// The stored form of a password value: "" stays "", a hash stays as it is,
// clear text is hashed. Throws as HashPassword.
std::string StoredPasswordForm(std::string_view value);
