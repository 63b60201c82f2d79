#pragma once
// agent_api_key_read, agent_api_key_write and agent_api_key_delete: the
// user's own model provider key, kept in the profile's private file
// "secrets/agent-api-key" and answered on the protocol thread.
#include <string_view>

#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// 1 to 65,536 bytes, no White_Space at either end, no control byte below
// 0x20 and no 0x7F.
bool agent_api_key_is_valid(std::string_view key);

// The registry rows of these methods, in digest order.
std::span<const MethodRow> agent_api_key_rows();

}  // namespace vorlith_host::router
