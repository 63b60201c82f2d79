#pragma once
// The six feedback methods: ratings of compactions and memory recalls, the
// summary and series of the runtime's own metrics, and the recent rows a
// reviewer reads; checked on the protocol thread and run by one of the
// family's two workers on a private connection to the session database.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> feedback_rows();

}  // namespace vorlith_host::router
