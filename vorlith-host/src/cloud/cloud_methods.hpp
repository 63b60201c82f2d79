#pragma once
// The cloud account methods: the six sign-ins, each answered by a worker of
// the cloud auth family that makes the account call; the session refresh,
// answered by the one worker of its family; and the four methods on the
// refresh-token store, answered on the protocol thread.
#include <string>
#include <string_view>

#include "vorlith_host/frame.hpp"
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> cloud_rows();

// invalid_params "Cloud session parameters are invalid" with
// {"operation": operation}; the failing check's own text is not sent.
HostResponse cloud_session_invalid_params(std::string id, std::string_view operation);

}  // namespace vorlith_host::router
