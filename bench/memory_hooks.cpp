// The agent's persistence and recall hooks, each beside the bare SQL it
// runs, on the same connection, alternating, medians of one run:
// - one persisted turn (open, user message, three tool calls, assistant
//   message, end) beside the same statements prepared and stepped by hand;
// - one recall over 100,000 memory entries and 100,000 observations beside
//   its two full-text statements.
// Each hook is meant to stay within 1.5x of its statements.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_persistence/session_db/fixtures/memory.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
namespace fixtures = vorlith_persistence::session_db::fixtures;
using bench_support::median;
using bench_support::Statement;
using bench_support::timed_ms;

// Recorded rounds only; measure_turns first runs 20 more whose times are dropped.
constexpr int kRounds = 400;
constexpr int kRecallRounds = 200;

volatile const void* g_sink = nullptr;
void benchmark_sink(const void* p) { g_sink = p; }

// Runs `sql` and returns the first column of its first row (0 without one).
template <class... Values>
std::int64_t run(sqlite3* db, const char* sql, const Values&... values) {
  Statement statement;
  bench_support::prepare_bound(statement, db, sql, values...);
  // Zero stands for "nothing kept yet": the loop steps until no row is left, and the first
  // non-zero value sticks, so rows of 5 and 6 return 5. Statements that yield no row, such as a
  // plain insert, return 0 and their callers ignore it.
  std::int64_t first = 0;
  while (bench_support::next_row(statement, db, sql)) first = first ? first : statement.column_int64(0);
  return first;
}

// Runs `body` in one transaction of `kind`; throws when a step or the
// commit fails.
template <class Body>
void in_transaction(sqlite3* db, TransactionKind kind, Body body) {
  // The body returns nothing, so the lambda always hands back success when it finishes; an error
  // found in `done` comes from run_in_transaction, not from a value of the body.
  auto done = run_in_transaction(db, kind, [&]() -> DbResult<void> {
    body();
    return {};
  });
  if (!done) throw std::runtime_error(done.error().display());
}

// Writes one message and its workspace envelope in a single transaction, so neither is stored
// without the other. Each sequence number is read just before the insert that uses it. Immediate
// takes SQLite's write lock at the start, so no other connection can write between such a read and
// its insert.
RowId append_bare_message(sqlite3* db, const RowId& session, const RowId& turn, const char* role,
                          const std::string& content, std::int64_t now) {
  const RowId id = new_row_id();
  in_transaction(db, TransactionKind::Immediate, [&] {
    const std::int64_t seq = run(db, db_sql::kNextMessageSeq, session);
    // The value read is dropped, because the envelope below is written for the fixed "ws"; the
    // statement still counts towards the bare side's time.
    run(db, db_sql::kSessionWorkspace, session);
    run(db, db_sql::kInsertMessage, id, session, turn, seq, role, content, nullptr, now, nullptr);
    const std::int64_t wseq = run(db, db_sql::kNextWorkspaceSeq, "ws");
    run(db, db_sql::kInsertEnvelope, new_row_id(), "ws", wseq, "device", "message_appended", content, now,
        std::string(64, '0'));
  });
  return id;
}

// Built in steps: g++ 12 warns wrongly (-Wrestrict) on "text" + string.
std::string call_id(int i) {
  std::string id = "call-";
  id += std::to_string(i);
  return id;
}

// Both sides write these same two texts, so a change here alters the hook's work and the bare work
// alike.
const std::string kUser = R"({"type":"User","text":"please run the integration suite"})";
const std::string kAssistant = R"({"type":"Assistant","text":"The suite passed on the second run."})";

// Drives one whole turn through the hook. begin_turn must come first, since the state it returns
// is passed to every later call, and finalize_turn comes last. The tool calls are recorded before
// the assistant message here, while bare_turn inserts them after it.
void hook_turn(vorlith_agent::session_persist::SessionDbPersistHook& hook) {
  using namespace vorlith_agent::session_persist;
  // Static, so the request is built once, during the untimed first call in measure_turns, and adds
  // nothing to the timed turns. It names no session to resume, no new session and no tile.
  static const TurnBeginRequest request{.workspace_id = "ws",
                                        .workspace_path = "",
                                        .workspace_name = "Bench",
                                        .agent_type = "rozozozez",
                                        .provider = "anthropic",
                                        .model = "bench-model",
                                        .thinking_level = std::nullopt,
                                        .tile_id = std::nullopt,
                                        .resume_session_id = std::nullopt,
                                        .new_session_id = std::nullopt,
                                        .runtime_run_id = std::nullopt,
                                        .generation_id = 0};
  auto state = hook.begin_turn(request);
  if (!state) throw std::runtime_error("no turn");
  hook.append_user_message(state, kUser);
  for (int i = 0; i < 3; ++i)
    hook.record_tool_call(state, ToolCallRecord{call_id(i), "read_file", R"({"path":"src/a.cpp"})",
                                                "ok", std::nullopt, "line one\nline two", 4, 1, 5});
  hook.append_assistant_message(state, kAssistant);
  hook.finalize_turn(state, TurnOutcome{"end_turn", std::nullopt, std::nullopt, std::nullopt});
}

// The statements of one turn by hand, on a connection the caller has already locked. It creates no
// session and throws if "ws" has no matching one, so a hook turn must have run before. Statements
// outside in_transaction commit one by one under SQLite's autocommit.
void bare_turn(sqlite3* db) {
  const std::int64_t now = unix_time_ms();
  run(db, db_sql::kUpsertWorkspace, "ws", "Bench", nullptr, nullptr, "", now, now);
  // Uses the SQLite calls directly because the session id is a blob, and `run` can return only an
  // integer.
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, db_sql::kLatestTileSession, -1, &find, nullptr);
  sqlite3_bind_text(find, 1, "ws", -1, SQLITE_STATIC);
  // Null for the tile, matching the request in hook_turn, which has no tile_id.
  sqlite3_bind_null(find, 2);
  sqlite3_bind_text(find, 3, "active", -1, SQLITE_STATIC);
  if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("no session");
  RowId session{};
  // The copy has to come before sqlite3_finalize, which ends the life of the pointer returned by
  // sqlite3_column_blob.
  std::memcpy(session.data(), sqlite3_column_blob(find, 0), session.size());
  sqlite3_finalize(find);

  const RowId turn = new_row_id();
  const std::int64_t turn_seq = run(db, db_sql::kNextTurnSeq, session);
  run(db, db_sql::kInsertTurn, turn, session, turn_seq, 0, now, nullptr);
  append_bare_message(db, session, turn, "user", kUser, now);
  // This id is kept, unlike the user message's, because the tool-call rows below refer to the
  // assistant message; that message must therefore be appended first.
  const RowId message_id = append_bare_message(db, session, turn, "assistant", kAssistant, now);
  // The call ids call-0 to call-2 repeat in every turn; the fresh row id tells the rows of
  // different turns apart.
  for (int i = 0; i < 3; ++i)
    run(db, db_sql::kInsertToolCall, new_row_id(), message_id, call_id(i), "read_file", R"({"path":"src/a.cpp"})", "ok",
        nullptr, "line one\nline two", 4, 1, 5);
  in_transaction(db, TransactionKind::Deferred,
                 [&] { run(db, db_sql::kEndTurn, turn, now, "end_turn", nullptr, nullptr, nullptr); });
}

void measure_turns(const fs::path& dir) {
  auto db = SessionDb::open(dir / "turns.db");
  if (!db) throw std::runtime_error(db.error().display());
  vorlith_agent::session_persist::SessionDbPersistHook hook(*db);
  hook_turn(hook);  // the session every later turn resumes
  std::vector<double> hooked, bare;
  // Rounds -20 to -1 warm up both sides and are not recorded, which leaves 400 samples for each.
  for (int round = -20; round < kRounds; ++round) {
    auto through_hook = [&] {
      const double ms = timed_ms([&] { hook_turn(hook); });
      if (round >= 0) hooked.push_back(ms);
    };
    // The lock is taken before the timer starts, so waiting for it is not counted, and it is
    // released when the lambda returns.
    auto by_hand = [&] {
      auto locked = db->lock_connection();
      const double ms = timed_ms([&] { bare_turn(locked.db()); });
      if (round >= 0) bare.push_back(ms);
    };
    // Swaps which side goes first from round to round, so neither always gains from the caches the
    // other has just filled. Negative odd rounds take this branch too: -19 % 2 is -1, which is not
    // zero.
    if (round % 2) {
      through_hook();
      by_hand();
    } else {
      by_hand();
      through_hook();
    }
  }
  const double h = median(hooked), b = median(bare);
  bench_support::report_ratio_ms("persisted_turn", "bare", {h, b}, 1.5,
                                 bench_support::field("rounds", kRounds, "%.0f"));
  std::fflush(stdout);
}

// Binds a match expression to ?1, a text to `text_index` and a limit to
// `limit_index`, and steps every row, reading each column as the store does.
void bare_query(sqlite3* db, const char* sql, const std::string& match, int text_index, const std::string& text,
                int limit_index, std::int64_t limit) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_bind_text(statement, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, text_index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, limit_index, limit);
  // Every column is fetched as text, so any conversion SQLite makes for a number is part of the
  // measured time.
  while (sqlite3_step(statement) == SQLITE_ROW)
    for (int c = 0; c < sqlite3_column_count(statement); ++c) benchmark_sink(sqlite3_column_text(statement, c));
  sqlite3_finalize(statement);
}

void measure_recall(const fs::path& dir) {
  auto db = SessionDb::open(dir / "recall.db");
  if (!db) throw std::runtime_error(db.error().display());
  {
    // The block limits the lock to the seeding; by_hand locks the same connection again later.
    auto locked = db->lock_connection();
    RowId session{};
    // A fixed id is enough here: the session row and all observations only have to share it.
    session.back() = 1;
    run(locked.db(), db_sql::kUpsertWorkspace, "ws", "ws", nullptr, nullptr, "/w", 1, 1);
    run(locked.db(), db_sql::kInsertSession, session, "ws", nullptr, "chat", "p", "m", nullptr, 1, "d");
    // 100,000 entries, a share of them pinned, and 100,000 observations
    // and reflections: a mix of states no store operation writes in bulk.
    std::vector<fixtures::MemoryEntrySeed> entries;
    std::vector<fixtures::ObservationSeed> observations;
    for (int i = 1; i <= 100'000; ++i) {
      // A quarter of the entries (25,000) go to the persona, a quarter to "workspace:ws", and the
      // rest are spread over other workspaces. Every 100th mentions pnpm, and as 100 is a multiple
      // of 4, all 1,000 of those land in the persona's namespace. Multiples of 97 are pinned,
      // 1,030 in all.
      entries.push_back({.namespace_ = i % 4 == 0   ? std::string("persona:orchestrate")
                                       : i % 4 == 1 ? std::string("workspace:ws")
                                                    : fmt::format("workspace:other{}", i % 50),
                         .kind = "fact",
                         .content = i % 100 == 0 ? fmt::format("note {} the build uses pnpm", i)
                                                 : fmt::format("note {} the module {} keeps its tests near the code",
                                                               i, i % 977),
                         .confidence = std::nullopt,
                         .importance = (i % 10) / 10.0,
                         .pinned = i % 97 == 0,
                         .created_at = i,
                         .updated_at = i,
                         .device_id = "d"});
      // Sequence ranges never overlap: entry 1 covers 10 to 15, entry 2 covers 20 to 25. The 1,000
      // texts that mention pnpm are all reflections, since every multiple of 100 is also a
      // multiple of 20.
      observations.push_back(
          {.workspace_id = "ws",
           .session_id = session,
           .from_seq = i * 10,
           .to_seq = i * 10 + 5,
           .content = i % 100 == 0 ? fmt::format("The session {} switched the build to pnpm workspaces", i)
                                   : fmt::format("The session {} refactored module {} and reran its tests", i, i % 977),
           .model = "m",
           .provider = "p",
           .created_at = i,
           .kind = i % 20 == 0 ? "reflection" : "observation"});
    }
    if (auto ok = fixtures::seed_memory_entries(locked.db(), entries); !ok)
      throw std::runtime_error(ok.error().display());
    if (auto ok = fixtures::seed_observations(locked.db(), observations); !ok)
      throw std::runtime_error(ok.error().display());
  }
  vorlith_agent::memory_hook::SessionDbMemoryHook hook(*db);
  const std::string query = "Please remember: the build uses pnpm";
  // The match expression is built once, outside the timer, for the bare side; the hook is given
  // the raw query on each call.
  const auto terms = vorlith_agent::memory_hook::query_terms(query);
  const std::string match = vorlith_agent::memory_hook::match_expression(terms);
  std::vector<double> hooked, bare;
  // Overwritten in every round, so the report shows the size of the last hook result.
  std::size_t shown = 0;
  for (int round = -10; round < kRecallRounds; ++round) {
    auto through_hook = [&] {
      const double ms = timed_ms([&] { shown = hook.search_memory(query, "ws", "persona:orchestrate").size(); });
      if (round >= 0) hooked.push_back(ms);
    };
    auto by_hand = [&] {
      auto locked = db->lock_connection();
      const double ms = timed_ms([&] {
        // The two statements number their parameters differently: here the limit of 50 is ?2 and
        // the namespaces, a JSON array, are ?3, while the observation search takes the workspace
        // as ?2 and its limit of 2 as ?3.
        bare_query(locked.db(), db_sql::kSearchMemoryEntriesInNamespaces, match, 3,
                   R"(["persona:orchestrate","workspace:ws"])", 2, 50);
        bare_query(locked.db(), db_sql::kSearchObservations, match, 2, "ws", 3, 2);
      });
      if (round >= 0) bare.push_back(ms);
    };
    if (round % 2) {
      through_hook();
      by_hand();
    } else {
      by_hand();
      through_hook();
    }
  }
  const double h = median(hooked), b = median(bare);
  // The entry and observation counts are written out as literals, so they must be changed together
  // with the bound of the seeding loop.
  bench_support::report_ratio_ms("memory_recall", "bare", {h, b}, 1.5,
                                 "\"entries\":100000,\"observations\":100000," +
                                     bench_support::field("messages", static_cast<double>(shown), "%.0f") +
                                     bench_support::field("rounds", kRecallRounds, "%.0f"));
  std::fflush(stdout);
}

}  // namespace

// Failures in the helpers above are thrown, so the scratch directory object is destroyed during
// unwinding before the handler passes the message to fail.
int main() {
  try {
    vorlith_testkit::TempDir scratch("vorlith-bench");
    measure_turns(scratch.path());
    measure_recall(scratch.path());
  } catch (const std::exception& e) {
    bench_support::fail(e.what());
  }
  return 0;
}
