#pragma once
// Random version-4 UUIDs (RFC 9562) for message, claim, profile and knowledge-session ids.

#include <string>

namespace korrin {

// 36 lower-case characters, 8-4-4-4-12 hexadecimal, from the system's secure random source.
std::string generateId();

} // namespace korrin
