#pragma once
// The four profiles that ship with Korrin and the starting point of a new custom profile. They
// are part of the program and never stored, so a changed text takes effect with the next version.

#include "engine/agent_profile.h"

#include <vector>

namespace korrin::engine {

// "analytiker", "visionaer", "kreativdirektor", "stratege", in this order.
const std::vector<AgentProfile>& builtinProfiles();
// Empty name and description, "🤖", 0.7, 4096, and prompt skeletons with "[Rolle]" to fill in.
const AgentProfile& newProfileTemplate();

} // namespace korrin::engine
