#include "sip/sipids.h"

#include <uuid/uuid.h>

#include <cctype>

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

std::string NewSIPCallID() { return NewGuidText().substr(1, 34); }

std::string NewSIPTag() { return NewGuidText().substr(1, 8); }

std::string NewSIPBranch() { return "z9hG4bK-" + NewSIPTag(); }

std::string NextSIPSessionNumber() { return std::to_string(SIPSessionCounter.fetch_add(1) + 1); }

std::string GetDisplayNamePrefix(const std::string& displayname) {
  if (displayname.empty()) return {};
  return "\"" + displayname + "\" ";
}
