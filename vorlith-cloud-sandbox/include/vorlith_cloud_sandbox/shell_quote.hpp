#pragma once
// Values the host writes into scripts it runs in a sandbox's shell.
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_cloud_sandbox::cloud_pty {

// `text` as one single-quoted shell word, each "'" inside written as '\''.
// Nothing for a text holding a NUL, line feed or carriage return: a script
// line could not carry it whole, and the caller leaves the value out.
std::optional<std::string> shell_single_quote(std::string_view text);

}  // namespace vorlith_cloud_sandbox::cloud_pty
