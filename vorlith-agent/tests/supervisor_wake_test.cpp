// The supervisor wake turn on the process's session database, with a
// supervised run of the test chat, a leased wake_parent job over its events
// and the parent's model on a loopback provider answering the decision tool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent_db_support.hpp"
#include "vorlith_agent/chat/supervisor_wake.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/run_creation.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace vorlith_agent::chat {
namespace {

using nlohmann::json;
using testing::process_agent_db;
namespace http = vorlith_testkit::http;

class SupervisorWake : public ::testing::Test {
 protected:
  void SetUp() override {
    binding = process_agent_db().begin_turn();
    parent_hex = tools::hex_id(binding->session_id());
    args.lease_owner = "owner-1";
    args.config = *vorlith_core::record::from_value<vorlith_core::types::AgentApiConfig>(model.config());
    args.config.memory_auto_inject = false;
  }

  static void exec(const std::string& sql) {
    auto locked = process_agent_db().db.lock_connection();
    ASSERT_EQ(sqlite3_exec(locked.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(locked.db());
  }
  static std::vector<std::string> rows(const std::string& sql) { return process_agent_db().rows(sql); }

  // A running run `id` of the chat with `forks` running forks and a wake
  // job "{id}-wake" over all its events, leased by owner-1 for a minute.
  void make_run(const std::string& id, std::size_t forks) {
    auto run = testing::supervised_run_request(id, forks, "ws", binding->session_id(), R"({"retry_budget":1})");
    auto created = vorlith_supervisor::create_supervised_run(process_agent_db().db, run, 1000);
    ASSERT_TRUE(created) << created.error().display();
    exec("UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE run_id='" + id + "'");
    exec("UPDATE ensemble_forks SET status='running' WHERE run_id='" + id + "'");
    exec("UPDATE ensemble_runs SET status='running' WHERE id='" + id + "'");
    auto last = rows("SELECT MAX(seq) FROM supervisor_events WHERE run_id='" + id + "'");
    ASSERT_EQ(last.size(), 1u);
    ASSERT_NE(last[0], "NULL");
    to_seq = std::min<std::int64_t>(std::stoll(last[0]), 50);
    job = id + "-wake";
    const json payload{{"schema_version", 1}, {"run_id", id}, {"parent_session_id", parent_hex},
                       {"event_from_seq", 1}, {"event_to_seq", to_seq}};
    exec("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,available_at,lease_until,"
         "created_at,updated_at,lease_owner) VALUES('" + job + "','" + id + "','wake_parent','key-" + job + "','" +
         payload.dump() + "','leased',0,(CAST(strftime('%s','now') AS INTEGER)*1000)+60000,0,0,'owner-1')");
    args.job_id = job;
  }

  void answer(json decision) {
    model.push(http::ScriptedAnswer::calling({{"c1", "submit_supervisor_decision", std::move(decision)}}));
  }

  std::string wake_rows() const {
    std::string all;
    for (const auto& q : {"SELECT COUNT(*) FROM supervisor_wake_results WHERE job_id='" + job + "'",
                          "SELECT COUNT(*) FROM messages WHERE action_payload_ref='supervisor-wake:" + job + "'",
                          "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='branch_followup' AND run_id='" +
                              job.substr(0, job.size() - 5) + "'"})
      all += rows(q).at(0) + " ";
    return all;
  }

  session_persist::TurnState binding;
  std::string parent_hex;
  std::string job;
  std::int64_t to_seq = 0;
  WakeArgs args;
  http::ScriptedProvider model{http::WireStyle::Anthropic};
};

TEST_F(SupervisorWake, ReportIsStoredAsATurnAndReplayed) {
  make_run("wk-ok", 2);
  answer({{"report", "Branch two needs a nudge."},
          {"actions", json::array({{{"type", "request_branch_followup"},
                                    {"fork_id", "wk-ok-f1"},
                                    {"instruction", "Add the missing test."}}})}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->session_id, parent_hex);
  EXPECT_EQ(outcome->report, "Branch two needs a nudge.");
  ASSERT_TRUE(outcome->assistant_seq);
  EXPECT_EQ(model.request_count(), 1u);

  // The model saw the trusted event and the truth rules last.
  auto sent = model.messages(0);
  ASSERT_GE(sent.size(), 2u);
  const std::string event = sent[sent.size() - 2]["content"].get<std::string>();
  EXPECT_EQ(event.rfind("[TRUSTED VORLITH SUPERVISOR EVENT]\nrun_id=wk-ok run_status=running event_range=1..=" +
                            std::to_string(to_seq) + "\nDurable run policy:\n{\"retry_budget\":1}\nThe event JSON",
                        0),
            0u)
      << event;
  EXPECT_TRUE(event.ends_with("\n[END TRUSTED SUPERVISOR EVENT]"));
  EXPECT_NE(sent.back()["content"].get<std::string>().find("pending_user_input=false"), std::string::npos);

  const std::string seq = std::to_string(*outcome->assistant_seq);
  EXPECT_EQ(rows("SELECT stop_reason,generation_id FROM turns t JOIN messages m ON m.turn_id=t.id WHERE "
                 "m.action_payload_ref='supervisor-wake:" + job + "' AND m.role='assistant'"),
            std::vector<std::string>{"supervisor_wake|0"});
  auto user = rows("SELECT seq FROM messages WHERE role='user' AND action_payload_ref='supervisor-wake:" + job + "'");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(std::stoll(user[0]) + 1, *outcome->assistant_seq);
  EXPECT_EQ(json::parse(rows("SELECT content_json FROM messages WHERE role='user' AND "
                             "action_payload_ref='supervisor-wake:" + job + "'")
                            .at(0)), (json{{"type", "SupervisorWake"}, {"text", event}, {"job_id", job}}));
  EXPECT_EQ(rows("SELECT content_json FROM messages WHERE role='assistant' AND seq=" + seq +
                 " AND action_payload_ref='supervisor-wake:" + job + "'"),
            std::vector<std::string>{R"({"text":"Branch two needs a nudge.","type":"Assistant"})"});
  EXPECT_EQ(rows("SELECT assistant_seq,report FROM supervisor_wake_results WHERE job_id='" + job + "'"),
            std::vector<std::string>{seq + "|Branch two needs a nudge."});
  EXPECT_EQ(wake_rows(), "1 2 1 ");

  // A repeat asks nothing and writes nothing.
  auto again = run_supervisor_wake(args);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *outcome);
  EXPECT_EQ(model.request_count(), 1u);
  EXPECT_EQ(wake_rows(), "1 2 1 ");
}

TEST_F(SupervisorWake, SilentDecisionStoresOnlyTheResult) {
  make_run("wk-quiet", 1);
  answer({{"report", "  "}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->assistant_seq);
  EXPECT_EQ(outcome->report, "");
  EXPECT_EQ(rows("SELECT assistant_message_id IS NULL,assistant_seq IS NULL,report FROM supervisor_wake_results "
                 "WHERE job_id='" + job + "'"),
            std::vector<std::string>{"1|1|"});
  EXPECT_EQ(wake_rows(), "1 0 0 ");
}

TEST_F(SupervisorWake, RefusedBeforeTheModelIsAsked) {
  make_run("wk-bad", 1);
  struct Case {
    std::string setup;
    std::string error;
  };
  const Case cases[] = {
      {"UPDATE supervisor_jobs SET lease_until=1 WHERE id='wk-bad-wake'",
       "invalid_wake: schema: wake job lease owner mismatch"},
      {"UPDATE supervisor_jobs SET lease_owner='someone' WHERE id='wk-bad-wake'",
       "invalid_wake: schema: wake job lease owner mismatch"},
      {"UPDATE supervisor_jobs SET payload_json='{}' WHERE id='wk-bad-wake'",
       "invalid_wake: schema: invalid wake payload"},
      {"UPDATE ensemble_runs SET policy_json='not json' WHERE id='wk-bad'",
       "invalid_wake: schema: supervisor run policy bounds violated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    exec("SAVEPOINT s");
    exec(c.setup);
    auto outcome = run_supervisor_wake(args);
    exec("ROLLBACK TO s");
    exec("RELEASE s");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_EQ(wake_rows(), "0 0 0 ");

  // A sixth branch, added behind the store's back.
  make_run("wk-six", 5);
  exec("CREATE TEMP TABLE sixth AS SELECT * FROM ensemble_forks WHERE id='wk-six-f4'");
  exec("UPDATE sixth SET id='wk-six-f5',tile_id='wk-six-t5',dispatch_id='wk-six-d5'");
  exec("INSERT INTO ensemble_forks SELECT * FROM sixth");
  exec("DROP TABLE sixth");
  auto six = run_supervisor_wake(args);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "invalid_wake: schema: supervisor fork snapshot bounds violated");
  EXPECT_EQ(model.request_count(), 0u);
}

// Passes the decision check, fails the store's check inside the final
// transaction: nothing of the wake is stored.
TEST_F(SupervisorWake, StoreRefusalInTheTransactionRollsEverythingBack) {
  make_run("wk-conf", 2);
  const json followup{{"type", "request_branch_followup"}, {"fork_id", "wk-conf-f1"}, {"instruction", "More."}};
  answer({{"report", "Nudged twice."}, {"actions", json::array({followup, followup})}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "wake_lease_lost: schema: multiple lifecycle actions for fork");
  EXPECT_EQ(model.request_count(), 1u);
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

TEST_F(SupervisorWake, OverlongActionTextRollsBackTheWholeWake) {
  make_run("wk-long", 1);
  answer({{"report", "Nudged."},
          {"actions", json::array({{{"type", "request_branch_followup"},
                                    {"fork_id", "wk-long-f0"},
                                    {"instruction", std::string(4001, 'x')}}})}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "wake_lease_lost: schema: supervisor action text out of range");
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

TEST_F(SupervisorWake, OneCorrectiveRetryThenTheRejectionStands) {
  make_run("wk-retry", 1);
  const json bad{{"report", "Nudged."},
                 {"actions", json::array({{{"type", "request_branch_followup"},
                                           {"fork_id", "nobody"},
                                           {"instruction", "More."}}})}};
  answer(bad);
  answer({{"report", "Still working."}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(model.request_count(), 2u);
  auto second = model.messages(1);
  ASSERT_GE(second.size(), 2u);
  EXPECT_TRUE(second[second.size() - 2]["content"].get<std::string>().starts_with("[rejected supervisor decision] "));
  EXPECT_TRUE(second.back()["content"].get<std::string>().starts_with("That decision was rejected: "));

  make_run("wk-retry2", 1);
  answer(bad);
  answer(bad);
  auto refused = run_supervisor_wake(args);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid_decision: ")) << refused.error();
  EXPECT_EQ(model.request_count(), 4u);
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

TEST_F(SupervisorWake, LeaseTakenDuringTheModelCallEndsTheWake) {
  make_run("wk-steal", 1);
  auto answer_after_steal = http::ScriptedAnswer::calling(
      {{"c1", "submit_supervisor_decision", json{{"report", "x"}, {"actions", json::array()}}}});
  answer_after_steal.before = [](http::Exchange& exchange) {
    exec("UPDATE supervisor_jobs SET lease_owner='thief' WHERE id='wk-steal-wake'");
    // The answer never comes: the wake must give up on its own once the
    // keeper's renewal fails, which drops the request.
    exchange.wait_for_close(std::chrono::minutes(2));
    return false;
  };
  model.push(std::move(answer_after_steal));
  auto outcome = run_supervisor_wake(args, std::chrono::milliseconds(50));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "wake_lease_lost: supervisor stopped owning the request");
  EXPECT_EQ(wake_rows(), "0 0 0 ");

  // Taken after the last renewal: the final transaction finds it gone.
  make_run("wk-late", 1);
  auto late = http::ScriptedAnswer::calling(
      {{"c1", "submit_supervisor_decision", json{{"report", "x"}, {"actions", json::array()}}}});
  late.before = [](http::Exchange&) {
    exec("UPDATE supervisor_jobs SET lease_owner='thief' WHERE id='wk-late-wake'");
    return true;
  };
  model.push(std::move(late));
  auto outcome_late = run_supervisor_wake(args);
  ASSERT_FALSE(outcome_late);
  EXPECT_EQ(outcome_late.error(), "wake_lease_lost: schema: wake job lease or parent changed");
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

TEST_F(SupervisorWake, HistoryKeepsTheNewestTextEntries) {
  make_run("wk-hist", 1);
  const std::string session = "X'" + parent_hex + "'";
  const std::string turn = "X'" + tools::hex_id(binding->turn_id()) + "'";
  auto insert = [&](int seq, const std::string& role, const std::string& content) {
    exec("INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,created_at) VALUES(randomblob(16)," +
         session + "," + turn + "," + std::to_string(seq) + ",'" + role + "','" + content + "',1)");
  };
  // The oldest entry falls outside the newest 256 KiB of content.
  insert(101, "user", R"({"text":"too old )" + std::string(200'000, 'o') + R"("})");
  insert(102, "user", R"({"text":"please fix the login )" + std::string(70'000, 'p') + R"("})");
  insert(103, "assistant", R"({"type":"ToolCalls","calls":[]})");
  insert(104, "system", R"({"text":"compaction summary"})");
  insert(105, "user", R"({"text":"[TRUSTED VORLITH SUPERVISOR EVENT]\\nearlier wake"})");
  insert(106, "assistant", R"({"text":"Earlier report."})");

  answer({{"report", ""}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error();

  auto sent = model.messages(0);
  std::vector<std::string> texts;
  for (const auto& m : sent) texts.push_back(m["content"].get<std::string>().substr(0, 20));
  const std::vector<std::string> expected{"please fix the login", "[TRUSTED VORLITH SUP", "Earlier report.",
                                          "[TRUSTED VORLITH SUP", "REPORT TRUTH RULES ("};
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace vorlith_agent::chat
