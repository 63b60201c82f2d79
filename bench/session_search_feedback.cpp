// Session search and the feedback summary through the real host binary,
// each beside its floor measured in the same run, alternating rounds,
// medians kept:
// - session_search_messages over 1,000,000 messages with an 8- and a
//   20-character query, beside the search's own statement (the full-text
//   match joined to its message and session rows, with snippets) run bare
//   on the same file plus one empty protocol round trip (host_status);
//   target 1.5x;
// - feedback_summary over 100,000 auto_metric rows, beside its three bare
//   statements on a freshly opened private connection plus one empty round
//   trip; target 1.5x.
// Prints one JSON line per measurement.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

using bench_support::handshake_frame;

namespace fs = std::filesystem;
namespace client = vorlith_host_client;
namespace store = vorlith_persistence::session_db;

// The search comparison runs this many rounds for each query; the summary runs a quarter of it,
// 50.
constexpr int kRounds = 200;
constexpr int kMessages = 1'000'000;
constexpr int kMetrics = 100'000;

using bench_support::fail;

// Times one request from sending to its matching answer, so host work, protocol and JSON parsing
// all count. When rows is given it receives the size of the result: elements of an array, or keys
// of an object. The host_status calls leave it null.
double round_trip_ms(client::HostClient& host, std::string_view method, const nlohmann::json& params,
                     std::size_t* rows = nullptr) {
  return bench_support::timed_ms([&] {
    auto id = host.send_request(method, params, 2'000);
    if (!id) fail("send failed");
    auto response = host.response_for(*id, std::chrono::seconds(30));
    // An answer without an ok member counts as a failure, the same as no answer within the 30
    // seconds.
    if (!response || response->json.value("ok", false) != true)
      fail(fmt::format("{} failed: {}", method, response ? response->payload : "no answer"));
    if (rows) *rows = response->json["result"].size();
  });
}

// Steps `statement` to its end, reading every column, and finalizes it.
void step_to_end(sqlite3* db, sqlite3_stmt* statement) {
  int rc;
  std::size_t bytes = 0;
  // Asking for a column's byte length makes SQLite load the value, and turn a number into text, so
  // the floor pays for fetching every column as well as for finding the rows.
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
    for (int c = 0; c < sqlite3_column_count(statement); ++c) bytes += sqlite3_column_bytes(statement, c);
  // Checked before the finalize, while the connection's message still belongs to the failed step.
  if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
  sqlite3_finalize(statement);
}

// The length is passed along, so the text need not end in a null. The caller owns the statement;
// here step_to_end takes it over and finalizes it.
sqlite3_stmt* prepared(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  return statement;
}

// The search's statement for `query` with the method's default limit (20),
// bound as the store binds it.
void run_search(sqlite3* db, const std::string& query) {
  sqlite3_stmt* statement = prepared(db, db_sql::kSearchMessages);
  // SQLITE_STATIC makes no copy, so query has to outlive the statement. It does, since step_to_end
  // finalizes the statement before this function returns.
  sqlite3_bind_text(statement, 1, query.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(statement, 2, 20);
  step_to_end(db, statement);
}

// The summary's statements since `since`, bound as the store binds them.
void run_summary(sqlite3* db, std::int64_t since) {
  // The score statement runs once for each kind, which with the metrics statement below makes the
  // three of the floor. Each is prepared anew, so preparation is part of the measured time.
  for (const char* kind : {"compaction", "memory_recall"}) {
    sqlite3_stmt* score = prepared(db, db_sql::kFeedbackScore);
    sqlite3_bind_text(score, 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_int64(score, 2, since);
    step_to_end(db, score);
  }
  sqlite3_stmt* metrics = prepared(db, db_sql::kNewestAutoMetrics);
  sqlite3_bind_int64(metrics, 1, since);
  step_to_end(db, metrics);
}

// Opens without the create flag, so the file must already exist. The connection has no mutex and
// must not be used by two threads at once; the caller closes it.
sqlite3* open_private(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    fail("open failed");
  sqlite3_busy_timeout(db, 25);
  sqlite3_exec(db, db_sql::kForeignKeysOn, nullptr, nullptr, nullptr);
  return db;
}

void report(const std::string& name, const bench_support::Sides& sides, double target, std::size_t rows) {
  bench_support::report_ratio_ms(name, "floor", sides, target,
                                 bench_support::field("rows", static_cast<double>(rows), "%.0f"));
}

}  // namespace

int main() {
  // A writable array, because mkdtemp puts the generated name over the X characters in place.
  char root[] = "/tmp/vorlith-bench-search-XXXXXX";
  if (!::mkdtemp(root)) bench_support::fail("no scratch directory");
  const std::string profile = std::string(root) + "/data/profile";
  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  auto started = client::HostClient::start(options);
  if (!started) fail("host did not start");
  client::HostClient& host = *started;
  // The test is the other way round from the calls around it: a true result from write_raw means
  // an error.
  if (host.write_raw(handshake_frame(profile))) fail("handshake write failed");
  auto shaken = host.read_response(std::chrono::seconds(30));
  if (!shaken || shaken->json.value("ok", false) != true) fail("handshake failed");

  const std::string path = profile + "/sessions.db";
  {
    auto db = store::SessionDb::open(path);
    if (!db) fail(db.error().display());
    auto locked = db->lock_connection();
    sqlite3* raw = locked.db();
    // 1,000 sessions of one turn, each keyed by its number, the turn by the
    // same bytes; 1,000,000 messages over them; 100,000 metrics of the
    // seven kinds.
    auto seeded = store::run_in_transaction(raw, store::TransactionKind::Immediate, [&]() -> store::DbResult<void> {
      // Prepared once and reused for all 1,102,001 rows. They live inside the callback, so they
      // are gone by the time it returns.
      store::Statement workspace, session, turn, message, metric;
      // The loop holds pointers so that it prepares the statements declared above. Naming
      // std::pair in the first entry fixes the element type for the braced entries after it.
      for (auto [statement, sql] : {std::pair{&workspace, db_sql::kUpsertWorkspace}, {&session, db_sql::kInsertSession},
                                    {&turn, db_sql::kInsertTurn}, {&message, db_sql::kInsertMessage},
                                    {&metric, db_sql::kInsertFeedbackEvent}})
        if (auto ok = statement->prepare(raw, sql); !ok) return ok;
      // The reset comes before the bind because SQLite refuses new bindings on a statement that
      // was stepped and not reset.
      auto once = [](store::Statement& statement, const auto&... values) -> store::DbResult<void> {
        statement.reset();
        if (auto ok = statement.bind(values...); !ok) return ok;
        if (auto stepped = statement.step(); !stepped) return std::unexpected(stepped.error());
        return {};
      };
      // Writes the number as four digits into the last four of the id's sixteen bytes: 7 gives
      // twelve zero bytes, then 0007. The number must stay below 10,000, as a fifth digit would
      // not fit; the callers use 1 to 1,000.
      auto numbered = [](int i) {
        store::RowId id{};
        const std::string digits = fmt::format("{:04d}", i);
        std::copy(digits.begin(), digits.end(), id.begin() + 12);
        return id;
      };
      // Parents go in first, workspace, session, turn, then messages, so each row refers to rows
      // already there.
      if (auto ok = once(workspace, "w", "W", nullptr, nullptr, "/w", 1, 1); !ok) return ok;
      for (int i = 1; i <= 1'000; ++i) {
        if (auto ok = once(session, numbered(i), "w", nullptr, "vorlithagent", "p", "m", nullptr, i, "d"); !ok)
          return ok;
        if (auto ok = once(turn, numbered(i), numbered(i), 1, 1, 1, nullptr); !ok) return ok;
      }
      // The remainder picks one of the 1,000 sessions, so session 2 gets messages 1, 1,001, 2,001
      // and so on, 1,000 in all. The counter is also the sequence number, unique within a session.
      // Topics repeat every 997 messages: topic042 is in messages 42, 1,039 and on to 999,036,
      // which makes 1,003 matches for either query below.
      for (int i = 1; i <= kMessages; ++i)
        if (auto ok = once(message, store::new_row_id(), numbered(i % 1000 + 1), numbered(i % 1000 + 1), i,
                           i % 2 == 0 ? "user" : "assistant",
                           fmt::format(R"({{"text":"Message {} about topic{:03d} with some ordinary words about )"
                                       R"(builds, tests and the lock file"}})",
                                       i, i % 997),
                           nullptr, i, nullptr);
            !ok)
          return ok;
      static constexpr const char* kKinds[] = {"fork_count_24h",         "avg_summary_chars",
                                               "chat_turn_count_24h",    "routing_parity_rate",
                                               "memory_recall_hit_rate", "compaction_trigger_rate",
                                               "memory_recall_queries_window"};
      // The divisor must equal the number of entries in kKinds. Row 1 takes the second kind and
      // row 7 the first, so each kind gets 14,285 or 14,286 rows.
      for (int i = 1; i <= kMetrics; ++i)
        if (auto ok = once(metric, store::new_row_id(), "auto_metric", nullptr, nullptr, nullptr, nullptr,
                           fmt::format(R"({{"kind":"{}","value":0.5}})", kKinds[i % 7]), i, "d");
            !ok)
          return ok;
      return {};
    });
    if (!seeded) fail(seeded.error().display());
  }

  // Opened after the block above has released the store's connection, and kept for both queries,
  // so its page cache carries over from round to round.
  sqlite3* shared = open_private(path);
  // The floor: the search's own statement run bare.
  for (const std::string query : {"topic042", "\"topic042 with some\""}) {
    std::size_t rows = 0;
    auto sides = bench_support::alternate(
        kRounds, [&] { return round_trip_ms(host, "session_search_messages", {{"query", query}}, &rows); },
        [&] {
          return bench_support::timed_ms([&] { run_search(shared, query); }) +
                 round_trip_ms(host, "host_status", nlohmann::json::object());
        },
        5);
    // The size in the name counts the quotation marks: topic042 has 8 characters, and the phrase
    // has 18 plus its two quotes, 20.
    report(fmt::format("session_search_messages_{}_chars", query.size()), sides, 1.5, rows);
  }
  sqlite3_close_v2(shared);

  std::size_t metrics = 0;
  auto summary = bench_support::alternate(
      kRounds / 4,
      [&] {
        // Written out instead of using round_trip_ms, which would report the number of keys in the
        // result and not the number of auto_metrics entries.
        return bench_support::timed_ms([&] {
          auto id = host.send_request("feedback_summary", {{"sinceMs", 0}}, 2'000);
          // A failed send becomes an empty response, so the one check below covers both cases.
          auto response = id ? host.response_for(*id, std::chrono::seconds(30)) : std::nullopt;
          if (!response || response->json.value("ok", false) != true) fail("feedback_summary failed");
          metrics = response->json["result"]["auto_metrics"].size();
        });
      },
      [&] {
        // Opening and closing are inside the timing, so every round starts with an empty page
        // cache and reads the schema again. The 0 must match sinceMs above for both sides to cover
        // the same rows.
        return bench_support::timed_ms([&] {
                 sqlite3* db = open_private(path);
                 run_summary(db, 0);
                 sqlite3_close_v2(db);
               }) +
               round_trip_ms(host, "host_status", nlohmann::json::object());
      },
      2);
  report("feedback_summary_100k_metrics", summary, 1.5, metrics);

  // Ending the host's input comes before the wait, and the directory is removed only after that,
  // when the host has had up to a minute to finish with its files.
  host.close_stdin();
  host.wait_exit(std::chrono::minutes(1));
  std::error_code ec;
  // With the error code passed in, a failed removal does not throw after the results are printed.
  fs::remove_all(root, ec);
  return 0;
}
