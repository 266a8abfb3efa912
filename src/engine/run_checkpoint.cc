/*
 * Turns a run's checkpoint into JSON and back. Steps are written as names and claim vectors as
 * base64 of their raw doubles. Reading goes through need and read, so a missing member or a wrong
 * type throws Error with the member's name instead of leaving a default. The two directions must
 * name the same members: one that is added to both makes records without it unreadable, even under
 * the same schema number.
 */
#include "engine/run_checkpoint.h"

#include "core/error.h"

#include <array>
#include <bit>
#include <cstring>

namespace korrin::engine {

namespace {

// The order must match RunCheckpoint::Step, since the enum value is the index when writing and the
// index becomes the enum value when reading. The texts are stored, so a renamed one makes older
// checkpoints unknown.
constexpr std::array<std::string_view, 5> kStepNames = {"constructorTurn", "devilTurn", "roundEnd",
                                                         "teacherEvaluation", "finished"};
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian doubles");

// Encodes the vector's memory as padded base64. One double is 8 bytes: two full groups of three
// give 8 characters and the remaining two bytes give 4 more, the last a '='. The reserve agrees:
// (8 + 2) / 3 * 4 = 12. An empty vector gives an empty text.
std::string vectorText(const std::vector<double>& vector) {
    std::string bytes(vector.size() * sizeof(double), '\0');
    if (!vector.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Each byte passes through uint8_t first, because char may be signed and a byte from 0x80
        // up would otherwise spread its sign over the higher bits.
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint8_t(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left. A single 0xFF gives the indexes 63 and 48 and two pads, "/w==".
    if (i < bytes.size()) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The strict inverse of vectorText: the length must be a multiple of four, and whitespace or any
// other foreign character is refused. An empty text gives an empty vector.
std::vector<double> vectorFromText(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) throw Error("Kein Zwischenstand: ein Vektor ist beschädigt");
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int parts[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            // Padding counts only in the third and fourth place of the last group. Once one '='
            // was seen, the pad test below refuses a further data character, so "AA=A" fails.
            if (text[i + k] == '=' && i + 4 == text.size() && k >= 2) {
                parts[k] = 0;
                ++pad;
            } else if ((parts[k] = value(text[i + k])) < 0 || pad > 0) {
                throw Error("Kein Zwischenstand: ein Vektor ist beschädigt");
            }
        }
        const std::uint32_t n = (parts[0] << 18) | (parts[1] << 12) | (parts[2] << 6) | parts[3];
        bytes += char(n >> 16);
        // Each pad takes one byte from the group: two pads leave one byte, one pad leaves two.
        if (pad < 2) bytes += char((n >> 8) & 255);
        if (pad < 1) bytes += char(n & 255);
    }
    // Valid base64 can still be no vector: "AAAA" decodes to 3 bytes, which is not a whole number
    // of doubles.
    if (bytes.size() % sizeof(double) != 0) throw Error("Kein Zwischenstand: ein Vektor ist beschädigt");
    std::vector<double> vector(bytes.size() / sizeof(double));
    if (!vector.empty()) std::memcpy(vector.data(), bytes.data(), bytes.size());
    return vector;
}

// The reference points into the given JSON and lives no longer than it. On a value that is no
// object find gives end(), so this too is reported as a missing member.
const Json& need(const Json& json, const char* name) {
    auto found = json.find(name);
    if (found == json.end()) throw Error(std::string("Kein Zwischenstand: \"") + name + "\" fehlt");
    return *found;
}

template <typename T>
T read(const Json& json, const char* name) {
    try {
        // nlohmann converts between kinds of numbers, so 2.0 passes as an int; a text in place of
        // a number throws and is translated below.
        return need(json, name).get<T>();
    } catch (const nlohmann::json::exception&) {
        throw Error(std::string("Kein Zwischenstand: \"") + name + "\" hat den falschen Typ");
    }
}

} // namespace

std::string_view stepName(RunCheckpoint::Step step) { return kStepNames[static_cast<std::size_t>(step)]; }

Json checkpointToJson(const RunCheckpoint& checkpoint) {
    Json json = Json::object();
    json["schema"] = RunCheckpoint::kSchema;
    json["next"] = stepName(checkpoint.next);
    json["cycle"] = checkpoint.cycle;
    json["round"] = checkpoint.round;
    json["roundLimit"] = checkpoint.roundLimit;
    json["cycleSolution"] = checkpoint.cycleSolution;
    json["feedbackText"] = checkpoint.feedbackText;
    json["roundSummary"] = checkpoint.roundSummary;
    json["constructorReply"] = checkpoint.constructorReply;
    json["devilReply"] = checkpoint.devilReply;
    json["lastScore"] = checkpoint.lastScore;
    json["storedReason"] = checkpoint.storedReason;
    Json claims = Json::array();
    for (const auto& claim : checkpoint.claims) {
        // The claims are held by pointer and dereferenced here, so none may be null.
        claims.push_back(Json{{"id", claim->id},
                              {"text", claim->text},
                              {"agent", claim->agent},
                              {"sourceTurn", claim->sourceTurn},
                              {"round", claim->round},
                              {"cycle", claim->cycle},
                              {"embedding", vectorText(claim->embedding)},
                              {"timestamp", claim->timestamp}});
    }
    json["claims"] = std::move(claims);
    json["knowledgeSessionId"] = checkpoint.knowledgeSessionId;
    json["journalPath"] = checkpoint.journalPath;
    json["messageCount"] = checkpoint.messageCount;
    json["feedbackCount"] = checkpoint.feedbackCount;
    json["convergenceCount"] = checkpoint.convergenceCount;
    json["settings"] = checkpoint.settings;
    json["profiles"] = checkpoint.profiles;
    return json;
}

RunCheckpoint checkpointFromJson(const Json& json) {
    if (!json.is_object()) throw Error("Kein Zwischenstand: kein JSON-Objekt");
    const auto schema = read<int>(json, "schema");
    // Tested before the other members, so a record with another schema number is not read by this
    // layout.
    if (schema != RunCheckpoint::kSchema)
        throw Error("Der Zwischenstand stammt von einer neueren Version von Korrin (Schema " + std::to_string(schema) + ")");
    RunCheckpoint checkpoint;
    const auto next = read<std::string>(json, "next");
    bool known = false;
    for (std::size_t i = 0; i < kStepNames.size(); ++i) {
        if (kStepNames[i] == next) {
            checkpoint.next = static_cast<RunCheckpoint::Step>(i);
            known = true;
        }
    }
    if (!known) throw Error("Kein Zwischenstand: unbekannter Schritt \"" + next + "\"");
    checkpoint.cycle = read<int>(json, "cycle");
    checkpoint.round = read<int>(json, "round");
    checkpoint.roundLimit = read<std::int64_t>(json, "roundLimit");
    checkpoint.cycleSolution = read<std::string>(json, "cycleSolution");
    checkpoint.feedbackText = read<std::string>(json, "feedbackText");
    checkpoint.roundSummary = read<std::string>(json, "roundSummary");
    checkpoint.constructorReply = read<std::string>(json, "constructorReply");
    checkpoint.devilReply = read<std::string>(json, "devilReply");
    checkpoint.lastScore = read<double>(json, "lastScore");
    checkpoint.storedReason = read<std::string>(json, "storedReason");
    // The loop runs over a copy that read returns and the range keeps alive until the end.
    for (const Json& item : read<Json>(json, "claims")) {
        Claim claim;
        claim.id = read<std::string>(item, "id");
        claim.text = read<std::string>(item, "text");
        claim.agent = read<std::string>(item, "agent");
        claim.sourceTurn = read<std::string>(item, "sourceTurn");
        claim.round = read<int>(item, "round");
        claim.cycle = read<int>(item, "cycle");
        claim.embedding = vectorFromText(read<std::string>(item, "embedding"));
        claim.timestamp = read<std::int64_t>(item, "timestamp");
        checkpoint.claims.push_back(std::make_shared<const Claim>(std::move(claim)));
    }
    checkpoint.knowledgeSessionId = read<std::string>(json, "knowledgeSessionId");
    checkpoint.journalPath = read<std::string>(json, "journalPath");
    checkpoint.messageCount = read<std::size_t>(json, "messageCount");
    checkpoint.feedbackCount = read<std::size_t>(json, "feedbackCount");
    checkpoint.convergenceCount = read<std::size_t>(json, "convergenceCount");
    // These two are taken as they are; only their presence is tested here.
    checkpoint.settings = read<Json>(json, "settings");
    checkpoint.profiles = read<Json>(json, "profiles");
    return checkpoint;
}

} // namespace korrin::engine
