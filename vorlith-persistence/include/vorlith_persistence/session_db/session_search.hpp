#pragma once
// The session search methods' reads: recent sessions, message and tool-call
// full-text search on the shared handle, under the request's deadline, with
// every row held to a closed contract before anything is returned.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vorlith_persistence/session_db/session_db.hpp"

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

// One search request on the shared handle: refused as Busy when the flag is
// set or the deadline has passed (before and again after taking the lock),
// run under the lock with the deadline handler installed and removed
// again, every row then held to its closed contract (snippets cleaned of
// controls, free texts cut to 4,096 bytes) and the whole encoded within
// 524,288 bytes. The compact JSON array, or the failure's text.
std::expected<std::string, std::string> run_bounded_search(const SessionDb& db, const SessionSearchRequest& request,
                                                           std::shared_ptr<const std::atomic<bool>> cancelled,
                                                           std::chrono::steady_clock::time_point deadline);

}  // namespace vorlith_persistence::session_db
