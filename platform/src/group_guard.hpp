#pragma once
// Groups that must end with us, however we end (SIGKILL included).
//
// Where the keeper executable is installed beside the running program, one
// keeper process serves every such group: started once, it learns of each
// group over a pipe (from the child itself, before it executes anything,
// and of its end from us) and kills those still held when the pipe's last
// write end closes, which is when we have ended. A command then costs a
// spawn like any other and a write of a few bytes.
//
// Without it, each group gets a guard of its own: a fork of ours that leads
// the group, runs the program as its only child and kills the group when a
// parent-death signal tells it we are gone. Everything that guard does
// runs between a fork and an exec: only raw system calls.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vorlith_platform::group_guard {

// ------------------------------------------------------------------ keeper

// The keeper executable's file name, looked for beside the running program.
inline constexpr const char* kExecutableName = "vorlith-group-guard";

// The keeper's read end of the pipe.
inline constexpr int kKeeperDescriptor = 3;

// One notice on the pipe; a write of one is atomic.
struct Notice {
  std::int32_t started = 0;  // 1: the group started; 0: its leader was reaped
  std::int32_t group = 0;
};

// ------------------------------------------------------------ forked guard

// What tells a forked guard that we have ended. Blocked in the guard, so it
// only wakes it.
inline constexpr int kWakeSignal = 15;  // SIGTERM

struct ProgramPlan {
  pid_t parent = -1;                        // the process whose end ends the group
  const char* const* candidates = nullptr;  // tried in order, as posix_spawnp does
  std::size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report_fd = -1;  // the errno of a failed step is written here
};

[[noreturn]] void fail(int report_fd, int error);

// Unblocks every signal and executes the program.
[[noreturn]] void exec_program(const ProgramPlan& plan);

// Runs the program as the only child and waits, every signal blocked, for
// the program's end (and ends the same way) or for the parent's.
[[noreturn]] void guard(const ProgramPlan& plan);

// ------------------------------------------------------------------- tests

// While set, the keeper is not used and each group gets a forked guard.
void use_forked_guard_only(bool only);

// The keeper's pid, or -1 before one was started.
pid_t keeper_pid();

}  // namespace vorlith_platform::group_guard
