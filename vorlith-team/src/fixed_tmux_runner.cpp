// Running the pinned tmux: identities proven again, no shell, a cleared
// environment, a process group of its own, both outputs read by bounded
// reader threads, a deadline and a cancel flag, and the whole group killed
// before the run returns.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "failure_text.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "platform/thread_beside.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_team::discovery {
namespace {

using namespace std::chrono_literals;

// How long the run goes without looking at its cancel flag, the readers'
// byte limit and the deadline while tmux is still running.
constexpr auto kExitPollInterval = 2ms;
constexpr std::size_t kReadChunk = 16384;

// What one reader hands back. Shared with the reader thread, which may
// outlive the run when observing or reaping the process failed.
struct ReaderResult {
  std::string bytes;
  bool over_limit = false;
  // The deadline passed while the pipe was still open.
  bool expired = false;
  std::optional<std::string> error;
};

enum class PipeWait { Readable, GivenUp, Expired };

// Whether the pipe has something to read (data or its end) before the run
// gives the reader up or the run's deadline passes. The end of the pipe
// need not come with tmux's exit: whoever else holds its write end holds
// it open. A server started outside the client's group (so out of reach
// of the group kill) can have inherited it, and a hung server never takes
// the descriptors the client hands it in a message.
PipeWait wait_readable(int pipe, int give_up, Clock::time_point deadline) {
  std::array<pollfd, 2> fds{pollfd{pipe, POLLIN, 0}, pollfd{give_up, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return PipeWait::Readable;  // the read reports what is wrong
    }
    if (fds[0].revents != 0) return PipeWait::Readable;
    if (fds[1].revents != 0) return PipeWait::GivenUp;
    if (Clock::now() >= deadline) return PipeWait::Expired;
  }
}

// Reads until the end of the pipe or limit + 1 bytes, then closes the pipe
// so that a tmux still writing gets a broken pipe.
void read_bounded_output(UniqueFd pipe, std::size_t limit, ReaderResult& result, std::atomic<bool>& over_limit,
                         int give_up, Clock::time_point deadline) {
  std::array<char, kReadChunk> chunk;
  while (result.bytes.size() <= limit) {
    auto wait = wait_readable(pipe.get(), give_up, deadline);
    if (wait == PipeWait::GivenUp) break;
    if (wait == PipeWait::Expired) {
      result.expired = true;
      break;
    }
    std::size_t want = std::min(chunk.size(), limit + 1 - result.bytes.size());
    auto got = vorlith_platform::read_some(pipe.get(), std::span<char>(chunk.data(), want));
    if (!got) {
      result.error = with_os_error("read bounded tmux output", got.error());
      return;
    }
    if (*got == 0) break;
    result.bytes.append(chunk.data(), *got);
  }
  pipe.reset();
  if (result.bytes.size() > limit) {
    result.over_limit = true;
    over_limit.store(true, std::memory_order_seq_cst);
  }
}

struct Reader {
  std::shared_ptr<ReaderResult> result = std::make_shared<ReaderResult>();
  vorlith_platform::ThreadHandle thread;
};

std::expected<Reader, std::error_code> start_reader(std::string name, UniqueFd pipe, std::size_t limit,
                                                    const std::shared_ptr<std::atomic<bool>>& over_limit,
                                                    const std::shared_ptr<const UniqueFd>& give_up,
                                                    Clock::time_point deadline) {
  Reader reader;
  auto shared_pipe = std::make_shared<UniqueFd>(std::move(pipe));
  // Started on the run's own processor, which the run leaves to it while it
  // waits for tmux: placed elsewhere on a busy machine, a reader can wait
  // milliseconds for its first turn, and the run for the reader.
  auto started = vorlith_platform::spawn_named_thread_beside_caller(
      std::move(name),
      [shared_pipe, limit, result = reader.result, over_limit, give_up, deadline] {
        read_bounded_output(std::move(*shared_pipe), limit, *result, *over_limit, give_up->get(), deadline);
      },
      [](std::string_view, std::string_view) {});  // the run reports a reader that threw
  if (!started) return std::unexpected(started.error());
  reader.thread = std::move(*started);
  return reader;
}

// The reader's failure text, if any, once it has finished.
std::optional<std::string> join_reader(Reader& reader, std::string_view panicked) {
  reader.thread.join();
  if (reader.thread.panicked()) return std::string(panicked);
  return reader.result->error;
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

std::expected<void, std::string> revalidate_tmpdir(const PinnedTmuxTmpdir& pinned) {
  struct stat by_path {};
  if (::stat(pinned.path.c_str(), &by_path) != 0)
    return std::unexpected(with_os_error("revalidate TMUX_TMPDIR", errno));
  struct stat by_fd {};
  if (!pinned.descriptor || ::fstat(pinned.descriptor->get(), &by_fd) != 0)
    return std::unexpected(with_os_error("inspect pinned TMUX_TMPDIR", pinned.descriptor ? errno : EBADF));
  auto same = [&](const struct stat& st) {
    return static_cast<std::int64_t>(st.st_dev) == pinned.device &&
           static_cast<std::uint64_t>(st.st_ino) == pinned.inode;
  };
  if (!S_ISDIR(by_path.st_mode) || !same(by_path) || !same(by_fd) ||
      (static_cast<std::uint32_t>(by_path.st_mode) & 047777) != pinned.mode ||
      static_cast<std::uint32_t>(by_fd.st_mode) != pinned.mode)
    return std::unexpected(std::string("TMUX_TMPDIR directory identity changed"));
  return {};
}

std::expected<void, std::string> revalidate_executable(const FixedTmux& tmux) {
  struct stat st {};
  if (::lstat(tmux.executable_path.c_str(), &st) != 0)
    return std::unexpected(with_os_error("revalidate fixed tmux executable", errno));
  auto mode = static_cast<std::uint32_t>(st.st_mode);
  if (!S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_dev) != tmux.executable_device ||
      static_cast<std::uint64_t>(st.st_ino) != tmux.executable_inode || (mode & 0107777) != tmux.executable_mode ||
      (mode & 0111) == 0 || (mode & 022) != 0)
    return std::unexpected(std::string("fixed tmux executable identity changed"));
  return {};
}

// SIGKILL to the group and then to the process; either may find nothing
// left to signal.
void kill_group_and_process(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
}

// Until the process behind `exit_fd` exits, one poll interval passes or the
// deadline comes, whichever is first.
void wait_for_exit(const UniqueFd& exit_fd, Clock::time_point deadline) {
  const auto until = std::min(Clock::now() + kExitPollInterval, deadline);
  if (!exit_fd) {
    std::this_thread::sleep_until(until);
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd exited{exit_fd.get(), POLLIN, 0};
  // An interrupted or failed poll only brings the next look sooner.
  (void)::poll(&exited, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
}

}  // namespace

std::expected<void, std::string> check_operation(const DiscoverySupervision& supervision, std::string_view label) {
  if (cancelled(supervision.cancel)) return std::unexpected(fmt::format("{} cancelled", label));
  if (Clock::now() >= supervision.deadline) return std::unexpected(fmt::format("{} deadline exceeded", label));
  return {};
}

std::expected<FixedTmuxOutput, std::string> run_fixed_tmux(const FixedTmux& tmux, std::string_view home_path,
                                                           const std::vector<std::string>& args,
                                                           Clock::time_point deadline, const CancelFlag& cancel) {
  if (tmux.tmpdir)
    if (auto ok = revalidate_tmpdir(*tmux.tmpdir); !ok) return std::unexpected(ok.error());
  if (auto ok = revalidate_executable(tmux); !ok) return std::unexpected(ok.error());
  if (Clock::now() >= deadline) return std::unexpected(std::string("tmux discovery deadline exceeded"));

  vorlith_platform::ProcessSpec launch;
  launch.program = tmux.executable_path;
  launch.argv.reserve(args.size() + 1);
  launch.argv.push_back(tmux.executable_path);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  std::vector<std::string> env{fmt::format("HOME={}", home_path), "LC_ALL=C"};
  if (tmux.tmpdir) env.push_back("TMUX_TMPDIR=" + tmux.tmpdir->path);
  launch.env = std::move(env);
  launch.new_process_group = true;
  auto child = vorlith_platform::spawn_process(
      launch, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Pipe});
  if (!child) return std::unexpected(with_os_error("spawn fixed tmux executable", child.error()));
  if (!child->stdout_fd()) return std::unexpected(std::string("tmux stdout pipe is unavailable"));
  if (!child->stderr_fd()) return std::unexpected(std::string("tmux stderr pipe is unavailable"));
  const pid_t pid = child->pid();

  auto over_limit = std::make_shared<std::atomic<bool>>(false);
  // Signalled once a stopped run has been reaped: its output no longer
  // matters, and the readers must not wait on a pipe someone else holds.
  auto give_up = std::make_shared<const UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  if (!*give_up) return std::unexpected(with_os_error("create tmux reader stop signal", errno));
  // The readers keep to the run's deadline whichever way tmux ends.
  auto out =
      start_reader("tmux-stdout", std::move(child->stdout_fd()), kTmuxStdoutLimit, over_limit, give_up, deadline);
  if (!out) return std::unexpected(with_os_error("spawn tmux stdout reader", out.error()));
  auto err =
      start_reader("tmux-stderr", std::move(child->stderr_fd()), kTmuxStderrLimit, over_limit, give_up, deadline);
  if (!err) return std::unexpected(with_os_error("spawn tmux stderr reader", err.error()));
  // On a failed start the child handle kills and reaps the group, which
  // ends the pipe the started reader is on.

  // Readable once tmux exits, so a run that ends is noticed at once rather
  // than at the next look; without process descriptors the run only looks
  // again after each interval.
  const UniqueFd exit_fd = child->exit_descriptor();
  int status = 0;
  bool timed_out = false;
  for (;;) {
    if (over_limit->load(std::memory_order_seq_cst) || cancelled(cancel) || Clock::now() >= deadline) {
      timed_out = Clock::now() >= deadline;
      kill_group_and_process(pid);
      auto reaped = child->reap_raw();
      if (!reaped) return std::unexpected(with_os_error("reap fixed tmux process", reaped.error()));
      status = *reaped;
      (void)::eventfd_write(give_up->get(), 1);
      break;
    }
    auto exited = child->check_exited();
    if (!exited) return std::unexpected(with_os_error("observe fixed tmux process", exited.error()));
    if (*exited) {
      // Still unreaped, so the group id cannot have been reused: anything
      // tmux left running in its group goes with it.
      (void)::kill(-pid, SIGKILL);
      auto reaped = child->reap_raw();
      if (!reaped) return std::unexpected(with_os_error("reap fixed tmux process", reaped.error()));
      status = *reaped;
      break;
    }
    wait_for_exit(exit_fd, deadline);
  }

  if (auto failed = join_reader(*out, "tmux stdout reader panicked")) return std::unexpected(std::move(*failed));
  if (auto failed = join_reader(*err, "tmux stderr reader panicked")) return std::unexpected(std::move(*failed));

  // An output still open at the deadline times the run out too, even
  // after tmux itself exited.
  if (out->result->expired || err->result->expired) timed_out = true;
  if (cancelled(cancel)) return std::unexpected(std::string("tmux operation cancelled"));
  if (timed_out) return std::unexpected(std::string("tmux discovery deadline exceeded"));
  if (out->result->over_limit || err->result->over_limit)
    return std::unexpected(std::string("tmux output exceeds the configured byte limit"));
  return FixedTmuxOutput{std::move(out->result->bytes), status};
}

}  // namespace vorlith_team::discovery
