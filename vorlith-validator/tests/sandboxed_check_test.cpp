// Checks run for real: bubblewrap as installed, npm with a package.json
// whose script is a shell line, and /bin/sh straight in the sandbox where
// the subject is the sandbox or the process handling rather than the tool.
#include "vorlith_build/seams.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <set>
#include <thread>

#include "support.hpp"
#include "platform/pipe_write.hpp"
#include "platform/process.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/run_self.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/throwaway_user.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_validator/pids_cgroup.hpp"
#include "vorlith_validator/process_group.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {
namespace {

using test::last_line;
using test::processes_with;
using test::run_check;
using test::run_shell;
using test::ValidationLayout;
using vorlith_testkit::wait_until;
using S = ValidationCheckStatus;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The checks' pids control groups this process made and has not removed:
// they are made below its own group.
std::vector<std::string> cgroups_of_this_process() {
  std::string own = "/";
  for (const auto& line : lines_of(test::read_file("/proc/self/cgroup"))) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const auto controllers = line.substr(first + 1, second - first - 1);
    if (controllers == "pids" || controllers.empty()) own = line.substr(second + 1);
    if (controllers == "pids") break;
  }
  const std::string prefix = "vorlith-validator-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> found;
  for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(root + own, error), end; !error && it != end; it.increment(error))
      if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  }
  return found;
}

TEST(SandboxedCheck, NpmScriptRunsInTheWorktree) {
  ValidationLayout layout;
  layout.npm_script("echo out-$PWD; echo err >&2; exit 0");
  auto result = run_check(layout.prepared(), test::check_of("npm", {"run", "--silent", "t"}));
  EXPECT_EQ(result.status, S::Passed) << result.stderr_tail;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_tail, "out-" + layout.worktree + "\n");
  EXPECT_EQ(result.stderr_tail, "err\n");
  EXPECT_FALSE(result.stdout_truncated);
  EXPECT_FALSE(result.stderr_truncated);
}

TEST(SandboxedCheck, DriverRunsOneCheckFromItsRequest) {
  ValidationLayout layout;
  layout.npm_script("echo from-driver; exit 3");
  const auto prepared = layout.prepared();
  vorlith_platform::ProcessSpec driver;
  driver.program = VORLITH_CHECK_DRIVER;
  driver.argv = {driver.program};
  vorlith_platform::RunLimits limits;
  limits.timeout = vorlith_testkit::kLongWait;
  limits.stdin_data = "{\"prepared\":" + vorlith_core::record::to_text(prepared) +
                      ",\"check\":" + vorlith_core::record::to_text(test::check_of("npm", {"run", "--silent", "t"})) +
                      "}";
  auto ran = vorlith_platform::run_process(driver, limits);
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->status, 0) << ran->err;
  auto result = vorlith_core::record::from_text<ValidationCheckResult>(ran->out.substr(0, ran->out.find('\n')));
  ASSERT_TRUE(result) << ran->out;
  EXPECT_EQ(result->status, S::Failed);
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_tail, "from-driver\n");

  // A request it cannot read is refused with the reader's message.
  limits.stdin_data = "{\"prepared\":{}}";
  auto refused = vorlith_platform::run_process(driver, limits);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 2);
  EXPECT_NE(refused->err.find("missing field"), std::string::npos) << refused->err;
}

TEST(SandboxedCheck, RefusedAccessFailsInsideTheCheckAndChangesNothing) {
  ValidationLayout layout;
  const std::string& s = layout.source;
  const std::string& w = layout.worktree;
  const std::string& r = layout.runtime;
  // Each access reports whether the system allowed it; the script goes on.
  const std::vector<std::pair<std::string, std::string>> attempts{
      {"write-source", "echo x > " + s + "/x"},
      {"write-git", "echo x > " + w + "/.git/x"},
      {"write-vorlith", "mkdir -p " + w + "/.vorlith && echo x > " + w + "/.vorlith/x"},
      {"read-source", "cat " + s + "/README"},
      {"read-real-vorlith", "cat " + layout.home + "/.vorlith/secret"},
      // An administrator's check keeps no capability to take a cover off.
      {"unmount-git", "umount " + w + "/.git && echo x > " + w + "/.git/y"},
      {"write-worktree", "echo x > " + w + "/out"},
      {"write-runtime", "echo x > " + r + "/tmp/x"},
  };
  std::string script;
  for (const auto& [name, line] : attempts)
    script += "if (" + line + ") >/dev/null 2>&1; then echo " + name + "=allowed; else echo " + name + "=refused; fi; ";
  layout.npm_script(script);
  auto result = run_check(layout.prepared(), test::check_of("npm", {"run", "--silent", "t"}));
  ASSERT_EQ(result.status, S::Passed) << result.stderr_tail;
  EXPECT_EQ(lines_of(result.stdout_tail),
            (std::vector<std::string>{"write-source=refused", "write-git=refused", "write-vorlith=refused",
                                      "read-source=refused", "read-real-vorlith=refused", "unmount-git=refused",
                                      "write-worktree=allowed",
                                      "write-runtime=allowed"}));
  EXPECT_FALSE(std::filesystem::exists(s + "/x"));
  EXPECT_FALSE(std::filesystem::exists(w + "/.git/x"));
  EXPECT_FALSE(std::filesystem::exists(w + "/.git/y"));
  // The cover of a ".vorlith" that was not there leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(w + "/.vorlith"));
  EXPECT_EQ(test::read_file(w + "/.git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(test::read_file(s + "/README"), "source readme\n");
  EXPECT_EQ(test::read_file(w + "/out"), "x\n");
  EXPECT_EQ(test::read_file(r + "/tmp/x"), "x\n");
}

TEST(SandboxedCheck, NoNetworkReachesTheHost) {
  ValidationLayout layout;
  vorlith_platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  layout.npm_script("node -e \"require('net').connect(" + std::to_string(port) +
                    ",'127.0.0.1').on('connect',()=>{console.log('connected');process.exit(0)})"
                    ".on('error',e=>{console.log('error '+e.code);process.exit(0)})\"");
  auto result = run_check(layout.prepared(), test::check_of("npm", {"run", "--silent", "t"}));
  ASSERT_EQ(result.status, S::Passed) << result.stderr_tail;
  EXPECT_EQ(result.stdout_tail.rfind("error ", 0), 0u) << result.stdout_tail;
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
}

// A toolchain manager installs one program under several names and links
// each name to it; the program decides by the name it was called by what it
// is. Called by its target's name it only prints its usage.
TEST(SandboxedCheck, AMultiCallProxyLinkedAsCargoRunsAsCargo) {
  ValidationLayout layout;
  const std::string bin = layout.dir / "cargo-home/bin";
  test::write_file(bin + "/rustup",
                   "#!/bin/sh\n"
                   "case \"${0##*/}\" in\n"
                   "  cargo) echo \"cargo $*\" ;;\n"
                   "  *) echo \"usage: rustup <command>\" >&2; exit 1 ;;\n"
                   "esac\n");
  std::filesystem::permissions(bin + "/rustup", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
  std::filesystem::create_symlink("rustup", bin + "/cargo");
  auto prepared = layout.prepared();
  prepared.search_roots = {bin};
  prepared.read_roots = {};
  auto result = run_check(prepared, test::check_of("cargo", {"test", "--offline"}));
  EXPECT_EQ(result.status, S::Passed) << result.stderr_tail;
  EXPECT_EQ(result.stdout_tail, "cargo test --offline\n");
}

// The launcher failing before the program runs is the sandbox's failure,
// not the check's: a root it cannot mount, here one that is gone.
TEST(SandboxedCheck, ALauncherThatFailsBeforeTheProgramIsTheSandboxsFailure) {
  ValidationLayout layout;
  auto prepared = layout.prepared();
  prepared.read_roots.push_back(layout.dir / "removed-root");
  auto result = run_check(prepared, test::check_of("npm", {"--version"}));
  EXPECT_EQ(result.status, S::InfrastructureError);
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_EQ(last_line(result.stderr_tail), kSandboxSetupFailed);
  EXPECT_NE(result.stderr_tail.find("bwrap: "), std::string::npos) << result.stderr_tail;
}

#if defined(VORLITH_TEST_SEAMS)
// A file the launcher binds can be replaced while it sets up; what failed
// only for that is set up once more, and a root that stays unmountable
// still fails, after that one retry.
TEST(SandboxedCheck, ASetUpThatFailedIsTriedOnceMore) {
  for (const bool root_appears : {true, false}) {
    SCOPED_TRACE(root_appears ? "the root is there for the second set-up" : "the root stays gone");
    ValidationLayout layout;
    auto prepared = layout.prepared();
    const auto root = layout.dir / "late-root";
    prepared.read_roots.push_back(root);
    int retries = 0;
    test_seams::set_hook([&](test_seams::Point point, std::string_view id) {
      if (point != test_seams::Point::SandboxSetupFailed) return;
      EXPECT_EQ(id, "c1");
      ++retries;
      if (root_appears) std::filesystem::create_directories(root);
    });
    auto check = test::check_of("npm", {"--version"});
    check.id = "c1";
    auto result = run_check(prepared, check);
    test_seams::set_hook({});
    EXPECT_EQ(retries, 1);
    if (root_appears) {
      EXPECT_EQ(result.status, S::Passed) << result.stderr_tail;
      EXPECT_EQ(result.exit_code, 0);
    } else {
      EXPECT_EQ(result.status, S::InfrastructureError);
      EXPECT_EQ(last_line(result.stderr_tail), kSandboxSetupFailed);
    }
  }
}
#endif

TEST(SandboxedCheck, EnvironmentHoldsOnlyWhatTheCheckIsGiven) {
  ValidationLayout layout;
  vorlith_testkit::ScopedEnv proxy("https_proxy", "http://proxy.invalid:3128");
  vorlith_testkit::ScopedEnv agent("SSH_AUTH_SOCK", "/tmp/agent.sock");
  auto prepared = layout.prepared();
  prepared.npm_cache = layout.runtime + "/npm-cache";
  auto placeholder = create_validator_placeholder(prepared);
  const auto command =
      build_check_command(prepared, validator_sandbox_parameters(prepared, *placeholder), "/usr/bin/env", {});
  const auto check = test::check_of("npm", {});
  const auto start = std::chrono::steady_clock::now();
  auto result = run_check_command(check, command, start, start + std::chrono::minutes(1), {});
  ASSERT_EQ(result.status, S::Passed) << result.stderr_tail;
  auto lines = lines_of(result.stdout_tail);
  std::set<std::string> seen(lines.begin(), lines.end());
  // The launcher names the working directory, as every shell does.
  EXPECT_EQ(seen, (std::set<std::string>{"PWD=" + layout.worktree, "HOME=" + layout.runtime + "/home", "TMPDIR=" + layout.runtime + "/tmp",
                                         "PATH=/usr/bin:/usr/bin:/bin", "CARGO_TARGET_DIR=" + layout.runtime + "/build",
                                         "npm_config_cache=" + layout.runtime + "/npm-cache",
                                         "npm_config_offline=true"}));
}

TEST(SandboxedCheck, OutcomesOfTheProgram) {
  ValidationLayout layout;
  struct Case {
    std::string line;
    S status;
    std::optional<std::int32_t> exit_code;
  };
  const std::vector<Case> cases{
      {"exit 3", S::Failed, 3},
      // The launcher stands between the check and us and reports its
      // program's death by a signal as the shell does, 128 + the signal.
      {"kill -9 $$", S::Failed, 137},
      {"printf 'ok \\377\\n'", S::Passed, 0},
  };
  for (const auto& c : cases) {
    auto result = run_shell(layout.prepared(), c.line);
    EXPECT_EQ(result.status, c.status) << c.line << ": " << result.stderr_tail;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.line;
  }
  EXPECT_EQ(run_shell(layout.prepared(), "printf 'ok \\377\\n'").stdout_tail, "ok \xEF\xBF\xBD\n");
}

TEST(SandboxedCheck, CancellationStopsTheCheck) {
  ValidationLayout layout;
  // Set before the wait begins: the first slice sees it.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto result = run_shell(layout.prepared(), "sleep 376.5", 300000, cancel);
  EXPECT_EQ(result.status, S::InfrastructureError);
  EXPECT_EQ(result.stderr_tail, "\nvalidation cancelled");
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_TRUE(processes_with("376.5").empty());
}

TEST(SandboxedCheck, LongOutputKeepsItsTailOnACharacterBoundary) {
  ValidationLayout layout;
  // 20,000 lines of three 3-byte characters and a line feed: 200,000 bytes.
  layout.npm_script("yes '\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC' | head -n 20000");
  auto result = run_check(layout.prepared(), test::check_of("npm", {"run", "--silent", "t"}));
  ASSERT_EQ(result.status, S::Passed) << result.stderr_tail;
  EXPECT_TRUE(result.stdout_truncated);
  EXPECT_LE(result.stdout_tail.size(), kOutputTailBytes);
  EXPECT_GE(result.stdout_tail.size(), kOutputTailBytes - 3);
  EXPECT_TRUE(vorlith_core::utf8::is_valid(result.stdout_tail));
  EXPECT_TRUE(result.stdout_tail.ends_with("\xE2\x82\xAC\n"));
}

TEST(SandboxedCheck, OutputBeyondOneMebibyteStopsTheCheck) {
  ValidationLayout layout;
  auto result = run_shell(layout.prepared(), "sleep 531.25 & head -c 2097152 /dev/zero; wait");
  EXPECT_EQ(result.status, S::InfrastructureError);
  EXPECT_EQ(last_line(result.stderr_tail), "combined output exceeded 1 MiB");
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_TRUE(result.stdout_truncated);
  EXPECT_TRUE(processes_with("531.25").empty());
}

TEST(SandboxedCheck, DeadlineEndsEveryProcessOfTheCheck) {
  ValidationLayout layout;
  // A child that ignores SIGTERM, one that left the group for a session
  // of its own, and two plain sleeps.
  auto result = run_shell(layout.prepared(),
                          "(trap '' TERM; while :; do sleep 0.05; done; : 742.5) & setsid sleep 742.75 & "
                          "sleep 100 & sleep 742.25",
                          1000);
  EXPECT_EQ(result.status, S::TimedOut);
  EXPECT_EQ(result.stderr_tail, "\nvalidation check timed out");
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_GE(result.duration_ms, 1000u);
  EXPECT_TRUE(processes_with("742.").empty());
}

TEST(SandboxedCheck, ForkBombIsBoundedAndEndsWithItsGroup) {
  // Where no process-count group can be made the only bound left to an
  // administrator's account is the deadline, and five seconds of an
  // unbounded fork bomb would starve every other test on the machine.
  if (::geteuid() == 0) {
    auto probe = PidsCgroup::create(1024);
    if (!probe) GTEST_SKIP() << "no process-count control group here: " << probe.error();
  }
  ValidationLayout layout;
  std::atomic<bool> done{false};
  ValidationCheckResult result;
  auto runner = std::jthread([&] {
    // At the lowest priority, so that tests running beside it keep the
    // processor they need, and for a second only: a thousand processes at
    // the lowest nice level still outweigh every test beside them on a
    // two-core machine. The bomb reaches its bound within milliseconds.
    result = run_shell(layout.prepared(), "exec 2>/dev/null; exec nice -n 19 sh -c 'f(){ f|f& };f; exec sleep 919.5'",
                       1000);
    done = true;
  });
  // Meanwhile this process goes on starting programs of its own.
  while (!done) {
    EXPECT_EQ(std::system("true"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  runner.join();
  EXPECT_EQ(result.status, S::TimedOut) << result.stderr_tail;
  EXPECT_TRUE(processes_with("919.5").empty());
  EXPECT_TRUE(cgroups_of_this_process().empty());
}

TEST(SandboxedCheck, DaemonHoldingOutputIsKilledByCleanup) {
  ValidationLayout layout;
  auto result = run_shell(layout.prepared(), "sleep 653.5 & echo started", 60000);
  EXPECT_EQ(result.status, S::Passed) << result.stderr_tail;
  EXPECT_EQ(result.stdout_tail, "started\n");
  EXPECT_TRUE(processes_with("653.5").empty());
}

// A process that cannot die: stopped in a freezer control group.
class Freezer {
 public:
  static std::optional<Freezer> make() {
    std::string path = "/sys/fs/cgroup/freezer/vorlith-validator-test-" + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0755) != 0) return std::nullopt;
    return Freezer(path);
  }
  Freezer(Freezer&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ~Freezer() {
    if (path_.empty()) return;
    thaw();
    // Its members are killed by then; the group goes once they have left.
    wait_until([&] { return ::rmdir(path_.c_str()) == 0; });
  }
  void freeze(pid_t pid) {
    test::write_file(path_ + "/tasks", std::to_string(pid));
    test::write_file(path_ + "/freezer.state", "FROZEN");
  }
  void thaw() { test::write_file(path_ + "/freezer.state", "THAWED"); }

 private:
  explicit Freezer(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

TEST(SandboxedCheck, UnkillableHolderIsReportedAndLeftToTheReaper) {
  auto freezer = Freezer::make();
  if (!freezer) GTEST_SKIP() << "no freezer control group here";
  ValidationLayout layout;
  ValidationCheckResult result;
  // Ended by cancellation once the sleeper is frozen, whenever that is.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto runner = std::jthread([&] { result = run_shell(layout.prepared(), "sleep 487.5 & wait", 300000, cancel); });
  std::vector<pid_t> sleeper;
  ASSERT_TRUE(wait_until([&] {
    sleeper = processes_with("sleep 487.5");
    std::erase_if(sleeper,
                  [](pid_t pid) { return test::read_file("/proc/" + std::to_string(pid) + "/comm") != "sleep\n"; });
    return !sleeper.empty();
  }));
  ASSERT_EQ(sleeper.size(), 1u);
  freezer->freeze(sleeper[0]);
  cancel->store(true);
  runner.join();
  EXPECT_EQ(result.status, S::InfrastructureError);
  const auto line = last_line(result.stderr_tail);
  EXPECT_TRUE(line.starts_with("output pipe held after cleanup; surviving anchored group: [")) << line;
  EXPECT_NE(line.find(std::to_string(sleeper[0])), std::string::npos) << line;
  // Once it can die, the reaper kills it and its group's control group goes.
  freezer->thaw();
  EXPECT_TRUE(wait_until([] { return processes_with("487.5").empty(); }));
  EXPECT_TRUE(wait_until([] { return cgroups_of_this_process().empty(); }));
}

// ------------------------------------------------ as an ordinary user

// Bubblewrap needs unprivileged user namespaces when the account is not an
// administrator's: every case above runs again as a throwaway user, and a
// system that refuses those namespaces is the check's sandbox failure.
class SandboxedCheckAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = &vorlith_testkit::ThrowawayUser::get(std::filesystem::canonical("/proc/self/exe").string());
    if (!user_->made()) GTEST_SKIP() << "runs as a throwaway user, which needs root (useradd, setpriv)";
  }

  // Runs `tests` of this program as the user through `launcher` (before
  // setpriv's own arguments), `before_go` once it started; whatever the run
  // printed comes with a failure.
  void run_as_user(const std::string& tests, std::vector<std::string> launcher = {},
                   const std::function<void(pid_t)>& before_go = {}) {
    vorlith_testkit::TempDir output_dir{"vorlith-user-output"};
    const auto output = output_dir / "output";
    vorlith_platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    auto setpriv = user_->setpriv_args();
    setpriv.insert(setpriv.begin(), "/usr/bin/setpriv");
    launcher.insert(launcher.end(), setpriv.begin(), setpriv.end());
    auto child = vorlith_testkit::run_self_through(
        launcher, user_->host_binary(), tests, {"HOME=" + user_->home(), "TMPDIR=/tmp"},
        {vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Descriptor, vorlith_platform::Stdio::Descriptor, -1,
         out.get(), out.get()});
    if (before_go) before_go(child.pid());
    (void)vorlith_platform::write_without_sigpipe(child.stdin_fd().get(), "go\n");
    child.stdin_fd().reset();
    auto status = child.wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(5));
    if (!status) {
      child.kill(SIGKILL);
      status = child.wait();
      ADD_FAILURE() << tests << " did not end within five minutes";
    }
    const auto printed = test::read_file(output);
    EXPECT_EQ(*status, 0) << printed;
    // A filter that matched nothing passes too.
    EXPECT_EQ(printed.find("[  PASSED  ] 0 tests"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[  PASSED  ] "), std::string::npos) << printed;
  }

  vorlith_testkit::ThrowawayUser* user_ = nullptr;
};

TEST_F(SandboxedCheckAsUser, EveryCaseHoldsForAnOrdinaryUser) { run_as_user("SandboxedCheck.*"); }

// The user runs in a user namespace of its own in which no further one may
// be made, as where a distribution switches them off: the launcher cannot
// build the sandbox. The namespace's root sets that limit; the identity
// mapping is written from here, as only a process outside may write it.
TEST_F(SandboxedCheckAsUser, RefusedUserNamespacesAreTheSandboxsFailure) {
  const std::vector<std::string> limited{
      "/usr/bin/unshare", "--user", "/bin/sh", "-c",
      // Mapped once "go" arrives; the second shell starts with the
      // namespace's capabilities.
      "read go && exec /bin/sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && exec \"$@\"' sh \"$@\"", "sh"};
  run_as_user("SandboxedCheckRefused.DISABLED_NoNamespaceNoSandbox", limited, [](pid_t pid) {
    const auto own = std::filesystem::read_symlink("/proc/self/ns/user");
    const auto proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    ASSERT_TRUE(wait_until([&] {
      const auto theirs = std::filesystem::read_symlink(proc + "/ns/user", error);
      return !error && theirs != own;
    }));
    test::write_file(proc + "/uid_map", "0 0 4294967295\n");
    test::write_file(proc + "/gid_map", "0 0 4294967295\n");
  });
}

TEST(SandboxedCheckRefused, DISABLED_NoNamespaceNoSandbox) {
  ASSERT_NE(::getuid(), 0u) << "runs only as the throwaway user";
  ASSERT_EQ(test::read_file("/proc/sys/user/max_user_namespaces"), "0\n");
  ValidationLayout layout;
  auto result = run_check(layout.prepared(), test::check_of("npm", {"--version"}));
  EXPECT_EQ(result.status, S::InfrastructureError);
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_EQ(last_line(result.stderr_tail), kSandboxNamespacesRefused);
  EXPECT_NE(result.stderr_tail.find("bwrap: "), std::string::npos) << result.stderr_tail;
}

}  // namespace
}  // namespace vorlith_validator
