// Identifiers of the SIP user agents: Call-IDs, tags, branches and SDP
// session numbers. GUID-shaped ones come from the system's random source.
#pragma once

#include <string>

// A GUID in upper-case hexadecimal less its opening brace, cut to 34 characters.
std::string NewSIPCallID();
// The first 8 hexadecimal digits of a new GUID, upper case.
std::string NewSIPTag();
// 8 upper-case hexadecimal digits that are the same for the same seed in
// every run: a binding's rinstance, so a new start of the same program
// folder registers the binding the last run left rather than a second one.
std::string StableSIPInstance(const std::string& seed);
// "z9hG4bK-" followed by a NewSIPTag.
std::string NewSIPBranch();
// The process-wide session counter, incremented, as decimal text.
std::string NextSIPSessionNumber();
// The display name in double quotes followed by a blank, or empty; put in
// front of "<sip:" in From and To lines.
std::string GetDisplayNamePrefix(const std::string& displayname);
