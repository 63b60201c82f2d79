// The memory tools and the observer's write, each beside the bare SQL it
// runs, alternating, medians of one run:
// - remember (a fresh candidate each round) beside the store's submit of
//   the same kind of input;
// - recall over 20,000 memory entries beside its full-text statement run
//   by hand;
// - the observer's write transaction while another connection keeps
//   writing (thousands of workspace upserts a second through the store's
//   own operation, on a second store handle), beside the same
//   statements run by hand in one immediate transaction.
// Each is meant to stay within 1.5x of its baseline.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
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
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/turns.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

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

void report(const char* measure, const bench_support::Sides& sides, const std::string& fields = "") {
  bench_support::report_ratio_ms(measure, "bare", sides, 1.5,
                                 bench_support::field("rounds", kRounds, "%.0f") + fields);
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
  {
    auto locked = db.lock_connection();
    auto filled = run_in_transaction(locked.db(), TransactionKind::Immediate, [&]() -> DbResult<void> {
      for (int i = 1; i <= 20000; ++i) {
        const std::string content = "entry " + std::to_string(i) +
                                    (i % 50 == 0 ? " deploys run through the staging cluster"
                                                 : " about something else entirely");
        run(locked.db(), db_sql::kInsertApprovedEntry, new_row_id(), "persona:full", "fact", content, nullptr, 0.5,
            i, "d", nullptr);
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error().display());
  }
  const std::optional<SessionDb> handle(db);
  const vorlith_providers::ToolCall call{"c", "recall", {{"query", "staging cluster"}, {"limit", 10}}};
  const std::string sql = db_sql::kSearchMemoryEntries;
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
  auto check = [](auto result, const char* what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
    return result;
  };
  const WorkspaceRecord workspace{"w", "w", "/w", std::nullopt, std::nullopt, 1, 1};
  check(upsert_workspace(db, workspace), "workspace");
  const SessionSpec spec{"w", std::nullopt, "rozozozez", "p", "m", std::nullopt};
  const std::string user = nlohmann::json{{"text", std::string(1300, 'u')}}.dump();
  const std::string assistant = nlohmann::json{{"text", std::string(1300, 'a')}}.dump();
  std::vector<RowId> sessions;
  for (int i = 0; i < 500; ++i) {
    const RowId session =
        *check(ensure_session(db, spec, std::nullopt, vorlith_core::hex_lower(new_row_id())), "session");
    const RowId turn = *check(open_turn(db, {session, 1, std::nullopt, 1}), "turn");
    for (const std::string* content : {&user, &assistant})
      check(append_message(db,
                           {.session_id = session,
                            .turn_id = turn,
                            .role = content == &user ? "user" : "assistant",
                            .content_json = *content,
                            .action_payload_ref = std::nullopt,
                            .created_at = 1},
                           std::nullopt),
            "message");
    check(finalize_turn(db, {.turn_id = turn,
                          .stop_reason = "end_turn",
                          .tokens_in = std::nullopt,
                          .tokens_out = std::nullopt,
                          .cost_usd = std::nullopt,
                          .ended_at = 1}), "turn end");
    sessions.push_back(session);
  }
  std::size_t next = 0;
  auto claim = [&] {
    auto window = claim_observation_window(db, sessions.at(next++), "bench-owner");
    if (!window) throw std::runtime_error("claim failed: " + window.error().display());
    if (!*window) throw std::runtime_error("claim found no window");
    return **window;
  };

  // Another writer on the database meanwhile: a second store handle (its
  // own connection, with the store's settings) upserting workspaces through
  // the store's own operation, thousands of small transactions a second.
  // Like every real writer it lets go of the lock for a moment between its
  // writes; one that takes it again the instant it commits can starve a
  // claim's busy wait for its whole timeout on a loaded machine.
  auto other = check(SessionDb::open(path), "second connection");
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i, ++writes) {
      const WorkspaceRecord row{"other-" + std::to_string(i % 64), "x", "/x", std::nullopt, std::nullopt, 1, 1};
      if (auto ok = upsert_workspace(*other, row); !ok) {
        std::fprintf(stderr, "memory_tools: concurrent writer: %s\n", ok.error().display().c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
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
      auto written = run_in_transaction(c, TransactionKind::Immediate, [&]() -> DbResult<void> {
        run(c, db_sql::kObservationLeaseSeq, window.session_id, "bench-owner", unix_time_ms());
        run(c, db_sql::kSessionWorkspace, window.session_id);
        run(c, db_sql::kInsertObservation, new_row_id(), window.workspace_id, window.session_id, window.from_seq,
            window.to_seq, observation, "m", "p", unix_time_ms());
        run(c, db_sql::kReleaseObservationLease, window.to_seq, window.session_id, "bench-owner");
        return {};
      });
      if (!written) throw std::runtime_error("bare write: " + written.error().display());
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
  report("observer_write_under_concurrent_writer", sides,
         bench_support::field("concurrent_writes", writes.load(), "%.0f"));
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
