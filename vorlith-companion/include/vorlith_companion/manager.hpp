#pragma once
// The companion server's manager slot as the host holds it from the
// router's construction on: the profile it serves and its run state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorlith_companion {

struct CompanionRunState {
  bool running = false;
  std::uint16_t port = 0;
  std::uint64_t client_count = 0;
  std::uint64_t run_id = 0;
  nlohmann::json to_json() const;
};

struct CompanionManager {
  std::filesystem::path profile_dir;
  CompanionRunState state;
};

// The router's companion slot, empty until the handshake configures it,
// behind the "Companion manager lock".
struct CompanionSlot {
  std::mutex mutex;
  std::optional<CompanionManager> manager;
};

// Sets the companion's profile directory. The same directory may be set
// again; another one only while no other was set in this process.
std::expected<void, std::string> configure_companion_profile(CompanionSlot& slot,
                                                             const std::filesystem::path& profile_root);
CompanionRunState companion_is_running(CompanionSlot& slot);
// Stops a running server; success also when none runs.
std::expected<void, std::string> companion_stop(CompanionSlot& slot, std::uint64_t run_id);

}  // namespace vorlith_companion
