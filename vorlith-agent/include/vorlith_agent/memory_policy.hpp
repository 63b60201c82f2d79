#pragma once
// What the agent's memory steps read of the process-wide memory policies:
// each accessor copies one policy, the defaults until the handshake
// installs the profile's.
#include "vorlith_core/types/memory_policy.hpp"

namespace vorlith_agent::memory_policy {

vorlith_core::types::MemoryAutoApprovePolicy auto_approve_policy();
bool sync_turn_enabled();
vorlith_core::types::MemorySemanticDedupePolicy semantic_dedupe_policy();

}  // namespace vorlith_agent::memory_policy
