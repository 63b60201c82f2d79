#pragma once
// The owner's side of one app-server connection: the session's scratch
// directory and the initialize handshake every controller completes before
// its first real request.
#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_codex/app_server/connection.hpp"
#include "vorlith_codex/app_server/events.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_codex/controller/scope.hpp"

namespace vorlith_codex::controller {
struct CodexTaskIdentity;
struct TurnStopReceipt;
class InteractionJournal;
namespace scope {
struct ThreadScope;
}
}  // namespace vorlith_codex::controller

namespace vorlith_codex::app_server {

inline constexpr std::chrono::seconds kInitializeTimeout{30};
inline constexpr std::string_view kClientName = "vorlith";
inline constexpr std::string_view kClientVersion = "1.2.0";

inline constexpr std::chrono::seconds kCallTimeout{60};

// A scratch directory the controller made itself: removed with its
// contents when the owner goes. Links inside are removed, never followed,
// so one planted there cannot turn the removal on another directory.
class OwnedScratchDirectory {
 public:
  OwnedScratchDirectory() = default;
  explicit OwnedScratchDirectory(std::string path) : path_(std::move(path)) {}
  ~OwnedScratchDirectory() { remove(); }
  OwnedScratchDirectory(OwnedScratchDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedScratchDirectory& operator=(OwnedScratchDirectory&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  OwnedScratchDirectory(const OwnedScratchDirectory&) = delete;
  OwnedScratchDirectory& operator=(const OwnedScratchDirectory&) = delete;

 private:
  void remove() noexcept;
  std::string path_;
};

// What the controller's event wait yields.
using CodexEvent = std::variant<CodexNotification, ServerRequest>;

class CodexController {
 public:
  // What taking a connection into use hands over; see take_server_requests.
  CodexController(AppServerConnection connection, EventSubscription events, ServerRequestReceiver requests,
                  ExitSignal::Receiver exit)
      : connection_(std::move(connection)),
        events_(std::move(events)),
        requests_(std::move(requests)),
        exit_(std::move(exit)) {}
  CodexController(CodexController&&) noexcept = default;
  CodexController& operator=(CodexController&&) noexcept = default;

  // Idempotent: on an initialized controller it sends nothing. A failure
  // leaves the controller uninitialized.
  boost::asio::awaitable<std::expected<void, CodexError>> initialize();

  bool initialized() const { return initialized_; }
  // The canonical path bound by bind_server_scratch, or the directory the
  // controller created for its threads.
  const std::optional<std::string>& server_scratch() const { return scratch_; }
  // The scratch binding; when unbound, a fresh private directory under
  // $TMPDIR (else /tmp) that this controller owns and removes. Made at most
  // once; the error is the system's text.
  std::expected<std::string, std::string> ensure_scratch();
  // What this controller's threads may not read at all (the profile's
  // secrets): absolute paths, hidden by each workspace-write thread's
  // permission profile.
  const std::vector<std::string>& hidden_paths() const { return hidden_; }
  void hide_paths(std::vector<std::string> paths) { hidden_ = std::move(paths); }
  AppServerConnection& connection() { return connection_; }
  EventSubscription& events() { return events_; }
  ServerRequestReceiver& server_requests() { return requests_; }
  ExitSignal::Receiver& exit_signal() { return exit_; }
  HostCommandLedger& host_command_ledger() { return host_ledger_; }

  // One request with the 60-second deadline, once initialized: the
  // response's result (null included), or why there is none.
  boost::asio::awaitable<std::expected<nlohmann::json, CodexError>> call(std::string method, nlohmann::json params);

  // The ids of the threads the server has loaded, in byte order: at most
  // 128, over at most 32 pages.
  boost::asio::awaitable<std::expected<std::set<std::string>, CodexError>> list_loaded_threads();

  // The thread's complete history, every turn and item verified, marked
  // fully hydrated; or the first failure, with nothing partial kept.
  boost::asio::awaitable<std::expected<ThreadSnapshot, CodexError>> read_history(std::string thread_id);

  // The next notification, else the next server request, else the end of
  // the connection, looked at in that order. Falling behind the broadcast
  // is an uncertain outcome; once the server has gone every call answers
  // the disconnection. Abandoning the wait loses nothing.
  boost::asio::awaitable<std::expected<CodexEvent, CodexError>> next_event();
  // What next_event would give now, without waiting; none when nothing is
  // there yet.
  std::optional<std::expected<CodexEvent, CodexError>> poll_event();
  // Until poll_event has something to give; takes nothing, so a wait raced
  // against another and given up can lose no event (a next_event that
  // loses such a race after taking its event would drop it).
  boost::asio::awaitable<void> event_ready();

  // The commands the thread keeps running in the background, in the
  // server's order across at most 32 pages.
  boost::asio::awaitable<std::expected<std::vector<BackgroundTerminal>, CodexError>> list_background_terminals(
      std::string thread_id);

  // Proof that the whole server is quiet and the saved thread is where the
  // journal left it: two passes over every loaded thread that must agree,
  // between three identical inventories.
  boost::asio::awaitable<std::expected<void, CodexError>> inspect_idle(controller::CodexTaskIdentity boundary,
                                                                       std::string project_directory);

  // A new thread under the scope, used only once the server has
  // acknowledged its project and exactly the requested limits.
  boost::asio::awaitable<std::expected<ThreadSnapshot, CodexError>> start_thread(controller::scope::ThreadScope scope);

  // A saved thread attached under the scope: its project checked before and
  // after, its limits verified, its complete history read again.
  boost::asio::awaitable<std::expected<ThreadSnapshot, CodexError>> resume_thread(std::string thread_id,
                                                                                 controller::scope::ThreadScope scope);

  // A new turn with the input sent unchanged.
  boost::asio::awaitable<std::expected<TurnSnapshot, CodexError>> start_turn(
      std::string thread_id, std::string input, std::optional<std::string> client_message_id);

  // Stops the turn, or confirms it has stopped, and terminates its
  // background commands; refuses to confirm while any running command has
  // no verified owner.
  boost::asio::awaitable<std::expected<controller::TurnStopReceipt, CodexError>> interrupt_turn(
      controller::CodexTaskIdentity identity);

  // Records every pending server request in the journal once (a file
  // approval with its changes), and resolves there what the server
  // declared resolved before forgetting it. The first failure ends the
  // call as text; what it left stays for the next call.
  boost::asio::awaitable<std::expected<void, std::string>> record_server_requests(
      controller::InteractionJournal& journal, std::string dispatch_id, std::string host_generation,
      controller::CodexTaskIdentity identity);

 private:
  friend std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path);

  // First, so that it is removed last, once the connection has gone.
  OwnedScratchDirectory owned_scratch_;
  AppServerConnection connection_;
  EventSubscription events_;
  HostCommandLedger host_ledger_;
  ServerRequestReceiver requests_;
  ExitSignal::Receiver exit_;
  std::optional<std::string> scratch_;
  std::vector<std::string> hidden_;
  bool initialized_ = false;
};

// Binds the server's scratch directory; only before initialize, only once,
// only to an existing directory given by an absolute path (links followed).
std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path);

}  // namespace vorlith_codex::app_server
