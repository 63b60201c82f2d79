/*
 * Ties the companion server's run to the profile directory that holds its token and trusted
 * devices. configure_companion_profile has to succeed first: it creates the shared state, and
 * until then the calls that need that state or the directory fail with kHandshakeRequired. The
 * server, its run id and the pending pairing requests live behind the manager lock, which
 * lock_state takes, while the files have locks of their own. Token resets and trusted-device
 * changes finish their file work and let the file lock go before they take the manager lock to
 * restart a run.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_companion/manager.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_companion/token_file.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_companion {

namespace {

using Guard = CompanionStateLock::Guard;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Called right after a file has been changed and before the server is restarted, so tests can act
// between the two. Without VORLITH_TEST_SEAMS it does nothing.
void crash_point([[maybe_unused]] std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#endif
}

// The manager lock, or the text of why the state cannot be used.
std::expected<Guard, std::string> lock_state(const CompanionManager& manager) {
  // No state exists until configure_companion_profile has stored one, so this also answers every
  // call made too early.
  if (!manager.state) return failure(kHandshakeRequired);
  Guard guard = manager.state->lock();
  // Returning here destroys the local guard, so a poisoned lock is not kept. On success the guard
  // moves to the caller, who must keep it alive for as long as the state is used.
  if (guard.poisoned()) return failure(kManagerLockPoisoned);
  return guard;
}

// Reads the token file afresh on each call and keeps no copy in the manager, so a token written by
// companion_reset_token is picked up by the next start or restart. The recorded identity goes
// along with the path.
std::expected<std::string, std::string> read_token(const CompanionManager& manager) {
  if (!manager.profile_directory) return failure(kHandshakeRequired);
  return token_file::read_companion_token(*manager.profile_directory, manager.profile_identity);
}

// Gives nullopt when no server is present, so the pairing table gets "no run" as a distinct case
// and not as a made-up run id.
std::optional<std::uint64_t> active_run(const CompanionServiceState& state) {
  if (!state.server) return std::nullopt;
  return state.server->run_id;
}

// The caller must hold the manager lock, since the run's fields and client count are read here.
// Without a server, `running` stays empty and the status is built from the token alone.
std::expected<CompanionStatus, std::string> status_of(const CompanionServiceState& state, std::string token) {
  std::optional<pairing_address::RunningServer> running;
  if (state.server)
    running = pairing_address::RunningServer{state.server->pin, state.server->port, state.server->run_id,
                                             state.server->client_count()};
  return pairing_address::companion_pairing_address(running, std::move(token));
}

// A new run on the manager's port range; the failed start's text otherwise.
Result start_run(const CompanionManager& manager, CompanionServiceState& state, std::string token,
                 vorlith_core::SharedEventSink events) {
  // The token is part of the server's configuration, which is why a changed token needs a new run.
  // The caller holds the manager lock and moves or copies the token in, depending on whether it
  // still needs it for a status.
  auto started = server::start_companion_server(
      state, server::CompanionServerConfig{std::move(token), manager.first_port, manager.last_port},
      std::move(events));
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

// Lets a test build override the port range as "first-last": "9000-9010" gives first_port 9000 and
// last_port 9010. Other builds leave the manager's own values in place.
void read_port_range([[maybe_unused]] CompanionManager& manager) {
#ifdef VORLITH_TEST_SEAMS
  const char* value = std::getenv(test_seams::kPortRangeVariable);
  if (!value) return;
  std::string_view text(value);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return;
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  auto a = std::from_chars(text.data(), text.data() + dash, first);
  auto b = std::from_chars(text.data() + dash + 1, text.data() + text.size(), last);
  // Both halves must parse before either is stored, so a bad value never leaves a mixed range.
  // "-9010" has no first number and "9000-70000" overflows 16 bits; both are ignored. The order of
  // the two ports is checked later, in companion_start.
  if (a.ec != std::errc() || b.ec != std::errc()) return;
  manager.first_port = first;
  manager.last_port = last;
#endif
}

}  // namespace

CompanionManager::CompanionManager() { read_port_range(*this); }

// The atomic flag answers the common idle case without waiting for the manager lock. The state is
// tested first because run_active is only taken over from it during configuration. The flag is
// just a hint: the server is looked up again under the lock, as the run may have ended in between.
// A poisoned lock reads as not running.
CompanionRunSummary CompanionManager::is_running() const {
  // Without a run there is nothing to read under the lock.
  if (!state || !run_active->load(std::memory_order_acquire)) return {};
  Guard guard = state->lock();
  if (guard.poisoned() || !guard->server) return {};
  const auto& run = *guard->server;
  return CompanionRunSummary{true, run.port, run.client_count(), run.run_id};
}

std::expected<CompanionStatus, std::string> CompanionManager::pairing_info() const {
  if (!profile_directory) return failure(kHandshakeRequired);
  // The file is read before the manager lock is taken, so slow disk access does not hold up other
  // callers.
  auto token = read_token(*this);
  if (!token) return std::unexpected(std::move(token.error()));
  auto guard = lock_state(*this);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return status_of(**guard, std::move(*token));
}

Result CompanionManager::stop(std::optional<std::uint64_t> run_id) const {
  auto guard = lock_state(*this);
  if (!guard) return std::unexpected(std::move(guard.error()));
  server::stop_companion_server(**guard, run_id);
  return {};
}

// Replaces a current run and does nothing, successfully, when there is none, so callers that
// changed a file can call it without asking first. The manager lock is held from the check to the
// new start, so no other holder sees the gap between the two runs.
Result CompanionManager::restart(vorlith_core::SharedEventSink events) const {
  auto guard = lock_state(*this);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& current = **guard;
  if (!current.server) return {};
  // Read before the stop: a token that cannot be read leaves the run alone.
  auto token = read_token(*this);
  if (!token) return std::unexpected(std::move(token.error()));
  server::stop_companion_server(current, current.server->run_id);
  return start_run(*this, current, std::move(*token), std::move(events));
}

// Answers a waiting pairing request with an approval. Locks are taken in the order manager, then
// pairing table. The request must belong to the active run, be verified, and have been verified
// under the same store intent the caller has just read.
Result CompanionManager::approve_pairing(std::string_view connection_id, std::uint64_t run_id, bool remember,
                                         std::string_view store_intent) const {
  auto guard = lock_state(*this);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& current = **guard;
  auto table = current.pairing_requests->lock();
  if (!table) return std::unexpected(std::move(table.error()));
  auto* pending = pairing_requests::find_fresh(**table, active_run(current), connection_id, run_id);
  if (!pending) return failure(pairing_requests::kPairingRequestStale);
  if (!pending->verification) return failure("Pairing request is not verified");
  // Covers a cloud session that changed between verification and approval: a request verified
  // under intent "a" is refused once the store holds "b". A request without a recorded intent is
  // refused too.
  if (!pending->verified_store_intent || *pending->verified_store_intent != store_intent)
    return failure("Pairing account session changed");
  if (!pending->reply) return failure(pairing_requests::kPairingRequestStale);
  auto reply = std::move(*pending->reply);
  // A moved-from optional still counts as filled, so it is emptied explicitly. A second approval
  // of the same request then stops at the check above instead of using a spent reply.
  pending->reply.reset();
  // A failed send means the decision could not be delivered, and it is reported as a stale
  // request.
  if (!std::move(reply).send(pairing_requests::PairingDecision{pending->verification, true, remember}))
    return failure(pairing_requests::kPairingRequestStale);
  return {};
}

Result CompanionManager::resolve_pairing(std::string_view connection_id, std::uint64_t run_id,
                                         const std::optional<pairing_requests::ResolveIdentity>& identity) const {
  auto guard = lock_state(*this);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& current = **guard;
  return current.pairing_requests->resolve(active_run(current), connection_id, run_id, identity);
}

// Binds the manager to one profile directory for good. Repeating the call with the same directory
// succeeds without changes; another one is refused. All steps that can fail come before the
// manager's directory, identity and state are set, so a failed first call can be tried again.
Result configure_companion_profile(CompanionManager& manager, const std::filesystem::path& path) {
  if (manager.is_running().running) return failure("Cannot replace the Companion profile while the server is running");
  // Only paths from the root are taken: "/srv/p" passes, "srv/p" does not. A relative path would
  // change its meaning with the working directory.
  if (path.empty() || !path.native().starts_with('/')) return failure("Companion profile path must be absolute");
  vorlith_platform::FileIdentity identity;
  {
    // Opened with no expected identity, because this is where the identity is learned. The handle
    // is dropped at the end of the block and only device and inode are kept.
    auto directory = private_files::open_private_directory(path, std::nullopt);
    if (!directory) return std::unexpected(std::move(directory.error()));
    identity.device = directory->device;
    identity.inode = directory->inode;
  }
  if (!manager.profile_directory) {
    // The state's copy of the path is checked once more, against the
    // identity just recorded.
    if (auto again = private_files::open_private_directory(path, identity); !again)
      return std::unexpected(std::move(again.error()));
    auto state = std::make_shared<CompanionStateLock>();
    {
      Guard guard = state->lock();
      guard->profile_path = path;
      guard->profile_identity = identity;
      // The manager shares the state's flag so that is_running can read it without the lock.
      manager.run_active = guard->run_active;
    }
    manager.profile_directory = path;
    manager.profile_identity = identity;
    manager.state = std::move(state);
    return {};
  }
  // Both the path and the directory behind it must match, so a directory recreated at the same
  // path with a new inode is refused. Paths compare element by element: "/srv/p" and "/srv/p/"
  // count as different.
  if (*manager.profile_directory == path && manager.profile_identity &&
      manager.profile_identity->same_object(identity))
    return {};
  return failure("Companion profile is already configured");
}

// `pin` and `address` are written as JSON null when absent, not left out, so readers can rely on
// the keys being there.
nlohmann::json companion_status_json(const CompanionStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out["running"] = status.running;
  out["port"] = status.port;
  out["clientCount"] = status.client_count;
  out["runId"] = status.run_id;
  out["token"] = status.token;
  out["pin"] = status.pin ? nlohmann::json(*status.pin) : nlohmann::json(nullptr);
  out["address"] = status.address ? nlohmann::json(*status.address) : nlohmann::json(nullptr);
  out["addresses"] = status.addresses;
  out["protocolVersion"] = status.protocol_version;
  out["websocketPath"] = status.websocket_path;
  out["paired"] = status.paired;
  return out;
}

std::expected<CompanionStatus, std::string> companion_start(const CompanionManager& manager,
                                                           vorlith_core::SharedEventSink events) {
  // A reversed range such as 9010-9000 is refused, and so is one from 0 to a non-zero port. 0-0
  // passes.
  if (manager.last_port < manager.first_port || (manager.first_port == 0 && manager.last_port != 0))
    return failure("Companion port range is invalid");
  if (!manager.profile_directory) return failure(kHandshakeRequired);
  // Read before the manager lock is taken.
  auto token = read_token(manager);
  if (!token) return std::unexpected(std::move(token.error()));
  auto guard = lock_state(manager);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The token is copied into the run here because the status below still needs it.
  if (auto started = start_run(manager, **guard, *token, std::move(events)); !started)
    return std::unexpected(std::move(started.error()));
  return status_of(**guard, std::move(*token));
}

std::expected<CompanionStatus, std::string> companion_restart(const CompanionManager& manager, std::uint64_t run_id,
                                                             vorlith_core::SharedEventSink events) {
  auto guard = lock_state(manager);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& current = **guard;
  // The caller names the run it wants replaced. If it asks for run 7 while run 8 is active,
  // someone else has already replaced it, so run 8 is left alone and its status returned. With no
  // server at all, a new run is started, unlike CompanionManager::restart.
  if (current.server && current.server->run_id != run_id) {
    auto token = read_token(manager);
    if (!token) return std::unexpected(std::move(token.error()));
    return status_of(current, std::move(*token));
  }
  if (current.server) server::stop_companion_server(current, run_id);
  auto token = read_token(manager);
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto started = start_run(manager, current, *token, std::move(events)); !started)
    return std::unexpected(std::move(started.error()));
  return status_of(current, std::move(*token));
}

// Writes a new token, then restarts a current run so that it uses it. Without a run only the file
// changes. If the restart fails the error is returned, but the new token is already on disk.
std::expected<CompanionStatus, std::string> companion_reset_token(const CompanionManager& manager,
                                                                 vorlith_core::SharedEventSink events) {
  if (!manager.profile_directory) return failure(kHandshakeRequired);
  std::string token;
  {
    auto path = token_file::companion_token_path(*manager.profile_directory);
    if (!path) return std::unexpected(std::move(path.error()));
    auto lock = token_file::lock_companion_token(*path, manager.profile_identity);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto written = token_file::write_companion_token(*path, lock->directory);
    // Released before the result is checked, so success and failure both let the lock go here,
    // ahead of the manager lock below.
    private_files::release_private_file_lock(std::move(*lock));
    if (!written) return std::unexpected(std::move(written.error()));
    token = std::move(*written);
  }
  crash_point("companion_reset_token.after_write");
  auto guard = lock_state(manager);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto& current = **guard;
  if (current.server) {
    server::stop_companion_server(current, current.server->run_id);
    if (auto started = start_run(manager, current, token, std::move(events)); !started)
      return std::unexpected(std::move(started.error()));
  }
  return status_of(current, std::move(token));
}

// Passing no identity to resolve_pairing is what makes this a rejection.
Result companion_reject_pairing(const CompanionManager& manager, std::string_view connection_id,
                                std::uint64_t run_id) {
  return manager.resolve_pairing(connection_id, run_id, std::nullopt);
}

// Reads the store intent of the current cloud session and passes it on, so approve_pairing can
// compare it with the one the request was verified under.
Result companion_approve_pairing(const CompanionManager& manager, const vorlith_cloud_session::CloudSessionStore& store,
                                 std::string_view connection_id, std::uint64_t run_id, bool remember) {
  namespace cs = vorlith_cloud_session;
  std::string store_intent;
  {
    auto held = cs::lock_token_store(store);
    if (!held) return std::unexpected(held.error().display());
    auto stored = cs::TokenStore::load(store.layout());
    // The store lock covers just the load. It is released before any check and before the manager
    // lock is taken, so the two are not held together.
    held->release();
    if (!stored) return std::unexpected(stored.error().display());
    if (!stored->refresh_token || stored->refresh_token->size() == 0)
      return failure("No stored cloud session. Sign in again.");
    if (!stored->store_intent || stored->store_intent->empty())
      return failure("Cloud account session is not initialized");
    store_intent = std::move(*stored->store_intent);
  }
  return manager.approve_pairing(connection_id, run_id, remember, store_intent);
}

// Checks the outline of a state snapshot and broadcasts it as text. Only the top-level fields
// named below are examined; their contents and any further fields are sent as they are.
Result companion_push_state(const CompanionManager& manager, const nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return failure("Companion snapshot must be a JSON object");
  const auto is_array = [&](const char* key) {
    auto it = snapshot.find(key);
    return it != snapshot.end() && it->is_array();
  };
  const auto type = snapshot.find("type");
  const auto ts = snapshot.find("ts");
  // The end() tests must come before the dereferences. `ts` must be stored as unsigned: -5 and 1.5
  // fail, and so does a positive value put into the JSON from a signed C++ integer.
  if (type == snapshot.end() || *type != "state" || ts == snapshot.end() || !ts->is_number_unsigned() ||
      !is_array("frames") || !is_array("tiles") || !is_array("flows") || !is_array("recentWorkspaces"))
    return failure("Companion snapshot does not match protocol v3 state shape");
  std::string text;
  try {
    // dump() throws on strings that are not valid UTF-8. Serializing before the lock is taken also
    // keeps large snapshots from blocking other callers.
    text = snapshot.dump();
  } catch (const nlohmann::json::exception&) {
    return failure("Companion snapshot could not be serialized");
  }
  auto guard = lock_state(manager);
  if (!guard) return std::unexpected(std::move(guard.error()));
  server::broadcast_companion_state(**guard, std::move(text));
  return {};
}

Result companion_push_action_result(const CompanionManager& manager, std::string_view request_id, bool accepted) {
  if (!private_files::is_uuid_text(request_id)) return failure("Companion action request id is invalid");
  std::string text;
  try {
    // Each inner pair starts with a string, so nlohmann builds an object here and not an array of
    // arrays.
    text = nlohmann::json{{"type", "action_result"}, {"requestId", request_id}, {"accepted", accepted}}.dump();
  } catch (const nlohmann::json::exception&) {
    return failure("Companion action result could not be serialized");
  }
  auto guard = lock_state(manager);
  if (!guard) return std::unexpected(std::move(guard.error()));
  server::send_companion_message(**guard, std::move(text));
  return {};
}

std::expected<std::vector<trusted_devices::TrustedDevice>, std::string> companion_list_trusted_devices(
    const CompanionManager& manager) {
  if (!manager.profile_directory) return failure(kHandshakeRequired);
  return trusted_devices::list_trusted_devices(*manager.profile_directory, manager.profile_identity);
}

// Reads, filters and rewrites the list under one file lock, so no other holder's change is lost in
// between. The current run is then restarted.
Result companion_remove_trusted_device(const CompanionManager& manager, std::string_view account_user_id,
                                       std::string_view public_key, vorlith_core::SharedEventSink events) {
  if (!manager.profile_directory) return failure(kHandshakeRequired);
  {
    const auto path = *manager.profile_directory / trusted_devices::kTrustedFileName;
    auto lock = trusted_devices::lock_trusted_devices(path, manager.profile_identity);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto devices = trusted_devices::read_trusted_devices(path, lock->directory);
    if (!devices) return std::unexpected(std::move(devices.error()));
    // Both fields must match: an account with two keys loses only the named one. When nothing
    // matches, the list is still rewritten and the run still restarted.
    std::erase_if(*devices, [&](const trusted_devices::TrustedDevice& device) {
      return device.account_user_id == account_user_id && device.public_key == public_key;
    });
    if (auto written = trusted_devices::write_trusted_devices(path, *devices, lock->directory); !written)
      return written;
    private_files::release_private_file_lock(std::move(*lock));
  }
  crash_point("companion_remove_trusted_device.after_write");
  return manager.restart(std::move(events));
}

// Removes the whole list file instead of writing an empty list. A missing file counts as success
// and still leads to the restart; an unsafe one ends the call before it.
Result companion_forget_all_trusted_devices(const CompanionManager& manager, vorlith_core::SharedEventSink events) {
  if (!manager.profile_directory) return failure(kHandshakeRequired);
  {
    const auto path = *manager.profile_directory / trusted_devices::kTrustedFileName;
    auto lock = trusted_devices::lock_trusted_devices(path, manager.profile_identity);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // This refers into the lock, so it must not be used once the lock has been moved out below.
    const auto& directory = lock->directory;
    auto name = path.filename();
    if (name.empty()) return failure("Invalid trusted device path");
    auto kind = private_files::stat_private_file_at(directory, name.native());
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case private_files::PrivateFileState::Missing: break;
      case private_files::PrivateFileState::SafeRegular:
        if (auto removed = private_files::unlink_private_file_at(directory, name.native()); !removed) return removed;
        // The unlink changes the directory, so the directory is persisted before the removal is
        // treated as done.
        if (auto synced = private_files::persist_private_directory(directory); !synced) return synced;
        break;
      case private_files::PrivateFileState::Unsafe: return failure("Trusted device file is not a regular file");
    }
    private_files::release_private_file_lock(std::move(*lock));
  }
  return manager.restart(std::move(events));
}

// Accepts exactly 64 lowercase hex digits. Uppercase "A" to "F" is refused, so an id has a single
// spelling and can be compared as plain text.
bool is_connection_id(std::string_view text) noexcept {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace vorlith_companion
