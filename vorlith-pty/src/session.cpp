// Teardowns of one PTY session. Each sets `events_suppressed` before the PTY
// is closed, so the reader ends without reporting an exit the front end did
// not cause; every wait is bounded.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/io.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/tmux_turns.hpp"

namespace vorlith_pty {
namespace {

constexpr std::string_view kSessionTarget = "vorlith_pty::session";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void signal_group_and_child(pid_t pid, int signal) {
  (void)::kill(-pid, signal);
  (void)::kill(pid, signal);
}

std::expected<void, std::string> suppress_detach_eof(int fd) {
  termios attributes{};
  if (vorlith_platform::retry_eintr([&] { return ::tcgetattr(fd, &attributes); }) != 0)
    return std::unexpected(vorlith_platform::describe_os_error({errno, std::generic_category()}));
  attributes.c_cc[VEOF] = 0;
  if (vorlith_platform::retry_eintr([&] { return ::tcsetattr(fd, TCSANOW, &attributes); }) != 0)
    return std::unexpected(vorlith_platform::describe_os_error({errno, std::generic_category()}));
  return {};
}

}  // namespace

std::expected<std::optional<std::uint32_t>, std::string> pty_child_status(vorlith_platform::ChildProcess& child) {
  // The child is never reaped behind our back (the exit is observed without
  // reaping), so its pid cannot have been given to another process here.
  if (child.pid() <= 0 || child.has_exited()) return std::nullopt;
  return static_cast<std::uint32_t>(child.pid());
}

std::expected<bool, std::string> wait_child_exit(vorlith_platform::ChildProcess& child) {
  const auto start = Clock::now();
  for (;;) {
    if (child.pid() <= 0 || child.has_exited()) return true;
    if (Clock::now() - start >= 1s) return false;
    std::this_thread::sleep_for(25ms);
  }
}

PtySession::~PtySession() {
  if (!closed) terminate();
  if (launch_gate_path) {
    std::error_code ignored;
    std::filesystem::remove(*launch_gate_path, ignored);
  }
  // A closed session sends no signal when it goes: an exited child is
  // reaped, one still running (handed off, or released while a proof said
  // it had gone) is left alone.
  if (child.pid() > 0) {
    if (!handed_off_ && child.has_exited())
      (void)child.wait();
    else
      child.disown();
  }
}

void PtySession::close_pty_and_gate() {
  writer.reset();
  master.reset();
  // The reader holds its own copy of the master; waking it lets it close
  // that copy, which is what hangs the PTY up.
  reader_wake.reset();
  launch_gate_fd.reset();
  if (launch_gate_path) {
    std::error_code ignored;
    std::filesystem::remove(*launch_gate_path, ignored);
    launch_gate_path.reset();
  }
}

void PtySession::wait_for_reader(std::chrono::milliseconds limit) {
  if (!reader_thread) return;
  // A reader that does not finish in time is left to end on its own.
  if (reader_thread->join_until(Clock::now() + limit)) reader_thread.reset();
}

void PtySession::terminate() {
  // A tmux client leaving is news to the server's control clients.
  TmuxChange change;
  if (tmux_backed) change = TmuxChange::begin();
  // Silenced before the signal: a child that ends at once must not be
  // reported as a terminal that exited by itself.
  events_suppressed->store(true);
  std::optional<pid_t> pid;
  if (child.pid() > 0 && !child.has_exited()) pid = child.pid();
  if (pid) signal_group_and_child(*pid, SIGTERM);
  close_pty_and_gate();
  wait_for_reader(2s);
  if (auto exited = wait_child_exit(child); exited && *exited) return;
  if (pid) signal_group_and_child(*pid, SIGKILL);
  (void)child.kill(SIGKILL);
  (void)wait_child_exit(child);
}

void PtySession::detach_client() {
  if (!tmux_backed) {
    terminate();
    closed = true;
    return;
  }
  closed = true;
  events_suppressed->store(true);
  auto change = TmuxChange::begin();
  if (master.valid()) {
    // Closing the terminal must not read as an end of input to the tmux
    // client, which would end the shell inside the tmux session.
    if (auto done = suppress_detach_eof(master.get()); !done) {
      vorlith_core::log::warn(kSessionTarget, "cannot suppress tmux detach EOF: {}", done.error());
      (void)child.kill(SIGKILL);
      (void)wait_child_exit(child);
    }
  }
  close_pty_and_gate();
  wait_for_reader(1s);
  if (auto exited = wait_child_exit(child); !exited || !*exited) {
    (void)child.kill(SIGKILL);
    (void)wait_child_exit(child);
  }
}

void PtySession::release() {
  closed = true;
  events_suppressed->store(true);
  close_pty_and_gate();
  wait_for_reader(1s);
  (void)wait_child_exit(child);
}

void PtySession::hand_off() {
  closed = true;
  events_suppressed->store(true);
  close_pty_and_gate();
  handed_off_ = true;
}

}  // namespace vorlith_pty
