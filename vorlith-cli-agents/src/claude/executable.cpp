// Claude Code's executable: picked at handshake from four fixed places and
// pinned by identity; every run re-checks that identity, clears the
// environment and bounds the child by the deadline, the cancel flag and one
// output budget for both pipes, polled without ever blocking on them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <thread>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_cli_agents/claude.hpp"

namespace vorlith_cli_agents::claude {
namespace {

using K = ClaudeHostErrorKind;
using namespace std::chrono_literals;

constexpr auto kPass = 5ms;
constexpr auto kGrace = 100ms;
constexpr std::size_t kPiece = 4096;

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Pipe {
  int fd = -1;
  std::string* into = nullptr;
  bool eof = false;
};

// Reads what the pipe has now. Bytes that would take the two pipes past
// the budget are not kept and record the output limit.
std::optional<K> drain(Pipe& pipe, std::size_t& kept) {
  std::array<char, kPiece> piece;
  while (!pipe.eof) {
    auto n = vorlith_platform::read_some(pipe.fd, piece);
    if (!n) {
      if (n.error() == std::errc::resource_unavailable_try_again) return std::nullopt;
      return K::Failed;
    }
    if (*n == 0) {
      pipe.eof = true;
      break;
    }
    if (kept + *n > kRunOutputLimit) return K::OutputLimit;
    pipe.into->append(piece.data(), *n);
    kept += *n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClaudeExecutable> find_claude_executable(std::string_view home_path) {
  std::string home(home_path);
  const std::array<std::string, 4> candidates = {home + "/.local/bin/claude", home + "/.claude/local/claude",
                                                 "/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
  for (const auto& candidate : candidates) {
    auto path = canonical(candidate);
    if (!path) continue;
    auto fd = open_regular_file_nofollow(*path);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || (st.st_mode & 022) != 0) continue;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) continue;
    return ClaudeExecutable{std::move(*path), file_identity_of(st)};
  }
  return std::nullopt;
}

Result<RunResult> claude_command_env(const ClaudeExecutable& executable, std::string_view home_path,
                                     const std::vector<std::string>& args, Clock::time_point deadline,
                                     const std::atomic<bool>& cancel) {
  auto expired = [&] { return cancel.load(std::memory_order_acquire) || Clock::now() >= deadline; };
  if (expired()) return std::unexpected(K::Deadline);
  {
    auto fd = open_regular_file_nofollow(executable.canonical_path);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || file_identity_of(st) != executable.identity)
      return std::unexpected(K::Unavailable);
  }

  vorlith_platform::ProcessSpec spec;
  spec.program = executable.canonical_path;
  spec.argv.push_back(executable.canonical_path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::vector<std::string>{"HOME=" + std::string(home_path), std::string("PATH=") + kRunPath,
                                      "TERM=dumb", "NO_COLOR=1"};
  spec.new_process_group = true;
  auto spawned = vorlith_platform::spawn_process(spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe,
                                                        vorlith_platform::Stdio::Pipe});
  if (!spawned) return std::unexpected(K::Unavailable);
  auto& child = *spawned;
  if (!set_nonblocking(child.stdout_fd().get()) || !set_nonblocking(child.stderr_fd().get()))
    return std::unexpected(K::Unavailable);

  // Readable once the child exits, so a pause ends the moment it does.
  vorlith_platform::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0U)));

  RunResult result;
  Pipe out{child.stdout_fd().get(), &result.out};
  Pipe err{child.stderr_fd().get(), &result.err};
  std::size_t kept = 0;
  std::optional<K> error;
  bool exited = false;
  std::optional<Clock::time_point> grace_ends;

  for (;;) {
    if (!error) error = drain(out, kept);
    if (!error) error = drain(err, kept);
    if (!exited) {
      auto done = child.check_exited();
      if (!done) return std::unexpected(K::Failed);
      if (*done) {
        exited = true;
        // Descendants that still hold the pipes go with the group.
        child.kill(SIGKILL);
        auto status = child.reap_raw();
        if (!status) return std::unexpected(K::Failed);
        result.wait_status = *status;
        if (!grace_ends) grace_ends = Clock::now() + kGrace;
      }
    }
    if (!error && expired()) error = K::Deadline;
    if (error) {
      child.kill(SIGKILL);
      if (!grace_ends) grace_ends = Clock::now() + kGrace;
    }
    if (exited && out.eof && err.eof) break;
    if (grace_ends && Clock::now() >= *grace_ends) {
      if (exited) break;
      child.kill(SIGKILL);
      auto last = Clock::now() + kGrace;
      while (Clock::now() < last) {
        auto done = child.check_exited();
        if (done && *done) {
          exited = true;
          break;
        }
        std::this_thread::sleep_for(kPass);
      }
      if (!exited) return std::unexpected(error.value_or(K::Deadline));
      break;
    }
    // The pause between passes, cut short when a pipe has something.
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (!error) {
      if (!out.eof) fds[count++] = {out.fd, POLLIN, 0};
      if (!err.eof) fds[count++] = {err.fd, POLLIN, 0};
    }
    if (!exited && exit_fd) fds[count++] = {exit_fd.get(), POLLIN, 0};
    if (count == 0) std::this_thread::sleep_for(kPass);
    else vorlith_platform::retry_eintr([&] { return ::poll(fds.data(), count, static_cast<int>(kPass.count())); });
  }
  if (error) return std::unexpected(*error);
  return result;
}

}  // namespace vorlith_cli_agents::claude
