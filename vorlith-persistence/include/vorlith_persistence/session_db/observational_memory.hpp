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

}  // namespace vorlith_persistence::session_db
