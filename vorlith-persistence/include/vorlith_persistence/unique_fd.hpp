#pragma once
#include "platform/unique_fd.hpp"

namespace vorlith_persistence {

// The profile and workspace code hold their descriptors in the platform's owner.
using vorlith_platform::UniqueFd;

}  // namespace vorlith_persistence
