#include "vorlith_build/seams.hpp"
#include "vorlith_host/host_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/heap.hpp"
#include "platform/run_loop.hpp"
#include "platform/thread.hpp"
#include "platform/x11_hot_keys.hpp"
#include "cloud/test_deployment.hpp"
#include "vorlith_core/credential_words.hpp"
#include "vorlith_core/secret_text.hpp"
#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_host/protocol_worker.hpp"
#include "vorlith_machine/process_runtime/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_voice/model_download.hpp"
#include "vorlith_voice/shortcuts.hpp"
#include "vorlith_voice/transcription.hpp"
#include "vorlith_pty/launch.hpp"

namespace vorlith_host {
namespace {

std::string os_error(int err) { return router::describe_os_error(std::error_code(err, std::generic_category())); }

// Descriptors 0 to 2 that are closed at start are opened on /dev/null, so
// that files the host opens never land on them; SIGPIPE and SIGXFSZ are
// ignored so that a write to a closed pipe, or past the file-size limit,
// fails with an error its caller answers instead of ending the process.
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
  signal(SIGXFSZ, SIG_IGN);
  vorlith_platform::keep_freed_heap_for_reuse();
}

// The API keys in the environment are read once, here, and kept in memory:
// /proc/<pid>/environ of the host is readable by every process of the user,
// the agent's shell commands and file reads included, and a child started
// later must not inherit them. No log line may quote them either.
void withhold_credentials() {
  const auto& names = vorlith_core::credential_words::kWithheldVariables;
  vorlith_platform::withhold_variables(names);
  for (auto name : names)
    if (auto value = vorlith_platform::withheld_variable(name)) vorlith_core::secret_text::hold_for_process(*value);
}

// Global hot keys come from the X server DISPLAY names, when one answers;
// without one the platform has none and no registry is made.
void install_hot_key_backend() {
#ifdef VORLITH_TEST_SEAMS
  // Tests drive the registry through a backend that grabs nothing.
  if (const char* scripted = std::getenv("VORLITH_TEST_SCRIPTED_HOT_KEYS"); scripted && std::string_view(scripted) == "1") {
    vorlith_platform::install_hot_key_backend(std::make_shared<vorlith_platform::ScriptedHotKeyBackend>());
    return;
  }
#endif
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;
  if (auto backend = vorlith_platform::open_x11_hot_key_backend(display))
    vorlith_platform::install_hot_key_backend(std::move(backend));
}

std::expected<void, std::string> create_voice_shortcuts() {
  install_hot_key_backend();
  if (!vorlith_platform::hot_key_backend_installed()) return {};
  if (auto created = vorlith_voice::shortcuts::create_voice_shortcut_registry(); !created)
    return std::unexpected(std::move(created.error()));
  return {};
}

int host_mode() {
  if (auto r = create_voice_shortcuts(); !r) {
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

int host_main(int argc, char** argv) {
  prepare_process();
  withhold_credentials();
  // While this is the only thread: the environment is changed here.
  vorlith_machine::process_runtime::take_executable_digest_handoff();
  if (std::getenv(std::string(vorlith_pty::kGatePathVariable).c_str()) != nullptr) {
    std::string failure = vorlith_pty::run_launch_gate();
    vorlith_core::write_final_stderr_line(fmt::format("PTY launch gate failed: {}", failure));
    return vorlith_pty::kGateFailureStatus;
  }
  static HostLogger logger;
  vorlith_core::log::install(&logger, vorlith_core::log::Level::Info);
  // Should the writing thread fail to start, lines are written where they
  // are logged, as before the queue existed.
  (void)vorlith_core::start_stderr_writer();
#ifdef VORLITH_TEST_SEAMS
  if (auto applied = cloud::apply_test_cloud_deployment(); !applied) {
    vorlith_core::write_final_stderr_line(fmt::format("Test cloud deployment unreadable: {}", applied.error()));
    return 1;
  }
  // The loopback model repository of the end-to-end tests and the CA of its certificate.
  if (const char* url = std::getenv("VORLITH_TEST_VOICE_MODEL_BASE_URL")) {
    vorlith_voice::model_download::test_seams::set_base_url(url);
  }
  if (const char* ca = std::getenv("VORLITH_TEST_VOICE_MODEL_CA_FILE")) vorlith_http::test_seams::set_ca_file(ca);
  // A host that dies in the middle of a model download.
  if (const char* bytes = std::getenv("VORLITH_TEST_VOICE_MODEL_EXIT_AFTER_BYTES")) {
    vorlith_voice::model_download::test_seams::exit_after_body_bytes(std::strtoull(bytes, nullptr, 10), 7);
  }
  // Recognitions on one thread: a starved machine deschedules the others
  // at every meeting of ggml's spinning barrier.
  if (const char* threads = std::getenv("VORLITH_TEST_VOICE_RECOGNITION_THREADS")) {
    vorlith_voice::transcription::test_seams::recognition_threads() = std::atoi(threads);
  }
#endif

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = !args.empty() && args[0] == "--machine-runtime" ? run_native_execution_service(args) : host_mode();
  // The caller leaves through _exit, which skips the atexit handler that
  // removes the gate directory and would discard what is still queued.
  vorlith_pty::remove_launch_gate_files();
  vorlith_core::flush_stderr_lines();
  return status;
}

}  // namespace vorlith_host
