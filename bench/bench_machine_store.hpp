#pragma once
// What the machine benchmarks share on the session database alone: the
// host generation they run as, the attempt "d0" of run "r" they start
// from, running or with a long journal of filler events, the attempt guard's
// reads, one journal event appended, a copy of the database to start each
// round from, and statements replayed bare. Failures throw.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace bench_support {
namespace machine_sql = vorlith_machine::statements;
namespace supervisor_sql = vorlith_supervisor::statements;

inline constexpr std::string_view kMachineGeneration = "machine-host-6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";

// `body` run in one immediate transaction, committed; a failure, or a
// body that throws, ends the benchmark.
template <class Body>
void in_transaction(sqlite3* db, Body&& body,
                    vorlith_persistence::session_db::TransactionEnd end =
                        vorlith_persistence::session_db::TransactionEnd::Commit,
                    vorlith_persistence::session_db::TransactionKind kind =
                        vorlith_persistence::session_db::TransactionKind::Immediate) {
  using namespace vorlith_persistence::session_db;
  auto done = run_in_transaction(db, kind, [&]() -> DbResult<TransactionEnd> {
    body();
    return end;
  });
  if (!done) bench_support::fail(done.error().display());
}

// The same, rolled back at its end: the reads of a write transaction that
// finds nothing to change.
template <class Body>
void in_rolled_back_transaction(sqlite3* db, Body&& body,
                                vorlith_persistence::session_db::TransactionKind kind =
                                    vorlith_persistence::session_db::TransactionKind::Immediate) {
  bench_support::in_transaction(db, std::forward<Body>(body), vorlith_persistence::session_db::TransactionEnd::Rollback,
                                kind);
}

// A fixture's or store operation's outcome; its failure ends the benchmark.
inline void must(const vorlith_persistence::session_db::DbResult<void>& done, std::string_view what) {
  if (!done) bench_support::fail(std::string(what) + ": " + done.error().display());
}

// A running run "r" of one codex fork whose attempt "d0" of the generation
// runs turn "tu" on thread "th" in the worktree "/wt/f0", its launch job
// still leased.
// (Its creation leaves the run running.)
inline void seed_running_machine_turn(const vorlith_persistence::session_db::SessionDb& sdb) {
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::in_transaction(db, [&] {
    bench_support::seed_dispatched_attempt(db, kMachineGeneration, launch, "running", std::string_view("th"),
                                           std::string_view("tu"));
    bench_support::run(db, machine_sql::kInsertTurn, "d0", "th", "tu", std::int64_t{3000});
  });
}

// The payload of the events that fill a long journal: a state change of
// "d0" with a note of 150 bytes.
inline std::string filler_event_payload() {
  return R"({"details":{"state":"running"},"dispatch_id":"d0","note":")" + std::string(150, 'o') +
         R"(","thread_id":"th","turn_id":"tu"})";
}

// The value of the first column of the first row of `sql` with `values`
// bound; 0 without a row.
template <class... Values>
std::int64_t scalar(sqlite3* db, std::string_view sql, const Values&... values) {
  vorlith_persistence::session_db::Statement s;
  bench_support::prepare_bound(s, db, sql, values...);
  if (!bench_support::next_row(s, db, sql)) return 0;
  return s.column_int64(0);
}

// The last event's seq of run "r".
inline std::int64_t last_event_seq(sqlite3* db) { return bench_support::scalar(db, machine_sql::kLastEventSeq, "r"); }

// How many history messages attempt "d0" of tile "t0" holds, counted over
// the pages of the store's own history read.
inline std::int64_t history_message_count(const vorlith_persistence::session_db::SessionDb& sdb) {
  namespace history = vorlith_machine::machine_history;
  const history::NativeHistoryScope scope{std::nullopt, std::nullopt, bench_support::kParent};
  std::int64_t count = 0;
  std::optional<std::int64_t> before;
  for (;;) {
    auto page = history::native_history_page(sdb, "t0", std::string_view("d0"), scope, before,
                                             history::kMaxPageMessages);
    if (!page) bench_support::fail("history page: " + page.error().display());
    if (!*page) bench_support::fail("no native history of tile t0");
    count += static_cast<std::int64_t>((*page)->messages.size());
    if (!(*page)->has_more) return count;
    before = (*page)->next_before_seq;
  }
}

// One event of fork "f0" appended to run "r" now.
inline void append_event(sqlite3* db, std::string_view kind, const std::string& payload) {
  const auto seq = bench_support::scalar(db, supervisor_sql::kNextEventSeq, "r");
  bench_support::run(db, supervisor_sql::kInsertEvent, "r", seq, "f0", kind, payload,
                     vorlith_persistence::session_db::unix_time_ms());
}

// Which event the i-th (from 1) of a seeded journal is: its kind and payload.
using JournalEvent = std::function<std::pair<std::string, std::string>(int)>;

// A run "r" of one codex fork whose launch "job-d0" is leased to the
// generation and dispatched into its worktree as attempt "d0" in `phase`
// (on `thread` and `turn` where given), then `events` events of fork "f0",
// each occurring at its seq: fillers unless `event_of` says otherwise.
// The last seq.
inline std::int64_t seed_machine_journal(const vorlith_persistence::session_db::SessionDb& sdb, std::string_view phase,
                                         std::optional<std::string_view> thread,
                                         std::optional<std::string_view> turn, int events,
                                         const JournalEvent& event_of = nullptr) {
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  std::int64_t last = 0;
  bench_support::in_transaction(db, [&] {
    bench_support::seed_dispatched_attempt(db, kMachineGeneration, launch, phase, thread, turn);
    const std::string filler = bench_support::filler_event_payload();
    last = bench_support::last_event_seq(db);
    for (int i = 1; i <= events; ++i) {
      const std::int64_t seq = last + i;
      if (event_of) {
        const auto [kind, payload] = event_of(i);
        bench_support::run(db, supervisor_sql::kInsertEvent, "r", seq, "f0", kind, payload, seq);
      } else {
        bench_support::run(db, supervisor_sql::kInsertEvent, "r", seq, "f0", "branch_state_changed", filler, seq);
      }
    }
  });
  return last + events;
}

// The attempt guard's reads of "d0" bare: the attempt's row, its persisted
// launch decoded, and the check that the launch is still current. A sum of
// what was read.
inline std::size_t attempt_read(sqlite3* db) {
  constexpr std::string_view attempt_sql = supervisor_sql::kLoadMachineAttempt;
  vorlith_persistence::session_db::Statement attempt;
  bench_support::prepare_bound(attempt, db, attempt_sql, "d0");
  if (!bench_support::next_row(attempt, db, attempt_sql)) throw std::runtime_error("no attempt d0");
  return attempt.column_text(3).size() + nlohmann::json::parse(attempt.column_text(3)).size();
}

inline std::size_t guard_reads(sqlite3* db) {
  return bench_support::attempt_read(db) +
         static_cast<std::size_t>(bench_support::scalar(db, supervisor_sql::kLaunchStillCurrent, "job-d0", "r", "f0",
                                                        "d0", std::int64_t{1}, "t0", "/wt/f0"));
}

// The whole database copied into memory, and copied back before each
// round, so that every round writes the same rows from the same state. A
// copy changes the schema's version: every statement kept prepared is
// prepared again at its next use.
class DatabaseCopy {
 public:
  explicit DatabaseCopy(const vorlith_persistence::session_db::SessionDb& sdb) : sdb_(sdb) {
    if (sqlite3_open(":memory:", &copy_) != SQLITE_OK) throw std::runtime_error("no memory database");
    auto locked = sdb_.lock_connection();
    copy(locked.db(), copy_);
  }
  ~DatabaseCopy() { sqlite3_close(copy_); }
  DatabaseCopy(const DatabaseCopy&) = delete;
  DatabaseCopy& operator=(const DatabaseCopy&) = delete;

  void restore() const {
    auto locked = sdb_.lock_connection();
    copy(copy_, locked.db());
  }

 private:
  static void copy(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) throw std::runtime_error(std::string("backup: ") + sqlite3_errmsg(to));
    const int step = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) throw std::runtime_error(std::string("backup step: ") + sqlite3_errstr(step));
  }

  const vorlith_persistence::session_db::SessionDb& sdb_;
  sqlite3* copy_ = nullptr;
};

// Milliseconds that `statements` take replayed bare under the connection's
// lock.
inline double bare_statements(const vorlith_persistence::session_db::SessionDb& sdb,
                              const std::vector<std::string>& statements) {
  return bench_support::timed_ms([&] {
    auto locked = sdb.lock_connection();
    if (bench_support::run_bare(locked.db(), statements) == 0) throw std::runtime_error("nothing ran");
  });
}

}  // namespace bench_support
