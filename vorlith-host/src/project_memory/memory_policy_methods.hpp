#pragma once
// The six memory policy methods, answered on the protocol thread: the
// getters copy the process's policies, the setters check the new values,
// write the profile's memory-policies.json and then apply them.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> memory_policy_rows();

}  // namespace vorlith_host::router
