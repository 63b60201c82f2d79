/*
 * Forks stored sessions and reads ranges of their messages, turning database errors into display
 * text. Both operations work directly on the database passed in and keep no state between calls.
 */
#include "vorlith_agent/backend/session_history.hpp"

#include <algorithm>
#include <utility>

namespace vorlith_agent::backend {

namespace sdb = vorlith_persistence::session_db;

std::expected<ForkedSession, std::string> fork_session(const sdb::SessionDb& db, const ForkSessionArgs& args) {
  std::optional<std::string_view> tile;
  // The view borrows from args, which outlives the calls below; without a child tile it stays
  // empty.
  if (args.childTileId) tile = *args.childTileId;
  auto child = sdb::fork_session(db, args.parentSessionId, args.parentSeq, tile);
  if (!child) return std::unexpected(child.error().display());
  // The child is read back from the database, so the answer shows the stored session and not one
  // assembled from the arguments.
  auto session = sdb::get_session(db, *child);
  if (!session) return std::unexpected(session.error().display());
  auto count = sdb::count_messages(db, *child);
  if (!count) return std::unexpected(count.error().display());
  return ForkedSession{std::move(*child), std::move(*session), *count};
}

std::uint32_t recall_row_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kRecallDefaultRows;
  // Zero is raised to one row, and anything above the maximum is cut to it; only a missing limit
  // gives the default.
  return std::clamp(*limit, std::uint32_t{1}, kRecallMostRows);
}

std::expected<std::vector<sdb::HistoryMessage>, std::string> recall_session_messages(const sdb::SessionDb& db,
                                                                                     const RecallArgs& args) {
  auto rows = sdb::list_messages_in_range(db, args.sessionId, args.startSeq, args.endSeq, recall_row_limit(args.limit));
  if (!rows) return std::unexpected(rows.error().display());
  return std::move(*rows);
}

}  // namespace vorlith_agent::backend
