/*
 * Scans a template from left to right for brace pairs and builds the result in a new string,
 * copying what it does not replace.
 */
#include "journal/template_text.h"

namespace korrin::journal {

std::string fillTemplate(std::string_view templateText, TemplateValues values) {
    std::string out;
    out.reserve(templateText.size() + 256);
    std::size_t pos = 0;
    while (pos < templateText.size()) {
        auto open = templateText.find('{', pos);
        if (open == std::string_view::npos) break;
        auto close = templateText.find('}', open + 1);
        if (close == std::string_view::npos) break;
        auto name = templateText.substr(open + 1, close - open - 1);
        const std::string_view* value = nullptr;
        for (const auto& [key, replacement] : values)
            if (key == name) value = &replacement;
        if (value) {
            out.append(templateText.substr(pos, open - pos));
            out.append(*value);
            pos = close + 1;
        } else {
            out.append(templateText.substr(pos, open + 1 - pos));
            // Only the "{" is passed, so a later one can still open a placeholder: in "{a{x}" the
            // name "a{x" is unknown, then "x" is tried.
            pos = open + 1;
        }
    }
    out.append(templateText.substr(pos));
    return out;
}

} // namespace korrin::journal
