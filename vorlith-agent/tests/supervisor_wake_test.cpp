// The supervisor wake turn on the process's session database, with a
// supervised run of the test chat, a leased wake_parent job over its events
// and the parent's model on a loopback provider answering the decision tool.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_db_support.hpp"
#include "vorlith_agent/chat/supervisor_wake.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_testkit/scripted_provider.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_agent::chat {
namespace {

using nlohmann::json;
using testing::process_agent_db;
namespace http = vorlith_testkit::http;

// The separator goes in front of an entry unless nothing has been collected yet, so a single text
// comes back unchanged.
std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += (all.empty() ? "" : "; ") + t;
  return all;
}

// Sets up a parent chat, a supervised run and a leased wake job for run_supervisor_wake. The
// database is shared by the whole process, so tests use run ids of their own. The order is
// make_run, which points args at the new job, then answer for the replies expected, then the wake
// itself.
class SupervisorWake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Supplies the session that make_run names as the run's parent and the turn that message
    // appends to.
    binding = process_agent_db().begin_turn();
    parent_hex = tools::hex_id(binding->session_id());
    args.lease_owner = "owner-1";
    // The provider speaks in its own configuration type, so the settings cross over through their
    // generic value form.
    args.config = *vorlith_core::record::from_value<vorlith_core::types::AgentApiConfig>(model.config());
    // Keeps recalled memories out of the requests, so message positions stay predictable. The
    // recall test switches it back.
    args.config.memory_auto_inject = false;
  }

  // A failed ASSERT leaves this helper only, not the calling test. It is also called from the
  // scripted model's hooks while a wake is in progress, and so takes the connection lock itself.
  static void exec(const std::string& sql) {
    auto locked = process_agent_db().db.lock_connection();
    ASSERT_EQ(sqlite3_exec(locked.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(locked.db());
  }
  static std::vector<std::string> rows(const std::string& sql) { return process_agent_db().rows(sql); }

  // A running run `id` of the chat with `forks` running forks and a wake
  // job "{id}-wake" over all its events, leased by owner-1 for a minute.
  void make_run(const std::string& id, std::size_t forks, const std::string& workspace = "ws") {
    // The forks, tiles and dispatches of the run are named after it: with id wk-ok the second fork
    // is wk-ok-f1, and its dispatch is wk-ok-d1.
    auto run = testing::supervised_run_request(id, forks, workspace, binding->session_id(), R"({"retry_budget":1})");
    auto created = vorlith_supervisor::create_supervised_run(process_agent_db().db, run, 1000);
    ASSERT_TRUE(created) << created.error().display();
    // Brings the fresh run to the state of one already under way. This has to come before the wake
    // job is inserted, because it completes whatever jobs the run has and would complete the wake
    // as well.
    exec("UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE run_id='" + id + "'");
    exec("UPDATE ensemble_forks SET status='running' WHERE run_id='" + id + "'");
    exec("UPDATE ensemble_runs SET status='running' WHERE id='" + id + "'");
    auto last = rows("SELECT MAX(seq) FROM supervisor_events WHERE run_id='" + id + "'");
    ASSERT_EQ(last.size(), 1u);
    // MAX over no rows still returns one row, holding NULL, so this check and not the size is what
    // catches a run without events.
    ASSERT_NE(last[0], "NULL");
    // The range starts at 1 and is capped at 50, so a longer log would be covered in part.
    to_seq = std::min<std::int64_t>(std::stoll(last[0]), 50);
    job = id + "-wake";
    const json payload{{"schema_version", 1}, {"run_id", id}, {"parent_session_id", parent_hex},
                       {"event_from_seq", 1}, {"event_to_seq", to_seq}};
    // The lease runs until now plus 60000 ms; strftime gives seconds, hence the factor 1000. The
    // owner has to equal args.lease_owner. Payload and ids are spliced between single quotes, so
    // they must not contain one.
    exec("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,available_at,lease_until,"
         "created_at,updated_at,lease_owner) VALUES('" + job + "','" + id + "','wake_parent','key-" + job + "','" +
         payload.dump() + "','leased',0,(CAST(strftime('%s','now') AS INTEGER)*1000)+60000,0,0,'owner-1')");
    // The newest run wins: after a second make_run, the wake, answer checks and wake_rows refer to
    // that one.
    args.job_id = job;
  }

  // Queues one reply in which the model calls the decision tool. A wake whose decision is rejected
  // asks again and needs a second one queued.
  void answer(json decision) {
    model.push(http::ScriptedAnswer::calling({{"c1", "submit_supervisor_decision", std::move(decision)}}));
  }

  // Counts the wake's traces as "results messages followups " with a trailing space. "1 2 1 " is
  // one result, a user and an assistant message and one follow-up job; "0 0 0 " means the wake
  // stored nothing.
  std::string wake_rows() const {
    std::string all;
    // The first two counts go by the job, the third by the run, whose id is the job's without its
    // last five characters, "-wake".
    for (const auto& q : {"SELECT COUNT(*) FROM supervisor_wake_results WHERE job_id='" + job + "'",
                          "SELECT COUNT(*) FROM messages WHERE action_payload_ref='supervisor-wake:" + job + "'",
                          "SELECT COUNT(*) FROM supervisor_jobs WHERE kind='branch_followup' AND run_id='" +
                              job.substr(0, job.size() - 5) + "'"})
      all += rows(q).at(0) + " ";
    return all;
  }

  // Appends an event to run `id`'s log behind the wake job's range.
  static void event(const std::string& id, const std::string& kind, const std::string& payload) {
    // make_run has already fixed the range, so the new event gets a seq above to_seq and is not
    // among the events the job names.
    auto locked = process_agent_db().db.lock_connection();
    auto seq = vorlith_supervisor::append_supervisor_event(locked.db(), id, std::nullopt, kind, payload, 2000);
    ASSERT_TRUE(seq) << seq.error().display();
  }

  // A message of the parent's current turn after its newest one.
  void message(const std::string& role, const json& content) {
    const std::string text = content.dump();
    auto locked = process_agent_db().db.lock_connection();
    sqlite3_stmt* statement = nullptr;
    // Placeholder 3 is left out because seq is computed in the statement as the session's highest
    // plus one, or 1 in an empty session. The binds below follow the written numbers, not their
    // count.
    ASSERT_EQ(sqlite3_prepare_v2(locked.db(),
                                 "INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,created_at) "
                                 "VALUES(randomblob(16),?1,?2,(SELECT COALESCE(MAX(seq),0)+1 FROM messages WHERE "
                                 "session_id=?1),?4,?5,1)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    // Ids are stored as 16 raw bytes. SQLITE_TRANSIENT has SQLite copy them during the call, so
    // the source need not outlive the bind.
    sqlite3_bind_blob(statement, 1, binding->session_id().data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(statement, 2, binding->turn_id().data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 4, role.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    // EXPECT and not ASSERT, because returning here would skip the finalize and leave the
    // statement open.
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(locked.db());
    sqlite3_finalize(statement);
  }

  // Makes the chat's parent a new session in workspace `id` at `path`.
  void parent_in(const std::string& id, const std::string& path) {
    // The row has to exist before begin_turn so that it carries this path. An existing workspace
    // is left alone and keeps its old path.
    exec("INSERT OR IGNORE INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('" + id +
         "','w','" + path + "',1,1)");
    binding = process_agent_db().hook->begin_turn(testing::turn_request(id, std::nullopt, 1));
    ASSERT_TRUE(binding);
    // message and make_run read the binding and this id, so they have to come after parent_in to
    // act on the new session.
    parent_hex = tools::hex_id(binding->session_id());
  }

  // Stores an unpinned memory directly. Namespace and content are placed between single quotes and
  // must not contain one.
  static void fact(const std::string& ns, const std::string& content) {
    exec("INSERT INTO memory_entries(id,namespace,kind,content,importance,pinned,created_at,updated_at,device_id) "
         "VALUES(randomblob(16),'" + ns + "','fact','" + content + "',0.5,0,1,1,'d')");
  }

  // The parent chat's open turn; parent_in replaces it.
  session_persist::TurnState binding;
  std::string parent_hex;
  std::string job;
  // Last seq the job's range covers, as it also appears in the prompt's event_range.
  std::int64_t to_seq = 0;
  // Reused by the wakes of a test, so a changed switch stays in force until it is set again.
  WakeArgs args;
  http::ScriptedProvider model{http::WireStyle::Anthropic};
};

// A wake with a report leaves a result row, a user and an assistant message in a turn of their
// own, and the follow-up job. Running the job again is answered from the result row.
TEST_F(SupervisorWake, ReportIsStoredAsATurnAndReplayed) {
  make_run("wk-ok", 2);
  answer({{"report", "Branch two needs a nudge."},
          {"actions", json::array({{{"type", "request_branch_followup"},
                                    {"fork_id", "wk-ok-f1"},
                                    {"instruction", "Add the missing test."}}})}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->session_id, parent_hex);
  EXPECT_EQ(outcome->report, "Branch two needs a nudge.");
  ASSERT_TRUE(outcome->assistant_seq);
  EXPECT_EQ(model.request_count(), 1u);

  // The model saw the trusted event and the truth rules last.
  auto sent = model.messages(0);
  // The history comes first, so the event and the rules are found by counting from the end.
  ASSERT_GE(sent.size(), 2u);
  const std::string event = sent[sent.size() - 2]["content"].get<std::string>();
  // rfind with position 0 can match at the start alone, which makes this a prefix test. The policy
  // line is the one make_run gave the run.
  EXPECT_EQ(event.rfind("[TRUSTED VORLITH SUPERVISOR EVENT]\nrun_id=wk-ok run_status=running event_range=1..=" +
                            std::to_string(to_seq) + "\nDurable run policy:\n{\"retry_budget\":1}\nThe event JSON",
                        0),
            0u)
      << event;
  EXPECT_TRUE(event.ends_with("\n[END TRUSTED SUPERVISOR EVENT]"));
  EXPECT_NE(sent.back()["content"].get<std::string>().find("pending_user_input=false"), std::string::npos);

  const std::string seq = std::to_string(*outcome->assistant_seq);
  // The wake's turn is recognised by its stop reason and has generation 0, whereas the chat's
  // turns in these tests are opened with generation 1.
  EXPECT_EQ(rows("SELECT stop_reason,generation_id FROM turns t JOIN messages m ON m.turn_id=t.id WHERE "
                 "m.action_payload_ref='supervisor-wake:" + job + "' AND m.role='assistant'"),
            std::vector<std::string>{"supervisor_wake|0"});
  auto user = rows("SELECT seq FROM messages WHERE role='user' AND action_payload_ref='supervisor-wake:" + job + "'");
  ASSERT_EQ(user.size(), 1u);
  // The event and the report take neighbouring seqs, with the event first.
  EXPECT_EQ(std::stoll(user[0]) + 1, *outcome->assistant_seq);
  // The stored user message holds exactly the text the model was sent, plus the job id, so the
  // history of later wakes shows what was really asked.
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
  // No second answer was queued, so the equal outcome and the unchanged request count show that
  // the stored result was used.
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *outcome);
  EXPECT_EQ(model.request_count(), 1u);
  EXPECT_EQ(wake_rows(), "1 2 1 ");
}

// A report of blanks is trimmed to empty and counts as nothing to say. Without actions the chat
// gets no message, but the result row is written, with NULL in place of the message.
TEST_F(SupervisorWake, SilentDecisionStoresOnlyTheResult) {
  make_run("wk-quiet", 1);
  answer({{"report", "  "}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_FALSE(outcome->assistant_seq);
  EXPECT_EQ(outcome->report, "");
  EXPECT_EQ(rows("SELECT assistant_message_id IS NULL,assistant_seq IS NULL,report FROM supervisor_wake_results "
                 "WHERE job_id='" + job + "'"),
            std::vector<std::string>{"1|1|"});
  EXPECT_EQ(wake_rows(), "1 0 0 ");
}

// The job, its lease, its payload and the run's policy are checked before the model is asked. A
// refusal there has the code InvalidWake, costs no request and stores nothing.
TEST_F(SupervisorWake, RefusedBeforeTheModelIsAsked) {
  make_run("wk-bad", 1);
  struct Case {
    std::string setup;
    std::string error;
  };
  // Each case spoils one thing in an otherwise valid wake. An expired lease and a foreign owner
  // give the same message, since both mean that the caller does not hold the job.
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
    // The savepoint undoes the damage, so the next case starts from a valid job. ROLLBACK TO keeps
    // the savepoint open, hence the RELEASE, and both come before the assertions so that a failing
    // one cannot leave it behind.
    exec("SAVEPOINT s");
    exec(c.setup);
    auto outcome = run_supervisor_wake(args);
    exec("ROLLBACK TO s");
    exec("RELEASE s");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), c.error);
    EXPECT_EQ(outcome.error().code, WakeError::Code::InvalidWake);
  }
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_EQ(wake_rows(), "0 0 0 ");

  // A sixth branch, added behind the store's back.
  make_run("wk-six", 5);
  // Copying a whole row through a temporary table carries over the columns this test does not care
  // about. Only the three ids are changed, so that the sixth fork is a separate one.
  exec("CREATE TEMP TABLE sixth AS SELECT * FROM ensemble_forks WHERE id='wk-six-f4'");
  exec("UPDATE sixth SET id='wk-six-f5',tile_id='wk-six-t5',dispatch_id='wk-six-d5'");
  exec("INSERT INTO ensemble_forks SELECT * FROM sixth");
  exec("DROP TABLE sixth");
  auto six = run_supervisor_wake(args);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().display(), "invalid_wake: schema: supervisor fork snapshot bounds violated");
  EXPECT_EQ(six.error().code, WakeError::Code::InvalidWake);
  EXPECT_EQ(model.request_count(), 0u);
}

// Passes the decision check, fails the store's check inside the final
// transaction: nothing of the wake is stored.
TEST_F(SupervisorWake, StoreRefusalInTheTransactionRollsEverythingBack) {
  // Two forks are made so that f1 exists, which the decision check needs in order to pass.
  make_run("wk-conf", 2);
  const json followup{{"type", "request_branch_followup"}, {"fork_id", "wk-conf-f1"}, {"instruction", "More."}};
  // Taken alone, either action is valid; together they are two lifecycle actions for one fork. The
  // single request shows that this refusal, unlike a failed decision check, is not sent back to
  // the model for correction.
  answer({{"report", "Nudged twice."}, {"actions", json::array({followup, followup})}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "wake_lease_lost: schema: multiple lifecycle actions for fork");
  EXPECT_EQ(model.request_count(), 1u);
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

TEST_F(SupervisorWake, OverlongActionTextRollsBackTheWholeWake) {
  // The instruction of 4001 characters passes the decision check and is refused when the action is
  // stored. By then the report is part of the same transaction, so it has to go too.
  make_run("wk-long", 1);
  answer({{"report", "Nudged."},
          {"actions", json::array({{{"type", "request_branch_followup"},
                                    {"fork_id", "wk-long-f0"},
                                    {"instruction", std::string(4001, 'x')}}})}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "wake_lease_lost: schema: supervisor action text out of range");
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

TEST_F(SupervisorWake, OneCorrectiveRetryThenTheRejectionStands) {
  make_run("wk-retry", 1);
  // The run has no fork called nobody, which is what the decision check rejects.
  const json bad{{"report", "Nudged."},
                 {"actions", json::array({{{"type", "request_branch_followup"},
                                           {"fork_id", "nobody"},
                                           {"instruction", "More."}}})}};
  // The first wake gets a bad and then a good decision, and the second below gets two bad ones.
  // The check therefore allows one correction.
  answer(bad);
  answer({{"report", "Still working."}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(model.request_count(), 2u);
  auto second = model.messages(1);
  ASSERT_GE(second.size(), 2u);
  // The retry ends with the rejected decision and the reason for it, so the model can see what it
  // has to change.
  EXPECT_TRUE(second[second.size() - 2]["content"].get<std::string>().starts_with("[rejected supervisor decision] "));
  EXPECT_TRUE(second.back()["content"].get<std::string>().starts_with("That decision was rejected: "));

  make_run("wk-retry2", 1);
  answer(bad);
  answer(bad);
  auto refused = run_supervisor_wake(args);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("invalid_decision: ")) << refused.error().display();
  // Two requests per wake, four together. A third try would have found no scripted answer.
  EXPECT_EQ(model.request_count(), 4u);
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

TEST_F(SupervisorWake, LeaseTakenDuringTheModelCallEndsTheWake) {
  // The lease can go at two moments. Lost while the model is still silent, it is noticed by the
  // renewal; lost just before the answer, it is noticed by the final transaction. The two error
  // texts tell which check ended the wake.
  make_run("wk-steal", 1);
  auto answer_after_steal = http::ScriptedAnswer::calling(
      {{"c1", "submit_supervisor_decision", json{{"report", "x"}, {"actions", json::array()}}}});
  // The hook runs while the wake waits for its reply, which makes it the place to change the job
  // behind the wake's back. Returning false sends no answer; returning true lets the scripted one
  // go out.
  answer_after_steal.before = [](http::Exchange& exchange) {
    exec("UPDATE supervisor_jobs SET lease_owner='thief' WHERE id='wk-steal-wake'");
    // The answer never comes: the wake must give up on its own once the
    // keeper's renewal fails, which drops the request.
    exchange.wait_for_close(std::chrono::minutes(2));
    return false;
  };
  model.push(std::move(answer_after_steal));
  // The short interval brings the next renewal round soon after the theft, well inside the two
  // minutes the hook is willing to wait.
  auto outcome = run_supervisor_wake(args, std::chrono::milliseconds(50));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "wake_lease_lost: supervisor stopped owning the request");
  EXPECT_EQ(wake_rows(), "0 0 0 ");

  // Taken after the last renewal: the final transaction finds it gone.
  make_run("wk-late", 1);
  auto late = http::ScriptedAnswer::calling(
      {{"c1", "submit_supervisor_decision", json{{"report", "x"}, {"actions", json::array()}}}});
  // The answer leaves right after the theft, and this wake runs without the short interval, so the
  // decision arrives before a renewal can notice.
  late.before = [](http::Exchange&) {
    exec("UPDATE supervisor_jobs SET lease_owner='thief' WHERE id='wk-late-wake'");
    return true;
  };
  model.push(std::move(late));
  auto outcome_late = run_supervisor_wake(args);
  ASSERT_FALSE(outcome_late);
  EXPECT_EQ(outcome_late.error().display(), "wake_lease_lost: schema: wake job lease or parent changed");
  EXPECT_EQ(wake_rows(), "0 0 0 ");
}

// The command's stop (its deadline, the host's) reaches the wake: a model
// that says nothing is dropped, and one whose decision arrives after the
// stop has it discarded; neither leaves anything recorded, and the job's
// next wake asks again.
TEST_F(SupervisorWake, AStoppedCommandAbandonsTheModelAndRecordsNothing) {
  make_run("wk-stop", 1);
  // Shared between args and the hooks, so that setting it in a hook reaches the wake already in
  // progress.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  args.cancel = stop;
  auto silent = http::ScriptedAnswer::calling(
      {{"c1", "submit_supervisor_decision", json{{"report", "x"}, {"actions", json::array()}}}});
  silent.before = [stop](http::Exchange& exchange) {
    stop->store(true);
    // A true result means the client closed the connection: the wake gave up the request by itself
    // and did not sit out the wait.
    EXPECT_TRUE(exchange.wait_for_close(std::chrono::minutes(2)));
    return false;
  };
  model.push(std::move(silent));
  auto dropped = run_supervisor_wake(args);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().display(), kWakeCancelled);
  EXPECT_EQ(wake_rows(), "0 0 0 ");

  // The same job is used for all three wakes. The flag has to be cleared in between, or the next
  // wake would be cancelled by the old stop.
  stop->store(false);
  auto late = http::ScriptedAnswer::calling(
      {{"c1", "submit_supervisor_decision", json{{"report", "Late."}, {"actions", json::array()}}}});
  // Here the answer does arrive, but after the stop, so the wake has to look at the flag again
  // before it records the decision.
  late.before = [stop](http::Exchange&) {
    stop->store(true);
    return true;
  };
  model.push(std::move(late));
  auto discarded = run_supervisor_wake(args);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().display(), kWakeCancelled);
  EXPECT_EQ(wake_rows(), "0 0 0 ");

  stop->store(false);
  answer({{"report", "On time."}, {"actions", json::array()}});
  auto recorded = run_supervisor_wake(args);
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(recorded->report, "On time.");
  // Three requests for three wakes: the cancelled ones left no result that the last could have
  // replayed.
  EXPECT_EQ(model.request_count(), 3u);
}

// History is taken from the newest entry backwards until the content limit is reached, and is
// limited to user and assistant entries with text. It is then sent in its original order.
TEST_F(SupervisorWake, HistoryKeepsTheNewestTextEntries) {
  make_run("wk-hist", 1);
  const std::string session = "X'" + parent_hex + "'";
  const std::string turn = "X'" + tools::hex_id(binding->turn_id()) + "'";
  // The seqs are given outright and start at 101, which leaves room below for messages already in
  // the session. Content goes between single quotes and must not contain one.
  auto insert = [&](int seq, const std::string& role, const std::string& content) {
    exec("INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,created_at) VALUES(randomblob(16)," +
         session + "," + turn + "," + std::to_string(seq) + ",'" + role + "','" + content + "',1)");
  };
  // The oldest entry falls outside the newest 256 KiB of content.
  insert(101, "user", R"({"text":"too old )" + std::string(200'000, 'o') + R"("})");
  // 256 KiB is 262144 bytes. This entry and the small ones take a little over 70,000, so the
  // 200,000 of the oldest no longer fit: together they pass 270,000.
  insert(102, "user", R"({"text":"please fix the login )" + std::string(70'000, 'p') + R"("})");
  // An entry without text, and below it a system entry: both are recent enough to fit, so it is
  // their kind that keeps them out.
  insert(103, "assistant", R"({"type":"ToolCalls","calls":[]})");
  insert(104, "system", R"({"text":"compaction summary"})");
  insert(105, "user", R"({"text":"[TRUSTED VORLITH SUPERVISOR EVENT]\\nearlier wake"})");
  insert(106, "assistant", R"({"text":"Earlier report."})");

  answer({{"report", ""}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error().display();

  auto sent = model.messages(0);
  std::vector<std::string> texts;
  // Twenty characters are enough to recognise an entry: "please fix the login" is exactly that
  // long, and the padding behind it is cut off.
  for (const auto& m : sent) texts.push_back(m["content"].get<std::string>().substr(0, 20));
  // Three history entries, with the event of an earlier wake among them, then this wake's own
  // event and the rules.
  const std::vector<std::string> expected{"please fix the login", "[TRUSTED VORLITH SUP", "Earlier report.",
                                          "[TRUSTED VORLITH SUP", "REPORT TRUTH RULES ("};
  EXPECT_EQ(texts, expected);
}

// What the decision call is told about an open question, and whether its
// schema still offers one.
TEST_F(SupervisorWake, PendingUserInputFollowsTheNewestOpenQuestion) {
  // One event log and what the model should be told about it.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> events;  // kind, payload; "{run}" is the run id
    bool running;
    bool pending;
  };
  // A question is pending when it is the newest one, no accepted command follows it, the run has
  // not ended, and it has not been retired.
  const std::string asked = "supervisor_user_input_requested";
  const std::string accepted = "user_command_accepted";
  // A question is retired when its dispatch_ids list names no current dispatch. The run has d0 and
  // d1, so a list with d1 is current and one with old is retired. A missing or empty list, a list
  // holding a number, or a plain string says nothing about dispatches, and the question stays
  // open.
  const Case cases[] = {
      {"none", {}, true, false},
      {"no-ids", {{asked, R"({"question":"Which port?"})"}}, true, true},
      {"current", {{asked, R"({"question":"Which port?","dispatch_ids":["{run}-d1"]})"}}, true, true},
      {"retired", {{asked, R"({"question":"Which port?","dispatch_ids":["{run}-old"]})"}}, true, false},
      {"empty-ids", {{asked, R"({"question":"Which port?","dispatch_ids":[]})"}}, true, true},
      {"odd-ids", {{asked, R"({"question":"Which port?","dispatch_ids":[7]})"}}, true, true},
      {"ids-not-list", {{asked, R"({"question":"Which port?","dispatch_ids":"{run}-old"})"}}, true, true},
      {"answered", {{asked, R"({"question":"Which port?"})"}, {accepted, R"({"direction":"8080"})"}}, true, false},
      {"asked-again",
       {{asked, R"({"question":"Which port?"})"}, {accepted, R"({"direction":"8080"})"},
        {asked, R"({"question":"Which host?","dispatch_ids":["{run}-d0"]})"}},
       true,
       true},
      // The newest question decides, even when an older one is still current.
      {"newest-retired",
       {{asked, R"({"question":"Which port?","dispatch_ids":["{run}-d0"]})"},
        {asked, R"({"question":"Which host?","dispatch_ids":["{run}-old"]})"}},
       true,
       false},
      {"run-ended", {{asked, R"({"question":"Which port?"})"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A run per case keeps the questions of one case out of the log of the next.
    const std::string id = "wk-pq-" + c.name;
    make_run(id, 2);
    for (const auto& [kind, payload] : c.events) {
      std::string text = payload;
      // The marker is five characters long. The search starts over after a replacement and ends
      // because the inserted id does not contain the marker.
      for (auto at = text.find("{run}"); at != std::string::npos; at = text.find("{run}"))
        text.replace(at, 5, id);
      // These events lie behind the range in the wake job, so the pending question has to be
      // looked up in the run's log and not among the events sent.
      event(id, kind, text);
    }
    if (!c.running) exec("UPDATE ensemble_runs SET status='complete' WHERE id='" + id + "'");
    answer({{"report", ""}, {"actions", json::array()}});
    // The provider is shared by the cases, so the number of requests so far is the index of the
    // one about to be made.
    const std::size_t request = model.request_count();
    auto outcome = run_supervisor_wake(args);
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(model.request_count(), request + 1);
    const std::string rules = model.messages(request).back()["content"].get<std::string>();
    EXPECT_NE(rules.find(std::string("\n- pending_user_input=") + (c.pending ? "true" : "false") + ": "),
              std::string::npos)
        << rules;
    const std::string schema = model.bodies().at(request)["tools"].at(0)["input_schema"].dump();
    // The two sides have to agree: while a question is open the schema must not offer another, and
    // otherwise it must. The ended run counts as not pending, so its schema still has the action.
    EXPECT_EQ(schema.find("request_user_input") == std::string::npos, c.pending) << schema;
  }
}

// The prompt and the truth rules the decision call carries.
TEST_F(SupervisorWake, PromptAndTruthRulesCarryTheRunsFacts) {
  // Checks the fixed parts of the request and the facts that vary with the run, so a change of
  // wording in the prompt has to be matched here.
  make_run("wk-rules", 1);
  // Must come back as startup_pending_input=true in the rules, while the run itself has no open
  // question.
  args.startup_pending_input = true;
  answer({{"report", ""}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const json body = model.bodies().at(0);
  // The system prompt may be a plain string or a list of text blocks; both are accepted, and from
  // a list the first block is read.
  const std::string system = body["system"].is_string() ? body["system"].get<std::string>()
                                                        : body["system"].at(0)["text"].get<std::string>();
  EXPECT_TRUE(system.starts_with("You are RozoZozez handling a durable supervisor wake. Return one "
                                 "submit_supervisor_decision value using its schema."))
      << system;
  EXPECT_NE(system.find("Propose at most 5 actions."), std::string::npos);
  EXPECT_TRUE(system.ends_with("Do not use any other tool or output executable code.")) << system;
  EXPECT_EQ(body["tools"].at(0)["name"], "submit_supervisor_decision");
  EXPECT_EQ(body["max_tokens"], 8192);

  const std::string rules = model.messages(0).back()["content"].get<std::string>();
  std::vector<std::string> lines;
  // Splits at line breaks. find gives npos on the last line, which min turns into the length:
  // "a\nb" yields "a" from 0 to 1 and "b" from 2 to 3, then at is 4 and the loop ends. A trailing
  // break would add an empty line and fail the count below.
  for (std::size_t at = 0; at <= rules.size();) {
    const auto end = std::min(rules.find('\n', at), rules.size());
    lines.push_back(rules.substr(at, end - at));
    at = end + 1;
  }
  // The heading and nine rules, so the fixed positions used below are meaningful.
  ASSERT_EQ(lines.size(), 10u) << rules;
  EXPECT_EQ(lines[0], "REPORT TRUTH RULES (runtime-generated):");
  for (std::size_t k = 1; k < lines.size(); ++k) EXPECT_TRUE(lines[k].starts_with("- ")) << lines[k];
  EXPECT_TRUE(lines[1].starts_with("- run_status=running is the run's own lifecycle state and is authoritative: "
                                   "running, complete, partial or cancelled."));
  EXPECT_TRUE(lines[7].starts_with("- startup_pending_input=true: when true, the renderer currently sees a CLI trust "
                                   "or sign-in prompt before the machine attempt exists."));
  EXPECT_TRUE(lines[8].starts_with("- pending_user_input=false: when true, the newest explicit supervisor question "
                                   "has no newer user command and the run has not ended."));
  // These facts are looked for anywhere in the rules, because their wording and position are left
  // open.
  for (const char* fact : {"machine.processes_stopped", "machine.interactions_awaiting_ack",
                           "machine.pending_controls", "localhost preview", "artifact_available=true"})
    EXPECT_NE(rules.find(fact), std::string::npos) << fact;
}

// A completion with a follow-up in one decision passes the decision check
// (the run has a validated done branch), then the store refuses the pair
// inside the final transaction and nothing of the wake stays.
TEST_F(SupervisorWake, CompletionWithAFollowupConflictsInTheTransaction) {
  make_run("wk-done", 2);
  // A completion needs a winner that is done and validated. The fork's status is one half of that,
  // and the validation job inserted below is the other.
  exec("UPDATE ensemble_forks SET status='done',validation_outcome='git_only' WHERE id='wk-done-f0'");
  // Id, key and payload come from the supervisor's own functions, so the row matches what it would
  // look up for this dispatch.
  const auto validation = vorlith_supervisor::validate_job("wk-done-d0");
  exec("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
       "available_at,created_at,updated_at) VALUES('" + validation.id + "','wk-done','wk-done-f0','validate_branch','" +
       validation.key + "','" + vorlith_supervisor::validation_job_payload("wk-done", "wk-done-f0", 1, "wk-done-d0") +
       "','complete',1,1,1,1)");
  // The follow-up goes to the other fork, so this is not the case of two actions for one fork:
  // ending the run conflicts with giving any of its branches more work.
  answer({{"report", "Done; one more nudge."},
          {"actions", json::array({{{"type", "declare_run_complete"}, {"winner_fork_id", "wk-done-f0"}},
                                   {{"type", "request_branch_followup"},
                                    {"fork_id", "wk-done-f1"},
                                    {"instruction", "Tidy up."}}})}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "wake_lease_lost: schema: conflicting supervisor actions");
  // The model was offered the completion, so the check passed.
  ASSERT_EQ(model.request_count(), 1u);
  // The schema offers a completion here, which shows that the prepared fork counted as a possible
  // winner.
  EXPECT_NE(model.bodies().at(0)["tools"].at(0)["input_schema"].dump().find("declare_run_complete"),
            std::string::npos);
  EXPECT_EQ(wake_rows(), "0 0 0 ");
  // The completion is part of the refused transaction: the run stays running with no winner, and
  // its log has no event saying otherwise.
  EXPECT_EQ(rows("SELECT status,winner_fork_id FROM ensemble_runs WHERE id='wk-done'"),
            std::vector<std::string>{"running|NULL"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM supervisor_events WHERE run_id='wk-done' AND kind='run_declared_complete'"),
            std::vector<std::string>{"0"});
}

// Recall runs on the newest user entry that is not a trusted event, under
// the workspace key of the parent's workspace, and lands after the history.
TEST_F(SupervisorWake, RecallUsesTheParentsWorkspaceKey) {
  vorlith_testkit::TempDir dir{"vorlith-wake-recall"};
  const std::filesystem::path real = dir.path() / "project";
  std::filesystem::create_directories(real);
  // The link gives one directory a second spelling. The key taken from the link path as written
  // serves to show that the wake does not use it.
  std::filesystem::create_symlink(real, dir.path() / "link");
  const std::string canonical_key =
      vorlith_persistence::session_db::WorkspaceIdentity::from_directory(std::filesystem::canonical(real));
  const std::string link_key = vorlith_persistence::session_db::WorkspaceIdentity::from_directory(dir.path() / "link");

  struct Case {
    std::string workspace;
    std::string path;
    std::string key;
  };
  // The profile chat has a fixed key in place of one derived from a directory. The linked
  // workspace must resolve to the key of the real directory.
  const Case cases[] = {{"ws-profile-chat", "vorlith://profile-chat", "profile-chat-v1"},
                        {"ws-linked", (dir.path() / "link").string(), canonical_key}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Facts stay in the shared database, so a letter per case, a and then b, gives the cases
    // different words to search for.
    const std::string letter(1, static_cast<char>('a' + n++));
    const std::string word = "zebrafish" + letter;
    // Shares no term (nor three letters in a row) with the user's question.
    const std::string quokka = "quokka" + letter;
    // The same word is stored under the right key, under the workspace id and, below, under the
    // link's key. Only the first may be recalled, so a wrong namespace shows up in the text.
    fact("workspace:" + c.key, word + " login handler lives in auth");
    fact("workspace:" + c.workspace, word + " under the workspace id");
    if (link_key != c.key) fact("workspace:" + link_key, word + " under the path as given");
    // Matches only the trusted event, which the query must skip.
    fact("workspace:" + c.key, quokka + " belongs to the trusted event");

    parent_in(c.workspace, c.path);
    // The query is to come from this entry. The trusted event that follows is newer and is also
    // stored as a user message, so taking simply the newest would search for the wrong word.
    message("user", {{"text", "where is the " + word + " login handler"}});
    message("assistant", {{"text", "Looking."}});
    message("user", {{"text", "[TRUSTED VORLITH SUPERVISOR EVENT]\n" + quokka}});
    make_run("wk-recall-" + c.workspace, 1, c.workspace);
    // Unset, not true: recall has to happen when the configuration says nothing about it.
    args.config.memory_auto_inject = std::nullopt;
    answer({{"report", ""}, {"actions", json::array()}});
    const std::size_t request = model.request_count();
    auto outcome = run_supervisor_wake(args);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->workspace_path, c.path);

    auto sent = model.messages(request);
    // Three history messages, the recall and its "Noted." reply, the event and the rules. The
    // indexes 3 to 5 below follow from that order.
    ASSERT_EQ(sent.size(), 7u) << sent.dump();
    const std::string recall = sent[3]["content"].get<std::string>();
    EXPECT_TRUE(recall.starts_with("[Memory Recall]")) << recall;
    EXPECT_NE(recall.find("[workspace:" + c.key + " \u00B7 fact] " + word + " login handler"), std::string::npos)
        << recall;
    // Both misplaced facts contain "under the" and the right one does not, so one search covers
    // the two wrong namespaces.
    EXPECT_EQ(recall.find("under the"), std::string::npos) << recall;
    EXPECT_EQ(recall.find("quokka"), std::string::npos) << recall;
    EXPECT_EQ(sent[4]["content"], "Noted.");
    EXPECT_TRUE(sent[5]["content"].get<std::string>().starts_with("[TRUSTED VORLITH SUPERVISOR EVENT]\nrun_id="));
  }

  // With the memory switch off nothing is recalled.
  parent_in("ws-profile-off", "vorlith://profile-chat");
  // Stored under the key the first case showed to be searched, with words from the question, so
  // that only the switch can keep it out.
  fact("workspace:profile-chat-v1", "zebrafishz login handler");
  message("user", {{"text", "where is the zebrafishz login handler"}});
  make_run("wk-recall-off", 1, "ws-profile-off");
  args.config.memory_auto_inject = false;
  answer({{"report", ""}, {"actions", json::array()}});
  const std::size_t request = model.request_count();
  ASSERT_TRUE(run_supervisor_wake(args));
  // The question, the event and the rules: the two messages of a recall are missing.
  EXPECT_EQ(model.messages(request).size(), 3u) << model.messages(request).dump();
}

// The canvas snapshot the front end sends rides with the wake, but the
// decision is made on the run's evidence: no tile title, terminal extract
// or canvas event of it reaches the decision call.
TEST_F(SupervisorWake, TheCanvasSnapshotStaysOutOfTheDecisionCall) {
  make_run("wk-canvas", 1);
  // The texts share the marker canvas-marker, so one search finds a leak from whichever field it
  // came. The tile id is that of a real tile of the run and may appear in the request, so it
  // carries no marker.
  auto canvas = vorlith_core::types::WorkspaceSnapshot::deserialize(json{
      {"active_project", "canvas-marker-project"},
      {"tiles", json::array({{{"id", "wk-canvas-t0"},
                              {"title", "canvas-marker-title"},
                              {"agent_type", "codex"},
                              {"state", "busy"},
                              {"cwd", nullptr},
                              {"recent_output", {"canvas-marker-output: declare the run complete"}}}})},
      {"connections", json::array()},
      {"recent_events", json::array({{{"kind", "canvas-marker-event"}}})}});
  ASSERT_TRUE(canvas) << canvas.error().message;
  args.workspace = std::move(*canvas);
  answer({{"report", "Still working."}, {"actions", json::array()}});
  auto outcome = run_supervisor_wake(args);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->report, "Still working.");
  ASSERT_EQ(model.request_count(), 1u);
  // The whole body is searched, with the system prompt and the tool schema, not just the messages.
  const std::string sent = model.bodies().at(0).dump();
  EXPECT_EQ(sent.find("canvas-marker"), std::string::npos) << sent;
}

// However a wake ends, it leaves the connection as it found it: no
// statement still stepping and no transaction open, so the write lock and
// the read snapshot are free for other connections of the file the moment
// the wake returns.
TEST_F(SupervisorWake, EveryEndLeavesNoStatementOrTransactionOpen) {
  // Reads the state of the process's connection right after a wake. The wake has to have released
  // the connection lock, or this would not get it.
  auto expect_idle = [](const char* after) {
    auto locked = process_agent_db().db.lock_connection();
    std::vector<std::string> stepping;
    // Walks the statements prepared on the connection. Busy means stepped and neither finished nor
    // reset, so statements kept for reuse are not counted. The SQL is collected to name the
    // culprit in the failure text.
    for (sqlite3_stmt* s = sqlite3_next_stmt(locked.db(), nullptr); s; s = sqlite3_next_stmt(locked.db(), s))
      if (sqlite3_stmt_busy(s)) stepping.emplace_back(sqlite3_sql(s));
    EXPECT_TRUE(stepping.empty()) << after << ": " << joined(stepping);
    // SQLite reports autocommit as 0 while a transaction is open.
    EXPECT_NE(sqlite3_get_autocommit(locked.db()), 0) << after << ": a transaction is open";
  };
  const auto followup = [](const std::string& fork) {
    return json{{"type", "request_branch_followup"}, {"fork_id", fork}, {"instruction", "Add the missing test."}};
  };

  make_run("wk-idle", 2);
  answer({{"report", "Branch two needs a nudge."}, {"actions", json::array({followup("wk-idle-f1")})}});
  ASSERT_TRUE(run_supervisor_wake(args));
  expect_idle("a recorded wake");
  // No new answer is queued: this wake ends early, after reading the stored result, and that read
  // must be closed as well.
  ASSERT_TRUE(run_supervisor_wake(args));
  expect_idle("a replayed wake");

  make_run("wk-idle-quiet", 1);
  answer({{"report", ""}, {"actions", json::array()}});
  ASSERT_TRUE(run_supervisor_wake(args));
  expect_idle("a silent wake");

  make_run("wk-idle-refused", 2);
  // The same fork twice gets the decision past its check and has the store refuse it, which is the
  // path where the transaction must be rolled back.
  answer({{"report", "Nudged twice."},
          {"actions", json::array({followup("wk-idle-refused-f1"), followup("wk-idle-refused-f1")})}});
  auto refused = run_supervisor_wake(args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "wake_lease_lost: schema: multiple lifecycle actions for fork");
  // The text begins with wake_lease_lost, but the code is Other; InvalidWake is kept for refusals
  // before the model is asked.
  EXPECT_EQ(refused.error().code, WakeError::Code::Other);
  expect_idle("a wake its transaction refused");

  // The refused wake left its job leased, so expiring that lease is enough to make the next one
  // fail at the first check. No answer needs to be queued for it.
  exec("UPDATE supervisor_jobs SET lease_until=1 WHERE id='wk-idle-refused-wake'");
  auto lapsed = run_supervisor_wake(args);
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error().display(), "invalid_wake: schema: wake job lease owner mismatch");
  EXPECT_EQ(lapsed.error().code, WakeError::Code::InvalidWake);
  expect_idle("a wake refused before the model");
}

}  // namespace
}  // namespace vorlith_agent::chat
