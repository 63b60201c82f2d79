// The cloud terminal commands and the cloud patch delivery through the
// built host: the agent-sessions API and envd are a loopback TLS stand-in
// that the test build's deployment file points the host at, the sandbox's
// scripts run for real with bash and git under bubblewrap, and the project
// is a real repository whose "origin" is a local bare repository.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_invoke_support.hpp"
#include "platform/process.hpp"
#include "sandboxed_envd.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using cloud_sandbox_test::SandboxedEnvd;
using nlohmann::json;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::FakeCloud;

// The host name here has to stay among the names given to cloud_, and the same base goes both into
// the deployment file and into the arguments of workspace().
const std::string kBase = "https://api.cloud.test";
// The token, the local key and the file marker are three different texts, so a hit in the secrets
// test tells which one got out.
const std::string kToken = "cloud-token-91d3c7";
const std::string kLocalKey = "sk-local-4e8a2f";
const std::string kFileMarker = "credential-marker-6b1d";
// The patch fits the fixture's a.txt, which holds "one\n". It carries no index line and so names
// no blobs, unlike the patch in the deadline test.
const std::string kOneFileDiff =
    "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";

fs::path made_dir(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

// A file that can't be opened reads as an empty string, so a comparison with "one\n" or "two\n"
// also fails when the file is missing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs git in the given directory and returns what it printed without its trailing newlines, so a
// file holding "two\n" compares as "two". A git that can't be run or exits with an error gives
// "?", which matches no commit id. The stubs in bin_ are put in front of PATH only in the
// environment built for the host.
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

// An answer without an error gives an empty string, so a comparison with an expected message fails
// instead of throwing.
std::string error_text(const json& response) { return response.value("error", json::object()).value("message", ""); }

// A door a stand-in's handler waits at until the test opens it (or a
// minute passes).
class Door {
 public:
  // The predicate makes a wait that starts after open() return at once. The result of the timed
  // wait is ignored: after two minutes the handler goes on anyway, so a test that fails before
  // opening the door doesn't hold the handler's thread forever.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; });
  }
  // The door stays open once opened, and all waiters wake, so a handler that comes through later
  // isn't stopped again.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test gets its own directories, repositories, cloud, sandbox and host. Nothing is shared
// between tests, so a test may change routes, kill the host or leave a worktree behind.
class BackendCloudTerminal : public ::testing::Test {
 protected:
  BackendCloudTerminal() {
    // Both projects start with one commit holding a.txt as "one\n". The first is work_ and gets an
    // origin below; the second is other_, used to show that one busy project doesn't hold another.
    for (const std::string& name : {std::string("project"), std::string("other")}) {
      const std::string dir = (dir_.path() / name).string();
      vorlith_testkit::init_git_repo(dir);
      vorlith_testkit::write_file(dir + "/a.txt", "one\n");
      vorlith_testkit::commit_all(dir, "first");
    }
    // The bare repository starts empty and the fixture pushes nothing to it, so a branch found
    // there later was put there by the host.
    vorlith_testkit::git_in(dir_.path().string(), {"init", "-q", "--bare", origin_.string()});
    vorlith_testkit::git_in(work_.string(), {"remote", "add", "origin", origin_.string()});
    // A gh that is never the real one: nothing leaves the machine.
    vorlith_testkit::write_file((bin_ / "gh").string(), "#!/bin/sh\necho 'gh stub' >&2\nexit 1\n");
    // Without the execute bit a search of PATH would pass over the stub and could reach an
    // installed gh.
    fs::permissions(bin_ / "gh", fs::perms::owner_all);
    // This is the local credential file that the secrets test expects to be copied into the
    // sandbox's home. Its marker makes the copy recognisable there and in any output.
    vorlith_testkit::write_file((home_ / ".codex/auth.json").string(), "{\"token\":\"" + kFileMarker + "\"}");

    // The fixture connects the sandbox first; tests that need a stuck, slow or failing sandbox
    // register their own handler for a path later, after provision().
    envd_.route(cloud_);
    // With an empty list of sessions there is none to take up, so a sync gets its session from the
    // POST below.
    cloud_.reply("GET", "/v1/agent-sessions", 200, R"({"sessions":[]})");
    // The sid given here is part of the lease and revoke paths below, and sandboxId comes back in
    // the sync's result. Changing either id means changing the routes and the expected answers
    // together.
    cloud_.reply("POST", "/v1/agent-sessions", 201, R"({"sid":"sid-1"})");
    cloud_.reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 200,
                 R"({"sandboxId":"sbx-1","envdAccessToken":"envd-token"})");
    cloud_.reply("POST", "/v1/agent-sessions/sid-1/revoke", 200, "{}");
    // The deployment file has to be written before the host starts, since the host's environment
    // points at it.
    cloud_.write_deployment(dir_.path() / "deployment.json", kBase, ca_);
    start_host();
  }
  // The constructor starts the host, but a fatal assertion can't be used in a constructor, so the
  // handshake is checked here.
  void SetUp() override { ASSERT_TRUE(host_->handshaken()); }

  // Also replaces a running host, on the same directories and the same cloud. SetUp has already
  // run by then, so a test that calls this has to check the handshake again itself. An empty seam
  // or crash_at leaves its variable out of the added environment.
  void start_host(const std::string& seam = "", const std::string& crash_at = "") {
    std::map<std::string, std::string> env = {
        {"VORLITH_TEST_CLOUD_DEPLOYMENT", (dir_.path() / "deployment.json").string()},
        {"HOME", home_.string()},
        {"TMPDIR", made_dir(dir_.path() / "tmp").string()},
        {"PATH", bin_.string() + ":" + std::getenv("PATH")}};
    if (!seam.empty()) env["VORLITH_TEST_DELIVERY_SEAM"] = seam;
    if (!crash_at.empty()) env["VORLITH_TEST_CRASH_AT"] = crash_at;
    auto options = testkit::host_options(env);
    // Proxy settings of the developer's machine could lead the requests away from the loopback
    // server, and API keys found there could change which credentials the host reports as synced.
    options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY",   "HTTPS_PROXY",       "all_proxy",
                         "ALL_PROXY",  "no_proxy",    "NO_PROXY",     "VORLITH_CLOUD_BASE_URL", "VORLITH_CLOUD_API_KEY",
                         "ANTHROPIC_API_KEY",         "OPENAI_API_KEY"};
    // Assigning alone would build the new host before destroying the old one. The reset makes sure
    // the old object is gone first, so the two don't overlap on the same project and home.
    host_.reset();
    host_ = std::make_unique<testkit::ProfileHost>(options);
  }

  // The arguments that commands reaching the cloud have in common; tests add their own keys, such
  // as mode or authMode, to the returned object.
  json workspace(const fs::path& dir) const {
    return {{"cwd", dir.string()}, {"cloudBaseUrl", kBase}, {"cloudAccessToken", kToken}};
  }
  // No base URL or token is passed, so a refresh after provision() has to work with what the host
  // already holds for the project.
  json status(const fs::path& dir, bool refresh = false) {
    auto r = invoke(*host_, "cloud_terminal_status", {{"cwd", dir.string()}, {"refreshDiff", refresh}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("result", json());
  }
  // The project's sandbox made by a sync: the session created, the project
  // uploaded and its baseline committed in the sandbox's workspace.
  void provision() {
    // Tests that replace the sandbox's routes call this first, while the sandbox still answers
    // normally. A fatal assertion in here returns from this helper, not from the test that called
    // it.
    auto synced = invoke(*host_, "cloud_terminal_sync_workspace", workspace(work_));
    ASSERT_EQ(synced["ok"], true) << synced.dump() << "\n" << host_->p.stderr_text();
    // Objects of this JSON type keep their keys sorted, so comparing the dumps doesn't depend on
    // the order they were written in, and an extra key fails the test.
    EXPECT_EQ(synced["result"].dump(),
              json({{"baseOid", head()}, {"sandboxId", "sbx-1"}, {"synced", true}}).dump());
  }
  std::string head() const { return git_out(work_, {"rev-parse", "HEAD"}); }

  // Declared first because the initialisers of the members below build their paths from it, and
  // destroyed last, after whatever uses those paths.
  vorlith_testkit::TempDir dir_{"backend-cloud-terminal"};
  vorlith_testkit::http::TestCertificateAuthority ca_{made_dir(dir_.path() / "ca")};
  // The envd stand-in outlives the server whose handlers use it.
  SandboxedEnvd envd_{dir_.path() / "sandbox"};
  // The wildcard name is for the sandbox hosts, so one server stands in for both the sessions API
  // and envd.
  FakeCloud cloud_{ca_, {"api.cloud.test", "*.sb.cloud.test"}};
  fs::path work_ = dir_.path() / "project";
  fs::path other_ = dir_.path() / "other";
  fs::path origin_ = dir_.path() / "origin.git";
  // This directory and home_ are created in their initialisers because the constructor writes
  // files into them.
  fs::path bin_ = made_dir(dir_.path() / "bin");
  fs::path home_ = made_dir(dir_.path() / "home");
  // Declared last and so destroyed first: the host goes away while the cloud, the sandbox and the
  // directories it uses still exist.
  std::unique_ptr<testkit::ProfileHost> host_;
};

TEST_F(BackendCloudTerminal, RecordsAreReadAsObjectsOrArraysAndBadOnesAreRefusedBeforeAnyRequest) {
  const std::string cwd = work_.string();
  // What a project that never had a sandbox reports: the base is already the local HEAD, while the
  // ids are null rather than left out.
  const json fresh = {{"active", false},         {"authMode", "vorlith-gateway"}, {"baseOid", head()},
                      {"changedFiles", json::array()}, {"deletions", 0},     {"insertions", 0},
                      {"lastError", nullptr},    {"sandboxId", nullptr},          {"sid", nullptr},
                      {"status", "idle"},        {"syncedCredentials", json::array()}};
  // The same command as an object, as an array with its trailing values left out, as an array with
  // nulls for the last two, and wrapped in "args". The nulls stand for cloudBaseUrl and
  // cloudAccessToken, which may be null; refreshDiff may not, as the table below shows.
  for (const json& args : {json{{"cwd", cwd}}, json::array({cwd}), json::array({cwd, true, nullptr, nullptr}),
                           json{{"args", {{"cwd", cwd}, {"refreshDiff", true}}}}}) {
    auto r = invoke(*host_, "cloud_terminal_status", args);
    ASSERT_EQ(r["ok"], true) << args.dump() << " " << r.dump();
    EXPECT_EQ(r["result"].dump(), fresh.dump()) << args.dump();
  }

  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // A patch of nothing but white space has to count as empty.
  const std::string patch_of_blanks = " \n\t";
  // The first rows fail while the arguments are decoded: unknown or missing fields, nulls where a
  // value is needed, arrays too long or too short. The last five are well-formed and are refused
  // by the component itself. Messages are compared whole, so a changed word fails here.
  for (const Case& c : std::vector<Case>{
           {"cloud_terminal_status",
            {{"cwd", cwd}, {"bogus", 1}},
            "invalid backend arguments: unknown field `bogus`, expected one of `cwd`, `refreshDiff`, `cloudBaseUrl`, "
            "`cloudAccessToken`"},
           {"cloud_terminal_status", {{"cwd", cwd}, {"refreshDiff", nullptr}},
            "invalid backend arguments: invalid type: null, expected a boolean"},
           {"cloud_terminal_set_auth_mode", {{"cwd", cwd}, {"authMode", "byok"}, {"syncLocalCredentials", nullptr}},
            "invalid backend arguments: invalid type: null, expected a boolean"},
           {"cloud_terminal_deliver", json::array({cwd, "apply_local", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr}),
            "invalid backend arguments: invalid length 9, expected fewer elements in array"},
           {"cloud_terminal_get_diff", json::array(),
            "invalid backend arguments: invalid length 0, expected struct CloudTerminalWorkspaceArgs with 3 elements"},
           {"cloud_terminal_set_auth_mode", json::array({cwd}),
            "invalid backend arguments: invalid length 1, expected struct CloudTerminalSetAuthModeArgs with 7 "
            "elements"},
           {"cloud_sandbox_deliver_patch", {{"cwd", cwd}, {"mode", "apply_local"}},
            "invalid backend arguments: missing field `patch`"},
           {"cloud_terminal_reset_sandbox", {{"cwd", nullptr}},
            "invalid backend arguments: invalid type: null, expected a string"},
           // The component's own texts pass unchanged.
           {"cloud_terminal_status", {{"cwd", "  "}}, "cwd must not be empty"},
           {"cloud_terminal_sync_workspace", json::array({"relative/dir"}), "cwd must be an absolute workspace path"},
           {"cloud_sandbox_deliver_patch", json::array({cwd, patch_of_blanks, "apply_local"}),
            "patch is empty; nothing to deliver"},
           {"cloud_sandbox_deliver_patch", json::array({cwd, kOneFileDiff, " apply_local"}),
            "unsupported delivery mode:  apply_local"},
           {"cloud_terminal_deliver", {{"cwd", cwd}, {"mode", "apply_local"}, {"cloudAccessToken", kToken}},
            "no active cloud sandbox changes to deliver"},
       }) {
    auto r = invoke(*host_, c.command, c.args);
    EXPECT_EQ(r["ok"], false) << c.command << " " << c.args.dump();
    // Both kinds of refusal carry the same code; only the message tells them apart.
    EXPECT_EQ(r.value("error", json::object()).value("code", ""), "backend_error") << r.dump();
    EXPECT_EQ(error_text(r), c.error) << c.command << " " << c.args.dump();
  }

  // Trailing defaults left out; the mode is recorded on an inactive entry.
  auto mode = invoke(*host_, "cloud_terminal_set_auth_mode", json::array({cwd, "  byok "}));
  ASSERT_EQ(mode["ok"], true) << mode.dump();
  // The blanks around "byok" are trimmed, whereas the delivery mode " apply_local" in the table is
  // refused with its blank kept. Nothing is applied live because the project has no sandbox.
  EXPECT_EQ(mode["result"].dump(), R"({"appliedLive":false,"authMode":"byok","syncedCredentials":[]})");
  EXPECT_EQ(status(work_)["authMode"], "byok");
  // One element is enough here although the message for an empty array speaks of 3: only cwd is
  // required, and the rest takes defaults.
  auto diff = invoke(*host_, "cloud_terminal_get_diff", json::array({cwd}));
  ASSERT_EQ(diff["ok"], true) << diff.dump();
  // Without a sandbox the diff is an empty patch and not an error.
  EXPECT_EQ(diff["result"]["patch"], "");
  auto reset = invoke(*host_, "cloud_terminal_reset_sandbox", {{"cwd", cwd}});
  EXPECT_EQ(reset["result"].dump(), R"({"reset":true})") << reset.dump();
  // Covers the whole test: the refused calls, the accepted ones and the reset, which had no
  // session to revoke, all ended without a request to the cloud.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(BackendCloudTerminal, SyncDiffDeliverAndResetDriveTheProjectsSandbox) {
  provision();
  EXPECT_EQ(status(work_)["active"], true);

  // Work in the sandbox shows in the statistics and the patch.
  vorlith_testkit::write_file((envd_.workspace() / "a.txt").string(), "two\n");
  // The refresh is what makes the host look into the sandbox; the edit above was written straight
  // to its workspace on disk.
  auto refreshed = status(work_, true);
  EXPECT_EQ(refreshed["changedFiles"], json({"a.txt"}));
  EXPECT_EQ(refreshed["sid"], "sid-1");
  EXPECT_EQ(refreshed["sandboxId"], "sbx-1");
  auto diff = invoke(*host_, "cloud_terminal_get_diff", workspace(work_));
  ASSERT_EQ(diff["ok"], true) << diff.dump();
  EXPECT_NE(diff["result"]["patch"].get<std::string>().find("-one\n+two\n"), std::string::npos) << diff.dump();
  EXPECT_EQ(diff["result"]["insertions"], 1);
  EXPECT_EQ(diff["result"]["deletions"], 1);

  // Delivered here: the baseline moves to the local HEAD, nothing counts as changed.
  json deliver = workspace(work_);
  // The same arguments are used twice, first to deliver the change and then to show that nothing
  // is left to deliver.
  deliver["mode"] = "apply_local";
  auto delivered = invoke(*host_, "cloud_terminal_deliver", deliver);
  ASSERT_EQ(delivered["ok"], true) << delivered.dump() << "\n" << host_->p.stderr_text();
  EXPECT_EQ(delivered["result"].dump(), R"({"applied":true,"changedFiles":["a.txt"],"mode":"apply_local"})");
  EXPECT_EQ(slurp(work_ / "a.txt"), "two\n");
  // Read without a refresh, so the zeros are what the delivery itself recorded. The base still
  // equals head() because apply_local changes the working tree and makes no commit.
  auto after = status(work_);
  EXPECT_EQ(after["changedFiles"], json::array());
  EXPECT_EQ(after["insertions"], 0);
  EXPECT_EQ(after["baseOid"], head());
  // The sandbox still holds "two", but the baseline has moved past that change, so a second
  // delivery is refused instead of being applied twice.
  auto nothing = invoke(*host_, "cloud_terminal_deliver", deliver);
  EXPECT_EQ(error_text(nothing), "cloud workspace has no file changes relative to baseline") << nothing.dump();

  // A resync of the project; then the reset forgets the sandbox and revokes its session.
  auto synced = invoke(*host_, "cloud_terminal_sync_workspace", workspace(work_));
  EXPECT_EQ(synced["result"].dump(), json({{"baseOid", head()}, {"sandboxId", "sbx-1"}, {"synced", true}}).dump())
      << synced.dump();
  auto reset = invoke(*host_, "cloud_terminal_reset_sandbox", workspace(work_));
  EXPECT_EQ(reset["result"].dump(), R"({"reset":true})") << reset.dump();
  EXPECT_EQ(status(work_)["active"], false);
  // Counts the revokes, so that a missing one and a repeated one both fail, and checks that the
  // session is revoked with the caller's token.
  std::size_t revokes = 0;
  for (const auto& r : cloud_.requests())
    if (r.target == FakeCloud::revoke_path("sid-1")) {
      ++revokes;
      EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    }
  EXPECT_EQ(revokes, 1u);
}

TEST_F(BackendCloudTerminal, DeliverPatchAppliesLocallyOrPushesABranchToOrigin) {
  auto applied = invoke(*host_, "cloud_sandbox_deliver_patch",
                        {{"cwd", work_.string()}, {"patch", kOneFileDiff}, {"mode", "apply_local"}});
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  EXPECT_EQ(applied["result"].dump(), R"({"applied":true,"changedFiles":["a.txt"],"mode":"apply_local"})");
  EXPECT_EQ(slurp(work_ / "a.txt"), "two\n");
  // Puts a.txt back to "one\n", so that the patch fits again and the check after the push can show
  // that pushing a branch leaves the working tree alone.
  vorlith_testkit::git_in(work_.string(), {"checkout", "-q", "--", "a.txt"});

  auto pushed = invoke(*host_, "cloud_sandbox_deliver_patch",
                       json::array({work_.string(), kOneFileDiff, "push_branch", head(), "feat/cloud"}));
  ASSERT_EQ(pushed["ok"], true) << pushed.dump() << "\n" << host_->p.stderr_text();
  // The branch is read from the bare repository and not from the project: its tip has to be the
  // commit the host reported, and a.txt in it the patched text.
  const json& result = pushed["result"];
  EXPECT_EQ(result["mode"], "push_branch");
  EXPECT_EQ(result["branchName"], "feat/cloud");
  EXPECT_EQ(result["pushed"], true);
  EXPECT_EQ(git_out(origin_, {"rev-parse", "refs/heads/feat/cloud"}), result["commitOid"].get<std::string>());
  EXPECT_EQ(git_out(origin_, {"show", "refs/heads/feat/cloud:a.txt"}), "two");
  EXPECT_EQ(slurp(work_ / "a.txt"), "one\n");
  EXPECT_TRUE(cloud_.requests().empty());
}

// A deadline that falls while the patch is being applied waits for the
// apply to end, and the answer says applied; the same patch delivered again
// is answered as already applied, not as a patch that does not apply. The
// patch names its blobs, as a sandbox's diff does: the post-image they
// give is what shows it applied.
TEST_F(BackendCloudTerminal, ADeadlineDuringTheApplyAnswersAppliedAndARedeliveryAlreadyApplied) {
  // The two files are signals between the test and the git wrapper: the wrapper creates paused
  // when the apply begins, then blocks reading go until the test writes to it.
  const fs::path paused = dir_.path() / "paused";
  const fs::path go = dir_.path() / "go";
  // It has to be a named pipe: opening one for reading blocks until a writer opens it, which holds
  // the wrapper without polling.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // A git that holds the apply itself (not its check) until the test lets
  // it go.
  vorlith_testkit::write_file((bin_ / "git").string(),
                              "#!/bin/sh\ncase \"$1 $2\" in\n  \"apply --binary\") : > " + paused.string() +
                                  "; read word < " + go.string() + " ;;\nesac\nexec " +
                                  git_out(work_, {"--exec-path"}) + "/git \"$@\"\n");
  // The wrapper must be executable to be found ahead of the real git. It runs the real one by its
  // full path, so it doesn't find itself again through PATH.
  fs::permissions(bin_ / "git", fs::perms::owner_all);
  const std::string indexed =
      "diff --git a/a.txt b/a.txt\nindex 5626abf..f719efd 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";
  const json args = {{"cwd", work_.string()}, {"patch", indexed}, {"mode", "apply_local"}};

  // The deadline has to fall after the check: a deadline that falls
  // sooner on a busy machine answers alone and changes nothing, and the
  // next try gives the check longer.
  std::optional<testkit::Frame> answer;
  std::string id;
  // Each try ends in one of two ways. Either paused appears with no answer yet, and the loop stops
  // with id naming the held command, or the deadline fell too early; then the file must be
  // untouched and the next, longer deadline is tried.
  for (std::uint64_t deadline : {1500, 6000, 30000}) {
    id = send_invoke(*host_, "cloud_sandbox_deliver_patch", args, deadline);
    ASSERT_TRUE(vorlith_testkit::wait_until([&] {
      if (!answer) answer = host_->p.response_for(id, std::chrono::milliseconds(20));
      return answer || fs::exists(paused);
    }));
    if (!answer) break;
    EXPECT_EQ(error_text(answer->json), "backend operation deadline exceeded") << answer->payload;
    EXPECT_EQ(slurp(work_ / "a.txt"), "one\n");
    answer.reset();
  }
  ASSERT_TRUE(fs::exists(paused)) << "the apply never began";
  // The pipe may be opened only after this line is logged. Released sooner, the apply could end
  // within its deadline and the test would show nothing about a late one.
  EXPECT_TRUE(host_->p.wait_for_stderr("backend command cloud_sandbox_deliver_patch passed its deadline inside a "
                                       "step that runs to its end"));
  {
    // The temporary stream is closed at the end of the statement, so the wrapper's read gets its
    // line and goes on to the real git.
    std::ofstream(go) << "go\n";
  }
  answer = host_->p.response_for(id);
  ASSERT_TRUE(answer);
  // This first answer has no alreadyApplied, although it comes after the deadline.
  EXPECT_EQ(answer->json["result"].dump(), R"({"applied":true,"changedFiles":["a.txt"],"mode":"apply_local"})")
      << answer->payload;
  EXPECT_EQ(slurp(work_ / "a.txt"), "two\n");

  // With the wrapper left in place, another apply would block on the pipe with nobody writing to
  // it.
  fs::remove(bin_ / "git");
  auto again = invoke(*host_, "cloud_sandbox_deliver_patch", args);
  EXPECT_EQ(again["result"].dump(),
            R"({"alreadyApplied":true,"applied":true,"changedFiles":["a.txt"],"mode":"apply_local"})")
      << again.dump();
  EXPECT_EQ(slurp(work_ / "a.txt"), "two\n");
}

TEST_F(BackendCloudTerminal, ADeliveryTaskThatThrowsAnswersTheWorkerFailure) {
  // Replaces the host started by the constructor with one that has the seam set; the project on
  // disk stays the same.
  start_host("throw");
  ASSERT_TRUE(host_->handshaken());
  auto r = invoke(*host_, "cloud_sandbox_deliver_patch",
                  {{"cwd", work_.string()}, {"patch", kOneFileDiff}, {"mode", "apply_local"}});
  EXPECT_EQ(error_text(r), "cloud patch delivery worker failed: test delivery failure") << r.dump();
  // The failed delivery must leave the file as it was, not half applied.
  EXPECT_EQ(slurp(work_ / "a.txt"), "one\n");
}

// Commands dropped at their deadline let go of their project, the one that
// held it and the one that waited for it: the next command of the same
// project is answered.
TEST_F(BackendCloudTerminal, CommandsDroppedAtTheirDeadlineReleaseTheProject) {
  provision();
  // The handler never replies and waits for the connection to close, so the refresh can end only
  // through its deadline. It is set after provision(), which needs a working sandbox.
  cloud_.route("POST", "/process.Process/Start", [](Exchange& e) { e.wait_for_close(testkit::kLongWait); });
  // The holder's deadline has to fall while the cloud holds its request: a
  // host too starved to send it by then is asked again with twice the time.
  std::string holder;
  std::uint64_t deadline_ms = 1000;
  // Deadlines run 1000, 2000, 4000 and so on up to 64000 ms; a miss at 64000 fails the test.
  // Requests are counted anew in each round, and the old command's answer is awaited before the
  // next is sent.
  for (;; deadline_ms *= 2) {
    const std::size_t before = cloud_.requests().size();
    holder = send_invoke(*host_, "cloud_terminal_status", {{"cwd", work_.string()}, {"refreshDiff", true}}, deadline_ms);
    if (cloud_.wait_for_requests(before + 1, std::chrono::milliseconds(deadline_ms))) break;
    ASSERT_LT(deadline_ms, 64'000u) << "the status command never reached the cloud";
    ASSERT_TRUE(host_->p.response_for(holder));
  }
  // Sent once the holder's request has reached the cloud, so it finds the project taken. Should it
  // get its turn when the holder is dropped, the same handler still keeps it from finishing.
  auto waiter = send_invoke(*host_, "cloud_terminal_get_diff", workspace(work_), deadline_ms);
  for (const auto& id : {holder, waiter}) {
    auto answer = host_->p.response_for(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(error_text(answer->json), "backend operation deadline exceeded") << answer->payload;
  }
  // If either dropped command still held the project, this would run into its own deadline instead
  // of answering.
  auto next = invoke(*host_, "cloud_terminal_reset_sandbox", {{"cwd", work_.string()}}, 60000);
  EXPECT_EQ(next["result"].dump(), R"({"reset":true})") << next.dump();
  EXPECT_EQ(status(work_)["active"], false);
  // The undefined behaviour sanitizer prints these words in its reports, so a build with it also
  // fails here if dropping the commands went wrong that way.
  EXPECT_EQ(host_->p.stderr_text().find("runtime error"), std::string::npos) << host_->p.stderr_text();
}

TEST_F(BackendCloudTerminal, ASlowSandboxHoldsOnlyItsOwnProject) {
  provision();
  // Shared with the handler, which is stored in cloud_ and outlives the test body; a local Door
  // could be gone while a handler still waits at it.
  auto door = std::make_shared<Door>();
  cloud_.route("POST", "/process.Process/Start", [door](Exchange& e) {
    door->wait();
    // The reply has the form of git's numstat: one line added, none deleted, in f.txt. The name
    // occurs nowhere else, so it shows that an answer came from this refresh.
    cloud_sandbox_test::reply_envd_stream(e, cloud_sandbox_test::envd_command_reply("1\t0\tf.txt\n", "", 0));
  });
  const std::size_t before = cloud_.requests().size();
  auto held = send_invoke(*host_, "cloud_terminal_status", {{"cwd", work_.string()}, {"refreshDiff", true}}, 120000);
  // The second command must not be sent before the first is known to hold the project, or the two
  // could run in the other order.
  ASSERT_TRUE(cloud_.wait_for_requests(before + 1, testkit::kLongWait));
  // This one asks for no refresh, so what it waits for is its project and not the cloud.
  auto queued = send_invoke(*host_, "cloud_terminal_status", {{"cwd", work_.string()}}, 120000);

  // Another project answers while the first one's refresh waits.
  auto other = status(other_);
  EXPECT_EQ(other["active"], false);
  EXPECT_FALSE(host_->p.response_for(queued, std::chrono::milliseconds(200)));

  door->open();
  auto first = host_->p.response_for(held);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json["result"]["changedFiles"], json({"f.txt"})) << first->payload;
  auto second = host_->p.response_for(queued);
  ASSERT_TRUE(second);
  // The queued command sees f.txt without asking for a refresh, which shows that it ran after the
  // first one had stored its result.
  EXPECT_EQ(second->json["result"]["changedFiles"], json({"f.txt"})) << second->payload;
}

TEST_F(BackendCloudTerminal, SecretsAppearOnNoLineAndInNoAnswerAlsoWhenAnUploadFails) {
  provision();
  json args = workspace(work_);
  args["authMode"] = "byok";
  args["syncLocalCredentials"] = true;
  args["localProvider"] = "openai";
  args["localApiKey"] = kLocalKey;
  auto copied = invoke(*host_, "cloud_terminal_set_auth_mode", args);
  ASSERT_EQ(copied["ok"], true) << copied.dump();
  // Now the mode is applied live, because the project has a sandbox. The answer names the
  // credentials that were copied but not their values.
  EXPECT_EQ(copied["result"].dump(),
            R"({"appliedLive":true,"authMode":"byok","syncedCredentials":["OPENAI_API_KEY","codex/auth.json"]})");
  // Shows that the secret really reached the sandbox; otherwise finding it nowhere in the output
  // would prove nothing.
  EXPECT_NE(slurp(envd_.home() / ".codex/auth.json").find(kFileMarker), std::string::npos);

  // The failing upload's answer quotes what was sent back to it.
  cloud_.route("POST", "/files", [](Exchange& e) { e.respond(500, "text/plain", "rejected: " + e.request().body); });
  auto failed = invoke(*host_, "cloud_terminal_set_auth_mode", args);
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  // Holds the successful answer, the failed one and the host's stderr read so far. The 500 reply
  // quotes the upload, so an error message that passed the reply's body along would show up here.
  const std::string all = copied.dump() + failed.dump() + host_->p.stderr_text();
  for (const std::string& secret : {kToken, kLocalKey, kFileMarker})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
}

// A host that ends inside a branch delivery leaves its worktree behind; the
// next host delivers the same patch and removes what it added itself.
TEST_F(BackendCloudTerminal, ADeliveryAfterAHostDiedInsideABranchDeliverySucceeds) {
  start_host("", "cloud_delivery.after_worktree_added");
  ASSERT_TRUE(host_->handshaken());
  const json args = {{"cwd", work_.string()}, {"patch", kOneFileDiff}, {"mode", "push_branch"},
                     {"branchName", "feat/again"}};
  // The answer isn't awaited, because the host ends before it can give one.
  send_invoke(*host_, "cloud_sandbox_deliver_patch", args);
  EXPECT_EQ(host_->p.wait_exit(), 86);
  // Read after the first host has exited and before the second starts, so it includes the worktree
  // that was left behind.
  const std::string left = git_out(work_, {"worktree", "list", "--porcelain"});

  start_host();
  ASSERT_TRUE(host_->handshaken());
  auto r = invoke(*host_, "cloud_sandbox_deliver_patch", args);
  ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << host_->p.stderr_text();
  EXPECT_EQ(r["result"]["pushed"], true);
  EXPECT_EQ(git_out(origin_, {"show", "refs/heads/feat/again:a.txt"}), "two");
  // An equal list means that the second delivery removed its own worktree and left the earlier one
  // alone.
  EXPECT_EQ(git_out(work_, {"worktree", "list", "--porcelain"}), left);
  EXPECT_EQ(slurp(work_ / "a.txt"), "one\n");
}

}  // namespace
