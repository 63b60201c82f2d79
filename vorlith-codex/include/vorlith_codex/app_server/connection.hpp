#pragma once
// The JSON-RPC link with one app-server: numbered requests over the
// transport, each caller parked until the reader hands it the matching
// response or its deadline passes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "vorlith_codex/app_server/channel.hpp"
#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_codex/app_server/events.hpp"
#include "vorlith_codex/app_server/file_changes.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/task.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_codex::app_server {

class NativeWebSocket;

// Where one waiting caller's response goes.
class AnswerSlot;

namespace detail {
// The deadlines of the connection's waiting requests, watched by one timer.
class Deadlines;
}  // namespace detail

struct PendingTable {
  std::unordered_map<std::uint64_t, std::shared_ptr<AnswerSlot>> slots;
  // Set once, when the reader ends; never cleared.
  bool closed = false;
};

// Shared by the connection and its reader. The lock is held for map
// updates only, never across a wait.
class PendingRequests {
 public:
  // The table for the guard's life; throws PendingRequestsPoisoned when an
  // earlier holder unwound while holding it.
  vorlith_core::PoisonMutex<PendingTable>::Guard lock();

  // What the reader does with a response: hands it to the waiting caller.
  // False when no entry has that id.
  bool deliver(std::uint64_t id, AppServerResponse response);
  // What the reader does when it ends: every waiting caller fails, and
  // every later request fails at once.
  void close();
  // What the reader does when it dropped a message it could not read: the
  // callers waiting now fail, since it may have been the answer of any of
  // them; later requests go on.
  void drop_waiting();
  std::size_t size();

 private:
  vorlith_core::PoisonMutex<PendingTable> table_{std::in_place};
};

// The app-server process, when a connection owns one.
struct AppServerProcess {
  std::optional<vorlith_platform::ChildProcess> child;
  // Killed (SIGKILL) when the connection is released while it runs.
  bool kill_on_release = true;
};

struct ChildRunning {
  pid_t pid = 0;
};
struct ChildExited {};
using ChildStatus = std::variant<ChildRunning, ChildExited>;

// Never waits. An exited child is reaped and its pipes closed; after that,
// and for a handle without a process, the answer is exited.
std::expected<ChildStatus, CodexError> inspect_child(AppServerProcess& process);

// What the reader task holds: its ends of the channels, the tables it
// shares with the connection, and the file-change cache it alone uses.
struct ReaderShares {
  TextReceiver incoming;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<ServerRequestRegistry> registry;
  EventBroadcaster events;
  // Weak, so that dropping the connection's sender still ends the
  // transport gracefully.
  WeakTextSender outgoing;
  std::shared_ptr<CommandLedger> command_ledger;
  ExitSignal::Sender exit;
  FileChangeCache file_changes;
};

class AppServerConnection {
 public:
  // The reader task's loop: sorts each received text into a response, a
  // notification or a server request, in arrival order, until the stream
  // ends, fails, a refusal cannot be sent or the server contradicts itself.
  static boost::asio::awaitable<void> read_loop(ReaderShares& shares);
  // After the loop, however it stopped: waiting requests fail, the owner's
  // queue ends, the exit signal completes, the reader's shares go.
  static void fail_pending(ReaderShares& shares);

  // Builds the connection around an upgraded WebSocket and starts its
  // transport and reader on `executor`, which must run one handler at a
  // time (one thread, or a strand): the WebSocket is not thread-safe.
  static AppServerConnection assemble(NativeWebSocket socket, const boost::asio::any_io_executor& executor);

  // A connection without transport or reader, as a moved-from one is.
  AppServerConnection() = default;
  AppServerConnection(AppServerConnection&&) noexcept = default;
  AppServerConnection& operator=(AppServerConnection&& other) noexcept;
  AppServerConnection(const AppServerConnection&) = delete;
  AppServerConnection& operator=(const AppServerConnection&) = delete;
  // Releasing: kills an owned process that is to die with the connection,
  // drops the outgoing sender and aborts the background tasks.
  ~AppServerConnection();

  // Sends {"id","method","params"} and waits for the response until
  // `timeout` has passed; the error is a message for the caller to pass
  // on. A timeout too large for the clock means no deadline. Called from
  // the connection's executor it needs no timer of its own and is resumed
  // by the reader directly; from elsewhere it works too, at a higher cost.
  boost::asio::awaitable<std::expected<AppServerResponse, std::string>> request(
      std::string method, nlohmann::json params, std::chrono::steady_clock::duration timeout);

  // Queues one complete text, waiting for room without a deadline; false
  // when the transport is gone.
  boost::asio::awaitable<bool> send_text(std::string text);

  // The graceful stop's first step: the transport then sends its Close
  // frame and ends (once no other sender is left).
  void release_outgoing() { outgoing_.release(); }

  BackgroundTask& transport_task() { return transport_; }
  BackgroundTask& reader_task() { return reader_; }
  BackgroundTask& extra_task() { return extra_; }
  AppServerProcess& process() { return process_; }
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }
  // The live command ledger, shared with the reader; none on a connection
  // without a reader.
  const std::shared_ptr<CommandLedger>& command_ledger() const { return command_ledger_; }
  std::uint64_t next_request_id() const { return next_id_; }
  const std::shared_ptr<ServerRequestRegistry>& server_requests() const { return registry_; }
  const EventBroadcaster& events() const { return events_; }
  const TextSender& outgoing() const { return outgoing_; }
  // Where its tasks run; empty on a connection without them.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The exit signal's receiving end, once; none after that.
  std::optional<ExitSignal::Receiver> take_exit_signal();

 private:
  void release();

  AppServerProcess process_;
  TextSender outgoing_;
  std::shared_ptr<PendingRequests> pending_;
  std::shared_ptr<detail::Deadlines> deadlines_;
  std::shared_ptr<CommandLedger> command_ledger_;
  std::shared_ptr<ServerRequestRegistry> registry_;
  EventBroadcaster events_;
  ExitSignal::Receiver exit_;
  boost::asio::any_io_executor executor_;
  std::uint64_t next_id_ = 1;
  BackgroundTask transport_;
  BackgroundTask reader_;
  BackgroundTask extra_;
};

}  // namespace vorlith_codex::app_server
