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

// The kinds `SessionDb::insert_feedback` accepts, matched exactly.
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
