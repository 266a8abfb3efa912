#pragma once
// One connection to the team's PostgreSQL server through libpq's C interface: opened with bounded
// timeouts, statements with parameters only (no SQL is ever built from a value), results as text
// or in binary form, and the notifications of LISTEN. A failure is an Error with a German message
// that says what went wrong (a wrong password, a host that does not answer, TLS refused).
// A connection is used by one thread at a time.

#include "team/team_address.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct pg_conn;
struct pg_result;

namespace korrin::team {

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* result);
    PgResult(PgResult&&) noexcept;
    PgResult& operator=(PgResult&&) noexcept;
    ~PgResult();

    int rows() const;
    bool isNull(int row, int column) const;
    // The value as text (a text result), or its bytes (a binary one).
    std::string_view value(int row, int column) const;
    std::string text(int row, int column) const { return std::string(value(row, column)); }
    std::int64_t integer(int row, int column) const;
    double number(int row, int column) const;
    bool boolean(int row, int column) const;
    // The number of rows a command changed.
    std::int64_t affected() const;

private:
    friend class PgConnection;
    pg_result* m_result = nullptr;
};

// A statement parameter: text, or SQL NULL.
using PgParam = std::optional<std::string>;

struct PgOptions {
    std::chrono::seconds connectTimeout{5};
    // How long one statement may run before the server cancels it.
    std::chrono::milliseconds statementTimeout{15000};
};

class PgConnection {
public:
    // Opens the connection. Throws Error (German) when it cannot be opened.
    static std::unique_ptr<PgConnection> open(const TeamAddress& address, const std::optional<std::string>& password,
                                              PgOptions options = {});
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs one statement with its parameters ($1, $2, …) and returns its result. Throws Error
    // (German, with the server's message) when it fails; a lost connection says so.
    PgResult exec(std::string_view sql, const std::vector<PgParam>& params = {});
    // The same, with the result in binary form (arrays of doubles come as their bytes).
    PgResult execBinary(std::string_view sql, const std::vector<PgParam>& params = {});
    // Runs a statement of several commands without parameters (the schema's).
    void execScript(std::string_view sql);

    // Whether the connection is encrypted (TLS).
    bool encrypted() const;
    // The login the server knows this connection by.
    std::string user() const;
    std::string host() const;
    // Whether the connection broke.
    bool broken() const;

    // Waits up to `timeout` for notifications on the channels this connection LISTENs to and
    // returns their payloads (none when the wait ended without one). Throws Error when the
    // connection broke.
    std::vector<std::string> waitForNotifications(std::chrono::milliseconds timeout);

private:
    explicit PgConnection(pg_conn* connection);
    PgResult run(std::string_view sql, const std::vector<PgParam>& params, int resultFormat);
    pg_conn* m_connection = nullptr;
};

// Runs `work` inside a transaction on the connection: committed when it returns, rolled back when
// it throws (the failure is raised again).
template <typename Work>
auto inTransaction(PgConnection& connection, Work&& work) {
    connection.exec("BEGIN");
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            connection.exec("COMMIT");
        } else {
            auto result = work();
            connection.exec("COMMIT");
            return result;
        }
    } catch (...) {
        try {
            if (!connection.broken()) connection.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

// Reads a binary float8[] value (one dimension, no NULL elements) into doubles, bit for bit.
// Throws Error when the bytes are not such an array.
std::vector<double> readDoubleArray(std::string_view bytes);
// Writes doubles as a float8[] literal in text form that reads back bit for bit.
std::string doubleArrayLiteral(const std::vector<double>& values);

} // namespace korrin::team
