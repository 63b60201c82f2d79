#pragma once
// The workspace event log: every envelope of `event_envelopes` is written
// here, so its numbering and checksum have one implementation. Callers hold
// the SessionDb mutex and have the writing transaction open, which keeps
// the envelope and the row it describes together.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

// The kinds of event the log records; no other writer invents one.
enum class EnvelopeKind { MessageAppended, RoutingDecision };

std::string_view envelope_kind_text(EnvelopeKind kind);

// A payload object written compactly with its members in ascending byte
// order of their names: a later reader (and the checksum) depends on the
// exact bytes, so members must be added already in that order. Names are
// string literals: the builder keeps the last one to check the order.
class EnvelopePayload {
 public:
  EnvelopePayload& string(std::string_view name, std::string_view value);
  EnvelopePayload& optional_string(std::string_view name, std::optional<std::string_view> value);
  EnvelopePayload& integer(std::string_view name, std::int64_t value);
  // The finished text; call once, last.
  std::string finish();

 private:
  void member(std::string_view name);

  std::string out_;
  std::string_view last_name_;
};

// Appends one envelope to `workspace_id`'s log with the next workspace_seq
// (1 for the first) and the SHA-256 of `payload_json` as its checksum;
// returns the workspace_seq taken.
DbResult<std::int64_t> append_envelope(sqlite3* db, std::string_view device_id, std::string_view workspace_id,
                                       EnvelopeKind kind, std::string_view payload_json, std::int64_t occurred_at);

}  // namespace vorlith_persistence::session_db
