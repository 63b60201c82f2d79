// Session search on the shared handle, bounded by the request's deadline,
// and the closed contract its rows are held to.
#include "vorlith_persistence/session_db/session_search.hpp"

#include <type_traits>

#include "vorlith_core/controls.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/bounded_store.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {

namespace {

using vorlith_core::control_at;
using vorlith_core::has_control;
using vorlith_core::json::append_string;

// Up to this value a double holds each integer exactly, so a JSON reader that keeps numbers as
// doubles gets back what was written. One step past 2^53 it fails: 9007199254740993 would be read
// as 9007199254740992.
constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

// Empty text fails as well as text with controls, so a column that must be filled cannot pass as
// "". The limit is inclusive and counts bytes, not characters: with 64, a status of 64 bytes
// passes and one of 65 fails.
bool is_clean(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_control(text);
}

bool is_time(std::int64_t value) { return value >= 0 && value <= kMaxSafeInteger; }

// Shortens without an error, unlike the size limits in is_clean, which refuse the row. The result
// is a view into the argument, so the argument has to outlive its use.
std::string_view cut(std::string_view text) {
  return vorlith_core::utf8::prefix_within_bytes(text, kSearchTextCutBytes);
}

// Controls other than TAB, LF and CR removed.
std::string cleaned_snippet(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The index moves by hand because control_at yields the length in bytes of the control found at
  // i, or 0 for none, and a control longer than one byte must go as a whole. For "a", 0x01, "b",
  // LF the loop copies "a", skips one byte, copies "b" and keeps the LF.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t control = control_at(text, i);
    if (control && c != '\t' && c != '\n' && c != '\r') {
      i += control;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Keeps absent and empty apart: no value becomes the bare word null, while an empty string becomes
// a quoted empty string.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) append_string(out, cut(*text));
  else out += "null";
}

using Encoded = std::expected<std::string, std::string>;

// Turns the rows into one JSON array, or fails as a whole at the first row that breaks a rule; no
// partial array leaves the function. An empty list gives "[]". The ids, names and times are
// checked, but the two message texts are only cut to length.
Encoded encode_recent(const std::vector<RecentSession>& rows) {
  std::string out = "[";
  for (const auto& r : rows) {
    if (!is_hex_id(r.session_id) || !is_clean(r.workspace_id, 512) || !is_clean(r.agent_type, 128) ||
        !is_clean(r.provider, 128) || !is_clean(r.model, 256) || !is_clean(r.status, 64) || !is_time(r.started_at) ||
        (r.ended_at && !is_time(*r.ended_at)))
      return std::unexpected(std::string("SessionDB recent result is outside the closed contract"));
    // The output starts as "[", so a size of 1 means that no row has been written yet. This holds
    // in all three encoders and keeps the comma out of the first place.
    if (out.size() > 1) out += ',';
    out += "{\"session_id\":";
    append_string(out, r.session_id);
    out += ",\"workspace_id\":";
    append_string(out, r.workspace_id);
    out += ",\"agent_type\":";
    append_string(out, r.agent_type);
    out += ",\"provider\":";
    append_string(out, r.provider);
    out += ",\"model\":";
    append_string(out, r.model);
    out += ",\"status\":";
    append_string(out, r.status);
    out += ",\"started_at\":" + std::to_string(r.started_at);
    out += ",\"ended_at\":" + (r.ended_at ? std::to_string(*r.ended_at) : std::string("null"));
    out += ",\"first_user_message_json\":";
    append_optional(out, r.first_user_message_json);
    out += ",\"last_assistant_message_json\":";
    append_optional(out, r.last_assistant_message_json);
    out += '}';
  }
  return out + "]";
}

// Follows the same all-or-nothing rule as encode_recent, but the snippet is repaired instead of
// checked: controls in it are dropped and do not fail the row.
Encoded encode_messages(const std::vector<MessageSearchHit>& rows) {
  std::string out = "[";
  for (const auto& r : rows) {
    // A hit without a sequence number is refused here, and the unguarded *r.seq further down
    // relies on that test. The test for presence must stay ahead of the comparison with 0, which
    // already reads the value.
    if (!is_hex_id(r.session_id) || !is_clean(r.workspace_id, 512) || !is_clean(r.role, 64) ||
        !is_time(r.created_at) || !r.seq || *r.seq < 0)
      return std::unexpected(std::string("SessionDB message result is outside the closed contract"));
    if (out.size() > 1) out += ',';
    out += "{\"session_id\":";
    append_string(out, r.session_id);
    out += ",\"workspace_id\":";
    append_string(out, r.workspace_id);
    out += ",\"role\":";
    append_string(out, r.role);
    out += ",\"snippet\":";
    // Cleaning comes before cutting, so removed controls do not use up the byte allowance. The
    // cleaned string is a temporary that lives to the end of this statement, which is just long
    // enough for the view that cut returns.
    append_string(out, cut(cleaned_snippet(r.snippet)));
    out += ",\"created_at\":" + std::to_string(r.created_at);
    out += ",\"seq\":" + std::to_string(*r.seq);
    out += '}';
  }
  return out + "]";
}

Encoded encode_tool_calls(const std::vector<ToolCallSearchHit>& rows) {
  std::string out = "[";
  for (const auto& r : rows) {
    if (!is_clean(r.tool_call_id, 512) || !is_clean(r.tool_name, 256) || !is_clean(r.status, 64) ||
        !is_hex_id(r.session_id) || !is_time(r.started_at))
      return std::unexpected(std::string("SessionDB tool-call result is outside the closed contract"));
    if (out.size() > 1) out += ',';
    out += "{\"tool_call_id\":";
    append_string(out, r.tool_call_id);
    out += ",\"tool_name\":";
    append_string(out, r.tool_name);
    out += ",\"args_json\":";
    // The arguments go out as a JSON string, not as a nested object, so a cut in the middle of
    // them still leaves the surrounding array well formed. The cut text itself may no longer parse
    // as JSON.
    append_string(out, cut(r.args_json));
    out += ",\"status\":";
    append_string(out, r.status);
    out += ",\"result_inline\":";
    append_optional(out, r.result_inline);
    out += ",\"started_at\":" + std::to_string(r.started_at);
    out += ",\"session_id\":";
    append_string(out, r.session_id);
    out += '}';
  }
  return out + "]";
}

}  // namespace

// Runs one of the three searches and returns its rows as JSON text, or an error text. The work
// falls into two halves: the query under the connection lock, then checking and encoding on copied
// rows without it, so a long encoding does not hold up other users of the handle.
std::expected<std::string, std::string> run_bounded_search(const SessionDb& session_db,
                                                           const SessionSearchRequest& request,
                                                           std::shared_ptr<const std::atomic<bool>> cancelled,
                                                           std::chrono::steady_clock::time_point deadline) {
  const std::string busy = SessionDbError::busy().display();
  // A request that is already cancelled or late gives up here, before it waits for the lock.
  if (deadline_reached(cancelled, deadline)) return std::unexpected(busy);

  // The rows, read under the lock with the handler installed; checking and
  // encoding happen after the lock is released.
  using Rows = std::variant<std::vector<RecentSession>, std::vector<MessageSearchHit>, std::vector<ToolCallSearchHit>>;
  // The busy error is only a starting value, needed because rows is declared outside the locked
  // block; the visit below always replaces it.
  DbResult<Rows> rows = std::unexpected(SessionDbError::busy());
  {
    // Waiting for the lock can use up the remaining time, which is why the deadline is tested
    // again once it is held. Returning at that point leaves no handler behind, since none has been
    // installed yet.
    auto locked = session_db.lock_connection();
    if (deadline_reached(cancelled, deadline)) return std::unexpected(busy);
    set_sqlite_progress_deadline(locked.connection(), cancelled, deadline);
    // The alternative held by the request selects the query at compile time. Each query returns
    // its own vector type, and the conversion to Rows records which one ran, so the encoder can be
    // chosen from the result alone.
    rows = std::visit(
        [&](const auto& r) -> DbResult<Rows> {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, RecentSessionsSearch>)
            return list_recent_sessions(locked.connection(), r.limit);
          else if constexpr (std::is_same_v<R, MessageSearch>)
            return search_messages(locked.connection(), r.query,
                                   r.workspace_id ? std::optional<std::string_view>(*r.workspace_id) : std::nullopt,
                                   r.limit);
          else
            return search_tool_calls(locked.connection(), r.query,
                                     r.tool_name ? std::optional<std::string_view>(*r.tool_name) : std::nullopt,
                                     r.limit);
        },
        request.value);
    // The connection is shared, so the handler has to go while the lock is still held; left in
    // place, it would apply this request's deadline to the next user's statements. It is removed
    // whether the query succeeded or failed.
    clear_sqlite_progress_deadline(locked.connection());
  }
  if (!rows) return std::unexpected(rows.error().display());

  Encoded encoded = std::visit(
      [](const auto& list) -> Encoded {
        using L = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<L, std::vector<RecentSession>>) return encode_recent(list);
        else if constexpr (std::is_same_v<L, std::vector<MessageSearchHit>>) return encode_messages(list);
        else return encode_tool_calls(list);
      },
      *rows);
  if (!encoded) return encoded;
  // Text that is not UTF-8 is no JSON to send.
  if (!vorlith_core::utf8::is_valid(*encoded))
    return std::unexpected(std::string("SessionDB search result is not UTF-8"));
  // The size is that of the finished JSON, with brackets, keys and escapes, so it can exceed the
  // sum of the row texts. A result of exactly the limit still passes.
  if (encoded->size() > kSearchResultByteLimit)
    return std::unexpected(std::string("SessionDB search result exceeds the byte limit"));
  return encoded;
}

}  // namespace vorlith_persistence::session_db
