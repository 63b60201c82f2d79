/*
 * Condenses stored conversation in two stages: messages of a session become observations, and
 * observations of a workspace become reflections. In both, a claim takes a lease and returns the
 * input, and a later write stores the text produced from it. The connection lock is not held
 * between claim and write, so the write checks again, in its own transaction, that the lease and
 * its input still stand. A successful write gives the lease back as its last step; a holder that
 * gives up calls the matching release function.
 */
#include "vorlith_persistence/session_db/observational_memory.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <span>

#include <fmt/format.h>

#include "profile/text.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace vorlith_persistence::session_db {

using vorlith_core::utf8::count_chars;

namespace {

std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }

// Added after a message that was cut, so the reader of the transcript can tell a cut from a text
// that ends there.
constexpr std::string_view kTruncationNote = "[source message truncated; original remains stored]\n";
// Room kept free after a message's text for its block's header and line end.
constexpr std::size_t kBlockReserve = 32;

struct WindowMessage {
  std::int64_t seq = 0;
  std::string role;
  std::string text;
};

// Bytes of `text` that fit when `room` bytes are left in the transcript:
// whole characters only, keeping room for the block around them.
std::size_t fitting_prefix(std::string_view text, std::size_t room) {
  std::size_t copied = 0;
  while (copied < text.size()) {
    auto decoded = vorlith_core::utf8::decode(text.substr(copied));
    // A byte that does not decode counts as a character of length 1, so damaged text is copied on
    // and the loop still moves forward.
    const std::size_t length = decoded ? decoded->length : 1;
    // With room 40 and the reserve of 32, the text "hello world" gives 8: the eighth byte makes
    // exactly 40 and fits, the ninth would make 41. With less than 33 bytes of room the result is
    // 0.
    if (copied + length + kBlockReserve > room) break;
    copied += length;
  }
  return copied;
}

// The completed conversation of the session after `last_seq`: user and
// assistant messages of turns that ended normally and got an answer.
DbResult<std::vector<WindowMessage>> unobserved_messages(sqlite3* db, const RowId& session_id,
                                                         std::int64_t last_seq) {
  // The inner join drops messages that have no turn. A message without a $.text value comes back
  // as an empty string and is passed over by build_window. The sequence order matters, since the
  // window's range is taken from the first and last message used.
  Statement statement;
  if (auto ok = statement.prepare(
          db, "SELECT m.seq, m.role, COALESCE(json_extract(m.content_json, '$.text'), '') FROM messages m "
              "JOIN turns t ON t.id = m.turn_id "
              "WHERE m.session_id = ?1 AND m.seq > ?2 AND m.role IN ('user', 'assistant') "
              "AND t.stop_reason = 'end_turn' "
              "AND EXISTS (SELECT 1 FROM messages a WHERE a.session_id = m.session_id AND a.turn_id = t.id "
              "AND a.role = 'assistant') "
              "ORDER BY m.seq LIMIT ?3");
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(session_id)); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_int64(2, last_seq); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_int64(3, kObservationWindowMessages); !ok) return std::unexpected(ok.error());
  std::vector<WindowMessage> out;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(WindowMessage{statement.column_int64(0), statement.column_text(1), statement.column_text(2)});
  }
  return out;
}

// The transcript of as many whole or cut messages as fit the byte budget;
// none when no message has text.
std::optional<ObservationWindow> build_window(const RowId& session_id, std::string workspace_id,
                                              const std::vector<WindowMessage>& messages) {
  ObservationWindow window{session_id, std::move(workspace_id), 0, 0, {}};
  // Tells the first message used from later ones, so from_seq is set once while to_seq follows
  // along.
  bool any = false;
  for (const auto& message : messages) {
    // Blank messages take no space and do not move the range by themselves.
    if (profile::text::trim_white_space(message.text).empty()) continue;
    if (window.transcript.size() >= kObservationWindowBytes) break;
    const std::size_t copied = fitting_prefix(message.text, kObservationWindowBytes - window.transcript.size());
    // Not even one character fits, so this message stays outside the range, and to_seq still
    // points at the one before it.
    if (copied == 0) break;
    window.transcript += fmt::format("\n[{} seq={}]\n", message.role, message.seq);
    window.transcript.append(message.text, 0, copied);
    window.transcript += '\n';
    if (copied < message.text.size()) window.transcript += kTruncationNote;
    if (!any) window.from_seq = message.seq;
    // A cut message counts as covered in full: the range holds its seq, with no mark of how far
    // the text got.
    window.to_seq = message.seq;
    any = true;
  }
  if (!any) return std::nullopt;
  return window;
}

}  // namespace

DbResult<std::optional<ObservationWindow>> claim_observation_window(const SessionDb& session_db,
                                                                    const RowId& session_id, std::string_view owner) {
  // The _at form does the work with a given time, so lease expiry can be tried out without
  // waiting.
  return claim_observation_window_at(session_db, session_id, owner, unix_time_ms());
}

DbResult<std::optional<ObservationWindow>> claim_observation_window_at(const SessionDb& session_db,
                                                                       const RowId& session_id, std::string_view owner,
                                                                       std::int64_t now) {
  // The limit is in bytes. An empty owner is refused because the owner name is what write and
  // release later match the lease by.
  if (owner.empty() || owner.size() > kObservationOwnerMaxBytes)
    return std::unexpected(SessionDbError::schema("invalid observation owner"));

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  // Stays empty when the session is unknown, the lease is still live or there is too little text.
  // These are ordinary outcomes and not errors, and the caller cannot tell them apart.
  std::optional<ObservationWindow> claimed;
  // Immediate, so that two claimers (here or in another process) cannot
  // both read an expired lease and both take it.
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement session;
    if (auto ok = session.prepare(db, statements::kSessionWorkspace); !ok) return ok;
    if (auto ok = session.bind_blob(1, bytes_of(session_id)); !ok) return ok;
    auto found = session.step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    std::string workspace_id = session.column_text(0);

    Statement state;
    if (auto ok = state.prepare(db, "SELECT last_seq, lease_until FROM om_observation_state WHERE session_id = ?1");
        !ok)
      return ok;
    if (auto ok = state.bind_blob(1, bytes_of(session_id)); !ok) return ok;
    auto stated = state.step();
    if (!stated) return std::unexpected(stated.error());
    // A session without a state row counts as observed up to 0, with a lease that has run out.
    const std::int64_t last_seq = *stated ? state.column_int64(0) : 0;
    const std::int64_t lease_until = *stated ? state.column_int64(1) : 0;
    // The lease is free again at lease_until itself: with 5000 stored, a claim at 4999 gets
    // nothing and one at 5000 goes ahead.
    if (now < lease_until) return {};

    auto messages = unobserved_messages(db, session_id, last_seq);
    if (!messages) return std::unexpected(messages.error());
    auto window = build_window(session_id, std::move(workspace_id), *messages);
    // Counts characters of the whole transcript, block headers included. Returning before the
    // lease is written leaves the session free, so its messages can gather until there are enough.
    if (!window || static_cast<std::int64_t>(count_chars(window->transcript)) < kObservationMinChars) return {};

    Statement lease;
    if (auto ok = lease.prepare(db, statements::kLeaseObservationWindow);
        !ok)
      return ok;
    if (auto ok = lease.bind_blob(1, bytes_of(session_id)); !ok) return ok;
    if (auto ok = lease.bind_int64(2, last_seq); !ok) return ok;
    if (auto ok = lease.bind_text(3, owner); !ok) return ok;
    // Runs from the `now` passed in, the same time the expiry check used.
    if (auto ok = lease.bind_int64(4, now + kObservationLeaseMs); !ok) return ok;
    if (auto step = lease.step(); !step) return std::unexpected(step.error());
    claimed = std::move(window);
    return {};
  });
  // Checked before `claimed` is returned: the callback may have filled it and the transaction
  // still fail, and then no lease exists.
  if (!done) return std::unexpected(done.error());
  return claimed;
}

// Despite the plural name, gives at most one session id. No lease is taken here, so a later claim
// does its own checks and may still find nothing to do.
DbResult<std::optional<RowId>> list_sessions_needing_observation(const SessionDb& session_db,
                                                                 std::string_view workspace_id, const RowId& skip) {
  return list_sessions_needing_observation_at(session_db, workspace_id, skip, unix_time_ms());
}

DbResult<std::optional<RowId>> list_sessions_needing_observation_at(const SessionDb& session_db,
                                                                    std::string_view workspace_id, const RowId& skip,
                                                                    std::int64_t now) {
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare(locked.db(), statements::kSessionsNeedingObservation); !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(1, workspace_id); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(2, bytes_of(skip)); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_int64(3, now); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_int64(4, kObservationMinChars); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // No session is waiting; an empty optional and not an error.
  if (!*row) return std::optional<RowId>{};
  const std::string stored = statement.column_blob(0);
  RowId id{};
  // A blob of the wrong length is refused, since cutting or padding it would name some other
  // session.
  if (stored.size() != id.size())
    return std::unexpected(SessionDbError::integrity("invalid observation session identity"));
  std::copy(stored.begin(), stored.end(), id.begin());
  return std::optional<RowId>(id);
}

DbResult<std::vector<ObservationHit>> search_observations(const SessionDb& session_db, std::string_view query,
                                                          std::string_view workspace_id, std::int64_t limit) {
  auto locked = session_db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare(locked.db(), statements::kSearchObservations); !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(1, query); !ok) return std::unexpected(ok.error());
  if (auto ok = statement.bind_text(2, workspace_id); !ok) return std::unexpected(ok.error());
  // The limit goes to the statement as given; it is not checked or capped here.
  if (auto ok = statement.bind_int64(3, limit); !ok) return std::unexpected(ok.error());
  std::vector<ObservationHit> out;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ObservationHit hit;
    hit.content = statement.column_text(0);
    const std::string session = statement.column_blob(1);
    // A session blob of the wrong length does not fail the search: the hit is still returned, with
    // session_id left as it was initialized.
    if (session.size() == hit.session_id.size()) std::copy(session.begin(), session.end(), hit.session_id.begin());
    hit.from_seq = statement.column_int64(2);
    hit.to_seq = statement.column_int64(3);
    hit.created_at = statement.column_int64(4);
    hit.id = statement.column_text(5);
    hit.kind = statement.column_text(6);
    out.push_back(std::move(hit));
  }
  return out;
}

// Takes the connection and not the SessionDb, so write_observation can call it inside its
// transaction while it already holds the lock. An unknown session is an error here, whereas a
// claim treats it as nothing to do.
DbResult<std::string> session_workspace_id(Connection& connection, const RowId& session_id) {
  Statement statement;
  if (auto ok = statement.prepare(connection.get(), statements::kSessionWorkspace); !ok)
    return std::unexpected(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(session_id)); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(no_row_error());
  return statement.column_text(0);
}

namespace {

// For statements whose rows do not matter: one step runs them, and a statement that changes no row
// is still a success.
DbResult<void> run(sqlite3* db, std::string_view sql, const std::function<DbResult<void>(Statement&)>& bind) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return ok;
  if (auto ok = bind(statement); !ok) return ok;
  if (auto step = statement.step(); !step) return std::unexpected(step.error());
  return {};
}

// The one answer of a SELECT EXISTS(...).
DbResult<bool> exists(sqlite3* db, std::string_view sql, const std::function<DbResult<void>(Statement&)>& bind) {
  Statement statement;
  if (auto ok = statement.prepare(db, sql); !ok) return std::unexpected(ok.error());
  if (auto ok = bind(statement); !ok) return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // SELECT EXISTS gives one row holding 0 or 1 whatever the table contains, so no row at all is an
  // error and not a false.
  if (!*row) return std::unexpected(no_row_error());
  return statement.column_int64(0) != 0;
}

std::string trimmed(std::string_view text) { return std::string(vorlith_core::utf8::trim_white_space(text)); }

// The owner condition means that a holder whose lease was taken over changes nothing. last_seq
// stays as it is, so the same messages can be claimed again at once.
constexpr std::string_view kObservationReleaseSql =
    "UPDATE om_observation_state SET lease_owner=NULL,lease_until=0\n             WHERE session_id=?1 AND lease_owner=?2";
// Leaves the revision alone. It is used both when a claim is given up and as the last step of
// write_reflection.
constexpr std::string_view kReflectionReleaseSql =
    "UPDATE om_reflection_state SET lease_owner=NULL,lease_until=0 WHERE workspace_id=?1 AND lease_owner=?2";

// The JSON line a source contributes to the reflector's input, keys in the
// order the model reads them.
std::string reflection_line(const ReflectionSource& source) {
  // ordered_json keeps keys in the order they are added; the plain json type would sort them by
  // name.
  nlohmann::ordered_json line;
  line["id"] = source.id;
  line["workspace_id"] = source.workspace_id;
  line["workspace_name"] = source.workspace_name;
  line["kind"] = source.kind;
  line["content"] = source.content;
  line["source_session_id"] = source.source_session_id;
  line["from_seq"] = source.from_seq;
  line["to_seq"] = source.to_seq;
  line["created_at"] = source.created_at;
  line["source_kind"] = source.source_kind;
  // The indent of -1 gives compact output, and line breaks inside the content are escaped, so a
  // source takes exactly one line. Bytes that are not valid UTF-8 become the replacement
  // character; by default dump would throw on them.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Stores the observation and releases the lease in one transaction, so neither takes effect
// without the other.
DbResult<RowId> write_observation(const SessionDb& session_db, const ObservationWindow& window, std::string_view owner,
                                  std::string_view content, std::string_view model, std::string_view provider) {
  // The length is measured before trimming, so surrounding white space counts towards the limit.
  // Text that trims to nothing is let through here, unlike in write_reflection. A window of one
  // message, with both ends equal, is valid.
  if (count_chars(content) > kObservationMaxChars || window.from_seq > window.to_seq)
    return std::unexpected(SessionDbError::schema("invalid observation content"));
  const std::string stored = trimmed(content);
  const RowId id = new_row_id();
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // Read after the lock has been obtained, so time spent waiting for it counts against the
    // lease.
    const std::int64_t now = unix_time_ms();
    // The lease must still be ours and live, and the range unobserved: a
    // slow observer whose lease was taken over writes nothing.
    Statement lease;
    if (auto ok = lease.prepare(db, statements::kObservationLeaseSeq); !ok) return ok;
    if (auto ok = lease.bind_blob(1, bytes_of(window.session_id)); !ok) return ok;
    if (auto ok = lease.bind_text(2, owner); !ok) return ok;
    if (auto ok = lease.bind_int64(3, now); !ok) return ok;
    auto held = lease.step();
    if (!held) return std::unexpected(held.error());
    // For a window from 10 to 20, a stored position of 9 passes. 10 or more means that part of the
    // range has been covered since the claim, and storing it would observe those messages twice.
    if (!*held || lease.column_int64(0) >= window.from_seq)
      return std::unexpected(SessionDbError::integrity("observation lease or source range changed"));

    auto workspace = session_workspace_id(locked.connection(), window.session_id);
    if (!workspace) return std::unexpected(workspace.error());
    // The window carries the workspace found at claim time. If the session has moved since, the
    // observation would be filed under the wrong workspace.
    if (*workspace != window.workspace_id)
      return std::unexpected(SessionDbError::integrity("observation workspace changed"));

    if (auto ok = run(db, statements::kInsertObservation,
                      [&](Statement& s) -> DbResult<void> {
                        if (auto ok = s.bind_blob(1, bytes_of(id)); !ok) return ok;
                        if (auto ok = s.bind_text(2, window.workspace_id); !ok) return ok;
                        if (auto ok = s.bind_blob(3, bytes_of(window.session_id)); !ok) return ok;
                        if (auto ok = s.bind_int64(4, window.from_seq); !ok) return ok;
                        if (auto ok = s.bind_int64(5, window.to_seq); !ok) return ok;
                        if (auto ok = s.bind_text(6, stored); !ok) return ok;
                        if (auto ok = s.bind_text(7, model); !ok) return ok;
                        if (auto ok = s.bind_text(8, provider); !ok) return ok;
                        return s.bind_int64(9, unix_time_ms());
                      });
        !ok)
      return ok;
    // Hands over the end of the window along with the owner. Its result is the callback's result,
    // so a failed release also fails the insert above.
    return run(db, statements::kReleaseObservationLease, [&](Statement& s) -> DbResult<void> {
      if (auto ok = s.bind_int64(1, window.to_seq); !ok) return ok;
      if (auto ok = s.bind_blob(2, bytes_of(window.session_id)); !ok) return ok;
      return s.bind_text(3, owner);
    });
  });
  if (!done) return std::unexpected(done.error());
  // The id was made before the transaction and is returned only once that has succeeded.
  return id;
}

// A single statement, so it needs no transaction. Releasing a lease that is no longer held is a
// success without effect.
DbResult<void> release_observation_lease(const SessionDb& session_db, const RowId& session_id, std::string_view owner) {
  auto locked = session_db.lock_connection();
  return run(locked.db(), kObservationReleaseSql, [&](Statement& s) -> DbResult<void> {
    if (auto ok = s.bind_blob(1, bytes_of(session_id)); !ok) return ok;
    return s.bind_text(2, owner);
  });
}

// Collects the oldest observations of a workspace that are not retired and leases the workspace
// for them. As with an observation claim, an empty result means there is nothing to do now.
DbResult<std::optional<ReflectionClaim>> claim_reflection(const SessionDb& session_db, std::string_view workspace_id,
                                                          std::string_view owner) {
  if (owner.empty() || owner.size() > kObservationOwnerMaxBytes)
    return std::unexpected(SessionDbError::schema("invalid reflection owner"));
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  std::optional<ReflectionClaim> claimed;
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement state;
    if (auto ok = state.prepare(db, "SELECT revision,lease_until FROM om_reflection_state WHERE workspace_id=?1"); !ok)
      return ok;
    if (auto ok = state.bind_text(1, workspace_id); !ok) return ok;
    auto stated = state.step();
    if (!stated) return std::unexpected(stated.error());
    // A workspace without a state row starts at revision 0, and the insert below stores that same
    // value.
    const std::int64_t revision = *stated ? state.column_int64(0) : 0;
    const std::int64_t lease_until = *stated ? state.column_int64(1) : 0;
    // Same edge as for observations: a lease that ends exactly now is free.
    if (lease_until > unix_time_ms()) return {};

    ReflectionClaim claim{std::string(workspace_id), revision, {}, {}};
    Statement sources;
    // Reflections are kept in om_observations too, so a reflection can itself become a source
    // later. The rowid settles the order of rows created in the same millisecond. Ids come back as
    // lower-case hex, which write_reflection parses into bytes again.
    if (auto ok = sources.prepare(
            db,
            "SELECT lower(hex(o.id)),o.workspace_id,o.kind,o.content,lower(hex(o.session_id)),o.from_seq,o.to_seq,"
            "o.created_at,s.agent_type,w.name\n"
            "                FROM om_observations o JOIN sessions s ON s.id=o.session_id JOIN workspaces w ON "
            "w.id=o.workspace_id WHERE o.workspace_id=?1 AND o.retired_at IS NULL ORDER BY o.created_at,o.rowid "
            "LIMIT 32");
        !ok)
      return ok;
    if (auto ok = sources.bind_text(1, workspace_id); !ok) return ok;
    std::size_t chars = 0;
    while (true) {
      auto row = sources.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ReflectionSource source{sources.column_text(0), sources.column_text(1), sources.column_text(2),
                              sources.column_text(3), sources.column_text(4), sources.column_int64(5),
                              sources.column_int64(6), sources.column_int64(7), sources.column_text(8),
                              sources.column_text(9)};
      const std::string line = reflection_line(source);
      // The first source that does not fit ends the input, so sources
      // stay the oldest ones without gaps.
      if (claim.input.size() + line.size() > kReflectionInputBytes) break;
      claim.input += line;
      claim.input += '\n';
      // Counts the observation text alone, while the byte budget above measures whole JSON lines.
      chars += count_chars(source.content);
      claim.sources.push_back(std::move(source));
    }
    // One source is never enough. From two on, either measure will do: a few long observations
    // pass by their characters, many short ones by their number.
    if (claim.sources.size() < 2 || (claim.sources.size() < kReflectionMinSources && chars < kReflectionMinChars))
      return {};

    // On conflict only the owner and the end of the lease are replaced. The stored revision stays,
    // so it still equals claim.revision when write_reflection compares them, unless something
    // raised it meanwhile.
    if (auto ok = run(db,
                      "INSERT INTO om_reflection_state(workspace_id,revision,lease_owner,lease_until) "
                      "VALUES(?1,?2,?3,?4)\n"
                      "            ON CONFLICT(workspace_id) DO UPDATE SET "
                      "lease_owner=excluded.lease_owner,lease_until=excluded.lease_until",
                      [&](Statement& s) -> DbResult<void> {
                        if (auto ok = s.bind_text(1, workspace_id); !ok) return ok;
                        if (auto ok = s.bind_int64(2, revision); !ok) return ok;
                        if (auto ok = s.bind_text(3, owner); !ok) return ok;
                        return s.bind_int64(4, unix_time_ms() + kObservationLeaseMs);
                      });
        !ok)
      return ok;
    claimed = std::move(claim);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return claimed;
}

// Replaces the claimed observations with one reflection. The checks, the new row, the links, the
// retiring of the sources and the release share one transaction, so a failure on the way leaves
// the sources active.
DbResult<RowId> write_reflection(const SessionDb& session_db, const ReflectionClaim& claim, std::string_view owner,
                                 std::string_view content, std::string_view model, std::string_view provider) {
  std::size_t source_bytes = 0;
  for (const auto& source : claim.sources) source_bytes += source.content.size();
  const std::string stored = trimmed(content);
  // Compares bytes of the untrimmed text with the sum of the sources: for sources of 300 and 200
  // bytes, 499 passes and 500 is refused. Requiring two sources also makes front() below valid.
  if (stored.empty() || count_chars(content) > kReflectionMaxChars || claim.sources.size() < 2 ||
      content.size() >= source_bytes)
    return std::unexpected(SessionDbError::schema("invalid or non-compressing reflection"));

  const RowId id = new_row_id();
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  auto done = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    const std::int64_t now = unix_time_ms();
    // A deletion or clear raises the revision, so a reflection of
    // observations the user removed meanwhile is never written.
    auto held = exists(db,
                       "SELECT EXISTS(SELECT 1 FROM om_reflection_state WHERE workspace_id=?1 AND revision=?2 AND "
                       "lease_owner=?3 AND lease_until>?4)",
                       [&](Statement& s) -> DbResult<void> {
                         if (auto ok = s.bind_text(1, claim.workspace_id); !ok) return ok;
                         if (auto ok = s.bind_int64(2, claim.revision); !ok) return ok;
                         if (auto ok = s.bind_text(3, owner); !ok) return ok;
                         return s.bind_int64(4, now);
                       });
    if (!held) return std::unexpected(held.error());
    // A raised revision, another owner and an expired lease all end here with the same error.
    if (!*held) return std::unexpected(SessionDbError::integrity("reflection lease changed"));

    // Sources are checked in a first pass and changed in a second one after the insert, because
    // the links need the id of the new row.
    std::vector<RowId> source_ids;
    for (const auto& source : claim.sources) {
      auto source_id = parse_observation_id(source.id);
      if (!source_id) return std::unexpected(source_id.error());
      auto unchanged = exists(db,
                              "SELECT EXISTS(SELECT 1 FROM om_observations WHERE id=?1 AND workspace_id=?2 AND "
                              "retired_at IS NULL AND content=?3)",
                              [&](Statement& s) -> DbResult<void> {
                                if (auto ok = s.bind_blob(1, bytes_of(*source_id)); !ok) return ok;
                                if (auto ok = s.bind_text(2, claim.workspace_id); !ok) return ok;
                                return s.bind_text(3, source.content);
                              });
      if (!unchanged) return std::unexpected(unchanged.error());
      // A source that was edited, retired or deleted, or that belongs to another workspace, stops
      // the whole write: the reflection was made from text that no longer stands.
      if (!*unchanged) return std::unexpected(SessionDbError::integrity("reflection source changed"));
      source_ids.push_back(*source_id);
    }

    // An observation row names one session, so the reflection takes that of its oldest source. The
    // id was read as hex like the observation ids, so the same parser serves.
    auto first_session = parse_observation_id(claim.sources.front().source_session_id);
    if (!first_session) return std::unexpected(first_session.error());
    // Both ends of the range are 0, since a reflection stands for other observations and not for a
    // span of messages in its session.
    if (auto ok = run(db,
                      "INSERT INTO om_observations(id,workspace_id,session_id,from_seq,to_seq,content,model,provider,"
                      "created_at,kind)\n"
                      "            VALUES(?1,?2,?3,0,0,?4,?5,?6,?7,'reflection')",
                      [&](Statement& s) -> DbResult<void> {
                        if (auto ok = s.bind_blob(1, bytes_of(id)); !ok) return ok;
                        if (auto ok = s.bind_text(2, claim.workspace_id); !ok) return ok;
                        if (auto ok = s.bind_blob(3, bytes_of(*first_session)); !ok) return ok;
                        if (auto ok = s.bind_text(4, stored); !ok) return ok;
                        if (auto ok = s.bind_text(5, model); !ok) return ok;
                        if (auto ok = s.bind_text(6, provider); !ok) return ok;
                        return s.bind_int64(7, unix_time_ms());
                      });
        !ok)
      return ok;
    for (const RowId& source_id : source_ids) {
      // The reflection is the child and the source its parent, one link per source, so it can be
      // traced back to what it was made from.
      if (auto ok = run(db, "INSERT INTO om_observation_links(child_id,parent_id) VALUES(?1,?2)",
                        [&](Statement& s) -> DbResult<void> {
                          if (auto ok = s.bind_blob(1, bytes_of(id)); !ok) return ok;
                          return s.bind_blob(2, bytes_of(source_id));
                        });
          !ok)
        return ok;
      // Sources are marked and not deleted. A retired row no longer turns up in claim_reflection,
      // so it is not condensed a second time, while its link still points to an existing row.
      if (auto ok = run(db, "UPDATE om_observations SET retired_at=?2 WHERE id=?1",
                        [&](Statement& s) -> DbResult<void> {
                          if (auto ok = s.bind_blob(1, bytes_of(source_id)); !ok) return ok;
                          return s.bind_int64(2, unix_time_ms());
                        });
          !ok)
        return ok;
    }
    // Comes last, once everything else has been written. The next claim can then start without
    // waiting for the lease to run out.
    return run(db, kReflectionReleaseSql, [&](Statement& s) -> DbResult<void> {
      if (auto ok = s.bind_text(1, claim.workspace_id); !ok) return ok;
      return s.bind_text(2, owner);
    });
  });
  if (!done) return std::unexpected(done.error());
  return id;
}

// For a holder that gives up without writing. The sources stay active, so a later claim can
// collect them again.
DbResult<void> release_reflection_lease(const SessionDb& session_db, std::string_view workspace_id,
                                        std::string_view owner) {
  auto locked = session_db.lock_connection();
  return run(locked.db(), kReflectionReleaseSql, [&](Statement& s) -> DbResult<void> {
    if (auto ok = s.bind_text(1, workspace_id); !ok) return ok;
    return s.bind_text(2, owner);
  });
}

}  // namespace vorlith_persistence::session_db
