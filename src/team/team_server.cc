/*
 * Writes, reads and deletes the team's shared sessions over a PostgreSQL connection that the
 * caller owns. uploadSession stores a session, its claims and its transcript in one transaction;
 * the session readers share kSessionColumns and sessionAt, so their rows are decoded in one place.
 * Claims are fetched apart from the sessions, by readClaims, which hands them over one session at
 * a time. Ownership rests on the author column, which the server fills with the login and which
 * the statements compare with current_user.
 */
#include "team/team_server.h"

#include "core/error.h"
#include "core/json.h"
#include "team/team_texts.h"

#include <string>

namespace korrin::team {
namespace {

// A text[] literal for `= ANY($1::text[])`: every element quoted, so no id is read as syntax.
std::string textArrayLiteral(const std::vector<std::string>& values) {
    std::string text = "{";
    // The ids a and b"c become {"a","b\"c"}. Quoting also keeps an empty id and an id spelled NULL
    // as plain text, and an empty list gives {}, which matches no row.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        text += '"';
        for (char c : values[i]) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    text += '}';
    return text;
}

// Each member's value is JSON text itself, so it is parsed and nested as JSON rather than stored
// as a quoted string. A value that does not parse is left out, and the upload goes on without it.
std::string otherMembersText(const knowledge::OtherMembers& members) {
    Json object = Json::object();
    for (const auto& [name, value] : members)
        if (auto parsed = tryParseJson(value)) object[name] = *parsed;
    return toJsonLine(object);
}

knowledge::OtherMembers otherMembersFrom(std::string_view text) {
    knowledge::OtherMembers members;
    auto parsed = tryParseJson(text);
    // Text that is not a JSON object means no other members. That covers the column's default, an
    // empty array, and keeps one unreadable row from failing a whole list.
    if (!parsed || !parsed->is_object()) return members;
    for (const auto& [name, value] : parsed->items()) members.emplace_back(name, toJsonLine(value));
    return members;
}

std::string number(double value) {
    // NaN is the one value unequal to itself. It is spelled out in the form PostgreSQL accepts for
    // double precision.
    if (value != value) return "NaN";
    // Borrows the number format of the embeddings: a list of one value is written as an array
    // literal, and its first and last characters, the braces, are cut off.
    const std::string literal = doubleArrayLiteral({value});
    return literal.substr(1, literal.size() - 2);
}

// The order is a contract with sessionAt, which reads by index 0 to 15; readTranscript appends its
// own columns at 16 and 17. A column added here shifts those. Each query must name korrin_sessions
// s. The creation time goes out as whole milliseconds, so 1.5 seconds after the epoch reads as
// 1500.
constexpr std::string_view kSessionColumns =
    "s.id, s.problem, s.started_at, s.final_score, s.termination_reason, s.claim_count, s.profile_a, s.profile_b, "
    "s.other_members, s.author, s.display_name, s.embedder, s.dimension, "
    "(extract(epoch FROM s.created_at) * 1000)::bigint, s.author = current_user, "
    "EXISTS (SELECT 1 FROM korrin_transcripts t WHERE t.session_id = s.id)";

TeamSession sessionAt(const PgResult& rows, int row) {
    TeamSession session;
    auto& entry = session.entry;
    entry.id = rows.text(row, 0);
    entry.problem = rows.text(row, 1);
    entry.startedAt = rows.integer(row, 2);
    entry.finalScore = rows.number(row, 3);
    entry.terminationReason = rows.text(row, 4);
    entry.claimCount = rows.integer(row, 5);
    entry.profileA = rows.text(row, 6);
    entry.profileB = rows.text(row, 7);
    entry.otherMembers = otherMembersFrom(rows.value(row, 8));
    session.author = rows.text(row, 9);
    session.displayName = rows.text(row, 10);
    session.embedder = rows.text(row, 11);
    session.dimension = rows.integer(row, 12);
    session.createdAt = rows.integer(row, 13);
    session.mine = rows.boolean(row, 14);
    session.hasTranscript = rows.boolean(row, 15);
    return session;
}

std::vector<TeamSession> sessionsFrom(const PgResult& rows) {
    std::vector<TeamSession> sessions;
    sessions.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) sessions.push_back(sessionAt(rows, row));
    return sessions;
}

} // namespace

void uploadSession(PgConnection& connection, const TeamUpload& upload) {
    const auto& entry = upload.entry;
    inTransaction(connection, [&] {
        auto existing = connection.exec("SELECT author = current_user FROM korrin_sessions WHERE id = $1", {entry.id});
        if (existing.rows() > 0) {
            // Ids are unique across the team, so another member's session under this id stops the
            // upload with a clear message instead of a key violation at the insert.
            if (!existing.boolean(0, 0)) throw Error(takenByAnotherMessage(entry.id));
            // The same session again (a retry, or a continued run that ended anew): replaced whole.
            connection.exec("DELETE FROM korrin_sessions WHERE id = $1", {entry.id});
        }
        std::size_t dimension = 0;
        // The largest size is taken because a claim may carry no embedding: sizes 0, 768 and 768
        // give 768. Without claims the dimension is 0.
        for (const auto& claim : upload.claims) dimension = std::max(dimension, claim.embedding.size());
        // The author is not among the columns: the default current_user fills it, and the insert
        // policy checks it.
        connection.exec("INSERT INTO korrin_sessions (id, problem, started_at, final_score, termination_reason, "
                        "claim_count, profile_a, profile_b, other_members, display_name, embedder, dimension) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
                        {entry.id, entry.problem, std::to_string(entry.startedAt), number(entry.finalScore),
                         entry.terminationReason, std::to_string(entry.claimCount), entry.profileA, entry.profileB,
                         otherMembersText(entry.otherMembers), upload.displayName, upload.embedder,
                         std::to_string(dimension)});
        int position = 0;
        for (const auto& claim : upload.claims) {
            // The position counts from 0 in upload order. It completes the primary key, and
            // readClaims sorts by it, so the claims come back in the order they were sent.
            connection.exec("INSERT INTO korrin_claims (session_id, position, id, text, agent, created_at, "
                            "teacher_score, validated, embedding) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                            {entry.id, std::to_string(position++), claim.id, claim.text, claim.agent,
                             std::to_string(claim.timestamp), number(claim.teacherScore),
                             std::string(claim.validated ? "true" : "false"), doubleArrayLiteral(claim.embedding)});
        }
        // With both texts empty no row is written, and hasTranscript then reads as false.
        if (!upload.markdown.empty() || !upload.record.empty())
            connection.exec("INSERT INTO korrin_transcripts (session_id, markdown, record) VALUES ($1, $2, $3)",
                            {entry.id, upload.markdown, upload.record});
    });
}

// Returns false for an unknown id as well as for another member's session. The author condition in
// the statement also binds the tables' owner, to whom the policies do not apply.
bool deleteSession(PgConnection& connection, std::string_view id) {
    // The policy leaves another member's row out of reach: nothing is deleted then.
    auto result = connection.exec("DELETE FROM korrin_sessions WHERE id = $1 AND author = current_user",
                                  {std::string(id)});
    return result.affected() > 0;
}

// Rows inserted in one transaction share the same creation time, so seq settles their order.
std::vector<TeamSession> listSessions(PgConnection& connection) {
    const std::string sql = "SELECT " + std::string(kSessionColumns) +
                            " FROM korrin_sessions s ORDER BY s.created_at DESC, s.seq DESC";
    return sessionsFrom(connection.exec(sql));
}

// The order is unspecified. TeamMirror::sync calls this in the same read transaction as
// readSessions and readClaims, so the ids still fit when the rows are fetched.
std::vector<std::string> listSessionIds(PgConnection& connection) {
    auto rows = connection.exec("SELECT id FROM korrin_sessions");
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.text(row, 0));
    return ids;
}

// An id the server does not have is simply missing from the result, which comes newest first and
// not in the order of ids.
std::vector<TeamSession> readSessions(PgConnection& connection, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    const std::string sql = "SELECT " + std::string(kSessionColumns) +
                            " FROM korrin_sessions s WHERE s.id = ANY($1::text[]) ORDER BY s.created_at DESC, s.seq DESC";
    return sessionsFrom(connection.exec(sql, {textArrayLiteral(ids)}));
}

// Calls take once for each session that has claims, and not at all for one without. sessionProblem
// is left for the caller to fill, as the query does not fetch it.
void readClaims(PgConnection& connection, const std::vector<std::string>& ids,
                const std::function<void(std::string, std::vector<knowledge::KnowledgeClaim>)>& take) {
    if (ids.empty()) return;
    // Binary: the vectors come as their doubles, bit for bit, without a text form in between.
    auto rows = connection.execBinary("SELECT session_id, id, text, agent, created_at, teacher_score, validated, "
                                      "embedding FROM korrin_claims WHERE session_id = ANY($1::text[]) "
                                      "ORDER BY session_id, position",
                                      {textArrayLiteral(ids)});
    std::string current;
    std::vector<knowledge::KnowledgeClaim> claims;
    for (int row = 0; row < rows.rows(); ++row) {
        std::string sessionId = rows.text(row, 0);
        // A change of id closes a group, which works only because the query sorts by session_id.
        // For rows A, A, B the first row finds no claims to hand over, the third hands over A with
        // two claims, and the call after the loop delivers B.
        if (sessionId != current) {
            if (!claims.empty()) take(std::move(current), std::move(claims));
            // A moved-from vector has an unspecified content; clearing it makes it a fresh, empty
            // one for the next session.
            claims.clear();
            current = std::move(sessionId);
        }
        knowledge::KnowledgeClaim claim;
        claim.id = rows.text(row, 1);
        claim.text = rows.text(row, 2);
        claim.agent = rows.text(row, 3);
        claim.sessionId = current;
        claim.timestamp = rows.integer(row, 4);
        claim.teacherScore = rows.number(row, 5);
        claim.validated = rows.boolean(row, 6);
        claim.embedding = readDoubleArray(rows.value(row, 7));
        claims.push_back(std::move(claim));
    }
    if (!claims.empty()) take(std::move(current), std::move(claims));
}

// Returns nothing only for an unknown id. The left join keeps a session without a transcript,
// whose two texts then stay empty.
std::optional<TeamTranscript> readTranscript(PgConnection& connection, std::string_view id) {
    const std::string sql = "SELECT " + std::string(kSessionColumns) +
                            ", t.markdown, t.record FROM korrin_sessions s "
                            "LEFT JOIN korrin_transcripts t ON t.session_id = s.id WHERE s.id = $1";
    auto rows = connection.exec(sql, {std::string(id)});
    if (rows.rows() == 0) return std::nullopt;
    TeamTranscript transcript;
    transcript.session = sessionAt(rows, 0);
    // Both columns are NOT NULL in the table, so a null here means that the join found no
    // transcript row.
    if (!rows.isNull(0, 16)) transcript.markdown = rows.text(0, 16);
    if (!rows.isNull(0, 17)) transcript.record = rows.text(0, 17);
    return transcript;
}

ServerCounts countShared(PgConnection& connection) {
    // One statement, so the three counts come from the same snapshot and agree with each other.
    auto rows = connection.exec("SELECT (SELECT count(*) FROM korrin_sessions), (SELECT count(*) FROM korrin_claims), "
                                "(SELECT count(*) FROM korrin_sessions WHERE author = current_user)");
    return {rows.integer(0, 0), rows.integer(0, 1), rows.integer(0, 2)};
}

} // namespace korrin::team
