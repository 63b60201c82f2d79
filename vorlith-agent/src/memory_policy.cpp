#include "vorlith_agent/memory_policy.hpp"

#include "vorlith_core/types/memory_policies.hpp"

namespace vorlith_agent::memory_policy {

vorlith_core::types::MemoryAutoApprovePolicy auto_approve_policy() {
  return vorlith_core::memory_policy::current_policies().auto_approve;
}

bool sync_turn_enabled() { return vorlith_core::memory_policy::current_policies().sync_turn.enabled; }

vorlith_core::types::MemorySemanticDedupePolicy semantic_dedupe_policy() {
  return vorlith_core::memory_policy::current_policies().semantic_dedupe;
}

}  // namespace vorlith_agent::memory_policy
