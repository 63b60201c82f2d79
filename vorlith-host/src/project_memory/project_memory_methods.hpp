#pragma once
// The fifteen asynchronous Project Memory methods: the protocol thread
// checks the authority, the session database and the params, then one of
// the family's workers runs the store operation on a private connection
// under the request's deadline (or, for the workspace namespace, reads the
// granted repository's origin) and answers.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order, where the memory
// policy methods stand between the namespaces and candidate counts and the
// rest.
std::span<const MethodRow> project_memory_namespace_rows();
std::span<const MethodRow> project_memory_rows();

}  // namespace vorlith_host::router
