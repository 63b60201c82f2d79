#pragma once
// One run of the companion server: a TLS WebSocket listener on the first
// free port of a range, served by one unnamed thread that owns a
// single-threaded Asio runtime. The host pushes state snapshots and action
// results to every authenticated phone and counts them; the phones' input
// and commands reach the front end as events. Start and stop run on the
// protocol thread under the companion manager lock; the server thread never
// takes that lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/thread.hpp"
#include "vorlith_companion/pairing_requests.hpp"
#include "vorlith_companion/private_files.hpp"
#include "vorlith_core/event_sink.hpp"

namespace vorlith_companion::server {

inline constexpr std::string_view kLogTarget = "vorlith_companion::server";

// How long the run waits on a phone; test builds may shorten them.
struct CompanionTimers {
  std::chrono::milliseconds idle{60'000};
  std::chrono::milliseconds pairing{60'000};
  std::chrono::milliseconds send{10'000};
  // TLS and the upgrade; then the first message after the hello.
  std::chrono::milliseconds handshake{5'000};
  std::chrono::milliseconds authentication{15'000};
};
CompanionTimers companion_timers();

// What a run admits. Admitted phones have their own cap. A connection that
// has not authenticated yet (still in TLS, the challenge or a pairing wait)
// counts against a pool of its own and against its address's share of that
// pool, so peers that never authenticate can neither take the phones' places
// nor, from a few addresses, the way in. An address whose answers to the
// challenge keep failing is locked out for a while, and an address may ask
// to pair only once at a time and only so often, so the front end's prompt
// cannot be flooded.
struct CompanionLimits {
  int connections = 64;
  int unauthenticated = 64;
  int unauthenticated_per_address = 4;
  int pairings = 8;
  int pairing_requests_per_address = 3;
  std::chrono::milliseconds pairing_request_window{60'000};
  int failures_before_lockout = 5;
  std::chrono::milliseconds lockout{60'000};
};
CompanionLimits companion_limits();
namespace test_seams {
void set_companion_timers(CompanionTimers timers);
void set_companion_limits(CompanionLimits limits);
// The next run's thread is handed no listener, so adopting it fails.
void fail_next_listener_adoption();
}

struct CompanionRunSummary {
  bool running = false;
  std::uint16_t port = 0;
  std::uint64_t client_count = 0;
  std::uint64_t run_id = 0;
  bool operator==(const CompanionRunSummary&) const = default;
};

struct CompanionServerConfig {
  std::string token;
  // The range is inclusive.
  std::uint16_t first_port = 9280;
  std::uint16_t last_port = 9299;
};

namespace detail {
struct RunShared;
}

struct CompanionServerHandle {
  std::string certificate_der;
  std::string pin;
  std::shared_ptr<detail::RunShared> shared;
  std::uint64_t run_id = 0;
  std::uint16_t port = 0;
  vorlith_platform::ThreadHandle thread;

  std::uint64_t client_count() const;
};

// Only accessed under the companion manager lock, but for `run_active`.
struct CompanionServiceState {
  std::optional<CompanionServerHandle> server;
  // Whether `server` holds a run, set under the lock with it and readable
  // without it: the host's status asks on every call, and without a run it
  // need not wait for the lock, which a start holds across its file and
  // socket work.
  std::shared_ptr<std::atomic<bool>> run_active = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t run_counter = 0;
  std::shared_ptr<pairing_requests::PairingRequests> pairing_requests =
      std::make_shared<pairing_requests::PairingRequests>();
  std::chrono::milliseconds pairing_wait = companion_timers().pairing;
  std::optional<std::filesystem::path> profile_path;
  // The profile directory's identity as recorded when it was configured.
  private_files::ExpectedIdentity profile_identity;
};

// The active run's summary when one is active, whatever `config` holds;
// otherwise a new run. Fails with the failing step's text and leaves no run
// (and no run id consumed) behind.
std::expected<CompanionRunSummary, std::string> start_companion_server(CompanionServiceState& state,
                                                                       const CompanionServerConfig& config,
                                                                       vorlith_core::SharedEventSink events);
// Stops the active run, or only the run `run_id` when one is given. Never
// fails.
void stop_companion_server(CompanionServiceState& state, std::optional<std::uint64_t> run_id = std::nullopt);
// Keeps `text` as the run's latest snapshot and sends it to every
// authenticated phone; dropped with no active run.
void broadcast_companion_state(CompanionServiceState& state, std::string text);
// Sends `text` to every authenticated phone without keeping it.
void send_companion_message(CompanionServiceState& state, std::string text);

// Lower-case hex of SHA-256(nonce bytes followed by token bytes).
std::string companion_auth_response(std::string_view nonce, std::string_view token);
// Whether a phone's input or command message is one the front end accepts.
bool validate_companion_client_message(const nlohmann::json& message);
// The name the hello announces: PRETTY_HOSTNAME of `machine_info`, else
// `hostname`, else "Mac"; white space at both ends stripped.
std::string companion_device_name(const std::filesystem::path& machine_info, std::string_view hostname);

}  // namespace vorlith_companion::server
