/*
 * Builds the German prompts and messages of a session run by filling fixed templates, and reads
 * the distilled solution and the signal back out of an agent's reply. Each function works from its
 * arguments and constants alone, so there is no call order to keep and no state to share. The line
 * formatTeacherFeedback writes has the form the prompt builders take as feedback text; when that
 * text is empty, both write a fixed phrase instead.
 */
#include "engine/session_texts.h"

#include "core/json.h"
#include "core/text.h"
#include "session/reply_signal.h"
#include "session/session_labels.h"

namespace korrin::engine {

using session::TeacherFeedback;

namespace {

constexpr std::string_view kMissingApiKey = "Kein API-Key für {provider} konfiguriert. Bitte in den Einstellungen eintragen.";
constexpr std::string_view kUnknownRunFailureText = "Unbekannter Fehler beim Ausführen der Agenten.";
constexpr std::string_view kPriorKnowledgeLine = "[Orchestrator] {count} relevante Claims aus Wissensbasis geladen";
constexpr std::string_view kConstructorProblemLine = "Problem: {problem}";
// Starts with a line break on purpose: the text before it already ends with one, so the two make
// the blank line that sets the sections apart.
constexpr std::string_view kConstructorRest = "\nAktueller Lösungsstand: {solution}\n\nBereits diskutierte Argumente (nicht wiederholen):\n{argument summary}\n\nLehrer-Feedback: {feedback text}";
constexpr std::string_view kPriorHeading = "RELEVANTES VORWISSEN AUS FRÜHEREN SESSIONS ({number of hits} ähnliche Argumente):";
constexpr std::string_view kHitLine = "{position}. [{mark}, Score {teacher score}] {claim text}";
constexpr std::string_view kValidatedMark = "✓ validiert";
constexpr std::string_view kUnvalidatedMark = "unvalidiert";
constexpr std::string_view kNoSolutionYet = "Noch keine Lösung erarbeitet.";
constexpr std::string_view kFirstCycle = "Erster Zyklus.";
constexpr std::string_view kDevilPrompt = "Problem: {problem}\n\nAgent A's Vorschlag:\n{constructor reply}\n\nBereits diskutierte Gegenargumente (nicht wiederholen):\n{argument summary}\n\nLehrer-Feedback: {feedback text}\nAktuelle Runde: {round number} (Mindest-Runden: {devilMinRounds})";
constexpr std::string_view kFeedbackForNextCycle = "Score: {score}/100. {feedbackText} Fehlend: {missing aspects}";
constexpr std::string_view kNoMissingAspects = "keine";
constexpr std::string_view kSolutionMarker = "AKTUELLER LÖSUNGSSTAND:";
// Their order does not affect the result: extractSolution cuts at each in turn and so ends at
// whichever comes first in the reply.
constexpr std::string_view kSolutionEndMarkers[] = {session::kSignalPrefix, session::SignalToken::readyForReview,
                                                   session::SignalToken::elaborating};
// The signal a reply counts with: the first of these it holds anywhere, else the last.
constexpr std::string_view kSignalPriority[] = {session::SignalToken::innerLoopDone, session::SignalToken::readyForReview,
                                                session::SignalToken::challenging, session::SignalToken::elaborating};

// "." in a JavaScript pattern stops at these: a bracketed tag never spans two lines.
bool isLineTerminatorAt(std::string_view text, std::size_t at) {
    // Needs at < text.size(); only the two bytes after it are bounds-checked here. Answering at
    // the first byte of a three-byte separator is enough, because the caller walks byte by byte
    // and reaches that byte first.
    const char c = text[at];
    if (c == '\n' || c == '\r') return true;
    // U+2028 and U+2029 in UTF-8.
    return c == '\xE2' && at + 2 < text.size() && text[at + 1] == '\x80' && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9');
}

// "[X] a [b" becomes " a [b": a closed tag goes with its brackets, while an opening bracket
// without a partner on its line stays as text. The first "]" closes a tag, so "[a[b]c]" leaves
// "c]".
std::string withoutBracketedTags(std::string_view reply) {
    std::string out;
    out.reserve(reply.size());
    std::size_t at = 0;
    while (at < reply.size()) {
        if (reply[at] == '[') {
            std::size_t end = at + 1;
            while (end < reply.size() && reply[end] != ']' && !isLineTerminatorAt(reply, end)) ++end;
            if (end < reply.size() && reply[end] == ']') {
                at = end + 1;
                continue;
            }
        }
        // After an unclosed bracket only that one byte is copied and the scan goes on right behind
        // it, so a complete tag later in the reply is still found.
        out += reply[at++];
    }
    return out;
}

// A value of the teacher's answer as it reads in a prompt; null reads as nothing.
std::string answerText(const Json& value) { return session::teacherValueText(value).value_or(""); }

} // namespace

const std::string_view kInnerLoopDoneSignal = session::SignalToken::innerLoopDone;
const std::string_view kUnknownRunFailure = kUnknownRunFailureText;

std::string buildSingleAnswerPrompt(std::string_view problem) {
    return "Beantworte das folgende Problem so gut du kannst. Gib eine vollständige, in sich geschlossene "
           "Lösung in einem Zug, ohne Rückfragen.\n\nPROBLEM:\n" +
           std::string(problem);
}

std::string singleAnswerFailedMessage(std::string_view message) {
    return "Einzelantwort fehlgeschlagen: " + std::string(message);
}

std::string extractionFallbackMessage(std::string_view service, std::string_view model,
                                      const std::optional<std::string>& failure) {
    std::string asked = std::string(model) + " bei " + std::string(service);
    // A service may answer with a whole HTML page; the tooltip needs its beginning only.
    constexpr std::size_t kShownFailure = 300;
    std::string shown = failure ? utf16Prefix(*failure, kShownFailure) : std::string();
    // The prefix has fewer bytes than the failure only when something was cut off, so a short
    // message stays as it is and gets no ellipsis.
    if (failure && shown.size() < failure->size()) shown += " …";
    std::string why = failure ? "Die Argument-Extraktion mit " + asked + " ist fehlgeschlagen: " + shown
                              : "Die Antwort der Argument-Extraktion mit " + asked + " enthielt keine JSON-Liste.";
    if (!why.empty() && why.back() != '.') why += '.';
    return why + " Die Claims wurden stattdessen durch Satzteilung gebildet.";
}

std::string missingApiKeyMessage(std::string_view provider) {
    return fillTemplate(kMissingApiKey, {{"{provider}", provider}});
}

std::string priorKnowledgeLogMessage(std::size_t count) {
    // The line carries the tag in its quoted form; the log adds it again from the tag argument.
    std::string_view text = kPriorKnowledgeLine;
    // Relies on the template holding "] ": without it find gives npos, npos + 2 wraps round to 1,
    // and just the first byte would be removed.
    text.remove_prefix(text.find("] ") + 2);
    const std::string number = std::to_string(count);
    return fillTemplate(text, {{"{count}", number}});
}

std::string buildConstructorPrompt(std::string_view problem, std::string_view solution, std::string_view summary,
                                   std::string_view feedbackText, const std::vector<knowledge::KnowledgeHit>& prior) {
    std::string prompt = fillTemplate(kConstructorProblemLine, {{"{problem}", problem}});
    prompt += '\n';
    // With two hits the section is a heading counting 2 and lines numbered 1. and 2.; without hits
    // it is left out whole, heading included.
    if (!prior.empty()) {
        const std::string hits = std::to_string(prior.size());
        prompt += '\n';
        prompt += fillTemplate(kPriorHeading, {{"{number of hits}", hits}});
        for (std::size_t i = 0; i < prior.size(); ++i) {
            const auto& claim = prior[i].claim;
            const std::string position = std::to_string(i + 1);
            const std::string score = numberToString(claim.teacherScore);
            prompt += '\n';
            prompt += fillTemplate(kHitLine, {{"{position}", position},
                                              {"{mark}", claim.validated ? kValidatedMark : kUnvalidatedMark},
                                              {"{teacher score}", score},
                                              {"{claim text}", claim.text}});
        }
        prompt += '\n';
    }
    prompt += fillTemplate(kConstructorRest, {{"{solution}", solution.empty() ? kNoSolutionYet : solution},
                                              {"{argument summary}", summary},
                                              {"{feedback text}", feedbackText.empty() ? kFirstCycle : feedbackText}});
    return prompt;
}

std::string buildDevilPrompt(std::string_view problem, std::string_view constructorReply, std::string_view summary,
                             std::string_view feedbackText, int round, std::int64_t devilMinRounds) {
    // Widened before adding 1, so even the largest int cannot overflow; round index 0 is shown as
    // 1.
    const std::string roundNumber = std::to_string(static_cast<std::int64_t>(round) + 1);
    const std::string minimum = std::to_string(devilMinRounds);
    return fillTemplate(kDevilPrompt, {{"{problem}", problem},
                                       {"{constructor reply}", constructorReply},
                                       {"{argument summary}", summary},
                                       {"{feedback text}", feedbackText.empty() ? kFirstCycle : feedbackText},
                                       {"{round number}", roundNumber},
                                       {"{devilMinRounds}", minimum}});
}

std::string extractSolution(std::string_view reply) {
    const auto marker = reply.find(kSolutionMarker);
    if (marker == std::string_view::npos) return trim(withoutBracketedTags(reply));
    // Starts behind the first marker; a repeated marker further on is ordinary text. Nothing
    // behind it gives an empty solution, for which buildConstructorPrompt writes its fixed phrase.
    std::string_view rest = reply.substr(marker + kSolutionMarker.size());
    for (std::string_view end : kSolutionEndMarkers) {
        const auto at = rest.find(end);
        if (at != std::string_view::npos) rest = rest.substr(0, at);
    }
    return trim(rest);
}

std::string_view extractSignal(std::string_view reply) {
    // Rank decides, not position: a reply that holds both challenging and readyForReview gives
    // readyForReview, whichever comes first. The returned view refers to the token constant, not
    // to the reply, so it may outlive the reply.
    for (std::string_view signal : kSignalPriority)
        if (reply.find(signal) != std::string_view::npos) return signal;
    // Index 3 must remain the last, weakest entry when the priority list changes.
    return kSignalPriority[3];
}

std::string formatTeacherFeedback(const TeacherFeedback& evaluation) {
    std::string missing;
    if (evaluation.missingAspects.is_array()) {
        for (const auto& aspect : evaluation.missingAspects) {
            // Compares addresses, not contents, to spot the first element, so a first aspect that
            // is null or an empty text still gets a separator before the second.
            if (&aspect != &evaluation.missingAspects.front()) missing += ", ";
            missing += answerText(aspect);
        }
    } else {
        missing = answerText(evaluation.missingAspects);
    }
    const std::string score = numberToString(evaluation.score);
    const std::string feedback = evaluation.feedbackText ? answerText(*evaluation.feedbackText) : std::string();
    // A score of 78, the feedback "Gut." and the aspects Kosten and Tests give "Score: 78/100.
    // Gut. Fehlend: Kosten, Tests"; an empty list gives "Fehlend: keine".
    return fillTemplate(kFeedbackForNextCycle, {{"{score}", score},
                                                {"{feedbackText}", feedback},
                                                {"{missing aspects}", missing.empty() ? kNoMissingAspects : missing}});
}

} // namespace korrin::engine
