/*
 * Journals which native process a dispatch is connected to and answers questions about it from the
 * stored events. Opening a connection appends one event and, when a socket is given, a second;
 * attachment, leader exit and reconciliation append later ones, and readers rebuild the current
 * connection by query. Operations taking a SessionDb lock it, load the attempt and compare the
 * caller's connection with the open one before they write. Helpers taking a raw sqlite3 handle do
 * no locking, so their caller must already hold the lock, and the transaction too where a check
 * guards a write.
 */
#include "vorlith_machine/machine_connections.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "journal_sql.hpp"
#include "vorlith_machine/statements.hpp"

namespace vorlith_machine::machine_attempts {

using namespace vorlith_persistence::session_db;
using nlohmann::json;

namespace {

// The events name the dispatch in their payload; the run's (run_id, kind,
// seq) index narrows every scan to one kind of one run.
constexpr std::string_view kSocketBoundDispatches =
    "SELECT DISTINCT json_extract(e.payload_json,'$.dispatch_id') FROM supervisor_events e "
    "JOIN machine_attempts m ON m.dispatch_id=json_extract(e.payload_json,'$.dispatch_id') "
    "WHERE e.kind='machine_socket_bound'";
// Both the run and the dispatch are matched: the run lets the index do its work, and the dispatch
// separates attempts that share a run.
constexpr std::string_view kTurnDispatchStarted =
    "SELECT EXISTS(SELECT 1 FROM supervisor_events WHERE run_id=?1 AND kind='machine_turn_dispatch_started' AND "
    "json_extract(payload_json,'$.dispatch_id')=?2)";
// True when the launch job still carries the attempt's exact payload while its fork has moved on.
// With attempt 1 under dispatch d1, a fork at attempt 2 with dispatch d2 matches; a fork at
// attempt 2 that has no dispatch yet does not.
constexpr std::string_view kSupersededByRetry =
    "SELECT EXISTS(SELECT 1 FROM supervisor_jobs j JOIN ensemble_forks f ON f.run_id=j.run_id AND f.id=j.fork_id "
    "WHERE j.id=?1 AND j.kind='launch_branch' AND j.run_id=?2 AND j.fork_id=?3 AND j.payload_json=?4 AND "
    "f.agent_type='codex' AND f.attempt>?5 AND f.dispatch_id IS NOT NULL AND f.dispatch_id<>?6)";

// One message covers both a payload without a usable details value and a details value that does
// not parse into a connection.
constexpr std::string_view kSavedIdentity = "invalid saved native process identity";

using journal_sql::failed;
using journal_sql::refused;
using journal_sql::query_bool;

// The stored connection as the runtime wrote it; integers wider than the
// process domain read as a broken identity rather than wrapping.
struct StoredConnection {
  std::string connection_id;
  std::string host_generation;
  std::int64_t pid = 0;
  std::string process_start;
  std::int64_t session_id = 0;

  // These five names have to stay equal to the keys MachineConnection::serialize writes. Unknown
  // keys are rejected, so a key added on the writing side alone would make each newly saved
  // connection unreadable.
  static const auto& record_description() {
    using R = StoredConnection;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "MachineConnection", rec::UnknownKeys::Reject, rec::field("connection_id", &R::connection_id),
        rec::field("host_generation", &R::host_generation), rec::field("pid", &R::pid),
        rec::field("process_start", &R::process_start), rec::field("session_id", &R::session_id));
    return d;
  }
};

// Both ends are included: 2147483647 fits and 2147483648 does not. deserialize relies on this test
// before it narrows pid and session_id.
bool fits_i32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// The raw text of the payload's "details" value, read with the strict
// reader so that a repeated key inside it survives to be refused.
std::optional<std::string_view> details_text(std::string_view payload) {
  // The result is a view into payload, so it lives no longer than the text passed in. For
  // {"a":1,"details":{"pid":7}} it is {"pid":7}, cut out unparsed. A payload that is not an
  // object, or has no details key, gives nullopt.
  vorlith_core::json::TextReader reader(payload);
  if (reader.peek() != '{') return std::nullopt;
  reader.bump();
  std::optional<std::string_view> found;
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key || !*key) break;
    const bool details = **key == "details";
    if (!reader.object_colon()) return std::nullopt;
    // The returned character is dropped; the call matters for where it leaves the reader before
    // the start offset is taken.
    reader.peek();
    const std::size_t start = reader.offset();
    if (!reader.skip_value()) return std::nullopt;
    if (details) {
      // A second details key voids the whole payload instead of letting the first or last one win,
      // and open_connections then refuses the saved identity.
      if (found) return std::nullopt;
      found = payload.substr(start, reader.offset() - start);
    }
  }
  return found;
}

// Returns each open connection of the attempt without judging how many there are.
// load_machine_connection adds the limit of one, while record_native_leader_exit needs the full
// list. One unreadable row fails the whole call, so a damaged entry cannot pass for a closed
// process.
DbResult<std::vector<MachineConnection>> open_connections(sqlite3* db, const MachineAttempt& attempt) {
  using List = std::vector<MachineConnection>;
  Statement read;
  if (auto ok =
          prepare_bound(read, db, statements::kOpenConnections, attempt.payload.run_id, attempt.payload.dispatch_id);
      !ok)
    return failed<List>(std::move(ok.error()));
  List open;
  for (;;) {
    auto row = read.step();
    if (!row) return failed<List>(std::move(row.error()));
    if (!*row) break;
    auto payload = read.required_text(0);
    if (!payload) return failed<List>(std::move(payload.error()));
    // The details view points into payload, which stays alive until deserialize has copied what it
    // needs later in the same pass.
    auto details = details_text(*payload);
    if (!details) return refused<List>(kSavedIdentity);
    auto connection = MachineConnection::deserialize(*details);
    if (!connection) return failed<List>(std::move(connection.error()));
    open.push_back(std::move(*connection));
  }
  return open;
}

// The one open connection when it equals `connection`.
DbResult<bool> is_sole_open(sqlite3* db, const MachineAttempt& attempt, const MachineConnection& connection) {
  // False means that nothing is open or that a different process is. Two open connections are an
  // error and not a false, because load_machine_connection refuses to choose between them.
  auto open = load_machine_connection(db, attempt);
  if (!open) return failed<bool>(std::move(open.error()));
  return *open && **open == connection;
}

// Used before opening, where the connection must belong to the calling host generation. Exit
// recording calls validate alone, since it may concern a process from an earlier generation.
DbResult<void> check_identity(const MachineConnection& connection, std::string_view host_generation) {
  if (auto ok = connection.validate(); !ok) return ok;
  if (connection.host_generation != host_generation) return refused<void>("native connection generation changed");
  return {};
}

DbResult<std::int64_t> append(sqlite3* db, const MachineAttempt& attempt, std::string_view kind,
                              const json& details) {
  return machine_event_details(db, attempt, kind, details);
}

// A read under the lock, without a transaction.
template <class T, class Body>
DbResult<T> read_locked(const SessionDb& db, Body&& body) {
  // The guard is a local, so the lock is held until body has returned its result. A body must
  // therefore not call an operation that locks the same SessionDb again.
  auto locked = db.lock_connection();
  try {
    return body(locked.db());
  } catch (const SessionDbPoisoned&) {
    // The poisoned and closed states travel on as exceptions, so a caller can tell a dead database
    // from a refused request. Handlers are tried in order, which is why these two stand ahead of
    // the general one.
    throw;
  } catch (const SessionDbClosed&) {
    throw;
  } catch (const std::exception& e) {
    return refused<T>(e.what());
  }
}

// A journal write whose launch is the connection form (a superseded, ended
// attempt is still accepted).
DbResult<void> run_connection_transaction(const SessionDb& db, std::string_view dispatch_id,
                                          std::string_view host_generation, const JournalBody& body) {
  auto locked = db.lock_connection();
  sqlite3* connection = locked.db();
  // An immediate transaction takes SQLite's write lock at the start. No other connection can then
  // write between the checks in body and the event it appends.
  return run_in_transaction(connection, TransactionKind::Immediate, [&]() -> DbResult<TransactionEnd> {
    // The attempt is loaded inside the transaction, so body judges the same state it is about to
    // extend.
    auto attempt = native_connection_launch(connection, dispatch_id, host_generation);
    if (!attempt) return failed<TransactionEnd>(std::move(attempt.error()));
    try {
      return body(connection, *attempt);
    } catch (const SessionDbPoisoned&) {
      throw;
    } catch (const SessionDbClosed&) {
      throw;
    } catch (const std::exception& e) {
      return refused<TransactionEnd>(e.what());
    }
  });
}

}  // namespace

// -------------------------------------------------------------- connection

DbResult<void> MachineConnection::validate() const {
  for (std::string_view text : {std::string_view(connection_id), std::string_view(host_generation),
                                std::string_view(process_start)})
    if (!is_native_identity(text)) return refused<void>("invalid native process identity");
  // pid 1 is refused, while pid 2 with session 0 passes. Callers get this message for numbers and
  // the one above for text.
  if (pid < 2 || session_id < 0) return refused<void>("invalid native process domain");
  return {};
}

// The keys form the stored format that StoredConnection reads back strictly, so a rename here
// leaves events already in the journal unreadable.
json MachineConnection::serialize() const {
  return json{{"connection_id", connection_id},
              {"host_generation", host_generation},
              {"pid", pid},
              {"process_start", process_start},
              {"session_id", session_id}};
}

DbResult<MachineConnection> MachineConnection::deserialize(std::string_view text) {
  auto stored = vorlith_core::record::from_text<StoredConnection>(text);
  // The range test runs on the 64-bit values, before the casts below. A stored pid of 4294967298
  // would otherwise wrap to 2 and pass validate as a plausible process.
  if (!stored || !fits_i32(stored->pid) || !fits_i32(stored->session_id))
    return refused<MachineConnection>(kSavedIdentity);
  MachineConnection connection{std::move(stored->connection_id), std::move(stored->host_generation),
                               static_cast<std::int32_t>(stored->pid), std::move(stored->process_start),
                               static_cast<std::int32_t>(stored->session_id)};
  // A record can have the right shape and still break the identity rules, for example with pid 0,
  // so saved connections go through the same check as new ones.
  if (auto ok = connection.validate(); !ok) return failed<MachineConnection>(std::move(ok.error()));
  return connection;
}

// Accepts an absolute path of valid UTF-8 without control characters. The size limit counts bytes,
// not characters, and an empty string is turned away before front() is called on it.
bool is_native_socket_endpoint(std::string_view socket) {
  if (socket.empty() || socket.size() > kMaxNativeSocketBytes || socket.front() != '/') return false;
  while (!socket.empty()) {
    auto point = vorlith_core::utf8::decode(socket);
    if (!point) return false;
    // The test is on decoded code points, not bytes. U+00C0 is stored as C3 80 and passes,
    // although its second byte lies between 7F and 9F; U+0085, stored as C2 85, is refused.
    if (point->value < 0x20 || (point->value >= 0x7F && point->value <= 0x9F)) return false;
    socket.remove_prefix(point->length);
  }
  return true;
}

// ------------------------------------------------------------------ helpers

DbResult<std::optional<MachineConnection>> load_machine_connection(sqlite3* db, const MachineAttempt& attempt) {
  using Found = std::optional<MachineConnection>;
  auto open = open_connections(db, attempt);
  // An empty optional means no process is open, which is a normal answer. More than one is
  // refused, because picking either would let a caller act on the wrong process.
  if (!open) return failed<Found>(std::move(open.error()));
  if (open->size() > 1) return refused<Found>("multiple open native connections");
  if (open->empty()) return Found{};
  return Found{std::move(open->front())};
}

DbResult<std::vector<SocketBoundConnection>> list_socket_bound_connections(const SessionDb& session_db) {
  using Out = std::vector<SocketBoundConnection>;
  // The lock is held across the dispatch query and the lookups for each dispatch, so the list
  // describes one state as seen through this SessionDb.
  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  Statement read;
  if (auto ok = prepare_bound(read, db, kSocketBoundDispatches); !ok) return failed<Out>(std::move(ok.error()));
  auto dispatches = collect_text_rows(read);
  if (!dispatches) return failed<Out>(std::move(dispatches.error()));
  Out bound;
  for (const auto& dispatch : *dispatches) {
    // No host generation is given here, so attempts are loaded as persisted rather than verified
    // as current. Connections left by an earlier generation can therefore appear in the list. One
    // attempt that fails to load fails the whole call.
    auto attempt = vorlith_supervisor::load_persisted_machine_launch(db, dispatch);
    if (!attempt) return failed<Out>(std::move(attempt.error()));
    auto connection = load_machine_connection(db, *attempt);
    if (!connection) return failed<Out>(std::move(connection.error()));
    // A socket_bound event outlives the process it names. A dispatch whose connection is no longer
    // open is skipped, not reported as an error.
    if (!*connection) continue;
    auto socket = native_socket_binding(db, *attempt, (*connection)->connection_id);
    if (!socket) return failed<Out>(std::move(socket.error()));
    // The last member is true when the attempt has both reached a finished phase and had its
    // processes stopped; a finished phase alone leaves it false.
    if (*socket) bound.push_back({**connection, **socket, is_finished(attempt->phase) && attempt->processes_stopped});
  }
  return bound;
}

// Looks up the socket bound to one connection of the attempt. No binding gives an empty optional,
// and each caller decides what that means: verify_socket_attachment refuses it, while
// list_socket_bound_connections leaves the entry out.
DbResult<std::optional<std::string>> native_socket_binding(sqlite3* db, const MachineAttempt& attempt,
                                                           std::string_view connection_id) {
  using Found = std::optional<std::string>;
  Statement read;
  if (auto ok = prepare_bound(read, db, statements::kSocketBindings, attempt.payload.run_id,
                              attempt.payload.dispatch_id, connection_id);
      !ok)
    return failed<Found>(std::move(ok.error()));
  std::vector<std::string> sockets;
  for (;;) {
    auto row = read.step();
    if (!row) return failed<Found>(std::move(row.error()));
    if (!*row) break;
    auto socket = read.required_text(0);
    if (!socket) return failed<Found>(std::move(socket.error()));
    sockets.push_back(std::move(*socket));
  }
  // Two rows are refused even if they hold the same path, since the count is tested and not the
  // text.
  if (sockets.size() > 1) return refused<Found>("native process has multiple socket bindings");
  if (sockets.empty()) return Found{};
  return Found{std::move(sockets.front())};
}

DbResult<bool> launch_superseded_by_retry(sqlite3* db, const MachineAttempt& attempt) {
  // The stored text is what the job must still carry byte for byte.
  Statement read;
  if (auto ok = prepare_bound(read, db, "SELECT payload_json FROM machine_attempts WHERE dispatch_id=?1",
                              attempt.payload.dispatch_id);
      !ok)
    return failed<bool>(std::move(ok.error()));
  auto row = read.step();
  if (!row) return failed<bool>(std::move(row.error()));
  // A missing attempt row is an error. False is kept for an attempt that exists but whose job or
  // fork does not show a newer retry.
  if (!*row) return failed<bool>(no_row_error());
  auto stored = read.required_text(0);
  if (!stored) return failed<bool>(std::move(stored.error()));
  return query_bool(db, kSupersededByRetry, attempt.launch_job_id, attempt.payload.run_id, attempt.payload.fork_id,
                    *stored, attempt.payload.attempt, attempt.payload.dispatch_id);
}

// Tries the strict check first and falls back to an attempt that has ended and been replaced by a
// retry. If attempt 1 is terminal, its execution has stopped and the fork runs attempt 2, attempt
// 1 is still returned, so the state of its old process can be read and journaled.
DbResult<MachineAttempt> native_connection_launch(sqlite3* db, std::string_view dispatch_id,
                                                  std::string_view host_generation) {
  auto current = vorlith_supervisor::verify_native_launch_current(db, dispatch_id, host_generation);
  if (current) return current;
  auto persisted = vorlith_supervisor::load_persisted_machine_launch(db, dispatch_id);
  if (!persisted) return failed<MachineAttempt>(std::move(persisted.error()));
  const auto& attempt = *persisted;
  // Wherever the fallback does not apply, current is returned, so the caller sees the strict
  // check's own error and not a vaguer one from here. A database failure during the fallback is
  // reported as itself.
  if (attempt.host_generation != host_generation || attempt.payload.schema_version != 1 ||
      attempt.payload.agent_type != "codex" ||
      (attempt.phase != MachineAttemptPhase::terminal && attempt.phase != MachineAttemptPhase::aborted))
    return current;
  // The ended phase is not enough on its own: the execution must also have stopped before the
  // retry question is asked.
  auto stopped = vorlith_supervisor::native_execution_stopped(db, attempt);
  if (!stopped) return failed<MachineAttempt>(std::move(stopped.error()));
  if (!*stopped) return current;
  auto superseded = launch_superseded_by_retry(db, attempt);
  if (!superseded) return failed<MachineAttempt>(std::move(superseded.error()));
  if (!*superseded) return current;
  return persisted;
}

// Requires three things together: this connection is the sole open one, it has a socket binding,
// and an attachment is on record for the given generation. A host that takes over a process from
// an earlier generation thus has to record its own attachment first.
DbResult<void> verify_socket_attachment(sqlite3* db, const MachineAttempt& attempt,
                                        const MachineConnection& connection, std::string_view generation) {
  auto sole = is_sole_open(db, attempt, connection);
  if (!sole) return failed<void>(std::move(sole.error()));
  if (!*sole) return refused<void>("native attachment process owner changed");
  auto attached = query_bool(db, statements::kSocketAttached, attempt.payload.run_id, attempt.payload.dispatch_id,
                             connection.connection_id, generation);
  if (!attached) return failed<void>(std::move(attached.error()));
  auto binding = native_socket_binding(db, attempt, connection.connection_id);
  if (!binding) return failed<void>(std::move(binding.error()));
  // Both answers are fetched before either is judged, so a missing attachment and a missing
  // binding give the same refusal, while a failed query keeps its own error.
  if (!*attached || !*binding) return refused<void>("original native endpoint has not been verified");
  return {};
}

// Reconnection is refused while this is true, and resend_machine_control uses it to choose between
// the uncertain and running phases.
DbResult<bool> controls_await_receipt(sqlite3* db, std::string_view dispatch_id) {
  return query_bool(db, statements::kOpenControlExists, dispatch_id);
}

DbResult<bool> turn_dispatch_started(sqlite3* db, const MachineAttempt& attempt) {
  return query_bool(db, kTurnDispatchStarted, attempt.payload.run_id, attempt.payload.dispatch_id);
}

// ---------------------------------------------------------------- operations

DbResult<void> record_native_connection(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, const MachineConnection& connection,
                                        std::optional<std::string_view> socket) {
  // The identity is checked before the lock is taken, so a malformed or foreign connection costs
  // no transaction.
  if (auto ok = check_identity(connection, host_generation); !ok) return ok;
  return run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // A new process is accepted before a turn is under way or while paused. In other phases,
        // uncertain among them, the request is refused, even when it repeats the connection
        // already open.
        switch (attempt.phase) {
          case MachineAttemptPhase::preparing:
          case MachineAttemptPhase::thread_ready:
          case MachineAttemptPhase::paused:
            break;
          default:
            return refused<TransactionEnd>("native connection is not admissible in this phase");
        }
        auto open = load_machine_connection(c, attempt);
        if (!open) return failed<TransactionEnd>(std::move(open.error()));
        // Repeating the same request is harmless: the open connection matches, nothing needs
        // writing, and the transaction ends in Rollback without an error. A different connection
        // is refused until the earlier process has its exit on record.
        if (*open) {
          if (**open != connection) return refused<TransactionEnd>("previous native process has not confirmed exit");
          // Without a socket there is nothing more to compare. With one, the earlier binding must
          // exist and be equal, so a socket cannot be added to a connection that was opened
          // without it.
          if (!socket) return TransactionEnd::Rollback;
          auto binding = native_socket_binding(c, attempt, connection.connection_id);
          if (!binding) return failed<TransactionEnd>(std::move(binding.error()));
          if (!*binding || **binding != *socket) return refused<TransactionEnd>("native socket binding changed");
          return TransactionEnd::Rollback;
        }
        // The lookup is given the run and not the dispatch, so a connection id spent by one
        // attempt is also closed to a later attempt of the same run.
        auto used = query_bool(c, statements::kConnectionOpened, attempt.payload.run_id, connection.connection_id);
        if (!used) return failed<TransactionEnd>(std::move(used.error()));
        if (*used) return refused<TransactionEnd>("native connection identity cannot be reused");
        if (auto seq = append(c, attempt, "machine_connection_opened", connection.serialize()); !seq)
          return failed<TransactionEnd>(std::move(seq.error()));
        // The binding follows the opening event in the same transaction, so a reader does not meet
        // a bound socket whose connection was not journaled.
        if (socket) {
          auto seq = append(c, attempt, "machine_socket_bound",
                            json{{"connection_id", connection.connection_id}, {"socket", *socket}});
          if (!seq) return failed<TransactionEnd>(std::move(seq.error()));
        }
        return TransactionEnd::Commit;
      });
}

DbResult<void> validate_native_endpoint(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, const MachineConnection& connection,
                                        std::string_view socket) {
  // The path is checked here because record_native_connection journals the socket as given.
  if (!is_native_socket_endpoint(socket)) return refused<void>("invalid native socket endpoint");
  return record_native_connection(db, dispatch_id, host_generation, connection, socket);
}

DbResult<std::optional<MachineConnection>> load_native_connection(const SessionDb& db, std::string_view dispatch_id,
                                                                  std::string_view host_generation) {
  using Found = std::optional<MachineConnection>;
  return read_locked<Found>(db, [&](sqlite3* c) -> DbResult<Found> {
    // Goes through the fallback lookup, so the connection of an ended attempt that a retry has
    // replaced can still be loaded.
    auto attempt = native_connection_launch(c, dispatch_id, host_generation);
    if (!attempt) return failed<Found>(std::move(attempt.error()));
    return load_machine_connection(c, *attempt);
  });
}

// Success alone does not mean that a socket exists: the owner may match while the returned
// optional is empty. A connection that is not the sole open one is refused.
DbResult<std::optional<std::string>> verify_native_socket_owner(const SessionDb& db, std::string_view dispatch_id,
                                                                std::string_view host_generation,
                                                                const MachineConnection& connection) {
  using Found = std::optional<std::string>;
  return read_locked<Found>(db, [&](sqlite3* c) -> DbResult<Found> {
    auto attempt = native_connection_launch(c, dispatch_id, host_generation);
    if (!attempt) return failed<Found>(std::move(attempt.error()));
    auto sole = is_sole_open(c, *attempt, connection);
    if (!sole) return failed<Found>(std::move(sole.error()));
    if (!*sole) return refused<Found>("native socket owner is not the current process");
    return native_socket_binding(c, *attempt, connection.connection_id);
  });
}

DbResult<void> record_native_socket_attached(const SessionDb& db, std::string_view dispatch_id,
                                             std::string_view host_generation, const MachineConnection& connection,
                                             std::string_view socket) {
  return run_connection_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        constexpr std::string_view kChanged = "native socket attachment changed its process owner";
        auto sole = is_sole_open(c, attempt, connection);
        if (!sole) return failed<TransactionEnd>(std::move(sole.error()));
        if (!*sole) return refused<TransactionEnd>(kChanged);
        auto binding = native_socket_binding(c, attempt, connection.connection_id);
        if (!binding) return failed<TransactionEnd>(std::move(binding.error()));
        // The caller's path must equal the journaled one; an attachment through any other path
        // says nothing about the recorded process.
        if (!*binding || **binding != socket) return refused<TransactionEnd>(kChanged);
        // The event stores the calling host's generation, not the one that opened the connection.
        // verify_socket_attachment later looks for this pair of connection id and generation.
        auto seq = append(c, attempt, "machine_socket_attached",
                          json{{"connection_id", connection.connection_id}, {"generation", host_generation}});
        if (!seq) return failed<TransactionEnd>(std::move(seq.error()));
        return TransactionEnd::Commit;
      });
}

DbResult<void> record_native_leader_exit(const SessionDb& db, std::string_view dispatch_id,
                                         std::string_view host_generation, const MachineConnection& connection,
                                         std::string_view source, std::optional<bool> io_drained) {
  if (auto ok = connection.validate(); !ok) return ok;
  // Absence seen in the kernel may be reported by any host generation but must carry no
  // io_drained, whose presence is tested and not its value. A wait result counts only from the
  // generation that opened the connection. For a g1 connection under host g2, child_wait is
  // refused and kernel_absence without io_drained is accepted.
  const bool kernel_absence = source == "kernel_absence" && !io_drained;
  const bool child_wait = source == "child_wait" && connection.host_generation == host_generation;
  if (!kernel_absence && !child_wait) return refused<void>("invalid native leader exit evidence");
  return run_connection_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        // Searches the whole list instead of asking for the sole open connection. With two open,
        // which load_machine_connection would refuse, the exit of either can still be recorded.
        auto open = open_connections(c, attempt);
        if (!open) return failed<TransactionEnd>(std::move(open.error()));
        bool found = false;
        for (const auto& candidate : *open) found = found || candidate == connection;
        if (!found) return refused<TransactionEnd>("native exit does not match the open process");
        // The io_drained key is written in every case, as null when the caller gave none, so
        // unknown stays distinct from false.
        json details{{"connection_id", connection.connection_id},
                     {"io_drained", io_drained ? json(*io_drained) : json(nullptr)},
                     {"source", source}};
        auto seq = append(c, attempt, "machine_connection_leader_exited", details);
        if (!seq) return failed<TransactionEnd>(std::move(seq.error()));
        return TransactionEnd::Commit;
      });
}

DbResult<MachineAttempt> reconcile_native_reconnection(const SessionDb& db, std::string_view dispatch_id,
                                                       std::string_view host_generation,
                                                       const MachineConnection& connection) {
  // Filled inside the transaction body and handed out after it has ended.
  std::optional<MachineAttempt> restored;
  auto done = run_journal_transaction(
      db, dispatch_id, host_generation, [&](sqlite3* c, const MachineAttempt& attempt) -> DbResult<TransactionEnd> {
        constexpr std::string_view kNotOwned = "reconnection no longer owns the uncertain process";
        // Only an uncertain attempt can be restored. A second call after a successful one finds
        // another phase and is refused.
        if (attempt.phase != MachineAttemptPhase::uncertain) return refused<TransactionEnd>(kNotOwned);
        // verify_socket_attachment repeats this test; asking first gives a changed owner the
        // message that belongs to this operation.
        auto sole = is_sole_open(c, attempt, connection);
        if (!sole) return failed<TransactionEnd>(std::move(sole.error()));
        if (!*sole) return refused<TransactionEnd>(kNotOwned);
        if (auto ok = verify_socket_attachment(c, attempt, connection, host_generation); !ok)
          return failed<TransactionEnd>(std::move(ok.error()));
        // An open control could still change the turn, so its receipt has to be settled before a
        // definite phase is written.
        auto awaiting = controls_await_receipt(c, dispatch_id);
        if (!awaiting) return failed<TransactionEnd>(std::move(awaiting.error()));
        if (*awaiting) return refused<TransactionEnd>("native control receipts still require reconciliation");
        std::string_view phase;
        // The phase is rebuilt from the furthest step on record. A turn id gives running; a
        // started dispatch without one gives turn_starting; a thread id alone gives thread_ready;
        // with none of these the attempt returns to preparing.
        if (attempt.turn_id) {
          phase = "running";
        } else {
          auto started = turn_dispatch_started(c, attempt);
          if (!started) return failed<TransactionEnd>(std::move(started.error()));
          phase = *started ? "turn_starting" : attempt.thread_id ? "thread_ready" : "preparing";
        }
        Statement update;
        if (auto ok = prepare_bound(update, c,
                                    "UPDATE machine_attempts SET phase=?2,error_text=NULL,updated_at=?3 WHERE "
                                    "dispatch_id=?1",
                                    dispatch_id, phase, unix_time_ms());
            !ok)
          return failed<TransactionEnd>(std::move(ok.error()));
        if (auto stepped = update.step(); !stepped) return failed<TransactionEnd>(std::move(stepped.error()));
        auto seq = append(c, attempt, "machine_connection_reconciled",
                          json{{"connection_id", connection.connection_id}, {"phase", phase}});
        if (!seq) return failed<TransactionEnd>(std::move(seq.error()));
        // Reloaded after the update, because attempt still holds the uncertain phase it was read
        // with. A failed reload is returned as an error in place of Commit.
        auto reloaded = vorlith_supervisor::verify_native_launch_current(c, dispatch_id, host_generation);
        if (!reloaded) return failed<TransactionEnd>(std::move(reloaded.error()));
        restored = std::move(*reloaded);
        return TransactionEnd::Commit;
      });
  if (!done) return failed<MachineAttempt>(std::move(done.error()));
  // The optional holds a value here: the body returns Commit after assigning it, and its other
  // exits are errors.
  return std::move(*restored);
}

}  // namespace vorlith_machine::machine_attempts
