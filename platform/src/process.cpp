#include "platform/process.hpp"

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
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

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

// A write to a child's standard input after the child closed it must not
// end this process with SIGPIPE, whatever the process-wide disposition is:
// the signal is blocked on this thread for the write, and a SIGPIPE the
// write raised is taken off the queue before the mask is restored.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
  int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    timespec now{0, 0};
    retry_eintr([&] { return ::sigtimedwait(&pipe_only, nullptr, &now); });
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

std::error_code set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno_code(errno);
  return {};
}

}  // namespace

// ------------------------------------------------------------------ spawning

namespace {

// What tells a group's guard that we have ended. Blocked in the guard, so
// it only wakes it.
constexpr int kGuardWakeSignal = SIGTERM;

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
  std::vector<const char*> candidates;  // tried in order, as posix_spawnp does
  char** argv = nullptr;
  char** envp = nullptr;
  int report_fd = -1;  // the child writes the errno of a failed step here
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

[[noreturn]] void fail_in_child(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Unblocks every signal and executes the program, trying the candidates
// as posix_spawnp does: a missing one sends us on to the next, a refused
// one too but its EACCES is what is reported, anything else ends the search.
[[noreturn]] void exec_program(const ForkPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool refused = false;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      refused = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      fail_in_child(plan.report_fd, error);
    }
  }
  fail_in_child(plan.report_fd, refused ? EACCES : error);
}

// Ends the guard the way its program ended: with the same exit code, or
// by the same signal (without a second core file).
[[noreturn]] void end_as(int raw_status) {
  if (WIFSIGNALED(raw_status)) {
    const int signal = WTERMSIG(raw_status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // The disposition is already the default one.
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::syscall(SYS_kill, ::getpid(), signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 127);
}

// The guard of a group: the program runs as its only child, and the guard
// waits for one of two things with every signal still blocked. The program
// ends: the guard ends the same way. This process ends: the parent-death
// signal wakes the guard, which kills the whole group, itself included.
// The same signal sent by anyone else, or the end of only the thread that
// spawned us (the kernel hands the guard to another of our threads and
// signals it too), finds the parent unchanged and is let pass. Only raw
// system calls here, as everywhere between our fork and an exec.
[[noreturn]] void guard_group(const ForkPlan& plan) {
  // A plain fork: the program must not inherit the guard's parent-death
  // signal, and the kernel clears it for the new child.
  const auto program = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (program < 0) fail_in_child(plan.report_fd, errno);
  if (program == 0) exec_program(plan);
  // The guard never executes anything, so it would hold a copy of every
  // descriptor of ours (connections, pipes of other children, locks) for
  // as long as the program runs: it closes them all, the ones it gave the
  // program and the report pipe included.
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    rlimit open_files{};
    ::getrlimit(RLIMIT_NOFILE, &open_files);
    const rlim_t end = open_files.rlim_cur == RLIM_INFINITY ? 65536 : open_files.rlim_cur;
    for (rlim_t fd = 0; fd < end; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, plan.death_signal);
  for (;;) {
    int raw = 0;
    if (::syscall(SYS_wait4, program, &raw, WNOHANG, nullptr) == program) end_as(raw);
    if (::getppid() != plan.parent) ::syscall(SYS_kill, 0, SIGKILL);
    // Also a slice, so that nothing depends on a wake-up alone.
    timespec slice{1, 0};
    ::syscall(SYS_rt_sigtimedwait, &wake, nullptr, &slice, _NSIG / 8);
  }
}

// The forked child, with every signal blocked. Only system calls from here
// to the exec: other threads of the parent may have held any lock at the
// fork.
[[noreturn]] void run_forked_child(const ForkPlan& plan) {
  if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail_in_child(plan.report_fd, errno);
  // The parent may have died before the request above: then no signal is
  // coming, and we were already handed to another parent.
  if (::getppid() != plan.parent) ::_exit(127);
  // The parent's handlers must never run here, and a signal it ignores
  // would stay ignored across the exec.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  if (plan.new_session) {
    if (::setsid() < 0) fail_in_child(plan.report_fd, errno);
  } else if (plan.new_process_group) {
    if (::setpgid(0, 0) != 0) fail_in_child(plan.report_fd, errno);
  }
  for (const DescriptorStep& step : *plan.steps) {
    if (step.kind == DescriptorStep::Kind::Dup) {
      if (::dup2(step.source, step.target) < 0) fail_in_child(plan.report_fd, errno);
      continue;
    }
    int fd = ::open(step.path, step.flags, 0);
    if (fd < 0) fail_in_child(plan.report_fd, errno);
    if (fd != step.target) {
      if (::dup2(fd, step.target) < 0) fail_in_child(plan.report_fd, errno);
      ::close(fd);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(plan.report_fd, errno);
  if (plan.guard_group) guard_group(plan);
  exec_program(plan);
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
  pid_t pid = ::fork();
  if (pid == 0) run_forked_child(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(errno_code(fork_error));

  // The report pipe closes at the exec; a step that failed wrote its errno first.
  report->write.reset();
  int error = 0;
  auto got = read_up_to(report->read.get(), std::span<char>(reinterpret_cast<char*>(&error), sizeof error));
  if (got && *got == sizeof error) {
    int raw = 0;
    retry_eintr([&] { return ::waitpid(pid, &raw, 0); });
    return std::unexpected(errno_code(error));
  }
  return pid;
}

}  // namespace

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
    UniqueFd* ours[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    for (int target = 0; target < 3; ++target) {
      switch (modes[target]) {
        case Stdio::Inherit:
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

  auto argv = c_array(launch.argv);
  std::vector<char*> owned_env;
  char** envp = environ;
  if (launch.env) {
    owned_env = c_array(*launch.env);
    envp = owned_env.data();
  }

  pid_t pid = -1;
  if (launch.parent_death_signal != 0 || launch.group_dies_with_us) {
    ForkPlan plan;
    plan.death_signal = launch.group_dies_with_us ? kGuardWakeSignal : launch.parent_death_signal;
    plan.guard_group = launch.group_dies_with_us;
    plan.new_session = launch.new_session;
    plan.new_process_group = launch.new_process_group;
    plan.steps = &steps;
    // Last, so that the paths above are taken relative to our own directory.
    plan.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
    plan.argv = argv.data();
    plan.envp = envp;
    auto forked = fork_and_exec(std::move(plan), program_candidates(launch.program, launch.search_path));
    if (!forked) return std::unexpected(forked.error());
    pid = *forked;
  } else {
    FileActions actions;
    int rc = 0;
    for (const DescriptorStep& step : steps) {
      rc = step.kind == DescriptorStep::Kind::Open
               ? ::posix_spawn_file_actions_addopen(actions.get(), step.target, step.path, step.flags, 0)
               : ::posix_spawn_file_actions_adddup2(actions.get(), step.source, step.target);
      if (rc != 0) return std::unexpected(errno_code(rc));
    }
    // Last, so that the paths above are taken relative to our own directory.
    if (launch.cwd) {
      rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), launch.cwd->c_str());
      if (rc != 0) return std::unexpected(errno_code(rc));
    }

    SpawnAttributes attributes;
    // The child starts clean: nothing blocked, every disposition default,
    // whatever this process blocks or ignores (SIGPIPE in particular).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (launch.new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (launch.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    ::posix_spawnattr_setflags(attributes.get(), flags);

    rc = launch.search_path
             ? ::posix_spawnp(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv.data(), envp)
             : ::posix_spawn(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv.data(), envp);
    if (rc != 0) return std::unexpected(errno_code(rc));
  }
  child.pid_ = pid;
  child.own_group_ = launch.new_session || launch.new_process_group;
  return child;
}

// ------------------------------------------------------------- ChildProcess

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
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

void ChildProcess::record_status(int raw_status) {
  reaped_ = true;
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

std::expected<int, std::error_code> ChildProcess::reap_raw() {
  if (reaped_) return raw_status_;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  int raw = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(pid_, &raw, 0); });
  if (r != pid_) {
    int error = errno;
    // Gone either way: never wait for it again.
    reaped_ = true;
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
    reaped_ = true;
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
  (void)child->kill(SIGKILL);
  // The child may have left its group; it is stopped all the same.
  if (!child->has_exited()) (void)::kill(child->pid(), SIGKILL);
  result.status = child->wait();
  result.timed_out = expired;
  result.cancelled = stopped;
  return result;
}

}  // namespace vorlith_platform
