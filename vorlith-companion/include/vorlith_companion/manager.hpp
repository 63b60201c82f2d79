#pragma once
// The host's one owner of the companion server: the profile directory the
// handshake sets once, the port range, and behind the companion manager
// lock the server state (the run, the run counter, the pending pairings).
// Only the protocol thread holds the manager itself; pairing verification
// workers hold copies, which share the same state.
//
// Every operation fails with a plain text, which the host only logs.
//
// Lock order: the companion manager lock, then the pairing lock, then the
// token lock (read under the manager lock only by the restarts) and, inside
// a start, the TLS identity lock. The trusted-device lock and the token lock
// of a reset are released before the manager lock is taken.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_companion/pairing_address.hpp"
#include "vorlith_companion/pairing_requests.hpp"
#include "vorlith_companion/private_files.hpp"
#include "vorlith_companion/server.hpp"
#include "vorlith_companion/trusted_devices.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_cloud_session {
class CloudSessionStore;
}

namespace vorlith_companion {

using pairing_address::CompanionStatus;
using server::CompanionRunSummary;
using server::CompanionServiceState;

inline constexpr std::string_view kHandshakeRequired = "Companion service requires a completed Host handshake";
inline constexpr std::string_view kManagerLockPoisoned = "Companion manager lock poisoned";
inline constexpr std::uint16_t kFirstCompanionPort = 9280;
inline constexpr std::uint16_t kLastCompanionPort = 9299;

namespace test_seams {
// "first-last": the port range test hosts use instead of 9280 to 9299, so
// that they can run side by side.
inline constexpr const char* kPortRangeVariable = "VORLITH_TEST_COMPANION_PORTS";
}  // namespace test_seams

using CompanionStateLock = vorlith_core::PoisonMutex<CompanionServiceState>;

using Result = std::expected<void, std::string>;

struct CompanionManager {
  // Both absent until configure_companion_profile succeeds; never changed
  // afterwards.
  std::optional<std::filesystem::path> profile_directory;
  private_files::ExpectedIdentity profile_identity;
  std::shared_ptr<CompanionStateLock> state;
  // The state's run flag, shared with it: set with `state`.
  std::shared_ptr<const std::atomic<bool>> run_active;
  // Inclusive; 9280 to 9299 (test builds may take theirs from the seam).
  std::uint16_t first_port = kFirstCompanionPort;
  std::uint16_t last_port = kLastCompanionPort;

  CompanionManager();

  // The active run's summary; stopped when unconfigured or poisoned.
  CompanionRunSummary is_running() const;
  // The status, reading (and creating when missing) the token.
  std::expected<CompanionStatus, std::string> pairing_info() const;
  // Stops the active run, or only the run `run_id`; success also when
  // nothing was stopped.
  Result stop(std::optional<std::uint64_t> run_id) const;
  // Restarts the active run with the token stored now; nothing when
  // stopped. A failed start leaves the server stopped.
  Result restart(vorlith_core::SharedEventSink events) const;
  Result approve_pairing(std::string_view connection_id, std::uint64_t run_id, bool remember,
                         std::string_view store_intent) const;
  Result resolve_pairing(std::string_view connection_id, std::uint64_t run_id,
                         const std::optional<pairing_requests::ResolveIdentity>& identity) const;
};

// Sets the profile directory once; the same directory again changes
// nothing. Fails, changing nothing, while a run is active, for a relative
// path, for a directory that is not private, and for another directory
// (or the same path naming another directory).
Result configure_companion_profile(CompanionManager& manager, const std::filesystem::path& path);

// The eleven keys of the status, sorted.
nlohmann::json companion_status_json(const CompanionStatus& status);

// ---- what the host methods do

std::expected<CompanionStatus, std::string> companion_start(const CompanionManager& manager,
                                                           vorlith_core::SharedEventSink events);
// A stale `run_id` leaves the active run alone and answers its status; the
// active run's own id, or no active run, starts a new run.
std::expected<CompanionStatus, std::string> companion_restart(const CompanionManager& manager, std::uint64_t run_id,
                                                             vorlith_core::SharedEventSink events);
// A new token in companion.json, and a new run with it when one was active.
std::expected<CompanionStatus, std::string> companion_reset_token(const CompanionManager& manager,
                                                                 vorlith_core::SharedEventSink events);
Result companion_reject_pairing(const CompanionManager& manager, std::string_view connection_id,
                                std::uint64_t run_id);
// Approves with the store intent of the cloud session stored now.
Result companion_approve_pairing(const CompanionManager& manager, const vorlith_cloud_session::CloudSessionStore& store,
                                 std::string_view connection_id, std::uint64_t run_id, bool remember);
Result companion_push_state(const CompanionManager& manager, const nlohmann::json& snapshot);
Result companion_push_action_result(const CompanionManager& manager, std::string_view request_id, bool accepted);
std::expected<std::vector<trusted_devices::TrustedDevice>, std::string> companion_list_trusted_devices(
    const CompanionManager& manager);
// Rewrites the list without the device (also when it was not there), then
// restarts an active run.
Result companion_remove_trusted_device(const CompanionManager& manager, std::string_view account_user_id,
                                       std::string_view public_key, vorlith_core::SharedEventSink events);
Result companion_forget_all_trusted_devices(const CompanionManager& manager, vorlith_core::SharedEventSink events);

// A connection id: exactly 64 lower-case hexadecimal digits.
bool is_connection_id(std::string_view text) noexcept;

}  // namespace vorlith_companion
