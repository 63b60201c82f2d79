/*
 * Keeps one process-wide set of memory policies behind a mutex, starting from the defaults; a new
 * set is clamped into range before it is stored, and readers get a copy.
 */
#include "vorlith_core/types/memory_policies.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vorlith_core::types {

MemoryPolicies MemoryPolicies::defaults() {
  MemoryPolicies p;
  p.auto_approve = {false, 2, 0.7};
  p.sync_turn = {true};
  p.semantic_dedupe = {false, 0.6};
  return p;
}

}  // namespace vorlith_core::types

namespace vorlith_core::memory_policy {
namespace {
std::mutex g_mutex;
types::MemoryPolicies g_policies = types::MemoryPolicies::defaults();

// Comparisons with NaN are false, so std::clamp would pass it through; here it becomes 0.
double clamp_ratio(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }
}  // namespace

void set_policies(const types::MemoryPolicies& policies) {
  types::MemoryPolicies p = policies;
  // A count of 0 becomes 1, and 500 becomes 100.
  p.auto_approve.min_approval_count = std::clamp<std::int64_t>(p.auto_approve.min_approval_count, 1, 100);
  p.auto_approve.min_confidence = clamp_ratio(p.auto_approve.min_confidence);
  p.semantic_dedupe.jaccard_threshold = clamp_ratio(p.semantic_dedupe.jaccard_threshold);
  std::lock_guard lock(g_mutex);
  g_policies = p;
}

types::MemoryPolicies current_policies() {
  std::lock_guard lock(g_mutex);
  return g_policies;
}

}  // namespace vorlith_core::memory_policy
