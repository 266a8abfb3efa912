#pragma once
// The final summary of a finished session: a language model writes a structured German summary
// from the problem, the distilled solution and the score, streamed chunk by chunk and cancellable,
// and the user saves it as a Markdown document. The summary panel and `korrin ask --summary` both
// call these; the save dialog itself belongs to the front end.

#include "core/cancel.h"
#include "session/session.h"
#include "providers/chat_provider.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::journal {

// Builds the provider that the settings select (providers::createProvider in the application).
using ProviderFactory = std::function<std::unique_ptr<providers::ChatProvider>(const settings::AppSettings& config,
                                                                               asio::any_io_executor executor)>;

// What the save dialog offers: its title and its one file-type filter.
extern const std::string_view kSummarySaveDialogTitle;
extern const std::string_view kSummaryFileFilterName;
extern const std::string_view kSummaryFileExtension;

// The single user message; the score is written unrounded in its shortest form.
std::string summaryPrompt(std::string_view problem, std::string_view solution, double score);

struct SummaryRequest {
    std::vector<providers::ChatMessage> messages;
    providers::ChatOptions options;
};
// The request for the session: the prompt, and the active provider's configured model (none when
// the settings hold none) and token limit (4096 when unset), temperature 0.4, no system prompt.
SummaryRequest summaryRequest(const session::Session& session, const settings::AppSettings& config,
                              CancelSignal signal = {});

struct SummaryResult {
    // The text received, whole or up to the failure or the cancellation.
    std::string text;
    // The message to show when the generation failed; none when it ended or was cancelled.
    std::optional<std::string> error;
    // The request as the session's usage counts it, and whether a reply came at all (a refused
    // request is not counted).
    session::RoleUsage usage;
    bool answered = false;
};

// Streams the summary. Every chunk is passed to onChunk as it arrives and kept in the result.
// Never throws: a failure leaves the text so far and its message (or "Fehler beim Generieren"
// when it carries none); a cancellation (AbortError, or the signal set while reading) ends the
// generation with the text so far and no error.
asio::awaitable<SummaryResult> generateSummary(session::Session session, settings::AppSettings config,
                                               CancelSignal signal, ProviderFactory createProvider,
                                               std::function<void(std::string_view chunk)> onChunk = {});

// The file name the save dialog suggests, "{problem start}-Zusammenfassung.md".
std::string suggestedSummaryFileName(std::string_view problem);

// The saved document: a heading with the problem, a quoted line with the unrounded score and the
// local date, then the summary unchanged; no line break is added at the end.
std::string summaryDocument(std::string_view problem, double score, std::string_view summary, std::int64_t epochMs);

// Writes the document for the session to the chosen file, replacing it durably. Returns false and
// writes nothing when the summary is empty. Throws Error with the operating system's message, or
// "Fehler beim Speichern" when there is none.
bool saveSummaryDocument(const std::filesystem::path& file, const session::Session& session, std::string_view summary,
                         std::int64_t epochMs);

} // namespace korrin::journal
