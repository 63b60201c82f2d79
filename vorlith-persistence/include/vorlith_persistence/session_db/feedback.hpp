#pragma once
// Feedback events: explicit ratings of compaction summaries, memory recalls
// and reflection insights, and the metrics the runtime derives itself, in
// one append-only table told apart by target kind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// The kinds `insert_feedback` accepts, matched exactly.
inline constexpr std::string_view kFeedbackCompaction = "compaction";
inline constexpr std::string_view kFeedbackMemoryRecall = "memory_recall";
inline constexpr std::string_view kFeedbackReflectionInsight = "reflection_insight";
inline constexpr std::string_view kFeedbackAutoMetric = "auto_metric";

struct NewFeedback {
  std::string target_kind;
  std::optional<RowId> target_id;  // none for auto metrics
  std::optional<RowId> session_id;
  std::optional<std::int64_t> score;  // -1, 0 or 1 for the rated kinds
  std::optional<std::string> comment;
  std::optional<std::string> metric_payload_json;  // JSON text, required for auto metrics
};

}  // namespace vorlith_persistence::session_db

#include <expected>
#include <variant>

#include <nlohmann/json.hpp>

namespace vorlith_persistence::session_db {

// The feedback methods' requests, checked by their handler.
namespace feedback {
struct Summary {
  std::int64_t since_ms = 0;
};
struct ListRecentCompactions {
  std::uint32_t limit = 0;
};
struct ListRecent {
  std::uint32_t limit = 0;
};
struct ListMemoryEntries {
  std::string namespace_;
  std::uint32_t limit = 0;
};
struct Submit {
  std::string target_kind;
  RowId target_id{};
  std::optional<RowId> session_id;
  std::int64_t score = 0;
};
struct AutoMetricSeries {
  std::string metric_kind;
  std::int64_t since_ms = 0;
};
}  // namespace feedback

struct FeedbackRequest {
  std::variant<feedback::Summary, feedback::ListRecentCompactions, feedback::ListRecent, feedback::ListMemoryEntries,
               feedback::Submit, feedback::AutoMetricSeries>
      value;
};

// Encoded feedback results above this many bytes are refused whole.
inline constexpr std::size_t kFeedbackResultByteLimit = 1'048'576;
// A series reads one point more than it may return, so that an overlong
// one fails without reading the rest.
inline constexpr std::int64_t kAutoMetricSeriesRowLimit = 513;

// The seven metric kinds the runtime records.
bool is_known_auto_metric_kind(std::string_view kind);

// Runs the request on `db` (the worker's bounded connection): the value the
// method answers with, or the failure's text.
std::expected<nlohmann::json, std::string> run_feedback_request(const SessionDb& db, const FeedbackRequest& request);

// Holds the result of the operation named `operation` ("summary",
// "list_recent_compactions", "list_recent", "list_memory_entries", "submit",
// "auto_metric_series") to its closed contract and to 1,048,576 bytes: its
// compact JSON text, or the first failed check's message.
std::expected<std::string, std::string> encode_feedback_result(std::string_view operation,
                                                               const nlohmann::json& value);

// Checks `feedback` against the rules of its target kind (Schema with the
// rule's sentence when it fails), stores it with a new id, the current
// time and the database's device id in one autocommit statement under its
// lock, and returns the id.
DbResult<RowId> insert_feedback(const SessionDb& db, const NewFeedback& feedback);

// One 'reflection_insight' row without a metric payload, written on a
// connection the caller already holds the lock of, inside the caller's
// transaction when there is one; nothing is checked. Ids are raw bytes.
DbResult<void> insert_feedback_event(Connection& connection, std::string_view device_id, std::string_view target_id,
                                     std::optional<std::string_view> session_id, std::int64_t score,
                                     std::optional<std::string_view> comment, std::int64_t created_at);
// The same row for a memory candidate that duplicates an approved entry
// or a rejected candidate; `comment` names which.
DbResult<void> insert_candidate_feedback_event(Connection& connection, std::string_view device_id,
                                               std::string_view target_id, const std::optional<RowId>& session_id,
                                               std::int64_t score, std::string_view comment, std::int64_t created_at);

}  // namespace vorlith_persistence::session_db
