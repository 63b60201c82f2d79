#pragma once
// Appending chat messages: each takes the next sequence number of its
// session and, in the same transaction, logs a "message_appended" envelope
// in its workspace's event log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

struct NewMessage {
  RowId session_id{};
  std::optional<RowId> turn_id;
  std::string role;
  std::string content_json;  // must be JSON: the text index reads it
  std::optional<std::string> action_payload_ref;
  std::optional<std::int64_t> created_at;  // absent: now
};

struct AppendedMessage {
  RowId id{};
  std::int64_t seq = 0;
  bool inserted = false;  // false: an earlier message with this client message id
};

inline constexpr std::size_t kClientMessageIdLimit = 128;

// Stores `message` with the next seq of its session and logs its envelope.
// With a client message id the append is idempotent: an equal earlier
// message is returned (inserted false), a different one is an Integrity
// failure.
DbResult<AppendedMessage> append_message(const SessionDb& db, const NewMessage& message,
                                         std::optional<std::string_view> client_message_id);

// The entry for idempotent appends: refuses a client message id that is
// longer than 128 bytes or blank, then appends with the id as given.
DbResult<AppendedMessage> validate_client_message_id(const SessionDb& db, const NewMessage& message,
                                                     std::string_view client_message_id);

// The compact "message_appended" payload, members in ascending name order.
std::string message_appended_payload(const NewMessage& message, std::optional<std::string_view> client_message_id,
                                     std::int64_t created_at);

}  // namespace vorlith_persistence::session_db
