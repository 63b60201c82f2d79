#pragma once
// The six memory policy methods, answered on the protocol thread: the
// getters copy the process's policies, the setters check the new values,
// write the profile's memory-policies.json and then apply them.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router::bindings {
extern const Binding project_memory_get_auto_approve_policy, project_memory_set_auto_approve_policy;
extern const Binding project_memory_get_sync_turn_policy, project_memory_set_sync_turn_policy;
extern const Binding project_memory_get_semantic_dedupe_policy, project_memory_set_semantic_dedupe_policy;
}  // namespace vorlith_host::router::bindings
