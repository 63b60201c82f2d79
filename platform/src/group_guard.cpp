#include "group_guard.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vorlith_platform::group_guard {

[[noreturn]] void fail(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// A missing candidate sends us on to the next, a refused one too but its
// EACCES is what is reported, anything else ends the search.
[[noreturn]] void exec_program(const ProgramPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  bool refused = false;
  for (std::size_t i = 0; i < plan.candidate_count; ++i) {
    ::execve(plan.candidates[i], plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      refused = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      fail(plan.report_fd, error);
    }
  }
  fail(plan.report_fd, refused ? EACCES : error);
}

namespace {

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

}  // namespace

// The program ends: the guard ends the same way. The parent ends: the
// parent-death signal wakes the guard, which kills the whole group, itself
// included. The same signal sent by anyone else, or the end of only the
// thread that started us (the kernel hands the guard to another of its
// threads and signals it too), finds the parent unchanged and is let pass.
[[noreturn]] void guard(const ProgramPlan& plan) {
  // A plain fork: the program must not inherit the guard's parent-death
  // signal, and the kernel clears it for the new child.
  const auto program = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (program < 0) fail(plan.report_fd, errno);
  if (program == 0) exec_program(plan);
  // The guard never executes anything, so it would hold every descriptor
  // it was given (for a forked guard: every one of ours, connections,
  // pipes of other children, locks) for as long as the program runs: it
  // closes them all, the program's and the report pipe included.
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    rlimit open_files{};
    ::getrlimit(RLIMIT_NOFILE, &open_files);
    const rlim_t end = open_files.rlim_cur == RLIM_INFINITY ? 65536 : open_files.rlim_cur;
    for (rlim_t fd = 0; fd < end; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, kWakeSignal);
  for (;;) {
    int raw = 0;
    if (::syscall(SYS_wait4, program, &raw, WNOHANG, nullptr) == program) end_as(raw);
    if (::getppid() != plan.parent) ::syscall(SYS_kill, 0, SIGKILL);
    // Also a slice, so that nothing depends on a wake-up alone.
    timespec slice{1, 0};
    ::syscall(SYS_rt_sigtimedwait, &wake, nullptr, &slice, _NSIG / 8);
  }
}

}  // namespace vorlith_platform::group_guard
