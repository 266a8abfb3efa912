#pragma once
// A stored session as one Markdown document for people: the problem, every turn under its agent
// with cycle and round, every evaluation of the teacher, and how the session ended.

#include "session/session.h"

#include <string>
#include <string_view>

namespace korrin::history {

std::string transcriptMarkdown(const session::Session& session);
// "{start of the problem}-Verlauf.md", built like the summary's file name.
std::string transcriptFileName(std::string_view problem);

} // namespace korrin::history
