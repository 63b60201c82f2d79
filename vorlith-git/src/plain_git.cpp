#include "plain_git.hpp"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/io.hpp"
#include "platform/pipe_write.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

namespace {

using Clock = std::chrono::steady_clock;

// How late a set cancel flag may be noticed.
constexpr std::chrono::milliseconds kCancelSlice{100};
constexpr std::size_t kReadChunk = 64 * 1024;

vorlith_platform::ProcessSpec plain_process(std::string_view directory, const std::vector<std::string>& args) {
  GitCommand command;
  command.directory = std::string(directory);
  command.args = args;
  auto launch = git_process(command);
  launch.env = std::nullopt;
  // Its own group, so the hooks git starts are ended with it; the group
  // also ends when the host ends, however it ends.
  launch.new_process_group = true;
  launch.group_dies_with_us = true;
  return launch;
}

// Ends a run the command no longer waits for: SIGTERM to the whole group
// first (git then removes its lock files), SIGKILL to whatever is left once
// git has gone or the grace has passed. Git is reaped last, so until then
// its group's id cannot pass to another group.
void stop_group(vorlith_platform::ChildProcess& child) {
  (void)child.kill(SIGTERM);
  const auto until = Clock::now() + kPlainStopGrace;
  vorlith_platform::UniqueFd exited = child.exit_descriptor();
  for (;;) {
    auto ended = child.check_exited();
    if (!ended || *ended || Clock::now() >= until) break;
    if (exited) {
      pollfd ready{exited.get(), POLLIN, 0};
      (void)::poll(&ready, 1, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  (void)child.kill(SIGKILL);
  (void)child.reap_raw();
}

std::unexpected<std::error_code> canceled() {
  return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

}  // namespace

std::expected<vorlith_platform::RunResult, std::error_code> run_plain_git(std::string_view directory,
                                                                          const std::vector<std::string>& args,
                                                                          std::optional<std::string> input,
                                                                          const std::atomic<bool>* cancel) {
  using vorlith_platform::Stdio;
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };
  if (cancelled()) return canceled();
  auto spawned = vorlith_platform::spawn_process(plain_process(directory, args),
                                                 {input ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!spawned) return std::unexpected(spawned.error());
  // Dropped on any early return: its group is then killed and it is reaped.
  vorlith_platform::ChildProcess child = std::move(*spawned);

  vorlith_platform::RunResult result;
  std::string_view to_write = input ? std::string_view(*input) : std::string_view();
  vorlith_platform::UniqueFd& in = child.stdin_fd();
  if (in && to_write.empty()) in.reset();
  for (vorlith_platform::UniqueFd* fd : {&in, &child.stdout_fd(), &child.stderr_fd()})
    if (*fd)
      if (auto error = vorlith_platform::set_nonblocking(fd->get())) return std::unexpected(error);
  struct Capture {
    vorlith_platform::UniqueFd& fd;
    std::string& text;
    bool& truncated;
  };
  Capture captures[2] = {{child.stdout_fd(), result.out, result.out_truncated},
                         {child.stderr_fd(), result.err, result.err_truncated}};
  std::string buffer(kReadChunk, '\0');

  // The outputs are read to their end (what is past the cap is dropped, so
  // git never blocks on a full pipe), then git is waited for.
  while (in || captures[0].fd || captures[1].fd) {
    if (cancelled()) {
      stop_group(child);
      return canceled();
    }
    pollfd fds[3];
    nfds_t count = 0;
    int in_slot = -1, capture_slot[2] = {-1, -1};
    if (in) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (!captures[i].fd) continue;
      capture_slot[i] = static_cast<int>(count);
      fds[count++] = {captures[i].fd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, count, static_cast<int>(kCancelSlice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (ready == 0) continue;
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t wrote = vorlith_platform::write_without_sigpipe(in.get(), to_write.substr(0, kReadChunk));
      if (wrote >= 0) {
        to_write.remove_prefix(static_cast<std::size_t>(wrote));
        if (to_write.empty()) in.reset();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        in.reset();  // git stopped reading; what it did not take is dropped
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (capture_slot[i] < 0 || fds[capture_slot[i]].revents == 0) continue;
      Capture& c = captures[i];
      auto got = vorlith_platform::read_some(c.fd.get(), buffer);
      if (!got) {
        if (got.error() != std::errc::resource_unavailable_try_again) c.fd.reset();
        continue;
      }
      if (*got == 0) {
        c.fd.reset();
        continue;
      }
      const std::size_t keep = std::min(kPlainOutputCap - std::min(kPlainOutputCap, c.text.size()), *got);
      c.text.append(buffer.data(), keep);
      if (keep < *got) c.truncated = true;
    }
  }
  for (;;) {
    if (auto status = child.wait_until(Clock::now() + kCancelSlice)) {
      result.status = *status;
      return result;
    }
    if (cancelled()) {
      stop_group(child);
      return canceled();
    }
  }
}

std::expected<vorlith_platform::RunResult, std::error_code> run_plain_command(std::string_view directory,
                                                                              const std::vector<std::string>& args,
                                                                              const std::atomic<bool>* cancel) {
  return run_plain_git(directory, args, std::nullopt, cancel);
}

std::expected<int, std::error_code> run_plain_git_status(std::string_view directory,
                                                         const std::vector<std::string>& args,
                                                         const std::atomic<bool>* cancel) {
  auto run = run_plain_git(directory, args, std::nullopt, cancel);
  if (!run) return std::unexpected(run.error());
  return run->status;
}

std::optional<std::vector<std::string_view>> split_terminated_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace vorlith_git
