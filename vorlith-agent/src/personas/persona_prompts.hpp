#pragma once
// The opening system prompt text of each built-in persona.
#include <string_view>

namespace vorlith_agent::personas::prompts {

extern const std::string_view kConductor;
extern const std::string_view kDevops;
extern const std::string_view kFull;

}  // namespace vorlith_agent::personas::prompts
