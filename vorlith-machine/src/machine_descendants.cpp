/*
 * Keeps a journal of the sub-agent threads and turns that a dispatch's native server announces,
 * and answers questions about that tree. Notifications enter through record_native_descendants,
 * which chooses a recorder by method name. A thread has to be stored before its turns, because a
 * turn on an unknown thread other than the root is refused. The recorders validate the JSON, check
 * the size bounds, insert, then read the row back and compare it, so a repeated announcement is
 * harmless and a conflicting one is refused. The resulting changed flag decides whether the
 * journal transaction commits.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_machine/machine_descendants.hpp"

#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <utility>

#include "journal_sql.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"

namespace vorlith_machine::machine_descendants {

using namespace vorlith_persistence::session_db;
using machine_attempts::machine_dispatch_error;
using machine_attempts::MachineAttempt;
using nlohmann::json;

namespace {

// The join requires the turn's thread to be registered under the same dispatch. record_thread
// refuses the attempt's own thread as a child, so turns it records for the root thread have no
// partner here.
constexpr std::string_view kChildOfRoot =
    "SELECT EXISTS(SELECT 1 FROM machine_native_turns t JOIN machine_native_threads th ON th.thread_id=t.thread_id "
    "AND th.dispatch_id=t.dispatch_id WHERE t.dispatch_id=?1 AND t.thread_id=?2 AND t.turn_id=?3 AND "
    "t.root_turn_id=?4)";
constexpr std::string_view kStopChild =
    "UPDATE machine_native_turns SET processes_stopped=1 WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3";
// Gives no row when the thread belongs to another dispatch, which record_thread takes to mean that
// the parent is not owned.
constexpr std::string_view kThreadDepth =
    "SELECT depth FROM machine_native_threads WHERE thread_id=?1 AND dispatch_id=?2";
constexpr std::string_view kThreadCount = "SELECT COUNT(*) FROM machine_native_threads WHERE dispatch_id=?1";
// Looks across dispatches on purpose of the key: a thread stored under another dispatch counts as
// known here, and the comparison after the insert in record_thread then refuses it.
constexpr std::string_view kThreadKnown = "SELECT EXISTS(SELECT 1 FROM machine_native_threads WHERE thread_id=?1)";
constexpr std::string_view kReadThread =
    "SELECT dispatch_id,parent_thread_id,cwd,depth FROM machine_native_threads WHERE thread_id=?1";
constexpr std::string_view kTurnKnown =
    "SELECT EXISTS(SELECT 1 FROM machine_native_turns WHERE thread_id=?1 AND turn_id=?2)";
constexpr std::string_view kSetTurnStatus =
    "UPDATE machine_native_turns SET status=?3 WHERE thread_id=?1 AND turn_id=?2";
// Deepest threads come first and newer turns precede older ones at the same depth. With turns A
// then B at depth 1 and C at depth 2, the order is C, B, A, so a child is listed before its
// ancestors.
constexpr std::string_view kDescendants =
    "SELECT t.thread_id,t.turn_id,t.root_turn_id,t.status,t.processes_stopped,th.depth FROM machine_native_turns t "
    "JOIN machine_native_threads th ON th.thread_id=t.thread_id AND th.dispatch_id=t.dispatch_id WHERE "
    "t.dispatch_id=?1 ORDER BY th.depth DESC,t.rowid DESC";

#if defined(VORLITH_TEST_SEAMS)
// Atomic, so one thread can set the hook while another is recording.
std::atomic<void (*)()> insert_seam{nullptr};
void at_insert_seam() {
  if (auto seam = insert_seam.load()) seam();
}
#else
void at_insert_seam() {}
#endif

using journal_sql::failed;
using journal_sql::refused;

using journal_sql::execute;

// The first integer column of the one row, none when there is no row.
template <class... Values>
DbResult<std::optional<std::int64_t>> query_optional_int(sqlite3* db, std::string_view sql, const Values&... values) {
  using Found = std::optional<std::int64_t>;
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, sql, values...); !ok)
    return failed<Found>(std::move(ok.error()));
  auto row = statement.step();
  if (!row) return failed<Found>(std::move(row.error()));
  if (!*row) return Found{};
  auto value = statement.required_int64(0);
  if (!value) return failed<Found>(std::move(value.error()));
  return Found{*value};
}

// For statements that yield a row in every case, such as EXISTS and COUNT. A missing row is
// therefore an error here, not a zero.
template <class... Values>
DbResult<std::int64_t> query_int(sqlite3* db, std::string_view sql, const Values&... values) {
  auto value = query_optional_int(db, sql, values...);
  if (!value) return failed<std::int64_t>(std::move(value.error()));
  if (!*value) return failed<std::int64_t>(no_row_error());
  return **value;
}

// False covers both "inProgress" and unknown words, so record_turn has to tell those two apart
// itself.
bool is_final(std::string_view status) { return status == "completed" || status == "interrupted" || status == "failed"; }

// The value at thread.source.subAgent.thread_spawn.parent_thread_id, or
// none when a step of that path is missing.
const json* spawn_parent(const json& thread) {
  const json* at = &thread;
  for (const char* key : {"source", "subAgent", "thread_spawn", "parent_thread_id"}) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// An absent key, an explicit null and a value that is no object all look like JSON null to the
// caller, so lookups can be nested without checks in between. The result refers into value or to
// the static null, so value must outlive it.
const json& member(const json& value, const char* key) {
  static const json absent;
  if (!value.is_object()) return absent;
  auto found = value.find(key);
  return found == value.end() ? absent : *found;
}

using Recorded = RecordedDescendants;

// Stores one sub-agent thread under its parent. The changed flag is true just when a new row was
// inserted; a repeat with the same facts succeeds with it false.
DbResult<Recorded> record_thread(sqlite3* db, const MachineAttempt& attempt, const json& params) {
  const json& thread = member(params, "thread");
  const json& parent_field = member(thread, "parentThreadId");
  const json* spawned = spawn_parent(thread);
  // A null or absent parentThreadId falls back to the spawn metadata. If that path ends in an
  // explicit null, the pointer is still set, so the thread is refused below instead of being
  // passed over as no sub-agent.
  const json* parent = !parent_field.is_null() ? &parent_field : spawned;
  // Not a sub-agent: nothing of the dispatch's tree.
  if (!parent) return Recorded{};
  // This check must precede get_ref, which throws when the value is not a string. The same holds
  // for the id and cwd checks.
  if (!native_identity_text(*parent)) return refused<Recorded>("invalid native execution identity");
  // When both places name a parent they must agree. If the parent was taken from the spawn
  // metadata, the comparison is with itself and passes.
  if (spawned && (!spawned->is_string() || *spawned != *parent))
    return refused<Recorded>("native parent metadata conflicts");
  const json& child = member(thread, "id");
  if (!native_identity_text(child)) return refused<Recorded>("invalid native execution identity");
  const json& cwd = member(thread, "cwd");
  if (!native_child_cwd(cwd)) return refused<Recorded>("invalid native child workspace");
  const auto& parent_id = parent->get_ref<const std::string&>();
  const auto& child_id = child.get_ref<const std::string&>();
  const auto& child_cwd = cwd.get_ref<const std::string&>();
  const std::string& dispatch_id = attempt.payload.dispatch_id;
  // A thread that is its own parent, or the root thread announced as a child, would put a cycle in
  // the tree. The workspace must equal the dispatch's byte for byte.
  if (child_id == parent_id || (attempt.thread_id && child_id == *attempt.thread_id) ||
      child_cwd != attempt.payload.cwd)
    return refused<Recorded>("native child changed execution workspace or identity");

  // Depth 1 means directly under the root thread. Any other parent must already be stored for this
  // dispatch: if A was recorded at depth 1, a child of A gets 1 + 1 = 2. While the attempt has no
  // thread id, no parent can be recognised as the root, so the lookup is made.
  std::int64_t depth = 1;
  if (!attempt.thread_id || parent_id != *attempt.thread_id) {
    auto parent_depth = query_optional_int(db, kThreadDepth, parent_id, dispatch_id);
    if (!parent_depth) return failed<Recorded>(std::move(parent_depth.error()));
    if (!*parent_depth) return refused<Recorded>("native child has no owned parent");
    depth = **parent_depth + 1;
  }
  constexpr std::string_view kBound = "native descendants exceeded their bound";
  // A depth equal to kMaxNativeDepth is still accepted; the next level is refused.
  if (depth > kMaxNativeDepth) return refused<Recorded>(kBound);
  auto count = query_int(db, kThreadCount, dispatch_id);
  if (!count) return failed<Recorded>(std::move(count.error()));
  // A full table still accepts a repeat of a stored thread, because it adds no row. Just a new
  // thread is refused.
  if (*count >= kMaxNativeThreads) {
    auto known = query_int(db, kThreadKnown, child_id);
    if (!known) return failed<Recorded>(std::move(known.error()));
    if (*known == 0) return refused<Recorded>(kBound);
  }
  if (auto ok = execute(db, statements::kInsertNativeThread, child_id, dispatch_id, parent_id, child_cwd, depth); !ok)
    return failed<Recorded>(std::move(ok.error()));
  // Read directly after the insert, since a later write on this connection would replace the
  // count.
  const bool inserted = sqlite3_changes(db) > 0;
  // Gives a test a place to act between the insert and the read-back.
  at_insert_seam();
  // The stored row may be an older one, so success of the insert alone proves nothing about its
  // contents. Reading it back shows whether parent, workspace, depth and dispatch are the ones
  // announced now.
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kReadThread, child_id); !ok)
    return failed<Recorded>(std::move(ok.error()));
  auto row = read.step();
  if (!row) return failed<Recorded>(std::move(row.error()));
  if (!*row) return failed<Recorded>(no_row_error());
  Row columns(read);
  const auto stored_dispatch = columns.expect<std::string>(0, "dispatch_id");
  const auto stored_parent = columns.expect<std::string>(1, "parent_thread_id");
  const auto stored_cwd = columns.expect<std::string>(2, "cwd");
  const auto stored_depth = columns.expect<std::int64_t>(3, "depth");
  // Column errors are collected and handed over here, so the four values must not be compared
  // before this check.
  if (auto error = columns.take_error()) return failed<Recorded>(std::move(*error));
  if (stored_dispatch != dispatch_id || stored_parent != parent_id || stored_cwd != child_cwd || stored_depth != depth)
    return refused<Recorded>("native child ownership changed");
  return Recorded{inserted, {}};
}

constexpr std::string_view kRootTurnKnown =
    "SELECT EXISTS(SELECT 1 FROM machine_native_turns WHERE dispatch_id=?1 AND thread_id=?2 AND turn_id=?3)";

// A sub-agent thread as the dispatch learns it from a notification that
// names it with its parent: its workspace is the dispatch's, which a
// sub-agent inherits.
DbResult<Recorded> record_child(sqlite3* db, const MachineAttempt& attempt, const json& child, const json& parent) {
  // Building a thread/started shape sends the child through all checks of record_thread. A parent
  // that is JSON null leaves no parent to find, so the result is unchanged and no error.
  const json thread = {{"id", child}, {"parentThreadId", parent}, {"cwd", attempt.payload.cwd}};
  return record_thread(db, attempt, json{{"thread", thread}});
}

// The server announces a spawned sub-agent by the spawn call's completion
// (its sender and the threads it made), not by thread/started.
DbResult<Recorded> record_spawned(sqlite3* db, const MachineAttempt& attempt, const json& params) {
  const json& item = member(params, "item");
  // A missing field reads as null, which equals none of these strings, so incomplete items are
  // also passed over without error.
  if (member(item, "type") != "collabAgentToolCall" || member(item, "tool") != "spawnAgent" ||
      member(item, "status") != "completed")
    return Recorded{};
  // A completed spawn must carry an array. An empty one is valid and changes nothing.
  const json& receivers = member(item, "receiverThreadIds");
  if (!receivers.is_array()) return refused<Recorded>("invalid native execution identity");
  Recorded out;
  for (const auto& child : receivers) {
    // The first refusal ends the loop. Children inserted before it stay in the open transaction,
    // whose end is decided by the caller.
    auto recorded = record_child(db, attempt, child, member(item, "senderThreadId"));
    if (!recorded) return recorded;
    // One new thread is enough: for a known child followed by a new one the flag goes from false
    // to true, and a further known child does not reset it.
    out.changed = out.changed || recorded->changed;
  }
  return out;
}

// A turn of a thread not yet known whose root turn is one of the root
// thread's: a sub-agent whose spawn was not seen first. Its parent is not
// named; the root thread stands for it.
DbResult<Recorded> record_thread_of_turn(sqlite3* db, const MachineAttempt& attempt, const json& params) {
  const json& thread = member(params, "threadId");
  const json& root_turn = member(member(params, "turn"), "rootTurnId");
  // Malformed ids are not refused here because record_turn runs next on the same params and makes
  // that decision.
  if (!attempt.thread_id || !native_identity_text(thread) || !native_identity_text(root_turn)) return Recorded{};
  const auto& thread_id = thread.get_ref<const std::string&>();
  const auto& root_id = root_turn.get_ref<const std::string&>();
  const std::string& dispatch_id = attempt.payload.dispatch_id;
  if (thread_id == *attempt.thread_id) return Recorded{};
  auto owned = query_int(db, statements::kNativeThreadKnown, thread_id, dispatch_id);
  if (!owned) return failed<Recorded>(std::move(owned.error()));
  // A thread that is already owned keeps its recorded parent; the root stands in just for threads
  // without a row.
  if (*owned != 0) return Recorded{};
  // The named root turn may be the attempt's current one or an earlier one stored for the root
  // thread, since a sub-agent can outlast the turn that spawned it.
  bool root_known = attempt.turn_id && root_id == *attempt.turn_id;
  if (!root_known) {
    auto known = query_int(db, kRootTurnKnown, dispatch_id, *attempt.thread_id, root_id);
    if (!known) return failed<Recorded>(std::move(known.error()));
    root_known = *known != 0;
  }
  // The thread stays unrecorded, and record_turn then refuses its turn for having no owned parent.
  if (!root_known) return Recorded{};
  // With the root thread as parent, the child is recorded at depth 1.
  return record_child(db, attempt, thread, json(*attempt.thread_id));
}

// Stores a turn or moves its status on, and ties it to a root turn. A turn of the root thread is
// its own root; a sub-agent's turn takes the root turn found at the moment it is recorded.
DbResult<Recorded> record_turn(sqlite3* db, const MachineAttempt& attempt, bool completed, const json& params) {
  const json& thread = member(params, "threadId");
  const json& turn = member(params, "turn");
  const json& turn_field = member(turn, "id");
  if (!native_identity_text(thread) || !native_identity_text(turn_field))
    return refused<Recorded>("invalid native execution identity");
  const auto& thread_id = thread.get_ref<const std::string&>();
  const auto& turn_id = turn_field.get_ref<const std::string&>();
  const std::string& dispatch_id = attempt.payload.dispatch_id;
  const bool root_thread = attempt.thread_id && thread_id == *attempt.thread_id;

  std::string root = turn_id;
  if (!root_thread) {
    auto owned = query_int(db, statements::kNativeThreadKnown, thread_id, dispatch_id);
    if (!owned) return failed<Recorded>(std::move(owned.error()));
    if (*owned == 0) return refused<Recorded>("native turn has no owned parent");
    std::optional<std::string> latest;
    {
      // The block ends this statement's life before the writes further down.
      Statement read;
      if (auto ok = prepare_cached_bound(read, db, statements::kRunningNativeTurn, dispatch_id, attempt.thread_id);
          !ok)
        return failed<Recorded>(std::move(ok.error()));
      auto row = read.step();
      if (!row) return failed<Recorded>(std::move(row.error()));
      if (*row) {
        auto text = read.required_text(0);
        if (!text) return failed<Recorded>(std::move(text.error()));
        latest = std::move(*text);
      }
    }
    // The journal's answer is preferred and the attempt's own turn id is the fallback. Without
    // either there is no root to attach the child to, so it is refused.
    if (!latest) latest = attempt.turn_id;
    if (!latest) return refused<Recorded>("native child has no root turn");
    root = std::move(*latest);
  }

  // A start is recorded as inProgress whatever status the notification carries; the reported one
  // is read for completions.
  std::string status = "inProgress";
  if (completed) {
    const json& reported = member(turn, "status");
    if (!native_identity_text(reported)) return refused<Recorded>("invalid native execution identity");
    status = reported.get<std::string>();
    // A completion may still say inProgress, which leaves the turn open. Words outside the four
    // known ones are refused before anything is written.
    if (status != "inProgress" && !is_final(status)) return refused<Recorded>("invalid native turn status");
  }

  auto count = query_int(db, statements::kNativeTurnCount, dispatch_id);
  if (!count) return failed<Recorded>(std::move(count.error()));
  // As with threads, a full ledger accepts repeats. The lookup ignores the dispatch, so a turn
  // stored under another one passes here and is refused by the stored_dispatch comparison.
  if (*count >= kMaxNativeTurns) {
    auto known = query_int(db, kTurnKnown, thread_id, turn_id);
    if (!known) return failed<Recorded>(std::move(known.error()));
    if (*known == 0) return refused<Recorded>("native turn ledger exceeded its bound");
  }
  // A completion whose start was not seen is inserted with its final status at once, so the status
  // step below finds nothing to change.
  if (auto ok = execute(db, statements::kInsertNativeTurn, thread_id, turn_id, dispatch_id, root, status); !ok)
    return failed<Recorded>(std::move(ok.error()));
  Recorded out;
  out.changed = sqlite3_changes(db) > 0;
  at_insert_seam();
  // Copied out so that the read statement is gone before the status update runs.
  std::string stored_dispatch, stored_root, stored_status;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, statements::kLoadNativeTurn, thread_id, turn_id); !ok)
      return failed<Recorded>(std::move(ok.error()));
    auto row = read.step();
    if (!row) return failed<Recorded>(std::move(row.error()));
    if (!*row) return failed<Recorded>(no_row_error());
    Row columns(read);
    stored_dispatch = columns.expect<std::string>(0, "dispatch_id");
    stored_root = columns.expect<std::string>(1, "root_turn_id");
    stored_status = columns.expect<std::string>(2, "status");
    if (auto error = columns.take_error()) return failed<Recorded>(std::move(*error));
  }
  if (stored_dispatch != dispatch_id) return refused<Recorded>("native turn identity changed");
  // A completion may arrive after the root turn it ran under has moved on.
  if (!root_thread && !completed && stored_root != root) return refused<Recorded>("native turn identity changed");

  // A stored inProgress takes the new status. A stored "completed" followed by "interrupted" is
  // refused, because a final status does not change. A stored "completed" followed by a start is
  // left as it is.
  if (stored_status != status) {
    if (stored_status == "inProgress") {
      if (auto ok = execute(db, kSetTurnStatus, thread_id, turn_id, status); !ok)
        return failed<Recorded>(std::move(ok.error()));
      out.changed = true;
    } else if (status != "inProgress") {
      return refused<Recorded>("native completion changed");
    }
    // A late start of a finished turn changes nothing.
  }
  // Runs for a repeated completion too, so interactions still open for a finished sub-agent turn
  // are swept then. Staling counts as a change, because it must be committed even when the turn
  // row stayed the same.
  if (!root_thread && is_final(status)) {
    auto stale = machine_interactions::stale_turn_interactions(db, dispatch_id, thread_id, turn_id);
    if (!stale) return failed<Recorded>(std::move(stale.error()));
    if (!stale->empty()) out.changed = true;
    out.stale = std::move(*stale);
  }
  return out;
}

}  // namespace

// Accepts a non-empty string within the byte limit and without control characters. The length is
// counted in bytes, so a two-byte letter counts twice.
bool native_identity_text(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > machine_attempts::kMaxNativeIdentityBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Judges the form alone: a non-empty absolute path within the byte limit. Whether it is the
// dispatch's workspace is decided in record_thread.
bool native_child_cwd(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxChildCwdBytes && text.front() == '/';
}

DbResult<void> record_native_descendants(const SessionDb& db, std::string_view dispatch_id,
                                         std::string_view host_generation, std::string_view method,
                                         const json& params) {
  // Carries the staled interactions out of the transaction. Their answers are forgotten after it
  // has succeeded, so a failed transaction leaves them in place.
  std::vector<std::string> stale;
  auto done = machine_attempts::run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        auto recorded = record_native_descendants(c, attempt, method, params);
        if (!recorded) return failed<TransactionEnd>(std::move(recorded.error()));
        stale = std::move(recorded->stale);
        // A repeated notification wrote nothing new, so it ends in a rollback.
        return recorded->changed ? TransactionEnd::Commit : TransactionEnd::Rollback;
      });
  if (!done) return done;
  machine_interactions::forget_answers(db, stale);
  return {};
}

// Works inside a transaction the caller already holds. The caller must commit when changed is set
// and deal with the stale list itself. A method not named here gives an unchanged result, not an
// error.
DbResult<RecordedDescendants> record_native_descendants(sqlite3* db, const MachineAttempt& attempt,
                                                        std::string_view method, const json& params) {
  DbResult<Recorded> recorded = Recorded{};
  bool learned = false;
  if (method == "thread/started") {
    recorded = record_thread(db, attempt, params);
  } else if (method == "item/completed") {
    recorded = record_spawned(db, attempt, params);
  } else if (method == "turn/started" || method == "turn/completed") {
    // The thread must exist before record_turn looks for it. Just a start can introduce one; a
    // completion on an unknown thread is refused.
    if (method == "turn/started") {
      auto thread = record_thread_of_turn(db, attempt, params);
      if (!thread) return thread;
      learned = thread->changed;
    }
    recorded = record_turn(db, attempt, method == "turn/completed", params);
  }
  // Keeps a newly learned thread from being rolled back when the turn itself was already stored.
  if (recorded) recorded->changed = recorded->changed || learned;
  return recorded;
}

DbResult<std::vector<NativeDescendant>> list_native_descendants(const SessionDb& db, std::string_view dispatch_id,
                                                                std::string_view host_generation) {
  using List = std::vector<NativeDescendant>;
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  // Checked under the same lock as the query below, and before any row is read, so a launch that
  // fails the check gets no list.
  auto attempt = vorlith_supervisor::verify_native_launch_current(c, dispatch_id, host_generation);
  if (!attempt) return failed<List>(std::move(attempt.error()));
  Statement read;
  if (auto ok = prepare_cached_bound(read, c, kDescendants, dispatch_id); !ok)
    return failed<List>(std::move(ok.error()));
  return collect_rows(read, [](Row& row) {
    NativeDescendant d;
    d.thread_id = row.expect<std::string>(0, "thread_id");
    d.turn_id = row.expect<std::string>(1, "turn_id");
    d.root_turn_id = row.expect<std::string>(2, "root_turn_id");
    d.status = row.expect<std::string>(3, "status");
    d.processes_stopped = row.expect<bool>(4, "processes_stopped");
    // Depths written by record_thread start at 1, so the conversion to unsigned meets no negative
    // value from there.
    d.depth = static_cast<std::uint32_t>(row.expect<std::int64_t>(5, "depth"));
    return d;
  });
}

DbResult<bool> native_descendants_active(const SessionDb& db, std::string_view dispatch_id,
                                         std::string_view host_generation, std::string_view thread_id,
                                         std::string_view turn_id, bool require_live) {
  auto locked = db.lock_connection();
  sqlite3* c = locked.db();
  auto attempt = vorlith_supervisor::verify_native_launch_current(c, dispatch_id, host_generation);
  if (!attempt) return failed<bool>(std::move(attempt.error()));
  // The attempt's current root turn counts as active without a table lookup, and require_live
  // plays no part in that case. Other turns are looked up in the journal.
  if (attempt->thread_id && *attempt->thread_id == thread_id && attempt->turn_id && *attempt->turn_id == turn_id)
    return true;
  return machine_attempts::dispatch_has_native_turn(c, *attempt, thread_id, turn_id, require_live);
}

// Makes no launch check of its own; it answers from the rows as they stand on the caller's
// connection.
DbResult<bool> native_turn_under_root(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                      std::string_view turn_id, std::string_view root_turn_id) {
  return journal_sql::query_bool(db, kChildOfRoot, dispatch_id, thread_id, turn_id, root_turn_id);
}

// Sets the flag without touching the turn's status. A turn that is not stored matches no row, and
// the number of updated rows is not reported.
DbResult<void> mark_native_turn_stopped(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                        std::string_view turn_id) {
  if (auto ok = execute(db, kStopChild, dispatch_id, thread_id, turn_id); !ok)
    return failed<void>(std::move(ok.error()));
  return {};
}

#if defined(VORLITH_TEST_SEAMS)
// Passing null switches the hook off, since at_insert_seam tests the pointer before calling it.
void set_descendant_insert_seam_for_tests(void (*seam)()) { insert_seam.store(seam); }
#endif

}  // namespace vorlith_machine::machine_descendants
