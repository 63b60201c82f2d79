#include "vorlith_companion/manager.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace vorlith_companion {

nlohmann::json CompanionRunState::to_json() const {
  return {{"clientCount", client_count}, {"port", port}, {"runId", run_id}, {"running", running}};
}

namespace {
std::mutex g_companion_profile_mutex;
std::optional<std::filesystem::path> g_companion_profile;
}  // namespace

std::expected<void, std::string> configure_companion_profile(CompanionSlot& slot,
                                                             const std::filesystem::path& profile_root) {
  if (!profile_root.is_absolute()) return std::unexpected(std::string("Companion profile path must be absolute"));
  std::lock_guard lock(slot.mutex);
  if (slot.manager && slot.manager->state.running)
    return std::unexpected(std::string("Cannot replace the Companion profile while the server is running"));
  {
    std::lock_guard global(g_companion_profile_mutex);
    if (g_companion_profile && *g_companion_profile != profile_root)
      return std::unexpected(std::string("Companion profile is already configured"));
    struct stat st {};
    if (lstat(profile_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(std::string("Companion profile directory is unavailable"));
    g_companion_profile = profile_root;
  }
  if (!slot.manager) slot.manager.emplace();
  slot.manager->profile_dir = profile_root;
  return {};
}

CompanionRunState companion_is_running(CompanionSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return {};
  return slot.manager->state;
}

std::expected<void, std::string> companion_stop(CompanionSlot& slot, std::uint64_t) {
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return std::unexpected(std::string("Companion service requires a completed Host handshake"));
  slot.manager->state = CompanionRunState{};
  return {};
}

}  // namespace vorlith_companion
