#pragma once
// Cloud chat turns: a conversation of the front end with an agent working on
// a copy of the workspace in a cloud sandbox. A conversation's first turn
// provisions an agent session and uploads the workspace; later turns send
// only the prompt to the same session and read its events on from where the
// last turn stopped. Progress reaches the front end as chat events; the
// result carries the agent's reply and the sandbox's patch.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/cloud_chat.hpp"
#include "vorlith_cloud_sandbox/envelope.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_cloud_sandbox::cloud_chat {

// Arguments as the front end sent them, untrimmed; an absent optional is
// not given.
struct CloudSandboxSendTurnArgs {
  std::string conversation_key;
  std::string cwd;
  std::string prompt;
  std::optional<std::string> cloud_session_id;
  std::optional<std::string> base_oid;
  std::optional<std::string> label;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_api_key;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudSandboxSendTurnArgs;
    static const auto d = r::describe<R>(
        "CloudSandboxSendTurnArgs", r::UnknownKeys::Reject, r::field("conversationKey", &R::conversation_key),
        r::field("cwd", &R::cwd), r::field("prompt", &R::prompt), r::field("cloudSessionId", &R::cloud_session_id),
        r::field("baseOid", &R::base_oid), r::field("label", &R::label), r::field("cloudBaseUrl", &R::cloud_base_url),
        r::field("cloudApiKey", &R::cloud_api_key));
    return d;
  }
};

struct CloudSandboxCancelTurnArgs {
  std::string conversation_key;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudSandboxCancelTurnArgs;
    static const auto d = r::describe<R>("CloudSandboxCancelTurnArgs", r::UnknownKeys::Reject,
                                         r::field("conversationKey", &R::conversation_key));
    return d;
  }
};

struct CloudSandboxRevokeSessionArgs {
  std::string cloud_session_id;
  std::optional<std::string> cloud_base_url;
  std::optional<std::string> cloud_api_key;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudSandboxRevokeSessionArgs;
    static const auto d = r::describe<R>("CloudSandboxRevokeSessionArgs", r::UnknownKeys::Reject,
                                         r::field("cloudSessionId", &R::cloud_session_id),
                                         r::field("cloudBaseUrl", &R::cloud_base_url),
                                         r::field("cloudApiKey", &R::cloud_api_key));
    return d;
  }
};

inline constexpr std::size_t kConversationKeyMaxBytes = 160;
inline constexpr std::size_t kChatLabelChars = 64;
inline constexpr std::chrono::milliseconds kChatRequestTimeout{30000};
inline constexpr std::chrono::milliseconds kChatPollRetryPause{650};
inline constexpr std::chrono::milliseconds kRevokeRequestTimeout{10000};
// Bounds of a directory snapshot.
inline constexpr std::size_t kSnapshotMaxFiles = 400;
inline constexpr std::uint64_t kSnapshotMaxFileBytes = 524288;
inline constexpr std::uint64_t kSnapshotMaxTotalBytes = 4194304;

// A turn's own stop flag, set by cancel_turn or by a newer turn of its
// conversation.
using TurnFlag = std::shared_ptr<std::atomic<bool>>;

// The running turns, by trimmed conversation key. Each call holds the lock
// for one map operation.
class ActiveCloudTurns {
 public:
  static ActiveCloudTurns& process();

  // Puts `flag` in the key's place and stops the turn that held it; fails
  // with "active cloud turn lock poisoned".
  std::expected<void, std::string> insert(const std::string& key, TurnFlag flag);
  // Sets the key's flag (the entry stays); false when there is none or the
  // lock is poisoned.
  bool cancel(const std::string& key);
  // Removes the key's entry while it still holds `flag`: a turn that a
  // newer one replaced leaves the newer one reachable.
  void release(const std::string& key, const TurnFlag& flag);
  // Whether the key has a running turn.
  bool contains(const std::string& key);

 private:
  vorlith_core::PoisonMutex<std::map<std::string, TurnFlag, std::less<>>> turns_;
};

// The last event cursor seen per agent session. A poisoned lock reads 0 and
// writes nothing.
class CloudSessionCursors {
 public:
  static CloudSessionCursors& process();

  std::optional<std::int64_t> find(const std::string& session_id);
  std::int64_t load(const std::string& session_id) { return find(session_id).value_or(0); }
  void store(const std::string& session_id, std::int64_t cursor);
  void remove(const std::string& session_id);

 private:
  vorlith_core::PoisonMutex<std::map<std::string, std::int64_t, std::less<>>> cursors_;
};

// Held for a turn's whole run once it is registered; its end takes the
// turn out of ActiveCloudTurns.
class CloudTurnGuard {
 public:
  CloudTurnGuard(std::string key, TurnFlag flag) : key_(std::move(key)), flag_(std::move(flag)) {}
  CloudTurnGuard(const CloudTurnGuard&) = delete;
  CloudTurnGuard& operator=(const CloudTurnGuard&) = delete;
  ~CloudTurnGuard() { ActiveCloudTurns::process().release(key_, flag_); }

 private:
  std::string key_;
  TurnFlag flag_;
};

// One turn; `events` gets the progress events (may be null), `cancel` is the
// backend operation's flag (may be null). The result object or the failure's
// text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_turn(CloudSandboxSendTurnArgs args,
                                                                             vorlith_core::SharedEventSink events,
                                                                             CancelFlag cancel);

// {"cancelled": found}, or "conversationKey must not be empty".
std::expected<nlohmann::json, std::string> cancel_turn(const CloudSandboxCancelTurnArgs& args);

// Forgets the session's cursor and asks the service to revoke it:
// {"revoked": bool}; the one failure is a client that cannot be built.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> revoke_session(
    CloudSandboxRevokeSessionArgs args);

// The given label (trimmed, when not blank), else "cloud:" and the
// directory's name ("workspace" when it has none that is valid UTF-8).
std::string session_label(const std::optional<std::string>& label, const std::filesystem::path& directory);

// "Bearer {}"
std::string bearer_authorization(std::string_view credential);

// {"driver":"e2b-sandbox","kind":"container","label":<cut>,"size":"standard"}
std::string chat_create_session_body(std::string_view label);

// Blocking: the workspace files of a directory without a commit, within the
// snapshot's bounds; nothing in the walk fails.
std::vector<e2b_burst::CloudForkFile> collect_workspace_files(const std::filesystem::path& directory);

std::string http_client_error(std::string_view reason);
std::string envelope_serialize_error(std::string_view reason);
std::string workspace_directory_error(std::error_code error);

}  // namespace vorlith_cloud_sandbox::cloud_chat
