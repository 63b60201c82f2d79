#pragma once
// What the benchmarks of a whole native dispatch through the built host
// share: run "r" seeded with one codex fork whose launch job is leased as a
// claim leaves it, the launch command, the attempt's phase read from the
// session database, the fake app-server's script for a one-item turn, the
// requests a dispatch sent read back from the fake's transcript, and the
// host's native service stopped after a round.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_app_server.hpp"
#include "bench_host.hpp"
#include "bench_launch_worktree.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace bench_support {

inline constexpr std::string_view kNativeClaimant = "claim-1";

// Run "r" of one codex fork working in `project`, its launch job leased to
// kNativeClaimant and placed in its worktree as a claim leaves it.
inline void seed_leased_launch(const vorlith_persistence::session_db::SessionDb& sdb, const std::string& project) {
  (void)seed_one_fork_machine_run(sdb);
  (void)place_launch_in_worktree(sdb, "job-d0", kNativeClaimant,
                                 vorlith_persistence::session_db::unix_time_ms() + 86'400'000, project,
                                 std::string(40, 'b'));
}

// A database seeded once by seed_leased_launch, and for each round a fresh
// profile holding a copy of it (every row in the main file, which is all a
// copy takes).
class SeededProfiles {
 public:
  SeededProfiles(const char* name, const std::filesystem::path& base, const std::string& project)
      : base_(base), seeded_(base / "seeded.db") {
    auto opened = vorlith_persistence::session_db::SessionDb::open(seeded_);
    if (!opened) fail_as(name, opened.error().display());
    seed_leased_launch(*opened, project);
    auto locked = opened->lock_connection();
    // SQLite's own checkpoint, so every copy starts from a file without a log.
    if (sqlite3_wal_checkpoint_v2(locked.db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
      fail_as(name, std::string("checkpoint: ") + sqlite3_errmsg(locked.db()));
  }

  const std::filesystem::path& seeded() const { return seeded_; }

  std::filesystem::path fresh_root() {
    const std::filesystem::path root = base_ / "profiles" / ("p" + std::to_string(round_++)) / "profile";
    std::filesystem::create_directories(root);
    std::filesystem::copy_file(seeded_, root / "sessions.db");
    return root;
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path seeded_;
  int round_ = 0;
};

// The backend_invoke params of d0's launch.
inline nlohmann::json native_launch() {
  return invoke("supervisor_start_machine_launch",
                {{"job_id", "job-d0"}, {"lease_owner", std::string(kNativeClaimant)}});
}

// d0's attempt phase; empty before the admission.
// The phase column of the store's own read of the attempt, not the store's
// load_machine_attempt: it is polled every 200 us beside the timed
// dispatch, and the load also decodes and checks the whole launch payload.
inline std::string attempt_phase(const vorlith_persistence::session_db::SessionDb& sdb) {
  constexpr std::string_view sql = vorlith_supervisor::statements::kLoadMachineAttempt;
  constexpr int kPhase = 5;
  auto locked = sdb.lock_connection();
  vorlith_persistence::session_db::Statement s;
  bench_support::prepare_bound(s, locked.db(), sql, "d0");
  return bench_support::next_row(s, locked.db(), sql) ? s.column_text(kPhase) : std::string();
}

// The journal events of run "r" numbered from `from` on, in order.
inline std::vector<vorlith_supervisor::SupervisorEventRecord> run_events(
    const vorlith_persistence::session_db::SessionDb& sdb, std::int64_t from = 1) {
  auto locked = sdb.lock_connection();
  auto events = vorlith_supervisor::read_event_range(locked.db(), "r", from, std::numeric_limits<std::int64_t>::max());
  if (!events) throw std::runtime_error("events: " + events.error().display());
  return std::move(*events);
}

inline nlohmann::json fake_rule(std::string method, nlohmann::json reply, nlohmann::json then = nlohmann::json::array()) {
  return {{"on", std::move(method)}, {"reply", std::move(reply)}, {"then", std::move(then)}};
}

// The fake's script: thread/start answered for "th-1" in the project,
// turn/start with "tu-1" running and then completed; the saved thread
// holds the turn with its one agent message.
inline nlohmann::json native_dispatch_script(const std::string& project) {
  using nlohmann::json;
  json sandbox = {{"type", "workspaceWrite"},
                  {"networkAccess", false},
                  {"excludeSlashTmp", true},
                  {"excludeTmpdirEnvVar", true},
                  {"writableRoots", {project, "{{scratch}}"}}};
  json ack = {{"thread", {{"id", "th-1"}, {"cwd", project}, {"turns", json::array()}}},
              {"model", "m"},
              {"modelProvider", "p"},
              {"approvalPolicy", "on-request"},
              {"sandbox", sandbox},
              {"activePermissionProfile", {{"id", "vorlith-branch"}}}};
  json item = {{"type", "agentMessage"}, {"id", "a1"}, {"text", "a reply of a typical length, some sixty bytes"}};
  json completed = {
      {"send",
       {{"method", "turn/completed"},
        {"params", {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}, {"status", "completed"}, {"items", {item}}}}}}}}};
  json turn = {{"id", "tu-1"}, {"status", "completed"}, {"items", {item}}};
  return json::array(
      {fake_rule("thread/start", {{"result", ack}}),
       fake_rule("turn/start",
                 {{"result", {{"turn", {{"id", "tu-1"}, {"status", "inProgress"}, {"items", json::array()}}}}}},
                 json::array({completed})),
       {{"model", {{"threads", json::array({{{"id", "th-1"}, {"cwd", project}, {"turns", {turn}}}})}}}}});
}

// The requests (initialize left out) the fake's transcript at `path`
// records, in order.
inline SentRequests transcript_requests(const std::filesystem::path& path) {
  using nlohmann::json;
  SentRequests requests;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("text")) continue;
    auto text = json::parse(entry["text"].get<std::string>(), nullptr, false);
    if (!text.is_object() || !text.contains("id") || !text.contains("method") || text["method"] == "initialize")
      continue;
    requests.emplace_back(text["method"].get<std::string>(), text.value("params", json()));
  }
  return requests;
}

// Stops the host's native service (outside any timing); a minute at most.
inline void stop_native_service(BenchHost& host, const char* name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!nlohmann::json::parse(host.round_trip("prepare_shutdown", nlohmann::json::object()), nullptr, false)
              .value("ok", false)) {
    if (std::chrono::steady_clock::now() > deadline) fail_as(name, "the service did not stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace bench_support
