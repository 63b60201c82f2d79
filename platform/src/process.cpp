#include "platform/process.hpp"
#include "platform/process_exit.hpp"
#include "platform/pipe_write.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "group_guard.hpp"
#include "platform/io.hpp"

extern char** environ;

namespace vorlith_platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// posix_spawn wants mutable pointers; the strings outlive the call.
std::vector<char*> c_array(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Moves a descriptor above 0-2, so that placing the child's standard
// descriptors never overwrites a pipe end that is still to be placed (this
// process may have been started with some of them closed).
std::error_code lift_above_standard(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno_code(errno);
  fd.reset(moved);
  return {};
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto ec = lift_above_standard(p.read)) return std::unexpected(ec);
  if (auto ec = lift_above_standard(p.write)) return std::unexpected(ec);
  return p;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// A descriptor that turns readable when the process exits. Called through
// syscall(2): this C library's header declares the wrapper without C linkage.
int open_exit_descriptor(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int encode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return raw;
}

int poll_timeout_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace

std::error_code set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno_code(errno);
  return {};
}

// ------------------------------------------------------------------ spawning

namespace {

using group_guard::fail;
static_assert(group_guard::kWakeSignal == SIGTERM);

// One step of placing the child's standard descriptors, taken in order.
struct DescriptorStep {
  enum class Kind { Open, Dup } kind = Kind::Open;
  int target = -1;
  const char* path = nullptr;  // Open
  int flags = 0;               // Open
  int source = -1;             // Dup
};

// Everything a forked child needs, prepared by the parent: between the fork
// and the exec the child only makes system calls.
struct ForkPlan {
  pid_t parent = -1;
  int death_signal = 0;
  // The forked child stays as the group's guard and the program runs as
  // its child.
  bool guard_group = false;
  bool new_session = false;
  bool new_process_group = false;
  const std::vector<DescriptorStep>* steps = nullptr;
  const char* cwd = nullptr;
  int cwd_fd = -1;
  std::vector<const char*> candidates;  // tried in order, as posix_spawnp does
  char** argv = nullptr;
  char** envp = nullptr;
  int report_fd = -1;  // the child writes the errno of a failed step here
  // The keeper's pipe: the child announces its group there before it runs
  // anything, so no moment passes in which the group is not held.
  int keeper_fd = -1;
  // Borrow our memory until the exec instead of copying it: only for a
  // child that execs (or exits) at once, never for a guard.
  bool share_memory = false;
  const std::vector<ResourceLimit>* limits = nullptr;
  int cgroup_procs_fd = -1;
};

// Where execvp-style searching looks for `program`, in order: the name
// itself when it holds a slash, else each directory of this process's PATH
// (an empty entry meaning the working directory).
std::vector<std::string> program_candidates(const std::string& program, bool search_path) {
  if (!search_path || program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// The forked child, with every signal blocked. Only system calls from here
// to the exec: other threads of the parent may have held any lock at the
// fork.
[[noreturn]] void run_forked_child(const ForkPlan& plan) {
  if (plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail(plan.report_fd, errno);
    // The parent may have died before the request above: then no signal is
    // coming, and we were already handed to another parent.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // The parent's handlers must never run here, and a signal it ignores
  // would stay ignored across the exec.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  if (plan.new_session) {
    if (::setsid() < 0) fail(plan.report_fd, errno);
  } else if (plan.new_process_group) {
    if (::setpgid(0, 0) != 0) fail(plan.report_fd, errno);
  }
  if (plan.limits != nullptr) {
    for (const ResourceLimit& limit : *plan.limits) {
      const rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
      if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0) fail(plan.report_fd, errno);
    }
  }
  // "0" names the writer itself.
  if (plan.cgroup_procs_fd >= 0 && ::write(plan.cgroup_procs_fd, "0", 1) != 1) fail(plan.report_fd, errno);
  if (plan.keeper_fd >= 0) {
    const group_guard::Notice notice{1, static_cast<std::int32_t>(::syscall(SYS_getpid))};
    // SIGPIPE is blocked here: a keeper that is gone is an EPIPE answer.
    if (::write(plan.keeper_fd, &notice, sizeof notice) != static_cast<ssize_t>(sizeof notice))
      fail(plan.report_fd, errno != 0 ? errno : EPIPE);
  }
  for (const DescriptorStep& step : *plan.steps) {
    if (step.kind == DescriptorStep::Kind::Dup) {
      if (::dup2(step.source, step.target) < 0) fail(plan.report_fd, errno);
      continue;
    }
    int fd = ::open(step.path, step.flags, 0);
    if (fd < 0) fail(plan.report_fd, errno);
    if (fd != step.target) {
      if (::dup2(fd, step.target) < 0) fail(plan.report_fd, errno);
      ::close(fd);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(plan.report_fd, errno);
  if (plan.cwd_fd >= 0 && ::fchdir(plan.cwd_fd) != 0) fail(plan.report_fd, errno);
  const group_guard::ProgramPlan program{.parent = plan.parent,
                                        .candidates = plan.candidates.data(),
                                        .candidate_count = plan.candidates.size(),
                                        .argv = plan.argv,
                                        .envp = plan.envp,
                                        .report_fd = plan.report_fd};
  if (plan.guard_group) group_guard::guard(program);
  group_guard::exec_program(program);
}

// The report pipe closes at the exec; a step that failed wrote its errno
// first, and the child that wrote it is reaped.
std::error_code failed_start(const UniqueFd& report, pid_t pid) {
  int error = 0;
  auto got = read_up_to(report.get(), std::span<char>(reinterpret_cast<char*>(&error), sizeof error));
  if (!got || *got != sizeof error) return {};
  int raw = 0;
  retry_eintr([&] { return ::waitpid(pid, &raw, 0); });
  return errno_code(error);
}

std::expected<pid_t, std::error_code> fork_and_exec(ForkPlan plan, const std::vector<std::string>& candidates) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  plan.report_fd = report->write.get();
  plan.candidates.reserve(candidates.size());
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  plan.parent = ::getpid();

  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = plan.share_memory ? ::vfork() : ::fork();
  if (pid == 0) run_forked_child(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(errno_code(fork_error));

  report->write.reset();
  if (auto error = failed_start(report->read, pid)) return std::unexpected(error);
  return pid;
}

// The descriptor steps (and last the working directory, so that the paths
// of the steps are taken relative to our own) as spawn file actions.
std::error_code add_steps(FileActions& actions, const std::vector<DescriptorStep>& steps,
                          const std::optional<std::string>& cwd, int cwd_fd) {
  for (const DescriptorStep& step : steps) {
    int rc = step.kind == DescriptorStep::Kind::Open
                 ? ::posix_spawn_file_actions_addopen(actions.get(), step.target, step.path, step.flags, 0)
                 : ::posix_spawn_file_actions_adddup2(actions.get(), step.source, step.target);
    if (rc != 0) return errno_code(rc);
  }
  if (cwd) {
    int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd->c_str());
    if (rc != 0) return errno_code(rc);
  }
  if (cwd_fd >= 0) {
    int rc = ::posix_spawn_file_actions_addfchdir_np(actions.get(), cwd_fd);
    if (rc != 0) return errno_code(rc);
  }
  return {};
}

// Every disposition default, whatever this process blocks or ignores
// (SIGPIPE in particular); nothing blocked, or for a guard everything.
void set_attributes(SpawnAttributes& attributes, const ProcessSpec& launch, bool block_all) {
  sigset_t mask, all;
  sigfillset(&all);
  if (block_all)
    sigfillset(&mask);
  else
    sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  ::posix_spawnattr_setsigmask(attributes.get(), &mask);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (launch.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (launch.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  ::posix_spawnattr_setflags(attributes.get(), flags);
}

std::atomic<bool> g_forked_guard_only{false};

// The keeper executable beside the running program, when it is installed
// there; looked for once.
const std::string* keeper_executable() {
  static const std::string path = [] {
    std::string self(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= self.size()) return std::string();
    self.resize(static_cast<std::size_t>(n));
    const auto slash = self.rfind('/');
    if (slash == std::string::npos) return std::string();
    std::string beside = self.substr(0, slash + 1) + group_guard::kExecutableName;
    return ::access(beside.c_str(), X_OK) == 0 ? beside : std::string();
  }();
  return path.empty() ? nullptr : &path;
}

// This process's one keeper, and the groups it holds for us: kept here
// too, so that a keeper that was killed is replaced by one that holds them
// all.
class GroupKeeper {
 public:
  // Starts the child of `plan` leading a new group that the keeper holds
  // from before the child runs anything: the child itself tells the keeper,
  // between its fork and its exec, on the keeper's pipe. Nothing when no
  // keeper can be had (the caller guards the group another way); else the
  // child's pid or why it did not start.
  std::optional<std::expected<pid_t, std::error_code>> start(ForkPlan plan, const std::vector<std::string>& candidates) {
    if (g_forked_guard_only.load(std::memory_order_relaxed) || keeper_executable() == nullptr) return std::nullopt;
    // Held across the start, so that the pipe the child writes to is the
    // one of the keeper that `groups_` describes.
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!pipe_ && !replace()) return std::nullopt;
      plan.keeper_fd = pipe_.get();
      auto started = fork_and_exec(plan, candidates);
      if (started) {
        groups_.insert(*started);
        return started;
      }
      // Only the notice fails so: the keeper is gone. Its successor holds
      // every group held so far, and the child is started again.
      if (started.error() != std::errc::broken_pipe) return started;
      pipe_.reset();
    }
    return std::nullopt;
  }

  void release(pid_t group) {
    std::lock_guard lock(mutex_);
    if (groups_.erase(group) == 0) return;
    // A keeper that is gone holds nothing; the next hold replaces it.
    if (pipe_ && !send(0, group)) pipe_.reset();
  }

  pid_t pid() {
    std::lock_guard lock(mutex_);
    return pid_;
  }

 private:
  bool send(std::int32_t started, pid_t group) {
    const group_guard::Notice notice{started, static_cast<std::int32_t>(group)};
    const std::string_view bytes(reinterpret_cast<const char*>(&notice), sizeof notice);
    return write_without_sigpipe(pipe_.get(), bytes) == static_cast<ssize_t>(sizeof notice);
  }

  // Starts a keeper and tells it of every group held; the last keeper, if
  // any, is ended and reaped.
  bool replace() {
    pipe_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      retry_eintr([&] { return ::waitpid(pid_, &raw, 0); });
      pid_ = -1;
    }
    const std::string* keeper = keeper_executable();
    if (keeper == nullptr) return false;
    auto pipe = make_pipe();
    if (!pipe) return false;
    FileActions actions;
    // Placed after the standard descriptors, whose sources are lifted above
    // them; the keeper keeps nothing else of ours.
    const std::vector<DescriptorStep> steps{
        {.kind = DescriptorStep::Kind::Open, .target = STDIN_FILENO, .path = "/dev/null", .flags = O_RDONLY},
        {.kind = DescriptorStep::Kind::Open, .target = STDOUT_FILENO, .path = "/dev/null", .flags = O_WRONLY},
        {.kind = DescriptorStep::Kind::Open, .target = STDERR_FILENO, .path = "/dev/null", .flags = O_WRONLY},
        {.kind = DescriptorStep::Kind::Dup, .target = group_guard::kKeeperDescriptor, .source = pipe->read.get()}};
    static const std::optional<std::string> root("/");
    if (add_steps(actions, steps, root, -1)) return false;
    SpawnAttributes attributes;
    // Its own group, out of reach of what is sent to ours or to the
    // commands', and every signal blocked: only the pipe ends it.
    ProcessSpec own_group;
    own_group.new_process_group = true;
    set_attributes(attributes, own_group, /*block_all=*/true);
    std::string name = *keeper, mode = "keep";
    char* argv[] = {name.data(), mode.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, keeper->c_str(), actions.get(), attributes.get(), argv, envp) != 0) return false;
    pid_ = pid;
    pipe_ = std::move(pipe->write);
    for (pid_t group : groups_) {
      if (!send(1, group)) {
        pipe_.reset();
        return false;
      }
    }
    return true;
  }

  std::mutex mutex_;
  UniqueFd pipe_;
  pid_t pid_ = -1;
  std::unordered_set<pid_t> groups_;
};

// Never destroyed: children may be reaped while the process exits.
GroupKeeper& group_keeper() {
  static auto* keeper = new GroupKeeper();
  return *keeper;
}

}  // namespace

namespace group_guard {
void use_forked_guard_only(bool only) { g_forked_guard_only.store(only, std::memory_order_relaxed); }
pid_t keeper_pid() { return group_keeper().pid(); }
}  // namespace group_guard

std::expected<ChildProcess, std::error_code> spawn_process(const ProcessSpec& launch, StdioSpec stdio) {
  if (launch.argv.empty() || launch.program.empty() || (launch.controlling_tty && !launch.new_session) ||
      launch.parent_death_signal < 0 || launch.parent_death_signal >= NSIG ||
      (launch.group_dies_with_us &&
       (!launch.new_process_group || launch.new_session || launch.parent_death_signal != 0)))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  ChildProcess child;
  // The child's ends; closed here once the child has its copies.
  UniqueFd child_ends[3];
  std::vector<DescriptorStep> steps;

  if (launch.controlling_tty) {
    // Opened by the new session leader without O_NOCTTY, the terminal
    // becomes its controlling terminal.
    steps.push_back({.kind = DescriptorStep::Kind::Open,
                     .target = STDIN_FILENO,
                     .path = launch.controlling_tty->c_str(),
                     .flags = O_RDWR});
    steps.push_back({.kind = DescriptorStep::Kind::Dup, .target = STDOUT_FILENO, .source = STDIN_FILENO});
    steps.push_back({.kind = DescriptorStep::Kind::Dup, .target = STDERR_FILENO, .source = STDIN_FILENO});
  } else {
    const Stdio modes[3] = {stdio.in, stdio.out, stdio.err};
    const int given[3] = {stdio.in_fd, stdio.out_fd, stdio.err_fd};
    UniqueFd* ours[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    for (int target = 0; target < 3; ++target) {
      switch (modes[target]) {
        case Stdio::Inherit:
          break;
        case Stdio::Descriptor:
          if (given[target] < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
          steps.push_back({.kind = DescriptorStep::Kind::Dup, .target = target, .source = given[target]});
          break;
        case Stdio::Null:
          steps.push_back({.kind = DescriptorStep::Kind::Open,
                           .target = target,
                           .path = "/dev/null",
                           .flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY});
          break;
        case Stdio::Pipe: {
          auto pipe = make_pipe();
          if (!pipe) return std::unexpected(pipe.error());
          bool child_reads = target == STDIN_FILENO;
          child_ends[target] = std::move(child_reads ? pipe->read : pipe->write);
          *ours[target] = std::move(child_reads ? pipe->write : pipe->read);
          // dup2 leaves the copy without close-on-exec; the original closes at exec.
          steps.push_back({.kind = DescriptorStep::Kind::Dup, .target = target, .source = child_ends[target].get()});
          break;
        }
      }
    }
  }

  // Each copied first above every number asked for, so that placing one
  // never overwrites another that is still to be placed.
  std::vector<UniqueFd> passed;
  int above = 3;
  for (const auto& [ours, theirs] : launch.passed_descriptors) {
    if (ours < 0 || theirs < 3) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    above = std::max(above, theirs + 1);
  }
  for (const auto& [ours, theirs] : launch.passed_descriptors) {
    UniqueFd copy(::fcntl(ours, F_DUPFD_CLOEXEC, above));
    if (!copy) return std::unexpected(errno_code(errno));
    steps.push_back({.kind = DescriptorStep::Kind::Dup, .target = theirs, .source = copy.get()});
    passed.push_back(std::move(copy));
  }

  auto argv = c_array(launch.argv);
  std::vector<char*> owned_env;
  char** envp = environ;
  if (launch.env) {
    owned_env = c_array(*launch.env);
    envp = owned_env.data();
  }

  const auto candidates = program_candidates(launch.program, launch.search_path);
  pid_t pid = -1;
  bool kept = false;
  if (launch.group_dies_with_us) {
    ForkPlan plan;
    plan.new_process_group = true;
    plan.steps = &steps;
    // Last, so that the paths above are taken relative to our own directory.
    plan.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
    plan.cwd_fd = launch.cwd_fd;
    plan.argv = argv.data();
    plan.envp = envp;
    plan.share_memory = true;
    if (auto started = group_keeper().start(std::move(plan), candidates)) {
      if (!*started) return std::unexpected(started->error());
      pid = **started;
      kept = true;
    }
  }
  if (kept) {
    // Started, its group held by the keeper.
  } else if (launch.parent_death_signal != 0 || launch.group_dies_with_us || !launch.limits.empty() ||
             launch.join_cgroup_fd >= 0) {
    // posix_spawn has no step for limits or a control group: the child is
    // forked and takes them itself.
    ForkPlan plan;
    plan.death_signal = launch.group_dies_with_us ? group_guard::kWakeSignal : launch.parent_death_signal;
    plan.guard_group = launch.group_dies_with_us;
    plan.new_session = launch.new_session;
    plan.new_process_group = launch.new_process_group;
    plan.steps = &steps;
    // Last, so that the paths above are taken relative to our own directory.
    plan.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
    plan.cwd_fd = launch.cwd_fd;
    plan.argv = argv.data();
    plan.envp = envp;
    plan.limits = &launch.limits;
    plan.cgroup_procs_fd = launch.join_cgroup_fd;
    // A child that only makes system calls and execs may borrow our memory;
    // one that must watch for our death or guard a group may not.
    plan.share_memory = launch.parent_death_signal == 0 && !launch.group_dies_with_us;
    auto forked = fork_and_exec(std::move(plan), candidates);
    if (!forked) return std::unexpected(forked.error());
    pid = *forked;
  } else {
    FileActions actions;
    if (auto error = add_steps(actions, steps, launch.cwd, launch.cwd_fd)) return std::unexpected(error);
    SpawnAttributes attributes;
    set_attributes(attributes, launch, /*block_all=*/false);
    int rc = launch.search_path
                 ? ::posix_spawnp(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv.data(), envp)
                 : ::posix_spawn(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv.data(), envp);
    if (rc != 0) return std::unexpected(errno_code(rc));
  }
  child.pid_ = pid;
  child.own_group_ = launch.new_session || launch.new_process_group;
  child.kept_ = kept;
  return child;
}

// ------------------------------------------------------------- ChildProcess

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      kept_(std::exchange(other.kept_, false)),
      reaped_(other.reaped_),
      status_(other.status_),
      raw_status_(other.raw_status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    kept_ = std::exchange(other.kept_, false);
    reaped_ = other.reaped_;
    status_ = other.status_;
    raw_status_ = other.raw_status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { destroy(); }

void ChildProcess::destroy() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_) {
    (void)kill(SIGKILL);
    (void)wait();
  }
  pid_ = -1;
}

void ChildProcess::disown() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pid_ = -1;
}

// Its group's id may now be reused: the keeper lets go of it.
void ChildProcess::mark_reaped() {
  reaped_ = true;
  if (std::exchange(kept_, false)) group_keeper().release(pid_);
}

void ChildProcess::record_status(int raw_status) {
  mark_reaped();
  raw_status_ = raw_status;
  status_ = encode_status(raw_status);
}

bool ChildProcess::has_exited() {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  siginfo_t info{};
  int rc = retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  // ECHILD: something else in this process reaped it; it is gone either way.
  if (rc != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

std::expected<bool, std::error_code> ChildProcess::check_exited() {
  if (reaped_) return true;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  siginfo_t info{};
  int rc = retry_eintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  if (rc != 0) return std::unexpected(errno_code(errno));
  return info.si_pid != 0;
}

UniqueFd process_exit_descriptor(pid_t pid) {
  if (pid <= 0) return UniqueFd();
  return UniqueFd(open_exit_descriptor(pid));
}

UniqueFd ChildProcess::exit_descriptor() const {
  if (reaped_ || pid_ <= 0) return UniqueFd();
  return UniqueFd(open_exit_descriptor(pid_));
}

std::expected<int, std::error_code> ChildProcess::reap_raw() {
  if (reaped_) return raw_status_;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  int raw = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid_, &raw, 0); });
  if (r != pid_) {
    int error = errno;
    // Gone either way: never wait for it again.
    mark_reaped();
    status_ = -1;
    raw_status_ = -1;
    return std::unexpected(errno_code(error));
  }
  record_status(raw);
  return raw;
}

std::error_code ChildProcess::kill(int signal) {
  if (reaped_ || pid_ <= 0) return {};
  if (::kill(own_group_ ? -pid_ : pid_, signal) != 0) return errno_code(errno);
  return {};
}

int ChildProcess::wait() {
  if (reaped_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid_, &raw, 0); });
  if (r == pid_) {
    record_status(raw);
  } else {
    // Reaped behind our back (a SIGCHLD handler, or SIGCHLD ignored): the
    // status is lost.
    mark_reaped();
    status_ = -1;
  }
  return status_;
}

std::optional<int> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (reaped_ || pid_ <= 0) return status_;
  UniqueFd exit_fd(open_exit_descriptor(pid_));
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    int raw = 0;
    pid_t r = retry_eintr([&] { return ::waitpid(pid_, &raw, WNOHANG); });
    if (r == pid_) {
      record_status(raw);
      return status_;
    }
    if (r < 0) return wait();
    if (Clock::now() >= deadline) return std::nullopt;
    if (exit_fd) {
      // The descriptor turns readable when the child exits.
      pollfd p{exit_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, poll_timeout_ms(deadline)) < 0 && errno != EINTR) exit_fd.reset();
    } else {
      // Kernels without process descriptors: check again after a short,
      // growing pause.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), backoff));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(20));
    }
  }
}

// -------------------------------------------------------------- run_process

std::expected<RunResult, std::error_code> run_process(const ProcessSpec& launch, const RunLimits& limits) {
  const auto start = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  const auto deadline = limits.timeout >= room ? Clock::time_point::max() : start + limits.timeout;
  auto cancelled = [&] { return limits.cancel != nullptr && limits.cancel->load(std::memory_order_acquire); };
  // The next moment to look at the cancel flag, never past the deadline.
  auto slice_end = [&] {
    if (limits.cancel == nullptr) return deadline;
    auto now = Clock::now();
    return deadline - now > kCancelSlice ? now + kCancelSlice : deadline;
  };
  StdioSpec stdio{limits.stdin_data ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe};
  auto child = spawn_process(launch, stdio);
  if (!child) return std::unexpected(child.error());

  RunResult result;
  std::string_view to_write = limits.stdin_data ? std::string_view(*limits.stdin_data) : std::string_view();
  UniqueFd& in = child->stdin_fd();
  if (in && to_write.empty()) in.reset();
  for (UniqueFd* fd : {&in, &child->stdout_fd(), &child->stderr_fd()}) {
    if (*fd) {
      if (auto ec = set_nonblocking(fd->get())) return std::unexpected(ec);
    }
  }

  struct Capture {
    UniqueFd& fd;
    std::string& text;
    std::size_t cap;
    bool& truncated;
  };
  Capture captures[2] = {{child->stdout_fd(), result.out, limits.max_stdout, result.out_truncated},
                         {child->stderr_fd(), result.err, limits.max_stderr, result.err_truncated}};
  std::string buffer(64 * 1024, '\0');
  constexpr std::size_t kStdinChunk = 64 * 1024;
  bool expired = false;
  bool stopped = false;
  const OutputStream streams[2] = {OutputStream::Stdout, OutputStream::Stderr};

  // With an exit grace the child's own exit is watched while its outputs
  // are read: through its process descriptor, or, on kernels without one,
  // by looking again every slice.
  UniqueFd exit_fd;
  if (limits.exit_grace) exit_fd.reset(open_exit_descriptor(child->pid()));
  std::optional<Clock::time_point> grace_end;  // once the child has exited

  while (in || captures[0].fd || captures[1].fd) {
    if (cancelled()) {
      stopped = true;
      break;
    }
    if (poll_timeout_ms(deadline) == 0) {
      expired = true;
      break;
    }
    auto wake = slice_end();
    if (grace_end) {
      if (Clock::now() >= *grace_end) break;
      wake = std::min(wake, *grace_end);
    } else if (limits.exit_grace && !exit_fd) {
      wake = std::min(wake, Clock::now() + kCancelSlice);
    }
    int timeout = poll_timeout_ms(wake);
    pollfd fds[4];
    int n = 0;
    int in_slot = -1, capture_slot[2] = {-1, -1}, exit_slot = -1;
    if (in) {
      in_slot = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (captures[i].fd) {
        capture_slot[i] = n;
        fds[n++] = {captures[i].fd.get(), POLLIN, 0};
      }
    }
    if (exit_fd && !grace_end) {
      exit_slot = n;
      fds[n++] = {exit_fd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;  // not retry_eintr: the next pass recomputes the time left
      return std::unexpected(errno_code(errno));  // the child is killed and reaped on the way out
    }
    if (limits.exit_grace && !grace_end &&
        (exit_slot >= 0 ? fds[exit_slot].revents != 0 : !exit_fd && child->has_exited()))
      grace_end = Clock::now() + *limits.exit_grace;
    if (ready == 0) continue;

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t w = write_without_sigpipe(in.get(), to_write.substr(0, kStdinChunk));
      if (w >= 0) {
        to_write.remove_prefix(static_cast<std::size_t>(w));
        if (to_write.empty()) in.reset();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        in.reset();  // the child stopped reading; what it did not take is dropped
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (capture_slot[i] < 0 || fds[capture_slot[i]].revents == 0) continue;
      Capture& c = captures[i];
      auto got = read_some(c.fd.get(), buffer);
      if (!got) {
        if (got.error() != std::errc::resource_unavailable_try_again) c.fd.reset();
        continue;
      }
      if (*got == 0) {
        c.fd.reset();
        continue;
      }
      if (limits.on_output) limits.on_output(streams[i], std::string_view(buffer.data(), *got));
      std::size_t room = c.cap - std::min(c.cap, c.text.size());
      std::size_t keep = std::min(room, *got);
      c.text.append(buffer.data(), keep);
      if (keep < *got) c.truncated = true;
    }
  }

  // Both outputs have ended (or the grace after the child's exit has
  // passed); the child may still be running.
  while (limits.exit_grace && !expired && !stopped) {
    if (child->has_exited()) {
      // The rest of the group goes before the child is reaped: until then
      // the group's id cannot have passed to another group.
      (void)child->kill(SIGKILL);
      result.status = child->wait();
      return result;
    }
    const auto until = slice_end();
    if (exit_fd) {
      pollfd p{exit_fd.get(), POLLIN, 0};
      (void)::poll(&p, 1, poll_timeout_ms(until));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(kCancelSlice, until - Clock::now()));
    }
    if (cancelled()) stopped = true;
    else if (Clock::now() >= deadline) expired = true;
  }
  while (!expired && !stopped) {
    if (auto status = child->wait_until(slice_end())) {
      result.status = *status;
      return result;
    }
    if (cancelled()) stopped = true;
    else if (Clock::now() >= deadline) expired = true;
  }
  if (limits.stop_grace) {
    // The child is not reaped before the last kill, so its group's id
    // cannot have passed to another group.
    (void)child->kill(SIGTERM);
    const auto until = Clock::now() + *limits.stop_grace;
    UniqueFd ended(open_exit_descriptor(child->pid()));
    while (!child->has_exited() && Clock::now() < until) {
      if (ended) {
        pollfd p{ended.get(), POLLIN, 0};
        (void)::poll(&p, 1, poll_timeout_ms(until));
      } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), until - Clock::now()));
      }
    }
  }
  (void)child->kill(SIGKILL);
  // The child may have left its group; it is stopped all the same.
  if (!child->has_exited()) (void)::kill(child->pid(), SIGKILL);
  result.status = child->wait();
  result.timed_out = expired;
  result.cancelled = stopped;
  return result;
}

}  // namespace vorlith_platform
