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
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_gbench.hpp"
#include "vorlith_persistence/session_db/fixtures/connection_settings.hpp"
#include "vorlith_persistence/session_db/fixtures/memory.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/observational_memory.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
namespace fixtures = vorlith_persistence::session_db::fixtures;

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
  // Runs `body` on the connection, holding its lock; throws when it fails.
  void on_connection(const std::function<DbResult<void>(sqlite3*)>& body) const {
    auto locked = db->lock_connection();
    if (auto ok = body(locked.db()); !ok) throw std::runtime_error(ok.error().display());
  }
  // Runs `body` on the connection in one write transaction.
  void fill(const std::function<DbResult<void>(sqlite3*)>& body) const {
    auto locked = db->lock_connection();
    auto filled = run_in_transaction(locked.db(), TransactionKind::Immediate, [&] { return body(locked.db()); });
    if (!filled) throw std::runtime_error(filled.error().display());
  }
};

// Steps a statement that returns no row.
DbResult<void> step_done(Statement& statement) {
  auto stepped = statement.step();
  if (!stepped) return std::unexpected(stepped.error());
  return {};
}

// Candidate texts of the length and vocabulary the extraction paths write.
std::string candidate_text(std::int64_t i) {
  return fmt::format("Run the {} integration suite with ninja -j4 before pushing changes to module {}", i, i * 7);
}

// ------------------------------------------------------ memory submission

BenchDb& memory_db() {
  static BenchDb bench = [] {
    BenchDb b;
    b.fill([&](sqlite3* db) -> DbResult<void> {
      Statement candidate;
      if (auto ok = candidate.prepare(db, db_sql::kInsertCandidate); !ok) return ok;
      // The candidate's source session, turn and span, its workspace and
      // its rejection stay null.
      auto insert = [&](const std::string& namespace_, const std::string& content, const char* status,
                        const char* source, const std::string& dedupe,
                        std::optional<std::int64_t> reviewed) -> DbResult<void> {
        candidate.reset();
        if (auto ok = candidate.bind(new_row_id(), nullptr, namespace_, content, "fact", 0.5, 0.6, status, source,
                                     nullptr, nullptr, nullptr, nullptr, dedupe, nullptr, kNow, reviewed, "d");
            !ok)
          return ok;
        return step_done(candidate);
      };
      for (int i = 0; i < 199; ++i)
        if (auto ok = insert("workspace:bench", candidate_text(i), "pending", "sync_turn",
                             memory_dedupe_hash(candidate_text(i)), std::nullopt);
            !ok)
          return ok;
      // Other namespaces and other states share the table and its indexes.
      for (int i = 0; i < 2'000; ++i)
        if (auto ok = insert(fmt::format("workspace:{}", i % 20), fmt::format("older note {}", i),
                             i % 3 == 0 ? "approved" : (i % 3 == 1 ? "rejected" : "archived"), "manual",
                             fmt::format("{:064x}", i), kNow);
            !ok)
          return ok;
      return {};
    });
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

// Keeps the namespace at 199 pending rows between iterations: a fixture's
// reset, since no store operation deletes a candidate.
void drop_candidate(const BenchDb& bench, const RowId& id) {
  bench.on_connection([&](sqlite3* db) { return fixtures::delete_memory_candidate(db, id); });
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

// A 16-byte id spelled by `text`, as the rows below are keyed.
RowId spelled_id(const std::string& text) {
  RowId id{};
  std::memcpy(id.data(), text.data(), id.size());
  return id;
}

BenchDb& observation_db() {
  static BenchDb bench = [] {
    BenchDb b;
    // 1,000 sessions of 50 answered turns (100 messages of about 60
    // characters), a tenth of them partly observed and a tenth leased.
    b.fill([&](sqlite3* db) -> DbResult<void> {
      Statement workspace, session, turn, end, message, state;
      for (auto [statement, sql] : {std::pair{&workspace, db_sql::kUpsertWorkspace}, {&session, db_sql::kInsertSession},
                                    {&turn, db_sql::kInsertTurn}, {&end, db_sql::kEndTurn},
                                    {&message, db_sql::kInsertMessage}, {&state, db_sql::kLeaseObservationWindow}})
        if (auto ok = statement->prepare(db, sql); !ok) return ok;
      auto once = [](Statement& statement, const auto&... values) -> DbResult<void> {
        statement.reset();
        if (auto ok = statement.bind(values...); !ok) return ok;
        return step_done(statement);
      };
      auto session_id = [](int i) { return spelled_id(fmt::format("{:016d}", i)); };
      auto turn_id = [](int i) { return spelled_id(fmt::format("t{:015d}", i)); };
      if (auto ok = once(workspace, "bench", "bench", nullptr, nullptr, "/bench", 1, 1); !ok) return ok;
      for (int i = 0; i < 1'000; ++i)
        if (auto ok = once(session, session_id(i), "bench", nullptr, i % 4 == 0 ? "codex" : "vorlithagent", "p", "m",
                           nullptr, 1, "d");
            !ok)
          return ok;
      // Ended with a stop reason and no end time, figures or cost.
      for (int i = 0; i < 50'000; ++i) {
        if (auto ok = once(turn, turn_id(i), session_id(i / 50), i % 50 + 1, 1, 1, nullptr); !ok) return ok;
        if (auto ok = once(end, turn_id(i), nullptr, i % 10 == 9 ? "interrupted" : "end_turn", nullptr, nullptr,
                           nullptr);
            !ok)
          return ok;
      }
      for (int i = 0; i < 100'000; ++i)
        if (auto ok = once(message, new_row_id(), session_id(i / 100), turn_id(i / 2), i % 100 + 1,
                           i % 2 == 0 ? "user" : "assistant",
                           fmt::format(R"({{"text":"message {} of the conversation about the build and its tests"}})",
                                       i),
                           nullptr, 1700000000000 + i * 37 % 100000, nullptr);
            !ok)
          return ok;
      for (int i = 0; i < 1'000; i += 10)
        if (auto ok = once(state, session_id(i), 40, nullptr, 0); !ok) return ok;
      for (int i = 5; i < 1'000; i += 10)
        if (auto ok = once(state, session_id(i), 0, "other", 9000000000000); !ok) return ok;
      return {};
    });
    // The planner's statistics of the filled tables.
    b.on_connection(fixtures::gather_planner_statistics);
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
