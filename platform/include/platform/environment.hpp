#pragma once
// Reading environment variables through a function object, so that code
// which depends on the environment can be handed any environment at all.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_platform {

// The value of an environment variable, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks names up in this process's own environment at the time of the call.
EnvLookup process_environment();

}  // namespace vorlith_platform
