// The git methods through the built host: granted temp repositories (and a
// bare origin for push and pull), every refusal of bad input, status and the
// mutations with the system's git, the family's room, the workspace watcher's
// event frames and what becomes of git work when the host stops or dies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host_methods_test::kContract;
using host_methods_test::method_error;
using nlohmann::json;
using testkit::HostProcess;
using testkit::TempDir;

// Runs the command through the shell and hands back the raw status of std::system, which is 0 when
// the shell exits with 0. Callers wrap paths in single quotes because the whole string is parsed
// by the shell.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Makes the parent folders first, then replaces whatever the file held. The stream is a temporary,
// closed at the end of its statement, so the content is on disk before the next git command or
// host call looks at it.
void write(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The answer for params of the right shape whose values are refused. Only the operation differs,
// and a repeat is marked as pointless.
json invalid(std::string_view operation) {
  return method_error("invalid_params", "Git parameters are invalid", false, operation);
}
json git_error(std::string_view operation, bool retryable) {
  return method_error("git_error", "Git operation failed", retryable, operation);
}
// A mutation that git itself turned down still comes as a result, with ok false. Errors are kept
// for requests the host refuses or cannot carry out.
json result(std::string_view message, bool ok) { return {{"message", message}, {"ok", ok}}; }

// Compared as dumped text, so the order of the keys matters: nlohmann's default object sorts them
// by name, as they stand here.
const std::string kNotARepository =
    R"({"branch":"","changedCount":0,"deletions":0,"hasStaged":false,"insertions":0,"isRepo":false,)"
    R"("stateHash":"2b660034c57e779fe4e973463440cea7d89b8a5dd71dd7b4dff9c65cc75d8aed"})";

// Repositories in a folder of the test, with a fixed author.
class Repos {
 public:
  // The path is made canonical so that the host, git and the test all name the folder alike, even
  // when the temporary folder is reached through a symlink. The author goes into the repository's
  // own config, so commits do not rest on the settings of whoever runs the test. The checks are
  // EXPECT since gtest's ASSERT needs a function that returns void.
  std::string make(const std::string& name, bool with_commit = true) {
    const std::string path = fs::canonical(dir.path()).string() + "/" + name;
    fs::create_directories(path);
    EXPECT_EQ(sh("git init -q -b main '" + path + "'"), 0);
    EXPECT_EQ(sh("git -C '" + path + "' config user.name Tester && git -C '" + path +
                 "' config user.email tester@example.com"),
              0);
    if (with_commit) {
      // A tracked README gives main a first commit, and tests later overwrite it to have a change
      // that git add and commit can pick up.
      write(path + "/README", "hello\n");
      EXPECT_EQ(sh("git -C '" + path + "' add README && git -C '" + path + "' commit -q -m init"), 0);
    }
    return path;
  }
  std::string folder(const std::string& name) {
    const std::string path = fs::canonical(dir.path()).string() + "/" + name;
    fs::create_directories(path);
    return path;
  }
  TempDir dir;
};

class GitMethods : public ::testing::Test, public host_methods_test::AnswerChecks<GitMethods> {
 public:
  // A fatal failure here keeps gtest from running the test body, so no test goes on without a
  // handshake.
  void SetUp() override { ASSERT_TRUE(host.handshaken()); }

  json call(std::string_view method, const json& params, std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return host.p.call(method, params, deadline_ms);
  }
  // Takes two steps, first opening the folder and then registering it for git. A path that skipped
  // them is answered with the authorize error, which the tests use for their strangers.
  void grant(const std::string& path) {
    ok("workspace_register_open", {{"path", path}, {"directory", true}});
    ok("workspace_register_git", {{"path", path}});
  }
  // The status frames of a stream read until `count` have come (or a
  // minute has passed); other frames are kept aside.
  std::vector<json> status_frames(const std::string& stream, std::size_t count,
                                  std::chrono::milliseconds limit = testkit::kLongWait) {
    auto& p = host.p;
    // The empty default lets a frame without a streamId simply fail to match instead of throwing.
    auto mine = [&](const testkit::Frame& f) { return f.json.value("streamId", "") == stream; };
    // Frames set aside by earlier reads are taken first, since they will not come from the host
    // again. They are then erased from the shared list so that a later call does not count them
    // twice.
    for (const auto& f : p.events())
      if (mine(f)) seen_[stream].push_back(f.json);
    std::erase_if(p.events(), mine);
    // One deadline covers the whole loop and the time left is worked out anew each round, so a
    // steady flow of other frames cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_[stream].size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto f = p.read_frame(left);
      if (!f) break;
      // Responses are dropped here, not kept. Call this only when no request is waiting for its
      // answer, or response_for will not find it afterwards.
      if (f->is_response()) continue;
      if (mine(*f)) seen_[stream].push_back(f->json);
      else p.events().push_back(*f);
    }
    // Holds every frame of the stream since the test began, not just the new ones: a first call
    // with 1 and a second with 2 wait for one more frame. After a timeout it may hold fewer than
    // asked, so callers check the size.
    return seen_[stream];
  }

  testkit::ProfileHost host;
  Repos repos;

 private:
  std::map<std::string, std::vector<json>> seen_;
};

// ------------------------------------------------------------ bad input

TEST_F(GitMethods, EachBadRequestGetsItsOneAnswer) {
  // The folder is never granted, so these answers also show that params are judged before the
  // right to the path.
  const std::string ok_path = repos.folder("w");
  struct Case {
    const char* method;
    json params;
    json error;
  };
  // A wrong type or a missing, extra or misnamed member breaks the contract; a well-shaped value
  // that is refused gets invalid params. Arrays are read by position: {"rel", "fine"} is a
  // complete commit whose path is bad, while a lone path for git_create_branch lacks its branch. A
  // bad path is reported under "request", whatever the method, except by git_watch_start, which
  // uses its own name.
  const std::vector<Case> cases{
      {"git_status", json("nonsense"), kContract},
      {"git_status", {{"path", ok_path}, {"extra", 1}}, kContract},
      {"git_commit", {{"path", ok_path}}, kContract},
      {"git_create_branch", json::array({ok_path}), kContract},
      {"git_watch_start", json::object(), kContract},
      {"git_watch_stop", {{"lease", "x"}}, kContract},
      {"git_commit", {{"path", ok_path}, {"message", "a\nb"}}, invalid("commit")},
      {"git_commit", {{"path", ok_path}, {"message", "a\tb"}}, invalid("commit")},
      {"git_commit", {{"path", ok_path}, {"message", ""}}, invalid("commit")},
      {"git_commit", {{"path", ok_path}, {"message", std::string(4097, 'm')}}, invalid("commit")},
      {"git_commit", json::array({"rel", "fine"}), invalid("request")},
      {"git_create_branch", {{"path", ok_path}, {"branch", "-x"}}, invalid("create_branch")},
      {"git_create_branch", {{"path", ok_path}, {"branch", std::string(256, 'b')}}, invalid("create_branch")},
      {"git_status", {{"path", "/"}}, invalid("request")},
      {"git_push", {{"path", "rel"}}, invalid("request")},
      {"git_pull", {{"path", "/./.."}}, invalid("request")},
      {"git_status", {{"path", "/" + std::string(4096, 'p')}}, invalid("request")},
      {"git_watch_start", {{"path", "/"}}, invalid("watch_start")},
      {"git_watch_start", {{"path", "rel"}}, invalid("watch_start")},
      {"git_watch_stop", {{"leaseId", "x"}}, invalid("watch_stop")},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.method, c.params), c.error) << c.method << " " << c.params.dump();
  // Giving back a well-formed lease that was never handed out is no error.
  EXPECT_EQ(ok("git_watch_stop", {{"leaseId", "00000000-0000-4000-8000-000000000000"}}), nullptr);
}

// Uses no fixture, because the fixture's handshake would provide what must be absent here. The
// params are valid, so the refusal comes from the gate, and it names "git" for every method
// instead of the operation.
TEST(GitMethodsGate, WithoutAWorkspaceAuthorityTheOperationsAreUnavailable) {
  HostProcess p(testkit::host_options({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}}));
  const json unavailable = method_error("workspace_unavailable", "Workspace authority is unavailable", false, "git");
  for (const char* method : {"git_status", "git_push", "git_pull"})
    EXPECT_EQ(p.call(method, {{"path", "/tmp/x"}})["error"], unavailable) << method;
  EXPECT_EQ(p.call("git_commit", {{"path", "/tmp/x"}, {"message", "m"}})["error"], unavailable);
  EXPECT_EQ(p.call("git_create_branch", {{"path", "/tmp/x"}, {"branch", "b"}})["error"], unavailable);
}

// ------------------------------------------------------------ status

TEST_F(GitMethods, StatusOfGrantedFoldersAndRepositories) {
  const std::string plain = repos.folder("plain");
  const std::string repo = repos.make("repo");
  const std::string stranger = repos.make("stranger");
  grant(plain);
  grant(repo);

  EXPECT_EQ(ok("git_status", {{"path", plain}}).dump(), kNotARepository);
  // The pinned hash can only hold if it does not depend on the folder's path or the commit's id,
  // as both change from run to run.
  EXPECT_EQ(ok("git_status", json::array({repo})),
            (json{{"branch", "main"},
                  {"changedCount", 0},
                  {"deletions", 0},
                  {"hasStaged", false},
                  {"insertions", 0},
                  {"isRepo", true},
                  {"stateHash", "1a54ac07806bfb6cadb1f6b9f1ef964644747010663e8b3eefb5d34b200092e2"}}));
  // An untracked file counts as changed but not as staged; git add then flips hasStaged.
  write(repo + "/untracked", "u");
  auto one = ok("git_status", {{"path", repo}});
  EXPECT_EQ(one["changedCount"], 1);
  EXPECT_EQ(one["hasStaged"], false);
  ASSERT_EQ(sh("git -C '" + repo + "' add untracked"), 0);
  EXPECT_EQ(ok("git_status", {{"path", repo}})["hasStaged"], true);

  // A real repository without a grant and a missing path below a granted one get the same answer.
  EXPECT_EQ(error("git_status", {{"path", stranger}}), git_error("authorize", false));
  EXPECT_EQ(error("git_status", {{"path", repo + "/missing"}}), git_error("authorize", false));
  // A refused configuration: no git runs, and git's words reach nobody.
  write(repo + "/.git/config.worktree", "[include]\n\tpath = x\n");
  EXPECT_EQ(error("git_status", {{"path", repo}}), git_error("status", false));
  fs::remove(repo + "/.git/config.worktree");
  // One comment line of 262,146 bytes with no setting in it: here the size alone is refused, and
  // with a different error from the include above.
  write(repo + "/.git/config.worktree", "#" + std::string(262'144, 'x') + "\n");
  EXPECT_EQ(error("git_status", {{"path", repo}}),
            method_error("git_output_limit", "Git result exceeded its safe limit", false, "status"));
}

// The loop runs from 0 to 10,000 inclusive, which makes 10,001 empty files. The committed README
// is unchanged and adds nothing to the count.
TEST_F(GitMethods, TenThousandAndOneUntrackedFilesExceedTheSafeLimit) {
  const std::string repo = repos.make("many");
  for (int i = 0; i <= 10'000; ++i) std::ofstream(repo + "/untracked-file-" + std::to_string(i));
  grant(repo);
  EXPECT_EQ(error("git_status", {{"path", repo}}),
            method_error("git_output_limit", "Git result exceeded its safe limit", false, "status"));
}

TEST_F(GitMethods, AWorkerHeldPastItsDeadlineStartsNoGit) {
  const std::string repo = repos.make("repo");
  grant(repo);
  // The hold must be set before the request is sent. The request goes out without waiting, as its
  // answer comes only after the release, and the latch confirms that the worker has arrived before
  // the 400 ms sleep outlasts its 300 ms deadline.
  ok("test_git_operation_hold", json::object());
  const std::string id = host.p.send_request("git_status", {{"path", repo}}, 300);
  ASSERT_EQ(ok("test_latch_entered", {{"count", 1}})["entered"], true);
  std::this_thread::sleep_for(400ms);  // the deadline passes while the worker waits
  ok("test_latch_release", json::object());
  auto answer = host.p.response_for(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json["error"],
            method_error("git_deadline", "Git operation reached its deadline", true, "status"));
}

// ------------------------------------------------------------ mutations

TEST_F(GitMethods, MutationsReportWhetherGitCompleted) {
  // Bare, because git by default refuses a push to the branch checked out in an ordinary
  // repository.
  const std::string origin = fs::canonical(repos.dir.path()).string() + "/origin.git";
  ASSERT_EQ(sh("git init -q --bare -b main '" + origin + "'"), 0);
  const std::string repo = repos.make("repo");
  // Never granted: only the shell changes it, and the host must refuse it at the end.
  const std::string other = repos.make("other");
  grant(repo);

  // With nothing to commit and no remote to push to, git fails, and both come back as results with
  // ok false.
  EXPECT_EQ(ok("git_commit", {{"path", repo}, {"message", "nothing"}}), result("Commit did not complete.", false));
  EXPECT_EQ(ok("git_push", {{"path", repo}}), result("Push did not complete.", false));
  write(repo + "/README", "changed\n");
  // The quotes and $HOME must reach the log unchanged, which shows that no shell expands the
  // message on its way. The check below puts its expected text in single quotes for the same
  // reason.
  EXPECT_EQ(ok("git_commit", {{"path", repo}, {"message", "change: \"quoted\" $HOME"}}),
            result("Commit completed.", true));
  EXPECT_EQ(sh("test \"$(git -C '" + repo + "' log -1 --format=%s)\" = 'change: \"quoted\" $HOME'"), 0);

  // The upstream is set here since git_push and git_pull carry only a path, with no remote or
  // branch.
  ASSERT_EQ(sh("git -C '" + repo + "' remote add origin '" + origin + "' && git -C '" + repo +
               "' push -q -u origin main 2>/dev/null"),
            0);
  write(repo + "/README", "again\n");
  ok("git_commit", {{"path", repo}, {"message", "again"}});
  EXPECT_EQ(ok("git_push", {{"path", repo}}), result("Push completed.", true));
  EXPECT_EQ(sh("test \"$(git -C '" + origin + "' log -1 --format=%s main)\" = again"), 0);

  // Another clone moves the origin on; pull brings it in.
  ASSERT_EQ(sh("git -C '" + other + "' remote add origin '" + origin + "' && git -C '" + other +
               "' fetch -q origin && git -C '" + other + "' reset -q --hard origin/main && echo x > '" + other +
               "/new' && git -C '" + other + "' add new && git -C '" + other + "' commit -q -m from-other && git -C '" +
               other + "' push -q origin main 2>/dev/null"),
            0);
  EXPECT_EQ(ok("git_pull", {{"path", repo}}), result("Pull completed.", true));
  EXPECT_TRUE(fs::exists(repo + "/new"));

  // Creating a branch also switches to it, as the status shows.
  EXPECT_EQ(ok("git_create_branch", {{"path", repo}, {"branch", "topic"}}), result("Branch created.", true));
  EXPECT_EQ(ok("git_status", {{"path", repo}})["branch"], "topic");
  EXPECT_EQ(ok("git_create_branch", {{"path", repo}, {"branch", "topic"}}),
            result("Branch creation did not complete.", false));
  // Unlike "-x", this name passes the check of the params and is refused later, so it is an error
  // of the mutation. The duplicate above was git's own failure and therefore a result.
  EXPECT_EQ(error("git_create_branch", {{"path", repo}, {"branch", "a..b"}}), git_error("mutation", false));

  for (const auto& [method, params] :
       {std::pair{"git_commit", json{{"path", other}, {"message", "m"}}}, std::pair{"git_push", json{{"path", other}}},
        std::pair{"git_pull", json{{"path", other}}}, std::pair{"git_create_branch", json{{"path", other}, {"branch", "b"}}}})
    EXPECT_EQ(error(method, params), git_error("authorize", false)) << method;
  // Nothing of git's own refusals is logged.
  EXPECT_EQ(host.p.stderr_text().find("fatal:"), std::string::npos) << host.p.stderr_text();
}

// ------------------------------------------------------------ the family's room

TEST_F(GitMethods, FourHeldWorkersFillTheFamily) {
  const std::string repo = repos.make("repo");
  grant(repo);
  std::vector<std::string> held;
  // Sent without waiting, since the holds answer only after the release. The latch count then
  // makes sure all four places are taken before anything is expected to be busy.
  for (int i = 0; i < 4; ++i) held.push_back(host.p.send_request("test_git_hold"));
  ASSERT_EQ(ok("test_latch_entered", {{"count", 4}})["entered"], true);

  const json busy = method_error("git_busy", "Too many Git operations are in progress", true, "git");
  // Room is checked before params: even nonsense gets the busy answer instead of the contract
  // error.
  EXPECT_EQ(error("git_status", json("nonsense")), busy);
  EXPECT_EQ(error("git_commit", {{"path", repo}, {"message", "a\nb"}}), busy);
  // The watch start starts the watcher before it finds no room.
  EXPECT_EQ(error("git_watch_start", {{"path", repo}}), git_error("busy", true));
  // The thread names itself once it runs.
  auto watcher_thread = [&] {
    // Linux keeps at most 15 characters of a thread's name, so the comparison is with exactly that
    // many.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(host.p.pid()) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "vorlith-git-wat") return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
       !watcher_thread() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watcher_thread());
  // Its params still come first.
  EXPECT_EQ(error("git_watch_start", {{"path", "/"}}), invalid("watch_start"));

  ok("test_latch_release", json::object());
  // Waits for the held answers first, as a status sent earlier could still find the family full.
  for (const auto& id : held) ASSERT_TRUE(host.p.response_for(id));
  EXPECT_EQ(ok("git_status", {{"path", repo}})["isRepo"], true);
}

// ------------------------------------------------------------ the watcher

TEST_F(GitMethods, TheWatcherReportsChangesOnItsStream) {
  const std::string repo = repos.make("repo");
  grant(repo);
  auto lease = ok("git_watch_start", {{"path", repo}});
  ASSERT_TRUE(lease.is_object());
  EXPECT_EQ(lease.size(), 3u);
  const std::string run = lease["runId"], workspace = lease["workspaceId"];
  const std::string stream = "git:" + run + ":" + workspace;
  // The first frame comes without any change to the repository, and its status must equal what
  // git_status answers.
  auto first = status_frames(stream, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["kind"], "git.status");
  EXPECT_EQ(first[0]["payload"], (json{{"runId", run},
                                       {"status", ok("git_status", {{"path", repo}})},
                                       {"workspaceId", workspace}}));

  // A second lease on the same workspace shares its stream; giving one back
  // leaves it watched.
  auto second = ok("git_watch_start", {{"path", repo}});
  EXPECT_EQ(second["runId"], run);
  EXPECT_EQ(second["workspaceId"], workspace);
  EXPECT_NE(second["leaseId"], lease["leaseId"]);
  EXPECT_EQ(ok("git_watch_stop", {{"leaseId", lease["leaseId"]}}), nullptr);

  // Written after the first lease is given back, so the frame that follows is owed to the second
  // one. Had sharing the stream sent a frame of its own, it would stand in second place with a
  // count of 0 and fail the check.
  write(repo + "/new", "n");
  auto frames = status_frames(stream, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["payload"]["status"]["changedCount"], 1);
  EXPECT_EQ(ok("git_watch_stop", {{"leaseId", second["leaseId"]}}), nullptr);
}

// Input ends while the watcher reads and a worker's git runs: the host
// cancels both and ends cleanly.
TEST(GitMethodsStop, InputClosedDuringGitWorkEndsCleanly) {
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  Repos repos;
  const std::string repo = repos.make("repo");
  host.call("workspace_register_open", {{"path", repo}, {"directory", true}});
  host.call("workspace_register_git", {{"path", repo}});
  ASSERT_EQ(host.call("git_watch_start", {{"path", repo}})["ok"], true);
  // Not waited for, so that input closes while the request may still be in progress.
  const std::string id = host.p.send_request("git_status", {{"path", repo}});
  host.p.close_stdin();
  auto code = host.p.wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(host.p.stderr_text().find("Git watcher did not confirm"), std::string::npos) << host.p.stderr_text();
  EXPECT_EQ(host.p.stderr_text().find("exceeded aggregate shutdown bound"), std::string::npos);
}

// ------------------------------------------------------------ a crash

// A host killed between staging and committing leaves the index staged;
// the next host reports it and completes the commit.
TEST(GitMethodsCrash, AHostKilledBetweenAddAndCommitLeavesTheChangeStaged) {
  // Both hosts shake hands with this one profile, which is how the second comes to know the grants
  // made in the first.
  testkit::TestProfile profile;
  Repos repos;
  const std::string repo = repos.make("repo");
  write(repo + "/README", "changed\n");
  {
    // The block ends the first host's object before the second host starts.
    HostProcess p(testkit::host_options({{"VORLITH_TEST_GIT_KILL_AFTER_ADD", "1"}}));
    ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
    ASSERT_EQ(p.call("workspace_register_open", {{"path", repo}, {"directory", true}})["ok"], true);
    ASSERT_EQ(p.call("workspace_register_git", {{"path", repo}})["ok"], true);
    // Sent without waiting for an answer, since the host dies during the commit; its exit is
    // awaited instead.
    p.send_request("git_commit", {{"path", repo}, {"message", "interrupted"}});
    auto code = p.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
  }
  HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  // The folder is not registered again: the grant outlives the killed host.
  auto status = p.call("git_status", {{"path", repo}});
  EXPECT_EQ(status["result"]["hasStaged"], true) << status.dump();
  // Also shows that the kill left no index lock behind, which would have made git refuse to stage
  // or commit.
  EXPECT_EQ(p.call("git_commit", {{"path", repo}, {"message", "again"}})["result"], result("Commit completed.", true));
  EXPECT_EQ(p.call("git_status", {{"path", repo}})["result"]["changedCount"], 0);
}

}  // namespace
