#pragma once
#include <string>
#include <string_view>

namespace vorlith_pty {

// Standard alphabet, padded: how terminal bytes travel to the front end.
std::string base64_encode(std::string_view bytes);

}  // namespace vorlith_pty
