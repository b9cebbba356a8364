/*
 * Makes the identifiers SIP messages carry: random ones cut from a GUID's text, a repeatable one
 * hashed from a seed, and the next value of a shared counter.
 */
#include "sip/sipids.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "core/globalvars.h"

namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
std::string NewGuidText() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return "{" + std::string(text) + "}";
}

}  // namespace

// Starting at 1 skips the brace; 34 of the GUID's 36 characters follow, so its last two digits are
// dropped.
std::string NewSIPCallID() { return NewGuidText().substr(1, 34); }

std::string NewSIPTag() { return NewGuidText().substr(1, 8); }

std::string StableSIPInstance(const std::string& seed) {
  // FNV-1a: stable across builds and machines, unlike std::hash.
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : seed) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[9];
  // Folds the high half into the low one; the cast keeps 32 bits, so exactly eight digits fill
  // text.
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>((h >> 32) ^ h));
  return text;
}

std::string NewSIPBranch() { return "z9hG4bK-" + NewSIPTag(); }

std::string NextSIPSessionNumber() { return std::to_string(SIPSessionCounter.fetch_add(1) + 1); }

std::string GetDisplayNamePrefix(const std::string& displayname) {
  if (displayname.empty()) return {};
  return "\"" + displayname + "\" ";
}
