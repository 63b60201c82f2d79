// The six cloud terminal operations against a loopback TLS stand-in for the
// agent-sessions API and envd, with the sandbox's scripts run for real by
// bash and git under bubblewrap and real repositories on both sides.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent_session_fixture.hpp"
#include "sandboxed_envd.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_cloud_sandbox/terminal_commands.hpp"
#include "vorlith_cloud_sandbox/terminal_lease.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace vorlith_cloud_sandbox::cloud_pty;
using cloud_sandbox_test::envd_command_reply;
using cloud_sandbox_test::envd_script;
using cloud_sandbox_test::reply_envd_stream;
using cloud_sandbox_test::SandboxedEnvd;
using cloud_sandbox_tests::FakeAgentSessions;
using vorlith_testkit::http::Exchange;

constexpr const char* kBaseUrl = "https://api.cloud.test";

// Drives one command to its end on the calling thread. run() returns once the coroutine has no
// work left, and get() then gives its value or rethrows what it threw. Each call has a context of
// its own, so tests may run several commands at once from different threads.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context context(1);
  auto done = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return done.get();
}

// A missing file reads as empty, so tests that care about absence ask fs::exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A failed git gives "?", which matches none of the object ids, subjects or contents the tests
// expect, so the comparison fails with a readable value. Trailing line feeds are dropped to let a
// one-line answer be compared directly.
std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = vorlith_testkit::run_fixture_process(spec);
  if (!run || run->status != 0) return "?";
  std::string out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A gate a fake's handler waits at until the test opens it.
class Gate {
 public:
  void wait() { opened_.wait(); }
  // The latch counts from one, so a gate is opened once and then stays open: handlers that arrive
  // later pass straight through. A second call would take the count below zero, which std::latch
  // forbids.
  void open() { opened_.count_down(); }

 private:
  std::latch opened_{1};
};

// Sends the commands' HTTPS requests to a fake on the loopback interface and gives each test a
// directory of its own. A test either marks a record ready with activate(), which makes no
// request, or goes through provision(), which runs a real sync.
class TerminalCommandsTest : public ::testing::Test {
 protected:
  TerminalCommandsTest() {
    vorlith_cloud_session::test_seams::set_deployment({kBaseUrl, "https://relay.cloud.test", "sandbox.test"});
    // fake_ is a member and thus already constructed, so its port is known here. The mapping
    // covers the API host and the sandbox hosts, which sit below these two domains.
    vorlith_http::test_seams::set_connect_to("sandbox.test", "127.0.0.1", fake_.cloud().port());
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake_.cloud().port());
  }
  // The deployment and the connection mapping belong to the process, not the fixture, and would
  // otherwise carry over into later tests.
  ~TerminalCommandsTest() override {
    vorlith_http::test_seams::clear_connect_to();
    vorlith_cloud_session::test_seams::reset_deployment();
  }

  // A repository with one commit under the test's directory.
  std::string project(const std::string& name = "proj") {
    std::string dir = root_.path() / name;
    vorlith_testkit::init_git_repo(dir);
    vorlith_testkit::write_file(dir + "/a.txt", "one\n");
    vorlith_testkit::commit_all(dir, "first");
    return dir;
  }

  // Repeated calls for one directory lead to the same shared record that the commands use, so a
  // change a test makes here is what the next command sees.
  static std::shared_ptr<ProjectCloudSandbox> record_of(const std::string& dir) {
    auto record = project_cloud_sandbox(dir);
    EXPECT_TRUE(record.has_value());
    return *record;
  }

  // Marks the project's sandbox as ready with a fresh lease on `sandbox_id`.
  static void activate(const std::string& dir, const std::string& sandbox_id = "sbx-1") {
    auto record = record_of(dir);
    // Tries the lock instead of waiting, so a record still held by a command fails the test rather
    // than hanging it. The lock ends with this function; a command run while it was held could not
    // get the record.
    auto fields = record->try_lock();
    ASSERT_TRUE(fields.has_value());
    PtyLease lease;
    lease.agent_session_id = "sid-1";
    lease.sandbox_id = sandbox_id;
    lease.envd_access_token = "envd-token";
    lease.obtained_at = std::chrono::steady_clock::now();
    (*fields)->lease = lease;
    (*fields)->synced = true;
    (*fields)->status = "connected";
  }

  // The project's sandbox made by a sync: the session created, the project
  // uploaded and its baseline committed in `envd`'s workspace.
  json provision(const std::string& dir, SandboxedEnvd& envd) {
    envd.route(fake_.cloud());
    // An empty session list leaves nothing to reuse, so the sync has to create a session with the
    // POST below and then ask for its lease.
    fake_.cloud().reply("GET", "/v1/agent-sessions", 200, R"({"sessions":[]})");
    fake_.cloud().reply("POST", "/v1/agent-sessions", 200, R"({"sid":"sid-1"})");
    fake_.cloud().reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 200,
                        R"({"sandboxId":"sbx-1","envdAccessToken":"envd-token","domain":""})");
    auto synced = run_task(terminal_sync_workspace(workspace_args(dir)));
    EXPECT_TRUE(synced) << synced.error();
    // On failure the EXPECT above has reported the error, and the null value returned makes the
    // caller's comparison fail too.
    return synced ? *synced : json();
  }

  static CloudTerminalWorkspaceArgs workspace_args(const std::string& dir) {
    // The order here is base URL and then key. The status arguments take the key first.
    return {dir, std::string(kBaseUrl), std::string("cloud-key")};
  }
  static CloudTerminalStatusArgs status_args(const std::string& dir, bool refresh = false) {
    return {dir, std::nullopt, std::nullopt, refresh};
  }
  // The local provider, the local key and the credential sync are left at their defaults; tests
  // that need them set them on the returned value.
  static CloudTerminalSetAuthModeArgs auth_args(const std::string& dir, std::string mode) {
    CloudTerminalSetAuthModeArgs a;
    a.cwd = dir;
    a.auth_mode = std::move(mode);
    a.cloud_base_url = kBaseUrl;
    a.cloud_access_token = "cloud-key";
    return a;
  }
  static CloudTerminalDeliverArgs deliver_args(const std::string& dir, std::string mode) {
    CloudTerminalDeliverArgs a;
    a.cwd = dir;
    a.mode = std::move(mode);
    a.cloud_base_url = kBaseUrl;
    a.cloud_access_token = "cloud-key";
    return a;
  }

  // Runs the actual command rather than reading the record, so it waits for its turn when another
  // command holds the project. Without refresh it reports what is stored, which is how tests look
  // at the effects of earlier commands.
  static json status_of(const std::string& dir, bool refresh = false) {
    auto status = run_task(terminal_status(status_args(dir, refresh)));
    EXPECT_TRUE(status) << status.error();
    return status ? *status : json();
  }

  // The names are the hosts the requests are addressed to, with the wildcard standing for the
  // sandbox hosts.
  FakeAgentSessions fake_{{"127.0.0.1", "api.cloud.test", "*.sandbox.test"}};
  // Both variables are removed for the test, so an endpoint or key set in the environment of
  // whoever runs it cannot take part.
  vorlith_testkit::ScopedEnv no_base_{"VORLITH_CLOUD_BASE_URL", std::nullopt};
  vorlith_testkit::ScopedEnv no_key_{"VORLITH_CLOUD_API_KEY", std::nullopt};
  vorlith_testkit::TempDir root_{"cloud-terminal-commands"};
};

TEST(ResolveWorkspaceCwd, RefusesWhatIsNotAnAbsoluteDirectory) {
  vorlith_testkit::TempDir root;
  vorlith_testkit::write_file((root.path() / "file").string(), "x");
  fs::create_directories(root.path() / "dir");
  struct Case {
    std::string cwd;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "cwd must not be empty"},
           {" \t\n", "cwd must not be empty"},
           {"rel/dir", "cwd must be an absolute workspace path"},
           {(root.path() / "missing").string(), "workspace directory unavailable: No such file or directory (os error 2)"},
           {(root.path() / "file").string(), "cwd must identify a directory"},
       }) {
    auto got = resolve_workspace_cwd(c.cwd);
    ASSERT_FALSE(got) << c.cwd;
    EXPECT_EQ(got.error(), c.error) << c.cwd;
  }
  // Blanks around the path are trimmed, then the ".." and the trailing slash are resolved, so "
  // <root>/dir/../dir/ \n" ends as <root>/dir.
  auto canonical = resolve_workspace_cwd("  " + (root.path() / "dir" / ".." / "dir").string() + "/ \n");
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(*canonical, root.path() / "dir");
}

TEST(ReadNumstat, SumsThreeFieldLinesAndKeepsPathsInOrder) {
  struct Case {
    std::string output;
    std::vector<std::string> paths;
    std::uint64_t insertions, deletions;
  };
  // In the first case 3 + 2 gives 5 insertions, the "-" of a binary file counts as 0, and a.txt is
  // listed twice because paths are not merged. In the third, a plus sign is accepted, so 1 + 4
  // gives 5, and the carriage return and the blanks around a path are trimmed. In the last, 2^64
  // does not fit and counts as 0 along with 0x1, so the sum is the largest value that does fit and
  // nothing overflows.
  for (const Case& c : std::vector<Case>{
           {"3\t1\ta.txt\n-\t-\timage.png\n2\t0\ta.txt\n", {"a.txt", "image.png", "a.txt"}, 5, 1},
           {"", {}, 0, 0},
           {"1\t2\tcr.txt\r\n+4\t0\t  spaced  \n", {"cr.txt", "spaced"}, 5, 2},
           // Two or four fields are not a numstat line; a blank path still counts.
           {"9\tx.txt\n1\t1\ta\tb\n7\t3\t \n", {}, 7, 3},
           // Not a count: overflow, a sign, hex, an empty field.
           {"18446744073709551616\t-1\tbig\n0x1\t\tq\n18446744073709551615\t0\tmax", {"big", "q", "max"},
            18446744073709551615ull, 0},
       }) {
    auto got = read_numstat(c.output);
    EXPECT_EQ(got.paths, c.paths) << c.output;
    EXPECT_EQ(got.insertions, c.insertions) << c.output;
    EXPECT_EQ(got.deletions, c.deletions) << c.output;
  }
}

TEST(TerminalScripts, OneLineRebaselineAndLineFeedEndedScripts) {
  // The closing "|| true" makes the script exit with 0 even when the commit fails, and
  // --allow-empty lets it commit without changes.
  EXPECT_EQ(applied_local_rebaseline_script(),
            "cd /workspace && git add -A && git commit --allow-empty -m 'vorlith-applied-local' >/dev/null 2>&1 || "
            "true");
  for (auto script : {diff_statistics_script(), live_auth_switch_script(true), live_auth_switch_script(false),
                      credential_permission_script()})
    EXPECT_TRUE(script.ends_with("\n") && !script.ends_with("\n\n")) << script;
  // The numstat is the last command, so its exit status is the script's.
  EXPECT_TRUE(diff_statistics_script().ends_with("git -C /workspace diff --cached --numstat HEAD\n"));
  // The argument is true for the gateway and false for the user's own keys, hence byok here.
  EXPECT_NE(live_auth_switch_script(false).find("  tmux set-environment -g VORLITH_AUTH_MODE byok\n"),
            std::string_view::npos);
}

TEST_F(TerminalCommandsTest, StatusOfAFreshProjectAnswersFromTheRecordWithoutARequest) {
  const std::string dir = project();
  const std::string head = git_out(dir, {"rev-parse", "HEAD"});
  // Objects in nlohmann::json keep their keys sorted, so comparing the dumps checks the whole
  // answer, extra keys included, whatever order the command filled it in.
  json expected = {{"active", false},        {"authMode", "vorlith-gateway"}, {"baseOid", head},
                   {"changedFiles", json::array()}, {"deletions", 0},        {"insertions", 0},
                   {"lastError", nullptr},   {"sandboxId", nullptr},          {"sid", nullptr},
                   {"status", "idle"},       {"syncedCredentials", json::array()}};
  // A refresh is asked for, yet with no sandbox there is nothing to measure, and the request check
  // further down covers this call as well.
  EXPECT_EQ(status_of(dir, true).dump(), expected.dump());

  // Outside a repository there is no baseline.
  fs::create_directories(root_.path() / "plain");
  EXPECT_EQ(status_of((root_.path() / "plain").string())["baseOid"], nullptr);

  // A base URL and key are resolved once and remembered for later calls.
  vorlith_cloud_sandbox::e2b_burst::CloudEndpointCache::process().store({"https://cloud.test", "old"});
  // The key comes before the base URL in these arguments.
  CloudTerminalStatusArgs with_pair{dir, std::string("cloud-key"), std::string(kBaseUrl), false};
  auto status = run_task(terminal_status(with_pair));
  ASSERT_TRUE(status) << status.error();
  auto remembered = vorlith_cloud_sandbox::e2b_burst::CloudEndpointCache::process().load();
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(remembered->base_url, kBaseUrl);
  EXPECT_EQ(remembered->credential, "cloud-key");
  // A pair that does not pass fails nothing.
  CloudTerminalStatusArgs bad_pair{dir, std::string("k"), std::string("http://evil.example"), false};
  // The plain http address is not accepted as an endpoint, but the status is still answered, since
  // it comes from the record.
  EXPECT_TRUE(run_task(terminal_status(bad_pair)).has_value());
  // Placed after all the calls above, so it holds for every one of them.
  EXPECT_TRUE(fake_.cloud().requests().empty());

  auto refused = run_task(terminal_status(status_args("relative")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cwd must be an absolute workspace path");
}

TEST_F(TerminalCommandsTest, StatusRefreshReadsTheSandboxNumstatOnlyWhenConnected) {
  const std::string dir = project();
  activate(dir);
  std::mutex mutex;
  std::vector<std::string> seen;
  // Atomic because the test changes it while the handler reads it from a thread of the fake.
  std::atomic<int> exit_code = 0;
  fake_.cloud().route("POST", "/process.Process/Start", [&](Exchange& e) {
    {
      std::lock_guard held(mutex);
      seen.push_back(envd_script(e));
    }
    // The output stays the same while the exit code varies, so a refresh that ignored the code
    // would store 5 insertions again.
    reply_envd_stream(e, envd_command_reply("3\t1\ta.txt\n-\t-\timage.png\n2\t0\ta.txt\n", "", exit_code));
  });
  auto scripts = [&] {
    std::lock_guard held(mutex);
    return seen;
  };

  auto refreshed = status_of(dir, true);
  EXPECT_EQ(refreshed["changedFiles"], json({"a.txt", "image.png", "a.txt"}));
  EXPECT_EQ(refreshed["insertions"], 5);
  EXPECT_EQ(refreshed["deletions"], 1);
  EXPECT_EQ(refreshed["active"], true);
  EXPECT_EQ(refreshed["sid"], "sid-1");
  EXPECT_EQ(refreshed["sandboxId"], "sbx-1");
  EXPECT_EQ(scripts(), std::vector<std::string>{std::string(diff_statistics_script())});

  // A failed measurement keeps what was stored, and fails nothing.
  exit_code = 1;
  {
    // The inner block releases the record before status_of runs, since that command needs the lock
    // itself. 42 is a value the fake's output can never add up to.
    auto fields = record_of(dir)->try_lock();
    ASSERT_TRUE(fields.has_value());
    (*fields)->insertions = 42;
  }
  EXPECT_EQ(status_of(dir, true)["insertions"], 42);
  // The second script did run; its result was thrown away because of the exit code.
  EXPECT_EQ(scripts().size(), 2u);

  // Not connected, or not asked: no script at all.
  {
    auto fields = record_of(dir)->try_lock();
    ASSERT_TRUE(fields.has_value());
    (*fields)->status = "provisioning";
  }
  auto stored = status_of(dir, true);
  EXPECT_EQ(stored["status"], "provisioning");
  EXPECT_EQ(stored["insertions"], 42);
  activate(dir);
  // The sandbox is connected again, so it is the missing refresh alone that keeps the count at 2.
  status_of(dir, false);
  EXPECT_EQ(scripts().size(), 2u);
}

TEST_F(TerminalCommandsTest, SyncCreatesTheSandboxThenDiffStatusAndDeliverWorkOnIt) {
  const std::string dir = project();
  SandboxedEnvd envd(root_.path() / "sandbox");

  // Inactive: the empty answer, stored statistics untouched, no request.
  {
    // 9 serves as a marker: an inactive diff that wrote its zeros into the record would wipe it.
    auto fields = record_of(dir)->try_lock();
    ASSERT_TRUE(fields.has_value());
    (*fields)->insertions = 9;
  }
  auto empty = run_task(terminal_get_diff(workspace_args(dir)));
  ASSERT_TRUE(empty) << empty.error();
  const std::string head = git_out(dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(empty->dump(), json({{"baseOid", head}, {"changedFiles", json::array()}, {"deletions", 0},
                                 {"insertions", 0}, {"patch", ""}})
                               .dump());
  EXPECT_EQ(status_of(dir)["insertions"], 9);
  auto refused = run_task(terminal_deliver(deliver_args(dir, "apply_local")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no active cloud sandbox changes to deliver");
  EXPECT_TRUE(fake_.cloud().requests().empty());

  // A new record: the session is created, the workspace made and resynced.
  EXPECT_EQ(provision(dir, envd).dump(), json({{"baseOid", head}, {"sandboxId", "sbx-1"}, {"synced", true}}).dump());
  EXPECT_EQ(fake_.count("POST", "/v1/agent-sessions"), 1u);
  const auto scripts = envd.scripts();
  // Two scripts make up a first sync, and the order matters: the workspace and its baseline commit
  // have to exist before a resync can commit on top of them.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], fresh_workspace_script());
  EXPECT_EQ(scripts[1], resync_workspace_script());
  // git log lists the newest commit first, so the resync stands above the baseline.
  EXPECT_EQ(git_out(envd.workspace(), {"log", "--format=%s"}), "vorlith-resync\nvorlith-baseline");
  auto status = status_of(dir);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["status"], "connected");
  EXPECT_EQ(status["insertions"], 0);
  EXPECT_EQ(status["baseOid"], head);

  // Work in the sandbox shows in the statistics and the patch.
  vorlith_testkit::write_file((envd.workspace() / "a.txt").string(), "one\ntwo\n");
  vorlith_testkit::write_file((envd.workspace() / "b.txt").string(), "new\n");
  auto refreshed = status_of(dir, true);
  EXPECT_EQ(refreshed["changedFiles"], json({"a.txt", "b.txt"}));
  EXPECT_EQ(refreshed["insertions"], 2);
  auto diff = run_task(terminal_get_diff(workspace_args(dir)));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE((*diff)["patch"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ((*diff)["changedFiles"], json({"a.txt", "b.txt"}));
  EXPECT_EQ((*diff)["insertions"], 2);
  EXPECT_EQ((*diff)["deletions"], 0);

  // Delivered here, then committed there: the baseline moves to the local
  // HEAD and nothing counts as changed.
  auto delivered = run_task(terminal_deliver(deliver_args(dir, "apply_local")));
  ASSERT_TRUE(delivered) << delivered.error();
  // The keys are in sorted order here because that is how the JSON library writes an object.
  EXPECT_EQ(delivered->dump(), R"({"applied":true,"changedFiles":["a.txt","b.txt"],"mode":"apply_local"})");
  EXPECT_EQ(slurp(dir + "/a.txt"), "one\ntwo\n");
  EXPECT_EQ(slurp(dir + "/b.txt"), "new\n");
  EXPECT_EQ(git_out(envd.workspace(), {"log", "-1", "--format=%s"}), "vorlith-applied-local");
  EXPECT_EQ(envd.scripts().back(), applied_local_rebaseline_script());
  auto after = status_of(dir);
  EXPECT_EQ(after["changedFiles"], json::array());
  EXPECT_EQ(after["insertions"], 0);
  // Applying the patch changes files in the local tree without committing, so HEAD is still the
  // commit from the start.
  EXPECT_EQ(after["baseOid"], head);

  // Nothing left to deliver.
  auto nothing = run_task(terminal_deliver(deliver_args(dir, "apply_local")));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "cloud workspace has no file changes relative to baseline");

  // A delivery that fails leaves the record as it was.
  vorlith_testkit::write_file((envd.workspace() / "c.txt").string(), "c\n");
  // Refreshes first to get c.txt into the record; the failed delivery must leave it there.
  status_of(dir, true);
  // The trailing blank is deliberate. A delivery mode has to match exactly, whereas an auth mode
  // is trimmed.
  auto unsupported = run_task(terminal_deliver(deliver_args(dir, "apply_local ")));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "unsupported delivery mode: apply_local ");
  EXPECT_EQ(status_of(dir)["changedFiles"], json({"c.txt"}));
  EXPECT_FALSE(fs::exists(dir + "/c.txt"));
}

TEST_F(TerminalCommandsTest, DeliverPushesTheSandboxPatchToABranchOfOrigin) {
  const std::string dir = project();
  const std::string origin = (root_.path() / "origin.git").string();
  // A bare repository on disk takes the place of a remote. Having no checked-out branch, it
  // accepts a push to any of them.
  vorlith_testkit::git_in(root_.path().string(), {"init", "-q", "--bare", origin});
  vorlith_testkit::git_in(dir, {"remote", "add", "origin", origin});
  SandboxedEnvd envd(root_.path() / "sandbox");
  provision(dir, envd);
  vorlith_testkit::write_file((envd.workspace() / "a.txt").string(), "changed\n");

  auto a = deliver_args(dir, "push_branch");
  a.branch_name = "feat/cloud";
  auto delivered = run_task(terminal_deliver(a));
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ((*delivered)["branchName"], "feat/cloud");
  EXPECT_EQ((*delivered)["pushed"], true);
  // The branch in origin must point at the very commit that was reported, which proves the push
  // arrived and not just that a commit was made.
  EXPECT_EQ(git_out(origin, {"rev-parse", "refs/heads/feat/cloud"}), (*delivered)["commitOid"].get<std::string>());
  EXPECT_EQ(git_out(origin, {"show", "refs/heads/feat/cloud:a.txt"}), "changed");
  // The sandbox keeps its changes; no re-baseline for a branch.
  EXPECT_EQ(git_out(envd.workspace(), {"log", "-1", "--format=%s"}), "vorlith-resync");
  // The local working tree is not touched by a push; it still has the committed text.
  EXPECT_EQ(slurp(dir + "/a.txt"), "one\n");

  // A sandbox diff of only white space is nothing to deliver.
  fake_.cloud().route("POST", "/process.Process/Start",
                      [](Exchange& e) { reply_envd_stream(e, envd_command_reply("  \n", "", 0)); });
  auto blank = run_task(terminal_deliver(a));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "cloud workspace has no file changes relative to baseline");
}

TEST_F(TerminalCommandsTest, SetAuthModeRecordsTheModeAndCopiesCredentialsIntoALiveSandbox) {
  const std::string dir = project();
  // Inactive: recorded only.
  for (auto [mode, shown] : {std::pair{"  byok ", "byok"}, {"BYOK", "vorlith-gateway"}, {"", "vorlith-gateway"},
                             {"byok", "byok"}}) {
    // The mode is trimmed but its case counts: "  byok " is accepted, while "BYOK" and the empty
    // string fall back to the gateway. The last round sets byok again after two fallbacks, so the
    // stored mode can change in both directions.
    auto got = run_task(terminal_set_auth_mode(auth_args(dir, mode)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), json({{"appliedLive", false}, {"authMode", shown}, {"syncedCredentials", json::array()}})
                               .dump());
    EXPECT_EQ(status_of(dir)["authMode"], shown);
  }
  EXPECT_TRUE(fake_.cloud().requests().empty());

  SandboxedEnvd envd(root_.path() / "sandbox");
  provision(dir, envd);
  // This is the user's home, the source of the copies. The sandbox's home is sandbox/home below
  // the same root and is reached through envd.home().
  const fs::path home = root_.path() / "home";
  vorlith_testkit::write_file((home / ".codex/auth.json").string(), R"({"token":"codex"})");
  vorlith_testkit::write_file((home / ".local/share/opencode/auth.json").string(), "");  // empty: skipped
  fs::create_directories(home / ".claude");
  fs::create_symlink(home / ".codex/auth.json", home / ".claude/.credentials.json");  // a link: skipped
  vorlith_testkit::ScopedEnv home_env("HOME", home.string());
  // A variable of nothing but blanks counts as unset, so no ANTHROPIC_API_KEY shows up among the
  // names.
  vorlith_testkit::ScopedEnv anthropic("ANTHROPIC_API_KEY", "   ");
  vorlith_testkit::ScopedEnv openai("OPENAI_API_KEY", " sk-env'value ");

  auto a = auth_args(dir, "byok");
  a.sync_local_credentials = true;
  a.local_provider = " openai ";
  // This key is for the same provider as the variable above, and the variable wins: the file
  // written below holds sk-env'value and not sk-local.
  a.local_api_key = "sk-local";
  auto got = run_task(terminal_set_auth_mode(a));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), json({{"appliedLive", true},
                               {"authMode", "byok"},
                               {"syncedCredentials", {"OPENAI_API_KEY", "codex/auth.json"}}})
                             .dump());
  // The blanks around the value are gone, and its apostrophe is quoted for the shell as '\'' so
  // that sourcing the file gives the key back unchanged.
  EXPECT_EQ(slurp(envd.home() / ".vorlith-byok.env"), "export OPENAI_API_KEY='sk-env'\\''value'\n");
  EXPECT_EQ(slurp(envd.home() / ".codex/auth.json"), R"({"token":"codex"})");
  EXPECT_EQ(slurp(envd.home() / ".vorlith-auth.env"), cloud_auth_mode_script(false));
  // A credential that is a link is not followed, even though its target is a readable file.
  EXPECT_FALSE(fs::exists(envd.home() / ".claude/.credentials.json"));
  EXPECT_FALSE(fs::exists(envd.home() / ".local/share/opencode/auth.json"));
  const auto scripts = envd.scripts();
  ASSERT_GE(scripts.size(), 2u);
  // Permissions are set before the live switch, so the copied files are restricted by the time the
  // session changes its mode.
  EXPECT_EQ(scripts[scripts.size() - 2], credential_permission_script());
  EXPECT_EQ(scripts.back(), live_auth_switch_script(false));
  // The names are kept in the record, so a later status reports them without asking the sandbox.
  EXPECT_EQ(status_of(dir)["syncedCredentials"], json({"OPENAI_API_KEY", "codex/auth.json"}));

  // The local key goes to Anthropic without a provider; nothing else to copy.
  fs::remove(home / ".codex/auth.json");
  // Without the variable no OpenAI key is left, and ANTHROPIC_API_KEY is still blank, so the local
  // key is the sole source in the next calls.
  vorlith_testkit::ScopedEnv no_openai("OPENAI_API_KEY", std::nullopt);
  a.local_provider.reset();
  a.local_api_key = " sk-ant ";
  got = run_task(terminal_set_auth_mode(a));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["syncedCredentials"], json({"ANTHROPIC_API_KEY"}));
  EXPECT_EQ(slurp(envd.home() / ".vorlith-byok.env"), "export ANTHROPIC_API_KEY='sk-ant'\n");

  // Nothing at all: an empty list, and the earlier file stays as it was.
  a.local_api_key = "bad\nkey";
  const auto uploads_before = envd.uploads().size();
  got = run_task(terminal_set_auth_mode(a));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["syncedCredentials"], json::array());
  // Counting uploads shows that the key file was not sent again, which its unchanged content alone
  // would not prove.
  EXPECT_EQ(envd.uploads().size(), uploads_before + 1);  // the auth environment only
  EXPECT_EQ(slurp(envd.home() / ".vorlith-byok.env"), "export ANTHROPIC_API_KEY='sk-ant'\n");

  // The switch failing still applied the mode live; the gateway environment is written.
  fake_.cloud().route("POST", "/process.Process/Start",
                      [](Exchange& e) { reply_envd_stream(e, envd_command_reply("", "no tmux", 1)); });
  got = run_task(terminal_set_auth_mode(auth_args(dir, "vorlith-gateway")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["appliedLive"], true);
  // The file is written before the switch is tried, so new shells can read the new mode even
  // though the running session was not switched.
  EXPECT_EQ(slurp(envd.home() / ".vorlith-auth.env"), cloud_auth_mode_script(true));

  // A failed key upload fails the command without the key in its text and
  // keeps the names; the mode is recorded all the same.
  fake_.cloud().reply("POST", "/files", 500, "denied");
  a.local_api_key = "sk-secret-key";
  got = run_task(terminal_set_auth_mode(a));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().find("sk-secret-key"), std::string::npos) << got.error();
  auto status = status_of(dir);
  EXPECT_EQ(status["syncedCredentials"], json::array());
  // The previous call had recorded the gateway, so byok here must come from the call that failed:
  // the mode is stored before the first upload.
  EXPECT_EQ(status["authMode"], "byok");
}

TEST_F(TerminalCommandsTest, ResetForgetsTheLeaseAndRevokesItsSession) {
  const std::string dir = project();
  // With no lease there is nothing to revoke, and a reset still succeeds.
  auto reset = run_task(terminal_reset_sandbox(workspace_args(dir)));
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->dump(), R"({"reset":true})");
  EXPECT_TRUE(fake_.cloud().requests().empty());

  // The answer to the revoke must make no difference: with 500, as with 200, the command succeeds
  // and the record is cleared.
  for (int status : {200, 500}) {
    // Needed in each round, since the reset of the round before dropped the lease.
    activate(dir);
    {
      // Fills the fields with values that differ from an idle record, so the checks below can tell
      // what was cleared from what was kept.
      auto fields = record_of(dir)->try_lock();
      ASSERT_TRUE(fields.has_value());
      (*fields)->last_error = "old";
      (*fields)->changed_files = {"x"};
      (*fields)->insertions = 3;
      (*fields)->synced_credentials = {"codex/auth.json"};
    }
    fake_.cloud().reply("POST", "/v1/agent-sessions/sid-1/revoke", status, "{}");
    reset = run_task(terminal_reset_sandbox(workspace_args(dir)));
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(reset->dump(), R"({"reset":true})");
    auto after = status_of(dir);
    EXPECT_EQ(after["active"], false);
    EXPECT_EQ(after["sid"], nullptr);
    EXPECT_EQ(after["status"], "idle");
    EXPECT_EQ(after["lastError"], nullptr);
    EXPECT_EQ(after["changedFiles"], json::array());
    EXPECT_EQ(after["insertions"], 0);
    // The credential names survive a reset, unlike the statistics and the error.
    EXPECT_EQ(after["syncedCredentials"], json({"codex/auth.json"}));
    EXPECT_EQ(after["baseOid"], git_out(dir, {"rev-parse", "HEAD"}));
  }
  auto requests = fake_.cloud().requests();
  // One revoke per round, so the one answered with 500 was not tried again.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/agent-sessions/sid-1/revoke");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cloud-key");
}

TEST_F(TerminalCommandsTest, OneProjectsCommandsTakeTurnsWhileAnotherProjectsProceed) {
  const std::string first = project("first");
  const std::string second = project("second");
  // Different sandbox ids let the handler below tell the projects apart by the request header and
  // hold up just the first.
  activate(first, "sbx-a");
  activate(second, "sbx-b");
  Gate gate;
  fake_.cloud().route("POST", "/process.Process/Start", [&gate](Exchange& e) {
    if (e.request().header("X-Sandbox-ID") == "sbx-a") gate.wait();
    reply_envd_stream(e, envd_command_reply("1\t0\tf.txt\n", "", 0));
  });

  // The first project's refresh holds its record at the fake.
  auto held = std::async(std::launch::async, [&] { return status_of(first, true); });
  // Waits until the refresh has reached the fake. From then on it is certain to hold the first
  // record, so the reset started next has to queue behind it.
  ASSERT_TRUE(fake_.cloud().wait_for_requests(1, 60s));
  auto queued = std::async(std::launch::async, [&] { return run_task(terminal_reset_sandbox(workspace_args(first))); });
  // The second project is not held up by it.
  EXPECT_EQ(status_of(second, true)["changedFiles"], json({"f.txt"}));
  EXPECT_FALSE(record_of(first)->try_lock().has_value());
  // A wait of zero only polls: the reset has been started but must not have finished while the
  // refresh holds the record.
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);

  gate.open();
  // The reset ran after the refresh: the refresh answered a live sandbox,
  // the record ends reset.
  EXPECT_EQ(held.get()["active"], true);
  ASSERT_TRUE(queued.get().has_value());
  EXPECT_EQ(status_of(first)["active"], false);
}

TEST_F(TerminalCommandsTest, ADroppedCommandReleasesTheRecordAndKeepsWhatItWrote) {
  const std::string dir = project();
  activate(dir);
  Gate gate;
  // Holds the upload open until the gate is opened, which gives the test time to drop the command
  // in the middle of it.
  fake_.cloud().route("POST", "/files", [&gate](Exchange& e) {
    gate.wait();
    e.respond(200, "application/json", "[]");
  });

  asio::io_context context(1);
  asio::cancellation_signal drop;
  // Carries the outcome from the thread running the context to the test's thread.
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(context, terminal_set_auth_mode(auth_args(dir, "byok")),
                 asio::bind_cancellation_slot(drop.slot(), [&ended](std::exception_ptr error, TerminalCommandResult) {
                   ended.set_value(error);
                 }));
  std::thread runner([&context] { context.run(); });
  // The command holds the record while its upload waits at the fake; then
  // it is dropped.
  ASSERT_TRUE(fake_.cloud().wait_for_requests(1, 60s));
  // A cancellation signal is not safe to use from several threads, so it is emitted on the
  // context's own thread. Posting it before the gate opens puts the cancellation in the queue
  // before the fake can send its reply.
  asio::post(context, [&drop] { drop.emit(asio::cancellation_type::terminal); });
  gate.open();
  // Waits for the completion handler, which runs for a cancelled command as well, and only then
  // joins the thread.
  auto error = ended.get_future().get();
  runner.join();
  EXPECT_TRUE(error != nullptr) << "the command ran to its end";

  // The next command gets the record at once and sees the mode written.
  auto status = status_of(dir);
  // The mode was recorded before the upload began, so it outlasts the command. That status_of
  // returns at all shows the record was released when the coroutine was torn down.
  EXPECT_EQ(status["authMode"], "byok");
  EXPECT_EQ(fake_.count("POST", "/process.Process/Start"), 0u);  // the switch never ran
}

}  // namespace
