#pragma once
// The session history commands below the host: their argument records, a
// session forked up to a message, and a range of a session's messages.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_agent::backend {

struct ForkSessionArgs {
  std::string parentSessionId;
  std::int64_t parentSeq = 0;
  std::optional<std::string> childTileId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ForkSessionArgs;
    static const auto d =
        r::describe<R>("ForkSessionArgs", r::UnknownKeys::Skip, r::field("parentSessionId", &R::parentSessionId),
                       r::field("parentSeq", &R::parentSeq), r::field("childTileId", &R::childTileId));
    return d;
  }
};

struct RecallArgs {
  std::string sessionId;
  std::optional<std::int64_t> startSeq;
  std::optional<std::int64_t> endSeq;
  std::optional<std::uint32_t> limit;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RecallArgs;
    static const auto d = r::describe<R>("RecallArgs", r::UnknownKeys::Skip, r::field("sessionId", &R::sessionId),
                                         r::field("startSeq", &R::startSeq), r::field("endSeq", &R::endSeq),
                                         r::field("limit", &R::limit));
    return d;
  }
};

struct LastResponseArgs {
  std::string cwd;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> tmuxSession;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = LastResponseArgs;
    static const auto d = r::describe<R>("LastResponseArgs", r::UnknownKeys::Skip, r::field("cwd", &R::cwd),
                                         r::field("pid", &R::pid), r::field("tmuxSession", &R::tmuxSession));
    return d;
  }
};

struct LogArgs {
  std::optional<std::uint32_t> lines;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<LogArgs>("LogArgs", r::UnknownKeys::Skip, r::field("lines", &LogArgs::lines));
    return d;
  }
};

inline constexpr std::uint32_t kRecallDefaultRows = 500;
inline constexpr std::uint32_t kRecallMostRows = 2'000;

// The new session of a fork as it was stored.
struct ForkedSession {
  std::string child_session_id;
  vorlith_persistence::session_db::SessionRecord session;
  std::int64_t copied_message_count = 0;
};

// Forks, then reads the child back and counts its messages: a failure of
// those two reads is answered although the fork stays.
std::expected<ForkedSession, std::string> fork_session(const vorlith_persistence::session_db::SessionDb& db,
                                                       const ForkSessionArgs& args);

// Rows read at most: 500 when absent, at least 1, at most 2,000.
std::uint32_t recall_row_limit(std::optional<std::uint32_t> limit);

// The messages of the range, the newest compaction's summary first in place
// of what it covers.
std::expected<std::vector<vorlith_persistence::session_db::HistoryMessage>, std::string> recall_session_messages(
    const vorlith_persistence::session_db::SessionDb& db, const RecallArgs& args);

}  // namespace vorlith_agent::backend
