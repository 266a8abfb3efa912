#pragma once
// The claims of a claim file by the rules of a stored claim, read with the general JSON parser
// alone: a plain reading that the knowledge base's fast reader must agree with. Shared by the
// knowledge-file tests and the loader's fuzz target.

#include "core/json.h"
#include "knowledge/knowledge_records.h"

#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::test {

inline std::optional<std::vector<knowledge::KnowledgeClaim>> referenceClaims(std::string_view text) {
    std::optional<Json> json;
    try {
        json = tryParseJson(text);
    } catch (const std::exception&) {
        return std::nullopt; // a number beyond the range of a double
    }
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<knowledge::KnowledgeClaim> claims;
    for (const auto& element : *json) {
        if (!element.is_object()) continue;
        knowledge::KnowledgeClaim claim;
        auto text = [&](const char* key, std::string& field) {
            if (element.contains(key) && element[key].is_string()) field = element[key].get<std::string>();
        };
        text("id", claim.id);
        text("text", claim.text);
        text("agent", claim.agent);
        text("sessionId", claim.sessionId);
        text("sessionProblem", claim.sessionProblem);
        if (element.contains("embedding") && element["embedding"].is_array()) {
            bool numbers = true;
            for (const auto& v : element["embedding"]) numbers = numbers && v.is_number();
            if (numbers)
                for (const auto& v : element["embedding"]) claim.embedding.push_back(v.get<double>());
        }
        if (element.contains("timestamp") && element["timestamp"].is_number()) {
            // Times beyond the range of a 64-bit integer read as 0.
            const double time = element["timestamp"].get<double>();
            claim.timestamp = std::isfinite(time) && std::fabs(time) <= 9.2e18 ? std::llround(time) : 0;
        }
        if (element.contains("teacherScore") && element["teacherScore"].is_number())
            claim.teacherScore = element["teacherScore"].get<double>();
        if (element.contains("validated")) {
            const Json& v = element["validated"];
            claim.validated = v.is_boolean() ? v.get<bool>()
                              : v.is_number() ? v.get<double>() != 0
                              : v.is_string() ? !v.get<std::string>().empty()
                                              : !v.is_null();
        }
        claims.push_back(std::move(claim));
    }
    return claims;
}

} // namespace korrin::test
