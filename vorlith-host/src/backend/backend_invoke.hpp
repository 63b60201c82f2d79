#pragma once
// The host method through which the front end runs backend commands.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The method's registry row.
std::span<const MethodRow> backend_rows();

}  // namespace vorlith_host::router
