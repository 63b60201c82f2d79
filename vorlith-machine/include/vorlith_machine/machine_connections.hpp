#pragma once
// Which app-server process owns a dispatch, which private socket it listens
// on, which host generation has attached to that socket and when the
// process went away. There is no table for it: every fact is a machine
// event of the attempt's run, and the state is computed from those rows
// each time, so a restarted host decides from the journal alone whether an
// uncertain execution still has a live process to reattach to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_machine/machine_attempts.hpp"

struct sqlite3;

namespace vorlith_machine::machine_attempts {

// The identity of one app-server process as the runtime saw it at start.
struct MachineConnection {
  std::string connection_id;
  std::string host_generation;
  std::int32_t pid = 0;
  std::string process_start;
  std::int32_t session_id = 0;

  bool operator==(const MachineConnection&) const = default;

  // "invalid native process identity" for a text that is empty, longer than
  // 256 bytes or holds a control byte; "invalid native process domain" for
  // a pid below 2 or a negative session id.
  DbResult<void> validate() const;
  // The details object of machine_connection_opened (compact, keys sorted).
  nlohmann::json serialize() const;
  // Reads stored details: exactly the five keys, each once, then validate.
  // Text that does not read is "invalid saved native process identity".
  static DbResult<MachineConnection> deserialize(std::string_view text);
};

// The longest socket path a process may bind, in bytes.
inline constexpr std::size_t kMaxNativeSocketBytes = 100;
// 1 to 100 bytes, absolute, no C0 or C1 control character.
bool is_native_socket_endpoint(std::string_view socket);

// Journals a new process of the dispatch, with the socket it listens on
// when given. The same connection again changes nothing (a given socket
// must be its binding).
DbResult<void> record_native_connection(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, const MachineConnection& connection,
                                        std::optional<std::string_view> socket);
// Checks the socket endpoint, then record_native_connection with it.
DbResult<void> validate_native_endpoint(const SessionDb& db, std::string_view dispatch_id,
                                        std::string_view host_generation, const MachineConnection& connection,
                                        std::string_view socket);
// The dispatch's open connection, if any.
DbResult<std::optional<MachineConnection>> load_native_connection(const SessionDb& db, std::string_view dispatch_id,
                                                                  std::string_view host_generation);
// The socket binding of `connection`, which must be the one open process.
DbResult<std::optional<std::string>> verify_native_socket_owner(const SessionDb& db, std::string_view dispatch_id,
                                                                std::string_view host_generation,
                                                                const MachineConnection& connection);
// `host_generation` reattached to the open process's socket; every call
// appends a row.
DbResult<void> record_native_socket_attached(const SessionDb& db, std::string_view dispatch_id,
                                             std::string_view host_generation, const MachineConnection& connection,
                                             std::string_view socket);
// The open process is gone. "kernel_absence" (no io_drained) may be
// recorded by any generation; "child_wait" only by the one that started it.
DbResult<void> record_native_leader_exit(const SessionDb& db, std::string_view dispatch_id,
                                         std::string_view host_generation, const MachineConnection& connection,
                                         std::string_view source, std::optional<bool> io_drained);
// An uncertain attempt whose process survived and was reattached returns
// to the phase its own rows show; the attempt as reloaded.
DbResult<MachineAttempt> reconcile_native_reconnection(const SessionDb& db, std::string_view dispatch_id,
                                                       std::string_view host_generation,
                                                       const MachineConnection& connection);
// An open connection whose process bound its socket, and that socket.
struct SocketBoundConnection {
  MachineConnection connection;
  std::string socket;
  // Its attempt is over with its processes confirmed stopped: the server
  // is only kept for a later retirement.
  bool finished = false;
};
// The open connection of every attempt whose process bound its socket,
// read under the lock; the first failure ends the list.
DbResult<std::vector<SocketBoundConnection>> list_socket_bound_connections(const SessionDb& db);

// ------------------------------------------- inside the caller's transaction

// The attempt's open connection: none or one.
DbResult<std::optional<MachineConnection>> load_machine_connection(sqlite3* db, const MachineAttempt& attempt);
// The socket the connection bound for the attempt's dispatch, if any.
DbResult<std::optional<std::string>> native_socket_binding(sqlite3* db, const MachineAttempt& attempt,
                                                           std::string_view connection_id);
// The current launch, or an ended attempt that a branch retry superseded
// and whose execution provably stopped (so its process can be closed).
DbResult<MachineAttempt> native_connection_launch(sqlite3* db, std::string_view dispatch_id,
                                                  std::string_view host_generation);
// Whether the attempt's launch job still describes it while its fork moved
// on to a later attempt of another dispatch.
DbResult<bool> launch_superseded_by_retry(sqlite3* db, const MachineAttempt& attempt);
// Nothing, when `connection` is the one open process and `generation`
// attached to its bound socket.
DbResult<void> verify_socket_attachment(sqlite3* db, const MachineAttempt& attempt,
                                        const MachineConnection& connection, std::string_view generation);
// Whether a control of the dispatch is sent or uncertain.
DbResult<bool> controls_await_receipt(sqlite3* db, std::string_view dispatch_id);
// Whether the run recorded a turn dispatch start for the attempt.
DbResult<bool> turn_dispatch_started(sqlite3* db, const MachineAttempt& attempt);

}  // namespace vorlith_machine::machine_attempts
