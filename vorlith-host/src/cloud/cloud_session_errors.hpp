#pragma once
// The generic failure answer of the cloud session methods. The underlying
// failure text is never part of it.
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

// cloud_session_error "Cloud session operation failed" with details
// {"operation": …} and "reason" after it when one is given.
HostResponse cloud_session_error_response(std::string id, std::string_view operation, bool retryable,
                                          std::optional<std::string_view> reason = std::nullopt);

}  // namespace vorlith_host::router
