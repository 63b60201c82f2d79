// The routing delivery and session history commands through the built host,
// each beside the store calls it makes, run bare on a handle of this
// program's own on the same file, alternating and keeping medians:
// - routing_claim_deliveries (limit 20) over 10,000 pending deliveries on
//   1,000 targets with 5% held, beside the bare claim plus one host_status
//   round trip (target: within 1.3x); after every claim, of either side, the
//   leased rows are put back untimed on a third connection, so every claim
//   meets the same rows and neither side's page cache outlives the reset;
// - fork_session of a 10,000-message session, beside the bare fork, the read
//   of the new session and the count of its messages (target: within 1.3x).
// Prints the claim's selection plan, then one JSON line per measurement.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/fixtures/routing_delivery.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/messages.hpp"
#include "vorlith_persistence/session_db/routing_delivery.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace {

namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;
using bench_support::invoke;
using bench_support::report_ms;
using bench_support::Sides;
using bench_support::timed_ms;

constexpr int kDeliveries = 10'000;
constexpr int kTargets = 1'000;
constexpr int kMessages = 10'000;

using bench_support::fail;

using Host = bench_support::BenchHost;

// 10 deliveries on each of 1,000 targets; every 20th delivery is held.
void seed_deliveries(const sdb::SessionDb& db) {
  sdb::WorkspaceRecord workspace{"no-project", "No Project", "", std::nullopt, std::nullopt, 1, 1};
  if (!sdb::upsert_workspace(db, workspace)) fail("workspace");
  for (int i = 0; i < kDeliveries; ++i) {
    sdb::NewRoutingDelivery d;
    d.workspace_id = "no-project";
    d.connection_id = "conn-" + std::to_string(i % 50);
    d.source_tile_id = "source";
    d.source_incarnation = "inc-s";
    d.source_digest = std::string(64, 'a');
    d.target_tile_id = "target-" + std::to_string(i % kTargets);
    d.target_incarnation = "inc-t";
    d.target_agent_type = "claude";
    d.idempotency_key = "key-" + std::to_string(i);
    d.payload_text = "prompt " + std::to_string(i);
    if (!sdb::enqueue_routing_delivery(db, d)) fail("enqueue");
  }
  // The store holds a delivery only after a claim and a dispatch, which
  // would leave attempts and fences behind: the fixture holds them outright.
  std::vector<std::string> held;
  for (int i = 0; i < kDeliveries; i += 20) held.push_back("key-" + std::to_string(i));
  auto locked = db.lock_connection();
  if (auto ok = sdb::fixtures::hold_routing_deliveries(locked.db(), held, "held"); !ok)
    fail("hold: " + ok.error().display());
}

// The per-round reset: the claimed deliveries pending again as if never
// claimed, which no store operation does. On a connection of its own, so
// that neither side's connection keeps its page cache across the reset
// while the other loses it.
class LeaseReset {
 public:
  explicit LeaseReset(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("reset connection");
    sqlite3_busy_timeout(db_, 60'000);
  }
  ~LeaseReset() { sqlite3_close_v2(db_); }
  void operator()() {
    if (auto ok = sdb::fixtures::reset_leased_routing_deliveries(db_); !ok) fail("reset: " + ok.error().display());
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string claim_plan(const sdb::SessionDb& db) {
  auto locked = db.lock_connection();
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN " + std::string(sdb::statements::kRoutingDueSelection);
  if (sqlite3_prepare_v2(locked.db(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail("plan");
  std::string plan;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (!plan.empty()) plan += " | ";
    plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
  }
  sqlite3_finalize(statement);
  return plan;
}

// The claim beside its bare form, and beside them what any command on a
// backend worker costs before it does anything (list_personas, against a
// host_status round trip): the floor that the bare side, run on this warm
// thread, does not pay.
struct ClaimFigures {
  Sides sides;
  bench_support::WorkerStart worker;
};

ClaimFigures claims(Host& host, const sdb::SessionDb& db, LeaseReset& put_back_leases) {
  const json args = invoke("routing_claim_deliveries", {{"leaseOwner", "bench"}, {"limit", 20}, {"leaseMs", 60'000}});
  auto ours = [&] {
    double ms = timed_ms([&] {
      auto answer = host.round_trip("backend_invoke", args);
      if (answer.find(R"("ok":true)") == std::string::npos || answer.find("\"leased\"") == std::string::npos)
        fail("claim: " + answer.substr(0, 300));
    });
    put_back_leases();
    return ms;
  };
  auto baseline = [&] {
    double ms = timed_ms([&] {
      auto claimed = sdb::claim_routing_deliveries(db, "bench", 20, 60'000);
      if (!claimed || claimed->size() != 20) fail("bare claim");
      host.round_trip("host_status", json::object());
    });
    put_back_leases();
    return ms;
  };
  const json personas = invoke("list_personas", json::object());
  auto worker = [&] {
    return timed_ms([&] {
      auto answer = host.round_trip("backend_invoke", personas);
      if (answer.find("\"orchestrate\"") == std::string::npos) fail("list_personas: " + answer.substr(0, 300));
    });
  };
  auto status_trip = [&] { return timed_ms([&] { host.round_trip("host_status", json::object()); }); };
  const auto m = bench_support::rotate(41, {ours, baseline, worker, status_trip}, 3);
  return {{m[0], m[1]}, {m[2], m[3]}};
}

Sides forks(Host& host, const sdb::SessionDb& db) {
  sdb::WorkspaceRecord workspace{"ws-bench", "bench", "", std::nullopt, std::nullopt, 1, 1};
  if (!sdb::upsert_workspace(db, workspace)) fail("workspace");
  auto session = sdb::ensure_session(db, {"ws-bench", "tile", "claude", "anthropic", "model", std::nullopt},
                                     std::nullopt, std::nullopt);
  if (!session) fail("session");
  for (int i = 1; i <= kMessages; ++i) {
    sdb::NewMessage m;
    m.session_id = *session;
    m.role = i % 2 ? "user" : "assistant";
    m.content_json = json{{"text", "message number " + std::to_string(i) + " of the long session"}}.dump();
    if (!sdb::append_message(db, m, std::nullopt)) fail("message");
  }
  const std::string parent = vorlith_core::hex_lower(*session);
  const json args = invoke("fork_session", {{"parentSessionId", parent}, {"parentSeq", kMessages}});
  auto ours = [&] {
    return timed_ms([&] {
      auto answer = host.round_trip("backend_invoke", args);
      if (answer.find(R"("copied_message_count":10000)") == std::string::npos) fail("fork: " + answer.substr(0, 300));
    });
  };
  auto baseline = [&] {
    return timed_ms([&] {
      auto child = sdb::fork_session(db, parent, kMessages, std::nullopt);
      if (!child) fail("bare fork");
      auto read = sdb::get_session(db, *child);
      auto count = sdb::count_messages(db, *child);
      if (!read || !count || *count != kMessages) fail("bare fork read");
    });
  };
  return bench_support::alternate(11, ours, baseline, 1);
}

}  // namespace

int main() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vorlith-bench-delivery-history-" + std::to_string(::getpid()));
  const std::string data_root = (dir / "data" / "profile").string();
  std::filesystem::create_directories(data_root);
  {
    Host host("backend_delivery_history", data_root);
    auto db = sdb::SessionDb::open(data_root + "/sessions.db");
    if (!db) fail("open: " + db.error().display());
    seed_deliveries(*db);
    const std::string plan = claim_plan(*db);
    LeaseReset reset(data_root + "/sessions.db");
    const auto claim = claims(host, *db, reset);
    report_ms("routing_claim_deliveries_20_of_10000", "bare claim plus host_status", claim.sides, 1.3,
              "\"deliveries\":10000,\"targets\":1000,\"held_percent\":5," +
                  bench_support::field("claim_selection_plan", plan) +
                  bench_support::worker_start_fields(claim.worker, claim.sides));
    report_ms("fork_session_10000_messages", "bare fork, session read and message count", forks(host, *db), 1.3,
              "\"messages\":10000,");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
