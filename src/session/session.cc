/*
 * Builds a Session from its JSON record, writes the optional additions back, checks session ids
 * and keeps usage totals per role. Reading has two stages. The core fields, messages and feedbacks
 * go through `member`, directly or by way of `text`, `integer` and `number`, and a missing or
 * mistyped one throws Error. The additions after them may be absent, which leaves the Session's
 * defaults. addExtensionsTo leaves out additions that are unset, so its keys must stay in step
 * with those sessionFromJson looks for.
 */
#include "session/session.h"

#include "core/error.h"

#include <algorithm>
#include <cmath>

namespace korrin::session {

namespace {

// A member that must be there with the given kind, else Error naming it. A number may be null
// (NaN is written so); an integer must be whole.
const Json& member(const Json& json, const char* name, Json::value_t kind) {
    // On a value that is no object, `find` gives `end()`, so that case is reported like a missing
    // key.
    auto found = json.find(name);
    bool fits = found != json.end();
    if (fits) {
        switch (kind) {
        // `number_float` stands for "number or null" here: 3, 3.5 and null all pass. `number`
        // depends on null getting through.
        case Json::value_t::number_float: fits = found->is_number() || found->is_null(); break;
        // Signed and unsigned whole numbers pass; 3.0 is stored as a float and does not.
        case Json::value_t::number_integer: fits = found->is_number_integer(); break;
        // Strings and arrays must match exactly, so null does not count as an empty one.
        default: fits = found->type() == kind;
        }
    }
    if (!fits) throw Error(std::string("Kein Sitzungsdatensatz: \"") + name + "\" fehlt oder hat den falschen Typ");
    // The reference points into `json`, so it must not outlive the record.
    return *found;
}

std::string text(const Json& json, const char* name) { return member(json, name, Json::value_t::string).get<std::string>(); }
int integer(const Json& json, const char* name) {
    return static_cast<int>(member(json, name, Json::value_t::number_integer).get<std::int64_t>());
}
// NaN is written as null.
double number(const Json& json, const char* name) {
    const Json& value = member(json, name, Json::value_t::number_float);
    return value.is_null() ? std::nan("") : value.get<double>();
}
// The lenient counterpart of `integer`: a missing key or another kind gives 0 instead of an Error,
// and the full 64 bits are kept.
std::int64_t count(const Json& json, const char* name) {
    auto found = json.find(name);
    return found != json.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

} // namespace

// Accepts 1 to 200 bytes of ASCII letters, digits, "-", "_" and ".", not starting with a dot. That
// rules out "." and "..", path separators and the bytes of non-ASCII characters, while "a..b"
// passes. The explicit ranges keep the answer independent of the locale.
bool isSafeSessionId(std::string_view id) {
    if (id.empty() || id.size() > 200 || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

RoleUsage& RoleUsage::operator+=(const RoleUsage& more) {
    requests += more.requests;
    inputTokens += more.inputTokens;
    outputTokens += more.outputTokens;
    estimatedInputTokens += more.estimatedInputTokens;
    estimatedOutputTokens += more.estimatedOutputTokens;
    costUsd += more.costUsd;
    unpricedRequests += more.unpricedRequests;
    return *this;
}

// Adds one request's figures to the role's entry, or inserts a new entry at its place in the order
// of `kUsageRoles`. The list thus holds one entry per role as long as it is changed through here.
void Session::addUsage(std::string_view role, const RoleUsage& request) {
    for (auto& [name, value] : usage)
        if (name == role) {
            value += request;
            return;
        }
    // A role's index in `kUsageRoles`; an unknown role gets the table's size and so sorts behind
    // the known ones.
    auto rank = [](std::string_view name) {
        std::size_t i = 0;
        while (i < std::size(kUsageRoles) && kUsageRoles[i] != name) ++i;
        return i;
    };
    // Stops at the first entry of a higher rank: with ranks 0 and 2 present, rank 1 goes between
    // them. Because equal ranks are passed too, unknown roles keep the order in which they
    // arrived.
    auto at = usage.begin();
    while (at != usage.end() && rank(at->first) <= rank(role)) ++at;
    usage.insert(at, {std::string(role), request});
}

// Zeros are written as well, so an entry has all its keys; fromJson reads the same names.
Json RoleUsage::toJson() const {
    Json json = Json::object();
    json["requests"] = requests;
    json["inputTokens"] = inputTokens;
    json["outputTokens"] = outputTokens;
    json["estimatedInputTokens"] = estimatedInputTokens;
    json["estimatedOutputTokens"] = estimatedOutputTokens;
    json["costUsd"] = costUsd;
    json["unpricedRequests"] = unpricedRequests;
    return json;
}

// Never rejects a record: anything but an object gives the default usage, and a counter that
// cannot be read becomes 0.
RoleUsage RoleUsage::fromJson(const Json& json) {
    RoleUsage usage;
    if (!json.is_object()) return usage;
    usage.requests = count(json, "requests");
    usage.inputTokens = count(json, "inputTokens");
    usage.outputTokens = count(json, "outputTokens");
    usage.estimatedInputTokens = count(json, "estimatedInputTokens");
    usage.estimatedOutputTokens = count(json, "estimatedOutputTokens");
    // A cost may be stored as a whole number, so any number is taken, where `count` would refuse
    // 0.25.
    auto cost = json.find("costUsd");
    usage.costUsd = cost != json.end() && cost->is_number() ? cost->get<double>() : 0;
    usage.unpricedRequests = count(json, "unpricedRequests");
    return usage;
}

// Adds to the object the caller has begun. An addition that is unset gets no key, so a session
// without additions leaves `json` unchanged.
void Session::addExtensionsTo(Json& json) const {
    if (!usage.empty()) {
        Json object = Json::object();
        for (const auto& [role, value] : usage) object[role] = value.toJson();
        json["usage"] = std::move(object);
    }
    if (!models.empty()) {
        Json object = Json::object();
        for (const auto& [role, value] : models) object[role] = Json{{"service", value.service}, {"model", value.model}};
        json["models"] = std::move(object);
    }
    // Neither a null list nor an empty one is written, so an empty list comes back as null.
    if (convergence && !convergence->empty()) {
        Json points = Json::array();
        for (const auto& point : *convergence) {
            // A NaN entropy becomes null when the JSON is serialized; sessionFromJson turns null
            // into NaN again.
            points.push_back(Json{{"cycle", point.cycle},
                                  {"round", point.round},
                                  {"entropy", point.entropy},
                                  {"threshold", point.threshold},
                                  {"converged", point.converged},
                                  {"loopEnded", point.loopEnded},
                                  {"claimCount", point.claimCount}});
        }
        json["convergence"] = std::move(points);
    }
    if (singleAnswer) {
        Json answer = Json::object();
        answer["status"] = singleAnswer->status;
        answer["text"] = singleAnswer->text;
        // Left out when unset, so that "no score" stays distinct from a score of 0 after reading.
        if (singleAnswer->score) answer["score"] = *singleAnswer->score;
        if (singleAnswer->errorMessage) answer["errorMessage"] = *singleAnswer->errorMessage;
        json["singleAnswer"] = std::move(answer);
    }
    if (budgetReached) json["budgetReached"] = true;
    if (resumes > 0) json["resumes"] = resumes;
    if (extractionFallbacks > 0) json["extractionFallbacks"] = extractionFallbacks;
    if (extractionFallbackReason) json["extractionFallbackReason"] = *extractionFallbackReason;
}

// Yields a complete Session or throws: one unusable message or feedback rejects the whole record.
Session sessionFromJson(const Json& json) {
    if (!json.is_object()) throw Error("Kein Sitzungsdatensatz: kein JSON-Objekt");
    Session session;
    session.id = text(json, "id");
    session.problem = text(json, "problem");
    session.status = text(json, "status");
    session.currentCycle = integer(json, "currentCycle");
    session.currentRound = integer(json, "currentRound");
    session.currentSolution = text(json, "currentSolution");
    session.finalScore = number(json, "finalScore");
    session.terminationReason = text(json, "terminationReason");
    session.argumentCount = integer(json, "argumentCount");
    session.sessionPath = text(json, "sessionPath");
    // Optional even among the core fields: absent, null or another kind leaves it unset.
    if (auto found = json.find("errorMessage"); found != json.end() && found->is_string())
        session.errorMessage = found->get<std::string>();

    MessageVector messages;
    for (const Json& item : member(json, "messages", Json::value_t::array)) {
        if (!item.is_object()) throw Error("Kein Sitzungsdatensatz: eine Nachricht ist kein Objekt");
        AgentMessage message;
        message.id = text(item, "id");
        message.agent = text(item, "agent");
        message.text = text(item, "text");
        message.cycle = integer(item, "cycle");
        message.round = integer(item, "round");
        // Not read through `integer`, which narrows to int: a value such as 1700000000000 does not
        // fit into 32 bits.
        message.timestamp = member(item, "timestamp", Json::value_t::number_integer).get<std::int64_t>();
        if (auto found = item.find("service"); found != item.end() && found->is_string()) message.service = found->get<std::string>();
        if (auto found = item.find("model"); found != item.end() && found->is_string()) message.model = found->get<std::string>();
        messages.push_back(std::make_shared<const AgentMessage>(std::move(message)));
    }
    // The finished list is frozen behind a shared pointer to const, so copies of the Session share
    // it; changing the messages means building a new list.
    session.messages = std::make_shared<const MessageVector>(std::move(messages));

    FeedbackVector feedbacks;
    for (const Json& item : member(json, "teacherFeedbacks", Json::value_t::array)) {
        if (!item.is_object()) throw Error("Kein Sitzungsdatensatz: eine Bewertung ist kein Objekt");
        TeacherFeedback feedback;
        // A null score becomes NaN, so an unscored feedback does not look like a 0.
        feedback.score = number(item, "score");
        // Breakdown, text and missing aspects are taken over without a check of their kind.
        if (auto found = item.find("breakdown"); found != item.end()) feedback.breakdown = *found;
        if (auto found = item.find("approved"); found != item.end() && found->is_boolean()) feedback.approved = found->get<bool>();
        if (auto found = item.find("feedbackText"); found != item.end()) feedback.feedbackText = *found;
        if (auto found = item.find("missingAspects"); found != item.end()) feedback.missingAspects = *found;
        feedback.cycle = integer(item, "cycle");
        feedbacks.push_back(std::make_shared<const TeacherFeedback>(std::move(feedback)));
    }
    session.teacherFeedbacks = std::make_shared<const FeedbackVector>(std::move(feedbacks));

    // The additions are read leniently: what cannot be read counts as absent.
    if (auto found = json.find("usage"); found != json.end() && found->is_object())
        for (const auto& [role, value] : found->items()) session.usage.emplace_back(role, RoleUsage::fromJson(value));
    // A role whose value is no object is skipped here, whereas under "usage" it keeps an entry
    // with default figures.
    if (auto found = json.find("models"); found != json.end() && found->is_object()) {
        for (const auto& [role, value] : found->items()) {
            if (!value.is_object()) continue;
            RoleModel model;
            model.service = value.value("service", "");
            model.model = value.value("model", "");
            session.models.emplace_back(role, std::move(model));
        }
    }
    if (auto found = json.find("convergence"); found != json.end() && found->is_array()) {
        std::vector<ConvergencePoint> points;
        for (const Json& item : *found) {
            if (!item.is_object()) continue;
            ConvergencePoint point;
            point.cycle = item.value("cycle", 0);
            point.round = item.value("round", 0);
            // An entropy that is missing or no number becomes NaN rather than 0, which would pass
            // for a measured value; the threshold falls back to 0.
            point.entropy = item.contains("entropy") && item["entropy"].is_number() ? item["entropy"].get<double>() : std::nan("");
            point.threshold = item.contains("threshold") && item["threshold"].is_number() ? item["threshold"].get<double>() : 0;
            point.converged = item.value("converged", false);
            point.loopEnded = item.value("loopEnded", false);
            // The default's type decides what `value` returns: a plain 0 would read the count as
            // int.
            point.claimCount = item.value("claimCount", std::int64_t{0});
            points.push_back(point);
        }
        // Set even when no point was usable, so the pointer can be non-null with an empty list
        // behind it.
        session.convergence = std::make_shared<const std::vector<ConvergencePoint>>(std::move(points));
    }
    if (auto found = json.find("singleAnswer"); found != json.end() && found->is_object()) {
        SingleAnswer answer;
        answer.status = found->value("status", "");
        answer.text = found->value("text", "");
        // Score and error message stay unset unless present with the right kind.
        if (auto score = found->find("score"); score != found->end() && score->is_number()) answer.score = score->get<double>();
        if (auto error = found->find("errorMessage"); error != found->end() && error->is_string())
            answer.errorMessage = error->get<std::string>();
        session.singleAnswer = std::move(answer);
    }
    if (auto found = json.find("budgetReached"); found != json.end() && found->is_boolean()) session.budgetReached = found->get<bool>();
    if (auto found = json.find("resumes"); found != json.end() && found->is_number_integer()) session.resumes = found->get<int>();
    if (auto found = json.find("extractionFallbacks"); found != json.end() && found->is_number_integer())
        session.extractionFallbacks = found->get<int>();
    if (auto found = json.find("extractionFallbackReason"); found != json.end() && found->is_string())
        session.extractionFallbackReason = found->get<std::string>();
    return session;
}

} // namespace korrin::session
