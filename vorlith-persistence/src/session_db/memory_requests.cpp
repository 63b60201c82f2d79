// The store operations behind the Project Memory methods. Each runs on the
// worker's own SessionDb value and answers with its result already written
// as compact JSON, so nothing is built twice on the way to the response.
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session_db/json_fields.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/bounded_store.hpp"
#include "vorlith_persistence/session_db/feedback.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace vorlith_persistence::session_db::memory_lifecycle {

namespace {

using vorlith_core::json::append_double;
using vorlith_core::json::append_string;

// Bound as the SQL LIMIT in list_observations, so older rows past the first 100 are left out of
// the answer with no sign that more exist.
constexpr std::int64_t kObservationListLimit = 100;
// The ancestry query spells this number out in its SQL text, and a static_assert beside it ties
// the two. Changing the constant alone stops the build; changing the SQL alone goes unnoticed, so
// edit both.
constexpr int kObservationSourceLimit = 64;
// Counts messages per source range, not over the whole answer: three observations can contribute
// up to 240 messages before the byte budget steps in. The SQL repeats the number as a literal.
constexpr int kSourceMessageLimit = 80;
// Cap on the stored content quoted for one ancestor, so that a long observation leaves budget for
// the messages it was drawn from.
constexpr std::size_t kSourceContentBytes = 1'200;
// Reads stop once the text is past this; the blocks already read may still
// take it up to the limit.
constexpr std::size_t kSourceReadStop = 47'799;
// Allowance for what append_message_block writes around the body: the bracketed role and seq
// header and the line breaks. The origin text is counted separately because its length varies.
constexpr std::size_t kMessageBlockReserve = 80;
constexpr std::string_view kWorkspacePrefix = "workspace:";

using Result = std::expected<std::string, std::string>;

// Both overloads return a view that owns nothing, so the id or string passed in has to outlive the
// use of the span.
std::span<const std::uint8_t> bytes_of(const RowId& id) { return std::span<const std::uint8_t>(id); }
std::span<const std::uint8_t> bytes_of(std::string_view blob) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
}
// Yields the 16 raw bytes, not hex text, and borrows them from the id.
std::string_view id_view(const RowId& id) { return std::string_view(reinterpret_cast<const char*>(id.data()), 16); }
std::string hex_of(std::string_view blob) { return vorlith_core::hex_lower(bytes_of(blob)); }

// Store failures travel as their display text; the worker shows none of it.
std::unexpected<std::string> failed(const SessionDbError& error) { return std::unexpected(error.display()); }

using vorlith_core::utf8::prefix_within_bytes;

// SQL NULL becomes a bare JSON null, while a present blob becomes a quoted lower-case hex string,
// so a reader can tell a missing id from an empty one.
void append_optional_hex(std::string& out, const Statement& row, int index) {
  if (row.column_is_null(index)) out += "null";
  else append_string(out, hex_of(row.column_blob(index)));
}

// The workspace id a namespace names: what follows "workspace:", or the
// whole text.
std::string_view workspace_of(std::string_view namespace_) {
  // "workspace:abc" gives "abc" and plain "abc" stays as it is. The prefix is removed once at
  // most, and the result still points into the caller's text.
  if (namespace_.starts_with(kWorkspacePrefix)) namespace_.remove_prefix(kWorkspacePrefix.size());
  return namespace_;
}

// Shared by approve_candidate and create_manual, so both answer with the same two hex ids in the
// same key order.
std::string approval_json(const ApprovedCandidate& approved) {
  std::string out = "{\"candidate_id\":";
  append_string(out, vorlith_core::hex_lower(bytes_of(approved.candidate_id)));
  out += ",\"entry_id\":";
  append_string(out, vorlith_core::hex_lower(bytes_of(approved.entry_id)));
  out += '}';
  return out;
}

// ------------------------------------------------------------ observations

Result list_observations(const SessionDb& db, const ListObservations& request) {
  // Declared before the statement so that, in reverse order of destruction, the statement is gone
  // before this lock object is.
  auto locked = db.lock_connection();
  Statement statement;
  // A NULL ?1 switches the workspace filter off. The inner joins drop an observation whose session
  // or workspace row is absent, and rowid settles the order of rows created in the same
  // millisecond. Reflections report 'derived' in place of the session's agent type.
  if (auto ok = statement.prepare(
          locked.db(),
          "SELECT lower(hex(o.id)),o.workspace_id,o.kind,o.content,\n"
          "            lower(hex(o.session_id)),o.from_seq,o.to_seq,o.created_at,CASE WHEN o.kind='reflection' "
          "THEN 'derived' ELSE s.agent_type END,w.name\n"
          "            FROM om_observations o JOIN sessions s ON s.id=o.session_id JOIN workspaces w ON "
          "w.id=o.workspace_id\n"
          "            WHERE o.retired_at IS NULL AND (?1 IS NULL OR o.workspace_id=?1)\n"
          "            ORDER BY o.created_at DESC,o.rowid DESC LIMIT ?2");
      !ok)
    return failed(ok.error());
  // A namespace may arrive with or without its prefix; om_observations stores the bare workspace
  // id, so the prefix has to go before the comparison.
  auto bound = request.namespace_ ? statement.bind_text(1, workspace_of(*request.namespace_)) : statement.bind_null(1);
  // The second bind runs only if the first succeeded, which lets one check below report whichever
  // failed.
  if (bound) bound = statement.bind_int64(2, kObservationListLimit);
  if (!bound) return failed(bound.error());
  std::string out = "[";
  // The flag turns false in the loop header, after the first row is written. That works because no
  // row is skipped here; a continue would still clear it and leave a leading comma.
  for (bool first = true;; first = false) {
    auto row = statement.step();
    if (!row) return failed(row.error());
    if (!*row) break;
    if (!first) out += ',';
    // The key argument carries its own punctuation, including the opening brace or the comma, so
    // the order of the calls below decides whether the object is well formed.
    auto text = [&](std::string_view key, int index) {
      out += key;
      append_string(out, statement.column_text(index));
    };
    auto integer = [&](std::string_view key, int index) {
      out += key;
      out += std::to_string(statement.column_int64(index));
    };
    // The numbers are column positions in the SELECT, which differ from the output order:
    // workspace_name is written third but read from column 9. Adding a column in the middle of the
    // query means renumbering these calls.
    text("{\"id\":", 0);
    text(",\"workspace_id\":", 1);
    text(",\"workspace_name\":", 9);
    text(",\"kind\":", 2);
    text(",\"content\":", 3);
    text(",\"source_session_id\":", 4);
    integer(",\"from_seq\":", 5);
    integer(",\"to_seq\":", 6);
    integer(",\"created_at\":", 7);
    text(",\"source_kind\":", 8);
    out += '}';
  }
  out += ']';
  return out;
}

// One message of a source: its role, seq, where a native journal item came
// from, and as much of its text as the budget leaves.
void append_message_block(std::string& text, std::int64_t seq, std::string_view role, std::string_view content_json) {
  // Parsing with exceptions disabled turns malformed JSON into a discarded value. That is not an
  // object, so the message still gets its header, with an empty body, and the remaining messages
  // are still read.
  auto value = nlohmann::json::parse(content_json, nullptr, false);
  std::string body;
  std::string origin;
  if (value.is_object()) {
    // A "text" value of another type, such as an array, counts as no text; calling
    // get<std::string> on it would throw.
    if (auto it = value.find("text"); it != value.end() && it->is_string()) body = it->get<std::string>();
    // Messages marked as coming from the native journal carry six identifying fields in their
    // header. A field the message lacks is written as null, so the set of keys stays the same from
    // one message to the next.
    if (auto it = value.find("source"); it != value.end() && *it == "native_item_journal") {
      nlohmann::json fields = nlohmann::json::object();
      for (const char* key : {"dispatch_id", "event_seq", "run_id", "thread_id", "truncated", "turn_id"}) {
        auto found = value.find(key);
        fields[key] = found == value.end() ? nlohmann::json(nullptr) : *found;
      }
      origin = " native_origin=" + vorlith_core::json::dump_compact(fields);
    }
  }
  // Works out the bytes left for the body. With 1,000 bytes of text so far and a 20-byte origin,
  // used is 1,100 and the room is the limit less 1,100. The comparison comes first because the
  // sizes are unsigned: subtracting a larger used would wrap to a huge room.
  const std::size_t used = text.size() + origin.size() + kMessageBlockReserve;
  const std::size_t room = used >= kObservationSourceBytes ? 0 : kObservationSourceBytes - used;
  text += fmt::format("\n[{} seq={}{}]\n", role, seq, origin);
  // With no room left the body shrinks to nothing, but the header is still written, so the text
  // can run past the limit. observation_source makes the final cut.
  text += prefix_within_bytes(body, room);
  text += '\n';
}

// Rebuilds the readable text an observation rests on. A plain observation leads to the messages in
// its own seq range; a reflection leads to its ancestors, and through the non-reflection ones to
// their messages. The answer is a single JSON string, not an object.
Result observation_source(const SessionDb& db, const ObservationSource& request) {
  auto id = parse_observation_id(request.id);
  if (!id) return failed(id.error());
  // The id is parsed before this point, so a malformed one fails without waiting for the
  // connection.
  auto locked = db.lock_connection();
  sqlite3* handle = locked.db();
  Statement read;
  if (auto ok = read.prepare(handle, "SELECT kind,session_id,from_seq,to_seq,content FROM om_observations WHERE id=?1");
      !ok)
    return failed(ok.error());
  if (auto ok = read.bind_blob(1, bytes_of(*id)); !ok) return failed(ok.error());
  auto row = read.step();
  if (!row) return failed(row.error());
  // An unknown id and an observation whose content was blanked by deletion or clearing both answer
  // with an empty JSON string rather than an error.
  if (!*row || read.column_text(4).empty()) return std::string("\"\"");

  std::vector<ObservationSourceRecord> sources;
  const std::string kind = read.column_text(0);
  // This statement stays on its row until the else branch has copied its columns, so it must not
  // be stepped or reset in between.
  if (kind == "reflection") {
    Statement ancestry;
    // Walks the links upward from child to parent. UNION drops ids already found, so a parent
    // reached by two paths appears once and a loop in the links still ends. Blanked ancestors are
    // filtered out, and since the limit applies after the ordering, the oldest 64 are the ones
    // kept.
    if (auto ok = ancestry.prepare(
            handle,
            "WITH RECURSIVE ancestry(id) AS (\n"
            "                SELECT parent_id FROM om_observation_links WHERE child_id=?1\n"
            "                UNION SELECT l.parent_id FROM om_observation_links l JOIN ancestry a ON l.child_id=a.id)\n"
            "                SELECT lower(hex(o.id)),o.kind,o.content,o.session_id,o.from_seq,o.to_seq\n"
            "                FROM ancestry a JOIN om_observations o ON o.id=a.id\n"
            "                WHERE o.content<>'' ORDER BY o.created_at,o.rowid LIMIT 64");
        !ok)
      return failed(ok.error());
    if (auto ok = ancestry.bind_blob(1, bytes_of(*id)); !ok) return failed(ok.error());
    for (;;) {
      auto next = ancestry.step();
      if (!next) return failed(next.error());
      if (!*next) break;
      ObservationSourceRecord source;
      // A filled id is what makes the later loop print a heading and the stored content for this
      // source.
      source.id = ancestry.column_text(0);
      source.kind = ancestry.column_text(1);
      source.content = ancestry.column_text(2);
      // The session id is taken as a raw blob because it is bound again as a blob in the message
      // query; its hex form would match nothing there.
      source.session_id = ancestry.column_blob(3);
      source.from_seq = ancestry.column_int64(4);
      source.to_seq = ancestry.column_int64(5);
      sources.push_back(std::move(source));
    }
  } else {
    // The id is left empty on purpose: the later loop then prints no heading or content for the
    // observation itself, just the messages it covers.
    ObservationSourceRecord self;
    self.kind = kind;
    self.session_id = read.column_blob(1);
    self.from_seq = read.column_int64(2);
    self.to_seq = read.column_int64(3);
    self.content = read.column_text(4);
    sources.push_back(std::move(self));
  }
  // Guards the literal LIMIT in the ancestry query above.
  static_assert(kObservationSourceLimit == 64);

  std::string text;
  Statement messages;
  // Prepared once and reused for every source. BETWEEN includes both ends, so a range of 5 to 7
  // reads messages 5, 6 and 7.
  if (auto ok = messages.prepare(handle, "SELECT seq,role,content_json FROM messages WHERE session_id=?1 AND seq "
                                         "BETWEEN ?2 AND ?3 ORDER BY seq LIMIT 80");
      !ok)
    return failed(ok.error());
  static_assert(kSourceMessageLimit == 80);
  for (const auto& source : sources) {
    // Ancestors, reflections among them, are introduced by kind and id, followed by their
    // shortened content.
    if (!source.id.empty())
      text += fmt::format("\n[{} {}]\n{}\n", source.kind, source.id,
                          prefix_within_bytes(source.content, kSourceContentBytes));
    // The messages behind a reflection are not read through its own range. Its parents are in the
    // ancestry as well, and those that are not reflections bring in the messages.
    if (source.kind != "reflection") {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so this has to
      // come before the binds. On the first source it has nothing to undo.
      messages.reset();
      auto bound = messages.bind_blob(1, bytes_of(std::string_view(source.session_id)));
      if (bound) bound = messages.bind_int64(2, source.from_seq);
      if (bound) bound = messages.bind_int64(3, source.to_seq);
      if (!bound) return failed(bound.error());
      for (;;) {
        auto next = messages.step();
        if (!next) return failed(next.error());
        if (!*next) break;
        append_message_block(text, messages.column_int64(0), messages.column_text(1), messages.column_text(2));
        // Checked after the block is appended, so the message that crosses the mark is kept: the
        // text may stand at 47,799 and continue, but at 47,800 it stops.
        if (text.size() > kSourceReadStop) break;
      }
    }
    // The break above leaves just the message loop; this one ends the sources too. It also covers
    // reflections, whose headings add text without entering the message loop.
    if (text.size() > kSourceReadStop) break;
  }
  std::string out;
  // Headings and ancestor contents are appended without checking the budget, hence the last cut.
  // It applies before JSON escaping, so the returned literal can be longer than the limit: a quote
  // or line break takes two bytes once escaped.
  append_string(out, prefix_within_bytes(text, kObservationSourceBytes));
  return out;
}

// Blanks and retires rows instead of removing them, so links and ids stay in place while
// list_observations stops showing them and observation_source answers with an empty string.
Result delete_observation(const SessionDb& db, const DeleteObservation& request) {
  auto id = parse_observation_id(request.id);
  if (!id) return failed(id.error());
  const std::int64_t now = unix_time_ms();
  auto locked = db.lock_connection();
  sqlite3* handle = locked.db();
  // The retirement and the revision bump share one transaction. Otherwise another connection could
  // see the content gone while the old revision still looked current. Immediate takes the write
  // lock at the start, before the row is read.
  auto done = run_in_transaction(handle, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement read;
    if (auto ok = read.prepare(handle, "SELECT workspace_id FROM om_observations WHERE id=?1"); !ok) return ok;
    if (auto ok = read.bind_blob(1, bytes_of(*id)); !ok) return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};  // nothing to delete; the empty transaction changes nothing
    // Kept for the bump below, which concerns the one workspace the named observation belongs to.
    const std::string workspace_id = read.column_text(0);

    // Every reflection built on it, directly or through others, goes with it.
    Statement retire;
    // Follows the links downward from parent to child, the reverse of observation_source. If O
    // feeds R1 and R1 feeds R2, deleting O blanks all three, while deleting R1 leaves O alone. The
    // seed row puts the named observation itself in the set.
    if (auto ok = retire.prepare(handle,
                                 "WITH RECURSIVE affected(id) AS (SELECT ?1 UNION SELECT l.child_id FROM "
                                 "om_observation_links l JOIN affected a ON l.parent_id=a.id)\n"
                                 "            UPDATE om_observations SET content='',retired_at=?2 WHERE id IN (SELECT "
                                 "id FROM affected)");
        !ok)
      return ok;
    if (auto ok = retire.bind_blob(1, bytes_of(*id)); !ok) return ok;
    if (auto ok = retire.bind_int64(2, now); !ok) return ok;
    if (auto step = retire.step(); !step) return std::unexpected(step.error());

    // A reflection prepared under the old revision or lease must not land.
    Statement bump;
    // A workspace with no state row starts at revision 1. With a row at revision 4 it moves to 5,
    // and any lease is dropped.
    if (auto ok = bump.prepare(handle,
                               "INSERT INTO om_reflection_state(workspace_id,revision) VALUES(?1,1)\n"
                               "            ON CONFLICT(workspace_id) DO UPDATE SET "
                               "revision=revision+1,lease_owner=NULL,lease_until=0");
        !ok)
      return ok;
    if (auto ok = bump.bind_text(1, workspace_id); !ok) return ok;
    if (auto step = bump.step(); !step) return std::unexpected(step.error());
    return {};
  });
  // A well-formed id that matches no row also ends here as success, so repeating a delete is
  // harmless to the caller.
  if (!done) return failed(done.error());
  return std::string("null");
}

// Empties a whole workspace in one transaction: observations are blanked, the observer's position
// in every session is moved forward, and the reflection state is renewed. The position never goes
// back: stored 5 with a last message of 9 becomes 9, stored 12 stays 12, and a session without
// messages gets 0 if it had no row.
Result clear_observations(const SessionDb& db, const ClearObservations& request) {
  const std::string_view workspace_id = workspace_of(request.namespace_);
  auto locked = db.lock_connection();
  sqlite3* handle = locked.db();
  // Runs one statement from prepare to finish for SQL that returns no rows. The statement is
  // local, so it is destroyed before the next write begins.
  auto step_with = [&](std::string_view sql, auto&& bind) -> DbResult<void> {
    Statement statement;
    if (auto ok = statement.prepare(handle, sql); !ok) return ok;
    if (auto ok = bind(statement); !ok) return ok;
    if (auto step = statement.step(); !step) return std::unexpected(step.error());
    return {};
  };
  auto done = run_in_transaction(handle, TransactionKind::Immediate, [&]() -> DbResult<void> {
    Statement exists;
    // An unknown workspace ends as a success with nothing written. Without this test the upsert at
    // the end would try to create a reflection state row for a workspace that does not exist.
    if (auto ok = exists.prepare(handle, "SELECT EXISTS(SELECT 1 FROM workspaces WHERE id=?1)"); !ok) return ok;
    if (auto ok = exists.bind_text(1, workspace_id); !ok) return ok;
    auto row = exists.step();
    if (!row) return std::unexpected(row.error());
    if (!*row || exists.column_int64(0) == 0) return {};

    const std::int64_t now = unix_time_ms();
    // There is no filter on retired_at, so rows retired earlier receive the new time as well.
    if (auto ok = step_with("UPDATE om_observations SET content='',retired_at=?2 WHERE workspace_id=?1",
                            [&](Statement& s) -> DbResult<void> {
                              if (auto b = s.bind_text(1, workspace_id); !b) return b;
                              return s.bind_int64(2, now);
                            });
        !ok)
      return ok;
    // The observer must not summarise the cleared history again: every
    // session counts as observed up to its last message, leases released.
    if (auto ok = step_with(
            "INSERT INTO om_observation_state(session_id,last_seq)\n"
            "            SELECT s.id,COALESCE(MAX(m.seq),0) FROM sessions s LEFT JOIN messages m ON "
            "m.session_id=s.id\n"
            "            WHERE s.workspace_id=?1 GROUP BY s.id\n"
            "            ON CONFLICT(session_id) DO UPDATE SET "
            "last_seq=MAX(last_seq,excluded.last_seq),lease_owner=NULL,lease_until=0",
            [&](Statement& s) { return s.bind_text(1, workspace_id); });
        !ok)
      return ok;
    // The clock is read again after the rows are retired, so the stored mark can be slightly later
    // than their retired_at. Code comparing the two must not expect equal values.
    const std::int64_t deleted_before = unix_time_ms();
    // The result of this last write is the result of the whole transaction body. Unlike a single
    // delete, clearing also records deleted_before, and the conflict branch replaces the earlier
    // mark with the new one.
    return step_with(
        "INSERT INTO om_reflection_state(workspace_id,revision,deleted_before) VALUES(?1,1,?2)\n"
        "            ON CONFLICT(workspace_id) DO UPDATE SET "
        "revision=revision+1,lease_owner=NULL,lease_until=0,deleted_before=excluded.deleted_before",
        [&](Statement& s) -> DbResult<void> {
          if (auto b = s.bind_text(1, workspace_id); !b) return b;
          return s.bind_int64(2, deleted_before);
        });
  });
  if (!done) return failed(done.error());
  return std::string("null");
}

// ------------------------------------------------------------- candidates

Result list_namespaces(const SessionDb& db) {
  // Answers with pairs rather than objects, for example [["workspace:a",3],["workspace:b",1]],
  // largest count first and names in ascending order on a tie. Superseded entries are not counted.
  auto locked = db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare(locked.db(),
                                  "SELECT namespace, COUNT(*)\n"
                                  "             FROM memory_entries\n"
                                  "             WHERE superseded_by IS NULL\n"
                                  "             GROUP BY namespace\n"
                                  "             ORDER BY COUNT(*) DESC, namespace ASC");
      !ok)
    return failed(ok.error());
  std::string out = "[";
  bool first = true;
  for (;;) {
    auto row = statement.step();
    if (!row) return failed(row.error());
    if (!*row) break;
    // The comma flag is cleared by hand further down, after this skip, so a NULL namespace in the
    // first row does not leave a stray comma.
    if (statement.column_is_null(0)) continue;
    if (!first) out += ',';
    first = false;
    out += '[';
    append_string(out, statement.column_text(0));
    out += ',';
    out += std::to_string(statement.column_int64(1));
    out += ']';
  }
  out += ']';
  return out;
}

// Not a pure read: it runs the archiving pass before counting, so it can change rows and can fail
// for that reason.
Result candidate_counts(const SessionDb& db, const CandidateCounts& request) {
  const std::int64_t now = unix_time_ms();
  auto locked = db.lock_connection();
  // Has to come before the count, or candidates this pass archives would still be reported under
  // their earlier status.
  if (auto archived = archive_stale_memory_candidates(locked.connection(), now); !archived)
    return failed(archived.error());
  Statement statement;
  // Both queries must yield the status in column 0 and its count in column 1, since one loop reads
  // either. The namespace is compared whole, prefix included, unlike in the observation queries.
  auto prepared =
      request.namespace_
          ? statement.prepare(locked.db(), statements::kCandidateStatusCounts)
          : statement.prepare(locked.db(), "SELECT status, COUNT(*) FROM memory_candidates GROUP BY status");
  if (!prepared) return failed(prepared.error());
  if (request.namespace_)
    if (auto ok = statement.bind_text(1, *request.namespace_); !ok) return failed(ok.error());
  // Written in ascending key order, as every object built from names is.
  std::int64_t approved = 0, archived = 0, pending = 0, rejected = 0;
  // GROUP BY gives no row for a status nobody has, so the zeros set above stand in. Rows of
  // pending 3 and approved 2 give approved 2, archived 0, pending 3, rejected 0. A status outside
  // these four is dropped without an error.
  for (;;) {
    auto row = statement.step();
    if (!row) return failed(row.error());
    if (!*row) break;
    const std::string status = statement.column_text(0);
    const std::int64_t count = statement.column_int64(1);
    if (status == "approved") approved = count;
    else if (status == "archived") archived = count;
    else if (status == "pending") pending = count;
    else if (status == "rejected") rejected = count;
  }
  return fmt::format(R"({{"approved":{},"archived":{},"pending":{},"rejected":{}}})", approved, archived, pending,
                     rejected);
}

// Writes one object without any separator; the caller puts the commas between candidates.
void append_candidate(std::string& out, const MemoryCandidateRecord& c) {
  out += "{\"id\":";
  append_string(out, c.id);
  out += ",\"workspace_id\":";
  append_optional_text(out, c.workspace_id);
  out += ",\"namespace\":";
  append_string(out, c.namespace_);
  out += ",\"content\":";
  append_string(out, c.content);
  out += ",\"kind\":";
  append_string(out, c.kind);
  out += ",\"importance\":";
  append_double(out, c.importance);
  out += ",\"confidence\":";
  append_double(out, c.confidence);
  out += ",\"status\":";
  append_string(out, c.status);
  out += ",\"source_kind\":";
  append_string(out, c.source_kind);
  out += ",\"source_session_id\":";
  append_optional_text(out, c.source_session_id);
  out += ",\"source_turn_id\":";
  append_optional_text(out, c.source_turn_id);
  out += ",\"source_span_start\":";
  append_optional_int(out, c.source_span_start);
  out += ",\"source_span_end\":";
  append_optional_int(out, c.source_span_end);
  out += ",\"dedupe_hash\":";
  append_string(out, c.dedupe_hash);
  out += ",\"approval_count\":";
  out += std::to_string(c.approval_count);
  out += ",\"promoted_entry_id\":";
  append_optional_text(out, c.promoted_entry_id);
  out += ",\"rejection_reason\":";
  append_optional_text(out, c.rejection_reason);
  out += ",\"created_at\":";
  out += std::to_string(c.created_at);
  out += ",\"last_seen_at\":";
  out += std::to_string(c.last_seen_at);
  out += ",\"reviewed_at\":";
  append_optional_int(out, c.reviewed_at);
  out += ",\"device_id\":";
  append_string(out, c.device_id);
  out += '}';
}

// Pages through candidates of one status, newest first, after the same archiving pass as
// candidate_counts. An archived candidate thus leaves the pending page and the pending count
// together.
Result list_candidates(const SessionDb& db, const ListCandidates& request) {
  const std::int64_t now = unix_time_ms();
  auto locked = db.lock_connection();
  if (auto archived = archive_stale_memory_candidates(locked.connection(), now); !archived)
    return failed(archived.error());
  // Parameter numbers shift with the filter: with a namespace, limit is ?3 and offset ?4; without
  // one they are ?2 and ?3. Just fixed fragments are formatted into the SQL, and the request's
  // values are bound. The column list has to stay in the order read_memory_candidate_record
  // expects.
  const std::string sql = fmt::format(
      "SELECT {} FROM memory_candidates WHERE status = ?1{} ORDER BY created_at DESC LIMIT ?{} OFFSET ?{}",
      kMemoryCandidateColumns, request.namespace_ ? " AND namespace = ?2" : "", request.namespace_ ? 3 : 2,
      request.namespace_ ? 4 : 3);
  sqlite3* handle = locked.db();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Takes ownership before the result code is examined, so every return below finalizes the
  // statement. A failed prepare leaves a null pointer, which needs no finalizing.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  if (rc != SQLITE_OK) return failed(SessionDbError::sqlite_from(handle, rc));
  // Advances in the same order as the numbers chosen in the SQL. Without a namespace its bind is
  // skipped and limit takes index 2, which matches the shorter query.
  int index = 1;
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the statement does not depend
  // on the request's buffer.
  rc = sqlite3_bind_text64(raw, index++, request.status.data(), request.status.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc == SQLITE_OK && request.namespace_)
    rc = sqlite3_bind_text64(raw, index++, request.namespace_->data(), request.namespace_->size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(raw, index++, request.limit);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(raw, index++, request.offset);
  if (rc != SQLITE_OK) return failed(SessionDbError::sqlite_from(handle, rc));
  std::string out = "[";
  bool first = true;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (!first) out += ',';
    first = false;
    append_candidate(out, read_memory_candidate_record(raw));
  }
  // The loop ends on any code other than a row. This separates a finished read from a failure
  // midway, which would otherwise pass for a shorter but complete page.
  if (rc != SQLITE_DONE) return failed(SessionDbError::sqlite_from(handle, rc));
  out += ']';
  return out;
}

Result approve_candidate(const SessionDb& db, const ApproveCandidate& request) {
  // Fields the request leaves unset are passed on unset, and the last one, the note, is left
  // empty; create_manual is the path that fills it.
  CandidateApproval edits{request.content, request.kind, request.importance, std::nullopt};
  auto approved = approve_memory_candidate(db, request.id, edits);
  if (!approved) return failed(approved.error());
  // Reached after a successful approval, so failed attempts are not reported. The event carries
  // the kind and whether the content was edited, not the content itself.
  vorlith_core::analytics::track(
      "memory_entry_created",
      nlohmann::json{{"source", "manual_approval"},
                     {"kind", request.kind ? nlohmann::json(*request.kind) : nlohmann::json(nullptr)},
                     {"edited", request.content.has_value()}});
  return approval_json(*approved);
}

// Reads the candidate, marks it rejected and records a feedback event in one transaction, so a
// rejection and its event stand or fall together.
Result reject_candidate(const SessionDb& db, const RejectCandidate& request) {
  auto id = parse_session_id_hex(request.id);
  if (!id) return failed(id.error());
  const std::int64_t now = unix_time_ms();
  auto locked = db.lock_connection();
  sqlite3* handle = locked.db();
  // Immediate for the reason approval is: a deferred reader could not wait
  // out another writer, and would then hold a stale view of the row.
  auto done = run_in_transaction(handle, TransactionKind::Immediate, [&]() -> DbResult<void> {
    // The read comes first so that a missing candidate and one already decided get separate
    // messages; the update alone could just report that no row changed.
    Statement read;
    if (auto ok = read.prepare(handle, "SELECT status, source_session_id\n"
                                       "                   FROM memory_candidates\n"
                                       "                  WHERE id = ?1");
        !ok)
      return ok;
    if (auto ok = read.bind_blob(1, bytes_of(*id)); !ok) return ok;
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(SessionDbError::schema(fmt::format("candidate {} does not exist", request.id)));
    const std::string status = read.column_text(0);
    std::optional<std::string> source_session;
    // Copied out as a raw blob and kept in an optional, so a NULL session stays distinct from an
    // empty one when the event is written.
    if (!read.column_is_null(1)) source_session = read.column_blob(1);
    if (status != "pending")
      return std::unexpected(SessionDbError::schema(fmt::format(
          "candidate {} is not pending (status={}); only pending candidates can be rejected", request.id, status)));

    Statement update;
    // Repeats the pending condition, so the write itself cannot overturn an approval or an earlier
    // rejection.
    if (auto ok = update.prepare(handle, "UPDATE memory_candidates\n"
                                         "                SET status = 'rejected', reviewed_at = ?1, "
                                         "rejection_reason = ?2\n"
                                         "              WHERE id = ?3 AND status = 'pending'");
        !ok)
      return ok;
    auto bound = update.bind_int64(1, now);
    // A request without a reason stores SQL NULL, which is not the same as an empty reason.
    if (bound) bound = request.reason ? update.bind_text(2, *request.reason) : update.bind_null(2);
    if (bound) bound = update.bind_blob(3, bytes_of(*id));
    if (!bound) return bound;
    if (auto step = update.step(); !step) return std::unexpected(step.error());
    // Must be asked right after the update: the count belongs to the latest write on this
    // connection, and the feedback insert below would replace it.
    if (sqlite3_changes64(handle) != 1)
      return std::unexpected(SessionDbError::schema(
          fmt::format("reject_memory_candidate: candidate {} was not pending at update time", request.id)));

    // The views point into source_session and the request, both of which outlive the call below.
    std::optional<std::string_view> session;
    if (source_session) session = *source_session;
    std::optional<std::string_view> comment;
    if (request.reason) comment = *request.reason;
    // Uses the same timestamp as reviewed_at, and the raw id bytes rather than hex. Its result is
    // returned from the transaction body, so a failed insert fails the whole rejection.
    return insert_feedback_event(locked.connection(), db.device_id(), id_view(*id), session, -1, comment, now);
  });
  if (!done) return failed(done.error());
  return std::string("null");
}

Result fetch_candidate_source(const SessionDb& db, const FetchCandidateSource& request) {
  auto id = parse_session_id_hex(request.id);
  if (!id) return failed(id.error());
  auto locked = db.lock_connection();
  Statement read;
  if (auto ok = read.prepare(locked.db(),
                             "SELECT source_session_id, source_turn_id, source_span_start, source_span_end\n"
                             "                   FROM memory_candidates WHERE id = ?1");
      !ok)
    return failed(ok.error());
  if (auto ok = read.bind_blob(1, bytes_of(*id)); !ok) return failed(ok.error());
  auto row = read.step();
  if (!row) return failed(row.error());
  // A candidate that does not exist is an error, while one that exists without a source session
  // answers null just below. Callers can tell the two apart.
  if (!*row) return failed(SessionDbError::schema(fmt::format("candidate {} does not exist", request.id)));
  if (read.column_is_null(0)) return std::string("null");

  // A turn without a user message, or one that cannot be read, leaves the
  // message fields empty rather than failing the source.
  FirstUserMessage message;
  if (!read.column_is_null(1)) {
    const std::string turn = read.column_blob(1);
    // The size is tested before the copy because RowId has a fixed length and a longer blob would
    // be written past its end. A blob of another size skips the message lookup but is still
    // reported as turn_id in hex.
    if (turn.size() == sizeof(RowId)) {
      RowId turn_id{};
      std::copy(turn.begin(), turn.end(), turn_id.begin());
      if (auto found = first_user_message(locked.connection(), turn_id)) message = std::move(*found);
    }
  }
  std::string out = "{\"session_id\":";
  append_string(out, hex_of(read.column_blob(0)));
  out += ",\"turn_id\":";
  append_optional_hex(out, read, 1);
  out += ",\"message_seq\":";
  append_optional_int(out, message.seq);
  out += ",\"span_start\":";
  // Reading a NULL column as an integer gives 0, which is a possible span position, so absence is
  // tested separately.
  append_optional_int(out, read.column_is_null(2) ? std::nullopt : std::optional(read.column_int64(2)));
  out += ",\"span_end\":";
  append_optional_int(out, read.column_is_null(3) ? std::nullopt : std::optional(read.column_int64(3)));
  out += ",\"message_role\":";
  append_optional_text(out, message.role);
  out += ",\"message_content\":";
  append_optional_text(out, message.content_json);
  out += '}';
  return out;
}

// ---------------------------------------------------------------- entries

Result list_entries(const SessionDb& db, const ListEntries& request) {
  auto entries = list_memory_entries(db, request.namespace_, request.limit);
  if (!entries) return failed(entries.error());
  return memory_entries_to_json(*entries);
}

// Removes the row for good, superseded or not, unlike delete_observation, which keeps a blanked
// row.
Result delete_entry(const SessionDb& db, const DeleteEntry& request) {
  auto id = parse_session_id_hex(request.id);
  if (!id) return failed(id.error());
  auto locked = db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare(locked.db(), "DELETE FROM memory_entries WHERE id = ?1"); !ok)
    return failed(ok.error());
  if (auto ok = statement.bind_blob(1, bytes_of(*id)); !ok) return failed(ok.error());
  if (auto step = statement.step(); !step) return failed(step.error());
  // A second delete of the same id fails here, whereas deleting an observation twice succeeds.
  if (sqlite3_changes64(locked.db()) == 0)
    return failed(SessionDbError::schema("delete_memory_entry: no memory entry matched the given id"));
  return std::string("null");
}

// Changes just the fields the request sets and refreshes updated_at. Superseded entries cannot be
// edited.
Result update_entry(const SessionDb& db, const UpdateEntry& request) {
  auto id = parse_session_id_hex(request.id);
  if (!id) return failed(id.error());
  // Whitespace alone counts as empty. The trimmed text serves this test; what gets stored is the
  // content as it was sent.
  if (request.content && vorlith_core::utf8::trim_white_space(*request.content).empty())
    return failed(SessionDbError::schema("content must not be empty"));
  // With nothing to change it succeeds without opening the connection, so updated_at stays put and
  // the id is not checked for existence.
  if (!request.content && !request.kind && !request.importance) return std::string("null");
  if (request.kind && vorlith_core::utf8::trim_white_space(*request.kind).empty())
    return failed(SessionDbError::schema("kind must not be empty"));

  const std::int64_t now = unix_time_ms();
  // Fixed fragments joined in a set order. With kind and importance given, the list is "kind = ?,
  // importance = ?, updated_at = ?"; the closing time assignment has no comma, so the list is
  // valid whichever fields are missing.
  std::string assignments;
  if (request.content) assignments += "content = ?, ";
  if (request.kind) assignments += "kind = ?, ";
  if (request.importance) assignments += "importance = ?, ";
  assignments += "updated_at = ?";
  auto locked = db.lock_connection();
  Statement statement;
  if (auto ok = statement.prepare(
          locked.db(), "UPDATE memory_entries SET " + assignments + " WHERE id = ? AND superseded_by IS NULL");
      !ok)
    return failed(ok.error());
  // Plain question marks are numbered from left to right, so the binds must follow the order of
  // the fragments. In the example above kind is 1, importance 2, the time 3 and the id 4.
  int index = 0;
  // Starts out as success, which lets the chain below run even when content is absent and the
  // first bind is skipped.
  DbResult<void> bound;
  if (request.content) bound = statement.bind_text(++index, *request.content);
  if (bound && request.kind) bound = statement.bind_text(++index, *request.kind);
  if (bound && request.importance) bound = statement.bind_double(++index, *request.importance);
  if (bound) bound = statement.bind_int64(++index, now);
  if (bound) bound = statement.bind_blob(++index, bytes_of(*id));
  if (!bound) return failed(bound.error());
  if (auto step = statement.step(); !step) return failed(step.error());
  // No changed row means either an unknown id or a superseded entry; the message names both
  // because the update cannot tell them apart.
  if (sqlite3_changes64(locked.db()) == 0)
    return failed(SessionDbError::schema(fmt::format("memory entry {} does not exist or is superseded", request.id)));
  return std::string("null");
}

// Sends a hand-written memory through the same submit and approve steps as other candidates, so
// duplicates are detected and the entry keeps a candidate behind it. The two steps are separate
// calls, not one transaction.
Result create_manual(const SessionDb& db, const CreateManual& request) {
  MemoryCandidateInput input;
  input.namespace_ = request.namespace_;
  input.content = request.content;
  input.kind = request.kind;
  input.source_kind = "manual";
  input.dedupe_hash = memory_dedupe_hash(request.content);
  // An importance the user did not give falls in the middle of the accepted 0 to 1 range, while
  // confidence is set to the full 1.0.
  input.importance = request.importance.value_or(0.5);
  input.confidence = 1.0;
  auto submitted = submit_memory_candidate(db, input);
  if (!submitted) return failed(submitted.error());

  RowId candidate{};
  // A match with a decided candidate ends the request and names the existing id. Going on would
  // approve the zeroed id declared above.
  if (const auto* duplicate = std::get_if<CandidateSubmitOutcome::DuplicateOfApproved>(&submitted->value))
    return std::unexpected(
        fmt::format("duplicate approved candidate {}", vorlith_core::hex_lower(bytes_of(duplicate->existing_id))));
  if (const auto* duplicate = std::get_if<CandidateSubmitOutcome::DuplicateOfRejected>(&submitted->value))
    return std::unexpected(
        fmt::format("duplicate rejected candidate {}", vorlith_core::hex_lower(bytes_of(duplicate->existing_id))));
  // A new candidate and one merged into an existing row are treated alike: either id goes on to
  // approval.
  if (const auto* inserted = std::get_if<CandidateSubmitOutcome::Inserted>(&submitted->value)) candidate = inserted->id;
  if (const auto* merged = std::get_if<CandidateSubmitOutcome::Merged>(&submitted->value)) candidate = merged->id;

  // The submission stays stored when the approval fails: the candidate is
  // then left pending for review.
  CandidateApproval approval;
  approval.note = "manual_created";
  // The id is turned back into hex because this function takes it as text, the form in which
  // approve_candidate passes it from the request.
  auto approved = approve_memory_candidate(db, vorlith_core::hex_lower(bytes_of(candidate)), approval);
  if (!approved) return failed(approved.error());
  vorlith_core::analytics::track(
      "memory_entry_created",
      nlohmann::json{{"source", "manual_created"}, {"kind", request.kind}, {"edited", false}});
  return approval_json(*approved);
}

}  // namespace

// Picks the operation from the type held in the request at compile time. The final else takes
// whatever is not listed, so a new request type needs its own branch ahead of it; without one it
// would be handed to create_manual.
std::expected<std::string, std::string> execute_request(const Request& request, const SessionDb& db) {
  return std::visit(
      [&](const auto& r) -> Result {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ListObservations>) return list_observations(db, r);
        else if constexpr (std::is_same_v<R, ObservationSource>) return observation_source(db, r);
        else if constexpr (std::is_same_v<R, DeleteObservation>) return delete_observation(db, r);
        else if constexpr (std::is_same_v<R, ClearObservations>) return clear_observations(db, r);
        else if constexpr (std::is_same_v<R, ListNamespaces>) return list_namespaces(db);
        else if constexpr (std::is_same_v<R, CandidateCounts>) return candidate_counts(db, r);
        else if constexpr (std::is_same_v<R, ListCandidates>) return list_candidates(db, r);
        else if constexpr (std::is_same_v<R, ApproveCandidate>) return approve_candidate(db, r);
        else if constexpr (std::is_same_v<R, RejectCandidate>) return reject_candidate(db, r);
        else if constexpr (std::is_same_v<R, FetchCandidateSource>) return fetch_candidate_source(db, r);
        else if constexpr (std::is_same_v<R, ListEntries>) return list_entries(db, r);
        else if constexpr (std::is_same_v<R, DeleteEntry>) return delete_entry(db, r);
        else if constexpr (std::is_same_v<R, UpdateEntry>) return update_entry(db, r);
        else return create_manual(db, r);
      },
      request);
}

// Checks a finished result before it goes out. A text exactly at the limit passes, and the size
// test comes first so that an oversized text is not scanned for valid UTF-8.
std::expected<std::string, std::string> bound_result(std::string text) {
  if (text.size() > kResultByteLimit)
    return std::unexpected(std::string("Project Memory result exceeds the byte limit"));
  if (!vorlith_core::utf8::is_valid(text)) return std::unexpected(std::string("Project Memory result is not UTF-8"));
  return text;
}

bool valid_id(std::string_view id) { return is_hex_id(id); }

// The limit counts bytes, so text outside ASCII reaches it with fewer characters. Surrounding
// whitespace is allowed and kept; trimming here just tests that something else remains.
bool valid_content(std::string_view content) {
  return content.size() <= kContentMaxBytes && content.find('\0') == std::string_view::npos &&
         !vorlith_core::utf8::trim_white_space(content).empty();
}

// Returns the trimmed kind rather than a yes or no, so a caller should carry on with the returned
// text and not its input. It is a copy, because the trimmed view borrows from the argument.
std::optional<std::string> valid_kind(std::string_view kind) {
  std::string_view trimmed = vorlith_core::utf8::trim_white_space(kind);
  if (!is_valid_memory_kind(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// Both ends are allowed, so 0 and 1 pass while 1.01, NaN and the infinities do not.
bool valid_importance(double importance) { return std::isfinite(importance) && importance >= 0 && importance <= 1; }

// An empty reason passes, unlike empty content.
bool valid_reason(std::string_view reason) {
  return reason.size() <= kReasonMaxBytes && reason.find('\0') == std::string_view::npos;
}

// The same four names are matched in candidate_counts, so a new status has to be added in both
// places.
bool valid_status(std::string_view status) {
  return status == "pending" || status == "approved" || status == "rejected" || status == "archived";
}

// The prefix is required here, although workspace_of also accepts a bare id. The general namespace
// check then sees the whole text, prefix included.
bool valid_workspace_namespace(std::string_view namespace_) {
  return namespace_.starts_with("workspace:") && is_valid_namespace(namespace_);
}

}  // namespace vorlith_persistence::session_db::memory_lifecycle
