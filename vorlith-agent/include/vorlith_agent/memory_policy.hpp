#pragma once
// The three memory policies as the agent and the front end see them: the
// accessors the agent's memory steps read (each copies one policy; the
// defaults until the handshake installs the profile's), the value rules a
// change must meet, and the store that writes the profile's
// memory-policies.json before the new values take effect.
#include <expected>
#include <string>
#include <string_view>

#include "vorlith_core/types/memory_policies.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_agent::memory_policy {

inline constexpr std::string_view kPoliciesFile = "memory-policies.json";

vorlith_core::types::MemoryAutoApprovePolicy auto_approve_policy();
bool sync_turn_enabled();
vorlith_core::types::MemorySemanticDedupePolicy semantic_dedupe_policy();
// All three, each read through its accessor.
vorlith_core::types::MemoryPolicies current_policies();

// What a change may set: an approval count of 1 to 100 and ratios that are
// finite and within 0 to 1. (A hand-edited file is clamped instead.)
bool is_valid(const vorlith_core::types::MemoryAutoApprovePolicy& policy);
bool is_valid(const vorlith_core::types::MemorySemanticDedupePolicy& policy);

// Writes `policies` as the profile's memory-policies.json and, only once it
// is written, installs them for the process. The cause when it could not
// be written; the values in force are then unchanged.
std::expected<void, std::string> store_policies(const vorlith_persistence::profile::ProfileLayout& layout,
                                                const vorlith_core::types::MemoryPolicies& policies);

}  // namespace vorlith_agent::memory_policy
