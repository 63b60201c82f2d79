#pragma once
// Seeding and reading a session database in the supervisor store's tests
// through the database's own handle.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace supervisor_test {

using vorlith_testkit::sqlite_rows;

// Every row of `sql` as text, on the handle's connection.
inline std::vector<std::string> rows(const vorlith_persistence::session_db::SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  return sqlite_rows(locked.db(), sql);
}

// Runs `sql` on the handle's connection; a failure fails the test.
inline void exec(const vorlith_persistence::session_db::SessionDb& db, const std::string& sql) {
  auto locked = db.lock_connection();
  auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
  ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
}

// Runs one statement with `values` bound to ?1, ?2, ...; a failure fails
// the test.
template <class... Values>
void run_bound(const vorlith_persistence::session_db::SessionDb& db, std::string_view sql, const Values&... values) {
  auto locked = db.lock_connection();
  vorlith_persistence::session_db::Statement statement;
  auto ok = vorlith_persistence::session_db::prepare_bound(statement, locked.db(), sql, values...);
  ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
  auto done = statement.step();
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

// A fixture with a fresh session database file of its own, opened (and so
// migrated) through SessionDb::open; `Base` is the gtest fixture it extends.
template <class Base = ::testing::Test>
class SessionDbFixture : public Base {
 protected:
  explicit SessionDbFixture(std::string_view prefix) : dir(prefix) {}

  void SetUp() override { open(); }

  void open() {
    auto opened = vorlith_persistence::session_db::SessionDb::open(path());
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }

  std::filesystem::path path() const { return dir.path() / "data" / "sessions.db"; }

  template <class... Values>
  void run(std::string_view sql, const Values&... values) {
    run_bound(*db, sql, values...);
  }

  vorlith_testkit::TempDir dir;
  std::optional<vorlith_persistence::session_db::SessionDb> db;
};

using SessionDbTest = SessionDbFixture<>;

// A built-in preset's contract.
inline vorlith_supervisor::flow_contract::FlowGraphContract preset_contract(std::string_view document) {
  auto preset = vorlith_supervisor::flow_contract::Preset::parse(document);
  EXPECT_TRUE(preset) << preset.error().display();
  return preset->contract;
}

// The peer-review preset with a tester between author and reviewer: author
// -> tester -> reviewer, each taking its code from the stage before.
inline vorlith_supervisor::flow_contract::FlowGraphContract peer_review_chain() {
  auto c = preset_contract(vorlith_supervisor::flow_contract::peer_review_preset_document());
  auto tester = c.stages[0];
  tester.key = "tester";
  tester.role = "tester";
  tester.depends_on = {"author"};
  tester.input_from = "author";
  c.stages.insert(c.stages.begin() + 1, tester);
  c.stages[2].depends_on = {"tester"};
  c.stages[2].input_from = "tester";
  c.limits.max_concurrency = 3;
  return c;
}

// The policy of a flow run over `c`, as run creation stores it.
inline nlohmann::json flow_policy_of(const vorlith_supervisor::flow_contract::FlowGraphContract& c) {
  return vorlith_testkit::flow_run_policy(c);
}

// The workspace "ws" and the parent session every supervised run of these
// tests belongs to.
inline constexpr const char* kParentSeed = vorlith_testkit::kSupervisedParentSeed;
inline const vorlith_persistence::session_db::RowId kParentSession = vorlith_testkit::kSupervisedParent;

// A supervised run of the parent session with `forks` forks "f{k}" (the
// fork, tile and dispatch ids prefixed "{run}-" for a run other than "r",
// since they are unique across runs).
inline vorlith_supervisor::SupervisedRunRequest supervised_run_request(const std::string& run_id, std::size_t forks) {
  return vorlith_testkit::supervised_run(run_id, forks, run_id == "r" ? "" : run_id + "-");
}

// A flow run "r" of the parent session over `c`: fork "f{k}" (tile "t{k}",
// dispatch "d{k}", source "/src") for stage k.
inline vorlith_supervisor::SupervisedRunRequest flow_run_request(
    const vorlith_supervisor::flow_contract::FlowGraphContract& c) {
  return vorlith_testkit::flow_run(c);
}

}  // namespace supervisor_test
