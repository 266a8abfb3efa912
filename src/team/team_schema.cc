/*
 * Creates and migrates the team's tables on a PostgreSQL server and tells which version they have.
 * initSchema reads the stored version, runs each script of kMigrations from there on, and then
 * records the version reached, all inside one inTransaction call. checkSchema does the reading
 * half alone, and initSchema goes through it, so both refuse a schema newer than
 * kTeamSchemaVersion. The first script creates korrin_schema without a row; the version is written
 * by initSchema after the scripts.
 */
#include "team/team_schema.h"

#include "core/error.h"
#include "team/team_texts.h"

#include <array>
#include <string>

namespace korrin::team {
namespace {

// Each entry takes the schema from the version before it to its own (index 0 makes version 1).
// A released entry never changes; a new version adds one.
constexpr std::array<std::string_view, kTeamSchemaVersion> kMigrations = {R"sql(
CREATE TABLE korrin_schema (version integer NOT NULL);
CREATE TABLE korrin_sessions (
  id text PRIMARY KEY,
  seq bigserial NOT NULL,
  problem text NOT NULL,
  started_at bigint NOT NULL,
  final_score double precision NOT NULL,
  termination_reason text NOT NULL,
  claim_count bigint NOT NULL,
  profile_a text NOT NULL,
  profile_b text NOT NULL,
  other_members text NOT NULL DEFAULT '[]',
  author text NOT NULL DEFAULT current_user,
  display_name text NOT NULL,
  embedder text NOT NULL,
  dimension integer NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE korrin_claims (
  session_id text NOT NULL REFERENCES korrin_sessions (id) ON DELETE CASCADE,
  position integer NOT NULL,
  id text NOT NULL,
  text text NOT NULL,
  agent text NOT NULL,
  round integer,
  cycle integer,
  created_at bigint NOT NULL,
  teacher_score double precision NOT NULL,
  validated boolean NOT NULL,
  embedding double precision[] NOT NULL,
  PRIMARY KEY (session_id, position)
);
CREATE TABLE korrin_transcripts (
  session_id text PRIMARY KEY REFERENCES korrin_sessions (id) ON DELETE CASCADE,
  markdown text NOT NULL,
  record text NOT NULL
);

-- The author is the login the server knows, never a name a client sends; each member deletes
-- only its own sessions. The owner, who runs the first init, is not bound by the policies.
ALTER TABLE korrin_sessions ENABLE ROW LEVEL SECURITY;
CREATE POLICY korrin_read ON korrin_sessions FOR SELECT USING (true);
CREATE POLICY korrin_insert ON korrin_sessions FOR INSERT WITH CHECK (author = current_user);
CREATE POLICY korrin_delete ON korrin_sessions FOR DELETE USING (author = current_user);
ALTER TABLE korrin_claims ENABLE ROW LEVEL SECURITY;
CREATE POLICY korrin_read ON korrin_claims FOR SELECT USING (true);
CREATE POLICY korrin_insert ON korrin_claims FOR INSERT WITH CHECK (
  EXISTS (SELECT 1 FROM korrin_sessions s WHERE s.id = session_id AND s.author = current_user));
CREATE POLICY korrin_delete ON korrin_claims FOR DELETE USING (
  EXISTS (SELECT 1 FROM korrin_sessions s WHERE s.id = session_id AND s.author = current_user));
ALTER TABLE korrin_transcripts ENABLE ROW LEVEL SECURITY;
CREATE POLICY korrin_read ON korrin_transcripts FOR SELECT USING (true);
CREATE POLICY korrin_insert ON korrin_transcripts FOR INSERT WITH CHECK (
  EXISTS (SELECT 1 FROM korrin_sessions s WHERE s.id = session_id AND s.author = current_user));
CREATE POLICY korrin_delete ON korrin_transcripts FOR DELETE USING (
  EXISTS (SELECT 1 FROM korrin_sessions s WHERE s.id = session_id AND s.author = current_user));

GRANT SELECT ON korrin_schema TO korrin_team;
GRANT SELECT, INSERT, DELETE ON korrin_sessions, korrin_claims, korrin_transcripts TO korrin_team;
GRANT USAGE ON SEQUENCE korrin_sessions_seq_seq TO korrin_team;

-- Every mirror hears of a session added or deleted at once; a poll covers lost notifications.
CREATE FUNCTION korrin_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('korrin_team', OLD.id);
  ELSE
    PERFORM pg_notify('korrin_team', NEW.id);
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER korrin_sessions_notify AFTER INSERT OR DELETE ON korrin_sessions
  FOR EACH ROW EXECUTE FUNCTION korrin_notify();
)sql"};

// Gives 0 both when the table does not exist and when it has no row. to_regclass yields NULL for
// an unknown name, where selecting from a missing table would raise an error and abort the
// transaction initSchema runs this in.
int storedVersion(PgConnection& connection) {
    auto exists = connection.exec("SELECT to_regclass('korrin_schema') IS NOT NULL");
    if (!exists.boolean(0, 0)) return 0;
    auto version = connection.exec("SELECT coalesce(max(version), 0) FROM korrin_schema");
    return static_cast<int>(version.integer(0, 0));
}

} // namespace

// An older version is returned, not refused: a caller that needs the current tables has to compare
// the result with kTeamSchemaVersion itself.
int checkSchema(PgConnection& connection) {
    const int version = storedVersion(connection);
    if (version > kTeamSchemaVersion) throw Error(schemaNewerMessage(version, kTeamSchemaVersion));
    return version;
}

InitResult initSchema(PgConnection& connection) {
    return inTransaction(connection, [&] {
        // Two members who run init at once take turns.
        connection.exec("SELECT pg_advisory_xact_lock(hashtext('korrin_team_init'))");
        InitResult result;
        // Read only once the lock is held: a version read earlier could be outdated by the init
        // that held the lock before. A newer schema throws here, before the first write.
        result.before = checkSchema(connection);
        // Equal versions end the work before the role is looked up, so a repeated init changes
        // nothing and reports the same number twice.
        if (result.before == kTeamSchemaVersion) {
            result.after = result.before;
            return result;
        }
        // The first script grants rights to this role and would fail at its GRANT lines without
        // it. Asking first gives a message that names the missing role.
        auto role = connection.exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {std::string(kMemberRole)});
        if (role.rows() == 0) throw Error(memberRoleMissingMessage(kMemberRole));
        // Entry n leads from version n to n + 1. With before = 0 and kTeamSchemaVersion = 1 only
        // entry 0 runs. The array's length is kTeamSchemaVersion, so a new version needs the
        // constant raised and its script appended together.
        for (int version = result.before; version < kTeamSchemaVersion; ++version)
            connection.execScript(kMigrations[static_cast<std::size_t>(version)]);
        // Clearing first keeps the table at one row, whether the scripts have just created it or
        // an older version stood there.
        connection.exec("DELETE FROM korrin_schema");
        connection.exec("INSERT INTO korrin_schema (version) VALUES ($1)", {std::to_string(kTeamSchemaVersion)});
        result.after = kTeamSchemaVersion;
        return result;
    });
}

} // namespace korrin::team
