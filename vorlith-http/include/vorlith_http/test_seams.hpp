#pragma once
// Test-only hooks of the HTTP client; release builds have none.
#ifdef VORLITH_TEST_SEAMS
#include <string>

namespace vorlith_http::test_seams {

// A PEM file of certificates trusted in addition to the system's, for every
// request started afterwards; an empty path removes it.
void set_ca_file(std::string path);

}  // namespace vorlith_http::test_seams
#endif
