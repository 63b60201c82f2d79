// The supervisor's worker commands through the built host, on the
// profile's own session database: a supervised run "r" made by run
// creation over a real repository in a temp dir, its jobs leased by SQL as
// a claim leases them; the cloud as a loopback TLS stand-in that the test
// build's deployment file points the host at; the parent agent's model as a
// loopback provider answering the decision tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "backend_invoke_support.hpp"
#include "../../vorlith-git/tests/supervised_test_support.hpp"
#include "../../vorlith-supervisor/tests/support.hpp"
#include "native_service_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/private_tmux.hpp"
#include "testkit/profile.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/retirement/retirement_jobs.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_supervisor/vocabulary/retirement.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/scripted_provider.hpp"
#include "vorlith_testkit/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
namespace seams = vorlith_persistence::session_db::test_seams;
namespace http = vorlith_testkit::http;
using nlohmann::json;
using namespace supervisor_test;
using Rows = std::vector<std::string>;

const std::string kBase = "https://api.cloud.test";
const std::string kKey = "cloud-key-e2b-41d7";
const std::string kBranch = "refs/heads/vorlith/ensemble/r/f0/attempt-1";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using backend_invoke_test::message_of;
using backend_invoke_test::result_of;

std::string git_text(const std::string& dir, const std::string& args) {
  std::string out;
  if (FILE* pipe = ::popen(("git -C '" + dir + "' " + args + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

fs::path made_dir(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

class SupervisorWorker : public SessionDbTest {
 protected:
  SupervisorWorker() : SessionDbTest("vorlith-supervisor-worker") {}
  // The host leaves its execution service running for a later host; nothing
  // later comes for a profile in a temporary folder.
  ~SupervisorWorker() override {
    host.reset();
    testkit::end_native_services((dir.path() / "data").string());
  }

  void SetUp() override {
    SessionDbTest::SetUp();
    vorlith_testkit::init_git_repo(repo_);
    vorlith_testkit::write_file(repo_ + "/a.txt", "one\n");
    vorlith_testkit::commit_all(repo_, "first");
    cloud_.write_deployment(dir.path() / "deployment.json", kBase, ca_);
    exec(*db, kParentSeed);
    start_host();
  }
  void TearDown() override { host.reset(); }

  void start_host(std::map<std::string, std::string> env = {}) {
    host.reset();
    env["TMUX_TMPDIR"] = tmux.dir();
    env["PATH"] = "/usr/bin:/bin";
    env["VORLITH_TEST_CLOUD_DEPLOYMENT"] = (dir.path() / "deployment.json").string();
    auto options = testkit::host_options(std::move(env));
    options.unset_env = {"TMUX",     "http_proxy", "https_proxy",           "HTTP_PROXY",           "HTTPS_PROXY",
                         "all_proxy", "ALL_PROXY", "no_proxy",              "NO_PROXY",             "VORLITH_CLOUD_BASE_URL",
                         "VORLITH_CLOUD_API_KEY"};
    host.emplace(std::move(options));
    auto answer = host->call("handshake", testkit::handshake_params((dir.path() / "data").string()));
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump() << host->stderr_text();
  }

  json call(std::string_view command, const json& args, std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return host->call("backend_invoke", json{{"command", command}, {"args", args}}, deadline_ms);
  }
  json job(std::string_view command, const std::string& id, const std::string& owner = "o",
           std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return call(command, json{{"job_id", id}, {"lease_owner", owner}}, deadline_ms);
  }

  // Run "r" with one branch f0 of `agent_type` working in the repository,
  // its launch job-d0 leased by "o".
  void make_run(const std::string& agent_type = "codex") {
    auto run = supervised_run_request("r", 1);
    run.forks[0].cwd = repo_;
    run.forks[0].agent_type = agent_type;
    auto created = vorlith_supervisor::create_supervised_run(*db, run, now_ms());
    ASSERT_TRUE(created) << created.error().display();
    // The wake that run creation queues is not these tests' subject.
    exec(*db, "DELETE FROM supervisor_jobs WHERE kind='wake_parent'");
    lease("job-d0");
  }
  void lease(const std::string& id) {
    run("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=?2,attempts=attempts+1 WHERE id=?1",
        id, now_ms() + 3'600'000);
  }
  json materialize() { return result_of(job("supervisor_materialize_launch_worktree", "job-d0")); }

  // The launch went out and its branch ended: f0 validates attempt 1 under
  // a leased validate_branch job, its processes confirmed gone.
  void validating() {
    exec(*db, "UPDATE supervisor_jobs SET status='complete',lease_owner=NULL,dispatch_started_at=1 WHERE id='job-d0'");
    exec(*db, "UPDATE ensemble_forks SET status='validating',started_at=1 WHERE id='f0'");
    const auto validate = vorlith_supervisor::validate_job("d0");
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES(?1,'r','f0','validate_branch',?2,?3,'pending',0,1,1,1)",
        validate.id, validate.key, vorlith_supervisor::validation_job_payload("r", "f0", 1, "d0"));
    lease(validate.id);
    const auto terminate = vorlith_supervisor::terminate_job("r", "f0", 1);
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES(?1,'r','f0','cancel_branch',?2,?3,'complete',1,1,1,1)",
        terminate.id, terminate.key,
        vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  }

  // f0 validates with the project's own `checks`, approved for its source
  // checkout and base.
  void approve_checks(std::vector<vorlith_supervisor::ValidationCheck> checks) {
    const Rows fork =
        rows(*db, "SELECT source_cwd||'|'||git_common_dir||'|'||base_oid FROM ensemble_forks WHERE id='f0'");
    ASSERT_EQ(fork.size(), 1u);
    const auto first = fork[0].find('|'), second = fork[0].find('|', first + 1);
    const std::string source = fork[0].substr(0, first), common = fork[0].substr(first + 1, second - first - 1),
                      base = fork[0].substr(second + 1);
    vorlith_supervisor::ProjectValidationPlan plan;
    plan.schema_version = 1;
    plan.source_base_oid = base;
    plan.checks = std::move(checks);
    const auto digest = *vorlith_supervisor::encode_validation_plan(plan);
    run("UPDATE ensemble_forks SET validator_recipe='project_checks_v1',validation_plan_json=?1,"
        "validation_plan_sha256=?2,validation_trust_json=?3 WHERE id='f0'",
        *plan.serialize(), digest,
        *vorlith_supervisor::ProjectValidationTrust{1, "ws", source, common, base, digest, 1000}.serialize());
  }

  std::string attempt_dir() const { return canonical_data() + "/supervised-worktrees/r/f0/attempt-1"; }
  std::string canonical_data() const { return fs::canonical(dir.path() / "data").string(); }
  Rows jobs(const std::string& where) {
    return rows(*db, "SELECT id,status,COALESCE(lease_owner,'-'),COALESCE(error_text,'-') FROM supervisor_jobs WHERE " +
                         where + " ORDER BY id");
  }
  std::string dispatched() {
    return rows(*db, "SELECT dispatch_started_at IS NOT NULL FROM supervisor_jobs WHERE id='job-d0'").at(0);
  }
  // The event frames of `stream` read so far, after reading frames until
  // there are `count` (or a long wait has passed).
  std::vector<json> frames(const std::string& stream, std::size_t count = 0) {
    auto of_stream = [&] {
      std::vector<json> out;
      for (const auto& e : host->events())
        if (e.json.value("streamId", "") == stream) out.push_back(e.json);
      return out;
    };
    const auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
    while (of_stream().size() < count && std::chrono::steady_clock::now() < until) {
      auto frame = host->read_frame(std::chrono::milliseconds(500));
      if (frame && !frame->is_response()) host->events().push_back(std::move(*frame));
    }
    return of_stream();
  }

  testkit::PrivateTmux tmux;
  std::string repo_ = fs::canonical(made_dir(dir.path() / "source")).string();
  http::TestCertificateAuthority ca_{made_dir(dir.path() / "ca")};
  http::FakeCloud cloud_{ca_, {"api.cloud.test"}};
  std::optional<testkit::HostProcess> host;
};

// ------------------------------------------------------------- materialise

TEST_F(SupervisorWorker, MaterialisationAnswersThePayloadInTheAttemptWorktreeAndReusesIt) {
  make_run();
  EXPECT_EQ(message_of(job("supervisor_materialize_launch_worktree", "job-d0", "other")),
            "invalid launch lease: schema: launch job lease owner mismatch");
  EXPECT_FALSE(fs::exists(attempt_dir()));

  const json payload = materialize();
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_type", "attempt", "cwd", "dispatch_id", "fork_id", "ordinal",
                                            "prompt", "run_id", "schema_version", "tile_id"}));
  EXPECT_EQ(payload["cwd"], attempt_dir());
  EXPECT_TRUE(fs::exists(attempt_dir() + "/a.txt"));
  EXPECT_EQ(git_text(repo_, "rev-parse --verify --quiet " + kBranch), git_text(repo_, "rev-parse HEAD"));
  EXPECT_EQ(rows(*db, "SELECT cwd FROM ensemble_forks WHERE id='f0'"), Rows{attempt_dir()});
  // Materialisation leaves the launch leased and undispatched.
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|leased|o|-"});
  EXPECT_EQ(dispatched(), "0");

  vorlith_testkit::write_file(attempt_dir() + "/work.txt", "kept\n");
  EXPECT_EQ(materialize(), payload);
  EXPECT_TRUE(fs::exists(attempt_dir() + "/work.txt")) << "the same worktree is reused";
}

TEST_F(SupervisorWorker, AMaterialisationThatThrowsAnswersTheWorkersFailure) {
  make_run();
  start_host({{"VORLITH_TEST_WORKTREE_SEAM", "throw"}});
  EXPECT_EQ(message_of(job("supervisor_materialize_launch_worktree", "job-d0")),
            "worktree worker failed: test worktree failure");
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|leased|o|-"});
}

// The deadline ends the command while the materialisation is held inside:
// the deadline answers, and the work stops at its next check without a
// worktree; asked again, the launch is materialised.
TEST_F(SupervisorWorker, ADeadlineInsideTheMaterialisationStopsItBeforeTheWorktree) {
  make_run();
  start_host({{"VORLITH_TEST_WORKTREE_SEAM", "hold"}});
  EXPECT_EQ(message_of(job("supervisor_materialize_launch_worktree", "job-d0", "o", 300)),
            "backend operation deadline exceeded");
  EXPECT_FALSE(fs::exists(attempt_dir()));
  EXPECT_EQ(git_text(repo_, "rev-parse --verify --quiet " + kBranch), "");
  EXPECT_EQ(rows(*db, "SELECT worktree_materialized_at IS NULL FROM ensemble_forks WHERE id='f0'"), Rows{"1"});
  EXPECT_EQ(materialize()["cwd"], attempt_dir());
}

// The user's post-checkout hook runs, but only within the command's
// deadline: one that never ends is ended there with git, the command
// answers, nothing of theirs is left running, and the repository's
// worktree lock is free again, so the next request (the hook gone) makes
// the worktree.
TEST_F(SupervisorWorker, AHookThatNeverEndsIsEndedAtTheMaterialisationsDeadline) {
  make_run();
  supervised_test::EndlessHook hook(repo_ + "/.git/hooks", "post-checkout", (dir.path() / "hook-pid").string());
  EXPECT_EQ(message_of(job("supervisor_materialize_launch_worktree", "job-d0", "o", 5'000)),
            "backend operation deadline exceeded");
  const auto started = hook.started();
  ASSERT_TRUE(started) << "the hook never ran";
  EXPECT_FALSE(supervised_test::EndlessHook::group_alive(started->second));

  // Nor does it outlive a host that is killed while it runs.
  fs::remove(dir.path() / "hook-pid");
  fs::remove_all(attempt_dir());
  git_text(repo_, "worktree prune");
  git_text(repo_, "branch -D vorlith/ensemble/r/f0/attempt-1");
  host->send_request("backend_invoke",
                     json{{"command", "supervisor_materialize_launch_worktree"},
                          {"args", json{{"job_id", "job-d0"}, {"lease_owner", "o"}}}});
  const auto again = hook.started();
  ASSERT_TRUE(again) << "the hook never ran";
  host->kill(SIGKILL);
  EXPECT_TRUE(host->wait_exit());
  EXPECT_FALSE(supervised_test::EndlessHook::group_alive(again->second));

  start_host();
  fs::remove(repo_ + "/.git/hooks/post-checkout");
  EXPECT_EQ(materialize()["cwd"], attempt_dir());
}

// ------------------------------------------------------------- validate, retire

TEST_F(SupervisorWorker, ADoneBranchIsValidatedThenRetiredWithItsBranch) {
  make_run();
  materialize();
  vorlith_testkit::write_file(attempt_dir() + "/new.txt", "new\n");
  validating();
  EXPECT_EQ(message_of(job("supervisor_validate_branch", "validate-d0", "other")), "sqlite: Query returned no rows");
  const json evidence = result_of(job("supervisor_validate_branch", "validate-d0"));
  EXPECT_EQ(evidence.dump(),
            R"({"changed_files":["new.txt"],"command":"private-index snapshot + git diff <base_oid> <snapshot_oid> --check","exit_code":0,"output":"","success":true})");
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), Rows{"done"});
  EXPECT_EQ(jobs("id='validate-d0'"), Rows{"validate-d0|complete|-|-"});

  {
    auto locked = db->lock_connection();
    auto queued = vorlith_supervisor::enqueue_retire_worktree(locked.db(), "r", "f0", now_ms());
    ASSERT_TRUE(queued) << queued.error().display();
  }
  const std::string retire = vorlith_supervisor::retire_worktree_job("r", "f0", 1).id;
  lease(retire);
  EXPECT_EQ(message_of(job("supervisor_retire_worktree", retire, "other")), "sqlite: Query returned no rows");
  EXPECT_TRUE(fs::exists(attempt_dir()));
  EXPECT_EQ(result_of(job("supervisor_retire_worktree", retire)), json(nullptr));
  EXPECT_FALSE(fs::exists(attempt_dir()));
  EXPECT_EQ(git_text(repo_, "rev-parse --verify --quiet " + kBranch), "");
  EXPECT_EQ(git_text(repo_, "for-each-ref refs/vorlith/retired"), "") << "the pin goes last";
  EXPECT_EQ(git_text(repo_, "worktree list --porcelain").find(attempt_dir()), std::string::npos);
  EXPECT_EQ(jobs("id='" + retire + "'"), Rows{retire + "|complete|-|-"});
  EXPECT_EQ(git_text(repo_, "rev-parse HEAD"), git_text(repo_, "rev-parse main")) << "the source is untouched";
}

// Retirement's ref transaction runs the user's reference-transaction hook;
// one that never ends is ended at the command's deadline, and the repeated
// retirement (the hook gone) completes.
TEST_F(SupervisorWorker, AHookThatNeverEndsIsEndedAtTheRetirementsDeadline) {
  make_run();
  materialize();
  validating();
  result_of(job("supervisor_validate_branch", "validate-d0"));
  {
    auto locked = db->lock_connection();
    auto queued = vorlith_supervisor::enqueue_retire_worktree(locked.db(), "r", "f0", now_ms());
    ASSERT_TRUE(queued) << queued.error().display();
  }
  const std::string retire = vorlith_supervisor::retire_worktree_job("r", "f0", 1).id;
  lease(retire);
  supervised_test::EndlessHook hook(repo_ + "/.git/hooks", "reference-transaction",
                                    (dir.path() / "hook-pid").string());
  EXPECT_EQ(message_of(job("supervisor_retire_worktree", retire, "o", 5'000)), "backend operation deadline exceeded");
  const auto started = hook.started();
  ASSERT_TRUE(started) << "the hook never ran";
  EXPECT_FALSE(supervised_test::EndlessHook::group_alive(started->second));
  fs::remove(repo_ + "/.git/hooks/reference-transaction");
  EXPECT_EQ(result_of(job("supervisor_retire_worktree", retire)), json(nullptr));
  EXPECT_FALSE(fs::exists(attempt_dir()));
  EXPECT_EQ(git_text(repo_, "rev-parse --verify --quiet " + kBranch), "");
}

// A branch whose run validates with the project's own checks: the approved
// plan of npm scripts runs, sandboxed, on a checkout of what the branch
// produced, and its report and outcome are stored with the fork.
// The source checkout has its dependencies installed (none), out of git's
// sight, as the offline checks expect of a Node project.
TEST_F(SupervisorWorker, AProjectChecksBranchRunsItsApprovedChecksOnWhatItProduced) {
  make_run();
  materialize();
  vorlith_testkit::write_file(repo_ + "/.git/info/exclude", "node_modules/\n");
  vorlith_testkit::write_file(repo_ + "/node_modules/.package-lock.json", R"({"name":"fixture","lockfileVersion":3})");
  vorlith_testkit::write_file(attempt_dir() + "/package.json",
                              R"({"name":"fixture","version":"1.0.0","private":true,)"
                              R"("scripts":{"check":"cat produced.txt"}})"
                              "\n");
  vorlith_testkit::write_file(attempt_dir() + "/package-lock.json",
                              R"({"name":"fixture","version":"1.0.0","lockfileVersion":3,"requires":true,)"
                              R"("packages":{"":{"name":"fixture","version":"1.0.0"}}})");
  vorlith_testkit::write_file(attempt_dir() + "/produced.txt", "made by the branch\n");
  validating();
  approve_checks({{"check-1", "npm", {"run", "--silent", "check"}, 120000}});

  const json evidence = result_of(job("supervisor_validate_branch", "validate-d0", "o", 600'000));
  EXPECT_EQ(evidence.dump(),
            R"({"changed_files":["package-lock.json","package.json","produced.txt"],"command":"private-index snapshot + git diff <base_oid> <snapshot_oid> --check","exit_code":0,"output":"","success":true})");
  EXPECT_EQ(rows(*db, "SELECT status||'|'||validation_outcome FROM ensemble_forks WHERE id='f0'"),
            Rows{"done|passed"});
  const Rows report = rows(*db, "SELECT validation_report_json FROM ensemble_forks WHERE id='f0'");
  ASSERT_EQ(report.size(), 1u);
  const json stored = json::parse(report[0]);
  EXPECT_EQ(stored["overall_status"], "passed") << report[0];
  ASSERT_EQ(stored["results"].size(), 1u) << report[0];
  EXPECT_EQ(stored["results"][0]["check_id"], "check-1");
  EXPECT_EQ(stored["results"][0]["status"], "passed");
  EXPECT_EQ(stored["results"][0]["exit_code"], 0);
  EXPECT_EQ(stored["results"][0]["stdout_tail"], "made by the branch\n");
  EXPECT_EQ(jobs("id='validate-d0'"), Rows{"validate-d0|complete|-|-"});
  // The checkout the checks ran on is gone again; the source is untouched.
  EXPECT_TRUE(fs::is_empty(canonical_data() + "/validation-checkouts"));
  EXPECT_FALSE(fs::exists(repo_ + "/produced.txt"));
}

// A branch whose approved check fails is answered as failed: the answer
// names the failing check, its exit code and its output, and the check
// after it never ran. A Node project without dependencies needs no
// node_modules in the source.
TEST_F(SupervisorWorker, ABranchWhoseCheckFailsIsAnsweredAsAFailure) {
  make_run();
  materialize();
  vorlith_testkit::write_file(attempt_dir() + "/package.json",
                              R"({"name":"fixture","version":"1.0.0","private":true,"scripts":{)"
                              R"("build":"echo built","test":"echo 'not ok 1 - adds' && echo 'bad sum' >&2 && exit 101"}})"
                              "\n");
  validating();
  approve_checks({{"check-1", "npm", {"run", "--silent", "build"}, 120000},
                  {"check-2", "npm", {"run", "--silent", "test"}, 120000},
                  {"check-3", "npm", {"run", "--silent", "build"}, 120000}});

  const json evidence = result_of(job("supervisor_validate_branch", "validate-d0", "o", 600'000));
  EXPECT_EQ(evidence.dump(),
            R"({"changed_files":["package.json"],"command":"npm run --silent test","exit_code":101,"output":"not ok 1 - adds\nbad sum\n","success":false})");
  EXPECT_EQ(rows(*db, "SELECT validation_outcome FROM ensemble_forks WHERE id='f0'"), Rows{"failed"});
  const json stored = json::parse(rows(*db, "SELECT validation_report_json FROM ensemble_forks WHERE id='f0'").at(0));
  EXPECT_EQ(stored["overall_status"], "failed");
  EXPECT_EQ(stored["results"][2]["status"], "skipped");
  EXPECT_EQ(jobs("id='validate-d0'"), Rows{"validate-d0|complete|-|failed"});
}

TEST_F(SupervisorWorker, ABranchCancelledBeforeItsCaptureAnswersEvidenceWithoutAnExitCode) {
  make_run();
  materialize();
  validating();
  const auto cancel = vorlith_supervisor::run_cancel_job("r", "f0", 1, "d0");
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
      "available_at,created_at,updated_at) VALUES(?1,'r','f0','cancel_branch',?2,?3,'pending',0,1,1,1)",
      cancel.id, cancel.key, vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  const json evidence = result_of(job("supervisor_validate_branch", "validate-d0"));
  EXPECT_EQ(evidence.dump(),
            R"({"changed_files":[],"command":"bounded frozen snapshot capture","exit_code":null,"output":"validation cancelled before frozen snapshot capture","success":false})");
}

TEST_F(SupervisorWorker, AFlowBaselineRetirementDeletesTheBaseAnchor) {
  auto created = vorlith_supervisor::create_supervised_run(
      *db, flow_run_request(preset_contract(vorlith_supervisor::flow_contract::single_agent_preset_document())), 1000);
  ASSERT_TRUE(created) << created.error().display();
  const std::string base = git_text(repo_, "rev-parse HEAD");
  const std::string common = repo_ + "/.git";
  run("UPDATE supervisor_flow_runs SET base_oid=?1,git_common_dir=?2", base, common);
  run("UPDATE ensemble_forks SET status='failed',cwd=?2,git_common_dir=?1,base_oid=?3,worktree_materialized_at=2",
      common, attempt_dir(), base);
  exec(*db, "UPDATE ensemble_runs SET status='partial'; UPDATE supervisor_jobs SET status='complete'");
  {
    auto locked = db->lock_connection();
    auto queued = vorlith_supervisor::enqueue_retire_worktree(locked.db(), "r", "f0", 3);
    ASSERT_TRUE(queued) << queued.error().display();
  }
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE kind='retire_worktree'");
  const std::string payload = [&] {
    auto locked = db->lock_connection();
    return vorlith_supervisor::load_registered_flow_baseline(locked.db(), "r")->serialize();
  }();
  const auto baseline = vorlith_supervisor::retire_flow_baseline_job("r");
  run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
      "created_at,updated_at) VALUES(?1,'r','retire_flow_baseline',?2,?3,'pending',0,1,1,1)",
      baseline.id, baseline.key, payload);
  lease(baseline.id);
  vorlith_testkit::git_in(repo_, {"update-ref", "refs/vorlith/flow-runs/r/base", base});

  EXPECT_EQ(result_of(job("supervisor_retire_worktree", baseline.id)), json(nullptr));
  EXPECT_EQ(git_text(repo_, "rev-parse --verify --quiet refs/vorlith/flow-runs/r/base"), "");
  EXPECT_EQ(jobs("id='" + baseline.id + "'"), Rows{baseline.id + "|complete|-|-"});
}

// ------------------------------------------------------------- E2B start

// Without a credential nothing is tried; a key that resolved once is
// remembered host-wide, so the refusals that follow it need none.
TEST_F(SupervisorWorker, AnE2BStartOfAnotherAgentTypeOrWithoutACredentialChangesNothing) {
  make_run("codex");
  materialize();
  const json full = {{"job_id", "job-d0"}, {"lease_owner", "o"}, {"cloud_base_url", kBase}, {"cloud_api_key", kKey}};
  for (const json& key : {json(nullptr), json("  ")}) {
    json args = full;
    args["cloud_api_key"] = key;
    EXPECT_EQ(message_of(call("supervisor_start_e2b_launch", args)),
              "Vorlith Cloud session token is required for E2B sandbox execution")
        << key;
  }
  EXPECT_EQ(dispatched(), "0");

  json extra = full;
  extra["extra"] = 1;
  EXPECT_EQ(message_of(call("supervisor_start_e2b_launch", extra)),
            "invalid backend arguments: unknown field `extra`, expected one of `job_id`, `lease_owner`, "
            "`cloud_base_url`, `cloud_api_key`");

  EXPECT_EQ(message_of(call("supervisor_start_e2b_launch", full)),
            "supervisor_start_e2b_launch requires e2b-sandbox branch, got codex");
  EXPECT_EQ(dispatched(), "0") << "a refused launch stays undispatched for its own terminal";
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|leased|o|-"});
  EXPECT_EQ(cloud_.request_count(), 0u);
  EXPECT_EQ(host->stderr_text().find(kKey), std::string::npos);
}

TEST_F(SupervisorWorker, AnE2BStartCompletesTheLaunchAndTheBranchRunsOnItsOwn) {
  make_run("e2b-sandbox");
  materialize();
  const std::string reply = json{{"nextCursor", 1},
                                 {"events", json::array({json{{"type", "assistant.message"},
                                                              {"payload", {{"content", "Done."}}}}})}}
                                .dump();
  cloud_.agent_session("s1", "m1", {reply});
  const json started = result_of(call("supervisor_start_e2b_launch", json{{"job_id", "job-d0"},
                                                                          {"lease_owner", "o"},
                                                                          {"cloud_base_url", kBase},
                                                                          {"cloud_api_key", kKey}}));
  EXPECT_EQ(started, (json{{"backend", "e2b-sandbox"}, {"dispatch_id", "d0"}, {"phase", "running"}}));
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|complete|-|-"});
  EXPECT_EQ(dispatched(), "1");
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE kind='branch_dispatch_acknowledged'"), Rows{"1"});

  auto progress = frames("backend:e2b-branch-progress", 2);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["payload"]["kind"], "started");
  EXPECT_EQ(progress.back()["payload"]["kind"], "completed");
  EXPECT_EQ(progress.back()["payload"]["fork_id"], "f0");
  for (const auto& r : cloud_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(host->stderr_text().find(kKey), std::string::npos);
}

// The host ends after the launch was completed and before the branch's
// burst began. Reopened, the launch is complete and nothing runs the branch;
// its completion was the branch's first observation, so once the run's
// inactivity limit has passed the stale scan finds the quiet branch and
// wakes the parent, as it does for any branch that stopped reporting.
TEST_F(SupervisorWorker, ABurstThatNeverBeganLeavesItsBranchToTheStaleScan) {
  make_run("e2b-sandbox");
  materialize();
  start_host({{seams::kCrashAtVariable, "supervisor_start_e2b_launch.completed"}});
  const std::int64_t before = now_ms();
  host->send_request("backend_invoke", json{{"command", "supervisor_start_e2b_launch"},
                                            {"args", {{"job_id", "job-d0"},
                                                      {"lease_owner", "o"},
                                                      {"cloud_base_url", kBase},
                                                      {"cloud_api_key", kKey}}}});
  EXPECT_EQ(host->wait_exit(), seams::kCrashExitStatus);
  start_host();
  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|complete|-|-"});
  EXPECT_EQ(rows(*db, "SELECT status,last_observed_at>=" + std::to_string(before) + " FROM ensemble_forks WHERE "
                      "id='f0'"),
            (Rows{"running|1"}));
  EXPECT_EQ(cloud_.request_count(), 0u);

  const std::string policy =
      R"({"branch_deadline_ms":86400000,"inactivity_ms":300000,"report_cadence_ms":300000,"retry_budget":0})";
  run("UPDATE ensemble_runs SET policy_json=?1", policy);
  EXPECT_EQ(result_of(call("supervisor_scan_stale_branches", json::object())), json(0)) << "not quiet for long yet";
  // An hour passes without a word from the branch.
  exec(*db, "UPDATE ensemble_forks SET last_observed_at=last_observed_at-3600000 WHERE id='f0'");
  EXPECT_EQ(result_of(call("supervisor_scan_stale_branches", json::object())), json(1));
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), Rows{"stuck"});
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='branch_state_changed' AND fork_id='f0' "
                      "ORDER BY rowid DESC LIMIT 1"),
            Rows{R"({"reason":"supervisor_clock","to":"stuck"})"});
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"pending"});
}

// The host is killed while a burst waits on the cloud for its run's
// events. Restarted, the branch is as the supervisor left it apart from the
// burst's observation, and no patch reached its worktree; the stale scan
// then finds the quiet branch as it finds any branch that stopped
// reporting, and wakes the parent.
TEST_F(SupervisorWorker, AHostKilledWhileABurstWaitsLeavesTheBranchToTheStaleScan) {
  make_run("e2b-sandbox");
  materialize();
  const std::string head = git_text(attempt_dir(), "rev-parse HEAD");
  cloud_.agent_session("s1", "m1", {"{}"});
  cloud_.stall("GET", http::FakeCloud::events_path("s1"));
  const json started = result_of(call("supervisor_start_e2b_launch", json{{"job_id", "job-d0"},
                                                                          {"lease_owner", "o"},
                                                                          {"cloud_base_url", kBase},
                                                                          {"cloud_api_key", kKey}}));
  EXPECT_EQ(started["phase"], "running");
  // The first events poll follows the "started" progress and its
  // observation.
  auto polled = [&] {
    for (const auto& r : cloud_.requests())
      if (r.method == "GET" && r.target.starts_with(http::FakeCloud::events_path("s1"))) return true;
    return false;
  };
  for (std::size_t seen = cloud_.request_count(); !polled();) {
    ASSERT_TRUE(cloud_.wait_for_requests(++seen, testkit::kLongWait)) << host->stderr_text();
  }
  host->kill(SIGKILL);
  ASSERT_EQ(host->wait_exit(), -SIGKILL);
  start_host();

  EXPECT_EQ(jobs("id='job-d0'"), Rows{"job-d0|complete|-|-"});
  EXPECT_EQ(rows(*db, "SELECT status,summary_text IS NULL,last_observed_at IS NOT NULL,attempt FROM ensemble_forks "
                      "WHERE id='f0'"),
            Rows{"running|1|1|1"});
  EXPECT_EQ(git_text(attempt_dir(), "status --porcelain"), "");
  EXPECT_EQ(git_text(attempt_dir(), "rev-parse HEAD"), head);

  const std::int64_t long_ago = now_ms() - 3'600'000;
  const std::string policy =
      R"({"branch_deadline_ms":86400000,"inactivity_ms":300000,"report_cadence_ms":300000,"retry_budget":0})";
  run("UPDATE ensemble_runs SET policy_json=?1", policy);
  run("UPDATE ensemble_forks SET last_observed_at=?1 WHERE id='f0'", long_ago);
  EXPECT_EQ(result_of(call("supervisor_scan_stale_branches", json::object())), json(1));
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f0'"), Rows{"stuck"});
  // The burst's observation before the kill may have left its own change
  // event; the scan's is the newest.
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='branch_state_changed' AND fork_id='f0' "
                      "ORDER BY rowid DESC LIMIT 1"),
            Rows{R"({"reason":"supervisor_clock","to":"stuck"})"});
  EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE kind='wake_parent'"), Rows{"pending"});
}

// ------------------------------------------------------------- wake

class SupervisorWakeCommand : public SupervisorWorker {
 protected:
  void SetUp() override {
    SupervisorWorker::SetUp();
    if (HasFatalFailure()) return;
    auto run_request = supervised_run_request("r", 2);
    auto created = vorlith_supervisor::create_supervised_run(*db, run_request, 1000);
    ASSERT_TRUE(created) << created.error().display();
    exec(*db, "DELETE FROM supervisor_jobs WHERE kind='wake_parent'");
    exec(*db, "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500");
    exec(*db, "UPDATE ensemble_forks SET status='running'; UPDATE ensemble_runs SET status='running'");
    const auto last = rows(*db, "SELECT MAX(seq) FROM supervisor_events WHERE run_id='r'").at(0);
    const json payload{{"schema_version", 1},
                       {"run_id", "r"},
                       {"parent_session_id", "00000000000000000000000000000001"},
                       {"event_from_seq", 1},
                       {"event_to_seq", std::stoll(last)}};
    run("INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,status,attempts,available_at,"
        "lease_owner,lease_until,created_at,updated_at) VALUES('w','r','wake_parent','key-w',?1,'leased',1,0,'o',?2,"
        "0,0)",
        payload.dump(), now_ms() + 600'000);
  }

  json wake_args() const {
    json config = model.config();
    config["memory_auto_inject"] = false;
    return json{{"job_id", "w"}, {"lease_owner", "o"}, {"config", config}};
  }
  json wake() { return call("supervisor_invoke_wake", wake_args()); }
  void answer(const std::string& report) {
    model.push(http::ScriptedAnswer::calling(
        {{"c1", "submit_supervisor_decision", {{"report", report}, {"actions", json::array()}}}}));
  }

  http::ScriptedProvider model{http::WireStyle::Anthropic};
};

TEST_F(SupervisorWakeCommand, AReportIsAnsweredAndSentOnceAndARepeatAnswersTheSameReport) {
  answer("Both branches are working.");
  const json report = result_of(wake());
  ASSERT_TRUE(report["seq"].is_number_integer()) << report.dump();
  EXPECT_EQ(report, (json{{"job_id", "w"},
                          {"report", "Both branches are working."},
                          {"seq", report["seq"]},
                          {"session_id", "00000000000000000000000000000001"},
                          {"workspace_path", "/work"}}));
  auto sent = frames("backend:supervisor-wake-report", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "supervisor-wake-report");
  EXPECT_EQ(sent[0]["payload"], report);

  EXPECT_EQ(result_of(wake()), report);
  EXPECT_EQ(model.request_count(), 1u);
  // The wake's job stays leased until the front end completes it.
  EXPECT_EQ(jobs("id='w'"), Rows{"w|leased|o|-"});
}

TEST_F(SupervisorWakeCommand, ASilentWakeAnswersANullSeqAndSendsNoEvent) {
  answer("   ");
  const json report = result_of(wake());
  EXPECT_EQ(report["seq"], nullptr);
  EXPECT_EQ(report["report"], "");
  // A later request's answer shows every frame sent before it was read.
  result_of(call("list_personas", json::object()));
  EXPECT_TRUE(frames("backend:supervisor-wake-report").empty());
}

TEST_F(SupervisorWakeCommand, OnlyAnInvalidWakeWithItsColonFailsTheJob) {
  // The wake's own refusal of its payload.
  exec(*db, "UPDATE supervisor_jobs SET payload_json='{}' WHERE id='w'");
  EXPECT_EQ(message_of(wake()), "invalid_wake: schema: invalid wake payload");
  EXPECT_EQ(jobs("id='w'"), Rows{"w|failed|-|invalid_wake: schema: invalid wake payload"});
  EXPECT_EQ(model.request_count(), 0u);

  struct Case {
    std::string error;
    Rows job;
  };
  const Case cases[] = {
      {"invalid_wake x", {"w|leased|o|-"}},
      {"wake_lease_lost: gone", {"w|leased|o|-"}},
      {"invalid_wake: x", {"w|failed|-|invalid_wake: x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    run("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=?1,error_text=NULL WHERE id='w'",
        now_ms() + 600'000);
    start_host({{"VORLITH_TEST_WAKE_ERROR", c.error}});
    EXPECT_EQ(message_of(wake()), c.error);
    EXPECT_EQ(jobs("id='w'"), c.job);
  }
}

// A model that answers late holds the command no longer than its deadline:
// the deadline answers, the model's call is dropped (its connection
// closed, not waited out), nothing of the wake is recorded and the job
// keeps its lease; the job's next wake asks again and records once.
TEST_F(SupervisorWakeCommand, TheDeadlineDropsAWakeWhoseModelAnswersLate) {
  auto closed = std::make_shared<std::promise<bool>>();
  auto connection_closed = closed->get_future();
  http::ScriptedAnswer late;
  late.before = [closed](http::Exchange& exchange) {
    closed->set_value(exchange.wait_for_close(testkit::kLongWait));
    return false;
  };
  model.push(std::move(late));
  EXPECT_EQ(message_of(call("supervisor_invoke_wake", wake_args(), 2000)), "backend operation deadline exceeded");
  ASSERT_EQ(connection_closed.wait_for(testkit::kLongWait), std::future_status::ready);
  EXPECT_TRUE(connection_closed.get());
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_wake_results WHERE job_id='w'"), Rows{"0"});
  EXPECT_EQ(jobs("id='w'"), Rows{"w|leased|o|-"});

  answer("Both branches are working.");
  const json report = result_of(wake());
  EXPECT_EQ(report["report"], "Both branches are working.");
  EXPECT_EQ(result_of(wake()), report);
  EXPECT_EQ(model.request_count(), 2u);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_wake_results WHERE job_id='w'"), Rows{"1"});
}

// The host ends after the model answered and before the wake's
// transaction: reopened, nothing of the wake is stored and the job keeps
// its lease.
TEST_F(SupervisorWakeCommand, ACrashBeforeTheWakesTransactionStoresNothing) {
  answer("Lost.");
  start_host({{seams::kCrashAtVariable, "agent.supervisor_wake.before_commit"}});
  host->send_request("backend_invoke", json{{"command", "supervisor_invoke_wake"}, {"args", wake_args()}});
  EXPECT_EQ(host->wait_exit(), seams::kCrashExitStatus);
  start_host();
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_wake_results WHERE job_id='w'"), Rows{"0"});
  EXPECT_EQ(jobs("id='w'"), Rows{"w|leased|o|-"});
}

// The canvas snapshot is read with the arguments and carried into the wake,
// which decides on the run's evidence alone; a snapshot that is not one
// refuses the arguments before the wake starts.
TEST_F(SupervisorWakeCommand, TheCanvasSnapshotIsReadButStaysOutOfTheDecision) {
  json bad = wake_args();
  bad["workspace"] = json{{"tiles", 5}};
  const std::string refused = message_of(call("supervisor_invoke_wake", bad));
  EXPECT_TRUE(refused.starts_with("invalid backend arguments: ")) << refused;
  EXPECT_EQ(model.request_count(), 0u);
  EXPECT_EQ(jobs("id='w'"), Rows{"w|leased|o|-"});

  answer("Both branches are working.");
  json args = wake_args();
  args["workspace"] = json{{"active_project", "canvas-marker-project"},
                           {"tiles", json::array({{{"id", "t0"},
                                                   {"title", "canvas-marker-title"},
                                                   {"agent_type", "codex"},
                                                   {"state", "busy"},
                                                   {"cwd", nullptr},
                                                   {"recent_output", {"canvas-marker-output"}}}})},
                           {"connections", json::array()}};
  args["startup_pending_input"] = true;
  EXPECT_EQ(result_of(call("supervisor_invoke_wake", args))["report"], "Both branches are working.");
  ASSERT_EQ(model.request_count(), 1u);
  const std::string sent = model.bodies().at(0).dump();
  EXPECT_EQ(sent.find("canvas-marker"), std::string::npos) << sent;
  EXPECT_NE(sent.find("startup_pending_input=true"), std::string::npos) << sent;
}

// Once the wake has answered, the host holds nothing of the database: a
// read-then-write transaction of another connection, which SQLite does not
// let wait for a writer, goes through at once, and so does a checkpoint
// that must wait for every reader. The memory work that follows a wake in
// the background, and writes, is switched off here.
TEST_F(SupervisorWakeCommand, RightAfterTheAnswerAnotherConnectionWritesAtOnce) {
  // The native execution service the host started records its own start in
  // the database; what is checked is the host's hold once that is done.
  ASSERT_TRUE(native_test::wait_accepting((dir.path() / "data").string()).is_object());
  ASSERT_EQ(host->call("project_memory_set_sync_turn_policy", json{{"enabled", false}}).value("ok", false), true);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 0);
  for (const char* report : {"Both branches are working.", "   "}) {
    SCOPED_TRACE(report);
    exec(*db, "DELETE FROM supervisor_wake_results WHERE job_id='w'");
    answer(report);
    result_of(wake());
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(other,
                           "BEGIN; SELECT count(*) FROM supervisor_jobs; "
                           "UPDATE supervisor_jobs SET updated_at=updated_at+1 WHERE id='w'; COMMIT;",
                           nullptr, nullptr, &error),
              SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    if (sqlite3_get_autocommit(other) == 0) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
  }
  sqlite3_close(other);
}

}  // namespace
