// Applying a parent's wake decision and renewing a job lease, each beside
// the least work it could do instead.
//
// A five-action decision on a five-stage flow run (a retry of the first
// stage, whose three done consumers with frozen inputs are invalidated and
// rebuilt; a follow-up for the last stage; three questions) is validated
// and applied inside an immediate transaction and rolled back, beside the very
// statements it runs (recorded once from the connection's statement trace,
// with their bound values written in) run bare the same way. The target is
// at most 2x.
//
// renew_job_lease of a leased launch job is timed beside its bare UPDATE
// on the connection's cached statement, both in autocommit. The target is
// at most 1.3x.
//
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/supervisor_decision.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/fixtures/launch_states.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/queue/job_leases.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/wake/wake_decisions.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using bench_support::flow_contract_of;
using bench_support::flow_stage;
using bench_support::run;
using vorlith_core::types::SupervisorAction;

constexpr int kRounds = 41;
constexpr int kDecisionsPerSample = 10;
constexpr int kRenewalsPerSample = 200;

using bench_support::fail;

void check(const DbResult<void>& done, const std::string& what) {
  if (!done) fail(what + ": " + done.error().display());
}

// Runs `body` in an immediate transaction that is rolled back.
template <class Body>
void rolled_back(sqlite3* db, Body&& body) {
  check(run_in_transaction(db, TransactionKind::Immediate,
                           [&]() -> DbResult<TransactionEnd> {
                             body();
                             return TransactionEnd::Rollback;
                           }),
        "rolled-back transaction");
}

// plan; build, test and review on it; ship on those three.
flow_contract::FlowGraphContract fan() {
  return flow_contract_of({flow_stage("plan", {}, std::nullopt), flow_stage("build", {"plan"}, "plan"),
                           flow_stage("test", {"plan"}, "plan"), flow_stage("review", {"plan"}, "plan"),
                           flow_stage("ship", {"build", "test", "review"}, "build")});
}

void create_run(const SessionDb& db) {
  bench_support::create_flow_run(db, fan());
  auto locked = db.lock_connection();
  sqlite3* connection = locked.db();
  // The first four stages done, their launches complete: the store gets there only through their dispatches and
  // validations, which the decision does not measure.
  for (const char* fork : {"f0", "f1", "f2", "f3"}) check(fixtures::mark_fork_done(connection, "r", fork), fork);
  // The three consumers of the first stage ran on inputs frozen for them.
  const std::string manifest = "{}";
  for (int k = 1; k <= 3; ++k) {
    auto n = std::to_string(k);
    run(connection, supervisor_sql::kInsertFlowInputs, "r", "f" + n, std::int64_t{1}, "d" + n, manifest,
        vorlith_core::sha256_hex(manifest), std::int64_t{1});
    check(fixtures::complete_launch_as_dispatched(connection, "job-d" + n, 2), "launch of d" + n);
  }
  run(connection, supervisor_sql::kInsertWake, "w", "r", "wake:r:1", R"({"event_to_seq":100})", std::int64_t{1},
      std::int64_t{1});
  run(connection, supervisor_sql::kLeasePendingJob, "w", std::int64_t{999999999}, "o", std::int64_t{1});
  // A leased launch job to renew; it names no dispatch of the run, so the
  // last stage still counts as unlaunched.
  run(connection, supervisor_sql::kInsertLaunchJob, "lease", "r", "f4", "lease", "{}", std::int64_t{1});
  run(connection, supervisor_sql::kLeasePendingJob, "lease", std::int64_t{999999999}, "o", std::int64_t{1});
}

const std::vector<SupervisorAction>& decision() {
  static const std::vector<SupervisorAction> actions{
      {SupervisorAction::RetryBranch{"f0", "The plan missed the migration; redo it with the schema change."}},
      {SupervisorAction::RequestBranchFollowup{"f4", "Wait for the rebuilt stages before shipping."}},
      {SupervisorAction::RequestUserInput{"Should the migration run online?"}},
      {SupervisorAction::RequestUserInput{"Is a short downtime acceptable?"}},
      {SupervisorAction::RequestUserInput{"Which release should carry it?"}},
  };
  return actions;
}

void apply_decision(sqlite3* db) {
  const auto& actions = decision();
  if (auto ok = validate_wake_actions(db, "w", actions); !ok) fail(ok.error().display());
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (auto ok = apply_supervisor_actions(db, "w", "r", static_cast<std::int64_t>(i), actions[i], 5000); !ok)
      fail(ok.error().display());
}

void decisions(const SessionDb& db) {
  auto locked = db.lock_connection();
  sqlite3* connection = locked.db();
  std::vector<std::string> statements;
  std::size_t invalidated = 0;
  rolled_back(connection, [&] {
    statements = bench_support::traced_statements(connection, [&] { apply_decision(connection); });
    // A check of the decision's outcome, outside the timing: the run's events read back through the store.
    auto events = read_event_range(connection, "r", 1, std::numeric_limits<std::int64_t>::max());
    if (!events) fail("events: " + events.error().display());
    for (const auto& event : *events) invalidated += event.kind == "flow_stage_invalidated" ? 1 : 0;
  });
  if (invalidated != 3) fail("the decision invalidated " + std::to_string(invalidated) + " consumers, not 3");

  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kDecisionsPerSample; ++i) rolled_back(connection, [&] { apply_decision(connection); });
           }) /
           kDecisionsPerSample;
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kDecisionsPerSample; ++i)
               rolled_back(connection, [&] { sink += bench_support::run_bare(connection, statements); });
           }) /
           kDecisionsPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  if (sink == 0) fail("bare statements ran nothing");
  bench_support::report_ratio_ms(
      "validate_wake_actions+apply_supervisor_actions rolled back", "its statements bare, rolled back", sides, 2.0,
      "\"actions\":5,\"invalidated_consumers\":3," +
          bench_support::field("statements", static_cast<double>(statements.size()), "%.0f"));
}

void renewals(const SessionDb& db) {
  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kRenewalsPerSample; ++i)
               if (auto ok = renew_job_lease(db, "lease", "launch_branch", "o", 60000, 1000); !ok)
                 fail(ok.error().display());
           }) /
           kRenewalsPerSample;
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kRenewalsPerSample; ++i) {
               auto locked = db.lock_connection();
               Statement renew;
               if (!renew.prepare_cached(locked.connection(), supervisor_sql::kRenewJobLease)) fail("prepare renewal");
               if (!renew.bind("lease", "launch_branch", "o", std::int64_t{61000}, std::int64_t{1000}) ||
                   !renew.step() || sqlite3_changes(locked.db()) != 1)
                 fail("bare renewal changed nothing");
             }
           }) /
           kRenewalsPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_ratio_ms("renew_job_lease", "its bare UPDATE on a cached statement", sides, 1.3,
                                 bench_support::field("per_sample", kRenewalsPerSample, "%.0f"));
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch;
  auto opened = SessionDb::open(scratch.base / "decisions.db");
  if (!opened) fail(opened.error().display());
  create_run(*opened);
  decisions(*opened);
  renewals(*opened);
  return 0;
}
