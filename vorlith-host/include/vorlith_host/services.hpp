#pragma once
// The parts of the companion server, voice input, the agent watcher and the
// pane registry that the router holds from its construction on. Each keeps
// the state and the operations the protocol core relies on.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorlith_host/frame.hpp"

namespace vorlith_host {

// ---- companion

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

// ---- voice

struct VoiceRuntime {
  std::mutex mutex;  // guards model_dir
  std::optional<std::filesystem::path> model_dir;

  // The voice worker's request channel.
  std::mutex channel_mutex;
  std::condition_variable channel_cv;
  std::deque<nlohmann::json> requests;
  bool channel_closed = false;

  void close_channel();
};

// Sets the voice model directory, creating it when missing; the runtime's
// lock must be held.
std::expected<void, std::string> configure_voice_profile(VoiceRuntime& runtime, const std::filesystem::path& dir);

// Starts "vorlith-voice-worker", which serves the request channel until it
// is closed. Throws std::system_error when the thread cannot be created.
std::thread start_voice_worker(std::shared_ptr<VoiceRuntime> runtime, router::SharedOutput output);

// ---- agent watcher

class AgentWatcher {
 public:
  ~AgentWatcher();
  bool running() const { return thread_.joinable(); }
  // "running", "stopping" or "stopped".
  std::string_view state() const;
  // Joins a watcher thread that has ended; never blocks.
  void reap_finished();
  // Stops the watcher within 500 ms; true when no watcher thread remains.
  bool stop();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

// ---- panes

struct PaneRegistry {
  static constexpr std::size_t kLimit = 128;
  std::mutex mutex;
  std::set<std::string> start_reservations;
  std::set<std::string> leases;
  void release_all();
};

}  // namespace vorlith_host
