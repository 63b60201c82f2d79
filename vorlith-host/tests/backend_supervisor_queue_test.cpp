// The supervisor job queue commands through the built host, on the
// profile's own session database: a supervised run "r" with two branches
// made as run creation makes it, leases moved by SQL where one must have
// ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend_invoke_support.hpp"
#include "../../vorlith-git/tests/flow_stage_support.hpp"
#include "../../vorlith-supervisor/tests/support.hpp"
#include "backend/params.hpp"
#include "testkit/host_process.hpp"
#include "testkit/private_tmux.hpp"
#include "testkit/profile.hpp"
#include "vorlith_agent/backend/supervisor_args.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_supervisor/launch/branch_retry.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace backend = vorlith_agent::backend;
using nlohmann::json;
using namespace supervisor_test;
using Rows = std::vector<std::string>;
using vorlith_host::router::read_backend_args;

const std::string kInvalid = "invalid backend arguments: ";

// Wall-clock milliseconds, because leases are compared across processes and the host stamps them
// from the same clock. A steady clock's values would not match the stored times.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks that the call failed with the expected error code and hands back its text. A response
// without "ok" counts as a success here and so fails the check. Commands refused before they reach
// the store answer another code, which the caller passes in.
std::string message_of(const json& response, std::string_view code = "backend_error") {
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  EXPECT_EQ(response["error"].value("code", ""), code) << response.dump();
  return response["error"].value("message", "<no message>");
}

using backend_invoke_test::result_of;

// Runs the argument reader alone, without a host, and folds both outcomes into one string so that
// a table can compare them.
template <class T>
std::string read_error(const json& args) {
  auto read = read_backend_args<T>(args);
  return read ? "ok" : read.error();
}

// ------------------------------------------------------------- records

TEST(SupervisorArgumentRecords, TypesAndMissingFieldsAreRefusedAsSent) {
  const json claim = {{"lease_owner", "o"}, {"limit", 5}, {"lease_ms", 60000}};
  // Works on a copy, so each case changes one field of an otherwise valid claim.
  auto with = [&claim](std::string_view key, json value) {
    json out = claim;
    out[std::string(key)] = std::move(value);
    return out;
  };
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // The reader checks types and presence, not meaning: -1 passes here and is refused by the store.
  // 5.0 is refused although it is whole, since the JSON type counts. 18446744073709551615 is
  // 2^64-1, too large for a signed 64-bit integer. Claims ignore an unknown key, but the E2B
  // launch record refuses one, and its array form may stop after the second or third element.
  const Case cases[] = {
      {"no lease", read_error<backend::ClaimArgs>(json{{"lease_owner", "o"}, {"limit", 5}}),
       kInvalid + "missing field `lease_ms`"},
      {"limit 5.0", read_error<backend::ClaimArgs>(with("limit", 5.0)),
       kInvalid + "invalid type: floating point `5.0`, expected i64"},
      {"limit \"5\"", read_error<backend::ClaimArgs>(with("limit", "5")),
       kInvalid + "invalid type: string \"5\", expected i64"},
      {"another key", read_error<backend::ClaimArgs>(with("note", true)), "ok"},
      {"negative limit is the store's", read_error<backend::ClaimArgs>(with("limit", -1)), "ok"},
      {"error null",
       read_error<backend::RetryArgs>(json{{"job_id", "j"}, {"lease_owner", "o"}, {"delay_ms", 0}, {"error", nullptr}}),
       kInvalid + "invalid type: null, expected a string"},
      {"error empty",
       read_error<backend::RetryArgs>(json{{"job_id", "j"}, {"lease_owner", "o"}, {"delay_ms", 0}, {"error", ""}}),
       "ok"},
      {"limit beyond i64", read_error<backend::ReconcileArgs>(json::parse(R"({"limit":18446744073709551615})")),
       kInvalid + "invalid value: integer `18446744073709551615`, expected i64"},
      {"control kind missing", read_error<backend::ControlClaimArgs>(claim), kInvalid + "missing field `kind`"},
      {"renew wrapped",
       read_error<backend::RenewArgs>(json{{"args", json::array({"j", "launch_branch", "o", 5000})}}), "ok"},
      {"e2b another key",
       read_error<backend::StartE2BLaunchArgs>(json{{"job_id", "j"}, {"lease_owner", "o"}, {"extra", 1}}),
       kInvalid +
           "unknown field `extra`, expected one of `job_id`, `lease_owner`, `cloud_base_url`, `cloud_api_key`"},
      {"e2b two keys", read_error<backend::StartE2BLaunchArgs>(json{{"job_id", "j"}, {"lease_owner", "o"}}), "ok"},
      {"e2b stops after the owner", read_error<backend::StartE2BLaunchArgs>(json::array({"j", "o"})), "ok"},
      {"e2b stops after the url", read_error<backend::StartE2BLaunchArgs>(json::array({"j", "o", "http://x"})), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // An explicit null in the array reads as absent, just like the element left out after it.
  auto e2b = read_backend_args<backend::StartE2BLaunchArgs>(json::array({"j", "o", nullptr}));
  ASSERT_TRUE(e2b) << e2b.error();
  EXPECT_FALSE(e2b->cloud_base_url);
  EXPECT_FALSE(e2b->cloud_api_key);

  // The last two wake fields are optional: the array may hold three, four or five elements. With
  // two, the config is missing and the read fails.
  const json config = {{"provider", "openai"}, {"api_key", "k"}, {"model", "m"}};
  auto wake = read_backend_args<backend::WakeArgs>(json{{"job_id", "j"}, {"lease_owner", "o"}, {"config", config}});
  ASSERT_TRUE(wake) << wake.error();
  EXPECT_FALSE(wake->workspace);
  EXPECT_FALSE(wake->startup_pending_input);
  for (const json& args : {json::array({"j", "o", config}), json::array({"j", "o", config, nullptr}),
                           json::array({"j", "o", config, nullptr, true})})
    EXPECT_TRUE(read_backend_args<backend::WakeArgs>(args)) << args.dump();
  EXPECT_NE(read_error<backend::WakeArgs>(json::array({"j", "o"})), "ok");
}

// ------------------------------------------------------------- the queue

class SupervisorQueue : public SessionDbTest {
 protected:
  // Each test gets a fresh database with run "r", its branches f0 and f1 and their launch jobs
  // job-d0 and job-d1. Tests change rows through `db` while the host works on the same file, which
  // is how they move time and state that no command exposes.
  SupervisorQueue() : SessionDbTest("vorlith-supervisor-queue") {}
  // The host leaves its execution service running for a later host; nothing
  // later comes for a profile in a temporary folder.
  ~SupervisorQueue() override {
    // The host ends first; the services it started outlive it and are then found by the data
    // folder, which still exists because the base class is destroyed after this body.
    host.reset();
    testkit::end_native_services((dir.path() / "data").string());
  }

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    // The host isn't running yet, so the run and its jobs are in place before it first opens the
    // database.
    auto created = vorlith_supervisor::create_supervised_run(*db, supervised_run_request("r", 2), now_ms());
    ASSERT_TRUE(created) << created.error().display();
    // The wake that run creation queues is not these tests' subject.
    exec(*db, "DELETE FROM supervisor_jobs WHERE kind='wake_parent'");
    start_host();
  }

  // Also serves as a restart: the profile folder stays the same, so a new host sees the rows and
  // leases the last one left. The old host is dropped first, so two never share the profile.
  // Variables passed in last for this one start, which is how a crash point is set and then
  // cleared.
  void start_host(std::map<std::string, std::string> env = {}) {
    host.reset();
    // Terminals the host opens live on a tmux server of the test's own.
    env["TMUX_TMPDIR"] = tmux.dir();
    env["PATH"] = "/usr/bin:/bin";
    auto options = testkit::host_options(std::move(env));
    // tmux follows TMUX to the server it names, so a test run from inside a tmux session would
    // otherwise reach the developer's own server.
    options.unset_env = {"TMUX"};
    host.emplace(std::move(options));
    auto answer = host->call("handshake", testkit::handshake_params((dir.path() / "data").string()));
    // The handshake has to succeed before other calls. The host's stderr is added because a failed
    // start often explains itself there.
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump() << host->stderr_text();
  }

  // Returns the raw response; callers pass it to result_of or message_of depending on the outcome
  // they expect.
  json call(std::string_view command, const json& args) {
    return host->call("backend_invoke", json{{"command", command}, {"args", args}});
  }
  // The defaults lie inside the store's bounds, so a test names just the value it wants to vary.
  json claim(std::string_view command, std::int64_t limit = 5, std::int64_t lease_ms = 60000,
             const std::string& owner = "o") {
    return call(command, json{{"lease_owner", owner}, {"limit", limit}, {"lease_ms", lease_ms}});
  }
  json job(std::string_view command, const std::string& id, const std::string& owner = "o") {
    return call(command, json{{"job_id", id}, {"lease_owner", owner}});
  }
  // The delay is JSON rather than an integer so that a test can send 5.0 and have it arrive as a
  // floating point number.
  json retry(std::string_view command, const std::string& id, json delay, const std::string& owner = "o") {
    return call(command, json{{"job_id", id}, {"lease_owner", owner}, {"delay_ms", delay}, {"error", "try later"}});
  }
  // One string per job, in id order: id, status, attempts, lease owner and error, with "-" for
  // null. A fresh launch reads "job-d0|pending|0|-|-".
  Rows jobs(const std::string& where) {
    return rows(*db, "SELECT id,status,attempts,COALESCE(lease_owner,'-'),COALESCE(error_text,'-') FROM "
                     "supervisor_jobs WHERE " +
                         where + " ORDER BY id");
  }
  // A job of `kind` leased to "o" with `attempts` claims and a lease that
  // ends at `until`.
  void leased(const std::string& id, const std::string& kind, std::optional<std::string> fork,
              const std::string& payload, std::int64_t attempts, std::int64_t until) {
    // Writing the row directly skips the claim, so a test can choose any attempt count and a lease
    // end in the past. The key is derived from the id, so two jobs differ as long as their ids do.
    // dispatch_started_at is left out: the job is leased but not dispatched.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,lease_owner,lease_until,created_at,updated_at) VALUES(?1,'r',?2,?3,'key:'||?1,?4,'leased',?5,1,"
        "'o',?6,1,1)",
        id, fork, kind, payload, attempts, until);
  }

  // Declared before `host`, so it is destroyed after it.
  testkit::PrivateTmux tmux;
  // The branch f0 as its materialised worktree leaves it, ready for a
  // launch of a run without Flow inputs.
  void materialized() {
    // Forty characters are the length of a SHA-1 commit id; no such commit or folder exists, as
    // this branch has no Flow inputs to check out.
    run("UPDATE ensemble_forks SET base_oid=?1,git_common_dir='/src/.git',source_cwd='/src',cwd='/worktrees/f0',"
        "worktree_materialized_at=?2 WHERE id='f0'",
        std::string(40, 'a'), now_ms());
    // The path is also written into the launch payload, so the job and its branch name the same
    // folder.
    run("UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.cwd','/worktrees/f0') WHERE id='job-d0'");
  }

  // The incarnation tmux holds for a session and the one its branch records.
  std::string session_incarnation(const std::string& session) {
    // The "=" makes tmux match the name exactly; without it a target may also match by prefix. The
    // colon after the name marks it as a session.
    return tmux.run({"show-options", "-t", "=" + session + ":", "-v", "@vorlith_incarnation"}).value_or("<none>");
  }
  std::string recorded_incarnation(const std::string& fork) {
    // The row counts only when the creation time is set too. A branch whose terminal was never
    // recorded therefore gives "<no creation time>", which the early cancellation test relies on.
    auto recorded = rows(*db, "SELECT COALESCE(tmux_incarnation,'<none>') FROM ensemble_forks WHERE id='" + fork +
                                  "' AND pty_creation_started_at IS NOT NULL");
    return recorded.empty() ? "<no creation time>" : recorded[0];
  }
  bool session_exists(const std::string& session) {
    // has-session prints nothing of use; its success or failure is the answer.
    return tmux.run({"has-session", "-t", "=" + session}).has_value();
  }

  // f0 failed and the parent asks for its retry.
  void retry_failed_f0() {
    run("UPDATE ensemble_forks SET status='failed' WHERE id='f0'");
    namespace sdb = vorlith_persistence::session_db;
    // The connection stays locked for the whole transaction. An immediate transaction takes
    // SQLite's write lock at its start, so the host can't write between the reads and the updates
    // of the retry.
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    auto applied = sdb::run_in_transaction(c, sdb::TransactionKind::Immediate, [c] {
      return vorlith_supervisor::apply_retry_action(c, "w", "r", 3, "f0", "try again", false, now_ms());
    });
    ASSERT_TRUE(applied) << applied.error().display();
  }

  std::optional<testkit::HostProcess> host;
};

TEST_F(SupervisorQueue, ClaimsLeaseDueJobsWithinTheStoresBounds) {
  const std::string refused = "schema: invalid job kind, limit, or lease duration";
  struct Case {
    const char* name;
    std::int64_t limit, lease_ms;
    std::string owner;
  };
  // The limits and leases lie just outside the accepted range: 20 jobs and 300000 ms are taken by
  // the claim further down, 21 and 300001 are not. An owner made of spaces is refused like one
  // that is too long.
  const Case cases[] = {
      {"limit 0", 0, 60000, "o"},          {"limit 21", 21, 60000, "o"},
      {"limit -1", -1, 60000, "o"},        {"lease 4999", 5, 4999, "o"},
      {"lease 300001", 5, 300001, "o"},    {"owner of 201 bytes", 5, 60000, std::string(201, 'o')},
      {"owner of spaces", 5, 60000, "   "},
  };
  for (const char* command : {"supervisor_claim_launch_jobs", "supervisor_claim_wake_jobs"})
    for (const auto& c : cases)
      EXPECT_EQ(message_of(claim(command, c.limit, c.lease_ms, c.owner)), refused) << command << " " << c.name;
  // A missing field is caught while the arguments are read, so it has a different message from the
  // bounds.
  EXPECT_EQ(message_of(call("supervisor_claim_launch_jobs", json{{"lease_owner", "o"}, {"limit", 5}})),
            kInvalid + "missing field `lease_ms`");
  // The refused claims left no trace: no lease, and no attempt counted.
  EXPECT_EQ(jobs("kind='launch_branch'"), (Rows{"job-d0|pending|0|-|-", "job-d1|pending|0|-|-"}));

  // Taken before the call, so that this time plus the lease length is a lower bound for the lease
  // end whenever the host stamped it.
  const std::int64_t before = now_ms();
  json leased = result_of(claim("supervisor_claim_launch_jobs", 20, 300000));
  ASSERT_TRUE(leased.is_array()) << leased.dump();
  ASSERT_EQ(leased.size(), 2u) << leased.dump();
  const json& first = leased[0];
  std::vector<std::string> keys;
  // The JSON object iterates in key order, so the list is compared without regard to how the host
  // wrote it. Neither the lease owner nor the dispatch time is part of the answer.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"attempts", "available_at", "created_at", "error_text", "fork_id", "id",
                                            "idempotency_key", "kind", "lease_until", "payload_json", "run_id",
                                            "status", "updated_at"}));
  EXPECT_EQ(first["id"], "job-d0");
  EXPECT_EQ(first["kind"], "launch_branch");
  EXPECT_EQ(first["status"], "leased");
  // The claim itself counts the attempt, from 0 to 1, before anything is launched.
  EXPECT_EQ(first["attempts"], 1);
  EXPECT_EQ(first["fork_id"], "f0");
  EXPECT_TRUE(first["error_text"].is_null());
  // The payload travels as a string holding JSON, so it has to be parsed a second time.
  ASSERT_TRUE(first["payload_json"].is_string()) << first.dump();
  EXPECT_EQ(json::parse(first["payload_json"].get<std::string>()).value("dispatch_id", ""), "d0");
  EXPECT_GE(first["lease_until"].get<std::int64_t>(), before + 300000);
  EXPECT_EQ(leased[1]["id"], "job-d1");

  // Nothing else is due, of any kind.
  for (const char* command : {"supervisor_claim_launch_jobs", "supervisor_claim_validation_jobs",
                              "supervisor_claim_retirement_jobs", "supervisor_claim_wake_jobs"})
    EXPECT_EQ(result_of(claim(command)), json::array()) << command;
  EXPECT_EQ(result_of(call("supervisor_claim_control_jobs",
                           json{{"kind", "cancel_branch"}, {"lease_owner", "o"}, {"limit", 5}, {"lease_ms", 60000}})),
            json::array());
  // The control claim takes a kind, but a launch can't be claimed through it; launches have a
  // command of their own.
  EXPECT_EQ(message_of(call("supervisor_claim_control_jobs",
                            json{{"kind", "launch_branch"}, {"lease_owner", "o"}, {"limit", 5}, {"lease_ms", 60000}})),
            "schema: invalid control job kind");
}

TEST_F(SupervisorQueue, AWakeWhoseLeaseEndedGoesBackWithBackoffOrFailsOnItsThirdClaim) {
  // Both leases ended at 1 ms, long ago. They differ in the attempts already counted, which
  // decides between another try and failure.
  leased("w2", "wake_parent", std::nullopt, "{}", 2, 1);
  leased("w3", "wake_parent", std::nullopt, "{}", 3, 1);
  // The claim settles ended leases as it runs, yet answers nothing: w2 is due again later, and w3
  // has failed.
  EXPECT_EQ(result_of(claim("supervisor_claim_wake_jobs")), json::array());
  EXPECT_EQ(jobs("kind='wake_parent'"),
            (Rows{"w2|pending|2|-|wake lease expired", "w3|failed|3|-|wake lease expired"}));
  // The difference of two stored times gives the backoff without depending on when the test ran: 4
  // seconds after the second attempt.
  EXPECT_EQ(rows(*db, "SELECT available_at-updated_at FROM supervisor_jobs WHERE id='w2'"), Rows{"4000"});
}

TEST_F(SupervisorQueue, RenewalKeepsOnlyTheOwnersLiveLeaseOfARenewableKind) {
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  // The job is fixed to job-d0, so the cases vary just the kind, owner and length that the caller
  // states.
  auto renew = [this](const std::string& kind, const std::string& owner, json lease_ms = 60000) {
    return call("supervisor_renew_job_lease",
                json{{"job_id", "job-d0"}, {"kind", kind}, {"lease_owner", owner}, {"lease_ms", lease_ms}});
  };
  // Success answers null, not the new lease end.
  EXPECT_EQ(result_of(renew("launch_branch", "o", 300000)), json(nullptr));
  const std::string invalid = "schema: invalid job lease renewal";
  // These two kinds get the same message as a lease that is too short, though the owner is right.
  // A wrong owner gets a message of its own.
  EXPECT_EQ(message_of(renew("validate_branch", "o")), invalid);
  EXPECT_EQ(message_of(renew("wake_parent", "o")), invalid);
  EXPECT_EQ(message_of(renew("launch_branch", "o", 4999)), invalid);
  EXPECT_EQ(message_of(renew("launch_branch", "other")), "schema: job lease owner mismatch");
  // The rightful owner is refused once the lease has ended, with the same message as a stranger:
  // renewal extends a live lease and doesn't revive an old one.
  run("UPDATE supervisor_jobs SET lease_until=1 WHERE id='job-d0'");
  EXPECT_EQ(message_of(renew("launch_branch", "o")), "schema: job lease owner mismatch");
}

TEST_F(SupervisorQueue, RetriesTakeDelaysUpToFiveMinutes) {
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs")).size(), 2u);
  // The wake is inserted as already leased, with ten minutes left, so its lease can't run out
  // during the test.
  leased("w", "wake_parent", std::nullopt, "{}", 1, now_ms() + 600000);
  const std::string out_of_range = "schema: retry delay out of range";
  // Each command gets a job of its own kind. The refused delays leave the lease in place;
  // otherwise the valid retry at the end of the round would have nothing to release.
  for (const char* command : {"supervisor_retry_launch_job", "supervisor_retry_wake_job"}) {
    const std::string id = std::string(command) == "supervisor_retry_launch_job" ? "job-d0" : "w";
    EXPECT_EQ(message_of(retry(command, id, 300001)), out_of_range) << command;
    EXPECT_EQ(message_of(retry(command, id, -1)), out_of_range) << command;
    EXPECT_EQ(message_of(retry(command, id, 5.0)), kInvalid + "invalid type: floating point `5.0`, expected i64");
    // 300000 ms, five minutes, is itself allowed; one more was refused above.
    EXPECT_EQ(result_of(retry(command, id, 300000)), json(nullptr)) << command;
  }
  // A retry gives up the lease and keeps the caller's error text. The attempt stays counted at 1,
  // which is what lets repeated failures reach the limit.
  EXPECT_EQ(jobs("id IN ('job-d0','w')"), (Rows{"job-d0|pending|1|-|try later", "w|pending|1|-|try later"}));
  // job-d1 is still leased to "o" from the first claim, so the owner is what fails here.
  EXPECT_EQ(message_of(retry("supervisor_retry_launch_job", "job-d1", 0, "other")),
            "schema: launch job lease owner mismatch");

  // A launch claimed for the third time fails for good, with its branch.
  run("DELETE FROM supervisor_jobs WHERE id='w'");
  // Setting the count stands in for two more claims. The same retry call that sent job-d0 back to
  // the queue now ends the job.
  run("UPDATE supervisor_jobs SET attempts=3 WHERE id='job-d1'");
  EXPECT_EQ(result_of(retry("supervisor_retry_launch_job", "job-d1", 0)), json(nullptr));
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE id='job-d1'"), Rows{"failed"});
  // The branch fails together with its job, and the event checked below is recorded once.
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f1'"), Rows{"failed"});
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='branch_dispatch_failed'"), Rows{"1"});
}

TEST_F(SupervisorQueue, ControlDispatchBeginsOnceAndOnlyFollowupsCompleteHere) {
  // Both launches are set to dispatched and complete, so the control jobs act on branches whose
  // launch is over.
  exec(*db, "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE kind='launch_branch'");
  const std::int64_t until = now_ms() + 600000;
  // A plain cancellation for the branch's current attempt and dispatch. It carries no plan for a
  // next attempt, which shows as a null retry_plan below.
  leased("cx", "cancel_branch", "f0",
         vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize(), 1, until);
  vorlith_supervisor::SupervisorControlPayload followup{
      vorlith_supervisor::ControlBranchFollowup{1, "r", "f1", 1, "d1", "t1", "codex", "keep going"}};
  leased("fu", "branch_followup", "f1", followup.serialize(), 1, until);

  EXPECT_EQ(result_of(job("supervisor_begin_control_dispatch", "cx")),
            (json{{"kind", "cancel_branch"}, {"schema_version", 1}, {"run_id", "r"}, {"fork_id", "f0"},
                  {"attempt", 1}, {"dispatch_id", "d0"}, {"tile_id", "t0"}, {"retry_plan", nullptr},
                  {"termination", nullptr}}));
  // A second begin is refused even for the same owner with a live lease, so a control action isn't
  // handed out twice. A launch begin differs: it may be repeated.
  EXPECT_EQ(message_of(job("supervisor_begin_control_dispatch", "cx")),
            "schema: control lease expired or dispatch already began");
  // A cancellation can't be completed this way even after its dispatch began; it goes through
  // supervisor_confirm_cancel_job. The job stays leased.
  EXPECT_NE(message_of(job("supervisor_complete_control_job", "cx")), "");
  EXPECT_EQ(jobs("id='cx'"), Rows{"cx|leased|1|o|-"});

  // The follow-up has a valid lease but has not begun, so completing it is refused until the begin
  // that follows.
  EXPECT_EQ(message_of(job("supervisor_complete_control_job", "fu")), "schema: control job lease or dispatch mismatch");
  EXPECT_EQ(result_of(job("supervisor_begin_control_dispatch", "fu")),
            (json{{"kind", "branch_followup"}, {"schema_version", 1}, {"run_id", "r"}, {"fork_id", "f1"},
                  {"attempt", 1}, {"dispatch_id", "d1"}, {"tile_id", "t1"}, {"agent_type", "codex"},
                  {"instruction", "keep going"}}));
  EXPECT_EQ(result_of(job("supervisor_complete_control_job", "fu")), json(nullptr));
  EXPECT_EQ(jobs("id='fu'"), Rows{"fu|complete|1|-|-"});
}

TEST_F(SupervisorQueue, BeginLaunchDispatchMarksTheDispatchOnceAndAnswersThePayload) {
  // Limit 1 takes job-d0 and leaves job-d1 pending.
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  materialized();
  const std::string dispatched = "SELECT dispatch_started_at IS NOT NULL FROM supervisor_jobs WHERE id='job-d0'";
  // Another owner is refused and the mark stays unset, so a failed begin doesn't use up the
  // dispatch.
  EXPECT_EQ(message_of(job("supervisor_begin_launch_dispatch", "job-d0", "other")),
            "schema: launch lease expired or payload invalid");
  EXPECT_EQ(rows(*db, dispatched), Rows{"0"});

  json payload = result_of(job("supervisor_begin_launch_dispatch", "job-d0"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // The comparison is exact, so a field added to the payload has to be added here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_type", "attempt", "cwd", "dispatch_id", "fork_id", "ordinal",
                                            "prompt", "run_id", "schema_version", "tile_id"}));
  EXPECT_EQ(payload["dispatch_id"], "d0");
  EXPECT_EQ(payload["fork_id"], "f0");
  EXPECT_EQ(payload["tile_id"], "t0");
  EXPECT_EQ(payload["attempt"], 1);
  EXPECT_EQ(rows(*db, dispatched), Rows{"1"});
  // The stored time is kept so that the repeated begin can be shown not to overwrite it.
  const Rows first = rows(*db, "SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d0'");
  // Asked again, the same launch answers the same payload and keeps its
  // first start.
  EXPECT_EQ(result_of(job("supervisor_begin_launch_dispatch", "job-d0")), payload);
  EXPECT_EQ(rows(*db, "SELECT dispatch_started_at FROM supervisor_jobs WHERE id='job-d0'"), first);
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|leased|1|o|-"});
}

// The host ends inside the dispatch, after the checks and before the
// dispatch mark: the launch is still leased, undispatched, and goes back to
// the queue once its lease has ended.
TEST_F(SupervisorQueue, ACrashBeforeTheDispatchMarkLeavesTheLaunchToReconciliation) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  // The lease lives in the database, so it outlasts the host restarts below.
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  materialized();
  start_host({{seams::kCrashAtVariable, "supervisor.flow_checkout.before_commit"}});
  // Sent without waiting for a reply, because the host ends inside the command; the exit status
  // then shows that it ended at the chosen point.
  host->send_request("backend_invoke",
                     json{{"command", "supervisor_begin_launch_dispatch"},
                          {"args", {{"job_id", "job-d0"}, {"lease_owner", "o"}}}});
  EXPECT_EQ(host->wait_exit(), seams::kCrashExitStatus);
  // Started again without the crash variable, on the same profile.
  start_host();
  EXPECT_EQ(rows(*db, "SELECT status||' '||(dispatch_started_at IS NOT NULL) FROM supervisor_jobs WHERE id='job-d0'"),
            Rows{"leased 0"});
  // Moves the lease end into the past instead of waiting a minute for it.
  run("UPDATE supervisor_jobs SET lease_until=1 WHERE id='job-d0'");
  // The answer is the number of leases settled.
  EXPECT_EQ(result_of(call("supervisor_reconcile_launch_leases", json{{"limit", 1}})), json(1));
  // The claim's attempt stays counted, though the dispatch never began.
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|pending|1|-|launch lease expired before dispatch"});
}

// ------------------------------------------------------------- flow stage

// The first stage of a flow run over a real repository, its attempt
// worktree checked out and its launch leased to "o".
class SupervisorQueueFlow : public SupervisorQueue {
 protected:
  // Calls the base of SupervisorQueue directly and skips its own SetUp, so run "r" with two plain
  // branches isn't created; the flow stage provides the job-d0 and f0 used here.
  void SetUp() override {
    SessionDbTest::SetUp();
    flow_stage_test::prepare_first_stage(*db, (dir.path() / "source").string(),
                                         (dir.path() / "profile/supervised-worktrees").string(), stage);
    // A failed ASSERT inside the helper leaves just the helper, so this check is needed to stop
    // the setup before a host starts on half-prepared data.
    ASSERT_FALSE(HasFatalFailure());
    start_host();
  }

  std::string state() {
    // Status, attempts and dispatch mark in one string: "leased 0 1" is a leased launch with no
    // claim counted whose dispatch has begun.
    auto got = rows(*db, "SELECT status||' '||attempts||' '||(dispatch_started_at IS NOT NULL) FROM supervisor_jobs "
                         "WHERE id='job-d0'");
    return got.empty() ? "none" : got.front();
  }
  // The attempt worktrees git knows of the source, and the stage's HEAD.
  std::string checkout() {
    // Git starts each entry of the porcelain listing with "worktree ", so counting that word
    // counts the trees, the repository's main one included. The step past each match keeps the
    // search from finding it again.
    auto listed = supervised_test::git_out(stage.repo, {"worktree", "list", "--porcelain"});
    std::size_t count = 0;
    for (std::size_t at = 0; (at = listed.find("worktree ", at)) != std::string::npos; ++at) ++count;
    return std::to_string(count) + " " +
           supervised_test::trimmed(supervised_test::git_out(stage.worktree, {"rev-parse", "HEAD"}));
  }

  flow_stage_test::FlowStage stage;
};

TEST_F(SupervisorQueueFlow, BeginLaunchDispatchVerifiesTheCheckoutBeforeTheMark) {
  // The attempt count is 0 because the preparation leased the job directly, without a claim.
  ASSERT_EQ(state(), "leased 0 0");
  // An untracked file makes the checkout differ from its inputs. The begin is refused before the
  // mark and the lease is kept, so the same owner can begin again as soon as the file is gone.
  vorlith_testkit::write_file(stage.worktree + "/new.txt", "x");
  EXPECT_EQ(message_of(job("supervisor_begin_launch_dispatch", "job-d0")),
            "Flow input checkout contains unexpected untracked files");
  EXPECT_EQ(state(), "leased 0 0");
  fs::remove(stage.worktree + "/new.txt");

  json payload = result_of(job("supervisor_begin_launch_dispatch", "job-d0"));
  EXPECT_EQ(payload.value("cwd", ""), stage.worktree) << payload.dump();
  EXPECT_EQ(payload.value("fork_id", ""), "f0");
  EXPECT_EQ(payload.value("dispatch_id", ""), "d0");
  EXPECT_EQ(state(), "leased 0 1");
}

// The host ends after the Flow inputs were checked and before the dispatch
// mark. Reopened, the launch is still leased and undispatched; once its
// lease ended reconciliation puts it back in the queue, and the next claim's
// dispatch takes the same checkout rather than making another.
TEST_F(SupervisorQueueFlow, ACrashAfterTheCheckoutLeavesTheLaunchToReconciliationAndTheNextBeginReusesIt) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  // Count of trees and HEAD before the crash, to be compared at the end.
  const std::string before = checkout();
  start_host({{seams::kCrashAtVariable, "supervisor.flow_checkout.before_commit"}});
  host->send_request("backend_invoke", json{{"command", "supervisor_begin_launch_dispatch"},
                                            {"args", {{"job_id", "job-d0"}, {"lease_owner", "o"}}}});
  EXPECT_EQ(host->wait_exit(), seams::kCrashExitStatus);
  start_host();
  EXPECT_EQ(state(), "leased 0 0");
  run("UPDATE supervisor_jobs SET lease_until=1 WHERE id='job-d0'");
  EXPECT_EQ(result_of(call("supervisor_reconcile_launch_leases", json{{"limit", 1}})), json(1));
  // Here the attempt count stays 0, because reconciliation adds none; the claim below makes it 1.
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|pending|0|-|launch lease expired before dispatch"});

  json leased = result_of(claim("supervisor_claim_launch_jobs", 1));
  ASSERT_EQ(leased.size(), 1u) << leased.dump();
  ASSERT_EQ(leased[0]["id"], "job-d0");
  json payload = result_of(job("supervisor_begin_launch_dispatch", "job-d0"));
  // The second dispatch answers the path of the original worktree.
  EXPECT_EQ(payload.value("cwd", ""), stage.worktree) << payload.dump();
  EXPECT_EQ(state(), "leased 1 1");
  // A second checkout would raise the count of trees, and a moved one would change HEAD.
  EXPECT_EQ(checkout(), before);
}

TEST_F(SupervisorQueue, AWakeCompletesOnlyWithItsStoredResult) {
  leased("w", "wake_parent", std::nullopt, "{}", 1, now_ms() + 600000);
  EXPECT_EQ(message_of(job("supervisor_complete_wake_job", "w")), "schema: wake job has no persisted canonical result");
  // The result is still missing at this point, yet the owner is what gets reported: the lease is
  // checked before the result.
  EXPECT_EQ(message_of(job("supervisor_complete_wake_job", "w", "other")), "schema: wake job lease owner mismatch");
  // With a row for this job in the results table, the same call that was refused above goes
  // through.
  run("INSERT INTO supervisor_wake_results(job_id,parent_session_id,report,created_at) VALUES('w',?1,'',1)",
      kParentSession);
  EXPECT_EQ(result_of(job("supervisor_complete_wake_job", "w")), json(nullptr));
  EXPECT_EQ(jobs("id='w'"), Rows{"w|complete|1|-|-"});
}

TEST_F(SupervisorQueue, ReconciliationAndScansSettleOnlyWhatIsDue) {
  // Nothing is leased yet, so there is nothing to settle. The scans after it also accept an
  // unknown key or null in place of arguments.
  EXPECT_EQ(result_of(call("supervisor_reconcile_launch_leases", json{{"limit", 20}})), json(0));
  EXPECT_EQ(result_of(call("supervisor_scan_stale_branches", json{{"anything", 1}})), json(0));
  EXPECT_EQ(result_of(call("supervisor_scan_report_cadence", nullptr)), json(0));
  for (json limit : {json(0), json(21)})
    EXPECT_EQ(message_of(call("supervisor_reconcile_launch_leases", json{{"limit", limit}})),
              "schema: limit must be 1..=20");

  // A launch whose lease ended before its dispatch goes back to the queue.
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  // The launch has not been dispatched, which is what allows it to return to the queue.
  run("UPDATE supervisor_jobs SET lease_until=1 WHERE id='job-d0'");
  EXPECT_EQ(result_of(call("supervisor_reconcile_launch_leases", json::array({20}))), json(1));
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|pending|1|-|launch lease expired before dispatch"});

  // A run that has not reported for its cadence gets a wake; a branch
  // quiet past its limit is stuck.
  const std::int64_t long_ago = now_ms() - 600000;
  run("UPDATE ensemble_runs SET created_at=?1,policy_json='{\"branch_deadline_ms\":3600000,\"inactivity_ms\":"
      "300000,\"report_cadence_ms\":300000,\"retry_budget\":0}'",
      long_ago);
  run("UPDATE ensemble_forks SET started_at=?1", long_ago);
  // One wake for the run, though both of its branches are just as old.
  EXPECT_EQ(result_of(call("supervisor_scan_report_cadence", json::object())), json(1));
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"pending"});
  // Both branches started equally long ago, but f0 alone is given an old observation time. It
  // becomes stuck, while f1 stays running.
  run("UPDATE ensemble_forks SET last_observed_at=?1 WHERE id='f0'", long_ago);
  EXPECT_EQ(result_of(call("supervisor_scan_stale_branches", json::object())), json(1));
  EXPECT_EQ(rows(*db, "SELECT id||' '||status FROM ensemble_forks ORDER BY id"), (Rows{"f0 stuck", "f1 running"}));
}

// ------------------------------------------------------------- inline

TEST_F(SupervisorQueue, InlineCommandsCheckTheJobIdentityAndTheTerminal) {
  // These commands check the identity themselves and answer invalid_params. They want an object
  // with two strings: a missing owner, a numeric id and the array form, which the queue commands
  // accept, are all refused.
  for (const char* command : {"supervisor_complete_launch_job", "supervisor_confirm_cancel_job"})
    for (const json& args : {json{{"job_id", "j"}}, json{{"job_id", 1}, {"lease_owner", "o"}}, json::array({"j", "o"})})
      EXPECT_EQ(message_of(call(command, args), "invalid_params"), "Supervisor job identity is invalid")
          << command << args.dump();

  // The launch's tile is no terminal of this host: the job stays leased.
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  // No terminal has been created for tile t0, so there is none to take as the launch's.
  EXPECT_EQ(message_of(job("supervisor_complete_launch_job", "job-d0")),
            "Electron supervised terminals require canonical tmux ownership");
  // An object wrapped in "args" is accepted. The terminal is missing here too, but the wrong owner
  // is reported first.
  EXPECT_EQ(message_of(call("supervisor_complete_launch_job", json{{"args", {{"job_id", "job-d0"}, {"lease_owner", "x"}}}})),
            "schema: launch job lease owner mismatch");
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|leased|1|o|-"});

  // Once the tile is this host's tmux terminal, the dispatched launch is
  // acknowledged.
  run("UPDATE supervisor_jobs SET dispatch_started_at=?1 WHERE id='job-d0'", now_ms());
  // The branch is marked as having its worktree, since no real one is made in this test.
  run("UPDATE ensemble_forks SET worktree_materialized_at=?1 WHERE id='f0'", now_ms());
  // The id is the tile that run creation gave branch f0; that is how the completion finds this
  // terminal.
  json terminal = {{"id", "t0"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}, {"tmuxSessionName", "t0"}};
  ASSERT_EQ(host->call("pty_create", terminal).value("ok", false), true) << host->stderr_text();
  EXPECT_EQ(result_of(job("supervisor_complete_launch_job", "job-d0")), json(nullptr));
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|complete|1|-|-"});
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='branch_dispatch_acknowledged'"),
            Rows{"1"});
  // The completion recorded the terminal's tmux session on the branch.
  EXPECT_EQ(recorded_incarnation("f0"), session_incarnation("t0"));
  // Asserted so that the check at the end, that the session is gone, can't pass because it was
  // never there.
  ASSERT_TRUE(session_exists("t0"));

  // A cancellation is confirmed only once its dispatch began; a branch
  // whose launch never reached a terminal has nothing to stop.
  leased("cx", "cancel_branch", "f0",
         vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize(), 1,
         now_ms() + 600000);
  // Refused because the dispatch has not begun: the lookup finds no matching row, and the same
  // error answers another owner below. The job stays leased in both cases.
  EXPECT_EQ(message_of(job("supervisor_confirm_cancel_job", "cx")), "sqlite: Query returned no rows");
  EXPECT_EQ(jobs("id='cx'"), Rows{"cx|leased|1|o|-"});
  ASSERT_EQ(result_of(job("supervisor_begin_control_dispatch", "cx")).value("kind", ""), "cancel_branch");
  EXPECT_EQ(message_of(job("supervisor_confirm_cancel_job", "cx", "other")), "sqlite: Query returned no rows");
  EXPECT_EQ(result_of(job("supervisor_confirm_cancel_job", "cx")), json(nullptr));
  // The job completes in the same call that ends the terminal, and its lease owner is cleared.
  EXPECT_EQ(jobs("id='cx'"), Rows{"cx|complete|1|-|-"});
  // The confirmation stopped the branch's terminal: its tmux session is gone.
  EXPECT_FALSE(session_exists("t0"));
}

// A cancellation confirmed after the branch's terminal was created and
// before its launch completed ends that terminal (a tmux session, or a
// plain PTY whose launch could never complete), though the branch records
// no terminal yet; the launch can no longer complete.
TEST_F(SupervisorQueue, ACancelBeforeTheLaunchCompletesEndsTheTerminalAlreadyCreated) {
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  // Dispatch and worktree are marked by SQL, and supervisor_complete_launch_job is left out on
  // purpose: the branch must not know its terminal yet.
  run("UPDATE supervisor_jobs SET dispatch_started_at=?1 WHERE id='job-d0'", now_ms());
  run("UPDATE ensemble_forks SET worktree_materialized_at=?1 WHERE id='f0'", now_ms());
  for (const bool in_tmux : {true, false}) {
    SCOPED_TRACE(in_tmux ? "tmux" : "plain PTY");
    // The second round inserts the same id and key again, so the row of the first has to go. In
    // the first round this deletes nothing.
    run("DELETE FROM supervisor_jobs WHERE id='cx'");
    json terminal = {{"id", "t0"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}};
    if (in_tmux) terminal["tmuxSessionName"] = "t0";
    ASSERT_EQ(host->call("pty_create", terminal).value("ok", false), true) << host->stderr_text();
    // The plain PTY has no tmux session, so for it the later check that the session is gone proves
    // nothing.
    EXPECT_EQ(session_exists("t0"), in_tmux);
    // Shows that the cancellation can't find the terminal through the branch's record and has to
    // go by its tile.
    EXPECT_EQ(recorded_incarnation("f0"), "<no creation time>");

    leased("cx", "cancel_branch", "f0",
           vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize(), 1,
           now_ms() + 600000);
    ASSERT_EQ(result_of(job("supervisor_begin_control_dispatch", "cx")).value("kind", ""), "cancel_branch");
    EXPECT_EQ(result_of(job("supervisor_confirm_cancel_job", "cx")), json(nullptr));
    EXPECT_EQ(jobs("id='cx'"), Rows{"cx|complete|1|-|-"});
    EXPECT_FALSE(session_exists("t0"));
    // Writing to the terminal fails once it has ended. This is the check that covers the plain
    // PTY.
    EXPECT_EQ(host->call("pty_write", json{{"id", "t0"}, {"data", "x"}}).value("ok", true), false);
    // The launch job's owner still matches, but there is no terminal left that could complete it.
    EXPECT_EQ(message_of(job("supervisor_complete_launch_job", "job-d0")),
              "Electron supervised terminals require canonical tmux ownership");
  }
}

// A cancellation that carries the plan of the branch's next attempt starts
// that attempt once the stop is confirmed.
TEST_F(SupervisorQueue, AConfirmedStopOfARetriedBranchStartsItsNextAttempt) {
  // The branch's launch reached this host's tmux terminal.
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  // The same preparation as in the inline test: with dispatch and worktree marked, the completion
  // below is accepted.
  run("UPDATE supervisor_jobs SET dispatch_started_at=?1 WHERE id='job-d0'", now_ms());
  run("UPDATE ensemble_forks SET worktree_materialized_at=?1 WHERE id='f0'", now_ms());
  json terminal = {{"id", "t0"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}, {"tmuxSessionName", "t0"}};
  ASSERT_EQ(host->call("pty_create", terminal).value("ok", false), true) << host->stderr_text();
  ASSERT_EQ(result_of(job("supervisor_complete_launch_job", "job-d0")), json(nullptr));
  // The completion recorded the terminal's creation and incarnation.
  EXPECT_EQ(recorded_incarnation("f0"), session_incarnation("t0"));

  // The branch failed and the parent asked for a retry: its attempt is
  // stopped with the plan of the next.
  retry_failed_f0();
  // The retry request queued this cancellation itself. The claim must find exactly one, and its id
  // is taken from the answer.
  json leased = result_of(call("supervisor_claim_control_jobs",
                               json{{"kind", "cancel_branch"}, {"lease_owner", "o"}, {"limit", 5}, {"lease_ms", 60000}}));
  ASSERT_EQ(leased.size(), 1u) << leased.dump();
  const std::string stop = leased[0]["id"];
  json dispatch = result_of(job("supervisor_begin_control_dispatch", stop));
  // The plan is that of attempt 2, and its ids are built from the branch and that number: dispatch
  // retry-f0-2 and tile supervisor-f0-a2. It starts from the source folder /src, not from the old
  // attempt's worktree.
  EXPECT_EQ(dispatch["retry_plan"],
            (json{{"agent_type", "codex"}, {"attempt", 2}, {"cwd", "/src"}, {"dispatch_id", "retry-f0-2"},
                  {"fork_id", "f0"}, {"ordinal", 0}, {"prompt", "the shared task\n\ntask 0"}, {"run_id", "r"},
                  {"tile_id", "supervisor-f0-a2"}}))
      << dispatch.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dispatch["retry_plan"].items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The branch is waiting at this point: its attempt number moves when the stop is confirmed, not
  // when the retry is asked for or dispatched.
  EXPECT_EQ(rows(*db, "SELECT status||' '||attempt FROM ensemble_forks WHERE id='f0'"), Rows{"retrying 1"});

  EXPECT_EQ(result_of(job("supervisor_confirm_cancel_job", stop)), json(nullptr));
  EXPECT_EQ(jobs("id='" + stop + "'"), Rows{stop + "|complete|1|-|-"});
  // The confirmation moved the branch to the planned attempt, dispatch and tile in one step.
  EXPECT_EQ(rows(*db, "SELECT status||' '||attempt||' '||dispatch_id||' '||tile_id FROM ensemble_forks WHERE id='f0'"),
            Rows{"running 2 retry-f0-2 supervisor-f0-a2"});
  // The next attempt gets a launch job of its own, named after its dispatch, which waits to be
  // claimed like the first.
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE id='job-retry-f0-2'"), Rows{"pending"});
  // The stopped attempt's terminal is gone.
  const std::string sessions = tmux.run({"list-sessions", "-F", "#{session_name}"}).value_or("");
  EXPECT_EQ(sessions.find("t0"), std::string::npos) << sessions;
  // Its tile is fenced: no new terminal starts the stopped attempt again.
  json refused = host->call("pty_create", terminal);
  // The refusal comes from the terminal side and has its own error code. Without it, a late
  // request for the old tile would bring the stopped attempt back beside the new one.
  EXPECT_EQ(message_of(refused, "pty_supervision_error"), "Terminal of a stopped supervised branch cannot be created");
  EXPECT_FALSE(session_exists("t0"));
}

// A retry asked for after the branch's terminal was created and before its
// launch completed stops that terminal before the next attempt starts.
TEST_F(SupervisorQueue, ARetryBeforeTheLaunchCompletesStopsTheTerminalAlreadyCreated) {
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  run("UPDATE supervisor_jobs SET dispatch_started_at=?1 WHERE id='job-d0'", now_ms());
  run("UPDATE ensemble_forks SET worktree_materialized_at=?1 WHERE id='f0'", now_ms());
  json terminal = {{"id", "t0"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}, {"tmuxSessionName", "t0"}};
  ASSERT_EQ(host->call("pty_create", terminal).value("ok", false), true) << host->stderr_text();

  // The launch is dispatched and its terminal exists, but the branch has no record of that
  // terminal, as the launch was not completed.
  retry_failed_f0();
  EXPECT_EQ(rows(*db, "SELECT status||' '||attempt FROM ensemble_forks WHERE id='f0'"), Rows{"retrying 1"});
  // Asking for the retry doesn't end the terminal; that is left to the confirmation of the stop.
  EXPECT_TRUE(session_exists("t0"));
  json leased = result_of(call("supervisor_claim_control_jobs",
                               json{{"kind", "cancel_branch"}, {"lease_owner", "o"}, {"limit", 5}, {"lease_ms", 60000}}));
  ASSERT_EQ(leased.size(), 1u) << leased.dump();
  const std::string stop = leased[0]["id"];
  ASSERT_EQ(result_of(job("supervisor_begin_control_dispatch", stop)).value("kind", ""), "cancel_branch");
  EXPECT_EQ(result_of(job("supervisor_confirm_cancel_job", stop)), json(nullptr));
  // The old terminal is gone by the time the branch shows its second attempt, so the two attempts
  // don't run side by side.
  EXPECT_FALSE(session_exists("t0"));
  EXPECT_EQ(rows(*db, "SELECT status||' '||attempt||' '||dispatch_id FROM ensemble_forks WHERE id='f0'"),
            Rows{"running 2 retry-f0-2"});
  // The old launch job is closed as failed so that it can't complete later, and the new one starts
  // with no attempts counted.
  EXPECT_EQ(jobs("id IN ('job-d0','job-retry-f0-2')"),
            (Rows{"job-d0|failed|1|-|cancelled by supervisor", "job-retry-f0-2|pending|0|-|-"}));
}

// A retry of a branch whose dispatched launch never made a terminal goes
// through its stop, which finds nothing to end and starts the next attempt
// at once.
TEST_F(SupervisorQueue, ARetryOfADispatchedLaunchWithoutATerminalStartsTheNextAttemptAtItsStop) {
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 1)).size(), 1u);
  // Only the dispatch is marked. No terminal is created and no worktree recorded, so the stop has
  // nothing to look for.
  run("UPDATE supervisor_jobs SET dispatch_started_at=?1 WHERE id='job-d0'", now_ms());
  retry_failed_f0();
  json leased = result_of(call("supervisor_claim_control_jobs",
                               json{{"kind", "cancel_branch"}, {"lease_owner", "o"}, {"limit", 5}, {"lease_ms", 60000}}));
  ASSERT_EQ(leased.size(), 1u) << leased.dump();
  const std::string stop = leased[0]["id"];
  ASSERT_EQ(result_of(job("supervisor_begin_control_dispatch", stop)).value("kind", ""), "cancel_branch");
  EXPECT_EQ(result_of(job("supervisor_confirm_cancel_job", stop)), json(nullptr));
  // The branch reaches attempt 2 by the same confirm call as when a terminal had to be stopped.
  EXPECT_EQ(rows(*db, "SELECT status||' '||attempt FROM ensemble_forks WHERE id='f0'"), Rows{"running 2"});
}

// The orphan cleanup of a later host ends a branch's tmux session that the
// host recorded at the launch's completion, once the branch's dispatch was
// cancelled; before that the launched branch is spared.
TEST_F(SupervisorQueue, OrphanCleanupEndsALaunchedBranchsSessionOnceItsDispatchIsCancelled) {
  // The prefix goes into the ids of the second run, giving job-tile-d0, tile-f0 and tile-t0, which
  // keeps them apart from those of run "r".
  auto created = vorlith_supervisor::create_supervised_run(*db, vorlith_testkit::supervised_run("r2", 1, "tile-"),
                                                           now_ms());
  ASSERT_TRUE(created) << created.error().display();
  // Three jobs: two launches of run "r" and the single one of "r2".
  ASSERT_EQ(result_of(claim("supervisor_claim_launch_jobs", 5)).size(), 3u);
  run("UPDATE supervisor_jobs SET dispatch_started_at=?1 WHERE id='job-tile-d0'", now_ms());
  run("UPDATE ensemble_forks SET worktree_materialized_at=?1 WHERE id='tile-f0'", now_ms());
  json terminal = {{"id", "tile-t0"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}, {"tmuxSessionName", "tile-t0"}};
  ASSERT_EQ(host->call("pty_create", terminal).value("ok", false), true) << host->stderr_text();
  ASSERT_EQ(result_of(job("supervisor_complete_launch_job", "job-tile-d0")), json(nullptr));
  // The record written by this host is what the next one has to go by, since it did not create the
  // session itself.
  EXPECT_EQ(recorded_incarnation("tile-f0"), session_incarnation("tile-t0"));

  // A later host, whose front end shows other tiles.
  start_host();
  // tile-t0 is missing from the active tiles, so nothing in the front end speaks for it. What
  // spares it in the first cleanup is its launched branch.
  const json others = {{"activeTileIds", json::array({"tile-other"})}};
  EXPECT_EQ(result_of(call("recovery_cleanup_orphan_sessions", others)), json(0));
  EXPECT_TRUE(session_exists("tile-t0"));

  // A cancellation already complete for the same attempt and dispatch as the branch, written by
  // SQL so that no confirm command ends the session first.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at) VALUES('c2','r2','tile-f0','cancel_branch','k2',"
      "'{\"attempt\":1,\"dispatch_id\":\"tile-d0\"}','complete',1,1,1)");
  // The same call with the same tiles now ends one session; the cancellation is the sole
  // difference.
  EXPECT_EQ(result_of(call("recovery_cleanup_orphan_sessions", others)), json(1));
  EXPECT_FALSE(session_exists("tile-t0"));
}

// While another worker holds the store, shutdown preparation answers false
// without waiting and changes nothing; asked again later it goes through.
TEST_F(SupervisorQueue, ShutdownPreparationAnswersFalseWhileAnotherWorkerHoldsTheStore) {
  // Sent without waiting, because this command answers after the latch is released; its request id
  // is kept to collect the answer later.
  const std::string hold =
      host->send_request("backend_invoke", json{{"command", "test_hold_database"}, {"args", json::object()}});
  // Waits until the holder is inside. Without this the shutdown call could arrive first and find
  // the store free.
  ASSERT_EQ(host->call("test_latch_entered", json{{"count", 1}})["result"]["entered"], true);
  // A busy store is answered as a plain false, not as an error, and the run is still running
  // afterwards.
  EXPECT_EQ(result_of(call("supervisor_prepare_shutdown", json::object())), json(false));
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"running"});
  host->call("test_latch_release");
  // Collecting the holder's answer shows that it has let go before the shutdown is asked for
  // again.
  auto held = host->response_for(hold);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->json["result"], (json{{"released", true}}));
  EXPECT_EQ(result_of(call("supervisor_prepare_shutdown", json::object())), json(true));
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"cancelled"});
}

TEST_F(SupervisorQueue, ShutdownPreparationCancelsRunningRunsAndAnswersTrue) {
  // The parameters must be empty: an object with a key, a number and a non-empty array are refused
  // before any run is touched, as the status check below shows.
  for (const json& args : {json{{"x", 1}}, json(1), json::array({1})})
    EXPECT_EQ(message_of(call("supervisor_prepare_shutdown", args), "invalid_params"),
              "Expected empty shutdown parameters")
        << args.dump();
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"running"});
  EXPECT_EQ(result_of(call("supervisor_prepare_shutdown", json::object())), json(true));
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r'"), Rows{"cancelled"});
  // The cancellation is recorded as one event for the run, whatever its number of branches.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='run_cancelled'"), Rows{"1"});
  // Nothing is open any more.
  EXPECT_EQ(result_of(call("supervisor_prepare_shutdown", json::array())), json(true));
  // Repeating the call is harmless, and an empty object wrapped in "args" counts as empty too.
  EXPECT_EQ(result_of(call("supervisor_prepare_shutdown", json{{"args", json::object()}})), json(true));
  // The native execution service asked to stop above is brought back; a
  // busy machine may still be ending the old one, and the front end asks
  // again while the answer is retryable.
  json resumed = call("supervisor_resume_after_shutdown", json::object());
  // Repeats while the answer is an error marked retryable and the time limit has not passed.
  // Success or a final error ends the loop at once, and the check after it judges whichever answer
  // came last.
  for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
       !resumed.value("ok", false) && resumed["error"].value("retryable", false) &&
       std::chrono::steady_clock::now() < until;
       resumed = call("supervisor_resume_after_shutdown", json::object()))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Either truth value is accepted; what matters is that the resume succeeded.
  EXPECT_TRUE(result_of(resumed).is_boolean());
}

}  // namespace
