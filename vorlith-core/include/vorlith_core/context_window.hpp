#pragma once
// The context window of a model, by its exact name. It sits this low
// because both the agent runtime's compaction and the readers of outside
// agents' usage need it.
#include <cstdint>
#include <string_view>

namespace vorlith_core::compaction {

// Tokens of the model's context window; 200,000 for every name the table
// does not hold exactly (case and suffix variants and the empty name
// included).
std::uint32_t context_window_tokens(std::string_view model) noexcept;

}  // namespace vorlith_core::compaction
