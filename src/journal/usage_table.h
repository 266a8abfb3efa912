#pragma once
// The usage table of a session: per role the requests, the input and output tokens and the cost,
// with a total row. The journal's usage note and `korrin ask` show the same rows, the one as a
// Markdown table, the other as aligned plain text. Counts the services reported and estimates
// from text lengths stay apart in every cell ("1.234 + ≈ 56"), so an estimate never passes for a
// count; numbers are in their German form.

#include "session/session.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::journal {

// One line of the table, its cells as text, with the sums behind them.
struct UsageRow {
    // The role's key (session::kUsageRoles); empty in the total row.
    std::string role;
    std::string label;
    // kUnknownCell when the session names none; empty in the total row.
    std::string service;
    std::string model;
    std::string requests;
    std::string input;
    std::string output;
    std::string cost;
    session::RoleUsage usage;
    bool total = false;
};

// The agents' labels in the table; "Agent A" and "Agent B" where empty (a profile's name, say,
// may stand in their place).
struct UsageRoleNames {
    std::string constructor;
    std::string devil;
};

// What a cell shows where nothing is known.
inline constexpr std::string_view kUnknownCell = "–";

// What the cost and the "≈" of the table mean; the terminal prints these under its table.
inline constexpr std::string_view kUsageCostNote =
    "Kosten sind eine Schätzung aus der Preistabelle der Einstellungen (US-Dollar je Million Tokens, für Eingabe "
    "und Ausgabe getrennt); „–“ heißt: für das Modell ist kein Preis eingetragen, gezählt sind nur die Tokens.";
inline constexpr std::string_view kUsageEstimateNote =
    "„≈“ markiert Schätzungen aus der Textlänge (etwa vier Zeichen je Token) für Anfragen, deren Dienst keine "
    "Token-Zahlen gemeldet hat; sie sind nie in die gemeldeten Zahlen eingerechnet.";

// A role's label: "Agent A", "Agent B" (or the names given), "Lehrer", "Argument-Extraktion",
// "Zusammenfassung", "Einzelantwort"; an unknown role's key as it is.
std::string usageRoleLabel(std::string_view role, const UsageRoleNames& names = {});

// "{service} · {model}" of a role, the service alone when the model is not known, kUnknownCell
// when neither is; the single answer's is Agent A's when the session names none of its own.
std::string usageModelText(const session::Session& session, std::string_view role);
// "{service} · {model}" of one entry, by the same rules.
std::string serviceAndModelText(const session::RoleModel* model);
// The services and models of the roles in one line, as a continued run names them before it
// starts: the first role's, then each role whose own differs from it, by its name
// ("Claude · m" when every role has the same, "Claude · m, Lehrer: OpenAI · n" else).
std::string roleModelsLine(const std::vector<std::pair<std::string, session::RoleModel>>& models);

// A row per role that sent requests or has a model of its own in the session, and the single
// answer's when one was asked for (in kUsageRoles order, then any other role under its key), and
// the total row last. The single answer's row takes Agent A's model when the session names none
// of its own.
std::vector<UsageRow> usageRows(const session::Session& session, const UsageRoleNames& names = {});

// The table as aligned plain text for a terminal, one line per row after a heading line, each
// ending with a line break; text columns to the left, numbers to the right.
std::string usageTableText(const std::vector<UsageRow>& rows);
// The same as a Markdown table, each line ending with a line break.
std::string usageTableMarkdown(const std::vector<UsageRow>& rows);

// "1.234.567"; "-12".
std::string germanInteger(std::int64_t value);
// "1.234,500" for 1234.5 with three decimals; kUnknownCell for NaN and the infinities.
std::string germanDecimal(double value, int decimals);
// Reported and estimated tokens as one cell: "1.234", "≈ 56", "1.234 + ≈ 56".
std::string tokenCountText(std::int64_t counted, std::int64_t estimated);
// "0,0123 US$"; "0,0123 US$ (2 ohne Preis)" when some requests had no price; kUnknownCell when
// none had one.
std::string costText(const session::RoleUsage& usage);

} // namespace korrin::journal
