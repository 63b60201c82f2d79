#pragma once
// Test-only hooks of the HTTP client; release builds have none.
#include <cstdint>
#include <string>

namespace vorlith_http::test_seams {

// A PEM file of certificates trusted in addition to the system's, for every
// request started afterwards; an empty path removes it.
void set_ca_file(std::string path);

// Requests to `host_suffix` (the host itself or any name ending in
// "." + suffix) connect to address:port instead, for every request started
// afterwards; the URL, the Host header and the certificate check keep the
// name. "https://api.cloud.test" keeps port 443 in its URL and reaches a
// loopback server. Replaces any earlier mapping of the same suffix.
void set_connect_to(std::string host_suffix, std::string address, std::uint16_t port);
void clear_connect_to();

}  // namespace vorlith_http::test_seams
