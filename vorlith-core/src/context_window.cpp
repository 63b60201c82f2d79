/*
 * Looks up a model's context window in tokens by exact name, with a default for names not in the
 * table.
 */
#include "vorlith_core/context_window.hpp"

#include <array>
#include <utility>

namespace vorlith_core::compaction {
namespace {

constexpr std::uint32_t kDefaultWindow = 200'000;

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 10> kWindows{{
    {"gpt-5", 400'000},
    {"gpt-4o", 128'000},
    {"gpt-4o-mini", 128'000},
    {"gpt-4.1", 128'000},
    {"gpt-4.1-mini", 128'000},
    {"claude-fable-5", 1'000'000},
    {"claude-fable-5[1m]", 1'000'000},
    {"claude-sonnet-4-6", 1'000'000},
    {"claude-opus-4-7[1m]", 1'000'000},
    {"deepseek-v4-flash", 1'000'000},
}};

}  // namespace

std::uint32_t context_window_tokens(std::string_view model) noexcept {
  // Prefixes and suffixes do not match: "claude-opus-4-7" without "[1m]" gets the default 200'000,
  // not 1'000'000.
  for (const auto& [name, tokens] : kWindows)
    if (name == model) return tokens;
  return kDefaultWindow;
}

}  // namespace vorlith_core::compaction
