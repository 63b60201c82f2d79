// Routing delivery ledger throughput: 10,000 deliveries enqueued over 100
// target terminals, then drained by a delivery loop that claims 20 at a
// time and ends each claimed delivery (cancelled, which releases the
// target's queue without a receipt).
//
// Before every claim the same run measures the claim's main statement, the
// selection of due deliveries, run alone as plain SQLite calls on the
// ledger's own connection (so both sides share one page cache) over the
// same rows. Every other batch is claimed by the same transaction written
// as plain SQLite calls (expiry, selection, one prepared lease update and
// read-back for all rows, commit), which shows what the ledger adds to the
// work SQLite must do anyway. Claims are compared by their medians (a
// checkpoint's sync lands on whichever commit crosses it); the target is a
// claim at most 3x the bare selection. One JSON line per measurement.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "vorlith_persistence/session_db/routing_delivery.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using Clock = std::chrono::steady_clock;

constexpr int kDeliveries = 10'000;
constexpr int kTargets = 100;
constexpr std::uint64_t kBatch = 20;
constexpr double kTarget = 3.0;

using bench_support::fail;

using Scratch = bench_support::ScratchDir;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> raw_due(sqlite3* db, std::int64_t now) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, db_sql::kRoutingDueSelection, -1, &statement, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  sqlite3_bind_int64(statement, 1, now);
  sqlite3_bind_int64(statement, 2, static_cast<std::int64_t>(kBatch));
  std::vector<std::string> ids;
  while (sqlite3_step(statement) == SQLITE_ROW)
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  return ids;
}

// The claim transaction as plain SQLite calls, begun and committed by the
// database kit; the ids it leased.
std::vector<std::string> raw_claim(sqlite3* db, std::int64_t now, std::int64_t lease_until) {
  std::vector<std::string> ids;
  std::size_t bytes = 0;
  auto claimed = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    sqlite3_stmt* expire = nullptr;
    sqlite3_prepare_v2(db, db_sql::kExpireDeliveryLeases, -1, &expire, nullptr);
    sqlite3_bind_int64(expire, 1, now);
    if (sqlite3_step(expire) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_finalize(expire);
    ids = raw_due(db, now);
    sqlite3_stmt* lease = nullptr;
    sqlite3_prepare_v2(db, db_sql::kLeaseDelivery, -1, &lease, nullptr);
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, db_sql::kLoadRoutingDelivery, -1, &read, nullptr);
    for (const auto& id : ids) {
      sqlite3_bind_text(lease, 1, id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(lease, 2, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_int64(lease, 3, lease_until);
      sqlite3_bind_int64(lease, 4, now);
      if (sqlite3_step(lease) != SQLITE_DONE || sqlite3_changes(db) != 1) fail("raw lease");
      sqlite3_reset(lease);
      sqlite3_bind_text(read, 1, id.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(read) != SQLITE_ROW) fail("raw read-back");
      for (int c = 0; c < sqlite3_column_count(read); ++c)
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(read, c));
      sqlite3_reset(read);
    }
    sqlite3_finalize(lease);
    sqlite3_finalize(read);
    return {};
  });
  if (!claimed) fail(claimed.error().display());
  if (bytes == 0 && !ids.empty()) fail("raw read-back was empty");
  return ids;
}

using bench_support::median;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  Scratch scratch;
  auto opened = SessionDb::open(scratch.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  if (!upsert_workspace(db, {"ws", "ws", "/ws", std::nullopt, std::nullopt, 1, 1}))
    fail("workspace row");

  const std::string digest(64, 'a');
  auto start = Clock::now();
  for (int i = 0; i < kDeliveries; ++i) {
    NewRoutingDelivery d;
    d.workspace_id = "ws";
    d.connection_id = fmt::format("conn-{}", i % kTargets);
    d.source_tile_id = "source";
    d.source_incarnation = "source-gen";
    d.source_output_revision = i;
    d.source_digest = digest;
    d.target_tile_id = fmt::format("target-{}", i % kTargets);
    d.target_incarnation = "gen-1";
    d.target_agent_type = "claude";
    d.idempotency_key = fmt::format("key-{}", i);
    d.payload_text = fmt::format("prompt number {} for its target", i);
    if (auto enqueued = enqueue_routing_delivery(db, d); !enqueued) fail(enqueued.error().display());
  }
  const double enqueue_s = seconds_since(start);
  // Throughputs are shown, not judged; the claim below is.
  bench_support::report_untargeted("enqueue_routing_delivery", kDeliveries / enqueue_s, "per_second", "", 0,
                                   bench_support::field("deliveries", kDeliveries, "%.0f") +
                                       bench_support::field("targets", kTargets, "%.0f") +
                                       bench_support::field("seconds", enqueue_s));
  std::fflush(stdout);


  constexpr std::int64_t kLeaseMs = 60'000;
  std::vector<double> claim_us, select_us, raw_claim_us;
  double claim_total = 0, finish_total = 0;
  int claimed_total = 0, claims = 0, claimed_by_ledger = 0;
  const RoutingDeliveryFinish cancelled{RoutingDeliveryFinish::Cancelled{"drained by the benchmark"}};
  for (int batch = 0;; ++batch) {
    const std::int64_t now = unix_time_ms();
    auto t0 = Clock::now();
    const std::size_t due = raw_due(db.lock_connection().db(), now).size();
    select_us.push_back(micros_since(t0));
    if (due == 0) break;

    std::vector<std::string> ids;
    if (batch % 2 == 0) {
      auto t1 = Clock::now();
      auto claimed = claim_routing_deliveries(db, "bench", kBatch, kLeaseMs, now);
      const double c = micros_since(t1);
      if (!claimed) fail(claimed.error().display());
      claim_us.push_back(c);
      claim_total += c;
      ++claims;
      claimed_by_ledger += static_cast<int>(claimed->size());
      for (const auto& d : *claimed) ids.push_back(d.id);
    } else {
      auto t1 = Clock::now();
      ids = raw_claim(db.lock_connection().db(), now, now + kLeaseMs);
      raw_claim_us.push_back(micros_since(t1));
    }
    if (ids.size() != due) fail("the claim and its selection disagree");
    claimed_total += static_cast<int>(ids.size());

    auto t2 = Clock::now();
    for (const auto& id : ids)
      if (auto done = finish_routing_delivery(db, id, "bench", cancelled, now); !done) fail(done.error().display());
    finish_total += micros_since(t2);
  }
  if (claimed_total != kDeliveries) fail(fmt::format("drained {} of {}", claimed_total, kDeliveries));

  const double claim_median = median(claim_us), select_median = median(select_us);
  const double raw_claim_median = median(raw_claim_us);
  const double ratio = claim_median / select_median;
  const bool ok = ratio <= kTarget;
  bench_support::report_us(
      "claim_routing_deliveries(20)", "due selection alone (raw SQLite)", {claim_median / 1000, select_median / 1000},
      kTarget,
      bench_support::field("claims", claims, "%.0f") + bench_support::field("deliveries", claimed_by_ledger, "%.0f") +
          bench_support::field("claims_per_second", claims / (claim_total / 1e6), "%.0f") +
          bench_support::field("deliveries_per_second", claimed_by_ledger / (claim_total / 1e6), "%.0f"));
  bench_support::report_untargeted("claim_routing_deliveries(20)", claim_median, "us",
                                   "the same claim transaction as raw SQLite", raw_claim_median);
  bench_support::report_untargeted("finish_routing_delivery cancelled", claimed_total / (finish_total / 1e6),
                                   "per_second", "", 0, bench_support::field("finishes", claimed_total, "%.0f"));
  return ok ? 0 : 1;
}
