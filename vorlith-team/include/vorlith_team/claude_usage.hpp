#pragma once
// The token usage of the newest Claude assistant record in a session tail
// the caller has already read. It lives with the team component, below the
// agent integration, because the agent insight reader needs it as well.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_team::history {

inline constexpr std::size_t kMaxUsageModelBytes = 256;

struct ClaudeUsageSummary {
  // The session's workflow tokens; none when it has no workflow directory.
  // Handed back as given.
  std::optional<std::uint64_t> workflow_tokens;
  std::optional<std::string> model;
  std::uint64_t context_tokens = 0;  // input + cache read + cache creation
  std::uint64_t output_tokens = 0;
  std::uint32_t context_window = 0;
  bool workflow_active = false;  // handed back as given
  bool operator==(const ClaudeUsageSummary&) const = default;
};

// Walks the tail's lines from the last (one without a final newline
// included) to the first and takes the newest assistant record whose usage
// adds up to a non-zero context. Without one, a session whose workflows are
// active or have used tokens still gets an empty summary; any other fails
// with "No assistant usage found in bounded Claude session tail".
std::expected<ClaudeUsageSummary, std::string> read_claude_usage_tail(std::string_view tail,
                                                                      std::optional<std::uint64_t> workflow_tokens,
                                                                      bool workflow_active);

}  // namespace vorlith_team::history
