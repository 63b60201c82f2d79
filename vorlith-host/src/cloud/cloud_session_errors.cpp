#include "cloud/cloud_session_errors.hpp"

namespace vorlith_host::router {

HostResponse cloud_session_error_response(std::string id, std::string_view operation, bool retryable,
                                          std::optional<std::string_view> reason) {
  nlohmann::json details = nlohmann::json::object({{"operation", operation}});
  if (reason) details["reason"] = *reason;
  return HostResponse::make_error(std::move(id), "cloud_session_error", "Cloud session operation failed", retryable,
                                  std::move(details));
}

}  // namespace vorlith_host::router
