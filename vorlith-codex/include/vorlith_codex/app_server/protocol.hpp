#pragma once
// The typed records the client reads out of the app-server's `params` and
// `result` values, and the one value it writes into a request: the turn
// input. Every record reads from a parsed value, as an object by key
// (unknown keys skipped) or as an array of its members in declared order;
// a failure is a text for the caller to wrap in its own error.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_codex::app_server {

// Only InProgress means the turn is still running.
enum class TurnStatus { Completed, Interrupted, Failed, InProgress };

}  // namespace vorlith_codex::app_server

// Read from the name as a string or from a one-key map whose value is null.
template <>
struct vorlith_core::record::EnumNames<vorlith_codex::app_server::TurnStatus> {
  using E = vorlith_codex::app_server::TurnStatus;
  static constexpr std::string_view name = "TurnStatus";
  static constexpr std::string_view unit_expectation = "unit";
  static constexpr std::array<std::pair<std::string_view, E>, 4> variants{{{"completed", E::Completed},
                                                                           {"interrupted", E::Interrupted},
                                                                           {"failed", E::Failed},
                                                                           {"inProgress", E::InProgress}}};
};

namespace vorlith_codex::app_server {

// A turn as a notification reports it.
struct Turn {
  std::string id;
  TurnStatus status = TurnStatus::InProgress;

  bool operator==(const Turn&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe<Turn>("Turn", r::UnknownKeys::Skip, r::field("id", &Turn::id), r::field("status", &Turn::status));
    return d;
  }
};

// The params of turn/started and turn/completed.
struct TurnParams {
  std::string threadId;
  Turn turn;

  bool operator==(const TurnParams&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe<TurnParams>("TurnParams", r::UnknownKeys::Skip, r::field("threadId", &TurnParams::threadId),
                                r::field("turn", &TurnParams::turn));
    return d;
  }
};

// The two members of an item the client needs: which item, and its kind
// ("commandExecution", "fileChange", ...).
struct ItemIdentity {
  std::string id;
  std::string type;

  bool operator==(const ItemIdentity&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<ItemIdentity>(
        "ItemIdentity", r::UnknownKeys::Skip, r::field("id", &ItemIdentity::id), r::field("type", &ItemIdentity::type));
    return d;
  }
};

// A thread's cumulative token counters; the total is the server's own, not
// a sum.
struct TurnUsage {
  std::uint64_t inputTokens = 0;
  std::uint64_t cachedInputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t reasoningOutputTokens = 0;
  std::uint64_t totalTokens = 0;

  bool operator==(const TurnUsage&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe<TurnUsage>("TurnUsage", r::UnknownKeys::Skip, r::field("inputTokens", &TurnUsage::inputTokens),
                               r::field("cachedInputTokens", &TurnUsage::cachedInputTokens),
                               r::field("outputTokens", &TurnUsage::outputTokens),
                               r::field("reasoningOutputTokens", &TurnUsage::reasoningOutputTokens),
                               r::field("totalTokens", &TurnUsage::totalTokens));
    return d;
  }
};

struct TokenUsage {
  TurnUsage total;

  bool operator==(const TokenUsage&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe<TokenUsage>("TokenUsage", r::UnknownKeys::Skip, r::field("total", &TokenUsage::total));
    return d;
  }
};

// One turn of a thread's history. Its items are kept exactly as received.
struct TurnSnapshot {
  std::string id;
  TurnStatus status = TurnStatus::InProgress;
  std::vector<nlohmann::json> items;
  // "full" when absent; null is refused.
  std::string itemsView = "full";
  // Null counts as absent.
  std::optional<nlohmann::json> error;

  bool operator==(const TurnSnapshot&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<TurnSnapshot>(
        "TurnSnapshot", r::UnknownKeys::Skip, r::field("id", &TurnSnapshot::id),
        r::field("status", &TurnSnapshot::status), r::field("items", &TurnSnapshot::items),
        r::defaulted("itemsView", &TurnSnapshot::itemsView, [] { return std::string("full"); }),
        r::field("error", &TurnSnapshot::error));
    return d;
  }
};

// A thread as thread/start, thread/resume and thread/read return it.
struct ThreadSnapshot {
  std::string id;
  // A file-system path.
  std::string cwd;
  std::vector<TurnSnapshot> turns;
  std::string historyMode = "legacy";
  // Kept exactly as received; null when absent.
  nlohmann::json status;
  // Null and absent both mean no parent.
  std::optional<std::string> parentThreadId;
  nlohmann::json source;

  // Not read from the thread's JSON. The response's model, modelProvider,
  // approvalPolicy and sandbox, each null when the response lacks it.
  nlohmann::json acknowledgement;
  // Set only by a complete, verified history read.
  bool fully_hydrated = false;

  bool operator==(const ThreadSnapshot&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<ThreadSnapshot>(
        "ThreadSnapshot", r::UnknownKeys::Skip, r::field("id", &ThreadSnapshot::id),
        r::field("cwd", &ThreadSnapshot::cwd), r::field("turns", &ThreadSnapshot::turns),
        r::defaulted("historyMode", &ThreadSnapshot::historyMode, [] { return std::string("legacy"); }),
        r::defaulted("status", &ThreadSnapshot::status),
        r::defaulted("parentThreadId", &ThreadSnapshot::parentThreadId),
        r::defaulted("source", &ThreadSnapshot::source));
    return d;
  }

  // Reads the `thread` member of a thread/start, thread/resume or
  // thread/read result and keeps the response's scope members beside it.
  static std::expected<ThreadSnapshot, CodexError> from_acknowledgement(const nlohmann::json& response);
};

// One command a thread keeps running in the background: its command item,
// the server's process id (what terminating it takes) and, when reported,
// the operating system's pid.
struct BackgroundTerminal {
  std::string itemId;
  std::string processId;
  // Null and absent are the same; may be left off the array form.
  std::optional<std::uint32_t> osPid;

  bool operator==(const BackgroundTerminal&) const = default;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<BackgroundTerminal>(
        "BackgroundTerminal", r::UnknownKeys::Skip, r::field("itemId", &BackgroundTerminal::itemId),
        r::field("processId", &BackgroundTerminal::processId), r::defaulted("osPid", &BackgroundTerminal::osPid));
    return d;
  }
};

// Reads one record from a parsed value; the error is the reader's text.
template <class T>
std::expected<T, std::string> read_record(const nlohmann::json& value) {
  auto read = vorlith_core::record::from_value<T>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// The `input` of turn/start and turn/steer: one text element carrying the
// text unchanged.
nlohmann::json text_input(std::string_view text);

inline constexpr std::size_t kInputMaxBytes = 131072;
inline constexpr std::string_view kInputSizeText = "Codex input must contain 1–131072 bytes";

// At most 131072 bytes, and something besides White_Space; the text itself
// is sent untrimmed.
std::expected<void, CodexError> check_input_size(std::string_view text);

}  // namespace vorlith_codex::app_server
