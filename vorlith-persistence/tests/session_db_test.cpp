/*
 * Exercises a SQLite-backed session store from outside: opening and migrating the database file,
 * the constraints of its schema, its file permissions and path rules, its locking, and its
 * closing. Tests open a handle on a path in a temporary tree, borrow the connection through a lock
 * guard, and query it with raw SQL, while a second plain connection plants starting states, blocks
 * writers or reads back what a failed open left. Log lines are captured in one shared buffer that
 * taking empties, so a test must drain it before the step whose lines it means to compare.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "support.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// A plain connection of the test's own, beside the one under test.
class RawDb {
 public:
  // Creates the file if it is absent but not its directory, so tests that plant a database before
  // the first open call create_directories first. A failed open throws, which ends the test at
  // once instead of letting it go on without a connection.
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open failed");
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }

  // Runs one or more statements and throws with the SQL and SQLite's text on failure, so a broken
  // setup step cannot pass unnoticed.
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // The message is allocated by SQLite, so it is copied and then freed before the throw;
    // throwing first would leak it.
    std::string text = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + text);
  }
  // Every row of `sql`, columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) const { return query_rows(db_, sql); }

  // Static so that the same query helper also serves the connection under test, which belongs to a
  // SessionDb and not to a RawDb.
  static std::vector<std::string> query_rows(sqlite3* db, const std::string& sql) { return sqlite_rows(db, sql); }

 private:
  sqlite3* db_ = nullptr;
};

// Flattens the schema to one string for before-and-after comparisons. The sql column is included,
// so a change to a column, check or index clause shows up even when no name changes, and ordering
// by name keeps creation order out of the result.
std::string schema_of(sqlite3* db) {
  std::string all;
  for (const auto& row : RawDb::query_rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"))
    all += row + "\n";
  return all;
}

std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
  return RawDb::query_rows(db, "SELECT name FROM pragma_table_info('" + table + "')");
}

// Keeps the matching lines in the order they were logged, so comparing the result with a list
// checks both which migrations were reported and their sequence, while unrelated log lines do not
// disturb it.
std::vector<std::string> applied_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.find("applied migration") != std::string::npos) out.push_back(line);
  return out;
}

class SessionDbTest : public ::testing::Test {
 protected:
  // The log capture is shared by the tests of the process, so lines left by an earlier test are
  // thrown away here; otherwise they would be counted as migrations of this one.
  void SetUp() override { CapturingLog::installed().take(); }
  // The path is only computed here. Nothing creates the directory, which lets a plain open show
  // that it makes missing parents itself.
  fs::path db_path() const { return tree.data_root() / "sessions.db"; }
  TempTree tree;
};

// ------------------------------------------------------------------ schema

TEST_F(SessionDbTest, FreshOpenBuildsTheWholeSchemaAtVersion34InWalMode) {
  // The expectations here spell out the final schema by hand, so they still catch a mistake that
  // the generated list and the migrations have in common.
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  sqlite3* raw = locked.db();

  // The literal 34 is the newest version and recurs as the upper bound of several loops in these
  // tests; a new migration means changing them together.
  EXPECT_EQ(RawDb::query_rows(raw, "PRAGMA user_version"), std::vector<std::string>{"34"});
  EXPECT_EQ(RawDb::query_rows(raw, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(RawDb::query_rows(raw, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  // SQLite reports the synchronous setting as a number, and 1 is NORMAL. This setting and
  // foreign_keys belong to the connection and are not stored in the file, so they must be read
  // from the connection under test.
  EXPECT_EQ(RawDb::query_rows(raw, "PRAGMA synchronous"), std::vector<std::string>{"1"});

  // A new database reports each version from 1 to 34 in ascending order, although its schema is
  // not built by running them one at a time.
  std::vector<std::string> expected_lines;
  for (int v = 1; v <= 34; ++v)
    expected_lines.push_back("vorlith_persistence::session_db|[session-db] applied migration v" + std::to_string(v));
  EXPECT_EQ(applied_lines(CapturingLog::installed().take()), expected_lines);

  // Compared as a whole set, so an unexpected extra table fails the test just as a missing one
  // does.
  const std::set<std::string> tables = {
      "workspaces", "sessions", "turns", "messages", "tool_calls", "routing_events", "artifacts", "event_envelopes",
      "messages_fts", "tool_calls_fts", "memory_entries", "memory_embeddings", "memory_fts", "compactions",
      "feedback_events", "memory_candidates", "ensemble_runs", "ensemble_forks", "supervisor_events",
      "supervisor_jobs", "supervisor_wake_results", "supervised_tile_tombstones", "supervised_worktree_quarantines",
      "supervisor_validation_snapshots", "supervisor_patch_review_decisions", "supervisor_patch_apply_reservations",
      "companion_action_receipts", "routing_deliveries", "worker_tasks", "supervisor_launch_requirements",
      "machine_attempts", "machine_command_owners", "machine_turns", "machine_controls", "machine_interactions",
      "machine_resume_jobs", "supervisor_flow_runs", "supervisor_flow_stages", "supervisor_flow_dependencies",
      "supervisor_flow_inputs", "machine_native_threads", "machine_native_turns", "om_observation_state",
      "om_observations", "om_observations_fts", "om_observation_links", "om_reflection_state", "om_native_imports"};
  // The filter needs the underscore after "_fts": messages_fts_data is dropped, while messages_fts
  // itself is kept and must appear in the expected list. Names starting with sqlite_ are SQLite's
  // own tables.
  std::set<std::string> present;
  // FTS5 shadow tables (messages_fts_data and the like) are not part of the list.
  for (const auto& name : RawDb::query_rows(raw, "SELECT name FROM sqlite_master WHERE type = 'table'"))
    if (!name.starts_with("sqlite_") && name.find("_fts_") == std::string::npos) present.insert(name);
  EXPECT_EQ(present, tables);
  // An underscore in LIKE matches any one character, so it is escaped to be taken literally. The
  // query looks for leftovers of table rebuilds, whose working names end in _v26, _v33 or _new.
  EXPECT_TRUE(RawDb::query_rows(raw, "SELECT name FROM sqlite_master WHERE name LIKE '%\\_v26' ESCAPE '\\' "
                                     "OR name LIKE '%\\_v33' ESCAPE '\\' OR name LIKE '%\\_new' ESCAPE '\\'")
                  .empty());

  // Columns added by later versions follow the ones their table began with.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"sessions", {"id", "workspace_id", "tile_id", "persona_id", "agent_type", "provider", "model", "thinking_level",
                    "parent_session_id", "parent_seq", "status", "started_at", "ended_at", "device_id",
                    "schema_version", "ensemble_run_id"}},
      {"turns", {"id", "session_id", "turn_seq", "generation_id", "started_at", "ended_at", "stop_reason", "tokens_in",
                 "tokens_out", "tokens_cache_read", "tokens_cache_write", "cost_usd", "runtime_run_id",
                 "delegation_recovery"}},
      {"messages", {"id", "session_id", "turn_id", "seq", "role", "content_json", "action_payload_ref", "created_at",
                    "client_message_id"}},
      {"ensemble_runs", {"id", "workspace_id", "prompt", "merge_strategy", "status", "max_forks", "created_at",
                         "ended_at", "winner_fork_id", "parent_session_id", "state_version",
                         "last_consumed_event_seq", "policy_json", "updated_at", "winner_patch_applied_at",
                         "dismissed_at"}},
      {"ensemble_forks",
       {"id", "run_id", "tile_id", "label", "agent_type", "task_text", "status", "summary_text", "score", "winner",
        "started_at", "ended_at", "ordinal", "cwd", "external_thread_id", "dispatch_id", "attempt", "state_version",
        "last_observed_at", "updated_at", "source_cwd", "base_oid", "git_common_dir", "goal_text",
        "success_criteria_json", "validator_recipe", "writable", "artifact_path", "artifact_sha256",
        "changed_files_json", "termination_identity_json", "tmux_incarnation", "worktree_materialized_at",
        "pty_creation_started_at", "legacy_pty_identity_unknown", "validation_plan_json", "validation_plan_sha256",
        "validation_report_json", "validation_trust_json", "validation_outcome", "git_validation_evidence_json"}},
      {"supervisor_jobs", {"id", "run_id", "fork_id", "kind", "idempotency_key", "payload_json", "status", "attempts",
                           "available_at", "lease_until", "created_at", "updated_at", "error_text", "lease_owner",
                           "dispatch_started_at"}},
      {"machine_attempts", {"dispatch_id", "launch_job_id", "run_id", "fork_id", "host_generation", "claimant",
                            "payload_json", "prompt_sha256", "phase", "thread_id", "turn_id", "turn_status",
                            "configuration_json", "error_text", "processes_stopped", "created_at", "updated_at",
                            "client_message_id"}},
      {"machine_interactions", {"id", "dispatch_id", "host_generation", "thread_id", "turn_id", "request_id_json",
                                "method", "params_json", "request_sha256", "state", "answer_nonce", "response_json",
                                "contains_secret", "created_at", "updated_at", "context_json"}},
      {"memory_entries", {"id", "namespace", "kind", "content", "source_session_id", "source_message_id",
                          "confidence", "importance", "pinned", "superseded_by", "created_at", "updated_at",
                          "device_id", "schema_version", "source_candidate_id"}},
      {"om_observations", {"id", "workspace_id", "session_id", "from_seq", "to_seq", "content", "model", "provider",
                           "created_at", "retired_at", "kind"}},
      {"routing_deliveries",
       {"id", "workspace_id", "connection_id", "flow_run_id", "source_tile_id", "source_incarnation",
        "source_output_revision", "source_digest", "target_tile_id", "target_incarnation", "target_agent_type",
        "target_sequence", "logical_round", "idempotency_key", "payload_text", "payload_digest", "status", "attempts",
        "available_at", "lease_owner", "lease_until", "dispatch_started_at", "acked_at", "receipt_json", "error_text",
        "created_at", "updated_at"}},
      {"worker_tasks", {"tile_id", "workspace_id", "parent_session_id", "turn_id", "source_cwd", "spec_sha256",
                        "receipt_nonce", "dispatch_action_id", "generation", "status", "result_json",
                        "continuation_status", "continuation_owner", "continuation_lease_until",
                        "continuation_attempts", "created_at", "updated_at"}},
      {"messages_fts", {"content", "session_id", "workspace_id", "role"}},
      {"tool_calls_fts", {"args", "result", "tool_call_id", "tool_name", "session_id"}},
  };
  // Vectors compare element by element, so the column order is checked too. That matters wherever
  // rows are inserted without a column list, as the workspaces and event_envelopes rows are
  // further down.
  for (const auto& [table, names] : columns) EXPECT_EQ(columns_of(raw, table), names) << table;

  // Partial indexes keep their WHERE clause (all but two are unique); every
  // named index exists.
  const std::map<std::string, std::string> partial = {
      {"idx_turns_runtime_run_id", "WHERE runtime_run_id IS NOT NULL"},
      {"idx_messages_session_client_message", "WHERE client_message_id IS NOT NULL"},
      {"idx_sessions_ensemble_run", "WHERE ensemble_run_id IS NOT NULL"},
      {"idx_mc_workspace", "WHERE workspace_id IS NOT NULL"},
      {"idx_ensemble_forks_dispatch_id", "WHERE dispatch_id IS NOT NULL"},
      {"machine_controls_active_job", "WHERE state IN ('sent','uncertain','acknowledged')"},
      {"idx_flow_result", "WHERE is_result=1"},
      {"idx_om_source_range", "WHERE kind='observation'"},
      {"idx_patch_review_one_terminal", "WHERE action IN ('patch_rejected','fix_after_validation_requested')"},
  };
  for (const auto& [index, where] : partial) {
    auto sql = RawDb::query_rows(raw, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '" + index + "'");
    // Fatal on purpose: the next lines read sql[0], which does not exist when the index is
    // missing.
    ASSERT_EQ(sql.size(), 1u) << index;
    EXPECT_NE(sql[0].find(where), std::string::npos) << sql[0];
    // These two only speed up lookups. The others in the map enforce a rule, so losing their
    // UNIQUE would drop the rule without any error.
    bool plain = index == "idx_sessions_ensemble_run" || index == "idx_mc_workspace";
    // Compares two truth values: for idx_mc_workspace UNIQUE must be absent (false equals false),
    // for idx_flow_result it must be present (true equals true).
    EXPECT_EQ(sql[0].find("UNIQUE") != std::string::npos, !plain) << sql[0];
  }
  // Here the presence of the name is enough; the definitions of these indexes are compared in full
  // by the test that sets a replayed schema beside a new one.
  for (const char* index :
       {"idx_workspaces_absolute_path", "idx_compactions_session", "idx_sessions_workspace_tile_active",
        "idx_envelopes_unsynced", "ux_ensemble_runs_companion_request_id", "idx_routing_deliveries_workspace",
        "idx_companion_action_receipts_created_at", "worker_tasks_continuations", "machine_attempts_recovery",
        "machine_controls_dispatch", "machine_launch_client_message", "idx_machine_native_turns_dispatch",
        "idx_om_workspace_recent", "idx_validation_snapshots_fork", "idx_supervised_tile_tombstones_created"})
    EXPECT_EQ(RawDb::query_rows(raw, std::string("SELECT 1 FROM sqlite_master WHERE name = '") + index + "'").size(),
              1u)
        << index;
  // The triggers keep the full-text tables in step with their source tables. A missing one would
  // not make an insert fail; searches would just miss or keep rows, so their presence is checked
  // by name.
  for (const char* trigger : {"messages_fts_insert", "messages_fts_delete", "tool_calls_fts_insert",
                              "tool_calls_fts_delete", "memory_fts_insert", "memory_fts_update", "memory_fts_delete",
                              "om_observations_fts_insert", "om_observations_fts_delete", "om_observations_fts_update"})
    EXPECT_EQ(RawDb::query_rows(raw, std::string("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = '") +
                                         trigger + "'")
                  .size(),
              1u)
        << trigger;
}

// The constraints of the schema, exercised row by row on a fresh database.
TEST_F(SessionDbTest, SchemaEnforcesItsConstraintsAndIndexesText) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  sqlite3* raw = locked.db();
  // Returns the result instead of asserting, because the same helper runs the statements that are
  // meant to be refused.
  auto exec = [&](const std::string& sql) { return execute_batch(raw, sql); };

  // Parents come before children because foreign keys are enforced. Message x'20' is the first row
  // of its table and so gets rowid 1, which a later query relies on. The two envelopes share
  // sequence 1 in different workspaces, the accepted counterpart of the duplicate that is refused
  // below.
  ASSERT_TRUE(exec("INSERT INTO workspaces VALUES ('w1', 'one', NULL, NULL, '/w1', 1, 1);"
                   "INSERT INTO workspaces VALUES ('w2', 'two', NULL, NULL, '/w2', 1, 1);"
                   "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id)"
                   " VALUES (x'01', 'w1', 'chat', 'p', 'm', 'active', 1, 'd');"
                   "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, runtime_run_id)"
                   " VALUES (x'10', x'01', 1, 1, 1, 'run-a');"
                   "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at,"
                   " client_message_id) VALUES (x'20', x'01', x'10', 1, 'user', '{\"text\":\"find the needle\"}', 1,"
                   " 'c1');"
                   "INSERT INTO messages (id, session_id, seq, role, content_json, created_at)"
                   " VALUES (x'21', x'01', 2, 'assistant', '[\"whole json haystack\"]', 1);"
                   "INSERT INTO tool_calls (id, message_id, tool_call_id, tool_name, args_json, status, started_at)"
                   " VALUES (x'30', x'21', 't1', 'grep', '{\"q\":\"abc\"}', 'ok', 1);"
                   "INSERT INTO event_envelopes VALUES (x'40', 'w1', 1, 'd', 'k', '{}', 1, 1, 'c', NULL);"
                   "INSERT INTO event_envelopes VALUES (x'41', 'w2', 1, 'd', 'k', '{}', 1, 1, 'c', NULL);"))
      << "seed rows";

  // The full-text row is tied to its message by rowid, which is what the join uses. The session id
  // is stored there as hex text, so the blob x'01' reads back as 01.
  EXPECT_EQ(RawDb::query_rows(raw, "SELECT lower(hex(m.id)), f.session_id, f.role FROM messages_fts f "
                                   "JOIN messages m ON m.rowid = f.rowid WHERE messages_fts MATCH 'needle'"),
            std::vector<std::string>{"20|01|user"});
  // This message is a JSON array with no text member, and its raw JSON is what gets indexed,
  // brackets and quotes included, so the content can still be searched.
  EXPECT_EQ(RawDb::query_rows(raw, "SELECT content FROM messages_fts WHERE messages_fts MATCH 'haystack'"),
            std::vector<std::string>{"[\"whole json haystack\"]"});
  // The workspace id is text but is stored in hex like the blob ids: 'w' is 0x77 and '1' is 0x31,
  // giving 7731. A search that filters on workspace must compare against the hex form.
  EXPECT_EQ(RawDb::query_rows(raw, "SELECT workspace_id FROM messages_fts WHERE rowid = 1"),
            std::vector<std::string>{"7731"});  // lower(hex('w1'))
  // Two letters find nothing, although the indexed word needle begins with them.
  EXPECT_TRUE(RawDb::query_rows(raw, "SELECT 1 FROM messages_fts WHERE messages_fts MATCH 'ne'").empty());
  // The seeded call has no result, and the index holds an empty string for it, not NULL, hence
  // nothing before the bar. The call names only its message x'21', so its session 01 was found
  // through that message.
  EXPECT_EQ(RawDb::query_rows(raw, "SELECT result, session_id FROM tool_calls_fts"), std::vector<std::string>{"|01"});

  struct Case {
    const char* name;
    std::string sql;
    // True when the insert must succeed. Accepted rows stay in the database for the cases after
    // them.
    bool accepted;
  };
  // The cases share one database and run in order, so each refused row is built to break just the
  // rule it is named for. The repeated client id 'c1', for example, comes with the unused id x'24'
  // and the unused sequence 4, so neither of those can be the cause of the refusal. In the two-row
  // inserts the rows conflict with each other, and the failing statement leaves neither behind.
  const std::vector<Case> cases = {
      {"message content must be JSON",
       "INSERT INTO messages (id, session_id, seq, role, content_json, created_at)"
       " VALUES (x'22', x'01', 3, 'user', '{not json', 1)", false},
      {"message seq unique per session",
       "INSERT INTO messages (id, session_id, seq, role, content_json, created_at)"
       " VALUES (x'23', x'01', 1, 'user', '{}', 1)", false},
      {"client message id unique per session",
       "INSERT INTO messages (id, session_id, seq, role, content_json, created_at, client_message_id)"
       " VALUES (x'24', x'01', 4, 'user', '{}', 1, 'c1')", false},
      {"NULL client message id may repeat",
       "INSERT INTO messages (id, session_id, seq, role, content_json, created_at)"
       " VALUES (x'25', x'01', 5, 'user', '{}', 1)", true},
      {"message of an unknown session",
       "INSERT INTO messages (id, session_id, seq, role, content_json, created_at)"
       " VALUES (x'26', x'99', 1, 'user', '{}', 1)", false},
      {"runtime run id names one turn",
       "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, runtime_run_id)"
       " VALUES (x'11', x'01', 2, 1, 1, 'run-a')", false},
      {"delegation recovery vocabulary",
       "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, delegation_recovery)"
       " VALUES (x'12', x'01', 3, 1, 1, 'other')", false},
      {"delegation recovery defaults to legacy",
       "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at) VALUES (x'13', x'01', 4, 1, 1)", true},
      {"envelope seq unique per workspace",
       "INSERT INTO event_envelopes VALUES (x'42', 'w1', 1, 'd', 'k', '{}', 1, 1, 'c', NULL)", false},
      {"receipt claimed without outcome",
       "INSERT INTO companion_action_receipts VALUES ('r1', 'f', 'claimed', NULL, 1, NULL)", true},
      {"receipt completed without outcome",
       "INSERT INTO companion_action_receipts VALUES ('r2', 'f', 'completed', NULL, 1, 2)", false},
      {"routing delivery sequence starts at 1",
       "INSERT INTO routing_deliveries (id, workspace_id, connection_id, source_tile_id, source_incarnation,"
       " source_output_revision, source_digest, target_tile_id, target_incarnation, target_agent_type,"
       " target_sequence, logical_round, idempotency_key, payload_text, payload_digest, available_at, created_at,"
       " updated_at) VALUES ('d1', 'w1', 'c', 's', 'i', 0, 'x', 't', 'i', 'a', 0, 1, 'k', 'p', 'x', 1, 1, 1)",
       false},
      {"worker status vocabulary",
       "INSERT INTO worker_tasks (tile_id, workspace_id, parent_session_id, turn_id, source_cwd, spec_sha256,"
       " receipt_nonce, status, created_at, updated_at) VALUES ('t', 'w1', x'01', x'10', '/w1', 's', 'n', 'odd', 1,"
       " 1)", false},
      {"reflection may repeat a session range",
       "INSERT INTO om_observations (id, workspace_id, session_id, from_seq, to_seq, content, model, provider,"
       " created_at, kind) VALUES (x'50', 'w1', x'01', 0, 0, 'r', 'm', 'p', 1, 'reflection'),"
       " (x'51', 'w1', x'01', 0, 0, 'r', 'm', 'p', 1, 'reflection')", true},
      {"observation range unique",
       "INSERT INTO om_observations (id, workspace_id, session_id, from_seq, to_seq, content, model, provider,"
       " created_at) VALUES (x'52', 'w1', x'01', 1, 2, 'o', 'm', 'p', 1), (x'53', 'w1', x'01', 1, 2, 'o', 'm', 'p', 1)",
       false},
      {"same companion request id binds one run",
       "INSERT INTO ensemble_runs (id, workspace_id, prompt, merge_strategy, status, max_forks, created_at,"
       " policy_json) VALUES ('r1', 'w1', 'p', 'consensus', 'running', 1, 1,"
       " '{\"flow_contract\":{\"companion_request_id\":\"q\"}}'), ('r2', 'w1', 'p', 'consensus', 'running', 1, 1,"
       " '{\"flow_contract\":{\"companion_request_id\":\"q\"}}')", false},
      {"runs without a request id or with invalid policy never conflict",
       "INSERT INTO ensemble_runs (id, workspace_id, prompt, merge_strategy, status, max_forks, created_at,"
       " policy_json) VALUES ('r3', 'w1', 'p', 'c', 'running', 1, 1, 'not json'),"
       " ('r4', 'w1', 'p', 'c', 'running', 1, 1, 'not json'), ('r5', 'w1', 'p', 'c', 'running', 1, 1, '{}')", true},
  };
  for (const auto& c : cases) {
    auto outcome = exec(c.sql);
    // The error text is added only when the insert failed, since a successful outcome has no error
    // to read. A case that fails against expectation then shows SQLite's reason.
    EXPECT_EQ(outcome.has_value(), c.accepted) << c.name << (outcome ? "" : ": " + outcome.error().display());
    if (!outcome) {
      // The refusal has to come from the database itself and not from some other kind of error on
      // the way.
      EXPECT_EQ(outcome.error().kind(), SessionDbError::Kind::Sqlite) << c.name;
    }
  }
  // Row x'13' was accepted above without naming this column, so the value read here is the default
  // of the schema.
  EXPECT_EQ(RawDb::query_rows(raw, "SELECT delegation_recovery FROM turns WHERE id = x'13'"),
            std::vector<std::string>{"legacy"});
}

// The machine tables as version 26 left them, and the wake results as 31 did.
TEST_F(SessionDbTest, JournalAndWakeTablesCarryTheirTableChecks) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  sqlite3* raw = locked.db();
  // A SHA-256 written in hex has 64 characters, so this filler has the shape of a digest without
  // being one of any prompt.
  const std::string sha(64, 'a');
  // Two launch jobs are needed because a job takes one attempt and two attempts are accepted
  // below. The wake job belongs to the run as a whole and has no fork.
  ASSERT_TRUE(execute_batch(
      raw,
      "INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1);"
      "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id)"
      " VALUES (x'01', 'w', 'chat', 'p', 'm', 'active', 1, 'd');"
      "INSERT INTO ensemble_runs (id, workspace_id, prompt, merge_strategy, status, max_forks, created_at)"
      " VALUES ('run', 'w', 'p', 'consensus', 'running', 1, 1);"
      "INSERT INTO ensemble_forks (id, run_id, tile_id, label, agent_type, task_text, status, started_at)"
      " VALUES ('fork', 'run', 't', 'l', 'codex', 'task', 'running', 1);"
      "INSERT INTO supervisor_jobs (id, run_id, fork_id, kind, idempotency_key, payload_json, available_at,"
      " created_at, updated_at) VALUES ('job1', 'run', 'fork', 'launch_branch', 'k1', '{}', 1, 1, 1),"
      " ('job2', 'run', 'fork', 'launch_branch', 'k2', '{}', 1, 1, 1),"
      " ('wake', 'run', NULL, 'wake_parent', 'k3', '{}', 1, 1, 1);"))
      << "seed";

  // The turn is pasted in as SQL and not quoted here, so callers pass either NULL or a quoted
  // literal such as 'turn' with its quotes. The thread id is derived from the dispatch id, which
  // keeps two attempts from sharing a thread.
  auto attempt = [&](const std::string& dispatch, const std::string& job, const std::string& phase,
                     const std::string& turn, int stopped) {
    return execute_batch(raw, "INSERT INTO machine_attempts (dispatch_id, launch_job_id, run_id, fork_id, "
                              "host_generation, claimant, payload_json, prompt_sha256, phase, thread_id, turn_id, "
                              "processes_stopped, created_at, updated_at) VALUES ('" +
                                  dispatch + "', '" + job + "', 'run', 'fork', 'g', 'c', '{}', '" + sha + "', '" +
                                  phase + "', 'th-" + dispatch + "', " + turn + ", " + std::to_string(stopped) +
                                  ", 1, 1)");
  };
  // Refused inserts leave nothing behind, so d1 on job1 can be tried again and again until the
  // first valid combination takes the place.
  EXPECT_FALSE(attempt("d1", "job1", "aborted", "'turn'", 1)) << "aborted attempt with a turn";
  EXPECT_FALSE(attempt("d1", "job1", "aborted", "NULL", 0)) << "aborted attempt with live processes";
  EXPECT_FALSE(attempt("d1", "job1", "running", "NULL", 0)) << "running attempt without a turn";
  EXPECT_TRUE(attempt("d1", "job1", "paused_before_start", "NULL", 1));
  // Job1 is now taken by d1, so a different dispatch id does not help. The same d2 is accepted on
  // job2 in the next step, which shows that its id was not the obstacle.
  EXPECT_FALSE(attempt("d2", "job1", "preparing", "NULL", 0)) << "one attempt per launch job";
  // Fatal because the controls below name d2 as their dispatch; without this row their results
  // would mean nothing.
  ASSERT_TRUE(attempt("d2", "job2", "running", "'turn'", 0));

  // Only the id and the state vary, so the three controls differ in nothing else that could decide
  // whether they are accepted.
  auto control = [&](const std::string& id, const std::string& state) {
    return execute_batch(raw, "INSERT INTO machine_controls (id, job_id, dispatch_id, host_generation, thread_id, "
                              "expected_turn_id, kind, state, payload_json, created_at, updated_at) VALUES ('" +
                                  id + "', 'job2', 'd2', 'g', 'th', 'turn', 'steer', '" + state + "', '{}', 1, 1)");
  };
  // The partial unique index covers the states sent, uncertain and acknowledged. c1 in uncertain
  // occupies the one place of job2, so c2 in sent collides with it, while c3 in rejected lies
  // outside the index and goes in.
  EXPECT_TRUE(control("c1", "uncertain"));
  EXPECT_FALSE(control("c2", "sent")) << "second active control of a job";
  EXPECT_TRUE(control("c3", "rejected"));

  // The argument fills the three middle columns. OR REPLACE lets the same wake job be written
  // repeatedly without a key conflict; it does not get past a CHECK, which still refuses the row.
  auto wake = [&](const std::string& values) {
    return execute_batch(raw,
                         "INSERT OR REPLACE INTO supervisor_wake_results VALUES ('wake', x'01', " + values + ", 1)");
  };
  // With the first two values NULL the text must be empty. A report beside the NULLs is refused,
  // and so is a text of nothing but blanks beside real values.
  EXPECT_TRUE(wake("NULL, NULL, ''"));
  EXPECT_FALSE(wake("NULL, NULL, 'report'"));
  EXPECT_FALSE(wake("x'99', 1, '   '"));

  // The renames of version 26 left the children pointing at the final parent.
  auto references = RawDb::query_rows(raw, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list('machine_turns')");
  EXPECT_EQ(references, std::vector<std::string>{"machine_attempts"});
}

// What SQLite knows of a database's schema, one list per aspect: every
// sqlite_master row (a root page compared only as present or not, since page
// numbers record allocation history), the version, each table's columns,
// indexes, references and rows (the full-text shadow tables included), and
// each index's columns.
std::map<std::string, std::vector<std::string>> schema_facts(sqlite3* db) {
  // Keyed by aspect and object name, for example "index_list turns", so a difference is reported
  // with the place it was found.
  std::map<std::string, std::vector<std::string>> facts;
  // The comparison rootpage <> 0 gives 1 for what has pages of its own and 0 for virtual tables,
  // views and triggers.
  facts["sqlite_master"] = RawDb::query_rows(
      db, "SELECT type, name, tbl_name, rootpage <> 0, sql FROM sqlite_master ORDER BY name");
  facts["user_version"] = RawDb::query_rows(db, "PRAGMA user_version");
  for (const auto& table : RawDb::query_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string quoted = "'" + table + "'";
    // Unlike table_info, table_xinfo also lists hidden and generated columns, so a difference in
    // those cannot slip through.
    facts["table_xinfo " + table] = RawDb::query_rows(db, "SELECT * FROM pragma_table_xinfo(" + quoted + ")");
    facts["index_list " + table] = RawDb::query_rows(db, "SELECT * FROM pragma_index_list(" + quoted + ")");
    facts["foreign_key_list " + table] =
        RawDb::query_rows(db, "SELECT * FROM pragma_foreign_key_list(" + quoted + ")");
    if (RawDb::query_rows(db, "SELECT 1 FROM sqlite_master WHERE name = " + quoted + " AND rootpage <> 0").empty())
      continue;  // a virtual table's rows live in its shadow tables
    // Builds one expression per table; for columns a and b it is quote("a") || '|' || quote("b").
    // quote() writes text in quotes, blobs as hex literals and NULL as a bare word, so a NULL
    // differs from the text 'NULL' and cannot turn the whole concatenation into NULL.
    std::string columns;
    for (const auto& column : RawDb::query_rows(db, "SELECT name FROM pragma_table_info(" + quoted + ")"))
      columns += (columns.empty() ? "quote(\"" : " || '|' || quote(\"") + column + "\")";
    // Sorting by the joined text takes storage order out of the comparison, since two databases
    // may hold the same rows in a different order.
    facts["rows " + table] = RawDb::query_rows(db, "SELECT " + columns + " FROM \"" + table + "\" ORDER BY 1");
  }
  // Includes the indexes SQLite creates itself for primary keys and UNIQUE constraints. Those have
  // no SQL text in sqlite_master, so their columns can be compared only here.
  for (const auto& index : RawDb::query_rows(db, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"))
    facts["index_xinfo " + index] = RawDb::query_rows(db, "SELECT * FROM pragma_index_xinfo('" + index + "')");
  return facts;
}

// A new database gets the final schema in one step from a generated list;
// it must be exactly what replaying every migration leaves. On failure,
// regenerate the list (target session-schema) and look at the difference.
TEST_F(SessionDbTest, NewDatabaseGetsExactlyTheSchemaTheMigrationsLeave) {
  // Kept in a directory of its own, so that both databases can be open at the same time without
  // sharing a file or its logs.
  const fs::path replayed_path = tree.data_root() / "replayed" / "sessions.db";
  fs::create_directories(replayed_path.parent_path());
  RawDb replayed(replayed_path);
  // Sets by hand what SessionDb::open leaves on its connection, because the replay is called on a
  // bare connection. Foreign keys in particular affect how table rebuilds and renames behave.
  replayed.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;");
  auto migrated = replay_session_migrations(replayed.get());
  ASSERT_TRUE(migrated) << migrated.error().display();
  std::vector<std::string> every_version;
  for (int v = 1; v <= 34; ++v)
    every_version.push_back("vorlith_persistence::session_db|[session-db] applied migration v" + std::to_string(v));
  // Taking the lines also empties the buffer, so the same check after the open sees only the lines
  // of that open.
  EXPECT_EQ(applied_lines(CapturingLog::installed().take()), every_version);

  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(applied_lines(CapturingLog::installed().take()), every_version);
  auto locked = db->lock_connection();
  sqlite3* fresh = locked.db();

  const auto expected = schema_facts(replayed.get());
  const auto actual = schema_facts(fresh);
  // Two databases that both stopped at an earlier version would still agree with each other; this
  // ties the comparison to version 34.
  ASSERT_EQ(expected.at("user_version"), std::vector<std::string>{"34"});
  // The loop below walks the expected facts only. An object found only in the new database is
  // caught by this count.
  EXPECT_EQ(expected.size(), actual.size());
  for (const auto& [aspect, rows] : expected) {
    auto found = actual.find(aspect);
    if (found == actual.end()) {
      ADD_FAILURE() << "missing from the new database: " << aspect;
      // Without the skip the next check would dereference the end iterator.
      continue;
    }
    EXPECT_EQ(found->second, rows) << aspect;
  }
  // Built in one step, not by replaying: no dropped object left a gap
  // among the sqlite_master row ids.
  const std::string dense = "SELECT max(rowid) = count(*) FROM sqlite_master";
  // Row ids 1, 2, 4 give max 4 against count 3, so 0; ids 1, 2, 3 give 1. The replayed database
  // must show 0, which proves that the query can tell the two ways of building apart.
  EXPECT_EQ(replayed.rows(dense), std::vector<std::string>{"0"});
  EXPECT_EQ(RawDb::query_rows(fresh, dense), std::vector<std::string>{"1"});
}

// A second open must recognise version 34 and leave the schema alone; replaying would show in the
// log or fail on tables that already exist.
TEST_F(SessionDbTest, SecondOpenAppliesNothingAndKeepsTheSchema) {
  std::string first_schema;
  {
    auto db = SessionDb::open(db_path());
    ASSERT_TRUE(db) << db.error().display();
    // The guard is a temporary that lives to the end of the full statement, so the connection
    // stays locked while schema_of reads it and is released right after.
    first_schema = schema_of(db->lock_connection().db());
  }
  // Discards the 34 lines of the first open, which would otherwise be mistaken for work done by
  // the second.
  CapturingLog::installed().take();
  auto again = SessionDb::open(db_path());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(applied_lines(CapturingLog::installed().take()).empty());
  EXPECT_EQ(schema_of(again->lock_connection().db()), first_schema);
}

// A version above the newest known one is not an error. The open succeeds, adds none of its own
// tables and does not lower the number.
TEST_F(SessionDbTest, NewerDatabaseOpensUnchanged) {
  fs::create_directories(db_path().parent_path());
  std::string before;
  {
    RawDb raw(db_path());
    // The foreign table gives the schema comparison something to hold on to: 40 lies above 34, so
    // no migration applies.
    raw.exec("CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 40;");
    before = schema_of(raw.get());
  }
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  EXPECT_EQ(schema_of(locked.db()), before);
  EXPECT_EQ(RawDb::query_rows(locked.db(), "PRAGMA user_version"), std::vector<std::string>{"40"});
  EXPECT_TRUE(applied_lines(CapturingLog::installed().take()).empty());
}

// user_version is a signed integer, so a file can carry a negative one. It is refused with a range
// error and is neither taken for a new database nor reset to 0.
TEST_F(SessionDbTest, NegativeStoredVersionIsRefusedAndKept) {
  fs::create_directories(db_path().parent_path());
  {
    RawDb raw(db_path());
    raw.exec("PRAGMA user_version = -1");
  }
  auto db = SessionDb::open(db_path());
  ASSERT_FALSE(db);
  // The pointer is checked before it is used, because an error need not carry SQLite details.
  ASSERT_NE(db.error().sqlite_error(), nullptr);
  EXPECT_EQ(db.error().sqlite_error()->code, SQLITE_RANGE);
  // Reads the file through a separate connection, since the failed open returned no handle to ask.
  RawDb raw(db_path());
  EXPECT_EQ(raw.rows("PRAGMA user_version"), std::vector<std::string>{"-1"});
  EXPECT_TRUE(raw.rows("SELECT name FROM sqlite_master").empty());
}

TEST_F(SessionDbTest, MigrationFailingMidwayLeavesTheFileAsItWas) {
  fs::create_directories(db_path().parent_path());
  std::string before;
  {
    // The planted table keeps the database from counting as new even though its version is 0, so
    // the migrations really run one after another until the name collides. WAL is switched on
    // beforehand because the mode is stored in the file.
    RawDb raw(db_path());
    // Version 24 creates this table; every version before it succeeds first.
    raw.exec("PRAGMA journal_mode = WAL; CREATE TABLE machine_attempts (x); INSERT INTO machine_attempts VALUES (7);");
    before = schema_of(raw.get());
  }
  auto db = SessionDb::open(db_path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "sqlite: table machine_attempts already exists");
  EXPECT_EQ(db.error().kind(), SessionDbError::Kind::Sqlite);

  RawDb raw(db_path());
  EXPECT_EQ(schema_of(raw.get()), before);
  // The version is still 0 although versions 1 to 23 had succeeded, so they were undone together
  // with the failing one. A partly migrated file is never left behind.
  EXPECT_EQ(raw.rows("PRAGMA user_version"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw.rows("SELECT x FROM machine_attempts"), std::vector<std::string>{"7"});
  // The open failed before it got as far as creating the device id, so no stray file remains
  // beside the database.
  EXPECT_FALSE(fs::exists(db_path().parent_path() / "device.id"));
}

// A database that reached version 19 without the ledger or the two columns
// is brought to the common shape before version 20.
TEST_F(SessionDbTest, RepairBeforeVersion20AddsWhatVersion19Lacked) {
  // Builds the old state by running the SQL of versions 1 to 19 directly, which skips whatever the
  // regular replay does around them.
  fs::create_directories(db_path().parent_path());
  {
    RawDb raw(db_path());
    for (const auto& migration : session_migrations()) {
      // Stopping at the first higher version relies on the list being in ascending order.
      if (migration.version > 19) break;
      raw.exec(std::string(migration.sql));
    }
    // Set by hand so that the open takes the file for a version 19 database and continues with 20.
    raw.exec("PRAGMA user_version = 19");
    // Confirms the starting point: if the ledger table were already there, the open would have
    // nothing to repair and the test would prove nothing.
    ASSERT_TRUE(raw.rows("SELECT 1 FROM sqlite_master WHERE name = 'routing_deliveries'").empty());
  }
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  std::vector<std::string> lines;
  // Expects 20 to 34 and nothing more, so the repair does not report itself as an applied
  // migration.
  for (int v = 20; v <= 34; ++v)
    lines.push_back("vorlith_persistence::session_db|[session-db] applied migration v" + std::to_string(v));
  EXPECT_EQ(applied_lines(CapturingLog::installed().take()), lines);
  auto locked = db->lock_connection();
  EXPECT_EQ(RawDb::query_rows(locked.db(),
                              "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_routing_deliveries%'"),
            std::vector<std::string>{"4"});
  // A column added to an existing table goes to the end, so the repaired tables have the same
  // column order as a new database.
  EXPECT_EQ(columns_of(locked.db(), "turns").back(), "delegation_recovery");
  EXPECT_EQ(columns_of(locked.db(), "messages").back(), "client_message_id");
}

// ---------------------------------------------------------- files and paths

TEST_F(SessionDbTest, DatabaseAndItsLogFilesAreOwnerOnlyWhateverTheUmask) {
  // With a mask of 0, permissions come solely from the mode given at creation. The mask belongs to
  // the whole process, so it is restored straight after the open, before any assertion can leave
  // the test.
  mode_t previous = ::umask(0);
  auto db = SessionDb::open(db_path());
  ::umask(previous);
  ASSERT_TRUE(db) << db.error().display();
  // The handle stays open during the loop, because SQLite normally removes the -wal and -shm files
  // when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = db_path();
    file += suffix;
    struct stat st {};
    // lstat looks at the directory entry itself, so a link standing in for one of the files would
    // be reported as a link and not as its target.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits and leaves the nine permission bits: 0600 is read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  struct stat st {};
  ASSERT_EQ(::stat((db_path().parent_path() / "device.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionDbTest, LinkPlantedAtTheDatabaseOrItsLogFilesIsRefused) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    // A new tree for each suffix, so the link of one round cannot be the reason for the refusal in
    // the next.
    TempTree local;
    fs::path dir = local.data_root();
    fs::create_directories(dir);
    fs::path target = local.base() / "elsewhere";
    write_file(target, "keep");
    fs::path link = dir / "sessions.db";
    // Appends to the name without a separator, giving sessions.db-wal; the / operator would make a
    // child entry instead.
    link += suffix;
    fs::create_symlink(target, link);

    auto db = SessionDb::open(dir / "sessions.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().display(), "sqlite: unable to open database file");
    ASSERT_NE(db.error().sqlite_error(), nullptr);
    // The message is the general one for a file that cannot be opened. The extended code shows
    // that the link was the reason.
    EXPECT_EQ(db.error().sqlite_error()->extended_code, SQLITE_CANTOPEN_SYMLINK);
    // The target must keep its content: the refusal comes before anything is written through the
    // link.
    EXPECT_EQ(read_file(target), "keep");
  }
}

// Covers paths with no usable parent or filename, then a directory reached under two names.
TEST_F(SessionDbTest, PathRulesAtOpen) {
  struct Case {
    fs::path path;
    std::string display;
  };
  // The root and the empty path have no parent to work in, while a path ending in ".." has a
  // parent but names no file.
  const std::vector<Case> refused = {
      {"/", "schema: session database path must have a parent directory"},
      {"", "schema: session database path must have a parent directory"},
      {tree.base() / "x" / "..", "schema: session database path must have a filename"},
  };
  for (const auto& c : refused) {
    auto db = SessionDb::open(c.path);
    ASSERT_FALSE(db) << c.path;
    EXPECT_EQ(db.error().display(), c.display) << c.path;
  }
  // A bare name has an empty parent path. It fails as an Io error and not with the schema messages
  // above, and it does not fall back to the working directory.
  auto bare = SessionDb::open("sessions-bare.db");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), SessionDbError::Kind::Io);

  // Missing parents are made; a parent reached through a link is resolved.
  fs::path real = tree.base() / "real" / "deeper";
  auto made = SessionDb::open(real / "sessions.db");
  ASSERT_TRUE(made) << made.error().display();
  fs::create_symlink(tree.base() / "real", tree.base() / "alias");
  // The first handle is still open here, so two handles share one file under different names.
  auto through = SessionDb::open(tree.base() / "alias" / "deeper" / "sessions.db");
  ASSERT_TRUE(through) << through.error().display();
  // The handle reports the resolved path, so openings through an alias and through the real
  // directory can be recognised as the same database.
  EXPECT_EQ(through->path(), fs::canonical(real / "sessions.db"));
  struct stat st {};
  ASSERT_EQ(::stat(through->path().c_str(), &st), 0);
  // Device and inode together identify the file whatever name it was opened by, and they must
  // match what stat reports for the resolved path.
  EXPECT_EQ(through->file_identity().inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(through->file_identity().device, static_cast<std::uint64_t>(st.st_dev));
}

TEST_F(SessionDbTest, DeviceIdIsReadTrimmedOrReplaced) {
  struct Case {
    const char* name;
    std::string content;      // written before the open
    std::string expected_id;  // empty: a fresh id is made
    bool warns;
  };
  // An empty or blank file is replaced silently, while content that is present but unusable is
  // replaced with a warning. The last literal is split in two because a hex escape takes every hex
  // digit that follows, so "\x01cd" would not be the byte 1 followed by cd.
  const std::vector<Case> cases = {
      {"word between blanks", "  host-one \n", "host-one", false},
      {"empty", "", "", false},
      {"blank", " \t\n", "", false},
      {"too long", std::string(300, 'a'), "", true},
      {"control character", "ab\x01" "cd", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree local;
    fs::path dir = local.data_root();
    write_file(dir / "device.id", c.content);
    // Drained for each case, so that a warning from the previous case is not counted again.
    CapturingLog::installed().take();
    auto db = SessionDb::open(dir / "sessions.db");
    ASSERT_TRUE(db) << db.error().display();
    auto lines = CapturingLog::installed().take();
    bool warned = std::any_of(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("device id") != std::string::npos; });
    EXPECT_EQ(warned, c.warns);
    if (!c.expected_id.empty()) {
      EXPECT_EQ(db->device_id(), c.expected_id);
      // Trimming affects the id in memory only; the file keeps its surrounding blanks.
      EXPECT_EQ(read_file(dir / "device.id"), c.content);
    } else {
      // A fresh id is 32 lowercase hex digits, and the file holds exactly these, with no line
      // break after them.
      EXPECT_EQ(db->device_id().size(), 32u);
      EXPECT_EQ(db->device_id().find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read_file(dir / "device.id"), db->device_id());
    }
  }

  // A link is replaced by a file of our own; what it pointed at is untouched.
  TempTree local;
  fs::path dir = local.data_root();
  fs::create_directories(dir);
  // The target holds a well-formed id on purpose. If it is not adopted, the link is the reason and
  // not the content.
  write_file(local.base() / "target", "0123456789abcdef0123456789abcdef");
  fs::create_symlink(local.base() / "target", dir / "device.id");
  auto db = SessionDb::open(dir / "sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_FALSE(fs::is_symlink(dir / "device.id"));
  EXPECT_EQ(read_file(dir / "device.id"), db->device_id());
  EXPECT_NE(db->device_id(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(read_file(local.base() / "target"), "0123456789abcdef0123456789abcdef");

  // The id made on the first open is the one every later open reads.
  std::string first = db->device_id();
  // Compared with the id that replaced the link, which shows that the replacement was really
  // written to the file and not just kept in memory.
  auto again = SessionDb::open(dir / "sessions.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id(), first);
}

// --------------------------------------------------------- locks and time

TEST_F(SessionDbTest, WriterWaitsOutTheBusyTimeoutThenFailsAsSqlite) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  RawDb other(db_path());
  // IMMEDIATE takes the write lock at once, without having to write anything, and holds it until
  // the ROLLBACK at the end.
  other.exec("BEGIN IMMEDIATE");

  auto locked = db->lock_connection();
  auto started = std::chrono::steady_clock::now();
  // The callback does nothing and would succeed, so the failure can only come from the attempt to
  // start the transaction.
  auto outcome = run_in_transaction(locked.db(), TransactionKind::Immediate, [] { return DbResult<void>{}; });
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "sqlite: database is locked");
  ASSERT_NE(outcome.error().sqlite_error(), nullptr);
  EXPECT_EQ(outcome.error().sqlite_error()->code, SQLITE_BUSY);
  // The failure comes from the timeout, not from an immediate refusal.
  EXPECT_GE(waited, std::chrono::milliseconds(kBusyTimeoutMs - 100));
  // Autocommit is on when no transaction is open. The failed start must not leave the connection
  // half inside one, or the next caller would inherit it.
  EXPECT_TRUE(sqlite3_get_autocommit(locked.db()));
  other.exec("ROLLBACK");
}

TEST_F(SessionDbTest, ProgressDeadlineInterruptsWithoutPartialWrites) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  ASSERT_TRUE(execute_batch(locked.db(), "CREATE TABLE numbers (n INTEGER)"));
  // Fifty million rows are far more than can be inserted before the progress callback gets a turn,
  // so an interruption is sure to hit a running statement.
  const std::string long_insert =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 50000000) "
      "INSERT INTO numbers SELECT n FROM c";
  auto fill = [&] {
    return run_in_transaction(locked.db(), TransactionKind::Deferred,
                              [&] { return execute_batch(locked.db(), long_insert); });
  };

  // The two reasons to stop are tried separately. Here the flag is false and the deadline lies one
  // second in the past, so time alone must interrupt.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  set_sqlite_progress_deadline(locked.connection(), flag, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto past = fill();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "sqlite: interrupted");
  EXPECT_TRUE(sqlite3_get_autocommit(locked.db()));

  // Now the deadline is an hour away and only the flag can stop the statement.
  flag->store(true);
  set_sqlite_progress_deadline(locked.connection(), flag, std::chrono::steady_clock::now() + std::chrono::hours(1));
  auto cancelled = fill();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().sqlite_error()->code, SQLITE_INTERRUPT);
  // Zero rows after two interrupted inserts: what they had written before the stop was rolled
  // back.
  EXPECT_EQ(RawDb::query_rows(locked.db(), "SELECT count(*) FROM numbers"), std::vector<std::string>{"0"});

  // The flag is still true, so leaving the handler in place would let it interrupt the insert
  // below. That insert finishing shows the connection is fit for use after an interruption.
  clear_sqlite_progress_deadline(locked.connection());
  ASSERT_TRUE(execute_batch(locked.db(), "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                                         "WHERE n < 20000) INSERT INTO numbers SELECT n FROM c"));
  EXPECT_EQ(RawDb::query_rows(locked.db(), "SELECT count(*) FROM numbers"), std::vector<std::string>{"20000"});
}

TEST_F(SessionDbTest, FailedTransactionRollsBackAndReturnsTheFailingStep) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  sqlite3* raw = locked.db();
  ASSERT_TRUE(execute_batch(raw, "CREATE TABLE t (x INTEGER NOT NULL)"));
  // The first insert succeeds and the second breaks NOT NULL, so there is real work to undo.
  // Returning the error from the callback is what triggers the rollback.
  auto outcome = run_in_transaction(raw, TransactionKind::Immediate, [&]() -> DbResult<void> {
    if (auto ok = execute_batch(raw, "INSERT INTO t VALUES (1)"); !ok) return ok;
    return execute_batch(raw, "INSERT INTO t VALUES (NULL)");
  });
  ASSERT_FALSE(outcome);
  // The caller gets the error of the failing insert, not the outcome of the rollback that followed
  // it.
  EXPECT_EQ(outcome.error().display(), "sqlite: NOT NULL constraint failed: t.x");
  EXPECT_EQ(outcome.error().sqlite_error()->extended_code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_TRUE(sqlite3_get_autocommit(raw));
  // The valid row is gone as well, so the transaction counts as a whole.
  EXPECT_EQ(RawDb::query_rows(raw, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
}

TEST_F(SessionDbTest, HolderThatUnwindsPoisonsEveryCopyOfTheHandle) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  // A copy refers to the same connection and mutex, which is why an accident in one is visible in
  // the other.
  SessionDb copy = *db;
  // The guard is destroyed while the exception passes through the block. That marks the mutex as
  // poisoned, because the operation may have stopped halfway.
  EXPECT_THROW(
      {
        auto locked = db->lock_connection();
        throw std::runtime_error("failed mid-operation");
      },
      std::runtime_error);
  // Catches just the expected type; any other exception leaves the block and fails the test.
  try {
    (void)copy.lock_connection();
    FAIL() << "a poisoned mutex handed out its connection";
  } catch (const SessionDbPoisoned& poisoned) {
    EXPECT_STREQ(poisoned.what(), "SessionDb mutex poisoned");
  }
}

// The answer vault starts empty, is one vault for every copy of the handle
// and not for a second open, and is poisoned by a holder that unwinds.
TEST_F(SessionDbTest, AnswerVaultIsSharedByCopiesAndPoisonedByAnUnwindingHolder) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  SessionDb copy = *db;
  // Each lock here is a temporary released at the end of its statement, so the following statement
  // can take the vault again without waiting for itself.
  EXPECT_TRUE(db->answer_vault()->lock()->empty());
  (*copy.answer_vault()->lock())["interaction-1"] = nlohmann::json{{"secret", "s"}};
  // Written through the copy and read through the original, which shows there is one vault behind
  // both.
  EXPECT_EQ(db->answer_vault()->lock()->at("interaction-1")["secret"], "s");
  // Opens the same file again while the first handle holds an answer. The empty vault shows that
  // answers live in memory with the handle and are not read from the database.
  auto second = SessionDb::open(db_path());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->answer_vault()->lock()->empty());

  // Same unwinding as for the connection, but with the vault's own guard, so the vault has a
  // poison state separate from that of the connection.
  EXPECT_THROW(
      {
        auto answers = db->answer_vault()->lock();
        throw std::runtime_error("failed mid-operation");
      },
      std::runtime_error);
  try {
    (void)copy.answer_vault()->lock();
    FAIL() << "a poisoned vault handed out its answers";
  } catch (const MachineAnswerVaultPoisoned& poisoned) {
    EXPECT_STREQ(poisoned.what(), "machine answer vault poisoned");
  }
  // The database itself is untouched by the vault's poison.
  EXPECT_NO_THROW((void)copy.lock_connection());
}

// ------------------------------------------------------------------ close

std::uintmax_t size_or_zero(const fs::path& path) {
  // The overload with an error code does not throw, so a missing file counts as size 0. The
  // callers need no distinction between a removed log and an emptied one.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST_F(SessionDbTest, CloseLeavesEveryRowInTheDatabaseFileAloneAndEndsEveryCopy) {
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  SessionDb copy = *db;
  exec(*db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('kept');");
  fs::path wal = db_path();
  wal += "-wal";
  // Without this check the test could pass for the wrong reason: if the rows were never in the
  // log, an empty log after the close would say nothing.
  ASSERT_GT(size_or_zero(wal), 0u) << "the rows are in the log before the close";

  // The deadline is generous because nothing competes for the connection, so a failure here is not
  // a matter of a slow machine.
  ASSERT_TRUE(db->close(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  EXPECT_EQ(size_or_zero(wal), 0u);
  // A copy of the database file without its log holds the rows.
  fs::path alone = tree.data_root() / "copy.db";
  // Only the main file is copied. Rows that were still in the log would be absent from the copy.
  fs::copy_file(db_path(), alone);
  EXPECT_EQ(RawDb(alone).rows("SELECT text FROM notes"), std::vector<std::string>{"kept"});

  // Closing through one handle ends the others too. The blocking call reports it by throwing, the
  // trying one by returning nothing.
  EXPECT_THROW((void)copy.lock_connection(), SessionDbClosed);
  EXPECT_FALSE(copy.try_lock_connection());
  // The deadline is already reached, yet the call succeeds: once closed there is nothing left to
  // wait for.
  EXPECT_TRUE(copy.close(std::chrono::steady_clock::now())) << "a second close does nothing";
}

TEST_F(SessionDbTest, CloseWaitsForTheConnectionAndOtherReadersOnlyUntilItsDeadline) {
  using namespace std::chrono_literals;
  auto db = SessionDb::open(db_path());
  ASSERT_TRUE(db) << db.error().display();
  exec(*db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('kept');");

  // Another thread holds the connection: the close gives up and leaves it open.
  std::atomic<bool> held{false}, release{false};
  // The holder signals after it has the guard and keeps it until told to let go, so the close is
  // certain to meet a locked connection.
  std::thread holder([&] {
    auto locked = db->lock_connection();
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  auto busy = db->close(std::chrono::steady_clock::now() + 50ms);
  // Released and joined before any fatal assertion. Leaving the test with the thread still
  // joinable would terminate the whole process.
  release = true;
  holder.join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "session database busy");
  // The close that gave up has changed nothing: the same handle still answers queries.
  EXPECT_EQ(rows(*db, "SELECT text FROM notes"), std::vector<std::string>{"kept"});

  // A reader in another connection keeps the log from being emptied: the
  // close reports it and closes all the same.
  RawDb reader(db_path());
  // A plain BEGIN takes no lock yet. The query after it is what starts the read and pins the
  // reader to its view of the log, so it is part of the setup and not only a check.
  reader.exec("BEGIN");
  EXPECT_EQ(reader.rows("SELECT text FROM notes"), std::vector<std::string>{"kept"});
  auto started = std::chrono::steady_clock::now();
  // The deadline bounds the wait for the reader. The wide limit of a minute on the next line
  // tolerates a slow machine but still catches a close that ignores its deadline.
  auto blocked = db->close(started + 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
  ASSERT_FALSE(blocked);
  ASSERT_NE(blocked.error().sqlite_error(), nullptr);
  EXPECT_EQ(blocked.error().sqlite_error()->code, SQLITE_BUSY);
  // Unlike the busy case above, the handle is closed in spite of the error. A caller must not take
  // every failed close as leave to try again with the same connection.
  EXPECT_THROW((void)db->lock_connection(), SessionDbClosed);
  reader.exec("COMMIT");
}

TEST(SessionDbIds, RowIdsAreDistinctAndLedByTheMillisecond) {
  std::int64_t before = unix_time_ms();
  std::set<RowId> seen;
  RowId last{};
  for (int i = 0; i < 1000; ++i) {
    // The last id is kept because its time stamp is checked afterwards, while the set catches
    // duplicates among ids made within the same millisecond.
    last = new_row_id();
    EXPECT_TRUE(seen.insert(last).second);
  }
  std::int64_t after = unix_time_ms();
  std::uint64_t stamp = 0;
  // Rebuilds the stamp from the first six bytes, highest first: bytes 01 02 would give 0x0102,
  // which is 258. With the highest byte in front, ids from different milliseconds sort by time
  // when compared byte by byte.
  for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | last[static_cast<std::size_t>(i)];
  // Both bounds are inclusive, since the clock may still show the same millisecond at the start
  // and at the end of the loop.
  EXPECT_GE(static_cast<std::int64_t>(stamp), before);
  EXPECT_LE(static_cast<std::int64_t>(stamp), after);
  // The wall clock read between two readings of ours lies between them,
  // however long the machine holds this thread.
  const std::int64_t first = unix_time_ms();
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  const std::int64_t second = unix_time_ms();
  EXPECT_LE(first, wall);
  EXPECT_LE(wall, second);
}

}  // namespace
