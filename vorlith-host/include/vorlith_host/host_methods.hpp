#pragma once
// The host's own methods (handshake, host_status, prepare_shutdown), the
// two construction-check methods and, in test builds, the test methods.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order: the handshake's,
// the host status and shutdown methods' (with the test methods), and the
// CLI discovery check's.
std::span<const MethodRow> handshake_rows();
std::span<const MethodRow> host_rows();
std::span<const MethodRow> cli_discovery_rows();

}  // namespace vorlith_host::router
