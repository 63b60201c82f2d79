#pragma once
// Observational memory: model-written observations of finished chat
// sessions. The store leases a window of a session's transcript to one
// observer at a time, picks the next session worth observing, and searches
// the current observations of a workspace.
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// A claim holds a session this long: long enough for the model call that
// writes the observation, short enough that a crashed observer's window
// is taken over soon.
inline constexpr std::int64_t kObservationLeaseMs = 600'000;
// Bytes of transcript one window may carry, messages read per claim, and
// the characters of unobserved conversation worth an observation.
inline constexpr std::size_t kObservationWindowBytes = 24'000;
inline constexpr int kObservationWindowMessages = 80;
inline constexpr std::int64_t kObservationMinChars = 2'000;
inline constexpr std::size_t kObservationOwnerMaxBytes = 128;

// The one statement of `SessionDb::list_sessions_needing_observation`
// (?1 workspace, ?2 session to skip, ?3 now, ?4 minimum characters), so
// that measurements can run exactly what the store runs.
extern const std::string_view kSessionsNeedingObservationSql;

// The transcript of a claimed window and the message range it covers.
struct ObservationWindow {
  RowId session_id{};
  std::string workspace_id;
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::string transcript;
};

// One full-text hit over a workspace's current observations.
struct ObservationHit {
  std::string content;
  RowId session_id{};
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::int64_t created_at = 0;
  std::string id;  // lower-case hex
  std::string kind;
};

// One row of an observation listing.
struct ObservationListItem {
  std::string id;
  std::string workspace_id;
  std::string kind;
  std::string content;
  std::string session_id;  // lower-case hex
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::int64_t created_at = 0;
  std::string source_agent;  // "derived" for reflections
  std::string workspace_name;
};

// One source of an observation, found through its links.
struct ObservationSourceRecord {
  std::string id;
  std::string kind;
  std::string content;
  std::string session_id;  // the stored bytes
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
};

}  // namespace vorlith_persistence::session_db
