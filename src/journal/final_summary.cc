/*
 * Turns a session into a German prompt, streams a chat model's answer into a result and lays the
 * text out as a Markdown document with a suggested file name. generateSummary drives the model: it
 * builds the provider and the request, records what is sent, collects chunks until the stream ends
 * or the signal is set, and then measures the usage. It reports failures inside its result,
 * whereas saveSummaryDocument throws them. The functions share no mutable state, so a summary's
 * text has to be handed on by the caller.
 */
#include "journal/final_summary.h"

#include "core/durable_file.h"
#include "core/error.h"
#include "core/text.h"
#include "journal/usage_meter.h"
#include "settings/app_settings.h"

#include <asio/this_coro.hpp>

namespace korrin::journal {
namespace {

// The names in braces must match the keys in summaryPrompt letter for letter.
constexpr std::string_view kPrompt =
    "Du bist ein präziser technischer Redakteur. Erstelle eine strukturierte, professionelle Zusammenfassung der folgenden KI-Diskussion.\n\nPROBLEM:\n{problem}\n\nERARBEITETE LÖSUNG:\n{solution}\n\nQUALITÄTSSCORE: {score}/100\n\nDie Zusammenfassung soll enthalten:\n1. **Problemstellung** (2-3 Sätze)\n2. **Kernlösung** (die wichtigsten 4-6 Punkte als Markdown-Liste)\n3. **Stärken der Lösung** (2-3 Punkte)\n4. **Offene Punkte / Nächste Schritte** (falls relevant)\n5. **Fazit** (1-2 Sätze)\n\nSchreibe klar, präzise und auf Deutsch. Formatiere als Markdown.";
constexpr std::string_view kDocument = "# {problem}\n\n> Score: {score}/100 · {date}\n\n{summary}";
constexpr std::string_view kGenerateFailed = "Fehler beim Generieren";
constexpr std::string_view kSaveFailed = "Fehler beim Speichern";
// Each of these letters takes two bytes in UTF-8, so they are compared as whole characters and not
// byte by byte.
constexpr std::string_view kFileNameLetters = "äöüÄÖÜß";
constexpr std::string_view kFileNameSuffix = "-Zusammenfassung.md";

constexpr std::int64_t kDefaultMaxTokens = 4096;
constexpr double kTemperature = 0.4;

// Decodes one code point of valid UTF-8 at pos and advances pos.
std::uint32_t nextCodePoint(std::string_view text, std::size_t& pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // The mask strips the length marker from the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For "ä" (C3 A4) the lead leaves 3, and 3 shifted by 6 bits plus 0x24 gives
    // 0xE4.
    std::uint32_t codePoint = length == 1 ? byte : byte & (0x3F >> (length - 1));
    for (int i = 1; i < length && pos + i < text.size(); ++i)
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return codePoint;
}

// Expects exactly one character as its UTF-8 bytes. A single byte is tested against explicit ASCII
// ranges, which do not depend on the locale; a longer one is searched in kFileNameLetters.
bool isFileNameLetter(std::string_view character) {
    if (character.size() == 1) {
        char c = character[0];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (std::size_t pos = 0; pos < kFileNameLetters.size();) {
        auto start = pos;
        nextCodePoint(kFileNameLetters, pos);
        if (kFileNameLetters.substr(start, pos - start) == character) return true;
    }
    return false;
}

} // namespace

const std::string_view kSummarySaveDialogTitle = "Zusammenfassung speichern";
const std::string_view kSummaryFileFilterName = "Markdown";
const std::string_view kSummaryFileExtension = "md";

std::string summaryPrompt(std::string_view problem, std::string_view solution, double score) {
    auto scoreText = numberToString(score);
    return fillTemplate(kPrompt, {{"{problem}", problem}, {"{solution}", solution}, {"{score}", scoreText}});
}

SummaryRequest summaryRequest(const session::Session& session, const settings::AppSettings& config,
                              CancelSignal signal) {
    SummaryRequest request;
    providers::ChatMessage message;
    message.role = "user";
    message.content = summaryPrompt(session.problem, session.currentSolution, session.finalScore);
    request.messages.push_back(std::move(message));

    const auto& configs = config.get(&settings::AppSettings::providerConfigs);
    const auto* active = configs.find(config.get(&settings::AppSettings::activeProvider));
    // The lookup gives null when the settings hold no entry for the active provider; the model
    // then keeps the default of the options.
    if (active) request.options.model = active->model;
    request.options.maxTokens = active && active->maxTokens ? *active->maxTokens : kDefaultMaxTokens;
    request.options.temperature = kTemperature;
    request.options.signal = std::move(signal);
    return request;
}

// Session, settings and callbacks are taken by value: the coroutine's frame owns them, so they
// stay valid across each suspension even if the caller's own objects are gone.
asio::awaitable<SummaryResult> generateSummary(session::Session session, settings::AppSettings config,
                                               CancelSignal signal, ProviderFactory createProvider,
                                               std::function<void(std::string_view chunk)> onChunk) {
    SummaryResult result;
    try {
        auto executor = co_await asio::this_coro::executor;
        auto provider = createProvider(config, executor);
        auto request = summaryRequest(session, config, signal);
        // The summary meters itself, so every front end counts it the same.
        RequestTrace trace;
        std::string sent;
        for (const auto& message : request.messages)
            if (message.content.is_string()) sent += message.content.get<std::string>();
        // The trace has to be taken before the chat call, which moves both the messages and the
        // options out of the request.
        traceRequest(&trace, request.options, sent);
        auto stream = provider->chat(std::move(request.messages), std::move(request.options));
        while (auto chunk = co_await stream.next()) {
            // A cancelled generation keeps what had arrived and takes nothing more.
            if (signal.aborted()) break;
            result.text += *chunk;
            result.answered = true;
            if (onChunk) onChunk(*chunk);
        }
        // A reply that ended without any text was answered all the same.
        result.answered = true;
        // A cancelled generation leaves the loop by break and arrives here too, so the text it
        // kept is measured as well.
        traceReply(&trace, result.text);
        result.usage = measureRequest(trace, config);
    } catch (const Error& e) {
        // An abort is no failure: the error stays unset and the text received so far is returned.
        if (!e.isAbort()) result.error = e.message().empty() ? std::string(kGenerateFailed) : e.message();
    } catch (const std::exception& e) {
        std::string message = e.what();
        result.error = message.empty() ? std::string(kGenerateFailed) : message;
    }
    co_return result;
}

std::string suggestedSummaryFileName(std::string_view problem) {
    // The cut comes before the filtering, so characters dropped later still count towards the 40
    // and the name can turn out shorter.
    auto start = utf16Prefix(problem, 40);
    // Keep letters, digits, the German umlauts and white space; runs of white space become "-".
    std::string kept;
    for (std::size_t pos = 0; pos < start.size();) {
        auto begin = pos;
        auto codePoint = nextCodePoint(start, pos);
        auto character = std::string_view(start).substr(begin, pos - begin);
        if (isJsWhiteSpace(codePoint) || isFileNameLetter(character)) kept.append(character);
    }
    // Trimming before the replacement keeps white space at either end from becoming a hyphen.
    auto trimmed = trim(kept);
    std::string name;
    bool inSpace = false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        auto begin = pos;
        auto codePoint = nextCodePoint(trimmed, pos);
        if (isJsWhiteSpace(codePoint)) {
            // Only the first white space of a run adds a hyphen. "A & B" loses its "&", which
            // leaves two spaces, and becomes "A-B-Zusammenfassung.md".
            if (!inSpace) name += '-';
            inSpace = true;
        } else {
            name.append(trimmed, begin, pos - begin);
            inSpace = false;
        }
    }
    // When no character survives the filter, the suffix alone is the name.
    name.append(kFileNameSuffix);
    return name;
}

std::string summaryDocument(std::string_view problem, double score, std::string_view summary, std::int64_t epochMs) {
    auto scoreText = numberToString(score);
    auto date = formatDateDe(epochMs);
    return fillTemplate(kDocument,
                        {{"{problem}", problem}, {"{score}", scoreText}, {"{date}", date}, {"{summary}", summary}});
}

bool saveSummaryDocument(const std::filesystem::path& file, const session::Session& session, std::string_view summary,
                         std::int64_t epochMs) {
    if (summary.empty()) return false;
    try {
        writeFileDurably(file, summaryDocument(session.problem, session.finalScore, summary, epochMs));
    } catch (const std::exception& e) {
        std::string message = e.what();
        // Whatever standard exception was caught, the caller sees an Error whose message is never
        // empty.
        throw Error(message.empty() ? std::string(kSaveFailed) : message);
    }
    return true;
}

} // namespace korrin::journal
