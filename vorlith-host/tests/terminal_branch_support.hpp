#pragma once
// The front end's side of supervised branches that run in terminals, for
// the end-to-end tests of such runs: the jobs it claims and works under its
// lease, the terminal it opens for each launched branch, where it starts the
// branch's agent, and the profile's session database read as another
// connection.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_invoke_support.hpp"
#include "platform/process.hpp"
#include "testkit/host_fixture.hpp"

namespace terminal_branch_test {

using Rows = std::vector<std::string>;

class FrontEnd {
 public:
  explicit FrontEnd(testkit::ProfileHost& host) : host_(host) {}

  nlohmann::json call(std::string_view command, const nlohmann::json& args,
                      std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return backend_invoke_test::invoke(host_, command, args, deadline_ms);
  }
  nlohmann::json job(std::string_view command, const std::string& id) {
    return call(command, nlohmann::json{{"job_id", id}, {"lease_owner", kOwner}});
  }
  nlohmann::json claim(std::string_view command) {
    return backend_invoke_test::result_of(
        call(command, nlohmann::json{{"lease_owner", kOwner}, {"limit", 10}, {"lease_ms", 300000}}));
  }
  nlohmann::json claim_control() {
    return backend_invoke_test::result_of(call("supervisor_claim_control_jobs", {{"kind", "cancel_branch"},
                                                                                 {"lease_owner", kOwner},
                                                                                 {"limit", 10},
                                                                                 {"lease_ms", 300000}}));
  }

  // The rows of `query`, columns joined by "|".
  Rows rows(const std::string& query) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(host_.file("sessions.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60'000);
    sqlite3_stmt* statement = nullptr;
    Rows out;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
  }
  // A column of every fork, in the forks' order.
  Rows fork_column(const std::string& name) { return rows("SELECT " + name + " FROM ensemble_forks ORDER BY ordinal"); }

  // Every launch job claimed, its worktree made and its dispatch begun; a
  // terminal of the tile in the worktree, into which `command` (given the
  // branch's task) is typed; then the launch completed, for the first
  // `completed` launches, the others' ids kept in `uncompleted`. The tiles.
  std::vector<std::string> launch(const std::function<std::string(const std::string&)>& command,
                                  std::size_t completed = 10, std::vector<std::string>* uncompleted = nullptr) {
    using nlohmann::json;
    std::vector<std::string> tiles;
    for (const auto& leased : claim("supervisor_claim_launch_jobs")) {
      const std::string id = leased["id"];
      backend_invoke_test::result_of(job("supervisor_materialize_launch_worktree", id));
      const json payload = backend_invoke_test::result_of(job("supervisor_begin_launch_dispatch", id));
      const std::string tile = payload.value("tile_id", "");
      const std::string task = rows("SELECT task_text FROM ensemble_forks WHERE tile_id='" + tile + "'").at(0);
      const json terminal = {{"id", tile},       {"cols", 120},
                             {"rows", 40},       {"cwd", payload["cwd"]},
                             {"tmuxSessionName", tile}, {"agentType", "claude"}};
      EXPECT_EQ(host_.call("pty_create", terminal).value("ok", false), true) << host_.p.stderr_text();
      EXPECT_EQ(host_.call("pty_write", {{"id", tile}, {"data", command(task) + "\n"}}).value("ok", false), true);
      if (tiles.size() < completed)
        EXPECT_EQ(backend_invoke_test::result_of(job("supervisor_complete_launch_job", id)), json(nullptr));
      else if (uncompleted)
        uncompleted->push_back(id);
      tiles.push_back(tile);
    }
    return tiles;
  }

  // Every validation job claimed and started (the request ids, whose
  // answers come later); each first stops its branch, whose termination
  // the front end confirms, as it must while a validation waits. Fails the
  // test unless `branches` validations and stops were seen.
  std::vector<std::string> validate(std::size_t branches) {
    using nlohmann::json;
    std::vector<std::string> validating;
    for (const auto& leased : claim("supervisor_claim_validation_jobs"))
      validating.push_back(backend_invoke_test::send_invoke(
          host_, "supervisor_validate_branch", {{"job_id", leased["id"]}, {"lease_owner", kOwner}}, 600'000));
    EXPECT_EQ(validating.size(), branches);
    json stops = json::array();
    for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
         stops.size() < branches && std::chrono::steady_clock::now() < until;)
      for (const auto& leased : claim_control()) stops.push_back(leased);
    EXPECT_EQ(stops.size(), branches);
    for (const auto& stop : stops) {
      EXPECT_TRUE(stop["id"].get<std::string>().starts_with("terminate-")) << stop.dump();
      backend_invoke_test::result_of(job("supervisor_begin_control_dispatch", stop["id"]));
      EXPECT_EQ(backend_invoke_test::result_of(job("supervisor_confirm_cancel_job", stop["id"])), json(nullptr));
    }
    return validating;
  }

  // The user takes `winner`, reviews its patch and applies it into the
  // source repository.
  void apply_winner(const std::string& run, const std::string& winner) {
    using backend_invoke_test::result_of;
    using nlohmann::json;
    EXPECT_EQ(result_of(call("ensemble_set_winner", {{"run_id", run}, {"winner_fork_id", winner}})), json(nullptr));
    const json review = result_of(call("ensemble_load_patch_review", json::array({run, winner})));
    EXPECT_EQ(result_of(call("ensemble_open_patch_review",
                             {{"run_id", run}, {"fork_id", winner}, {"artifact_sha256", review["artifact_sha256"]}})),
              (json{{"committed", true}}));
    EXPECT_EQ(result_of(call("ensemble_apply_winner_patch", {{"run_id", run}, {"approved", true}})), "Applied");
    EXPECT_EQ(rows("SELECT status||'|'||winner_fork_id||'|'||(winner_patch_applied_at IS NOT NULL) FROM ensemble_runs"),
              Rows{"complete|" + winner + "|1"});
  }

  // Every retirement job claimed and done: `branches` of them.
  void retire_worktrees(std::size_t branches) {
    const nlohmann::json retirements = claim("supervisor_claim_retirement_jobs");
    EXPECT_EQ(retirements.size(), branches) << retirements.dump();
    for (const auto& leased : retirements)
      EXPECT_EQ(backend_invoke_test::result_of(job("supervisor_retire_worktree", leased["id"])),
                nlohmann::json(nullptr));
  }

  static constexpr const char* kOwner = "front-end";

 private:
  testkit::ProfileHost& host_;
};

// The critic's fork list for branches read from ensemble_forks columns,
// each in its first attempt and with no process of its own.
inline nlohmann::json critic_forks(const Rows& fork_ids, const Rows& tile_ids, const Rows& cwds,
                                   const Rows& dispatches) {
  nlohmann::json forks = nlohmann::json::array();
  for (std::size_t k = 0; k < fork_ids.size(); ++k)
    forks.push_back({{"fork_id", fork_ids[k]}, {"tile_id", tile_ids[k]}, {"cwd", cwds[k]}, {"pid", nullptr},
                     {"attempt", 1}, {"dispatch_id", dispatches[k]}});
  return forks;
}

// One tmux command on the tests' own tmux server of `sockets`.
inline std::optional<vorlith_platform::RunResult> tmux(const std::string& sockets, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec command;
  command.program = "/usr/bin/tmux";
  command.argv = {"tmux"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::vector<std::string>{"TMUX_TMPDIR=" + sockets, "PATH=/usr/bin:/bin"};
  auto ran = vorlith_platform::run_process(command, {.timeout = testkit::kLongWait});
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

// What a tile's terminal shows, for a failure's message.
inline std::string screen(const std::string& sockets, const std::string& tile) {
  auto ran = tmux(sockets, {"capture-pane", "-p", "-t", tile + ":"});
  return ran ? ran->out + ran->err : std::string("<no capture>");
}

}  // namespace terminal_branch_test
