#pragma once
// The cloud API origin every cloud request goes to, checked once when the
// host starts. A failed check is kept as its error text and reported by the
// methods that would have used the origin.
#include <expected>
#include <string>
#include <string_view>

namespace vorlith_cloud_session {

// The pinned origin without trailing "/", or the error text.
using CloudOrigin = std::expected<std::string, std::string>;

// Validates a cloud API origin; only a plain public "https://" host with an
// optional port is accepted.
CloudOrigin pin_cloud_origin(std::string_view constant);
// The same for the deployment's origin, which is the one built into the
// program in release builds.
CloudOrigin pin_cloud_origin();
// The origin built into the program (VORLITH_CLOUD_API_URL at build time).
std::string_view built_in_cloud_api_url();

}  // namespace vorlith_cloud_session
