// Cloud bursts of flow branches against a loopback stand-in for the
// agent-sessions API, on a real session database (a supervised run made by
// the store, its fork running and its launch dispatched) and a real branch
// worktree: the progress events, the envelope, the patch, the fork's
// summary and observations, the sandbox's report, the branch stopped from
// outside, the delta limit on a moved clock, and the run time's failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_session_fixture.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_cloud_sandbox/e2b_burst.hpp"
#include "vorlith_cloud_sandbox/sandbox_reports.hpp"
#include "vorlith_cloud_sandbox/snapshot.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
namespace sup = vorlith_supervisor;
using namespace vorlith_cloud_sandbox::e2b_burst;
using namespace cloud_sandbox_tests;
using nlohmann::json;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::Handler;
using Rows = std::vector<std::string>;

// The same path serves three uses here: the expected request lines, the revoke counts and the
// search for the sent message in envelope().
const std::string kSessions = "/v1/agent-sessions";
// Turns the single line "one" into "two", so it applies while a.txt still holds the "one" that the
// fixture commits.
const std::string kPatch = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";

// Locked because a burst started with spawn_e2b_burst() emits while the test body is still polling
// the sink.
class RecordingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    // Both vectors grow under one lock, so entry i of names_ and entry i of raw_ belong to the
    // same event. A missing payload is kept as an empty string, which lines() could not parse.
    std::lock_guard lock(mutex_);
    names_.emplace_back(name);
    raw_.push_back(payload.value_or(""));
  }
  // Hands out a copy made under the lock, so the caller can walk it while more events arrive.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // "kind:summary:session" per event.
  std::vector<std::string> lines() const {
    // Must not take mutex_ here: raw() locks it, and a std::mutex cannot be locked twice by one
    // thread. An event with an empty session id gives a line that ends in a colon, such as
    // "failed:E2B cloud session expired before completion:".
    std::vector<std::string> out;
    for (const auto& text : raw()) {
      auto e = json::parse(text);
      out.push_back(e.at("kind").get<std::string>() + ":" + e.at("summary").get<std::string>() + ":" +
                    e.at("cloud_session_id").get<std::string>());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::string> raw_;
};

// A monotonic clock the test moves.
struct TestClock {
  // Atomic because reply handlers set it in the middle of a burst that is reading the clock.
  std::atomic<std::int64_t> offset_seconds{0};
  BurstClock clock() {
    // The closure keeps a pointer to this object, so the TestClock must outlive the burst it is
    // given to. Time stands still between stores: offset 19 reads as 19 seconds after the epoch of
    // steady_clock.
    return [this] {
      return std::chrono::steady_clock::time_point{} + std::chrono::seconds(offset_seconds.load());
    };
  }
};

json event(const std::string& type, json payload) { return json{{"type", type}, {"payload", std::move(payload)}}; }

// Packs the events as one JSON array text with the cursor for that poll's reply. An empty list is
// a valid poll that brought nothing.
std::string events_of(std::vector<json> events, const std::string& cursor = "1") {
  return events_reply(json(std::move(events)).dump(), cursor);
}

// The event that carries the final reply and lets a scripted burst complete. Blank content still
// completes it, and the summary then comes from elsewhere.
json reply_event(const std::string& content) { return event("assistant.message", {{"content", content}}); }

// Runs a script step after `before`.
Handler after(std::function<void()> before, Handler then) {
  // The step runs inside the request handler, before the reply is written, so the burst sees the
  // changed clock or database row by the time it reads that reply.
  return [before = std::move(before), then = std::move(then)](Exchange& exchange) {
    before();
    then(exchange);
  };
}

// A test calls make_run() first, because db_ is empty until then and exec(), rows() and burst()
// dereference it. It then scripts the fake cloud, runs burst() and reads back the sink, the
// database, the worktree and the log.
class E2bBurstTest : public ::testing::Test {
 protected:
  E2bBurstTest() {
    // These seams are process-wide. Hosts under cloud.test are connected to the fake's loopback
    // port, which is known by now because fake_ is built before this body runs.
    vorlith_cloud_session::test_seams::set_deployment(
        {"https://api.cloud.test", "https://cn.cloud.test", "sb.cloud.test"});
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake_.cloud().port());
    vorlith_testkit::init_git_repo(worktree_.string());
    vorlith_testkit::write_file((worktree_ / "a.txt").string(), "one\n");
    vorlith_testkit::commit_all(worktree_.string(), "first");
    // Read after the commit, since the validation plan names this commit as its base and the
    // digest follows from the plan.
    head_ = git_head();
    // Discards what earlier tests logged, so that log_lines() compares this test's messages alone.
    if (auto* log = vorlith_testkit::captured_log()) log->take();
  }
  // Undone before the members are destroyed, so later tests are not sent to the port of a fake
  // that is gone.
  ~E2bBurstTest() override {
    vorlith_http::test_seams::clear_connect_to();
    vorlith_cloud_session::test_seams::reset_deployment();
  }

  // Run "r" with fork "f" (tile "t", dispatch "d", label "Alpha"), running
  // and its launch dispatched; a project fork carries a plan and a trust.
  void make_run(bool project_checks) {
    auto opened = sdb::SessionDb::open(dir_.path() / "data" / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    exec(vorlith_testkit::kSupervisedParentSeed);
    auto run = vorlith_testkit::one_fork_run();
    // These ids are repeated by payload() and by the expected strings and must agree with them:
    // the burst finds its fork by the ids in the payload, not through this object.
    auto& fork = run.forks[0];
    fork.id = "f";
    fork.tile_id = "t";
    fork.dispatch_id = "d";
    fork.label = "Alpha";
    fork.agent_type = "e2b-sandbox";
    // Without this block the fork gets no plan, and the envelope must then carry a null
    // validation_plan.
    if (project_checks) {
      fork.validator_recipe = "project_checks_v1";
      fork.validation_plan = plan();
      // The trust names the same commit and the same digest as the plan set just above.
      fork.validation_trust =
          sup::ProjectValidationTrust{1, "ws", "/src", "/src/.git", head_, digest(), 1700000000000};
    }
    auto created = sup::create_supervised_run(*db_, run, 1000);
    ASSERT_TRUE(created) << created.error().display();
    // The burst leaves a fork alone unless it is running, so the status has to be moved on by hand
    // after creation. The job id is built from the dispatch id, "d" giving "job-d".
    exec("UPDATE ensemble_forks SET status='running'; UPDATE supervisor_jobs SET dispatch_started_at=2 WHERE "
         "id='job-d'");
  }

  sup::ProjectValidationPlan plan() const {
    // Depends on head_ alone, so repeated calls give equal plans and equal digests for as long as
    // head_ stays the same.
    return {1, sup::ProjectValidationRecipe::ProjectChecksV1, head_, {{"unit", "make", {"test"}, 60000}}};
  }
  // One value is shared by the trust, the report's plan_sha256 and the report key. A report that
  // carries another digest is not kept.
  std::string digest() const { return *sup::encode_validation_plan(plan()); }
  // The end time is derived from the duration: 1200 gives 1000 + 1200 = 2200. Varying the duration
  // also lets a test tell two otherwise equal reports apart.
  json report_json(const std::string& plan_sha256, std::uint64_t duration_ms = 1200) const {
    return {{"schema_version", 1},
            {"plan_sha256", plan_sha256},
            {"overall_status", "passed"},
            {"started_at_ms", 1000},
            {"ended_at_ms", 1000 + duration_ms},
            {"results",
             {{{"check_id", "unit"},
               {"status", "passed"},
               {"exit_code", 0},
               {"duration_ms", duration_ms},
               {"stdout_tail", "ok\n"},
               {"stdout_truncated", false},
               {"stderr_tail", ""},
               {"stderr_truncated", false}}}}};
  }

  void exec(const std::string& sql) {
    // Held for this one batch, because a reply handler may call exec() while a burst is using the
    // same database.
    auto locked = db_->lock_connection();
    auto ok = sdb::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display() << "\n" << sql;
  }
  Rows rows(const std::string& sql) const {
    auto locked = db_->lock_connection();
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
  }
  std::string summary() const {
    // The marker tells a summary that was never written (NULL) from one written as an empty
    // string.
    return rows("SELECT IFNULL(summary_text,'<none>') FROM ensemble_forks WHERE id='f'").at(0);
  }
  std::string fork_state() const {
    return rows("SELECT status||' '||IFNULL(external_thread_id,'-') FROM ensemble_forks WHERE id='f'").at(0);
  }
  // "from>to thread" of each observation the store applied.
  Rows observations() const {
    Rows out;
    // Ordered by seq, so the comparison checks the order of the transitions as well as their
    // content. An observation without a thread ends in "-", as in "failed running>failed -".
    for (const auto& text :
         rows("SELECT payload_json FROM supervisor_events WHERE kind='branch_state_changed' ORDER BY seq")) {
      auto p = json::parse(text);
      const auto& thread = p.at("evidence").at("thread_id");
      out.push_back(p.at("evidence").at("watcher_status").get<std::string>() + " " + p.at("from").get<std::string>() +
                    ">" + p.at("to").get<std::string>() + " " + (thread.is_null() ? "-" : thread.get<std::string>()));
    }
    return out;
  }

  vorlith_core::types::LaunchBranchPayload payload() const {
    // Names the fork that make_run() stored. The last field is the prompt, which must turn up
    // unchanged in the envelope.
    return {1, "r", "f", "d", 1, 0, "t", "e2b-sandbox", worktree_.string(), "make it two"};
  }
  // The key is sent as "Bearer key-b" on each request, and the host lies under the cloud.test
  // redirect set in the constructor.
  CloudEndpoint endpoint() const { return {"https://api.cloud.test", "key-b"}; }

  // One burst to its end on a run time of the test's own.
  void burst() {
    // Nothing runs until run(), which then drives the branch on the calling thread and returns
    // when no work is left. The checks after burst() therefore need no waiting, and get() rethrows
    // an exception that escaped the coroutine.
    asio::io_context context(1);
    auto done = asio::co_spawn(context, run_e2b_burst_branch(payload(), endpoint(), *db_, sink_, clock_.clock()),
                               asio::use_future);
    context.run();
    done.get();
  }

  std::string git_head() const {
    return vorlith_cloud_sandbox::cloud_chat::head_commit(worktree_).value_or("");
  }
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // comparison.
  std::string file(const std::string& name) const {
    std::ifstream in(worktree_ / name);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The messages logged under the burst's target, "LEVEL message".
  Rows log_lines() {
    Rows out;
    auto* log = vorlith_testkit::captured_log();
    if (!log) return out;
    // Taking empties the captured log, so a second call returns just the messages logged since.
    // Lines of other targets are dropped with it.
    for (const auto& line : log->take())
      if (line.target == "vorlith_host::e2b_burst")
        out.push_back(std::string(vorlith_core::log::level_name(line.level)) + " " + line.message);
    return out;
  }
  json envelope() const {
    // The envelope is JSON inside JSON: the request body holds a "content" string that has to be
    // parsed again. If no message was sent, a failure is recorded and null is returned.
    for (const auto& r : cloud_.requests())
      if (r.target == kSessions + "/s1/messages") return json::parse(json::parse(r.body).at("content").get<std::string>());
    ADD_FAILURE() << "no message was sent";
    return {};
  }

  FakeAgentSessions fake_{{"127.0.0.1", "api.cloud.test"}};
  FakeCloud& cloud_ = fake_.cloud();
  // Declared before worktree_, which is built from its path, and before db_. Members are destroyed
  // in reverse, so the database closes before its directory goes away.
  vorlith_testkit::TempDir dir_{"e2b-burst"};
  fs::path worktree_ = dir_.path() / "worktree";
  std::string head_;
  std::optional<sdb::SessionDb> db_;
  // Shared ownership, because a spawned burst keeps using the sink after the call that started it
  // has returned.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  TestClock clock_;
};

TEST_F(E2bBurstTest, AHappyBranchAppliesThePatchAndReportsEachStep) {
  make_run(true);
  // Two of the events must leave no line in the sink: the action with messageId "m9", since this
  // run's message is "m1", and the delta, since the clock has not moved. The final "Done." also
  // takes the place of the streamed "Do" in the summary.
  cloud_.agent_session("s1", "m1",
                       {events_of({event("agent.action", {{"action", {{"summary", "Editing a.txt"}}}, {"messageId", "m1"}}),
                                   event("agent.action", {{"action", {{"summary", "other run"}}}, {"messageId", "m9"}}),
                                   event("assistant.delta", {{"text", "Do"}}),
                                   event("workspace.patch", {{"diff", kPatch}}),
                                   reply_event("Done.")})});
  burst();

  EXPECT_EQ(sink_->lines(), (Rows{"started:Provisioned E2B Firecracker sandbox:s1", "action:Editing a.txt:s1",
                                  "completed:Cloud sandbox finished:s1"}));
  EXPECT_EQ(sink_->names(), Rows(3, "e2b-branch-progress"));
  // Compared as exact text, which works because nlohmann::json writes object keys in sorted order.
  EXPECT_EQ(sink_->raw().at(0), R"({"cloud_session_id":"s1","fork_id":"f","kind":"started","run_id":"r",)"
                                R"("summary":"Provisioned E2B Firecracker sandbox","tile_id":"t"})");
  EXPECT_EQ(file("a.txt"), "two\n");
  EXPECT_EQ(summary(), "Done.");
  // A completed sandbox does not finish the fork. It moves to validating, and its own checks are
  // still to come.
  EXPECT_EQ(observations(), (Rows{"working running>running s1", "completed running>validating s1"}));
  EXPECT_EQ(fork_state(), "validating s1");

  // A single poll is enough because its reply already holds the final message. The session is
  // revoked last, after the work is done.
  EXPECT_EQ(fake_.lines(), (Rows{"POST " + kSessions, "POST " + kSessions + "/s1/messages",
                                 "GET " + kSessions + "/s1/events?cursor=0&waitMs=10000",
                                 "POST " + kSessions + "/s1/revoke"}));
  for (const auto& r : cloud_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer key-b");
  EXPECT_EQ(cloud_.requests().at(0).body, R"({"kind":"container","label":"Ensemble Alpha · f","size":"standard"})");

  const json sent = envelope();
  EXPECT_EQ(sent.at("kind"), "vorlith.cloud_fork.v1");
  EXPECT_EQ(sent.at("fork_id"), "f");
  EXPECT_EQ(sent.at("approach_name"), "Alpha");
  EXPECT_EQ(sent.at("prompt"), "make it two");
  EXPECT_TRUE(sent.at("base_archive_tgz_b64").is_string());
  EXPECT_TRUE(sent.at("base_bundle_b64").is_null());
  EXPECT_TRUE(sent.at("base_patch").is_null()) << "a clean worktree has no changes to carry";
  EXPECT_EQ(sent.at("files"), json::array());
  EXPECT_EQ(sent.at("validation_plan"),
            (json{{"schema_version", 1},
                  {"recipe", "project_checks_v1"},
                  {"source_base_oid", head_},
                  {"checks", {{{"id", "unit"}, {"program", "make"}, {"args", {"test"}}, {"timeout_ms", 60000}}}}}));
  EXPECT_EQ(log_lines(), Rows{});
}

TEST_F(E2bBurstTest, AGitOnlyForkIsSentWithoutAPlanAndItsChangesTravel) {
  make_run(false);
  // Left uncommitted on purpose: the archive stands for the commit, and this edit has to travel as
  // base_patch.
  vorlith_testkit::write_file((worktree_ / "a.txt").string(), "local\n");
  // Whitespace counts as blank. With no deltas streamed either, the summary falls back to the
  // fixed sentence checked below.
  cloud_.agent_session("s1", "m1", {events_of({reply_event("  \n")})});
  burst();

  const json sent = envelope();
  EXPECT_TRUE(sent.at("validation_plan").is_null());
  ASSERT_TRUE(sent.at("base_patch").is_string());
  EXPECT_NE(sent.at("base_patch").get<std::string>().find("+local"), std::string::npos);
  EXPECT_EQ(sink_->lines(),
            (Rows{"started:Provisioned E2B Firecracker sandbox:s1", "completed:Cloud sandbox finished:s1"}));
  EXPECT_EQ(summary(), "Completed cloud sandbox exploration.") << "a blank reply";
  EXPECT_EQ(file("a.txt"), "local\n") << "no patch came back";
  EXPECT_EQ(fork_state(), "validating s1");
}

TEST_F(E2bBurstTest, ABranchThatNoLongerRunsIsLeftAlone) {
  make_run(true);
  // Cancelled before the burst begins. The fake would answer, so the empty request list shows that
  // the status is checked before the first request.
  exec("UPDATE ensemble_forks SET status='cancelled'");
  cloud_.agent_session("s1", "m1", {events_of({reply_event("Done.")})});
  burst();
  EXPECT_EQ(fake_.lines(), Rows{});
  EXPECT_EQ(sink_->raw(), Rows{});
  EXPECT_EQ(summary(), "<none>");
  EXPECT_EQ(observations(), Rows{});
}

TEST_F(E2bBurstTest, ABranchStoppedByTheSupervisorCancelsTheRunAndEndsSilently) {
  make_run(true);
  cloud_.agent_session("s1", "m1", {events_of({})});
  // Set after agent_session() to replace its events handler. The fork is cancelled while a poll is
  // open, and the reply holds no final message, so the burst can end only by noticing the new
  // status. It then cancels run m1 before it revokes the session.
  cloud_.route("GET", FakeCloud::events_path("s1"),
               after([this] { exec("UPDATE ensemble_forks SET status='cancelled'"); },
                     FakeCloud::json(200, events_of({event("assistant.delta", {{"text", "x"}})}))));
  burst();
  EXPECT_EQ(fake_.lines(), (Rows{"POST " + kSessions, "POST " + kSessions + "/s1/messages",
                                 "GET " + kSessions + "/s1/events?cursor=0&waitMs=10000",
                                 "POST " + kSessions + "/s1/runs/m1/cancel", "POST " + kSessions + "/s1/revoke"}));
  EXPECT_EQ(sink_->lines(), Rows{"started:Provisioned E2B Firecracker sandbox:s1"});
  EXPECT_EQ(summary(), "<none>");
  EXPECT_EQ(log_lines(), Rows{});
}

TEST_F(E2bBurstTest, DeltasAreReportedOnlyTwentySecondsAfterTheLastProgress) {
  make_run(true);
  auto delta = [](const std::string& text) { return event("assistant.delta", {{"text", text}}); };
  cloud_.agent_session("s1", "m1", {events_of({})});
  // The limit counts from the last reported progress. "started" is at 0, so at 19 a, b and c are
  // silent. At 20, d is reported and resets the count, which silences e. At 39 just 19 seconds
  // have passed, so f is silent too. The text of silent deltas is still collected, giving
  // "abcdef".
  cloud_.sequence("GET", FakeCloud::events_path("s1"),
                  {after([this] { clock_.offset_seconds = 19; },
                         FakeCloud::json(200, events_of({delta("a"), delta("b"), delta("c")}, "1"))),
                   after([this] { clock_.offset_seconds = 20; },
                         FakeCloud::json(200, events_of({delta("d"), delta("e")}, "2"))),
                   after([this] { clock_.offset_seconds = 39; }, FakeCloud::json(200, events_of({delta("f")}, "3"))),
                   FakeCloud::json(200, events_of({reply_event("")}, "4"))});
  burst();
  EXPECT_EQ(sink_->lines(), (Rows{"started:Provisioned E2B Firecracker sandbox:s1",
                                  "delta:Streaming cloud sandbox response:s1", "completed:Cloud sandbox finished:s1"}));
  EXPECT_EQ(summary(), "abcdef") << "the streamed text stands in for a blank reply";
}

TEST_F(E2bBurstTest, AnExpiredSessionFailsTheBranch) {
  make_run(true);
  cloud_.agent_session("s1", "m1", {events_of({})});
  // Status 410 is what marks the session as expired. The session id is then dropped: the failed
  // event has an empty one and the failed observation has no thread, yet the revoke is still sent
  // once.
  cloud_.reply("GET", FakeCloud::events_path("s1"), 410, "{}");
  burst();
  EXPECT_EQ(sink_->lines(), (Rows{"started:Provisioned E2B Firecracker sandbox:s1",
                                  "failed:E2B cloud session expired before completion:"}));
  EXPECT_EQ(summary(), "E2B cloud sandbox failed: E2B cloud session expired before completion");
  EXPECT_EQ(observations(), (Rows{"working running>running s1", "failed running>failed -"}));
  EXPECT_EQ(log_lines(),
            Rows{"WARN [e2b-burst] branch r/f failed: E2B cloud session expired before completion"});
  EXPECT_EQ(fake_.count("POST", kSessions + "/s1/revoke"), 1u);
}

TEST_F(E2bBurstTest, ASnapshotOverTheCapFailsBeforeAnyRequest) {
  make_run(true);
  test_seams::set_snapshot_archive_cap(16);
  burst();
  // The cap is process-wide, so it is put back before the checks. The logged message still says 6
  // MiB, as its text does not follow the lowered cap.
  test_seams::reset_snapshot_archive_cap();
  EXPECT_EQ(log_lines(), Rows{"ERROR [e2b-burst] failed to export git archive for r/f: repository snapshot exceeds "
                              "6 MiB Cloud Burst transfer cap"});
  // The failure reaches the fork through an observation alone. No session existed yet, so there is
  // no thread, no event and no summary.
  EXPECT_EQ(observations(), Rows{"failed running>failed -"});
  EXPECT_EQ(sink_->raw(), Rows{});
  EXPECT_EQ(summary(), "<none>");
  EXPECT_EQ(fake_.lines(), Rows{});
}

TEST_F(E2bBurstTest, APatchThatDoesNotApplyFailsTheBranchWithItsSession) {
  make_run(true);
  // Expects the line "zero" where the worktree has "one", so git must reject it and leave the file
  // as it was.
  const std::string stale = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-zero\n+two\n";
  cloud_.agent_session("s1", "m1", {events_of({event("workspace.patch", {{"diff", stale}}), reply_event("Done.")})});
  burst();
  // Unlike an expired session, this failure keeps "s1" in both the event and the observation. The
  // reply "Done." does not become the summary.
  EXPECT_EQ(sink_->lines(), (Rows{"started:Provisioned E2B Firecracker sandbox:s1",
                                  "failed:Failed to apply cloud sandbox patch onto worktree.:s1"}));
  EXPECT_EQ(summary(), "Failed to apply cloud sandbox patch onto worktree.");
  EXPECT_EQ(observations(), (Rows{"working running>running s1", "failed running>failed s1"}));
  EXPECT_EQ(log_lines(), Rows{"ERROR [e2b-burst] failed to apply E2B workspace patch onto " + worktree_.string()});
  EXPECT_EQ(file("a.txt"), "one\n");
}

TEST_F(E2bBurstTest, TheSandboxReportIsKeptForTheForksValidationWhenItFitsThePlan) {
  make_run(true);
  auto& reports = SandboxValidationReports::process();
  const SandboxReportKey key{"r", "f", digest(), 1};
  auto run_with = [&](const json& report) {
    // Each burst leaves the fork in validating, and the next would be skipped unless it is set
    // back to running. The sink is not cleared between runs, which is why the checks look at its
    // last line.
    exec("UPDATE ensemble_forks SET status='running'");
    cloud_.agent_session("s1", "m1",
                         {events_of({event("validation.report", {{"report", report}}), reply_event("Done.")})});
    burst();
  };

  // The digest is well formed but belongs to no plan of this fork. The report is dropped and the
  // branch still completes.
  run_with(report_json(std::string(64, 'e')));
  EXPECT_FALSE(reports.take(key)) << "a report of another plan";
  EXPECT_EQ(sink_->lines().back(), "completed:Cloud sandbox finished:s1");

  // Both runs use one key and nothing is taken in between, so the second report has to replace the
  // first: 3400 is kept, not 1200.
  run_with(report_json(digest(), 1200));
  run_with(report_json(digest(), 3400));
  auto kept = reports.take(key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->results.at(0).duration_ms, 3400u) << "the later report replaces the earlier";
  EXPECT_EQ(kept->plan_sha256, digest());
  EXPECT_FALSE(reports.take(key)) << "taken once";

  // A report that cannot be decoded is dropped without failing the branch.
  run_with(json{{"schema_version", "one"}});
  EXPECT_FALSE(reports.take(key)) << "an unreadable report";
  EXPECT_EQ(sink_->lines().back(), "completed:Cloud sandbox finished:s1");
}

TEST_F(E2bBurstTest, ABranchsObservationsAreStampedInOrderSoTheStoreKeepsEachOne) {
  make_run(false);
  // Built by hand so that record_branch_observation() can be called directly, with no burst and no
  // cloud requests.
  const BranchProgressContext context{sink_, "r", "f", "t", *db_};
  // As if the last observation had been stamped while the wall clock read
  // later than it does now: the store passes over evidence not newer than
  // what it holds, so the next ones must still come after it.
  const std::int64_t last = sdb::unix_time_ms() + 3'600'000;
  context.last_observed_at->store(last);
  record_branch_observation(context, "working", "s1");
  record_branch_observation(context, "completed", "s1");
  EXPECT_EQ(observations(), (Rows{"working running>running s1", "completed running>validating s1"}));
  // With the wall clock an hour behind, each stamp is one past the previous: last + 1 for
  // "working" and last + 2 for "completed".
  EXPECT_EQ(rows("SELECT last_observed_at FROM ensemble_forks WHERE id='f'"), Rows{std::to_string(last + 2)});
  EXPECT_EQ(sink_->raw(), Rows{}) << "an observation is not an event";
}

// The launch's completion is the branch's first observation. The burst's
// own come after it, even when it was stamped while the wall clock read
// later than it does now: the store passes over evidence not newer than
// what it holds.
TEST_F(E2bBurstTest, ABurstsObservationsFollowTheOneItsLaunchMade) {
  make_run(false);
  const std::int64_t launched = sdb::unix_time_ms() + 3'600'000;
  // Here the later stamp is in the fork's row and not in a progress context, so the burst has to
  // start from the stored value for its observations to be applied.
  exec("UPDATE ensemble_forks SET last_observed_at=" + std::to_string(launched) + " WHERE id='f'");
  cloud_.agent_session("s1", "m1", {events_of({reply_event("Done.")})});
  burst();
  EXPECT_EQ(observations(), (Rows{"working running>running s1", "completed running>validating s1"}));
  EXPECT_EQ(fork_state(), "validating s1");
}

TEST(SandboxValidationReports, APoisonedMapNeitherKeepsNorGivesReports) {
  // A separate instance, so poisoning it does not affect the process-wide reports that other tests
  // use.
  SandboxValidationReports reports;
  const SandboxReportKey key{"r", "f", std::string(64, 'a'), 2};
  EXPECT_TRUE(reports.insert(key, sup::ProjectValidationReport{}));
  // The key differs in the attempt alone, 1 instead of 2, which shows that the attempt is part of
  // the match.
  EXPECT_FALSE(reports.take(SandboxReportKey{"r", "f", std::string(64, 'a'), 1})) << "another attempt";
  poison_for_test(reports);
  EXPECT_FALSE(reports.take(key));
  EXPECT_FALSE(reports.insert(key, sup::ProjectValidationReport{}));
}

TEST_F(E2bBurstTest, ASpawnFailsOnlyWhileTheRunTimeCannotBeMadeAndTheNextOneRuns) {
  make_run(false);
  test_seams::set_burst_runtime_failure("no threads left");
  auto failed = spawn_e2b_burst(payload(), endpoint(), *db_, sink_);
  // Switched off before the first ASSERT, which returns from the test at once when it fails and
  // would leave the forced failure on for later tests.
  test_seams::set_burst_runtime_failure("");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "E2B cloud burst runtime: no threads left");
  EXPECT_EQ(fake_.lines(), Rows{});

  cloud_.agent_session("s1", "m1", {events_of({reply_event("Done.")})});
  // The earlier failure is not remembered: the same call now succeeds in the same process.
  auto spawned = spawn_e2b_burst(payload(), endpoint(), *db_, sink_);
  ASSERT_TRUE(spawned) << spawned.error();
  // The spawn returns before the branch has ended, so the test polls for the two expected events,
  // started and completed.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return sink_->raw().size() == 2; }, std::chrono::minutes(1)));
  EXPECT_EQ(sink_->lines().back(), "completed:Cloud sandbox finished:s1");
  // The revoke follows the completed event, so it needs a wait of its own. Leaving earlier would
  // destroy the fake cloud and the database under a burst that is still running.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return fake_.count("POST", kSessions + "/s1/revoke") == 1; },
                                          std::chrono::minutes(1)));
  auto runtime = start_e2b_burst_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime, *start_e2b_burst_runtime()) << "one run time for the process";
}

}  // namespace
