#pragma once
// The worker a backend command runs on: a private single-threaded run time,
// the command's blocking tasks on threads of their own, the dispatcher under
// the request's deadline with a watchdog thread, and the one response.
#include "vorlith_build/seams.hpp"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/thread.hpp"
#include "vorlith_core/commit_point.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_voice/shortcuts.hpp"

namespace vorlith_voice::capture {
struct VoiceRuntime;
}
namespace vorlith_team {
struct TeamAuthority;
}

namespace vorlith_machine::process_runtime {
class NativeServiceAccess;
}

namespace vorlith_host::router {

#ifdef VORLITH_TEST_SEAMS
struct TestLatch;
#endif

// The outcome of a backend command: its result, or its one failure text.
using BackendOutcome = std::expected<nlohmann::json, std::string>;

// Blocking work of one command, each piece on its own thread, awaited on the
// command's run time. The worker waits for every piece before it answers,
// also when the deadline abandoned the command that awaited it.
class BlockingTasks {
 public:
  BlockingTasks() = default;
  BlockingTasks(const BlockingTasks&) = delete;
  BlockingTasks& operator=(const BlockingTasks&) = delete;
  ~BlockingTasks() { join_all(); }

  // Runs `fn` off the run time's thread and resumes the awaiting coroutine
  // with its value; what `fn` throws is rethrown there.
  template <class R>
  boost::asio::awaitable<R> run(std::function<R()> fn) {
    // Not a coroutine itself: the operation is initiated when the caller
    // awaits it, and completes on the handler's own executor.
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [this](auto handler, std::function<R()> body) {
          using Handler = decltype(handler);
          auto executor = boost::asio::get_associated_executor(handler);
          auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
          // The failure moves with the result, so the last reference to the
          // exception is dropped on the awaiting thread, which reads it.
          auto finish = [executor, held](std::exception_ptr error, R value) {
            boost::asio::post(executor, [held, error = std::move(error), value = std::move(value)]() mutable {
              auto h = std::move(**held);
              held->reset();
              std::move(h)(error, std::move(value));
            });
          };
          start(
              [body = std::move(body), finish]() mutable {
                R value{};
                std::exception_ptr error;
                try {
                  value = body();
                } catch (...) {
                  error = std::current_exception();
                }
                finish(std::move(error), std::move(value));
              },
              [finish](std::exception_ptr error) { finish(std::move(error), R{}); });
        },
        boost::asio::use_awaitable, std::move(fn));
  }

  // Waits for every task started so far.
  void join_all();

 private:
  // Starts `body` on a thread; `failed` is told when no thread could start.
  void start(std::function<void()> body, const std::function<void(std::exception_ptr)>& failed);

  std::mutex mutex_;
  std::vector<vorlith_platform::ThreadHandle> threads_;
};

// The terminal a capture_terminal_pane reads: the host's tmux runner and
// the tmux identity the host recorded for the tile, resolved on the
// protocol thread before the worker starts.
struct PaneCaptureTarget {
  std::shared_ptr<const vorlith_team::TeamAuthority> authority;
  std::string session_name;
  std::string incarnation;
};

// What a command runs with, taken from the router when its worker starts.
struct BackendContext {
  std::string command;
  nlohmann::json args;
  std::optional<vorlith_persistence::session_db::SessionDb> session_db;
  // The profile's data root.
  std::string data_root;
  // The profile's own directory; empty before the handshake.
  std::filesystem::path profile_root;
  SharedOutput events;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Entered by a command at the step that must run to its end once begun:
  // a deadline that falls after it answers nothing, and the command's own
  // outcome is the answer.
  std::shared_ptr<vorlith_core::CommitPoint> commit_point = std::make_shared<vorlith_core::CommitPoint>();
  BlockingTasks* tasks = nullptr;
  // The router's voice shortcuts, held for as long as the command runs.
  vorlith_voice::shortcuts::VoiceShortcutHandle voice_shortcuts;
  // The host's voice runtime, behind its voice lock.
  std::shared_ptr<vorlith_voice::capture::VoiceRuntime> voice;
  // capture_terminal_pane only.
  std::optional<PaneCaptureTarget> capture_target;
  // The host's native execution service, when it holds one: calls only.
  // A command waits for a start under way until `native_ready_by`.
  std::shared_ptr<const vorlith_machine::process_runtime::NativeServiceAccess> native_execution;
  std::chrono::steady_clock::time_point native_ready_by{};
#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<TestLatch> test_latch;
#endif
  // A command whose result is large may write it itself, straight into the
  // response frame, in place of the value it returns (which then only
  // marks the success): the writer and the exact number of bytes it
  // appends.
  std::function<void(std::string&)> write_result;
  std::size_t result_size = 0;

  bool cancelled() const { return cancel->load(std::memory_order_acquire); }
  // Another handle on the profile's database, or "session db not available".
  std::expected<vorlith_persistence::session_db::SessionDb, std::string> database() const {
    if (!session_db) return std::unexpected(std::string("session db not available"));
    return *session_db;
  }
};

// The worker closure's data.
struct BackendJob {
  std::string request_id;
  std::uint64_t deadline_ms = 0;
  BackendContext context;
};

// The body of a "vorlith-backend" thread: the command's one response.
HostResponse run_backend_worker(BackendJob job);

// Selects the command by name and runs it (defined with the commands).
boost::asio::awaitable<BackendOutcome> dispatch_backend_command(BackendContext& ctx);

// "backend operation {} is not implemented by Electron Host"
std::string not_implemented_text(std::string_view command);

}  // namespace vorlith_host::router
