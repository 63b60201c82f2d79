#pragma once
// The companion server's host methods. Each decodes its params, calls the
// companion manager and encodes the answer; the failure texts of the
// manager reach only the log.
#include <string>
#include <string_view>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// companion_error "Companion operation failed" {"operation"}; the text is
// logged as "{operation} failed: {text}".
HostResponse companion_operation_error(const std::string& id, std::string_view operation, std::string_view text);
// invalid_params "Companion parameters are invalid" {"operation"}.
HostResponse companion_invalid_params(const std::string& id, std::string_view operation);
// companion_pairing_error "Companion pairing verification failed" {"operation"}.
HostResponse companion_pairing_error(const std::string& id, std::string_view operation, bool retryable);

// The registry rows of these methods, in digest order.
std::span<const MethodRow> companion_rows();

}  // namespace vorlith_host::router
