/*
 * Builds the rows of a session's usage table and renders them as plain text or Markdown. usageRows
 * first collects each role's label, model and raw sums, then turns the sums into text cells and
 * adds them up for the total row. Both renderers work on those finished cells through cellsOf, so
 * they agree on content and column order and differ only in layout. The number formatters at the
 * end write German separators themselves and do not depend on the locale.
 */
#include "journal/usage_table.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace korrin::journal {
namespace {

constexpr std::string_view kConstructorLabel = "Agent A";
constexpr std::string_view kDevilLabel = "Agent B";
constexpr std::string_view kTeacherLabel = "Lehrer";
constexpr std::string_view kExtractionLabel = "Argument-Extraktion";
constexpr std::string_view kSummaryLabel = "Zusammenfassung";
constexpr std::string_view kSingleAnswerLabel = "Einzelantwort";
constexpr std::string_view kTotalLabel = "Gesamt";
constexpr std::string_view kServiceAndModel = "{service} · {model}";
// The space belongs to the mark: tokenCountText puts the number right after it.
constexpr std::string_view kEstimateMark = "≈ ";
constexpr std::string_view kCost = "{amount} US$";
constexpr std::string_view kPartlyUnpriced = "{cost} ({count} ohne Preis)";
// Small amounts: a session of a few cents still shows where its cents went.
constexpr int kCostDecimals = 4;

// The order must match cellsOf, because headings, widths and cells are paired by index alone. A
// new column before "Anfragen" also moves kFirstNumberColumn.
constexpr std::array<std::string_view, 7> kHeadings = {"Rolle",   "Dienst",  "Modell", "Anfragen",
                                                        "Eingabe", "Ausgabe", "Kosten"};
// The columns from "Anfragen" on hold numbers.
constexpr std::size_t kFirstNumberColumn = 3;

std::array<std::string, 7> cellsOf(const UsageRow& row) {
    return {row.label, row.service, row.model, row.requests, row.input, row.output, row.cost};
}

// The columns a text takes in a terminal: one per character (the table's texts hold no wide ones).
std::size_t displayWidth(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "≈ 56" is six bytes
    // but four columns. Padding by size() would shift each column after such a cell.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Digits with a "." between each group of three, from the right.
std::string grouped(std::string_view digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A dot goes in where a multiple of three digits is left: in "1234" at i = 1, with 3 left,
        // giving "1.234". The test for i > 0 keeps "123" from starting with a dot. The input must
        // be bare digits, since a sign would be counted as one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
        out += digits[i];
    }
    return out;
}

// A cell of a Markdown table: a "|" would end the cell and a line break the row.
std::string markdownCell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += "\\|";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}

// The pointer leads into session.models, so it holds only while the session lives and that
// container is unchanged. The first entry with the name wins.
const session::RoleModel* namedModelOf(const session::Session& session, std::string_view role) {
    for (const auto& [name, model] : session.models)
        if (name == role) return &model;
    return nullptr;
}

const session::RoleModel* modelOf(const session::Session& session, std::string_view role) {
    const session::RoleModel* model = namedModelOf(session, role);
    // The single answer is asked of Agent A's model.
    if (!model && role == session::UsageRole::singleAnswer)
        return namedModelOf(session, session::UsageRole::constructor);
    return model;
}

// A role shows when it sent requests, has a model of its own, or (the single answer) was asked for.
bool shows(const session::Session& session, std::string_view role) {
    // Asks namedModelOf, not modelOf: with the fallback to Agent A's model, the single answer
    // would get a row in any session that names a model for Agent A, even if it was never asked
    // for.
    if (session.usageOf(role) || namedModelOf(session, role)) return true;
    return role == session::UsageRole::singleAnswer && session.singleAnswer.has_value();
}

UsageRow roleRow(const session::Session& session, std::string_view role, const UsageRoleNames& names) {
    UsageRow row;
    row.role = std::string(role);
    row.label = usageRoleLabel(role, names);
    const session::RoleModel* model = modelOf(session, role);
    // Service and model fall back separately, so a row can show a known model beside an unknown
    // service.
    row.service = model && !model->service.empty() ? model->service : std::string(kUnknownCell);
    row.model = model && !model->model.empty() ? model->model : std::string(kUnknownCell);
    if (const session::RoleUsage* usage = session.usageOf(role)) row.usage = *usage;
    return row;
}

// Reads row.usage alone, so it must run once the sums are final; a later change to them would not
// reach the cells.
void fillNumbers(UsageRow& row) {
    row.requests = germanInteger(row.usage.requests);
    row.input = tokenCountText(row.usage.inputTokens, row.usage.estimatedInputTokens);
    row.output = tokenCountText(row.usage.outputTokens, row.usage.estimatedOutputTokens);
    row.cost = costText(row.usage);
}

} // namespace

std::string usageRoleLabel(std::string_view role, const UsageRoleNames& names) {
    // The given names replace the labels of the two agents only; the other roles have fixed ones.
    if (role == session::UsageRole::constructor)
        return names.constructor.empty() ? std::string(kConstructorLabel) : names.constructor;
    if (role == session::UsageRole::devil) return names.devil.empty() ? std::string(kDevilLabel) : names.devil;
    if (role == session::UsageRole::teacher) return std::string(kTeacherLabel);
    if (role == session::UsageRole::extraction) return std::string(kExtractionLabel);
    if (role == session::UsageRole::summary) return std::string(kSummaryLabel);
    if (role == session::UsageRole::singleAnswer) return std::string(kSingleAnswerLabel);
    return std::string(role);
}

std::string usageModelText(const session::Session& session, std::string_view role) {
    return serviceAndModelText(modelOf(session, role));
}

std::string serviceAndModelText(const session::RoleModel* model) {
    // modelOf gives null for a role without a model, so null is an ordinary input here. Without a
    // service the model is not shown either.
    if (!model || model->service.empty()) return std::string(kUnknownCell);
    if (model->model.empty()) return model->service;
    return fillTemplate(kServiceAndModel, {{"{service}", model->service}, {"{model}", model->model}});
}

std::string roleModelsLine(const std::vector<std::pair<std::string, session::RoleModel>>& models) {
    if (models.empty()) return std::string(kUnknownCell);
    // The first role's (Agent A's) alone, then each role that differs from it, by its name.
    std::string line = serviceAndModelText(&models.front().second);
    // The loop meets the first entry again, but it equals itself and is skipped. Whole entries are
    // compared, so a role with the same service and another model is listed too.
    for (const auto& [role, model] : models)
        if (!(model == models.front().second)) line += ", " + usageRoleLabel(role) + ": " + serviceAndModelText(&model);
    return line;
}

std::vector<UsageRow> usageRows(const session::Session& session, const UsageRoleNames& names) {
    std::vector<UsageRow> rows;
    // Splits the roles between the two loops below so that none gets two rows. The second loop
    // walks session.usage only, so an unknown role that has a model but no usage gets no row.
    auto known = [](std::string_view role) {
        return std::find(std::begin(session::kUsageRoles), std::end(session::kUsageRoles), role) !=
               std::end(session::kUsageRoles);
    };
    for (std::string_view role : session::kUsageRoles)
        if (shows(session, role)) rows.push_back(roleRow(session, role, names));
    // A role this build does not know (a record of a later version) is still counted.
    for (const auto& [role, usage] : session.usage)
        if (!known(role)) rows.push_back(roleRow(session, role, names));

    UsageRow sum;
    sum.total = true;
    sum.label = std::string(kTotalLabel);
    for (auto& row : rows) {
        fillNumbers(row);
        // Adds the raw numbers, not the rounded cell texts. The total stays outside rows until the
        // loop is over, so it is never added to itself.
        sum.usage += row.usage;
    }
    fillNumbers(sum);
    rows.push_back(std::move(sum));
    return rows;
}

std::string usageTableText(const std::vector<UsageRow>& rows) {
    std::array<std::size_t, kHeadings.size()> widths{};
    for (std::size_t i = 0; i < kHeadings.size(); ++i) widths[i] = displayWidth(kHeadings[i]);
    for (const auto& row : rows) {
        auto cells = cellsOf(row);
        // The widths must cover every row before the first line is written, because the padding
        // below is an unsigned difference that would wrap for a cell wider than its column.
        for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], displayWidth(cells[i]));
    }
    auto line = [&](const std::array<std::string, kHeadings.size()>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += "  ";
            std::string padding(widths[i] - displayWidth(cells[i]), ' ');
            out += i >= kFirstNumberColumn ? padding + cells[i] : cells[i] + padding;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + '\n';
    };
    std::array<std::string, kHeadings.size()> headings;
    // Seven columns have six gaps of two spaces, so the count starts at 12; the column widths are
    // added below to give the length of the rule above the total row.
    std::size_t tableWidth = 2 * (kHeadings.size() - 1);
    for (std::size_t i = 0; i < kHeadings.size(); ++i) {
        headings[i] = std::string(kHeadings[i]);
        tableWidth += widths[i];
    }
    std::string out = line(headings);
    for (const auto& row : rows) {
        if (row.total) out += std::string(tableWidth, '-') + '\n';
        out += line(cellsOf(row));
    }
    return out;
}

std::string usageTableMarkdown(const std::vector<UsageRow>& rows) {
    std::string out = "|";
    for (auto heading : kHeadings) out += " " + std::string(heading) + " |";
    out += "\n|";
    // The colon in "---:" aligns a Markdown column to the right, as the plain text table does with
    // its numbers.
    for (std::size_t i = 0; i < kHeadings.size(); ++i) out += i >= kFirstNumberColumn ? "---:|" : "---|";
    out += '\n';
    for (const auto& row : rows) {
        auto cells = cellsOf(row);
        // Changes the local copy from cellsOf, so the caller's row keeps its plain label for the
        // other renderer.
        if (row.total) cells[0] = "**" + cells[0] + "**";
        out += "|";
        for (const auto& cell : cells) out += cell.empty() ? std::string(" |") : " " + markdownCell(cell) + " |";
        out += '\n';
    }
    return out;
}

std::string germanInteger(std::int64_t value) {
    // Through the unsigned magnitude, so the smallest value has one too.
    auto magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    // The sign is added after grouping, as grouped takes digits only: -1234 becomes 1234, then
    // "1.234", then "-1.234".
    return (value < 0 ? "-" : "") + grouped(digits);
}

std::string germanDecimal(double value, int decimals) {
    if (!std::isfinite(value)) return std::string(kUnknownCell);
    // to_chars, not printf: the process's locale (a desktop's de_DE) must not pick the separator.
    std::array<char, 400> buffer;
    // The largest double has 309 digits before the point, so 400 characters leave room for the
    // point and 90 decimals; beyond that to_chars reports an error and the cell shows as unknown.
    // The absolute value keeps the sign out of the grouping.
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                      std::chars_format::fixed, decimals);
    if (error != std::errc()) return std::string(kUnknownCell);
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    auto point = text.find('.');
    // For 1234.5 with three decimals the text is "1234.500": the part before the point becomes
    // "1.234", and ",500" is added unchanged. With zero decimals there is no point, and the whole
    // text is grouped.
    std::string out = grouped(text.substr(0, point));
    if (point != std::string_view::npos) out += "," + std::string(text.substr(point + 1));
    // A negative amount that rounds to zero shows as zero.
    bool zero = out.find_first_not_of("0.,") == std::string::npos;
    // With four decimals, -0.00001 has become "0,0000" by now, so it gets no minus.
    return (value < 0 && !zero ? "-" : "") + out;
}

std::string tokenCountText(std::int64_t counted, std::int64_t estimated) {
    // Testing the estimate first makes a row with neither kind of token show "0" and not an empty
    // estimate.
    if (estimated == 0) return germanInteger(counted);
    std::string estimate = std::string(kEstimateMark) + germanInteger(estimated);
    if (counted == 0) return estimate;
    return germanInteger(counted) + " + " + estimate;
}

std::string costText(const session::RoleUsage& usage) {
    // Tells an unknown cost from a cost of zero: with 2 requests, both unpriced, nothing is left
    // to price and the cell is kUnknownCell. With 5 requests and 2 unpriced, the sum of the other
    // 3 goes on. A row without requests ends here as well.
    if (usage.requests - usage.unpricedRequests <= 0) return std::string(kUnknownCell);
    auto amount = germanDecimal(usage.costUsd, kCostDecimals);
    auto cost = fillTemplate(kCost, {{"{amount}", amount}});
    if (usage.unpricedRequests <= 0) return cost;
    auto count = germanInteger(usage.unpricedRequests);
    return fillTemplate(kPartlyUnpriced, {{"{cost}", cost}, {"{count}", count}});
}

} // namespace korrin::journal
