#include <cmath>

#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_persistence/session_db/feedback.hpp"
#include "vorlith_persistence/session_db/turns.hpp"

namespace vorlith_agent::session_persist {
namespace {

namespace sdb = vorlith_persistence::session_db;

struct Metric {
  std::string_view kind;
  double value;
};

// {"kind":…,"value":…,"window_ms":86400000}: the value always as a real
// number (3.0), null when it is not finite.
std::string metric_payload(const Metric& metric) {
  std::string out = "{\"kind\":";
  vorlith_core::json::append_string(out, metric.kind);
  out += ",\"value\":";
  if (std::isfinite(metric.value)) {
    vorlith_core::json::append_double(out, metric.value);
  } else {
    out += "null";
  }
  out += ",\"window_ms\":" + std::to_string(kAutoMetricWindowMs) + "}";
  return out;
}

double ratio(std::int64_t numerator, std::int64_t denominator, double otherwise) {
  return denominator == 0 ? otherwise : static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

void compute_auto_metrics(const SessionDb& db) {
  const std::int64_t since = sdb::unix_time_ms() - kAutoMetricWindowMs;
  auto counts = sdb::auto_metric_counts(db, since);
  if (!counts) {
    // The recall counters keep their figures for the next run.
    vorlith_core::log::warn(kLogTarget, "[session-persist] compute_auto_metrics failed: {}",
                            counts.error().display());
    return;
  }
  const std::uint64_t attempts = memory_hook::memory_recall_attempts.exchange(0, std::memory_order_relaxed);
  const std::uint64_t hits = memory_hook::memory_recall_hits.exchange(0, std::memory_order_relaxed);
  const Metric metrics[] = {
      {"compaction_trigger_rate", ratio(counts->compactions, counts->turns, 0.0)},
      {"avg_summary_chars", counts->avg_summary_chars},
      {"fork_count_24h", static_cast<double>(counts->forks)},
      {"chat_turn_count_24h", static_cast<double>(counts->turns)},
      {"routing_parity_rate", ratio(counts->parity_matches, counts->parity_pairs, -1.0)},
      {"memory_recall_hit_rate",
       attempts == 0 ? -1.0 : static_cast<double>(hits) / static_cast<double>(attempts)},
      {"memory_recall_queries_window", static_cast<double>(attempts)},
  };
  for (const auto& metric : metrics) {
    sdb::NewFeedback row;
    row.target_kind = std::string(sdb::kFeedbackAutoMetric);
    row.metric_payload_json = metric_payload(metric);
    if (auto inserted = sdb::insert_feedback(db, row); !inserted)
      vorlith_core::log::warn(kLogTarget, "[session-persist] auto_metric insert failed: {}",
                              inserted.error().display());
  }
}

}  // namespace vorlith_agent::session_persist
