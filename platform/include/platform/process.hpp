#pragma once
// Starting other programs. Everything the child needs (argument and
// environment arrays, descriptor plan, the places a bare name is looked for)
// is prepared before the child is made, so nothing unsafe happens between
// the fork and the exec and the parent's own environment is never changed.
// Children are made with posix_spawn, except those that must die with us
// and have no keeper to see to it: posix_spawn has no step before the exec
// where the child could ask for that, so they are forked and take the same
// steps themselves.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vorlith_platform {

// One resource limit the child sets on itself before it runs the program
// (soft and hard alike).
struct ResourceLimit {
  int resource = 0;  // RLIMIT_*
  unsigned long long value = 0;
};

struct ProcessSpec {
  // An absolute path, or with `search_path` a bare name looked up in this
  // process's PATH (not in `env`).
  std::string program{};
  // argv[0] included.
  std::vector<std::string> argv{};
  // "K=V" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::string> cwd{};
  // An open directory the child changes into instead (after `cwd`), so
  // that a directory checked by descriptor is the one the program runs in,
  // whatever its path names by then. The caller keeps it open until
  // spawn_process returns.
  int cwd_fd = -1;
  bool search_path = false;
  // The child leads a new process group, so it and everything it starts
  // can be signalled together.
  bool new_process_group = true;
  // The child leads a new session (and so a new group).
  bool new_session = false;
  // With `new_session`: this terminal (a PTY slave) is opened as fds 0, 1
  // and 2 and becomes the session's controlling terminal; the StdioSpec is
  // then not used.
  std::optional<std::string> controlling_tty{};
  // When non-zero, the signal the child gets as soon as this process ends,
  // however it ends (SIGKILL included): for a helper that is of no use
  // without us and would otherwise be left running. The kernel sends it
  // when the thread that spawned the child ends, so only a thread that
  // outlives the child may spawn one. A child that is meant to outlive us
  // (a terminal handed on to the next run) must not have it.
  int parent_death_signal = 0;
  // The child's whole process group ends when this process ends, however it
  // ends (SIGKILL included), with whatever the program left running in the
  // group, until the child is reaped. A keeper process started once beside
  // us (the group guard executable, when it is installed next to the
  // running program) holds the group and kills it when we are gone: the
  // child announces its group to the keeper before it executes the
  // program, borrowing our memory until then rather than copying it; where
  // there is none, a forked guard leads the group, runs the program as its
  // only child and ends as the program ends (its exit code, or its signal),
  // so that either way waiting for the child is waiting for the program and
  // signalling the group reaches it. Needs `new_process_group`, and neither
  // `new_session` nor `parent_death_signal`. Unlike `parent_death_signal`,
  // the end of the spawning thread alone changes nothing.
  bool group_dies_with_us = false;
  // Set by the child on itself after it has its session or group and
  // before the program runs, so nothing the program starts escapes them.
  std::vector<ResourceLimit> limits{};
  // An open "cgroup.procs" (or "tasks") file of a control group the child
  // moves itself into before the program runs; the caller keeps it open
  // until spawn_process returns.
  int join_cgroup_fd = -1;
  // Descriptors of ours the child gets under the numbers given (3 or
  // above), open across the exec: a pipe a program is told to report on.
  // Pairs of {ours, the child's number}; the caller keeps ours open until
  // spawn_process returns.
  std::vector<std::pair<int, int>> passed_descriptors{};
};

// Descriptor: the child gets a copy of an open descriptor of ours (a file
// its output goes straight into), named in the matching *_fd field; ours
// stays open, the caller's to close.
enum class Stdio { Inherit, Null, Pipe, Descriptor };

struct StdioSpec {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

class ChildProcess;
std::expected<ChildProcess, std::error_code> spawn_process(const ProcessSpec& launch, StdioSpec stdio = {});

// A started child. Move-only. A child that is dropped without having been
// reaped is killed (SIGKILL to its group) and reaped, so none outlives its
// owner as a zombie or a stray.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for; empty otherwise.
  UniqueFd& stdin_fd() { return stdin_; }
  UniqueFd& stdout_fd() { return stdout_; }
  UniqueFd& stderr_fd() { return stderr_; }

  // True once the child has exited, without reaping it: its pid stays
  // reserved and wait() still returns the status.
  bool has_exited();
  // The same question with its failure reported instead of guessed at (a
  // child reaped elsewhere is ECHILD here).
  std::expected<bool, std::error_code> check_exited();
  // A new descriptor that turns readable once the child has exited, for
  // polling beside its pipes; empty when the system offers none or the
  // child has been reaped.
  UniqueFd exit_descriptor() const;
  // To the whole process group when the child leads one, else to the pid.
  // Does nothing once the child has been reaped.
  std::error_code kill(int signal);
  // Reaps: the exit code, or -signal; nullopt when the deadline passed first.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
  // Reaps without bound: the exit code, or -signal.
  int wait();
  // Reaps without bound and gives the raw wait status (as waitpid reports
  // it), or the error of the wait. Once reaped, the kept raw status.
  std::expected<int, std::error_code> reap_raw();
  // Lets go of the child without signalling or reaping it: it keeps running
  // after this handle is gone (a terminal handed to a later host run).
  void disown() noexcept;

 private:
  friend std::expected<ChildProcess, std::error_code> spawn_process(const ProcessSpec&, StdioSpec);
  void record_status(int raw_status);
  void mark_reaped();
  void destroy() noexcept;

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool kept_ = false;  // its group is held by the group keeper
  bool reaped_ = false;
  int status_ = 0;
  int raw_status_ = 0;
  UniqueFd stdin_, stdout_, stderr_;
};

enum class OutputStream { Stdout, Stderr };

struct RunLimits {
  // milliseconds::max() (or any span past the clock's end) means no limit.
  std::chrono::milliseconds timeout{10'000};
  // Output beyond a cap is read and thrown away, so the child never blocks
  // on a full pipe.
  std::size_t max_stdout = 1 << 20;
  std::size_t max_stderr = 1 << 20;
  // Written to the child's standard input, which is then closed; without
  // it the child reads /dev/null.
  std::optional<std::string> stdin_data{};
  // Read at least every kCancelSlice; once set, the group and then the child
  // itself are killed with SIGKILL and reaped. The flag must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // Sees every chunk read, also the bytes beyond a cap, so a caller can
  // measure the whole output while keeping only a bounded prefix.
  std::function<void(OutputStream, std::string_view)> on_output{};
  // When set, the run ends with the child itself: once it has exited, its
  // outputs are read for at most this long more (others it started may
  // hold them open), then the rest of its process group is killed and the
  // child's own status is the result. Without it, the run waits for both
  // outputs to end, and what is left in the group after the child exits
  // runs on.
  std::optional<std::chrono::milliseconds> exit_grace{};
  // When set, a run that is cancelled or runs out of time first sends its
  // group SIGTERM and gives the child this long to exit (a program that
  // holds lock files can remove them) before the SIGKILL.
  std::optional<std::chrono::milliseconds> stop_grace{};
};

// How late a set cancel flag may be noticed.
inline constexpr std::chrono::milliseconds kCancelSlice{100};

struct RunResult {
  int status = 0;  // exit code, or -signal
  bool timed_out = false;
  bool cancelled = false;
  std::string out{}, err{};
  bool out_truncated = false, err_truncated = false;
};

// Runs the program to completion. When the timeout passes first (or the
// cancel flag is set) the whole process group is killed with SIGKILL (after
// the stop grace, when one is given) and
// reaped, and the result says timed_out (cancelled) with whatever output had
// arrived. Nothing of the run outlives the call: a process that left the
// group and still holds the pipes only loses them.
std::expected<RunResult, std::error_code> run_process(const ProcessSpec& launch, const RunLimits& limits = {});

}  // namespace vorlith_platform
