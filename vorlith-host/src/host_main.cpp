#include "vorlith_host/host_main.hpp"

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/run_loop.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_host/protocol_worker.hpp"
#include "vorlith_host/voice_hot_keys.hpp"

namespace vorlith_host {
namespace {

constexpr const char* kGatePathVar = "VORLITH_PTY_LAUNCH_GATE_PATH";
constexpr const char* kGateShellVar = "VORLITH_PTY_LAUNCH_GATE_SHELL";
constexpr int kGateFailureStatus = 125;

std::string os_error(int err) { return router::describe_os_error(std::error_code(err, std::generic_category())); }

// Descriptors 0 to 2 that are closed at start are opened on /dev/null, so
// that files the host opens never land on them; SIGPIPE is ignored so that a
// write to a closed pipe fails with an error instead of ending the process.
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

int host_mode() {
  if (auto r = install_voice_hot_key_handler(); !r) {
    vorlith_core::write_final_stderr_line(fmt::format("Vorlith Host stopped after a protocol error: {}", r.error()));
    return 1;
  }
  auto [channel, sender] = ResultChannel::make();
  // A failure of the protocol thread's body is reported by the handle; the
  // sender it held is dropped with it, which ends the wait below.
  auto protocol = vorlith_platform::spawn_named_thread(
      "vorlith-host-protocol",
      [sender = std::make_shared<ResultChannel::Sender>(std::move(sender))] { run_protocol_worker(std::move(*sender)); },
      [](std::string_view, std::string_view) {});
  if (!protocol) {
    vorlith_core::write_final_stderr_line(fmt::format("Vorlith Host stopped after a protocol error: {}",
                                                      fmt::format("failed to start Host protocol worker: {}",
                                                                  os_error(protocol.error().value()))));
    return 1;
  }
  std::optional<ProtocolOutcome> outcome;
  for (;;) {
    auto poll = channel->try_take(outcome);
    if (poll == ResultChannel::Poll::Value) break;
    if (poll == ResultChannel::Poll::Disconnected) {
      outcome = std::unexpected(std::string("Host protocol worker stopped without a result"));
      break;
    }
    vorlith_platform::run_loop_run_once(std::chrono::milliseconds(50));
  }
  protocol->join();
  if (protocol->panicked()) outcome = std::unexpected(std::string("Host protocol worker panicked"));
  if (*outcome) return 0;
  vorlith_core::write_final_stderr_line(
      fmt::format("Vorlith Host stopped after a protocol error: {}", outcome->error()));
  return 1;
}

}  // namespace

bool HostLogger::enabled(vorlith_core::log::Level level) const {
  return static_cast<int>(level) <= static_cast<int>(vorlith_core::log::Level::Info);
}

void HostLogger::log(const vorlith_core::log::Record& record) {
  if (!enabled(record.level)) return;
  vorlith_core::write_stderr_line(fmt::format("[{}] {}", vorlith_core::log::level_name(record.level), record.message));
}

void HostLogger::flush() { vorlith_core::flush_stderr_lines(); }

std::string run_launch_gate() {
  const char* shell_env = std::getenv(kGateShellVar);
  if (shell_env == nullptr) return "PTY launch gate is missing its target shell";
  std::string gate_path = std::getenv(kGatePathVar);
  std::string shell = shell_env;
  unsetenv(kGatePathVar);
  unsetenv(kGateShellVar);

  vorlith_platform::UniqueFd gate(
      vorlith_platform::retry_eintr([&] { return open(gate_path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!gate) return fmt::format("failed to open PTY launch gate: {}", os_error(errno));
  char byte;
  auto n = vorlith_platform::read_up_to(gate.get(), std::span<char>(&byte, 1));
  if (!n) return fmt::format("failed while waiting for PTY launch gate: {}", os_error(n.error().value()));
  if (*n == 0) return "failed while waiting for PTY launch gate: failed to fill whole buffer";
  gate.reset();
  // The path's disappearance is the acknowledgement the terminal side waits for.
  unlink(gate_path.c_str());

  signal(SIGPIPE, SIG_DFL);
  char* argv[] = {shell.data(), nullptr};
  execvp(shell.c_str(), argv);
  int err = errno;
  signal(SIGPIPE, SIG_IGN);
  return fmt::format("failed to exec user shell: {}", os_error(err));
}

int host_main(int argc, char** argv) {
  prepare_process();
  if (std::getenv(kGatePathVar) != nullptr) {
    std::string failure = run_launch_gate();
    vorlith_core::write_final_stderr_line(fmt::format("PTY launch gate failed: {}", failure));
    return kGateFailureStatus;
  }
  static HostLogger logger;
  vorlith_core::log::install(&logger, vorlith_core::log::Level::Info);
  // Should the writing thread fail to start, lines are written where they
  // are logged, as before the queue existed.
  (void)vorlith_core::start_stderr_writer();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = !args.empty() && args[0] == "--machine-runtime" ? run_native_execution_service(args) : host_mode();
  // The caller leaves through _exit, which would discard what is still queued.
  vorlith_core::flush_stderr_lines();
  return status;
}

}  // namespace vorlith_host
