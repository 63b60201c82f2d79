#pragma once
// The rule a workspace path in a request must meet before any worker looks
// it up among the grants.
#include <string_view>

namespace vorlith_host::router {

// 1 to 4,096 bytes, absolute, printable bytes, and at least one name that is
// neither "." nor "..": "/" alone names no workspace.
bool valid_request_path(std::string_view path);

}  // namespace vorlith_host::router
