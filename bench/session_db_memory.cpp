// Project and observational memory in the session database, each beside
// the bare SQL of its main statement run on the same connection:
// - submitting a fresh memory candidate while its namespace holds 199
//   pending ones and near-duplicate merging is on (every pending row is
//   compared), beside the plain INSERT of one candidate row and beside the
//   plain read of the namespace's pending rows that the comparison walks;
// - choosing the next session to observe among 1,000 sessions of 100
//   messages each, beside the same SELECT prepared and stepped by hand.
// The store operations are meant to stay within 3x of their statement.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_gbench.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/observational_memory.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr double kThreshold = 0.85;

// A database in a temporary directory, removed at exit.
struct BenchDb {
  fs::path dir;
  std::optional<SessionDb> db;

  BenchDb() {
    std::string pattern = (fs::temp_directory_path() / "vorlith-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    auto opened = SessionDb::open(dir / "sessions.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    db.emplace(std::move(*opened));
  }
  ~BenchDb() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void exec(const std::string& sql) const {
    auto locked = db->lock_connection();
    if (auto ok = execute_batch(locked.db(), sql); !ok) throw std::runtime_error(ok.error().display());
  }
};

// Candidate texts of the length and vocabulary the extraction paths write.
std::string candidate_text(std::int64_t i) {
  return fmt::format("Run the {} integration suite with ninja -j4 before pushing changes to module {}", i, i * 7);
}

// ------------------------------------------------------ memory submission

BenchDb& memory_db() {
  static BenchDb bench = [] {
    BenchDb b;
    std::string sql = "BEGIN;";
    for (int i = 0; i < 199; ++i)
      sql += fmt::format("INSERT INTO memory_candidates (id, namespace, content, kind, confidence, source_kind, "
                         "dedupe_hash, created_at, last_seen_at, device_id) VALUES "
                         "(randomblob(16), 'workspace:bench', '{}', 'fact', 0.6, 'sync_turn', '{}', {}, {}, 'd');",
                         candidate_text(i), memory_dedupe_hash(candidate_text(i)), kNow, kNow);
    // Other namespaces and other states share the table and its indexes.
    for (int i = 0; i < 2'000; ++i)
      sql += fmt::format("INSERT INTO memory_candidates (id, namespace, content, kind, confidence, status, "
                         "source_kind, dedupe_hash, created_at, last_seen_at, reviewed_at, device_id) VALUES "
                         "(randomblob(16), 'workspace:{}', 'older note {}', 'fact', 0.6, '{}', 'manual', '{:064x}', "
                         "{}, {}, {}, 'd');",
                         i % 20, i, i % 3 == 0 ? "approved" : (i % 3 == 1 ? "rejected" : "archived"), i, kNow, kNow,
                         kNow);
    sql += "COMMIT;";
    b.exec(sql);
    return b;
  }();
  return bench;
}

MemoryCandidateInput fresh_candidate(std::int64_t i, bool semantic = true) {
  MemoryCandidateInput in;
  in.namespace_ = "workspace:bench";
  in.content = fmt::format("Prefer {} fixtures over {} mocks when testing the storage layer", i, i + 1);
  in.dedupe_hash = memory_dedupe_hash(in.content);
  in.kind = "pattern";
  in.source_kind = "sync_turn";
  in.confidence = 0.7;
  in.importance = 0.5;
  in.workspace_id = "bench";
  if (semantic) in.similarity_threshold = kThreshold;
  return in;
}

// Keeps the namespace at 199 pending rows between iterations.
void drop_candidate(const BenchDb& bench, const RowId& id) {
  bench.exec("DELETE FROM memory_candidates WHERE id = x'" + vorlith_core::hex_lower(id) + "'");
}

void BM_SubmitMemoryCandidate(benchmark::State& state) {
  auto& bench = memory_db();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto outcome = submit_memory_candidate_at(*bench.db, fresh_candidate(i++, state.range(0) != 0), kNow);
    if (!outcome) {
      state.SkipWithError(outcome.error().display().c_str());
      return;
    }
    const auto* inserted = std::get_if<CandidateSubmitOutcome::Inserted>(&outcome->value);
    if (!inserted) {
      state.SkipWithError("the submission did not insert");
      return;
    }
    state.PauseTiming();
    drop_candidate(bench, inserted->id);
    state.ResumeTiming();
  }
}
// Argument 1: near-duplicate merging on (the case measured); 0: off, to
// show what the comparison with every pending row costs.
BENCHMARK(BM_SubmitMemoryCandidate)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// One comparison of the near-duplicate pass, for scale.
void BM_TextSimilarity(benchmark::State& state) {
  const std::string a = fresh_candidate(17).content;
  const std::string b = candidate_text(17);
  for (auto _ : state) benchmark::DoNotOptimize(memory_text_similarity(a, b));
}
BENCHMARK(BM_TextSimilarity)->Unit(benchmark::kNanosecond);

// The candidate INSERT alone, in autocommit, prepared for each use.
void BM_RawCandidateInsert(benchmark::State& state) {
  auto& bench = memory_db();
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto in = fresh_candidate(i++);
    const RowId id = new_row_id();
    {
      auto locked = bench.db->lock_connection();
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(locked.db(), db_sql::kInsertCandidate, -1, &statement, nullptr);
      // Unbound parameters (the source session, turn and span, the
      // rejection and the review) stay null.
      sqlite3_bind_blob(statement, 1, id.data(), 16, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 2, in.workspace_id->c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 3, in.namespace_.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 4, in.content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 5, in.kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(statement, 6, in.importance);
      sqlite3_bind_double(statement, 7, in.confidence);
      sqlite3_bind_text(statement, 8, "pending", -1, SQLITE_STATIC);
      sqlite3_bind_text(statement, 9, in.source_kind.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(statement, 14, in.dedupe_hash.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(statement, 16, kNow);
      sqlite3_bind_text(statement, 18, bench.db->device_id().c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(locked.db()));
      sqlite3_finalize(statement);
    }
    state.PauseTiming();
    drop_candidate(bench, id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RawCandidateInsert)->Unit(benchmark::kMicrosecond);

// The read of every pending row of the namespace that near-duplicate
// merging walks, stepped to the end with its columns fetched.
void BM_RawPendingScan(benchmark::State& state) {
  auto& bench = memory_db();
  for (auto _ : state) {
    auto locked = bench.db->lock_connection();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(locked.db(), db_sql::kPendingCandidates, -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, "workspace:bench", -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 1));
      benchmark::DoNotOptimize(sqlite3_column_int64(statement, 2));
      benchmark::DoNotOptimize(sqlite3_column_double(statement, 3));
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RawPendingScan)->Unit(benchmark::kMicrosecond);

// -------------------------------------------------- observation selection

BenchDb& observation_db() {
  static BenchDb bench = [] {
    BenchDb b;
    // 1,000 sessions of 50 answered turns (100 messages of about 60
    // characters), a tenth of them partly observed and a tenth leased.
    b.exec(R"sql(
BEGIN;
INSERT INTO workspaces VALUES ('bench', 'bench', NULL, NULL, '/bench', 1, 1);
WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 999)
INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id)
SELECT CAST(printf('%016d', i) AS BLOB), 'bench', CASE WHEN i % 4 = 0 THEN 'codex' ELSE 'vorlithagent' END,
       'p', 'm', 'active', 1, 'd' FROM s;
WITH RECURSIVE t(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM t WHERE i < 49999)
INSERT INTO turns (id, session_id, turn_seq, generation_id, started_at, stop_reason)
SELECT CAST(printf('t%015d', i) AS BLOB), CAST(printf('%016d', i / 50) AS BLOB), i % 50 + 1, 1, 1,
       CASE WHEN i % 10 = 9 THEN 'interrupted' ELSE 'end_turn' END FROM t;
WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < 99999)
INSERT INTO messages (id, session_id, turn_id, seq, role, content_json, created_at)
SELECT randomblob(16), CAST(printf('%016d', i / 100) AS BLOB), CAST(printf('t%015d', i / 2) AS BLOB), i % 100 + 1,
       CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END,
       json_object('text', printf('message %d of the conversation about the build and its tests', i)),
       1700000000000 + i * 37 % 100000 FROM m;
WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM s WHERE i < 990)
INSERT INTO om_observation_state (session_id, last_seq, lease_owner, lease_until)
SELECT CAST(printf('%016d', i) AS BLOB), 40, NULL, 0 FROM s;
WITH RECURSIVE s(i) AS (SELECT 5 UNION ALL SELECT i + 10 FROM s WHERE i < 995)
INSERT INTO om_observation_state (session_id, last_seq, lease_owner, lease_until)
SELECT CAST(printf('%016d', i) AS BLOB), 0, 'other', 9000000000000 FROM s;
COMMIT;
ANALYZE;
)sql");
    return b;
  }();
  return bench;
}

void BM_SelectSessionNeedingObservation(benchmark::State& state) {
  auto& bench = observation_db();
  RowId skip{};
  for (auto _ : state) {
    auto selected = list_sessions_needing_observation_at(*bench.db, "bench", skip, kNow);
    if (!selected || !*selected) {
      state.SkipWithError("no session selected");
      return;
    }
    benchmark::DoNotOptimize(**selected);
  }
}
BENCHMARK(BM_SelectSessionNeedingObservation)->Unit(benchmark::kMillisecond);

void BM_RawSelectSessionNeedingObservation(benchmark::State& state) {
  auto& bench = observation_db();
  RowId skip{};
  for (auto _ : state) {
    auto locked = bench.db->lock_connection();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(locked.db(), db_sql::kSessionsNeedingObservation, -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_blob(statement, 2, skip.data(), 16, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 3, kNow);
    sqlite3_bind_int64(statement, 4, kObservationMinChars);
    if (sqlite3_step(statement) != SQLITE_ROW) state.SkipWithError("no session selected");
    benchmark::DoNotOptimize(sqlite3_column_blob(statement, 0));
    sqlite3_finalize(statement);
  }
}
BENCHMARK(BM_RawSelectSessionNeedingObservation)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_support::CollectingReporter runs;
  if (!bench_support::run_registered(argc, argv, runs)) return 1;
  auto us = [&](const char* name) { return runs.seconds(name) * 1e6; };
  // With merging on, the submission's bare SQL is the candidate's INSERT
  // and the read of the pending rows it compares against.
  bench_support::print_result({.benchmark = "submit_memory_candidate",
                               .figure = us("BM_SubmitMemoryCandidate/1"),
                               .unit = "us",
                               .target = bench_support::Target::ratio_at_most(3),
                               .floor = "candidate_insert_and_pending_scan",
                               .floor_figure = us("BM_RawCandidateInsert") + us("BM_RawPendingScan"),
                               .fields = ""});
  // Without merging, to show what the comparison costs.
  bench_support::report_untargeted("submit_memory_candidate_without_merging", us("BM_SubmitMemoryCandidate/0"), "us",
                                   "candidate_insert", us("BM_RawCandidateInsert"));
  bench_support::report_untargeted("text_similarity", runs.seconds("BM_TextSimilarity") * 1e9, "ns");
  bench_support::print_result({.benchmark = "select_session_needing_observation",
                               .figure = runs.seconds("BM_SelectSessionNeedingObservation") * 1e3,
                               .unit = "ms",
                               .target = bench_support::Target::ratio_at_most(3),
                               .floor = "select_session_needing_observation_bare",
                               .floor_figure = runs.seconds("BM_RawSelectSessionNeedingObservation") * 1e3,
                               .fields = ""});
  return 0;
}
