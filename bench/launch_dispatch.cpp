// A plain launch dispatch beside its statements run bare. 100 leased
// launches of 20 five-branch runs (no flow graph), each bound to its source
// and materialised in its worktree, are dispatched through
// checkout_flow_inputs (the job read, the run's registration, then one
// immediate transaction: the terminal-path check, the lease and contract
// reads, the requirements freeze, the dispatch mark and the payload read
// back), beside the statements one such dispatch runs, recorded from the
// connection's trace with their values written in, prepared before the
// timing and stepped bare (each launch's under the connection lock). Every sample starts from the same 100 undispatched
// launches (outside the timing). Sides alternate, medians kept; the target is within 1.2x. Prints one JSON line.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_launch_worktree.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervised_runs/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/fixtures/launch_states.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;

constexpr int kRuns = 20;
constexpr int kForks = 5;
constexpr int kRounds = 41;
const std::string kBase(40, 'a');

using bench_support::fail;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void seed_parent(const SessionDb& db) {
  auto locked = db.lock_connection();
  if (auto ok = vorlith_testkit::seed_supervised_parent(locked.db()); !ok) fail(ok.error().display());
}

// Every launch undispatched again on its first attempt, due since its
// run's creation at `created_at` and its lease to "o" an hour ahead: no
// store operation takes a dispatch back.
void undispatch(const SessionDb& db, std::int64_t created_at) {
  auto locked = db.lock_connection();
  if (auto ok = vorlith_supervisor::fixtures::reset_launches_to_lapsed_leases(locked.db(), "o", created_at,
                                                                             now_ms() + 3'600'000, {}, 0);
      !ok)
    fail(ok.error().display());
}

// One dispatch's statements, prepared once with their values written in;
// each use steps every one to its end, reads its columns and resets it.
class Prepared {
 public:
  Prepared(sqlite3* db, const std::vector<std::string>& texts) {
    for (const auto& sql : texts) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
        fail(std::string(sqlite3_errmsg(db)) + ": " + sql);
      statements_.push_back(s);
    }
  }
  Prepared(Prepared&& other) noexcept : statements_(std::move(other.statements_)) { other.statements_.clear(); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    for (auto* s : statements_) sqlite3_finalize(s);
  }

  std::size_t run(sqlite3* db) const {
    std::size_t sink = 0;
    for (auto* s : statements_) {
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(s)) == SQLITE_ROW)
        for (int i = 0, n = sqlite3_column_count(s); i < n; ++i) {
          if (sqlite3_column_type(s, i) == SQLITE_INTEGER)
            sink += static_cast<std::size_t>(sqlite3_column_int64(s, i) & 1);
          else
            sink += static_cast<std::size_t>(sqlite3_column_bytes(s, i)) + (sqlite3_column_text(s, i) ? 1 : 0);
        }
      if (step != SQLITE_DONE) fail(std::string(sqlite3_errmsg(db)) + ": " + sqlite3_sql(s));
      sqlite3_reset(s);
    }
    return sink;
  }
  std::size_t size() const { return statements_.size(); }

 private:
  std::vector<sqlite3_stmt*> statements_;
};

void dispatch(const SessionDb& db, const std::string& job) {
  auto launched = vorlith_supervisor::checkout_flow_inputs(db, vorlith_supervised_runs::GitFlowCheckoutVerifier{}, job, "o", [] { return false; });
  if (!launched) fail(job + ": " + launched.error());
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-launch-dispatch");
  const std::string root = fs::canonical(scratch.base).string();
  auto opened = SessionDb::open(root + "/profile/sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  seed_parent(db);
  const std::int64_t created_at = now_ms();
  for (int r = 0; r < kRuns; ++r) {
    const std::string run_id = "r" + std::to_string(r);
    if (auto created = vorlith_supervisor::create_supervised_run(
            db, vorlith_testkit::supervised_run(run_id, kForks, run_id + "-"), created_at);
        !created)
      fail(created.error().display());
  }
  std::vector<std::string> jobs;
  for (int r = 0; r < kRuns; ++r)
    for (int k = 0; k < kForks; ++k)
      jobs.push_back(vorlith_supervisor::launch_job("r" + std::to_string(r) + "-d" + std::to_string(k)).id);
  std::sort(jobs.begin(), jobs.end());
  for (const auto& job : jobs)
    (void)bench_support::place_launch_in_worktree(db, job, "o", now_ms() + 3'600'000, "/wt/" + job + "/attempt-1",
                                                  kBase);

  // One dispatch's statements per launch, recorded once.
  std::vector<std::vector<std::string>> texts;
  undispatch(db, created_at);
  for (const auto& job : jobs) texts.push_back(bench_support::traced_statements(db, [&] { dispatch(db, job); }));
  std::vector<Prepared> statements;
  {
    auto locked = db.lock_connection();
    for (const auto& each : texts) statements.emplace_back(locked.db(), each);
  }

  std::size_t sink = 0;
  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        undispatch(db, created_at);
        return bench_support::timed_ms([&] {
          for (const auto& job : jobs) dispatch(db, job);
        });
      },
      [&] {
        undispatch(db, created_at);
        return bench_support::timed_ms([&] {
          for (const auto& each : statements) {
            auto locked = db.lock_connection();
            sink += each.run(locked.db());
          }
        });
      },
      2);

  bench_support::report_ratio_ms(
      "launch_dispatch", "bare", sides, 1.2,
      bench_support::fields_of(nlohmann::json{
          {"launches", jobs.size()}, {"statements_per_dispatch", texts.front().size()}, {"sink", sink % 2}}));
  return 0;
}
