#pragma once
// The three session search methods: recent sessions and full-text search
// of past messages and tool calls, checked on the protocol thread and run
// by one of the family's two workers on the shared session database under
// the request's deadline.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> session_search_rows();

}  // namespace vorlith_host::router
