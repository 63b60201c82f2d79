#pragma once
// The requests the server makes of the client (approvals, questions). The
// reader registers each one and hands it to the connection's owner through
// a small queue; what cannot be handed over is refused at once. The owner
// answers each request exactly once; the server announces when it no
// longer waits. A server that contradicts itself about a request's
// identity makes the registry untrustworthy for good.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_codex/app_server/events.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_codex::app_server {

class CodexController;
class AppServerConnection;

inline constexpr std::size_t kServerRequestQueueCapacity = 32;
inline constexpr std::size_t kServerRequestEntriesMax = 4096;
inline constexpr std::size_t kServerRequestsUnresolvedMax = 32;
inline constexpr std::chrono::seconds kServerReplyWait{30};
// How long an answer waits for room to be sent: kServerReplyWait, unless a
// test set another.
std::chrono::milliseconds server_reply_wait();

// The wait ends the same way at any length; a short one spares a test that
// lets it run out its thirty seconds. Zero restores kServerReplyWait.
void set_server_reply_wait_for_tests(std::chrono::milliseconds wait);

inline constexpr std::string_view kFileChangeApprovalMethod = "item/fileChange/requestApproval";
inline constexpr std::string_view kCommandApprovalMethod = "item/commandExecution/requestApproval";

inline constexpr std::string_view kServerRequestsPoisonedText = "server requests poisoned";
inline constexpr std::string_view kAlreadyOwnedText = "server requests already have an owner";
inline constexpr std::string_view kExitSignalOwnedText = "exit signal already owned";
inline constexpr std::string_view kReplyTimedOutText = "server request reply timed out; outcome is uncertain";
inline constexpr std::string_view kReplyChannelClosedText = "writer channel closed before server reply";
inline constexpr std::string_view kRegistryUnavailableText = "server request connection is unavailable";
inline constexpr std::string_view kNoLongerPendingText = "server request is no longer pending";
inline constexpr std::string_view kIdentityChangedText = "server request identity changed or was already answered";
inline constexpr std::string_view kInconsistentText = "server request identities are inconsistent";

// Raised in the caller when an earlier holder of the registry's lock
// unwound while holding it; never returned as an error.
class ServerRequestsPoisoned : public std::runtime_error {
 public:
  ServerRequestsPoisoned() : std::runtime_error(std::string(kServerRequestsPoisonedText)) {}
};

// One element of the owner's queue.
struct ServerRequest {
  std::string method;
  // Kept exactly as received.
  nlohmann::json id;
  // Null when the request had none.
  nlohmann::json params;
  bool operator==(const ServerRequest&) const = default;
};

enum class ServerRequestState { Pending, Answered, Resolved };

struct ServerRequestEntry {
  std::string method;
  nlohmann::json id;
  nlohmann::json params;
  // The normalized file changes a file-change approval is about.
  std::optional<nlohmann::json> file_change_context;
  // False only for a file-change approval whose context is still to be
  // looked for.
  bool context_ready = true;
  ServerRequestState state = ServerRequestState::Pending;
};

// A copy of one entry, as a snapshot hands it out.
struct ServerRequestRecord {
  std::string method;
  nlohmann::json id;
  nlohmann::json params;
  std::optional<nlohmann::json> file_change_context;
  bool context_ready = true;
  ServerRequestState state = ServerRequestState::Pending;
  bool operator==(const ServerRequestRecord&) const = default;
};

// True when the two differ in id, method or params.
bool server_request_changed(const ServerRequestRecord& record, const ServerRequestRecord& other);

// The key of a request id: its compact JSON text, so 7 and "7" differ.
std::string server_request_key(const nlohmann::json& id);

namespace detail {
using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The queue behind the registry's owner. Touched only under the registry's
// lock.
struct ServerRequestQueue {
  explicit ServerRequestQueue(const boost::asio::any_io_executor& executor)
      : bell(std::make_shared<Bell>(executor, 1)) {}
  std::deque<ServerRequest> requests;
  bool receiver_gone = false;
  // Rung after each change; replaced before each wait.
  std::shared_ptr<Bell> bell;
};
}  // namespace detail

struct ServerRequestTable {
  std::unordered_map<std::string, ServerRequestEntry> entries;
  // The sending end of the owner's queue; none before the connection is
  // taken into use and after the reader has ended.
  std::shared_ptr<detail::ServerRequestQueue> owner;
  bool closed = false;
  // Set when the server contradicted itself; never cleared.
  bool inconsistent = false;
};

// One per connection, shared by the reader and the controller.
class ServerRequestRegistry {
 public:
  // Throws ServerRequestsPoisoned.
  vorlith_core::PoisonMutex<ServerRequestTable>::Guard lock();

 private:
  vorlith_core::PoisonMutex<ServerRequestTable> table_{std::in_place};
};

// The owner's end of the queue. It ends once the reader has ended and the
// requests already queued have been taken.
class ServerRequestReceiver {
 public:
  ServerRequestReceiver() = default;
  ServerRequestReceiver(std::shared_ptr<ServerRequestRegistry> registry,
                        std::shared_ptr<detail::ServerRequestQueue> queue)
      : registry_(std::move(registry)), queue_(std::move(queue)) {}
  ServerRequestReceiver(ServerRequestReceiver&&) noexcept = default;
  ServerRequestReceiver& operator=(ServerRequestReceiver&& other) noexcept;
  ServerRequestReceiver(const ServerRequestReceiver&) = delete;
  ServerRequestReceiver& operator=(const ServerRequestReceiver&) = delete;
  ~ServerRequestReceiver();

  // The next request; none once the queue has ended.
  boost::asio::awaitable<std::optional<ServerRequest>> receive();
  // Without waiting: a request, or none; `ended` tells which none it is.
  std::optional<ServerRequest> poll(bool& ended);
  // Until poll has a request or the end to give; takes nothing.
  boost::asio::awaitable<void> wait();
  bool valid() const { return queue_ != nullptr; }

 private:
  void close();

  std::shared_ptr<ServerRequestRegistry> registry_;
  std::shared_ptr<detail::ServerRequestQueue> queue_;
};

// Takes the connection into use: the controller gets the event
// subscription, the request queue and the exit signal. Once per connection;
// on failure the connection is released.
std::expected<CodexController, CodexError> take_server_requests(AppServerConnection connection);

// Every entry, in no particular order.
std::expected<std::vector<ServerRequestRecord>, CodexError> server_requests_snapshot(
    AppServerConnection& connection);

// Sends {"id","result"} for the request, at most once; the entry is marked
// answered exactly when the reply is queued.
boost::asio::awaitable<std::expected<void, CodexError>> answer_server_request(CodexController& controller,
                                                                              const ServerRequestRecord& record,
                                                                              nlohmann::json result);

// Removes every entry of the turn, whatever its state.
void discard_turn_requests(AppServerConnection& connection, std::string_view thread_id, std::string_view turn_id);

}  // namespace vorlith_codex::app_server
