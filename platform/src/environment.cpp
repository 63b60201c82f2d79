#include "platform/environment.hpp"

#include <cstdlib>

namespace vorlith_platform {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    std::string owned(name);
    const char* value = std::getenv(owned.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vorlith_platform
