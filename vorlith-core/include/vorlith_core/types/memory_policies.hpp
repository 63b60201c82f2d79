#pragma once
// The three project memory policies as one document ("memory-policies.json")
// and the process-wide copy that project memory runs under.
#include "vorlith_core/types/memory_policy.hpp"

namespace vorlith_core::types {

struct MemoryPolicies {
  MemoryAutoApprovePolicy auto_approve;
  MemorySyncTurnPolicy sync_turn;
  MemorySemanticDedupePolicy semantic_dedupe;

  bool operator==(const MemoryPolicies&) const = default;

  // Auto-approval off (2 approvals, confidence 0.7), sync-turn on, semantic
  // de-duplication off (Jaccard 0.6).
  static MemoryPolicies defaults();

  static const auto& record_description() {
    using R = MemoryPolicies;
    static const auto d = record::describe<R>("MemoryPolicies", record::UnknownKeys::Skip,
                                              record::field("auto_approve", &R::auto_approve),
                                              record::field("sync_turn", &R::sync_turn),
                                              record::field("semantic_dedupe", &R::semantic_dedupe));
    return d;
  }
};

}  // namespace vorlith_core::types

namespace vorlith_core::memory_policy {

// Replaces the process-wide policies, clamping the approval count to 1 to
// 100 and both ratios to 0.0 to 1.0.
void set_policies(const types::MemoryPolicies& policies);
types::MemoryPolicies current_policies();

}  // namespace vorlith_core::memory_policy
