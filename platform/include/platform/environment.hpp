#pragma once
// Reading environment variables through a function object, so that code
// which depends on the environment can be handed any environment at all;
// and the variables this process keeps to itself.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlith_platform {

// The value of an environment variable, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks names up in this process's own environment at the time of the call;
// a withheld variable answers the value it had when it was withheld.
EnvLookup process_environment();

// Takes the named variables out of this process's environment for the rest
// of its life. Their values (the first entry of a name, as getenv sees it)
// stay in memory for withheld_variable(); their entries leave `environ`, so
// no child started afterwards inherits them; and their bytes in the initial
// environment block, which /proc/<pid>/environ shows to every process of
// the same user, are overwritten. Call it at start, before other threads
// run: the environment is not safe to change while a thread reads it.
void withhold_variables(std::span<const std::string_view> names);

// The value a withheld variable had, or none when it was not set or was
// never withheld.
std::optional<std::string> withheld_variable(std::string_view name);

}  // namespace vorlith_platform
