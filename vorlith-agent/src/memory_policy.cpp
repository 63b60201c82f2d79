/*
 * Gives access to the process-wide memory policies, checks their numeric ranges and stores new
 * ones. Getters ask the core module on each call, so they see what store_policies last set.
 * Storing does not run is_valid; that check is left to the caller.
 */
#include "vorlith_agent/memory_policy.hpp"

#include <cmath>

#include "vorlith_persistence/profile_store.hpp"

namespace vorlith_agent::memory_policy {

namespace types = vorlith_core::types;

types::MemoryAutoApprovePolicy auto_approve_policy() {
  return vorlith_core::memory_policy::current_policies().auto_approve;
}

bool sync_turn_enabled() { return vorlith_core::memory_policy::current_policies().sync_turn.enabled; }

types::MemorySemanticDedupePolicy semantic_dedupe_policy() {
  return vorlith_core::memory_policy::current_policies().semantic_dedupe;
}

types::MemoryPolicies current_policies() {
  return types::MemoryPolicies{auto_approve_policy(), {sync_turn_enabled()}, semantic_dedupe_policy()};
}

namespace {
// Both ends are allowed, while NaN and infinities are refused.
bool is_ratio(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }
}  // namespace

bool is_valid(const types::MemoryAutoApprovePolicy& policy) {
  return policy.min_approval_count >= 1 && policy.min_approval_count <= 100 && is_ratio(policy.min_confidence);
}

bool is_valid(const types::MemorySemanticDedupePolicy& policy) { return is_ratio(policy.jaccard_threshold); }

std::expected<void, std::string> store_policies(const vorlith_persistence::profile::ProfileLayout& layout,
                                                const types::MemoryPolicies& policies) {
  // The file is written before the live policies change, so a failed save returns its error and
  // leaves the running settings as they were.
  if (auto saved = vorlith_persistence::profile_store::save_profile_json(
          layout, kPoliciesFile, vorlith_core::record::to_value(policies));
      !saved)
    return std::unexpected(saved.error().describe());
  vorlith_core::memory_policy::set_policies(policies);
  return {};
}

}  // namespace vorlith_agent::memory_policy
