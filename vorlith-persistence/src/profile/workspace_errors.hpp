#pragma once
// The workspace readers' errors that carry nothing but their kind, shared so
// that each reader builds them the same way.
#include "vorlith_persistence/profile/workspace_error.hpp"

namespace vorlith_persistence::profile {

inline WorkspaceAuthorityError error(WorkspaceAuthorityError::Kind kind) { return WorkspaceAuthorityError::of(kind); }

}  // namespace vorlith_persistence::profile
