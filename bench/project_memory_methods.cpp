// Project Memory methods through the real host binary, each request beside
// its floor measured in the same run: the same statements on a freshly
// opened private connection (what a worker opens for every request) plus
// one empty protocol round trip (host_status). Measured for list_entries
// (limit 100, over 100 entries) and candidate_counts (the stale sweep and
// the grouped count over 200 candidates), alternating rounds, medians kept;
// the target is within 2x of the floor. Then the throughput of list_entries
// requests kept two in flight, the family's two workers. Prints one JSON
// line per measurement.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_persistence/session_db/fixtures/memory.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

using bench_support::handshake_frame;

namespace fs = std::filesystem;
namespace client = vorlith_host_client;
namespace store = vorlith_persistence::session_db;
namespace fixtures = vorlith_persistence::session_db::fixtures;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 400;
constexpr int kThroughputRequests = 4'000;
constexpr int kEntries = 100;
constexpr int kCandidates = 200;
const std::string kNamespace = "workspace:bench";

using bench_support::fail;

// One request and the wait for its answer.
double round_trip_ms(client::HostClient& host, std::string_view method, const nlohmann::json& params) {
  return bench_support::timed_ms([&] {
    auto id = host.send_request(method, params, 2'000);
    if (!id) fail("send failed");
    auto response = host.response_for(*id, std::chrono::seconds(30));
    if (!response || response->json.value("ok", false) != true) fail(fmt::format("{} failed", method));
  });
}

// The floor's statements, run on a connection opened for them, as a
// worker opens one, and every value of every row read.
// One statement of a floor and what it is bound to, in order from ?1.
struct FloorStatement {
  std::string_view sql;
  std::vector<std::variant<std::string, std::int64_t>> values;
};

void floor_statements(const std::string& path, const std::vector<FloorStatement>& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    fail("open failed");
  sqlite3_busy_timeout(db, 25);
  sqlite3_exec(db, db_sql::kForeignKeysOn, nullptr, nullptr, nullptr);
  std::size_t bytes = 0;
  for (const auto& floor : sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, floor.sql.data(), static_cast<int>(floor.sql.size()), &statement, nullptr) != SQLITE_OK)
      fail(sqlite3_errmsg(db));
    for (std::size_t i = 0; i < floor.values.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (const auto* text = std::get_if<std::string>(&floor.values[i]))
        sqlite3_bind_text(statement, at, text->c_str(), -1, SQLITE_STATIC);
      else
        sqlite3_bind_int64(statement, at, std::get<std::int64_t>(floor.values[i]));
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(statement); ++i) bytes += sqlite3_column_bytes(statement, i);
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  if (bytes == 0) fail("floor read nothing");
}

void report(const char* name, const bench_support::Sides& sides) {
  bench_support::report_ratio_ms(name, "private_connection_statements_and_host_status", sides, 2.0);
}

}  // namespace

int main() {
  char root[] = "/tmp/vorlith-bench-memory-XXXXXX";
  if (!::mkdtemp(root)) bench_support::fail("no scratch directory");
  const std::string profile = std::string(root) + "/data/profile";

  client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = client::StderrMode::Discard;
  auto started = client::HostClient::start(options);
  if (!started) fail("host did not start");
  client::HostClient& host = *started;
  if (host.write_raw(handshake_frame(profile))) fail("handshake write failed");
  auto shaken = host.read_response(std::chrono::seconds(30));
  if (!shaken || shaken->json.value("ok", false) != true) fail("handshake failed");

  // Seeded beside the host, through the store's own handle.
  const std::string path = profile + "/sessions.db";
  {
    auto db = store::SessionDb::open(path);
    if (!db) fail(db.error().display());
    auto locked = db->lock_connection();
    // Entries, a tenth of them pinned, with no source candidate: a state no
    // store operation writes.
    std::vector<fixtures::MemoryEntrySeed> entries;
    for (int i = 0; i < kEntries; ++i)
      entries.push_back({.namespace_ = kNamespace,
                         .kind = "fact",
                         .content = fmt::format("The build of module {} runs with pnpm and its tests with vitest; keep "
                                                "the lock file committed.",
                                                i),
                         .confidence = std::nullopt,
                         .importance = 0.5,
                         .pinned = i % 10 == 0,
                         .created_at = 1'700'000'000'000 + i,
                         .updated_at = 1'700'000'000'000 + i,
                         .device_id = "bench"});
    if (auto ok = fixtures::seed_memory_entries(locked.db(), entries); !ok) fail(ok.error().display());
    // The candidates through the store's own insert: no workspace, source
    // or review.
    auto seed_candidates = [&]() -> store::DbResult<void> {
      store::Statement candidate;
      if (auto ok = candidate.prepare(locked.db(), db_sql::kInsertCandidate); !ok) return ok;
      for (int i = 0; i < kCandidates; ++i) {
        candidate.reset();
        const std::int64_t now = store::unix_time_ms();
        if (auto ok = candidate.bind(store::new_row_id(), nullptr, kNamespace, fmt::format("candidate {}", i),
                                     "fact", 0.5, 0.6, i % 4 == 0 ? "approved" : "pending", "agent_remember", nullptr,
                                     nullptr, nullptr, nullptr, fmt::format("h{}", i), nullptr, now, nullptr, "bench");
            !ok)
          return ok;
        if (auto stepped = candidate.step(); !stepped) return std::unexpected(stepped.error());
      }
      return {};
    };
    if (auto seeded = store::run_in_transaction(locked.db(), store::TransactionKind::Immediate, seed_candidates);
        !seeded)
      fail(seeded.error().display());
  }

  const nlohmann::json list_params{{"namespace", kNamespace}, {"limit", 100}};
  const nlohmann::json count_params{{"namespace", kNamespace}};
  const std::vector<FloorStatement> list_sql = {{db_sql::kListMemoryEntries, {kNamespace, std::int64_t{100}}}};
  const std::vector<FloorStatement> count_sql = {
      {db_sql::kArchiveStaleCandidates,
       {store::unix_time_ms(), store::unix_time_ms() - store::kMemoryCandidateStaleMs}},
      {db_sql::kCandidateStatusCounts, {kNamespace}}};

  auto floor_with_status = [&](const std::vector<FloorStatement>& sql) {
    return [&host, &path, &sql] {
      return bench_support::timed_ms([&] { floor_statements(path, sql); }) +
             round_trip_ms(host, "host_status", nlohmann::json::object());
    };
  };
  report("project_memory_list_entries_round_trip",
         bench_support::alternate(
             kRounds, [&] { return round_trip_ms(host, "project_memory_list_entries", list_params); },
             floor_with_status(list_sql), 20));
  report("project_memory_candidate_counts_round_trip",
         bench_support::alternate(
             kRounds, [&] { return round_trip_ms(host, "project_memory_candidate_counts", count_params); },
             floor_with_status(count_sql), 20));

  // Two requests in flight at all times: the family's two workers busy.
  std::vector<std::string> in_flight;
  int sent = 0, answered = 0, refused = 0;
  const auto start = Clock::now();
  while (answered < kThroughputRequests) {
    while (sent < kThroughputRequests && in_flight.size() < 2) {
      auto id = host.send_request("project_memory_list_entries", list_params, 2'000);
      if (!id) fail("send failed");
      in_flight.push_back(*id);
      ++sent;
    }
    auto response = host.response_for(in_flight.front(), std::chrono::seconds(30));
    if (!response) fail("no answer");
    // The reap of a finished worker happens before the next request; one
    // that just answered may still be counted, so a refusal is sent again.
    if (response->json.value("ok", false) != true) ++refused, --sent;
    else ++answered;
    in_flight.erase(in_flight.begin());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The throughput was never given a target.
  bench_support::report_untargeted("project_memory_list_entries_two_workers", answered / seconds, "requests_per_second",
                                   "", 0, bench_support::field("busy_refusals", refused, "%.0f"));

  host.close_stdin();
  host.wait_exit(std::chrono::minutes(1));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
