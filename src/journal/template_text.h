#pragma once
// Fills the journal's and the summary's text templates, in which {name} marks a value.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korrin::journal {

using TemplateValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Replaces each {name} that has a value in one pass, so braces inside an inserted value (a problem
// text that quotes a template, say) are never read as placeholders. Unknown names stay as written.
std::string fillTemplate(std::string_view templateText, TemplateValues values);

} // namespace korrin::journal
