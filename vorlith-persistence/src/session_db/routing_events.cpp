#include "vorlith_persistence/session_db/routing_events.hpp"

#include "session_db/envelopes.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_persistence::session_db {

namespace {

DbResult<void> bind_optional_text(Statement& statement, int index, const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

}  // namespace

std::string routing_decision_payload(const NewRoutingEvent& event) {
  return EnvelopePayload()
      .string("decision_kind", event.decision_kind)
      .optional_string("decision_reason", event.decision_reason)
      .string("from_tile_id", event.from_tile_id)
      .optional_string("payload", event.payload_json)
      .string("source_router_kind", event.source_router_kind)
      .string("to_tile_id", event.to_tile_id)
      .string("trigger_kind", event.trigger_kind)
      .finish();
}

DbResult<void> append_routing_event(const SessionDb& session_db, const NewRoutingEvent& event) {
  const RowId id = new_row_id();
  const std::int64_t created_at = event.created_at ? *event.created_at : unix_time_ms();
  const std::string payload = routing_decision_payload(event);

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // Immediate for the same reason as a message append: the next envelope
  // number is read and then taken.
  return run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // The envelope goes first: a workspace without a row fails on its
    // foreign key before anything else is attempted.
    auto envelope = append_envelope(db, session_db.device_id(), event.workspace_id, EnvelopeKind::RoutingDecision,
                                    payload, created_at);
    if (!envelope) return std::unexpected(envelope.error());

    Statement insert;
    if (auto ok = insert.prepare(db, "INSERT INTO routing_events (id, session_id, workspace_id, from_tile_id, "
                                     "to_tile_id, connection_id, trigger_kind, decision_kind, decision_reason, "
                                     "source_router_kind, payload_json, created_at) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        !ok)
      return ok;
    for (auto ok : {insert.bind_blob(1, id),
                    event.session_id ? insert.bind_blob(2, *event.session_id) : insert.bind_null(2),
                    insert.bind_text(3, event.workspace_id), insert.bind_text(4, event.from_tile_id),
                    insert.bind_text(5, event.to_tile_id), bind_optional_text(insert, 6, event.connection_id),
                    insert.bind_text(7, event.trigger_kind), insert.bind_text(8, event.decision_kind),
                    bind_optional_text(insert, 9, event.decision_reason),
                    insert.bind_text(10, event.source_router_kind),
                    bind_optional_text(insert, 11, event.payload_json), insert.bind_int64(12, created_at)})
      if (!ok) return ok;
    if (auto done = insert.step(); !done) return std::unexpected(done.error());
    return {};
  });
}

}  // namespace vorlith_persistence::session_db
