#pragma once
// Event frames: unsolicited frames on numbered streams, written through the
// same output and lock as responses.
#include <cstdint>
#include <memory>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "platform/thread.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/analytics.hpp"
#include "vorlith_host/frame.hpp"

namespace vorlith_host::runtime {

// Writes one {v, streamId, seq, kind, payload} frame. The stream's next
// number is taken under the output lock before anything can fail, so a lost
// frame leaves a gap the front end can see.
std::expected<void, router::FrameError> write_event_frame(router::HostOutput& output, const std::string& stream_id,
                                                          std::string_view kind, const nlohmann::json& payload);

// The stream, kind and payload an event name maps to; none when the event
// is dropped.
struct MappedEvent {
  std::string stream_id;
  std::string kind;
  nlohmann::json payload;
};
std::optional<MappedEvent> map_host_event(std::string_view name, const std::optional<std::string>& payload);

// The one entry through which every subsystem reports an event. Never fails
// towards its caller: failures are logged.
void emit_host_event(router::HostOutput& output, std::string_view name, const std::optional<std::string>& payload);
// The same event with `bytes` in base64 as its payload: terminal output is
// encoded straight into its frame.
void emit_host_base64_event(router::HostOutput& output, std::string_view name, std::string_view bytes);

// A "chat-token" or "chat-action" event whose payload the chat emitters
// wrote (compact, keys sorted, holding `run_id` as its "runId"): the text goes
// into the frame as it is, on stream "chat:{run_id}". A payload that is not
// valid UTF-8 takes emit_host_event's path.
void emit_chat_event(router::HostOutput& output, std::string_view name, std::string_view run_id, std::string payload);

void emit_pane_exit(router::HostOutput& output, std::string_view tile_id, std::uint64_t run_id);

// Writes one analytics event on "analytics:" + the host instance id.
void write_analytics_frame(router::HostOutput& output, const std::string& instance_id,
                           const vorlith_core::analytics::AnalyticsQueueItem& item);

// The writer thread's handle, kept by the protocol thread.
struct AnalyticsWriterHandle {
  struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Completion> completion;
  std::shared_ptr<vorlith_core::analytics::AnalyticsEmitterState> state;
  vorlith_platform::ThreadHandle thread;
};

// Starts "vorlith-analytics-writer" and installs the process-wide emitter.
// Fails with the text that ends the protocol thread's start.
std::expected<AnalyticsWriterHandle, std::string> start_analytics_writer(router::SharedOutput output,
                                                                         std::string instance_id);

// Disables the emitter, waits up to 100 ms for the writer and joins it, or
// leaves it to finish on its own.
void stop_analytics_writer(AnalyticsWriterHandle& handle);

}  // namespace vorlith_host::runtime
