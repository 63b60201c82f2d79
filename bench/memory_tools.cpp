// The memory tools and the observer's write, each beside the bare SQL it
// runs, alternating, medians of one run:
// - remember (a fresh candidate each round) beside the store's submit of
//   the same kind of input;
// - recall over 20,000 memory entries beside its full-text statement run
//   by hand;
// - the observer's write transaction while another connection keeps
//   writing, beside the same statements run by hand in one BEGIN IMMEDIATE
//   transaction.
// Each is meant to stay within 1.5x of its baseline.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_agent/tools/builtin/memory.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/observational_memory.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

namespace fs = std::filesystem;
namespace memory = vorlith_agent::tools::builtin::memory;
using namespace vorlith_persistence::session_db;
using bench_support::alternate;
using bench_support::Statement;
using bench_support::timed_ms;

constexpr int kRounds = 200;

// Runs `sql`; the number of rows it gave.
template <class... Values>
int run(sqlite3* db, const std::string& sql, const Values&... values) {
  Statement statement;
  bench_support::prepare_bound(statement, db, sql, values...);
  int rows = 0;
  while (bench_support::next_row(statement, db, sql)) ++rows;
  return rows;
}

void exec(const SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  if (auto ok = execute_batch(locked.db(), sql); !ok) throw std::runtime_error(ok.error().display());
}

void report(const char* measure, const bench_support::Sides& sides) {
  bench_support::report_ratio_ms(measure, "bare", sides, 1.5, bench_support::field("rounds", kRounds, "%.0f"));
  std::fflush(stdout);
}

void measure_remember(const SessionDb& db) {
  const std::optional<SessionDb> handle(db);
  int n = 0;
  auto ours = [&] {
    const std::string content = "tool memory number " + std::to_string(n);
    // A namespace per round keeps every round below the pending cap.
    const std::string namespace_ = "bench:n" + std::to_string(n++);
    return timed_ms([&] {
      const vorlith_providers::ToolCall call{
          "c", "remember", {{"content", content}, {"kind", "fact"}, {"namespace", namespace_}}};
      if (memory::remember(call, vorlith_core::types::AgentSkill::full, std::nullopt, handle).is_error)
        throw std::runtime_error("remember failed");
    });
  };
  auto bare = [&] {
    const std::string content = "bare memory number " + std::to_string(n);
    const std::string namespace_ = "bench:n" + std::to_string(n++);
    return timed_ms([&] {
      MemoryCandidateInput input;
      input.namespace_ = namespace_;
      input.content = content;
      input.kind = "fact";
      input.source_kind = "agent_remember";
      input.dedupe_hash = memory_dedupe_hash(content);
      input.importance = 0.5;
      input.confidence = 0.6;
      if (!submit_memory_candidate(db, input)) throw std::runtime_error("submit failed");
    });
  };
  report("remember", alternate(kRounds, ours, bare, 5));
}

void measure_recall(const SessionDb& db) {
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
           "INSERT INTO memory_entries (id, namespace, kind, content, importance, created_at, updated_at, device_id) "
           "SELECT randomblob(16), 'persona:full', 'fact', 'entry ' || i || CASE WHEN i % 50 = 0 THEN "
           "' deploys run through the staging cluster' ELSE ' about something else entirely' END, 0.5, i, i, 'd' "
           "FROM n;");
  const std::optional<SessionDb> handle(db);
  const vorlith_providers::ToolCall call{"c", "recall", {{"query", "staging cluster"}, {"limit", 10}}};
  const std::string sql =
      "SELECT lower(hex(m.id)), m.namespace, m.kind, m.content, snippet(memory_fts, 0, '<<', '>>', '...', 16), "
      "m.importance, m.pinned, m.created_at, m.updated_at FROM memory_fts JOIN memory_entries m ON m.rowid = "
      "memory_fts.rowid WHERE memory_fts MATCH ?1 AND m.superseded_by IS NULL ORDER BY m.pinned DESC, rank LIMIT ?2";
  auto ours = [&] {
    return timed_ms([&] {
      if (memory::recall(call, handle).is_error) throw std::runtime_error("recall failed");
    });
  };
  auto bare = [&] {
    return timed_ms([&] {
      auto locked = db.lock_connection();
      if (run(locked.db(), sql, "staging cluster", 10) != 10) throw std::runtime_error("bare recall found too few");
    });
  };
  report("recall", alternate(kRounds, ours, bare, 5));
}

void measure_observer_write(const SessionDb& db, const fs::path& path) {
  // Enough sessions, each with one completed exchange worth a window, for
  // every round of both sides.
  exec(db, "INSERT INTO workspaces VALUES ('w', 'w', NULL, NULL, '/w', 1, 1);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
           "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) "
           "SELECT randomblob(16), 'w', 'rozozozez', 'p', 'm', 'active', i, 'd' FROM n;"
           "INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, stop_reason) "
           "SELECT randomblob(16), id, 1, 1, 1, 'end_turn' FROM sessions WHERE workspace_id = 'w';"
           "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) "
           "SELECT randomblob(16), session_id, id, 1, 'user', json_object('text', printf('%.1300c', 'u')), 1 FROM turns;"
           "INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at) "
           "SELECT randomblob(16), session_id, id, 2, 'assistant', json_object('text', printf('%.1300c', 'a')), 1 "
           "FROM turns;");
  std::vector<RowId> sessions;
  {
    auto locked = db.lock_connection();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(locked.db(), "SELECT id FROM sessions WHERE workspace_id = 'w' ORDER BY started_at", -1,
                       &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      RowId id{};
      std::memcpy(id.data(), sqlite3_column_blob(statement, 0), id.size());
      sessions.push_back(id);
    }
    sqlite3_finalize(statement);
  }
  std::size_t next = 0;
  auto claim = [&] {
    auto window = claim_observation_window(db, sessions.at(next++), "bench-owner");
    if (!window || !*window) throw std::runtime_error("claim failed");
    return **window;
  };

  // Another connection that keeps committing small writes meanwhile.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    sqlite3* other = nullptr;
    sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(other, kBusyTimeoutMs);
    for (int i = 0; !stop.load(); ++i) try {
      run(other, "BEGIN IMMEDIATE");
      run(other, "INSERT OR REPLACE INTO workspaces VALUES (?1, 'x', NULL, NULL, '/x', 1, 1)",
          "other-" + std::to_string(i % 64));
      run(other, "COMMIT");
      std::this_thread::yield();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "memory_tools: concurrent writer: %s\n", e.what());
      return;
    }
    sqlite3_close(other);
  });

  const std::string observation(600, 'o');
  auto ours = [&] {
    const ObservationWindow window = claim();
    return timed_ms([&] {
      if (!write_observation(db, window, "bench-owner", observation, "m", "p"))
        throw std::runtime_error("write failed");
    });
  };
  auto bare = [&] {
    const ObservationWindow window = claim();
    return timed_ms([&] {
      auto locked = db.lock_connection();
      sqlite3* c = locked.db();
      run(c, "BEGIN IMMEDIATE");
      run(c, db_sql::kObservationLeaseSeq, window.session_id, "bench-owner", unix_time_ms());
      run(c, db_sql::kSessionWorkspace, window.session_id);
      run(c, db_sql::kInsertObservation, new_row_id(), window.workspace_id, window.session_id, window.from_seq,
          window.to_seq, observation, "m", "p", unix_time_ms());
      run(c, db_sql::kReleaseObservationLease, window.to_seq, window.session_id, "bench-owner");
      run(c, "COMMIT");
    });
  };
  // The writer is stopped and joined however the rounds end.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~Joiner() {
      stop = true;
      writer.join();
    }
  };
  bench_support::Sides sides;
  {
    Joiner joiner{stop, writer};
    sides = alternate(kRounds, ours, bare, 5);
  }
  report("observer_write_under_concurrent_writer", sides);
}

}  // namespace

int main() {
  try {
    vorlith_testkit::TempDir scratch("vorlith-bench");
    const fs::path path = scratch.path() / "sessions.db";
    auto opened = SessionDb::open(path);
    if (!opened) throw std::runtime_error(opened.error().display());
    measure_remember(*opened);
    measure_recall(*opened);
    measure_observer_write(*opened, path);
  } catch (const std::exception& e) {
    bench_support::fail(e.what());
  }
  return 0;
}
