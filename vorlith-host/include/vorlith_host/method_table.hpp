#pragma once
// The host method table: every method name the front end may call, in the
// fixed order over which the handshake's capability digest is computed.
#include <span>
#include <string>
#include <string_view>

namespace vorlith_host::router {

std::span<const std::string_view> host_method_table();

// "sha256:" and the lower-case hex SHA-256 of "vorlith-host-v3\n" followed by
// every method name of the table and a line feed.
std::string capability_digest();

}  // namespace vorlith_host::router
