#pragma once
// The small steps of a branch delivery, shared by its parts and seen by the
// tests.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/process.hpp"

namespace vorlith_cloud_sandbox::cloud_chat {

// The finished (or failed to start) run of one git or gh child.
using ToolRun = std::expected<vorlith_platform::RunResult, std::error_code>;

// Exited 0 with something on standard output.
bool succeeded_with_output(const ToolRun& run);
// Standard output (trimmed) only when the command exited 0.
std::optional<std::string> successful_output(const ToolRun& run);
// Standard output decoded leniently and trimmed.
std::string trimmed_stdout(const vorlith_platform::RunResult& run);
// The last line of `text` whose trimmed form begins with "http", trimmed.
std::optional<std::string> last_http_line(std::string_view text);

// A delivery's temporary worktree and the repository it was added from.
struct DeliveryWorktree {
  std::filesystem::path path;
  std::filesystem::path repository;
};
// Unregisters the worktree and deletes its directory, ignoring failures.
void remove_delivery_worktree(const DeliveryWorktree& worktree);

}  // namespace vorlith_cloud_sandbox::cloud_chat
