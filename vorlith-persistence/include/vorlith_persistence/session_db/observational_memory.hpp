#pragma once
// Observational memory: model-written observations of finished chat
// sessions. The store leases a window of a session's transcript to one
// observer at a time, picks the next session worth observing, and searches
// the current observations of a workspace.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// An observation is at most this many characters as the model returned it.
inline constexpr std::size_t kObservationMaxChars = 4'000;
// A reflection condenses at most this many of a workspace's oldest current
// observations, written as JSON lines of at most this many bytes in all.
inline constexpr std::size_t kReflectionMaxSources = 32;
inline constexpr std::size_t kReflectionInputBytes = 48'000;
// Below this many sources, a reflection needs this many characters of
// source content to be worth a model call.
inline constexpr std::size_t kReflectionMinSources = 16;
inline constexpr std::size_t kReflectionMinChars = 12'000;
inline constexpr std::size_t kReflectionMaxChars = 4'000;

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

// One current observation or reflection that a reflection may condense,
// as the claim read it.
struct ReflectionSource {
  std::string id;  // lower-case hex
  std::string workspace_id;
  std::string kind;
  std::string content;
  std::string source_session_id;  // lower-case hex
  std::int64_t from_seq = 0;
  std::int64_t to_seq = 0;
  std::int64_t created_at = 0;
  std::string source_kind;  // the source session's agent type
  std::string workspace_name;
};

// A workspace leased for one reflection: its revision at the claim, the
// sources oldest first, and the model's input (one JSON line per source).
struct ReflectionClaim {
  std::string workspace_id;
  std::int64_t revision = 0;
  std::vector<ReflectionSource> sources;
  std::string input;
};

// The store's operations. Those over a SessionDb take its lock themselves.

// Leases the next unobserved window of a session's completed
// conversation to `owner` (1 to 128 bytes) for ten minutes. None when
// the session does not exist, is leased (to anyone), or has too little
// new text.
DbResult<std::optional<ObservationWindow>> claim_observation_window(const SessionDb& db, const RowId& session_id,
                                                                    std::string_view owner);
DbResult<std::optional<ObservationWindow>> claim_observation_window_at(const SessionDb& db, const RowId& session_id,
                                                                       std::string_view owner, std::int64_t now);
// The unleased session of the workspace (other than `skip`) with enough
// unobserved completed conversation whose newest such message is newest.
DbResult<std::optional<RowId>> list_sessions_needing_observation(const SessionDb& db, std::string_view workspace_id,
                                                                 const RowId& skip);
DbResult<std::optional<RowId>> list_sessions_needing_observation_at(const SessionDb& db, std::string_view workspace_id,
                                                                    const RowId& skip, std::int64_t now);
// Stores the model's observation of a claimed window (trimmed; at most
// 4,000 characters as returned, else Schema "invalid observation
// content"), advances the session past the window and gives the lease
// back, in one immediate transaction; Integrity when the lease is no
// longer `owner`'s and live, the range was observed meanwhile, or the
// session moved to another workspace. Returns the new observation's id.
DbResult<RowId> write_observation(const SessionDb& db, const ObservationWindow& window, std::string_view owner,
                                  std::string_view content, std::string_view model, std::string_view provider);
// Clears the session's lease when `owner` holds it.
DbResult<void> release_observation_lease(const SessionDb& db, const RowId& session_id, std::string_view owner);
// Leases the workspace to `owner` (1 to 128 bytes) for ten minutes and
// reads its oldest current observations; none when another live lease
// holds it or there is too little to condense.
DbResult<std::optional<ReflectionClaim>> claim_reflection(const SessionDb& db, std::string_view workspace_id,
                                                          std::string_view owner);
// Stores the reflection (trimmed), links and retires its sources and
// gives the lease back, in one immediate transaction. Schema "invalid or
// non-compressing reflection" for a blank reply, one over 4,000
// characters or not shorter in bytes than its sources; Integrity when the
// lease or revision, or any source, changed since the claim.
DbResult<RowId> write_reflection(const SessionDb& db, const ReflectionClaim& claim, std::string_view owner,
                                 std::string_view content, std::string_view model, std::string_view provider);
// Clears the workspace's reflection lease when `owner` holds it.
DbResult<void> release_reflection_lease(const SessionDb& db, std::string_view workspace_id, std::string_view owner);
// Full-text search of the workspace's current observations, best first.
DbResult<std::vector<ObservationHit>> search_observations(const SessionDb& db, std::string_view query,
                                                          std::string_view workspace_id, std::int64_t limit);
// The workspace of a session, on a connection whose lock the caller
// holds; a missing session is the no-row Sqlite error.
DbResult<std::string> session_workspace_id(Connection& connection, const RowId& session_id);

}  // namespace vorlith_persistence::session_db
