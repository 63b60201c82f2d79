/*
 * Runs one validation command as a child in its own session and turns its exit, output and
 * failures into a ValidationCheckResult. run_sandboxed_check picks the tool, builds the command
 * and hands it to run_check_command, which spawns it, waits on exit, output, cancellation and
 * deadline, and then kills the group, reaps the leader and empties the pipes, in that order. Both
 * pipes add to one byte count for the output cap, while a TailBuffer per pipe keeps only the last
 * bytes. A recorded error takes precedence over the wait status when finish_check_result builds
 * the result.
 */
#include "vorlith_validator/check_execution.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/io.hpp"
#include "platform/pipe_write.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_validator/pids_cgroup.hpp"
#include "vorlith_validator/process_group.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single poll. Nothing in the poll set wakes for the cancel flag, so this slice
// decides how soon a cancellation is noticed while the check is silent.
constexpr milliseconds kWaitSlice{10};
// How long the pipes may stay open once the group has been killed. A process that still holds a
// write end keeps the end of the stream from arriving.
constexpr milliseconds kFinalDrain{2000};
constexpr milliseconds kFinalDrainPoll{5};
constexpr std::size_t kReadChunk = 8192;
// The text also serves as a marker: the final drain compares error messages with it to tell the
// output cap from a failed read, so both must come from this constant.
constexpr std::string_view kCombinedOutputMessage = "combined output exceeded 1 MiB";

std::string errno_text(int error) {
  return vorlith_platform::describe_os_error(std::error_code(error, std::generic_category()));
}

std::uint64_t whole_ms(Clock::duration elapsed) {
  // A negative duration would turn into a huge number in the unsigned cast.
  if (elapsed <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(elapsed).count());
}

// How many tasks (threads included) the account runs now: the per-account
// process limit counts them all, so a check's bound is set above them.
std::uint64_t account_task_count(uid_t uid) {
  // Without /proc the count is 0, and the process limit built on it comes down to
  // kCheckMaxProcesses alone.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return 0;
  std::uint64_t tasks = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    std::string_view name = entry->d_name;
    // Processes are the entries named by digits only; names such as "self" or "meminfo" are passed
    // over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string dir = fmt::format("/proc/{}", name);
    struct stat info {};
    // A process may end between the listing and this call; it is then simply not counted.
    if (::stat(dir.c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Threads:")) continue;
      // Eight is the length of "Threads:", and strtoull skips the blank after it, so
      // "Threads:\t12" adds 12.
      tasks += std::strtoull(line.c_str() + 8, nullptr, 10);
      break;
    }
  }
  return tasks;
}

// Never above the limit the host itself has.
unsigned long long bounded_limit(int resource, std::uint64_t wanted) {
  rlimit current{};
  // With a hard limit of 300 a wanted 500 becomes 300 and a wanted 200 stays. If the limit is
  // infinite or cannot be read, the wanted value is used as it is.
  if (::getrlimit(static_cast<__rlimit_resource_t>(resource), &current) == 0 && current.rlim_max != RLIM_INFINITY)
    return std::min<unsigned long long>(wanted, current.rlim_max);
  return wanted;
}

std::vector<vorlith_platform::ResourceLimit> check_limits() {
  std::vector<vorlith_platform::ResourceLimit> limits{
      {RLIMIT_CORE, 0}, {RLIMIT_NOFILE, bounded_limit(RLIMIT_NOFILE, kCheckMaxOpenFiles)}};
  // An administrator ignores the process limit; its checks are bounded by
  // their control group instead.
  if (::geteuid() != 0) {
    // If the account already runs 240 tasks, the limit is 240 plus kCheckMaxProcesses. With
    // kCheckMaxProcesses alone, the tasks already running could use up the limit and the check's
    // first fork would fail.
    limits.push_back(
        {RLIMIT_NPROC, bounded_limit(RLIMIT_NPROC, account_task_count(::getuid()) + kCheckMaxProcesses)});
  }
  return limits;
}

// A null flag means the caller cannot cancel, and reads as not cancelled.
bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

std::string group_list(const std::vector<pid_t>& members) { return fmt::format("[{}]", fmt::join(members, ", ")); }

// The launcher exited with an error of its own and never reported the
// program's exit: the sandbox failed before the check ran. Without even
// the program's process it could not make the namespaces the sandbox is
// built from, which an administrator can refuse to unprivileged users.
std::optional<std::string> launcher_failure(int status_fd, int wait_status) {
  // There is nothing to judge without a status pipe, after exit code 0, or when a signal ended the
  // launcher.
  if (status_fd < 0 || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) == 0) return std::nullopt;
  // A few short lines, written before the launcher exited.
  std::string status;
  char buffer[4096];
  while (status.size() < kOutputTailBytes) {
    // The read end is non-blocking, so the loop stops at the end of the reports or when none are
    // waiting, even if some process still holds the write end.
    const ssize_t n = vorlith_platform::retry_eintr([&] { return ::read(status_fd, buffer, sizeof buffer); });
    if (n <= 0) break;
    status.append(buffer, static_cast<std::size_t>(n));
  }
  // This test has to come first: once an exit code was reported, the non-zero status belongs to
  // the program and is an ordinary failed check.
  if (status.find("\"exit-code\"") != std::string::npos) return std::nullopt;
  if (status.find("\"child-pid\"") == std::string::npos) return std::string(kSandboxNamespacesRefused);
  return std::string(kSandboxSetupFailed);
}

// Recognises the failure by its text. finish_check_result puts the message last in stderr on a
// line of its own, so the match must end the tail and begin it or follow a newline. The refusal of
// namespaces has a different message and does not match.
bool sandbox_setup_failed(const ValidationCheckResult& result) {
  if (result.status != ValidationCheckStatus::InfrastructureError || result.exit_code) return false;
  const std::string_view tail = result.stderr_tail;
  return tail.ends_with(kSandboxSetupFailed) &&
         (tail.size() == kSandboxSetupFailed.size() || tail[tail.size() - kSandboxSetupFailed.size() - 1] == '\n');
}

}  // namespace

// The ring has its full size from the start, filled with zeros; size_ says how many of its bytes
// are real output.
TailBuffer::TailBuffer() : ring_(kOutputTailBytes, '\0') {}

// Writes at the end of the kept bytes and moves start_ past whatever was overwritten. With a
// capacity of 8, start_ 0 and size_ 6, five new bytes go to 6, 7, 0, 1 and 2; the total of 11 is 3
// too many, so start_ becomes 3 and size_ 8.
void TailBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t capacity = ring_.size();
  if (size_ + bytes.size() > capacity) dropped = true;
  // A piece that fills the ring by itself replaces everything. The code below relies on shorter
  // pieces, which wrap at most once.
  if (bytes.size() >= capacity) {
    ring_.assign(bytes.substr(bytes.size() - capacity));
    start_ = 0;
    size_ = capacity;
    return;
  }
  std::size_t at = (start_ + size_) % capacity;
  const std::size_t first = std::min(bytes.size(), capacity - at);
  std::copy_n(bytes.data(), first, ring_.data() + at);
  std::copy_n(bytes.data() + first, bytes.size() - first, ring_.data());
  const std::size_t total = size_ + bytes.size();
  if (total > capacity) {
    start_ = (start_ + (total - capacity)) % capacity;
    size_ = capacity;
  } else {
    size_ = total;
  }
}

std::string TailBuffer::bytes() const {
  // Puts the two parts back in order: with capacity 8, start_ 3 and size_ 8, five bytes come from
  // index 3 on and three from index 0.
  const std::size_t first = std::min(size_, ring_.size() - start_);
  std::string out = ring_.substr(start_, first);
  out.append(ring_, 0, size_ - first);
  return out;
}

// Reads until the pipe is empty, ended, broken or over the cap, so `fd` must be non-blocking or
// the last read would wait for more output. `ended` is set at the end of the stream and on a read
// error, which tells callers to stop reading. It is not set when the cap is passed, since the pipe
// can still be read.
std::expected<void, std::string> drain_validation_output(int fd, TailBuffer& tail, std::uint64_t& combined) {
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == EINTR) continue;
      int error = errno;
      tail.dropped = true;
      tail.ended = true;
      return std::unexpected(fmt::format("failed draining validation output: {}", errno_text(error)));
    }
    if (n == 0) {
      tail.ended = true;
      return {};
    }
    const auto count = static_cast<std::uint64_t>(n);
    // Sticks at the maximum instead of wrapping, as a wrapped count would fall below the cap
    // again.
    combined = combined > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                             : combined + count;
    // Appended before the cap is tested, so the piece that crosses it still reaches the tail.
    tail.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (combined > kCombinedOutputLimit) return std::unexpected(std::string(kCombinedOutputMessage));
  }
}

// Keeps the last kOutputTailBytes and reports whether anything was cut. A UTF-8 continuation byte
// has the form 10xxxxxx; if the cut falls after the first byte of a three-byte character, its
// other two bytes are skipped too, so the text starts on a whole character.
std::pair<std::string, bool> output_tail(std::string text) {
  if (text.size() <= kOutputTailBytes) return {std::move(text), false};
  std::size_t from = text.size() - kOutputTailBytes;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return {text.substr(from), true};
}

// The status comes from `error` if there is one, otherwise from the wait status; with neither, the
// wait itself counts as failed.
ValidationCheckResult finish_check_result(const ValidationCheck& check, std::uint64_t duration_ms,
                                          std::optional<int> wait_status, const std::optional<CheckError>& error,
                                          const TailBuffer& out, const TailBuffer& err) {
  ValidationCheckResult result;
  result.check_id = check.id;
  std::optional<std::string> message;
  if (error) {
    result.status = error->status;
    message = error->message;
  } else if (wait_status) {
    const int w = *wait_status;
    // Low seven bits of zero mean a normal exit, with the code in the next byte: 0x0100 gives exit
    // code 1. Death by signal 9 gives 9, which leaves exit_code empty and still counts as Failed.
    if ((w & 0x7f) == 0) result.exit_code = (w >> 8) & 0xff;
    result.status = w == 0 ? ValidationCheckStatus::Passed : ValidationCheckStatus::Failed;
  } else {
    result.status = ValidationCheckStatus::InfrastructureError;
    message = "final wait failed";
  }

  // Decoding can lengthen the text, since a replacement character takes three bytes where the bad
  // byte took one. The limit is therefore applied again afterwards.
  auto [stdout_tail, stdout_cut] = output_tail(vorlith_core::utf8::decode_lossy(out.bytes()));
  result.stdout_tail = std::move(stdout_tail);
  result.stdout_truncated = out.dropped || stdout_cut;

  std::string stderr_bytes = err.bytes();
  // The message goes last because the cut takes bytes from the front, and because
  // sandbox_setup_failed looks for it at the end.
  if (message) {
    stderr_bytes += '\n';
    stderr_bytes += *message;
  }
  const bool over = stderr_bytes.size() > kOutputTailBytes;
  auto [stderr_tail, stderr_cut] = output_tail(vorlith_core::utf8::decode_lossy(stderr_bytes));
  result.stderr_tail = std::move(stderr_tail);
  result.stderr_truncated = err.dropped || stderr_cut || over;

  const bool ran_out = result.status == ValidationCheckStatus::Passed || result.status == ValidationCheckStatus::Failed;
  // An exit noticed at 1003 ms under a timeout of 1000 ms is reported as 1000, so a check that
  // finished never seems to have overrun. Timeouts and infrastructure errors keep the measured
  // time.
  result.duration_ms = ran_out ? std::min(duration_ms, check.timeout_ms) : duration_ms;
  return result;
}

// With both tails empty, stderr_tail is just a newline followed by the message.
ValidationCheckResult check_error_result(const ValidationCheck& check, std::uint64_t duration_ms,
                                         ValidationCheckStatus status, std::string message) {
  const TailBuffer none;
  return finish_check_result(check, duration_ms, std::nullopt, CheckError{status, std::move(message)}, none, none);
}

// Failures up to the wait loop return at once through `infrastructure`, with the group cleaned up
// first if the child already runs. From the loop on they are stored in `error` instead, so that
// killing, reaping and draining still take place.
ValidationCheckResult run_check_command(const ValidationCheck& check, const CheckCommand& command,
                                        Clock::time_point start, Clock::time_point deadline,
                                        const CancelFlag& cancel) {
  const auto infrastructure = [&](std::string message) {
    return check_error_result(check, whole_ms(Clock::now() - start), ValidationCheckStatus::InfrastructureError,
                              std::move(message));
  };
  // Directories the launcher made to cover them go again, whatever happens.
  struct RemoveCovered {
    const std::vector<std::string>& paths;
    // rmdir removes empty directories only, so one that has gained contents stays. The struct
    // holds a reference, so `command` must outlive this call's scope.
    ~RemoveCovered() {
      for (const auto& path : paths) ::rmdir(path.c_str());
    }
  } remove_covered{command.covered_absent};

  std::optional<PidsCgroup> cgroup;
  if (::geteuid() == 0) {
    if (auto made = PidsCgroup::create(kCheckMaxProcesses)) cgroup = std::move(*made);
  }

  // Ours stays open across the run: the launcher's reports are read once it
  // has been reaped.
  vorlith_platform::UniqueFd status_read, status_write;
  if (command.launcher_status_fd >= 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return infrastructure(fmt::format("sandbox launch failed: {}", errno_text(errno)));
    status_read.reset(ends[0]);
    status_write.reset(ends[1]);
    if (auto failed = vorlith_platform::set_nonblocking(status_read.get()))
      return infrastructure(fmt::format("sandbox launch failed: {}", vorlith_platform::describe_os_error(failed)));
  }

  vorlith_platform::ProcessSpec spec;
  spec.program = command.program;
  spec.argv = command.argv;
  spec.env = command.env;
  spec.cwd = command.cwd;
  spec.new_process_group = false;
  spec.new_session = true;
  spec.limits = check_limits();
  spec.join_cgroup_fd = cgroup ? cgroup->procs_fd() : -1;
  if (status_write) spec.passed_descriptors = {{status_write.get(), command.launcher_status_fd}};
  auto spawned = vorlith_platform::spawn_process(
      spec, {.in = vorlith_platform::Stdio::Null, .out = vorlith_platform::Stdio::Pipe,
             .err = vorlith_platform::Stdio::Pipe});
  // Our copy of the write end has to go, or reading the reports would never reach their end.
  status_write.reset();
  if (!spawned)
    return infrastructure(fmt::format("sandbox launch failed: {}", vorlith_platform::describe_os_error(spawned.error())));

  // Process and control group travel together, so that both can pass to the reaper if the group
  // cannot be killed.
  ValidatorChild child{std::move(*spawned), std::nullopt, std::move(cgroup)};
  // A new session makes the child the leader of a group numbered by its own pid, so this one
  // number serves for both.
  const pid_t group = child.process.pid();
  vorlith_platform::UniqueFd out_fd = std::move(child.process.stdout_fd());
  vorlith_platform::UniqueFd err_fd = std::move(child.process.stderr_fd());

  // drain_validation_output stops only when a read would block, so both pipes must be non-blocking
  // before the first drain.
  for (int fd : {out_fd.get(), err_fd.get()}) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
      return infrastructure(fmt::format("failed to make pipe nonblocking; {}", cleanup_validator_group(child, group)));
  }

  std::optional<Clock::time_point> exit_time;
  vorlith_platform::UniqueFd exit_fd = child.process.exit_descriptor();
  if (!exit_fd) {
    const int error = errno;
    // The child is already gone: that counts as its exit, and the wait loop is skipped.
    if (error == ESRCH) {
      exit_time = Clock::now();
    } else {
      auto message = errno_text(error);
      return infrastructure(
          fmt::format("register NOTE_EXIT failed: {}; {}", message, cleanup_validator_group(child, group)));
    }
  }

  TailBuffer out, err;
  std::uint64_t combined = 0;
  std::optional<CheckError> error;
  // Reads stdout first; if that fails, stderr is left for the next call. Both add to `combined`,
  // so the cap holds for their sum.
  auto drain_both = [&]() -> std::expected<void, std::string> {
    if (!out.ended) {
      if (auto drained = drain_validation_output(out_fd.get(), out, combined); !drained) return drained;
    }
    if (!err.ended) return drain_validation_output(err_fd.get(), err, combined);
    return {};
  };

  if (exit_time) {
    if (auto drained = drain_both(); !drained) error = CheckError{ValidationCheckStatus::InfrastructureError, drained.error()};
  } else {
    for (;;) {
      if (auto drained = drain_both(); !drained) {
        error = CheckError{ValidationCheckStatus::InfrastructureError, drained.error()};
        break;
      }
      // Tested before the deadline, so a check that is both cancelled and late is reported as
      // cancelled.
      if (cancelled(cancel)) {
        error = CheckError{ValidationCheckStatus::InfrastructureError, "validation cancelled"};
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        error = CheckError{ValidationCheckStatus::TimedOut, "validation check timed out"};
        break;
      }
      // The exit, or output to read, whichever comes first.
      pollfd watched[3] = {{exit_fd.get(), POLLIN, 0},
                           {out.ended ? -1 : out_fd.get(), POLLIN, 0},
                           {err.ended ? -1 : err_fd.get(), POLLIN, 0}};
      // Rounded up, so that the last 0.4 ms become a wait of 1 ms and not a busy loop of zero
      // timeouts.
      const auto left = std::chrono::ceil<milliseconds>(deadline - now);
      // poll ignores negative descriptors. A pipe that has ended is entered as -1, as its hang-up
      // would otherwise wake every call.
      const int rc = ::poll(watched, 3, static_cast<int>(std::min(left, kWaitSlice).count()));
      if (rc < 0 && errno != EINTR) {
        error = CheckError{ValidationCheckStatus::InfrastructureError, "kqueue wait failed"};
        break;
      }
      if (rc > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        exit_time = Clock::now();
        break;
      }
      if (combined > kCombinedOutputLimit) {
        error = CheckError{ValidationCheckStatus::InfrastructureError, std::string(kCombinedOutputMessage)};
        break;
      }
    }
  }

  std::optional<int> wait_status;
  // Done after a normal exit too, since background processes left in the group could hold the
  // pipes open. The leader is reaped only afterwards: until then its pid, and so the group's
  // number, cannot be given to anyone else.
  if (auto killed = kill_validator_group(group, exit_time.has_value(), &child); !killed) {
    error = CheckError{ValidationCheckStatus::InfrastructureError, fmt::format("group cleanup failed: {}", killed.error())};
    hand_over_to_reaper(std::move(child), group, true);
  } else if (auto reaped = reap_validator_leader(child, group)) {
    wait_status = *reaped;
  } else {
    error = CheckError{ValidationCheckStatus::InfrastructureError, reaped.error()};
  }

  for (auto end = Clock::now() + kFinalDrain; !(out.ended && err.ended);) {
    if (auto drained = drain_both(); !drained) {
      error = CheckError{ValidationCheckStatus::InfrastructureError, drained.error()};
      // Past the cap every read fails again; what the pipes still hold is
      // read to their end (and only the tails kept), or a check stopped
      // for its output would always look as if its pipes were held.
      if (drained.error() != kCombinedOutputMessage) break;
      continue;
    }
    if ((out.ended && err.ended) || Clock::now() >= end) break;
    std::this_thread::sleep_for(kFinalDrainPoll);
  }
  if (!(out.ended && err.ended)) {
    auto members = snapshot_validator_group(group);
    error = CheckError{ValidationCheckStatus::InfrastructureError,
                       fmt::format("output pipe held after cleanup; surviving anchored group: {}",
                                   members ? group_list(*members) : std::string("[]"))};
  }

  // Looked at only if nothing else went wrong, and after the reap, when the launcher has written
  // all it will. It turns what would read as a failed check into an infrastructure error.
  if (!error && wait_status) {
    if (auto failed = launcher_failure(status_read.get(), *wait_status))
      error = CheckError{ValidationCheckStatus::InfrastructureError, std::move(*failed)};
  }

  // Counted up to the exit seen above, so killing and draining add nothing. With no exit seen, as
  // after a timeout, the cleanup time is included.
  const std::uint64_t duration = whole_ms(exit_time.value_or(Clock::now()) - start);
  exit_fd.reset();
  out_fd.reset();
  err_fd.reset();
  // Still ours when it was not handed to the reaper: the group is gone.
  if (child.cgroup) child.cgroup->remove();
  return finish_check_result(check, duration, wait_status, error, out, err);
}

// Both attempts share `start` and `deadline`: the second gets only the time that is left, and its
// duration includes the first.
ValidationCheckResult run_sandboxed_check(const PreparedValidation& prepared, const ValidationCheck& check,
                                          Clock::time_point start, Clock::time_point deadline,
                                          const CancelFlag& cancel) {
  auto tool = choose_validator_tool(prepared, check.program);
  if (!tool) return check_error_result(check, 0, ValidationCheckStatus::InfrastructureError, tool.error());
  auto placeholder = create_validator_placeholder(prepared);
  if (!placeholder)
    return check_error_result(check, whole_ms(Clock::now() - start), ValidationCheckStatus::InfrastructureError,
                              placeholder.error());
  const auto parameters = validator_sandbox_parameters(prepared, *placeholder);
  const auto command = build_check_command(prepared, parameters, *tool, check.args);
  if (cancelled(cancel))
    return check_error_result(check, 0, ValidationCheckStatus::InfrastructureError, "validation cancelled before spawn");
  auto result = run_check_command(check, command, start, deadline, cancel);
  // The launcher binds single files (the user and group lists, the loader's
  // cache), and a package manager or useradd replaces one by renaming a new
  // file over it: caught between its bind and its read-only remount, the
  // launcher stops before the program runs. Nothing of the check ran, so it
  // is tried once more; a root that cannot be mounted fails both times.
  if (sandbox_setup_failed(result) && !cancelled(cancel) && Clock::now() < deadline) {
    test_seams::reached(test_seams::Point::SandboxSetupFailed, check.id);
    result = run_check_command(check, command, start, deadline, cancel);
  }
  return result;
}

}  // namespace vorlith_validator
