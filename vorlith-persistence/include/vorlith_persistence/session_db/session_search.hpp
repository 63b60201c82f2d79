#pragma once
// The session search methods' reads: recent sessions, message and tool-call
// full-text search on the shared handle, under the request's deadline, with
// every row held to a closed contract before anything is returned.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vorlith_persistence::session_db {

// Encoded results above this many bytes are refused whole, never cut.
inline constexpr std::size_t kSearchResultByteLimit = 524'288;
// Free-form texts of a row (snippets, stored JSON, tool results) are cut to
// this many bytes at a character boundary.
inline constexpr std::size_t kSearchTextCutBytes = 4'096;

struct RecentSessionsSearch {
  std::uint32_t limit = 10;
};
struct MessageSearch {
  std::string query;
  std::optional<std::string> workspace_id;
  std::uint32_t limit = 20;
};
struct ToolCallSearch {
  std::string query;
  std::optional<std::string> tool_name;
  std::uint32_t limit = 20;
};

struct SessionSearchRequest {
  std::variant<RecentSessionsSearch, MessageSearch, ToolCallSearch> value;
};

}  // namespace vorlith_persistence::session_db
