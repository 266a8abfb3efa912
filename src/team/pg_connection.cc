/*
 * Opens PostgreSQL connections through libpq, runs statements on them and turns failures into
 * Errors. A connection from open owns its libpq handle; exec and execBinary both pass through run,
 * which hands the server's answer to a PgResult that frees it. The reading methods of PgResult
 * look at the column's format, so the same call serves text and binary results. Arrays of doubles
 * have their own pair: readDoubleArray decodes the bytes of a binary result, and
 * doubleArrayLiteral writes the text form.
 */
#include "team/pg_connection.h"

#include "core/error.h"
#include "team/team_texts.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <poll.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <endian.h>

namespace korrin::team {
namespace {

// libpq's messages end in a line break and may hold several lines; the first says what happened.
std::string firstLine(const char* message) {
    std::string text = message ? message : "";
    if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    // The prefix is eight characters, two spaces included, and is cut only at the very start.
    if (text.starts_with("FATAL:  ")) text.erase(0, 8);
    if (text.starts_with("ERROR:  ")) text.erase(0, 8);
    return text;
}

std::string serverName(const TeamAddress& address) {
    std::string name = address.host.empty() ? "localhost" : address.host;
    if (!address.port.empty()) name += ":" + address.port;
    return name;
}

// A connection that could not be opened, said as a user can act on it.
[[noreturn]] void throwConnectFailure(PGconn* connection, const TeamAddress& address) {
    // Copied before the caller closes the connection, which owns the text. The tests below search
    // the whole message, since the telling words may stand in a later line; the user sees only the
    // first. Specific causes come first, and whatever matches none ends in the general message.
    const std::string message = PQerrorMessage(connection);
    const std::string reason = firstLine(message.c_str());
    const std::string server = serverName(address);
    if (PQconnectionNeedsPassword(connection)) throw Error(passwordMissingMessage(server));
    if (message.find("password authentication failed") != std::string::npos ||
        message.find("authentication failed for user") != std::string::npos)
        throw Error(wrongPasswordMessage(server));
    if (message.find("does not support SSL") != std::string::npos) throw Error(tlsRefusedMessage(server));
    for (const char* unreachable : {"could not connect", "Connection refused", "timeout expired",
                                    "could not translate host name", "No route to host", "Network is unreachable",
                                    "server closed the connection unexpectedly"})
        if (message.find(unreachable) != std::string::npos) throw Error(unreachableMessage(server, reason));
    throw Error(connectionFailedMessage(server, reason));
}

} // namespace

PgResult::PgResult(pg_result* result) : m_result(result) {}
// The source is left null, so its destructor does not free the result a second time.
PgResult::PgResult(PgResult&& other) noexcept : m_result(std::exchange(other.m_result, nullptr)) {}
PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        if (m_result) PQclear(m_result);
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}
PgResult::~PgResult() {
    if (m_result) PQclear(m_result);
}

int PgResult::rows() const { return m_result ? PQntuples(m_result) : 0; }
bool PgResult::isNull(int row, int column) const { return PQgetisnull(m_result, row, column) != 0; }
// The view points into the result and is valid only while this PgResult holds it; text() makes a
// copy. SQL NULL reads as an empty view, just like an empty string, so only isNull tells them
// apart.
std::string_view PgResult::value(int row, int column) const {
    return {PQgetvalue(m_result, row, column), static_cast<std::size_t>(PQgetlength(m_result, row, column))};
}

std::int64_t PgResult::integer(int row, int column) const {
    const auto text = value(row, column);
    if (PQfformat(m_result, column) == 1) {
        // Binary: a big-endian integer of 2, 4 or 8 bytes.
        std::int64_t number = 0;
        for (unsigned char byte : text) number = (number << 8) | byte;
        // Restores the sign of the shorter types: a four-byte -2 arrives as FF FF FF FE and adds
        // up to 4294967294, which the cast turns back into -2. Eight bytes fill the number and
        // need no cast.
        if (text.size() == 4) number = static_cast<std::int32_t>(number);
        if (text.size() == 2) number = static_cast<std::int16_t>(number);
        return number;
    }
    std::int64_t number = 0;
    // Text that does not start with a number, SQL NULL included, leaves the 0 from above.
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

double PgResult::number(int row, int column) const {
    const auto text = value(row, column);
    if (PQfformat(m_result, column) == 1 && text.size() == 8) {
        // The bytes may lie at any address, so they are copied out rather than read through a
        // double pointer, then turned from network order into the machine's.
        std::uint64_t bits;
        std::memcpy(&bits, text.data(), 8);
        return std::bit_cast<double>(be64toh(bits));
    }
    double number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    return number;
}

bool PgResult::boolean(int row, int column) const {
    const auto text = value(row, column);
    if (PQfformat(m_result, column) == 1) return !text.empty() && text[0] != 0;
    return text == "t";
}

std::int64_t PgResult::affected() const {
    // libpq gives the count as text, "3" for three updated rows, and an empty string for commands
    // that count nothing, such as CREATE TABLE; that reads as 0.
    const char* count = m_result ? PQcmdTuples(m_result) : "";
    std::int64_t number = 0;
    std::from_chars(count, count + std::strlen(count), number);
    return number;
}

std::unique_ptr<PgConnection> PgConnection::open(const TeamAddress& address,
                                                 const std::optional<std::string>& password, PgOptions options) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    // connect_timeout is in whole seconds, while the two timeouts below are in milliseconds.
    const std::string timeout = std::to_string(options.connectTimeout.count());
    const std::string statementTimeout = "-c statement_timeout=" + std::to_string(options.statementTimeout.count());
    // A server that stops answering mid-statement is given up after this long.
    const std::string userTimeout = std::to_string(options.statementTimeout.count() + 5000);
    // Keeps only the pointer, so each value must live until PQconnectdbParams returns. That is why
    // even fixed texts are named strings here: a literal passed directly would become a temporary
    // that is gone after the call.
    auto add = [&](const char* keyword, const std::string& value) {
        keywords.push_back(keyword);
        values.push_back(value.c_str());
    };
    add("dbname", address.url); // expanded as a URI; later keywords override what it names
    add("connect_timeout", timeout);
    add("options", statementTimeout);
    add("tcp_user_timeout", userTimeout);
    const std::string applicationName = "korrin";
    add("application_name", applicationName);
    const std::string require = "require";
    // Added after the URL, this would override a mode named there, hence the first test. Without
    // it, libpq's default for a remote host would accept an unencrypted connection.
    // effectiveSslMode reports the same rule, so the two must change together.
    if (!address.sslmode && !address.loopback) add("sslmode", require);
    if (password) add("password", *password);
    // libpq finds the end of the arrays by the null keyword.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 makes libpq expand dbname as a connection string; with 0 the whole URL would be
    // taken for a database name.
    PGconn* connection = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (!connection) throw Error(connectionFailedMessage(address.host, "out of memory"));
    if (PQstatus(connection) != CONNECTION_OK) {
        // A failed connection still has to be finished, but only after its error message has been
        // read, so the handle is released while the Error is on its way out.
        try {
            throwConnectFailure(connection, address);
        } catch (...) {
            PQfinish(connection);
            throw;
        }
    }
    return std::unique_ptr<PgConnection>(new PgConnection(connection));
}

PgConnection::PgConnection(pg_conn* connection) : m_connection(connection) {}
PgConnection::~PgConnection() {
    if (m_connection) PQfinish(m_connection);
}

PgResult PgConnection::run(std::string_view sql, const std::vector<PgParam>& params, int resultFormat) {
    const std::string statement(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    // A null pointer stands for SQL NULL, an empty string stays an empty string. The pointers
    // borrow from params, which outlives the call.
    for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
    PgResult result(PQexecParams(m_connection, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, resultFormat));
    // Also holds for a null result, which libpq reports as a fatal error.
    const auto status = PQresultStatus(result.m_result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    // Asked first, because a lost connection fails the statement too and would otherwise be
    // reported as a refusal by the server.
    if (broken()) throw Error(connectionLostMessage(firstLine(PQerrorMessage(m_connection))));
    const char* message = result.m_result ? PQresultErrorField(result.m_result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    throw Error(serverRefusedMessage(message ? message : firstLine(PQerrorMessage(m_connection))));
}

PgResult PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) { return run(sql, params, 0); }
PgResult PgConnection::execBinary(std::string_view sql, const std::vector<PgParam>& params) {
    return run(sql, params, 1);
}

void PgConnection::execScript(std::string_view sql) {
    const std::string statement(sql);
    // PQexec accepts several commands in one string, which PQexecParams does not. Unless the
    // script has its own transaction commands, the server runs it as one transaction, so a failure
    // undoes the commands before it.
    PgResult result(PQexec(m_connection, statement.c_str()));
    const auto status = PQresultStatus(result.m_result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    if (broken()) throw Error(connectionLostMessage(firstLine(PQerrorMessage(m_connection))));
    throw Error(serverRefusedMessage(firstLine(PQerrorMessage(m_connection))));
}

bool PgConnection::encrypted() const { return PQsslInUse(m_connection) != 0; }
std::string PgConnection::user() const { return PQuser(m_connection); }
std::string PgConnection::host() const {
    const char* host = PQhost(m_connection);
    return host ? host : "";
}
// Gives the state libpq last saw, without asking the server; a connection that died quietly shows
// only after the next use.
bool PgConnection::broken() const { return PQstatus(m_connection) != CONNECTION_OK; }

std::vector<std::string> PgConnection::waitForNotifications(std::chrono::milliseconds timeout) {
    std::vector<std::string> payloads;
    auto collect = [&] {
        while (PGnotify* notify = PQnotifies(m_connection)) {
            payloads.emplace_back(notify->extra ? notify->extra : "");
            PQfreemem(notify);
        }
    };
    // Notifications may already have arrived along with an earlier statement's answer. They are
    // collected before the wait, since poll sees only new data on the socket and could sleep
    // through the whole timeout.
    if (!PQconsumeInput(m_connection)) throw Error(connectionLostMessage(firstLine(PQerrorMessage(m_connection))));
    collect();
    if (!payloads.empty()) return payloads;
    pollfd descriptor{PQsocket(m_connection), POLLIN, 0};
    if (descriptor.fd < 0) throw Error(connectionLostMessage(firstLine(PQerrorMessage(m_connection))));
    // A timeout or an interrupted wait gives an empty list. So does a wake-up by data that
    // completes no notification, so callers that need one must call again.
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) > 0) {
        if (!PQconsumeInput(m_connection))
            throw Error(connectionLostMessage(firstLine(PQerrorMessage(m_connection))));
        collect();
    }
    return payloads;
}

std::vector<double> readDoubleArray(std::string_view bytes) {
    auto word = [&](std::size_t offset) {
        std::uint32_t value;
        std::memcpy(&value, bytes.data() + offset, 4);
        return ntohl(value);
    };
    if (bytes.size() < 12) throw Error("not a binary array");
    const std::uint32_t dimensions = word(0);
    if (dimensions == 0) return {};
    if (dimensions != 1 || bytes.size() < 20) throw Error("not a one-dimensional array");
    const std::uint32_t count = word(12);
    // The header takes 20 bytes and each element 12, a four-byte length and eight bytes of value,
    // so three doubles need 56. The exact match keeps the loop inside the view. A NULL element
    // carries no value bytes and makes the array too short, so it is refused here.
    if (bytes.size() != 20 + std::size_t(count) * 12) throw Error("an array of doubles has the wrong length");
    std::vector<double> values(count);
    const char* element = bytes.data() + 20;
    for (std::uint32_t i = 0; i < count; ++i, element += 12) {
        std::uint32_t length;
        std::memcpy(&length, element, 4);
        if (ntohl(length) != 8) throw Error("an array element is not a double");
        std::uint64_t bits;
        std::memcpy(&bits, element + 4, 8);
        values[i] = std::bit_cast<double>(be64toh(bits));
    }
    return values;
}

std::string doubleArrayLiteral(const std::vector<double>& values) {
    std::string text = "{";
    // The shortest form of a double takes at most 24 characters, so the buffer always suffices.
    // The values 0.1 and 2 give {0.1,2}, and an empty vector gives {}.
    char buffer[32];
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        // The shortest form that reads back as the same double.
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
        text.append(buffer, end);
    }
    text += '}';
    return text;
}

} // namespace korrin::team
