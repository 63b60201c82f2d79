#pragma once
// The host method through which the front end runs backend commands.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router::bindings {
extern const Binding backend_invoke;
}  // namespace vorlith_host::router::bindings
