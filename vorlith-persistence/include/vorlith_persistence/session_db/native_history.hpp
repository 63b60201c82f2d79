#pragma once
// One page of the machine journal's history of a native dispatch: what the
// agent history tools show for a tile whose work runs in the native
// execution service rather than behind a terminal transcript.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/record.hpp"

namespace vorlith_persistence::session_db {

// Where a native dispatch stands; the journal stores it as its name.
enum class MachineAttemptPhase {
  preparing,
  thread_ready,
  turn_starting,
  running,
  paused,
  uncertain,
  terminal,
  aborted,
  paused_before_start,
};

struct NativeHistoryMessage {
  std::string role;
  std::string text;

  bool operator==(const NativeHistoryMessage&) const = default;
};

struct NativeHistoryPage {
  // Oldest first.
  std::vector<NativeHistoryMessage> messages;
  std::string branch_status;
  std::string workspace_id;
  std::string run_id;
  std::string fork_id;
  std::string dispatch_id;
  // Absent until the runtime has opened a thread and started a turn.
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  MachineAttemptPhase phase = MachineAttemptPhase::preparing;
  bool processes_stopped = false;
  std::int64_t pending_controls = 0;
  std::int64_t unresolved_controls = 0;
  std::int64_t pending_interactions = 0;
  // The journal sequence the page reflects.
  std::int64_t observed_through_seq = 0;
  std::optional<std::string> error;

  bool operator==(const NativeHistoryPage&) const = default;
};

}  // namespace vorlith_persistence::session_db

template <>
struct vorlith_core::record::EnumNames<vorlith_persistence::session_db::MachineAttemptPhase> {
  using P = vorlith_persistence::session_db::MachineAttemptPhase;
  static constexpr std::string_view name = "MachineAttemptPhase";
  static constexpr std::array<std::pair<std::string_view, P>, 9> variants{{
      {"preparing", P::preparing},
      {"thread_ready", P::thread_ready},
      {"turn_starting", P::turn_starting},
      {"running", P::running},
      {"paused", P::paused},
      {"uncertain", P::uncertain},
      {"terminal", P::terminal},
      {"aborted", P::aborted},
      {"paused_before_start", P::paused_before_start},
  }};
};
