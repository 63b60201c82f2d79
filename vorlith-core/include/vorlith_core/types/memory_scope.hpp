#pragma once
#include <nlohmann/json_fwd.hpp>

namespace vorlith_core::types {

// Marks one memory entry of an inventory as project- or user-scoped: sets
// its `scope` member to "project" or "user", replacing any earlier one. A
// value that is not an object is left as it is.
void memory_scope_entry(nlohmann::json& entry, bool project_scoped);

}  // namespace vorlith_core::types
