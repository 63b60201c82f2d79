/*
 * Labels a JSON object's scope as project or user, replacing any earlier label; other JSON kinds
 * stay untouched.
 */
#include "vorlith_core/types/memory_scope.hpp"

#include <nlohmann/json.hpp>

namespace vorlith_core::types {

void memory_scope_entry(nlohmann::json& entry, bool project_scoped) {
  if (!entry.is_object()) return;
  entry["scope"] = project_scoped ? "project" : "user";
}

}  // namespace vorlith_core::types
