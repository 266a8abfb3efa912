/*
 * Builds the German Markdown notes of a session journal, and the folder and file names they are
 * stored under, as strings; it writes nothing to disk. The templates at the top hold the fixed
 * wording. The functions below turn raw values into text (indexes to numbers counted from 1,
 * times, rounded scores, table cells) and hand them to fillTemplate under the same placeholder
 * names. There is no shared mutable state and no required order of calls. The notes link to each
 * other by file name, so the path templates and the link templates have to change together.
 */
#include "journal/journal_notes.h"

#include "core/json.h"
#include "core/text.h"
#include "session/reply_signal.h"
#include "session/session_labels.h"

#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>

namespace korrin::journal {
namespace {

// The note templates, character for character; {name} marks a value.
constexpr std::string_view kSessionFolder = "{outputPath}/sessions/{stamp}_{slug}";
constexpr std::string_view kNumberedSessionFolder = "{folder} ({number})";
constexpr std::string_view kProblemNotePath = "00_problem.md";
// The links repeat this pattern without ".md": kNextAfterConstructor, kNextAfterDevil,
// kNextCycleLink and kCycleLink. A change to the folder, the padding or an agent word here breaks
// them unless they change too.
constexpr std::string_view kTurnNotePath = "cycle_{c}/round_{rr}_{agentWord}.md";
constexpr std::string_view kConstructorWord = "konstrukteur";
constexpr std::string_view kDevilWord = "devil";
constexpr std::string_view kDistilledSolutionNotePath = "cycle_{c}/loesung_destilliert.md";
constexpr std::string_view kTeacherFeedbackNotePath = "cycle_{c}/lehrer_feedback.md";
constexpr std::string_view kArgumentGraphNotePath = "argument_graph.md";
constexpr std::string_view kFinalSolutionNotePath = "finale_loesung.md";

constexpr std::string_view kApprovedMark = "✅";
constexpr std::string_view kNotApprovedMark = "❌";

// The two blanks before a line break are Markdown's hard break. An editor that strips trailing
// blanks inside these literals would join the lines when the note is rendered.
constexpr std::string_view kProblemNote =
    "# Session: {problemStart}\n**Gestartet:** {startDateTime}  \n\n## Problemstellung\n{problem}";
constexpr std::string_view kTurnNote =
    "# Zyklus {c} · Runde {r} · {agentLabel}\n**Zeitstempel:** {time}\n\n{text}\n\n**Signal:** `{signal}`\n\n---\n*→ Weiter: [[{nextNote}]]*";
constexpr std::string_view kConstructorLabel = "Agent A (Konstrukteur)";
constexpr std::string_view kDevilLabel = "Agent B (Advocatus Diaboli)";
// Turn notes of one cycle lie in the same folder, so this link and the next one carry no cycle
// folder.
constexpr std::string_view kNextAfterConstructor = "round_{rr}_devil";
// "{rr+1}" is only a placeholder name and nothing evaluates the sum; turnNote passes the finished
// number under exactly this text. The same holds for "{c+1}" in kNextCycleLink.
constexpr std::string_view kNextAfterDevil = "round_{rr+1}_konstrukteur";

constexpr std::string_view kDistilledSolutionNote =
    "# Zyklus {c} · Destillierte Lösung\n**Zeitstempel:** {time}\n\n{solution}\n\n---\n*→ Weiter: [[lehrer_feedback]]*";

// The five placeholders in the table rows must equal the keys in session::kTeacherDimensions,
// because teacherFeedbackNote builds their names from those keys. A key renamed there must be
// renamed here as well.
constexpr std::string_view kTeacherFeedbackNote =
    "# Zyklus {c} · Lehrer-Feedback\n**Score: {score} / 100**\n\n| Dimension | Punkte |\n|---|---|\n| Vollständigkeit | {vollstaendigkeit}/20 |\n| Umsetzbarkeit | {umsetzbarkeit}/20 |\n| Robustheit | {robustheit}/20 |\n| Tiefe/Originalität | {tiefe}/20 |\n| Konsistenz | {konsistenz}/20 |\n\n## Feedback\n{feedbackText}\n\n## Fehlende Aspekte\n{missingList}\n\n**Freigabe:** {mark} {approval}  \n*→ Weiter: {nextLink}*";
constexpr std::string_view kMissingAspectLine = "- {aspect}";
constexpr std::string_view kNoMissingAspects = "- keine";
constexpr std::string_view kApprovedText = "Ja";
constexpr std::string_view kNotApprovedText = "Noch nicht";
// Feedback notes lie in a cycle folder, so their links climb one level with "../"; the final note
// lies in the session folder and links downwards without it.
constexpr std::string_view kNextAfterApproval = "[[../finale_loesung]]";
constexpr std::string_view kNextCycleLink = "[[../cycle_{c+1}/round_01_konstrukteur]]";

constexpr std::string_view kGraphTitle = "# Argumentgraph";
constexpr std::string_view kGraphCycleHeading = "## Zyklus {c}";
constexpr std::string_view kGraphConstructorHeading = "### Agent A (Konstrukteur)";
constexpr std::string_view kGraphClaimLine = "- {claimStart}";
constexpr std::string_view kGraphDevilHeading = "### Agent B (Advocatus Diaboli)";
constexpr std::string_view kGraphRule = "---";
constexpr std::string_view kGraphTotal = "*Gesamt: {count} Claims*";

constexpr std::string_view kFinalSolutionNote =
    "# Finale Lösung\n**Problem:** {problem}  \n**Score:** {finalScore}/100 · **Terminierung:** `{terminationReason}`  \n**Zyklen:** {cycles} · **Claims in VDB:** {argumentCount}\n\n## Lösung\n\n{solution}\n\n## Lehrer-Feedback-Verlauf\n\n| Zyklus | Score | Freigabe | Feedback |\n|---|---|---|---|\n{feedbackRows}\n\n## Denkprozess-Referenzen\n\n{cycleLinks}\n- [[argument_graph]]";
// The three dots are fixed text, so they also follow a feedback that was short enough to be shown
// whole.
constexpr std::string_view kFeedbackRow = "| {n} | {score} | {mark} | {feedbackStart}... |";
constexpr std::string_view kCycleLink = "- [[cycle_{n}/round_01_konstrukteur]]";

// The added notes.
constexpr std::string_view kUsageNotePath = "nutzung.md";
constexpr std::string_view kConvergenceNotePath = "konvergenz.md";
constexpr std::string_view kSingleAnswerNotePath = "einzelantwort.md";
// Starts with a rule, so the text before it must end with a blank line: Markdown reads "---"
// directly under a line of text as the mark of a heading. The three notes that use it see to that
// in their own last parts.
constexpr std::string_view kBackToFinalNote = "---\n*→ Zurück: [[finale_loesung]]*";

constexpr std::string_view kUsageNote =
    "# Nutzung\n**Anfragen:** {requests} · **Tokens:** {tokens} · **Kosten:** {cost}\n\n{table}\n*{costNote}*  \n*{estimateNote}*\n\n{budget}{back}";
// Brings its own blank line at the end, because "{budget}" stands directly before "{back}" in
// kUsageNote and is filled with nothing when the budget was not reached.
constexpr std::string_view kBudgetReached =
    "**Budget erreicht:** Die Tokens der Sitzung hatten das Sitzungsbudget überschritten; der Lauf hielt an der nächsten Zuggrenze an wie bei einem Abbruch.\n\n";

constexpr std::string_view kConvergenceNote =
    "# Konvergenz\nDie Cluster-Entropie der Claims eines Zyklus nach jeder Runde (nahe 1: über viele Ideen verteilt, nahe 0: eine Idee). Liegt sie unter der Schwelle, ist der Zyklus konvergiert und seine innere Schleife endet.\n\n{cycles}{back}";
// Each filled row already ends with a line break, so the one after "{rows}" yields the blank line
// that closes the table before the next heading or the closing rule.
constexpr std::string_view kConvergenceCycle =
    "## Zyklus {c}\n\n| Runde | Claims | Entropie | Schwelle | Konvergiert | Schleife |\n|---:|---:|---:|---:|---|---|\n{rows}\n";
constexpr std::string_view kConvergenceRow = "| {r} | {claims} | {entropy} | {threshold} | {converged} | {loop} |\n";
constexpr std::string_view kYes = "Ja";
constexpr std::string_view kNo = "Nein";
constexpr std::string_view kLoopGoesOn = "weiter";
constexpr std::string_view kLoopEnded = "beendet";
constexpr std::string_view kNoRounds = "Keine Runde gemessen.\n\n";
constexpr std::string_view kNoEntropy = "„–“: in dieser Runde kein Messwert der Entropie.\n\n";
constexpr int kEntropyDecimals = 3;

constexpr std::string_view kSingleAnswerHead =
    "# Einzelantwort\n**Modell:** {model}  \n**Score:** Debatte {debateScore} · Einzelantwort {singleScore}";
// Begins with a hard break because it continues the last line of kSingleAnswerHead, which ends
// without one. When no usage is known, this part is left out and the head still stands complete.
constexpr std::string_view kSingleAnswerUsage =
    "  \n**Tokens:** Debatte {debateTokens} · Einzelantwort {singleTokens}  \n**Kosten:** Debatte {debateCost} · Einzelantwort {singleCost}";
constexpr std::string_view kSingleAnswerAbout =
    "Das Modell von Agent A, einmal allein nach dem Problem gefragt; der Lehrer bewertete die Antwort wie die finale Lösung. Sie ging weder in die Prompts der Debatte noch in die Wissensdatenbank oder eine andere Notiz ein.";
// The text before "{" has a second use: singleAnswerNote compares the start of a failure text with
// it to see whether the wording is already there.
constexpr std::string_view kSingleAnswerFailed = "Einzelantwort fehlgeschlagen: {message}";
constexpr std::string_view kUnknownFailure = "unbekannter Fehler";
constexpr std::string_view kSingleAnswerUnfinished = "Die Einzelantwort wurde nicht fertig: die Sitzung endete vorher.";
constexpr std::string_view kSingleAnswerText = "## Antwort\n\n{text}";
// The roles whose requests are the debate's, as the comparison counts them.
constexpr std::string_view kDebateRoles[] = {session::UsageRole::constructor, session::UsageRole::devil,
                                             session::UsageRole::teacher, session::UsageRole::extraction};

// Adds the closing line break that the templates leave out. argumentGraphNote does not go through
// here, since each of its lines already ends with one.
std::string note(std::string body) {
    body += '\n';
    return body;
}

// Any value other than the constructor's key is treated as the devil, in paths, labels, links and
// the argument graph alike; an unknown agent is not reported.
bool isConstructor(std::string_view agent) { return agent == session::AgentKey::constructor; }

std::string number(int value) { return std::to_string(value); }
// The scores in the feedback note, the final note and the single answer's note all pass through
// here, so the same value reads the same in each.
std::string rounded(double value) { return numberToString(roundHalfUp(value)); }

// Puts a value into one cell of a Markdown table: a "|" would end the cell and a line break the
// row, so the first is escaped and the second becomes a blank.
std::string tableCell(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '|') {
            out += "\\|";
        } else if (c == '\r') {
            out += ' ';
            // Skips the "\n" of a "\r\n" pair so that it counts as one break: "a\r\nb" becomes "a
            // b" with one blank, not two. A lone "\r" also becomes a blank.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The feedback text as the notes show it: kMissingTeacherValue when there is none.
std::string feedbackTextOf(const session::TeacherFeedback& feedback) {
    // The result may still hold line breaks and "|". That suits the body of the feedback note; the
    // final note puts it into a table and therefore passes it through tableCell.
    return session::teacherValueCell(feedback.feedbackText);
}

// A dimension's score in the feedback table; a blank value shows as a missing one.
std::string breakdownCell(const session::TeacherFeedback& feedback, std::string_view dimension) {
    auto text = session::teacherDimensionCell(feedback, dimension);
    // Tested on the trimmed text, so a value of blanks alone does not leave a cell that looks
    // empty.
    if (trim(text).empty()) return std::string(session::kMissingTeacherValue);
    return tableCell(text);
}

// Accepts the teacher's JSON in whatever shape it came: an array gives one line per element, a
// value that yields a text gives a single line, and an empty array or a value without text gives
// kNoMissingAspects.
std::string missingList(const Json& missingAspects) {
    std::vector<std::string> aspects;
    if (missingAspects.is_array()) {
        for (const auto& aspect : missingAspects)
            aspects.push_back(session::teacherValueCell(aspect));
    } else if (auto text = session::teacherValueText(missingAspects)) {
        // The teacher gave one aspect as a text instead of a list; it is still one aspect.
        aspects.push_back(*text);
    }
    if (aspects.empty()) return std::string(kNoMissingAspects);
    std::string out;
    for (const auto& aspect : aspects) {
        // The break goes before each line but the first, so the list ends without one; the
        // template supplies the blank line that follows.
        if (!out.empty()) out += '\n';
        out += fillTemplate(kMissingAspectLine, {{"{aspect}", aspect}});
    }
    return out;
}

} // namespace

std::string sessionStamp(std::int64_t epochMs) {
    // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
    // ms, (-1 - 999) / 1000 gives second -1, still in 1969, while -1 / 1000 would give 0. For
    // -1000 ms the result is -1999 / 1000 = -1, which is exact.
    auto seconds = static_cast<std::time_t>(epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000);
    std::tm utc{};
    // The _r variant fills the caller's struct instead of a static buffer shared between threads.
    // UTC keeps the folder name independent of the machine's time zone, unlike the times inside
    // the notes.
    gmtime_r(&seconds, &utc);
    char buffer[32];
    // The stamp stops at the minute, so epoch 0 gives "1970-01-01_0000". Two sessions on the same
    // problem within one minute get the same folder name, the case numberedSessionFolder is there
    // for.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d_%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min);
    return buffer;
}

std::string sessionSlug(std::string_view problem) {
    // The cut comes before the runs are collapsed, so the slug may end up shorter than 40
    // characters.
    auto lower = toLowerCase(utf16Prefix(problem, 40));
    std::string slug;
    bool inRun = false;
    for (char c : lower) {
        // Works on bytes: every byte of a multi-byte UTF-8 character lies outside both ranges, so
        // neighbouring umlauts fall into one run. "Größe: 5 km?" gives "gr-e-5-km-" and, after the
        // trimming below, "gr-e-5-km".
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep) {
            slug += c;
            inRun = false;
        } else if (!inRun) {
            slug += '-';
            inRun = true;
        }
    }
    if (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
    if (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::string sessionFolder(std::string_view outputPath, std::string_view problem, std::int64_t epochMs) {
    auto stamp = sessionStamp(epochMs);
    auto slug = sessionSlug(problem);
    return fillTemplate(kSessionFolder, {{"{outputPath}", outputPath}, {"{stamp}", stamp}, {"{slug}", slug}});
}

std::string numberedSessionFolder(std::string_view folder, int number) {
    auto text = std::to_string(number);
    return fillTemplate(kNumberedSessionFolder, {{"{folder}", folder}, {"{number}", text}});
}

std::string paddedRound(int roundNumber) {
    auto text = std::to_string(roundNumber);
    if (roundNumber >= 0 && text.size() < 2) text.insert(0, 1, '0');
    return text;
}

std::string problemNotePath() { return std::string(kProblemNotePath); }

// Takes indexes from 0 and names from 1: cycle 0, round 0 of the constructor gives
// "cycle_1/round_01_konstrukteur.md". The round is padded so that files sort in order up to round
// 99; the cycle is not padded.
std::string turnNotePath(int cycle, int round, std::string_view agent) {
    auto c = number(cycle + 1);
    auto rr = paddedRound(round + 1);
    return fillTemplate(kTurnNotePath,
                        {{"{c}", c},
                         {"{rr}", rr},
                         {"{agentWord}", isConstructor(agent) ? kConstructorWord : kDevilWord}});
}

std::string distilledSolutionNotePath(int cycle) {
    auto c = number(cycle + 1);
    return fillTemplate(kDistilledSolutionNotePath, {{"{c}", c}});
}

std::string teacherFeedbackNotePath(int cycle) {
    auto c = number(cycle + 1);
    return fillTemplate(kTeacherFeedbackNotePath, {{"{c}", c}});
}

std::string argumentGraphNotePath() { return std::string(kArgumentGraphNotePath); }
std::string finalSolutionNotePath() { return std::string(kFinalSolutionNotePath); }

std::string stripSignals(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool removed = false;
        // Tokens are looked for only at a "[", so a signal token that began with another character
        // would never be removed.
        if (text[pos] == '[') {
            for (const auto& signal : session::kSignals) {
                const auto token = signal.token;
                // Near the end of the text substr returns just what is left, so a token cut off
                // there does not match and stays in the text. The first match in kSignals wins,
                // which matters if one token is ever the beginning of another.
                if (text.substr(pos, token.size()) == token) {
                    pos += token.size();
                    removed = true;
                    break;
                }
            }
        }
        if (!removed) out += text[pos++];
    }
    // Trims the two ends only; blanks that surrounded a token in the middle of the text remain.
    return trim(out);
}

std::string problemNote(std::string_view problem, std::int64_t epochMs) {
    auto problemStart = utf16Prefix(problem, 60);
    auto startDateTime = formatDateTimeDe(epochMs);
    return note(fillTemplate(kProblemNote,
                             {{"{problemStart}", problemStart},
                              {"{startDateTime}", startDateTime},
                              {"{problem}", problem}}));
}

std::string turnNote(int cycle, int round, std::string_view agent, std::string_view text, std::string_view signal,
                     std::int64_t epochMs) {
    auto c = number(cycle + 1);
    auto r = number(round + 1);
    auto time = formatTimeDe(epochMs);
    // The signal has its own line at the foot of the note, so its token is taken out of the body.
    auto body = stripSignals(text);
    // The devil answers in the same round, and the constructor opens the next one. For round index
    // 0 the constructor's note links to round_01_devil and the devil's to round_02_konstrukteur,
    // hence the + 2.
    std::string nextNote = isConstructor(agent)
                               ? fillTemplate(kNextAfterConstructor, {{"{rr}", paddedRound(round + 1)}})
                               : fillTemplate(kNextAfterDevil, {{"{rr+1}", paddedRound(round + 2)}});
    return note(fillTemplate(kTurnNote, {{"{c}", c},
                                         {"{r}", r},
                                         {"{agentLabel}", isConstructor(agent) ? kConstructorLabel : kDevilLabel},
                                         {"{time}", time},
                                         {"{text}", body},
                                         {"{signal}", signal},
                                         {"{nextNote}", nextNote}}));
}

// The solution goes in as given; unlike turnNote, this does not strip signal tokens, so a caller
// that wants them gone must do it first.
std::string distilledSolutionNote(int cycle, std::string_view solution, std::int64_t epochMs) {
    auto c = number(cycle + 1);
    auto time = formatTimeDe(epochMs);
    return note(fillTemplate(kDistilledSolutionNote, {{"{c}", c}, {"{time}", time}, {"{solution}", solution}}));
}

std::string teacherFeedbackNote(int cycle, const session::TeacherFeedback& feedback) {
    auto c = number(cycle + 1);
    auto score = rounded(feedback.score);
    auto feedbackText = feedbackTextOf(feedback);
    auto missing = missingList(feedback.missingAspects);
    // cycle is an index, so the following cycle's number is cycle + 2: the note of index 1, headed
    // "Zyklus 2", links to cycle_3. Approval ends the chain and leads to the final note instead.
    std::string nextLink = feedback.approved ? std::string(kNextAfterApproval)
                                             : fillTemplate(kNextCycleLink, {{"{c+1}", number(cycle + 2)}});
    std::vector<TemplateValue> values = {{"{c}", c},
                                         {"{score}", score},
                                         {"{feedbackText}", feedbackText},
                                         {"{missingList}", missing},
                                         {"{mark}", feedback.approved ? kApprovedMark : kNotApprovedMark},
                                         {"{approval}", feedback.approved ? kApprovedText : kNotApprovedText},
                                         {"{nextLink}", nextLink}};
    // The table has a row per dimension; each cell's placeholder is the dimension's key.
    constexpr auto dimensions = session::kTeacherDimensions;
    // The texts sit in arrays that live until fillTemplate has run, rather than in temporaries of
    // the loop, so the entries in values stay valid even where they only refer to them.
    std::array<std::string, dimensions.size()> placeholders;
    std::array<std::string, dimensions.size()> cells;
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
        placeholders[i] = "{" + std::string(dimensions[i].key) + "}";
        cells[i] = breakdownCell(feedback, dimensions[i].key);
        values.emplace_back(placeholders[i], cells[i]);
    }
    return note(fillTemplate(kTeacherFeedbackNote, values));
}

// The total at the foot is the count passed in, not a sum over claims, so the caller has to keep
// the two in step. Without claims the note still has its title, rule and total.
std::string argumentGraphNote(const ClaimsByCycle& claims, std::size_t count) {
    std::string out;
    auto line = [&out](std::string_view text) {
        out.append(text);
        out += '\n';
    };
    line(kGraphTitle);
    line("");
    for (const auto& [cycle, cycleClaims] : claims) {
        if (cycleClaims.empty()) continue;
        line(fillTemplate(kGraphCycleHeading, {{"{c}", number(cycle + 1)}}));
        line("");
        // Goes through the cycle's claims twice, constructor first, and keeps their order within
        // each agent. Claims added as A1, B1, A2 appear as A1, A2 under Agent A and then B1 under
        // Agent B.
        for (bool constructor : {true, false}) {
            bool headed = false;
            for (const auto& claim : cycleClaims) {
                if (isConstructor(claim.agent) != constructor) continue;
                // The heading waits for the agent's first claim, so an agent without claims in
                // this cycle leaves neither a heading nor a stray blank line.
                if (!headed) {
                    line(constructor ? kGraphConstructorHeading : kGraphDevilHeading);
                    headed = true;
                }
                line(fillTemplate(kGraphClaimLine, {{"{claimStart}", utf16Prefix(claim.text, 200)}}));
            }
            if (headed) line("");
        }
    }
    line(kGraphRule);
    line(fillTemplate(kGraphTotal, {{"{count}", std::to_string(count)}}));
    return out;
}

std::string finalSolutionNote(const session::Session& session) {
    std::string rows;
    int n = 0;
    if (session.teacherFeedbacks) {
        for (const auto& feedback : *session.teacherFeedbacks) {
            // Entries may be empty and then give no row. With no feedback at all, the table keeps
            // just its header.
            if (!feedback) continue;
            if (n > 0) rows += '\n';
            ++n;
            // Cut first, escaped afterwards: the 80 counts characters of the original text, and
            // the cut cannot split a "\|" and leave a backslash that would escape the cell's own
            // border.
            auto feedbackStart = tableCell(utf16Prefix(feedbackTextOf(*feedback), 80));
            rows += fillTemplate(kFeedbackRow, {{"{n}", number(n)},
                                                {"{score}", rounded(feedback->score)},
                                                {"{mark}", feedback->approved ? kApprovedMark : kNotApprovedMark},
                                                {"{feedbackStart}", feedbackStart}});
        }
    }
    // currentCycle is an index, so 0 means one cycle and gives one link, to cycle_1.
    int cycles = session.currentCycle + 1;
    std::string cycleLinks;
    for (int i = 1; i <= cycles; ++i) {
        if (i > 1) cycleLinks += '\n';
        cycleLinks += fillTemplate(kCycleLink, {{"{n}", number(i)}});
    }
    auto finalScore = rounded(session.finalScore);
    auto cyclesText = number(cycles);
    auto argumentCount = number(session.argumentCount);
    return note(fillTemplate(kFinalSolutionNote, {{"{problem}", session.problem},
                                                  {"{finalScore}", finalScore},
                                                  {"{terminationReason}", session.terminationReason},
                                                  {"{cycles}", cyclesText},
                                                  {"{argumentCount}", argumentCount},
                                                  {"{solution}", session.currentSolution},
                                                  {"{feedbackRows}", rows},
                                                  {"{cycleLinks}", cycleLinks}}));
}

std::string usageNotePath() { return std::string(kUsageNotePath); }
std::string convergenceNotePath() { return std::string(kConvergenceNotePath); }
std::string singleAnswerNotePath() { return std::string(kSingleAnswerNotePath); }

std::string usageNote(const session::Session& session, const UsageRoleNames& names) {
    auto rows = usageRows(session, names);
    // The last row is read as the total, so the summary line agrees with the table below it. This
    // relies on usageRows returning at least one row, and the reference holds only while rows is
    // left unchanged.
    const UsageRow& total = rows.back();
    auto tokens = tokenCountText(total.usage.inputTokens + total.usage.outputTokens,
                                 total.usage.estimatedInputTokens + total.usage.estimatedOutputTokens);
    auto table = usageTableMarkdown(rows);
    return note(fillTemplate(kUsageNote, {{"{requests}", total.requests},
                                          {"{tokens}", tokens},
                                          {"{cost}", total.cost},
                                          {"{table}", table},
                                          {"{costNote}", kUsageCostNote},
                                          {"{estimateNote}", kUsageEstimateNote},
                                          {"{budget}", session.budgetReached ? kBudgetReached : ""},
                                          {"{back}", kBackToFinalNote}}));
}

std::string convergenceNote(const session::Session& session) {
    // The map puts the cycles in ascending order, while the points of one cycle keep their
    // recorded order. It holds pointers into session.convergence, which stays untouched during the
    // call.
    std::map<int, std::vector<const session::ConvergencePoint*>> byCycle;
    if (session.convergence)
        for (const auto& point : *session.convergence) byCycle[point.cycle].push_back(&point);
    std::string cycles;
    bool unmeasured = false;
    for (const auto& [cycle, points] : byCycle) {
        std::string rows;
        for (const auto* point : points) {
            // Stays set once any round of any cycle has a NaN entropy, so the explanation is added
            // a single time after the last table. isnan is needed because NaN compares unequal
            // even to itself.
            unmeasured = unmeasured || std::isnan(point->entropy);
            auto r = number(point->round + 1);
            auto claims = germanInteger(point->claimCount);
            auto entropy = germanDecimal(point->entropy, kEntropyDecimals);
            auto threshold = germanDecimal(point->threshold, kEntropyDecimals);
            rows += fillTemplate(kConvergenceRow, {{"{r}", r},
                                                   {"{claims}", claims},
                                                   {"{entropy}", entropy},
                                                   {"{threshold}", threshold},
                                                   {"{converged}", point->converged ? kYes : kNo},
                                                   {"{loop}", point->loopEnded ? kLoopEnded : kLoopGoesOn}});
        }
        cycles += fillTemplate(kConvergenceCycle, {{"{c}", number(cycle + 1)}, {"{rows}", rows}});
    }
    // Covers both a session without convergence data and one with an empty list. No round was seen
    // in either case, so cycles is still empty and nothing is overwritten.
    if (byCycle.empty()) cycles = kNoRounds;
    if (unmeasured) cycles += kNoEntropy;
    return note(fillTemplate(kConvergenceNote, {{"{cycles}", cycles}, {"{back}", kBackToFinalNote}}));
}

std::string singleAnswerNote(const session::Session& session) {
    // A session without a single answer goes on with a default one, so the code below needs no
    // second check for a missing record.
    session::SingleAnswer answer = session.singleAnswer.value_or(session::SingleAnswer{});
    auto model = usageModelText(session, session::UsageRole::singleAnswer);
    // No evaluation, no score of the debate to compare with.
    bool debateScored = session.teacherFeedbacks && !session.teacherFeedbacks->empty();
    auto debateScore = debateScored ? rounded(session.finalScore) : std::string(kUnknownCell);
    // A missing score is shown as unknown rather than as 0, which would read as a real verdict.
    auto singleScore = answer.score ? rounded(*answer.score) : std::string(kUnknownCell);
    std::string out = fillTemplate(kSingleAnswerHead,
                                   {{"{model}", model}, {"{debateScore}", debateScore}, {"{singleScore}", singleScore}});
    if (const session::RoleUsage* single = session.usageOf(session::UsageRole::singleAnswer)) {
        // Sums just the roles in kDebateRoles, so the single answer's own requests do not count
        // towards the debate it is compared with. A role without recorded usage adds nothing.
        session::RoleUsage debate;
        for (auto role : kDebateRoles)
            if (const session::RoleUsage* usage = session.usageOf(role)) debate += *usage;
        auto tokensOf = [](const session::RoleUsage& usage) {
            return tokenCountText(usage.inputTokens + usage.outputTokens,
                                  usage.estimatedInputTokens + usage.estimatedOutputTokens);
        };
        auto debateTokens = tokensOf(debate);
        auto singleTokens = tokensOf(*single);
        auto debateCost = costText(debate);
        auto singleCost = costText(*single);
        out += fillTemplate(kSingleAnswerUsage, {{"{debateTokens}", debateTokens},
                                                 {"{singleTokens}", singleTokens},
                                                 {"{debateCost}", debateCost},
                                                 {"{singleCost}", singleCost}});
    }
    out += "\n\n";
    out += kSingleAnswerAbout;
    out += "\n\n";
    // The status picks the explanation: "error" gives the failure text, anything else but "done"
    // gives the unfinished line, and "done" gives neither. The answer's text is handled separately
    // below, so it can appear together with either one.
    if (answer.status == "error") {
        // The run keeps the whole failure text; an older record may hold the bare message.
        std::string failure = answer.errorMessage.value_or(std::string(kUnknownFailure));
        // Yields "Einzelantwort fehlgeschlagen: ". A bare "timeout" becomes "Einzelantwort
        // fehlgeschlagen: timeout", while a text that already starts this way is kept, so the
        // wording is not doubled.
        constexpr std::string_view prefix = kSingleAnswerFailed.substr(0, kSingleAnswerFailed.find('{'));
        if (!failure.starts_with(prefix)) failure = fillTemplate(kSingleAnswerFailed, {{"{message}", failure}});
        out += failure + "\n\n";
    } else if (answer.status != "done") {
        out += std::string(kSingleAnswerUnfinished) + "\n\n";
    }
    // An answer whose evaluation failed is still shown.
    if (!answer.text.empty()) out += fillTemplate(kSingleAnswerText, {{"{text}", answer.text}}) + "\n\n";
    out += kBackToFinalNote;
    return note(std::move(out));
}

} // namespace korrin::journal
