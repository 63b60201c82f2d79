/*
 * Builds JSON payloads member by member and appends them as numbered, checksummed envelopes to a
 * workspace's sequence. The payload is finished first and then passed to the append as text, which
 * must run inside the caller's transaction.
 */
#include "session_db/envelopes.hpp"

#include <cassert>
#include <string>

#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

// A value outside the enumeration yields an empty text.
std::string_view envelope_kind_text(EnvelopeKind kind) {
  switch (kind) {
    case EnvelopeKind::MessageAppended: return "message_appended";
    case EnvelopeKind::RoutingDecision: return "routing_decision";
  }
  return {};
}

// An empty buffer marks the first member, which opens the object; later ones add a comma. Names
// must rise strictly, so "a" then "b" passes, while a repeated name trips the assertion in builds
// that keep it.
void EnvelopePayload::member(std::string_view name) {
  assert((out_.empty() || last_name_ < name) && "payload members must come in ascending name order");
  out_ += out_.empty() ? '{' : ',';
  vorlith_core::json::append_string(out_, name);
  out_ += ':';
  last_name_ = name;
}

EnvelopePayload& EnvelopePayload::string(std::string_view name, std::string_view value) {
  member(name);
  vorlith_core::json::append_string(out_, value);
  return *this;
}

// An absent value is written as null, so the key is present either way.
EnvelopePayload& EnvelopePayload::optional_string(std::string_view name, std::optional<std::string_view> value) {
  if (value) return string(name, *value);
  member(name);
  out_ += "null";
  return *this;
}

EnvelopePayload& EnvelopePayload::integer(std::string_view name, std::int64_t value) {
  member(name);
  out_ += std::to_string(value);
  return *this;
}

// With no members the result is "{}". The buffer is moved out, so the builder is spent after this
// call.
std::string EnvelopePayload::finish() {
  if (out_.empty()) out_ += '{';
  out_ += '}';
  return std::move(out_);
}

DbResult<std::int64_t> append_envelope(sqlite3* db, std::string_view device_id, std::string_view workspace_id,
                                       EnvelopeKind kind, std::string_view payload_json, std::int64_t occurred_at) {
  // Read inside the caller's transaction, so a rolled-back append leaves no
  // gap and the unique (workspace_id, workspace_seq) pair stays dense.
  Statement next;
  if (auto ok = next.prepare(db, statements::kNextWorkspaceSeq); !ok) return std::unexpected(ok.error());
  if (auto ok = next.bind_text(1, workspace_id); !ok) return std::unexpected(ok.error());
  auto row = next.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  const std::int64_t workspace_seq = next.column_int64(0);

  // The checksum covers the exact payload text that is bound below, so reformatting the stored
  // JSON would make the two disagree.
  const std::string checksum = vorlith_core::sha256_hex(payload_json);
  const RowId id = new_row_id();
  Statement insert;
  if (auto ok = insert.prepare(db, statements::kInsertEnvelope); !ok) return std::unexpected(ok.error());
  // The braced list runs all the binds in order before the loop looks at them, and the first
  // failure is returned. The insert is not stepped unless every bind succeeded.
  for (auto ok : {insert.bind_blob(1, id), insert.bind_text(2, workspace_id), insert.bind_int64(3, workspace_seq),
                  insert.bind_text(4, device_id), insert.bind_text(5, envelope_kind_text(kind)),
                  insert.bind_text(6, payload_json), insert.bind_int64(7, occurred_at), insert.bind_text(8, checksum)})
    if (!ok) return std::unexpected(ok.error());
  if (auto done = insert.step(); !done) return std::unexpected(done.error());
  return workspace_seq;
}

}  // namespace vorlith_persistence::session_db
