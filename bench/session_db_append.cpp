// Session database write costs, each beside a plain baseline measured in the
// same run:
//
// - `append_message` (a message and its event envelope in one
//   transaction, the next numbers read inside it) from 1, 4 and 8 threads,
//   100,000 messages in all per run, beside raw SQLite doing the same two
//   reads and two inserts per message, one transaction per message (begun
//   and committed by the database kit), on one connection behind one mutex
//   with statements prepared once. Both write the same schema, full-text
//   trigger included. Target ratio: at most 2.
// - The first open of a fresh database (directories, the final schema,
//   the device id). Target: median under 50 ms.
//
// One JSON line per measurement; the exit status is 1 when a target is missed.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100'000;
constexpr int kOpens = 25;

using bench_support::fail;

using Scratch = bench_support::ScratchDir;

RowId session_id(int thread) {
  RowId id{};
  id[15] = static_cast<std::uint8_t>(thread + 1);
  return id;
}

std::string content(int thread, int i) {
  return "{\"text\":\"message " + std::to_string(i) + " of writer " + std::to_string(thread) +
         ": a sentence long enough to look like chat\"}";
}

// A fresh database with one workspace and one session per writer.
SessionDb fresh_database(const fs::path& dir, int writers) {
  auto db = SessionDb::open(dir / "sessions.db");
  if (!db) fail("open: " + db.error().display());
  if (auto ok = upsert_workspace(*db, {"w", "w", "/w", std::nullopt, std::nullopt, 1, 1}); !ok)
    fail("seed: " + ok.error().display());
  const SessionSpec spec{"w", std::nullopt, "chat", "p", "m", std::nullopt};
  for (int t = 0; t < writers; ++t)
    if (auto ok = ensure_session(*db, spec, std::nullopt, vorlith_core::hex_lower(session_id(t))); !ok)
      fail("seed: " + ok.error().display());
  return std::move(*db);
}

// Runs `body(thread, i)` for kMessages messages split over `threads`
// threads and returns messages per second.
double run_writers(int threads, const std::function<void(int, int)>& body) {
  std::vector<vorlith_platform::ThreadHandle> handles;
  std::latch ready(threads);
  std::latch go(1);
  const int each = kMessages / threads;
  for (int t = 0; t < threads; ++t) {
    auto spawned = vorlith_platform::spawn_named_thread("bench-writer", [&, t] {
      ready.count_down();
      go.wait();
      for (int i = 0; i < each; ++i) body(t, i);
    });
    if (!spawned) fail("spawn");
    handles.push_back(std::move(*spawned));
  }
  ready.wait();
  const auto start = Clock::now();
  go.count_down();
  for (auto& h : handles) h.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return each * threads / seconds;
}

double ours(const fs::path& dir, int threads) {
  SessionDb db = fresh_database(dir, threads);
  std::atomic<bool> failed{false};
  double rate = run_writers(threads, [&](int t, int i) {
    NewMessage m;
    m.session_id = session_id(t);
    m.role = "user";
    m.content_json = content(t, i);
    if (!append_message(db, m, std::nullopt)) failed = true;
  });
  if (failed) fail("append_message failed");
  return rate;
}

struct RawStatement {
  RawStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      fail(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  ~RawStatement() { sqlite3_finalize(s); }
  sqlite3_stmt* s = nullptr;
};

void step_done(sqlite3* db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(std::string("step: ") + sqlite3_errmsg(db));
  sqlite3_reset(s);
}

std::int64_t step_number(sqlite3* db, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_ROW) fail(std::string("step: ") + sqlite3_errmsg(db));
  std::int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return n;
}

// The same rows through the C interface: the same payload and checksum, the
// same next-number reads, one transaction per message.
double raw(const fs::path& dir, int threads) {
  { fresh_database(dir, threads); }  // the same schema and seed, then closed
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "sessions.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    fail("raw open");
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_exec(db, db_sql::kConnectionPragmas, nullptr, nullptr, nullptr);
  double rate = 0;
  {
    RawStatement workspace(db, db_sql::kSessionWorkspace);
    RawStatement next_envelope(db, db_sql::kNextWorkspaceSeq);
    RawStatement envelope(db, db_sql::kInsertEnvelope);
    RawStatement next_seq(db, db_sql::kNextMessageSeq);
    RawStatement message(db, db_sql::kInsertMessage);
    std::mutex mutex;
    rate = run_writers(threads, [&](int t, int i) {
      const RowId session = session_id(t);
      const std::string text = content(t, i);
      const std::int64_t now = unix_time_ms();
      std::string payload = "{\"client_message_id\":null,\"content_json\":\"";
      for (char c : text) {
        if (c == '"' || c == '\\') payload += '\\';
        payload += c;
      }
      payload += "\",\"created_at\":" + std::to_string(now) + ",\"role\":\"user\",\"session_id\":\"" +
                 vorlith_core::hex_lower(session) + "\",\"turn_id\":null}";
      const RowId message_id = new_row_id();

      std::lock_guard lock(mutex);
      auto appended = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
        sqlite3_bind_blob(workspace.s, 1, session.data(), 16, SQLITE_STATIC);
        if (sqlite3_step(workspace.s) != SQLITE_ROW) fail("raw workspace");
        const std::string workspace_id = reinterpret_cast<const char*>(sqlite3_column_text(workspace.s, 0));
        sqlite3_reset(workspace.s);
        sqlite3_bind_text(next_envelope.s, 1, workspace_id.c_str(), -1, SQLITE_STATIC);
        const std::int64_t workspace_seq = step_number(db, next_envelope.s);
        const RowId envelope_id = new_row_id();
        const std::string checksum = vorlith_core::sha256_hex(payload);
        sqlite3_bind_blob(envelope.s, 1, envelope_id.data(), 16, SQLITE_STATIC);
        sqlite3_bind_text(envelope.s, 2, workspace_id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(envelope.s, 3, workspace_seq);
        sqlite3_bind_text(envelope.s, 4, "device", -1, SQLITE_STATIC);
        sqlite3_bind_text(envelope.s, 5, "message_appended", -1, SQLITE_STATIC);
        sqlite3_bind_text(envelope.s, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        sqlite3_bind_int64(envelope.s, 7, now);
        sqlite3_bind_text(envelope.s, 8, checksum.data(), static_cast<int>(checksum.size()), SQLITE_STATIC);
        step_done(db, envelope.s);
        sqlite3_bind_blob(next_seq.s, 1, session.data(), 16, SQLITE_STATIC);
        const std::int64_t seq = step_number(db, next_seq.s);
        sqlite3_bind_blob(message.s, 1, message_id.data(), 16, SQLITE_STATIC);
        sqlite3_bind_blob(message.s, 2, session.data(), 16, SQLITE_STATIC);
        sqlite3_bind_null(message.s, 3);
        sqlite3_bind_int64(message.s, 4, seq);
        sqlite3_bind_text(message.s, 5, "user", -1, SQLITE_STATIC);
        sqlite3_bind_text(message.s, 6, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_bind_null(message.s, 7);
        sqlite3_bind_int64(message.s, 8, now);
        sqlite3_bind_null(message.s, 9);
        step_done(db, message.s);
        return {};
      });
      if (!appended) fail("raw append: " + appended.error().display());
    });
  }
  sqlite3_close_v2(db);
  return rate;
}

using bench_support::median;

}  // namespace

int main() {
  bool ok = true;

  std::vector<double> opens;
  for (int i = 0; i < kOpens; ++i) {
    Scratch scratch;
    const auto start = Clock::now();
    auto db = SessionDb::open(scratch.base / "profile" / "sessions.db");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!db) fail("open: " + db.error().display());
    opens.push_back(ms);
  }
  const double open_ms = median(opens);
  const bool open_ok = open_ms < 50.0;
  ok &= open_ok;
  bench_support::print_result(
      {.benchmark = "first open of a fresh database",
       .figure = open_ms,
       .unit = "ms",
       .target = bench_support::Target::at_most(50),
       .floor = "",
       .floor_figure = 0,
       .fields = bench_support::field("migrations", kSchemaVersion, "%.0f") +
                 bench_support::field("runs", kOpens, "%.0f") +
                 bench_support::field("max_ms", *std::max_element(opens.begin(), opens.end()), "%.2f")});
  std::fflush(stdout);

  for (int threads : {1, 4, 8}) {
    double ours_rate = 0, raw_rate = 0;
    // Alternate which side runs first, so neither always meets a warmer disk.
    Scratch a, b;
    if (threads != 4) {
      ours_rate = ours(a.base, threads);
      raw_rate = raw(b.base, threads);
    } else {
      raw_rate = raw(b.base, threads);
      ours_rate = ours(a.base, threads);
    }
    const double ratio = raw_rate / ours_rate;
    const bool within = ratio <= 2.0;
    ok &= within;
    // The raw rate may be at most twice ours.
    bench_support::print_result({.benchmark = "append_message",
                                 .figure = ours_rate,
                                 .unit = "messages_per_s",
                                 .target = bench_support::Target::ratio_at_least(0.5),
                                 .floor = "raw sqlite, one transaction per message",
                                 .floor_figure = raw_rate,
                                 .fields = bench_support::field("threads", threads, "%.0f") +
                                           bench_support::field("messages", kMessages, "%.0f")});
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
