#pragma once
// The user's and the agent's commands to a running supervised run: steer
// its branches, retry one branch, or cancel it. Each is accepted durably
// under a caller-chosen request id, recorded as a `user_command_accepted`
// event of the run, and answered the same way when the request is repeated,
// so a client that lost the answer may simply ask again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/types/run_command.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

// The fixed note beside the follow-ups a steer queued itself, so the parent
// does not relay the same direction a second time.
inline constexpr std::string_view kDirectDeliveryNote =
    "These branch inputs are already queued by the Host. Inspect their delivery receipts; do not relay the same "
    "update again. Other branches still require supervisor handling.";

// What an accepted command answers: the event that records it and whether
// that event was recorded by an earlier request of the same id.
struct CommandReceipt {
  std::string run_id;
  std::string request_id;
  std::string completion_scope = "durable_acceptance";
  std::int64_t event_seq = 0;
  bool replayed = false;

  bool operator==(const CommandReceipt&) const = default;
};

// The command's text as its event stores it: compact, members in
// ascending order.
std::string run_command_direction(const vorlith_core::types::RunCommand& command);

// Accepts `command` for the workspace's run in one immediate transaction;
// every refusal leaves nothing of it behind. `now_ms` stands in for the
// wall clock when given.
vorlith_persistence::session_db::DbResult<CommandReceipt> accept_task_command(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view workspace_id, std::string_view run_id,
    std::string_view request_id, const vorlith_core::types::RunCommand& command,
    std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_supervisor
