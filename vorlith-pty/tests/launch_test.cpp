// vorlith-tests: one thread
// The launch gate, the shell and environment of a new terminal, and the tmux
// command lines, run through /bin/sh, real FIFOs, PTYs and tmux.
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "children.hpp"
#include "pty_test_support.hpp"
#include "vorlith_pty/launch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pty_test::ScopedEnv;
using pty_test::TempDir;
using vorlith_testkit::wait_until;
using vorlith_pty::TmuxLaunchMode;

constexpr const char* kCredentials[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_API_KEY",
                                        "CLAUDE_CODE_API_KEY", "OPENAI_API_KEY"};

// A run that cannot be made is recorded as a failure and the caller goes on with an empty result.
// The exit status is left to the caller.
vorlith_platform::RunResult run_or_fail(const vorlith_platform::ProcessSpec& launch) {
  auto run = vorlith_platform::run_process(launch, {.timeout = pty_test::kLongWait});
  EXPECT_TRUE(run.has_value());
  return run.value_or(vorlith_platform::RunResult{});
}

// ------------------------------------------------------------ shell quoting

TEST(ShellQuote, WrapsInSingleQuotesAndSurvivesTheShell) {
  struct Case {
    std::string text, quoted;
  };
  // A quote inside the text closes the quoted part, adds an escaped quote and opens a new part:
  // it's becomes 'it', then \', then 's'. Empty text still has to give '', or the shell would see
  // no argument at all.
  const Case cases[] = {
      {"it's", R"('it'\''s')"},
      {"", "''"},
      {"/tmp/a b", "'/tmp/a b'"},
      {"''", R"(''\'''\''')"},
      {"$HOME `id` \"x\" \\ *", "'$HOME `id` \"x\" \\ *'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    std::string quoted = vorlith_pty::shell_quote(c.text);
    EXPECT_EQ(quoted, c.quoted) << c.text;
    // The quoted text is pasted into the script bare, so the shell's own parsing has to undo the
    // quoting. The format %s adds no newline, so the output can be compared whole.
    auto run = run_or_fail({.program = "/bin/sh", .argv = {"/bin/sh", "-c", "printf %s " + quoted}});
    EXPECT_EQ(run.out, c.text);
  }
}

// ------------------------------------------------------- tmux command lines

constexpr const char* kUnsetPrefix =
    "unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN CLAUDE_API_KEY CLAUDE_CODE_API_KEY OPENAI_API_KEY VORLITH_TILE_ID; ";
// In the shell line the separator reads \;, which the shell hands to tmux as a plain ; argument.
// tmux splits its arguments there, so everything after the unset is one tmux call.
constexpr const char* kSuffix =
    " \\; set status off \\; set mouse on \\; set-environment -g -u ANTHROPIC_API_KEY"
    " \\; set-environment -g -u ANTHROPIC_AUTH_TOKEN \\; set-environment -g -u CLAUDE_API_KEY"
    " \\; set-environment -g -u CLAUDE_CODE_API_KEY \\; set-environment -g -u OPENAI_API_KEY"
    " \\; set-environment -g -u VORLITH_TILE_ID";

TEST(TmuxLaunchCommand, WritesEachModeWithTheCredentialPrefixAndSuffix) {
  struct Case {
    TmuxLaunchMode mode;
    std::string inner;
  };
  // The launch command is itself a shell line and goes through a second round of quoting, because
  // tmux gets it as one argument: env X='y' gate turns into 'env X='\''y'\'' gate'. The other two
  // modes must leave out both this command and the incarnation U.
  const Case cases[] = {
      {TmuxLaunchMode::NewSession,
       "tmux new-session -d -s t1 'env X='\\''y'\\'' gate' \\; set-option -t t1 @vorlith_cwd '/tmp/a b'"
       " \\; set-option -t t1 @vorlith_incarnation U \\; attach-session -t t1"},
      {TmuxLaunchMode::AttachExisting, "tmux set-option -t t1 @vorlith_cwd '/tmp/a b' \\; attach-session -t t1"},
      {TmuxLaunchMode::NewOrAttach, "tmux new-session -A -s t1 \\; set-option -t t1 @vorlith_cwd '/tmp/a b'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorlith_pty::tmux_launch_command("t1", "/tmp/a b", c.mode, "U", "env X='y' gate"),
              kUnsetPrefix + c.inner + kSuffix);
  }
}

TEST(TmuxLaunchCommand, SetsTheSessionsOwnVariablesOnlyWhereItCreatesTheSession) {
  const vorlith_pty::Environment env = vorlith_pty::tmux_session_environment("t'1");
  EXPECT_EQ(env, (vorlith_pty::Environment{{"COLORTERM", "truecolor"}, {"VORLITH_TILE_ID", "t'1"}}));
  // The quote in the tile id t'1 shows that each -e entry is quoted as a whole, name and value
  // together.
  const std::string variables = " -e 'COLORTERM=truecolor' -e 'VORLITH_TILE_ID=t'\\''1'";
  struct Case {
    TmuxLaunchMode mode;
    std::string inner;
  };
  const Case cases[] = {
      {TmuxLaunchMode::NewSession,
       "tmux new-session -d -s t1" + variables + " 'gate' \\; set-option -t t1 @vorlith_cwd '/tmp'"
       " \\; set-option -t t1 @vorlith_incarnation U \\; attach-session -t t1"},
      {TmuxLaunchMode::AttachExisting, "tmux set-option -t t1 @vorlith_cwd '/tmp' \\; attach-session -t t1"},
      {TmuxLaunchMode::NewOrAttach, "tmux new-session -A -s t1" + variables + " \\; set-option -t t1 @vorlith_cwd '/tmp'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorlith_pty::tmux_launch_command("t1", "/tmp", c.mode, "U", "gate", env), kUnsetPrefix + c.inner + kSuffix);
}

// ---------------------------------------------------- shell and environment

TEST(UserLoginShell, PrefersTheAccountsShellOverShell) {
  ScopedEnv shell("SHELL", "/not/this/shell");
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  std::string expected = entry->pw_shell != nullptr && entry->pw_shell[0] != '\0' ? entry->pw_shell : "/not/this/shell";
  EXPECT_EQ(vorlith_pty::user_login_shell(), expected);
}

TEST(PtyEnvironment, SetsTheTerminalVariablesAndDropsEveryCredential) {
  ScopedEnv kept("VORLITH_PTY_TEST_KEPT", "kept value");
  ScopedEnv empty("VORLITH_PTY_TEST_EMPTY", "");
  ScopedEnv term("TERM", "dumb");
  std::vector<std::unique_ptr<ScopedEnv>> keys;
  for (const char* name : kCredentials) keys.push_back(std::make_unique<ScopedEnv>(name, "secret"));

  vorlith_pty::Environment env = vorlith_pty::current_environment();
  // Without this check the zero counts at the end would also hold if current_environment() had
  // never picked the keys up.
  for (const char* name : kCredentials) ASSERT_EQ(env.count(name), 1u) << name;
  EXPECT_EQ(env.at("VORLITH_PTY_TEST_EMPTY"), "");
  vorlith_pty::pty_environment(env, "tile-7");

  EXPECT_EQ(env.at("TERM"), "xterm-256color");
  EXPECT_EQ(env.at("COLORTERM"), "truecolor");
  EXPECT_EQ(env.at("VORLITH_TILE_ID"), "tile-7");
  EXPECT_EQ(env.at("VORLITH_PTY_TEST_KEPT"), "kept value");
  for (const char* name : kCredentials) EXPECT_EQ(env.count(name), 0u) << name;
}

// ------------------------------------------------------------ gate creation

struct GateFile {
  fs::path path;
  mode_t mode = 0;
  uid_t owner = 0;
};

// lstat reports on a symbolic link itself, so a link put in place of the directory or FIFO fails
// the type checks instead of passing by its target.
GateFile inspect(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {path, st.st_mode, st.st_uid};
}

class LaunchGateFiles : public ::testing::Test {
 protected:
  // Each test chooses the gate directory afresh from its own environment.
  LaunchGateFiles() { vorlith_pty::remove_launch_gate_files(); }
  // This body runs before the members are destroyed, so the gates are removed while TMPDIR still
  // points at tmp_ and the directory still exists.
  ~LaunchGateFiles() override { vorlith_pty::remove_launch_gate_files(); }

  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(LaunchGateFiles, TwoGatesAreCountedFifosOfTheOwnerInAPrivateDirectoryWhateverTheUmask) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // This mask would cut a plain mkdir of 0700 to 0500 and a mkfifo of 0600 to 0400, so the exact
  // modes checked below show that the umask has no say. It belongs to the whole process and is put
  // back before the first ASSERT, which could return early.
  mode_t old_umask = ::umask(0277);
  auto first = vorlith_pty::create_launch_gate();
  auto second = vorlith_pty::create_launch_gate();
  ::umask(old_umask);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();

  fs::path dir = first->path.parent_path();
  EXPECT_EQ(second->path.parent_path(), dir);
  EXPECT_EQ(dir.parent_path(), tmp_.path());
  GateFile d = inspect(dir);
  EXPECT_TRUE(S_ISDIR(d.mode));
  EXPECT_EQ(d.mode & 07777, 0700u);
  EXPECT_EQ(d.owner, ::geteuid());
  for (const auto* gate : {&*first, &*second}) {
    GateFile f = inspect(gate->path);
    EXPECT_TRUE(S_ISFIFO(f.mode)) << gate->path;
    EXPECT_EQ(f.mode & 07777, 0600u) << gate->path;
    EXPECT_EQ(f.owner, ::geteuid());
    EXPECT_TRUE(::fcntl(gate->fd.get(), F_GETFD) & FD_CLOEXEC);
    // On Linux a FIFO opened for reading and writing opens at once, without waiting for a child at
    // the other end. It also keeps a writer on the FIFO, so a child's read waits instead of seeing
    // the end of file.
    EXPECT_EQ(::fcntl(gate->fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
  }
  std::string prefix = "vorlith-pty-gate-" + std::to_string(::getpid()) + "-";
  std::string a = first->path.filename().string(), b = second->path.filename().string();
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  ASSERT_TRUE(b.starts_with(prefix)) << b;
  // What follows the prefix is a counter. Only the step is fixed, not where it starts: with 7 for
  // the first gate, the second must have 8.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);

  vorlith_pty::remove_launch_gate_files();
  EXPECT_FALSE(fs::exists(first->path));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(LaunchGateFiles, UsesTheRuntimeDirectoryOnlyWhenItIsPrivateAndOurs) {
  const fs::path runtime_dir = tmp_.path() / "runtime";
  ASSERT_TRUE(fs::create_directory(runtime_dir));
  struct Case {
    std::string name;
    std::string value;
    mode_t mode;
    bool used;
  };
  // Each refused case breaks one condition only: the mode for 0750, the leading slash for the
  // relative path, existence for the last. A refusal is no error: the gate then goes into a new
  // directory under TMPDIR.
  const Case cases[] = {
      {"private", runtime_dir.string(), 0700, true},
      {"group-readable", runtime_dir.string(), 0750, false},
      {"relative", runtime_dir.filename().string(), 0700, false},
      {"missing", (runtime_dir / "none").string(), 0700, false},
  };
  for (const auto& c : cases) {
    ::chmod(runtime_dir.c_str(), c.mode);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.value);
    auto gate = vorlith_pty::create_launch_gate();
    ASSERT_TRUE(gate.has_value()) << c.name << ": " << gate.error();
    fs::path dir = gate->path.parent_path();
    EXPECT_EQ(dir == runtime_dir, c.used) << c.name;
    if (!c.used) {
      EXPECT_EQ(dir.parent_path(), tmp_.path()) << c.name;
      EXPECT_TRUE(dir.filename().string().starts_with("vorlith-pty-gates-")) << c.name;
    }
    // This also drops the directory chosen in this pass; otherwise the next case would go on using
    // it and never look at its own XDG_RUNTIME_DIR.
    vorlith_pty::remove_launch_gate_files();
    EXPECT_FALSE(fs::exists(gate->path)) << c.name;
    // The runtime directory is swept of our gates, never removed.
    EXPECT_TRUE(fs::exists(runtime_dir)) << c.name;
    EXPECT_EQ(fs::exists(dir), c.used) << c.name;
  }
}

TEST_F(LaunchGateFiles, AProcessThatLeavesNormallyTakesItsGateDirectoryWithIt) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto run = run_or_fail({.program = VORLITH_PTY_GATE_HELPER, .argv = {VORLITH_PTY_GATE_HELPER, "create-gate"}});
  ASSERT_EQ(run.status, 0) << run.err;
  fs::path gate = run.out.substr(0, run.out.find('\n'));
  EXPECT_EQ(gate.parent_path().parent_path(), tmp_.path());
  EXPECT_FALSE(fs::exists(gate));
  EXPECT_FALSE(fs::exists(gate.parent_path()));
}

// A process like a host that made a gate and goes on running; killed, it
// leaves the gate, and the directory it was made in, behind.
struct GateMaker {
  vorlith_platform::ChildProcess process;
  fs::path gate;
};

GateMaker start_gate_maker() {
  auto child = vorlith_platform::spawn_process(
      {.program = VORLITH_PTY_GATE_HELPER, .argv = {VORLITH_PTY_GATE_HELPER, "create-gate-and-wait"}},
      {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Inherit});
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  GateMaker maker{std::move(*child), {}};
  // The helper prints the path after making the gate, so this blocking read is also the wait for
  // the gate to exist.
  maker.gate = vorlith_pty::test::read_line(maker.process.stdout_fd().get());
  EXPECT_TRUE(fs::exists(fs::symlink_status(maker.gate))) << maker.gate;
  return maker;
}

// Kills and reaps the maker: no process has its pid any more.
pid_t kill_gate_maker(GateMaker& maker) {
  // Read before wait() reaps the child, for the names the tests build from it. SIGKILL leaves the
  // helper no chance to run its exit-time removal, and wait() reports it as a negative status, -9
  // on Linux.
  const pid_t pid = maker.process.pid();
  EXPECT_FALSE(maker.process.kill(SIGKILL));
  EXPECT_EQ(maker.process.wait(), -SIGKILL);
  return pid;
}

std::string gate_name(pid_t maker, int n) { return "vorlith-pty-gate-" + std::to_string(maker) + "-" + std::to_string(n); }

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// mkdir's mode is cut by the umask, so chmod sets the exact one; the 0755 look-alike could
// otherwise come out private. An ASSERT in a void helper ends only the helper, not the test that
// called it.
void make_directory(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

bool is_there(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// The first gate directory a process chooses sweeps the temporary directory
// of the gate directories whose makers are gone, and of nothing else.
TEST_F(LaunchGateFiles, ChoosingTheGateDirectoryRemovesTheDirectoriesOfDeadMakers) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  GateMaker killed = start_gate_maker();
  GateMaker running = start_gate_maker();
  const fs::path left_dir = killed.gate.parent_path();
  const pid_t dead = kill_gate_maker(killed);
  ASSERT_EQ(left_dir.parent_path(), tmp_.path());
  ASSERT_TRUE(left_dir.filename().string().starts_with("vorlith-pty-gates-" + std::to_string(dead) + "-"))
      << "named for its maker: " << left_dir;
  ASSERT_TRUE(is_there(killed.gate)) << "a killed maker cleans nothing up";

  // Look-alikes, each holding a gate named for the dead maker.
  const std::string dead_prefix = "vorlith-pty-gates-" + std::to_string(dead) + "-";
  // Each look-alike lacks one reason for removal: its maker still runs, its mode is open, it is a
  // link, it holds a file that is no FIFO, its name has no pid, or its owner is another. They are
  // made by hand, because create_launch_gate() would sweep at once.
  const fs::path ours = tmp_.path() / ("vorlith-pty-gates-" + std::to_string(::getpid()) + "-Ours12");
  const fs::path shared = tmp_.path() / (dead_prefix + "Open12");
  const fs::path link = tmp_.path() / (dead_prefix + "Link12");
  const fs::path link_target = tmp_.path() / "elsewhere";
  const fs::path cluttered = tmp_.path() / (dead_prefix + "Full12");
  const fs::path unnamed = tmp_.path() / "vorlith-pty-gates-Old123";
  const fs::path foreign = tmp_.path() / (dead_prefix + "Other1");
  for (const auto& dir : {ours, link_target, cluttered, unnamed, foreign}) make_directory(dir, 0700);
  make_directory(shared, 0755);
  ASSERT_EQ(::symlink(link_target.c_str(), link.c_str()), 0);
  make_fifo(ours / gate_name(::getpid(), 0));
  for (const auto& dir : {shared, link_target, cluttered, unnamed, foreign}) make_fifo(dir / gate_name(dead, 0));
  // The file has a perfect gate name, so only its type can save it. It also keeps the directory
  // from being empty, while the FIFO beside it must still go.
  pty_test::write_file(cluttered / gate_name(dead, 1), "not a FIFO");
  // Only root can give a directory away; elsewhere it stays ours and goes.
  const bool given_away = ::chown(foreign.c_str(), 65534, 65534) == 0;

  // The fixture has cleared any earlier choice, so this call chooses a directory and sweeps. The
  // whole scene has to be laid out before it.
  auto gate = vorlith_pty::create_launch_gate();
  ASSERT_TRUE(gate.has_value()) << gate.error();
  EXPECT_TRUE(gate->path.parent_path().filename().string().starts_with(
      "vorlith-pty-gates-" + std::to_string(::getpid()) + "-"));

  EXPECT_FALSE(is_there(left_dir)) << "the dead maker's directory and its gate";
  EXPECT_TRUE(is_there(running.gate)) << "a running maker's gate";
  EXPECT_TRUE(is_there(ours / gate_name(::getpid(), 0))) << "named for a running process";
  EXPECT_TRUE(is_there(shared / gate_name(dead, 0))) << "not a private directory";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "a link is not followed";
  EXPECT_TRUE(is_there(link_target / gate_name(dead, 0))) << "a link is not followed";
  EXPECT_FALSE(is_there(cluttered / gate_name(dead, 0))) << "the dead maker's gate";
  EXPECT_TRUE(is_there(cluttered / gate_name(dead, 1))) << "not a FIFO";
  EXPECT_TRUE(is_there(unnamed / gate_name(dead, 0))) << "no maker in its name";
  // When chown failed, the directory is still ours, private and named for a dead maker, so false
  // is expected and the sweep must have taken it; once given away it must stay.
  EXPECT_EQ(is_there(foreign), given_away) << "another user's directory";
}

// Gates made in the runtime directory, which other processes share, are
// removed one by one once their makers are gone.
TEST_F(LaunchGateFiles, ChoosingTheRuntimeDirectoryRemovesTheGatesOfDeadMakers) {
  const fs::path runtime_dir = tmp_.path() / "runtime";
  make_directory(runtime_dir, 0700);
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  GateMaker killed = start_gate_maker();
  GateMaker running = start_gate_maker();
  ASSERT_EQ(killed.gate.parent_path(), runtime_dir);
  const pid_t dead = kill_gate_maker(killed);
  ASSERT_TRUE(is_there(killed.gate));

  // The target is a real FIFO outside the runtime directory: a sweep that looked through the link
  // would see the right type under a valid name.
  const fs::path target = tmp_.path() / "target";
  make_fifo(target);
  const fs::path link = runtime_dir / gate_name(dead, 1);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  pty_test::write_file(runtime_dir / gate_name(dead, 2), "not a FIFO");
  // This is a FIFO with the dead maker's pid but without the counter at the end, so its name alone
  // has to save it.
  make_fifo(runtime_dir / ("vorlith-pty-gate-" + std::to_string(dead)));

  auto gate = vorlith_pty::create_launch_gate();
  ASSERT_TRUE(gate.has_value()) << gate.error();
  EXPECT_EQ(gate->path.parent_path(), runtime_dir);

  EXPECT_FALSE(is_there(killed.gate));
  EXPECT_TRUE(is_there(running.gate));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(is_there(target));
  EXPECT_TRUE(is_there(runtime_dir / gate_name(dead, 2)));
  EXPECT_TRUE(is_there(runtime_dir / ("vorlith-pty-gate-" + std::to_string(dead)))) << "not a gate's name";
}

// ------------------------------------------------------------ gate protocol

bool has_open(pid_t pid, const fs::path& path) {
  // Linux shows open descriptors in /proc as links to resolved paths, so a path with symbolic
  // links in it would never match. A descriptor closed meanwhile is passed over through link_ec; a
  // failed listing, as when the process has gone, gives false.
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == path) return true;
  }
  return false;
}

class LaunchGateChild : public LaunchGateFiles {
 protected:
  // The gate path variable alone puts the helper into gate mode, so it is started without
  // arguments. It gets this process's variables with the two gate ones added.
  vorlith_platform::ChildProcess start_child(const fs::path& gate_path, const std::string& shell) {
    std::vector<std::string> env;
    for (const auto& [name, value] : vorlith_pty::current_environment()) env.push_back(name + "=" + value);
    env.push_back(std::string(vorlith_pty::kGatePathVariable) + "=" + gate_path.string());
    env.push_back(std::string(vorlith_pty::kGateShellVariable) + "=" + shell);
    auto child = vorlith_platform::spawn_process(
        {.program = VORLITH_PTY_GATE_HELPER, .argv = {VORLITH_PTY_GATE_HELPER}, .env = env},
        {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Pipe});
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : vorlith_platform::ChildProcess();
  }

  // The end of file comes once every holder of the pipe's write end has closed it, so this also
  // waits for the child. A read error ends it the same way and returns what came so far.
  static std::string read_all(vorlith_platform::UniqueFd& fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
      auto n = vorlith_platform::read_some(fd.get(), buffer);
      if (!n || *n == 0) return out;
      out.append(buffer, *n);
    }
  }
};

TEST_F(LaunchGateChild, ClosingTheHostEndBeforeTheReleaseFailsTheWaitingChild) {
  auto gate = vorlith_pty::create_launch_gate();
  ASSERT_TRUE(gate.has_value()) << gate.error();
  auto child = start_child(gate->path, "/bin/sh");
  ASSERT_TRUE(wait_until([&] { return has_open(child.pid(), gate->path); })) << "the child never opened the gate";

  // The host's descriptor is the writer that kept the child's read waiting; with it closed the
  // read ends. The wait above matters: a child that had not yet opened the FIFO would be tested on
  // its open, not on its read.
  gate->fd.reset();
  std::string err = read_all(child.stderr_fd());
  EXPECT_EQ(child.wait(), 125);
  EXPECT_EQ(err, "PTY launch gate failed: failed while waiting for PTY launch gate: failed to fill whole buffer\n");
  EXPECT_EQ(read_all(child.stdout_fd()), "");
}

TEST_F(LaunchGateChild, TheReleaseRemovesTheFifoAndRunsTheShellWithoutArgumentsOrGateVariables) {
  // The script reports its name, its argument count and any gate variable. When grep finds none it
  // fails and the echo prints no-gate-vars, so silence cannot pass for success.
  fs::path shell = tmp_.path() / "shell.sh";
  pty_test::write_file(shell,
                       "#!/bin/sh\necho \"arg0=$0 args=$#\"\nenv | grep VORLITH_PTY_LAUNCH_GATE || echo no-gate-vars\n",
                       0700);
  auto gate = vorlith_pty::create_launch_gate();
  ASSERT_TRUE(gate.has_value()) << gate.error();
  auto child = start_child(gate->path, shell.string());
  ASSERT_TRUE(wait_until([&] { return has_open(child.pid(), gate->path); })) << "the child never opened the gate";
  EXPECT_TRUE(fs::exists(gate->path)) << "the gate opened before its release";

  ASSERT_FALSE(vorlith_platform::write_all(gate->fd.get(), "go\n"));
  std::string out = read_all(child.stdout_fd());
  EXPECT_EQ(child.wait(), 0) << read_all(child.stderr_fd());
  EXPECT_EQ(out, "arg0=" + shell.string() + " args=0\nno-gate-vars\n");
  EXPECT_FALSE(fs::exists(gate->path));
}

// ------------------------------------- a NewSession line on a real terminal

class TmuxLaunchLine : public pty_test::TmuxTest {
 protected:
  ~TmuxLaunchLine() override { vorlith_pty::remove_launch_gate_files(); }
};

TEST_F(TmuxLaunchLine, NewSessionCreatesTheGatedSessionWithItsOptionsAndNoCredentials) {
  // A server that already holds credentials in its global environment.
  {
    // The keys leave this process's environment with the block, before the launch line runs, so
    // the line itself has to clear what the server picked up.
    std::vector<std::unique_ptr<ScopedEnv>> keys;
    for (const char* name : kCredentials) keys.push_back(std::make_unique<ScopedEnv>(name, "secret"));
    new_session("earlier");
  }
  // Shows that the server holds a credential; otherwise its absence at the end would mean nothing.
  ASSERT_NE(tmux({"show-environment", "-g"}).find("OPENAI_API_KEY=secret"), std::string::npos);

  auto gate = vorlith_pty::create_launch_gate();
  ASSERT_TRUE(gate.has_value()) << gate.error();
  const std::string incarnation = pty_test::new_incarnation();
  // The words are quoted once here for the shell that tmux runs in the pane; tmux_launch_command()
  // quotes the complete text again for the outer /bin/sh. The helper goes into gate mode on seeing
  // the variables env sets.
  const std::string gated =
      "env " + std::string(vorlith_pty::kGatePathVariable) + "=" + vorlith_pty::shell_quote(gate->path.string()) +
      " " + std::string(vorlith_pty::kGateShellVariable) + "=" + vorlith_pty::shell_quote("/bin/sh") + " " +
      vorlith_pty::shell_quote(VORLITH_PTY_GATE_HELPER);
  const std::string line =
      vorlith_pty::tmux_launch_command("t1", "/tmp/a b", TmuxLaunchMode::NewSession, incarnation, gated);

  TempDir work;
  auto pty = vorlith_platform::open_pty(24, 80);
  ASSERT_TRUE(pty.has_value());
  // Without O_NONBLOCK the read in drain() would hang as soon as the terminal had nothing to show.
  // The flag is added to those already set.
  ASSERT_EQ(::fcntl(pty->master.get(), F_SETFL, ::fcntl(pty->master.get(), F_GETFL) | O_NONBLOCK), 0);
  vorlith_pty::Environment env = vorlith_pty::current_environment();
  vorlith_pty::pty_environment(env, "t1");
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  auto client = vorlith_platform::spawn_process({.program = "/bin/sh",
                                                 .argv = {"/bin/sh", "-c", line},
                                                 .env = env_entries,
                                                 .cwd = work.path().string(),
                                                 .new_session = true,
                                                 .controlling_tty = pty->slave_path});
  ASSERT_TRUE(client.has_value());
  // Nobody else reads the terminal; a full one would stop the client.
  std::string screen;
  auto drain = [&] {
    char buffer[4096];
    for (;;) {
      std::size_t n = vorlith_platform::read_some(pty->master.get(), buffer).value_or(0);
      if (n == 0) return;
      screen.append(buffer, n);
    }
  };
  // The = in the target asks tmux for a session named exactly t1, not one whose name begins so.
  // Before the session exists the command fails and gives an empty text, so the poll goes on.
  auto option = [&](const char* name) {
    drain();
    auto run = vorlith_pty::run_tmux({"show-options", "-v", "-t", "=t1:", name});
    return run && run->status == 0 ? run->out : std::string();
  };
  // The line sets mouse after it has created the session, set its two options, attached and set
  // status, so once this reads on, the options checked below are in place.
  ASSERT_TRUE(wait_until([&] { return option("mouse") == "on\n"; }))
      << "the line's last commands never ran; the terminal showed: " << screen;

  EXPECT_EQ(option("@vorlith_incarnation"), incarnation + "\n");
  EXPECT_EQ(option("@vorlith_cwd"), "/tmp/a b\n");
  EXPECT_EQ(option("status"), "off\n");
  std::string global_env = tmux({"show-environment", "-g"});
  for (const char* name : kCredentials)
    EXPECT_EQ(global_env.find(std::string(name) + "="), std::string::npos) << name;
  EXPECT_EQ(tmux_line({"list-clients", "-F", "#{client_session}"}), "t1");

  // The session's first process waits at the gate until it is released,
  // then becomes the shell.
  EXPECT_TRUE(fs::exists(gate->path));
  ASSERT_FALSE(vorlith_platform::write_all(gate->fd.get(), "go\n"));
  // The FIFO's removal is the child's sign that it read the release. The poll keeps draining, as
  // the shell's first output goes to the same terminal.
  EXPECT_TRUE(wait_until([&] {
    drain();
    return !fs::exists(gate->path);
  })) << "the gate child never acknowledged the release";
  // Polled on its own, because the FIFO can go before the shell has replaced the helper; until
  // then tmux names another command.
  EXPECT_TRUE(wait_until([&] {
    drain();
    auto run = vorlith_pty::run_tmux({"display-message", "-p", "-t", "=t1:", "#{pane_current_command}"});
    return run && run->out == "sh\n";
  }));
}

}  // namespace
