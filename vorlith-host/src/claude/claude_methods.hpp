#pragma once
// claude_hook_install, claude_hook_remove, claude_scan_notifications and
// claude_cross_session_status: each runs one operation of the Claude
// integration on a worker of the Claude family.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> claude_rows();

}  // namespace vorlith_host::router
