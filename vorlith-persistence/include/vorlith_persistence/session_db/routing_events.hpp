#pragma once
// Routing decisions between canvas tiles: each is stored in
// `routing_events` and, in the same transaction, logged as a
// "routing_decision" envelope in its workspace's event log.
#include <cstdint>
#include <optional>
#include <string>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

struct NewRoutingEvent {
  std::string workspace_id;  // must have a `workspaces` row
  std::optional<RowId> session_id;
  std::string from_tile_id;
  std::string to_tile_id;
  std::optional<std::string> connection_id;
  std::string trigger_kind;
  std::string decision_kind;
  std::optional<std::string> decision_reason;
  std::string source_router_kind;
  std::optional<std::string> payload_json;  // stored and logged as text, never parsed
  std::optional<std::int64_t> created_at;   // absent: now
};

// The compact "routing_decision" payload, members in ascending name order.
// The connection, session and time are not part of it.
std::string routing_decision_payload(const NewRoutingEvent& event);

// Stores one routing decision and, in the same transaction, logs its
// "routing_decision" envelope, under the database's lock. The workspace
// must have a `workspaces` row.
DbResult<void> append_routing_event(const SessionDb& db, const NewRoutingEvent& event);

}  // namespace vorlith_persistence::session_db
