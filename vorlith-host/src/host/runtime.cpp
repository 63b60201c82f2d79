/*
 * Turns named host events into event frames on the router's output, each with a stream id, a kind
 * and a JSON payload. map_host_event is the general path, choosing stream and kind from the event
 * name; the emitters for terminal output and chat write their payload text directly where they can
 * and use that path otherwise. A frame that an emitter cannot write is logged and dropped, so its
 * caller hears nothing of it. The analytics writer is a separate thread that drains a queue into
 * frames; it shares its state and a completion record with its handle, so stopping it waits for a
 * bounded time.
 */
#include "vorlith_host/runtime.hpp"

#include <charconv>
#include <cmath>

#include "vorlith_core/agent_watcher_event.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "platform/thread.hpp"

namespace vorlith_host::runtime {
namespace {

constexpr std::string_view kTarget = "vorlith_host::runtime";

std::optional<nlohmann::json> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  vorlith_core::json::TextReader reader(*text);
  nlohmann::json value;
  if (!reader.parse_value(value) || !reader.end()) return std::nullopt;
  return value;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A decimal floating-point number with optional sign, fraction and
// exponent; the words for infinity and not-a-number are accepted too.
std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    // from_chars takes a minus sign itself but no plus, so the sign is taken off beforehand; a
    // second sign is refused, or "+-1" would be read as -1.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used up: "0.5x" stops at the x and is refused.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small becomes zero.
    bool huge = s.find_first_of("eE") != std::string_view::npos && s[s.find_first_of("eE") + 1] != '-';
    v = huge ? INFINITY : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  return negative ? -v : v;
}

std::optional<std::string_view> strip_prefix(std::string_view name, std::string_view prefix) {
  // substr stops at the end of a short name, so the comparison fails before the second substr
  // could get a position out of range. A name equal to the prefix gives an empty id.
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  return name.substr(prefix.size());
}

// An unrecognised event keeps its name as the kind and its payload as unparsed text: "foo" with
// payload "1" goes to stream "event:foo" as the string "1", not the number.
MappedEvent fallback(std::string_view name, const std::optional<std::string>& payload) {
  return {"event:" + std::string(name), std::string(name), text_or_null(payload)};
}

// A payload that is absent, does not decode or fails validation becomes a resync-required event
// instead of being dropped, so the reader of the stream learns that an event could not be used.
MappedEvent agent_watcher(const std::optional<std::string>& payload) {
  if (payload) {
    auto event = vorlith_core::record::from_text<vorlith_core::AgentWatcherEvent>(*payload);
    if (event && event->validate(payload->size())) {
      nlohmann::json out = {{"agent_name", event->agent_name},
                            {"exact_binding", event->exact_binding},
                            {"is_seed", event->is_seed},
                            {"is_workflow_subagent", event->is_workflow_subagent},
                            {"project_dir", event->project_dir},
                            {"status", event->status},
                            {"thread_id", event->thread_id},
                            {"tmux_session", event->tmux_session},
                            {"updated_at_ms", event->updated_at_ms},
                            {"workflow_run_id", text_or_null(event->workflow_run_id)}};
      return {"agent-watcher", "agent-watcher.event", std::move(out)};
    }
  }
  return {"agent-watcher", "agent-watcher.resync-required", {{"reason", "invalid-host-event"}}};
}

// The payload of these events should be JSON text; if it does not parse, the raw text goes out
// through fallback, on an "event:" stream rather than a "backend:" one.
constexpr std::string_view kParsedBackendEvents[] = {
    "cloud-chat-event",      "voice-model-ready",   "voice-model-error",     "voice-model-progress",
    "voice-global-shortcut", "e2b-branch-progress", "supervisor-wake-report"};

}  // namespace

std::expected<void, router::FrameError> write_event_frame(router::HostOutput& output, const std::string& stream_id,
                                                          std::string_view kind, const nlohmann::json& payload) {
  return output.write_event(stream_id, kind,
                            [&](std::string& out) { vorlith_core::json::append_compact(out, payload); });
}

// Terminal prefixes are tried before the exact names. An empty result means the event is to be
// dropped, which happens only for chat events. "pty-exit-7" maps to stream "pty:7" with kind
// "pty.exit".
std::optional<MappedEvent> map_host_event(std::string_view name, const std::optional<std::string>& payload) {
  // Shares the kind "pty.output" with ordinary output; the channel field tells the two apart. The
  // payload is labelled base64 without being encoded here, so it must arrive encoded.
  if (auto id = strip_prefix(name, "pty-program-status-"))
    return MappedEvent{"pty:" + std::string(*id), "pty.output",
                       {{"channel", "program-status"}, {"data", payload.value_or("")}, {"encoding", "base64"}}};
  if (auto id = strip_prefix(name, "pty-output-"))
    return MappedEvent{"pty:" + std::string(*id), "pty.output", {{"data", payload.value_or("")}, {"encoding", "base64"}}};
  if (auto id = strip_prefix(name, "pty-disconnected-"))
    return MappedEvent{"pty:" + std::string(*id), "pty.disconnected", {{"reason", "transport disconnected"}}};
  // The payload is not looked at, so the code is null for each exit event.
  if (auto id = strip_prefix(name, "pty-exit-"))
    return MappedEvent{"pty:" + std::string(*id), "pty.exit", {{"code", nullptr}}};

  if (name == "chat-token" || name == "chat-action") {
    auto value = parse_json(payload);
    if (!value) {
      vorlith_core::log::error(kTarget, "dropping malformed scoped chat event");
      return std::nullopt;
    }
    if (!value->is_object() || !value->contains("runId") || !(*value)["runId"].is_string()) {
      vorlith_core::log::error(kTarget, "dropping chat event without runId");
      return std::nullopt;
    }
    std::string run_id = (*value)["runId"].get<std::string>();
    return MappedEvent{"chat:" + run_id, std::string(name), std::move(*value)};
  }
  if (name == "voice-level") {
    auto number = payload ? parse_float(*payload) : std::nullopt;
    if (!number) return fallback(name, payload);
    // JSON has no infinity or not-a-number, so a level of "inf" is sent as null, while "0.5" is
    // sent as the number 0.5.
    nlohmann::json value = std::isfinite(*number) ? nlohmann::json(*number) : nlohmann::json(nullptr);
    return MappedEvent{"backend:voice-level", "voice-level", std::move(value)};
  }
  if (name == "autonomous-token" || name == "voice-stream-error")
    return MappedEvent{"backend:" + std::string(name), std::string(name), text_or_null(payload)};
  for (auto parsed : kParsedBackendEvents) {
    if (name != parsed) continue;
    auto value = parse_json(payload);
    if (!value) return fallback(name, payload);
    return MappedEvent{"backend:" + std::string(name), std::string(name), std::move(*value)};
  }
  if (name == "agent-watcher-event") return agent_watcher(payload);
  return fallback(name, payload);
}

void emit_host_event(router::HostOutput& output, std::string_view name, const std::optional<std::string>& payload) {
  // Terminal output is the most frequent event by far: its text goes
  // straight into the frame, with the bytes the generic writer would give.
  if (auto id = strip_prefix(name, "pty-output-"); id && (!payload || vorlith_core::utf8::is_valid(*payload))) {
    // An absent payload gives empty data, as in map_host_event. The keys are written in the sorted
    // order the generic object would have: "pty-output-7" with "aGk=" gives
    // {"data":"aGk=","encoding":"base64"} on stream "pty:7".
    std::string_view data = payload ? std::string_view(*payload) : std::string_view();
    auto w = output.write_event("pty:" + std::string(*id), "pty.output", [&](std::string& out) {
      out += "{\"data\":";
      vorlith_core::json::append_string(out, data);
      out += ",\"encoding\":\"base64\"}";
    });
    if (!w) vorlith_core::log::error(kTarget, "failed to emit host event frame: {}", w.error().display());
    return;
  }
  // Terminal output that is not valid UTF-8 comes this way too, leaving the generic writer to deal
  // with it.
  auto mapped = map_host_event(name, payload);
  if (!mapped) return;
  if (auto w = write_event_frame(output, mapped->stream_id, mapped->kind, mapped->payload); !w)
    vorlith_core::log::error(kTarget, "failed to emit host event frame: {}", w.error().display());
}

void emit_host_base64_event(router::HostOutput& output, std::string_view name, std::string_view bytes) {
  auto id = strip_prefix(name, "pty-output-");
  if (!id) {
    // Other events take text, so the bytes are encoded first and then follow the general mapping
    // under their own name.
    emit_host_event(output, name, vorlith_core::base64::encode(bytes));
    return;
  }
  // The same frame as the event with the encoded text, written with no
  // copy of the text and no scan of it: base64 needs no escaping.
  auto w = output.write_event("pty:" + std::string(*id), "pty.output", [&](std::string& out) {
    out += "{\"data\":\"";
    vorlith_core::base64::append_encoded(out, bytes);
    out += "\",\"encoding\":\"base64\"}";
  });
  if (!w) vorlith_core::log::error(kTarget, "failed to emit host event frame: {}", w.error().display());
}

// The payload must already be JSON text, and run_id should be the runId within it, which is what
// the general path reads. On the direct path neither is parsed or compared: the payload goes into
// the frame as it stands.
void emit_chat_event(router::HostOutput& output, std::string_view name, std::string_view run_id, std::string payload) {
  if (!vorlith_core::utf8::is_valid(payload) || !vorlith_core::utf8::is_valid(run_id)) {
    emit_host_event(output, name, std::optional<std::string>(std::move(payload)));
    return;
  }
  std::string stream = "chat:";
  stream += run_id;
  auto w = output.write_event(stream, name, [&](std::string& out) { out += payload; });
  if (!w) vorlith_core::log::error(kTarget, "failed to emit host event frame: {}", w.error().display());
}

void emit_pane_exit(router::HostOutput& output, std::string_view tile_id, std::uint64_t run_id) {
  std::string stream = "pane:" + std::to_string(run_id);
  nlohmann::json payload = {{"runId", run_id}, {"tileId", std::string(tile_id)}};
  if (auto w = write_event_frame(output, stream, "pane.exit", payload); !w)
    vorlith_core::log::error(kTarget, "failed to emit pane exit frame: {}", w.error().display());
}

void write_analytics_frame(router::HostOutput& output, const std::string& instance_id,
                           const vorlith_core::analytics::AnalyticsQueueItem& item) {
  nlohmann::json payload = {{"name", item.name}, {"properties", item.properties}, {"runId", instance_id}};
  if (auto w = write_event_frame(output, "analytics:" + instance_id, "analytics.event", payload); !w)
    vorlith_core::log::error(kTarget, "failed to emit bounded analytics event frame: {}", w.error().display());
}

namespace {

void run_analytics_writer(std::shared_ptr<vorlith_core::analytics::AnalyticsEmitterState> state,
                          std::shared_ptr<AnalyticsWriterHandle::Completion> completion, std::string instance_id,
                          router::SharedOutput output) {
  using namespace std::chrono_literals;
  namespace analytics = vorlith_core::analytics;
  while (state->enabled.load(std::memory_order_acquire)) {
    analytics::AnalyticsQueueItem item;
    // The 20 ms limit makes the loop look at enabled again even when no event arrives and no wake
    // is seen.
    auto r = state->queue->receive_until(std::chrono::steady_clock::now() + 20ms, item);
    if (r == analytics::AnalyticsQueue::Receive::Closed) break;
    if (r == analytics::AnalyticsQueue::Receive::TimedOut) continue;
    if (analytics::sanitize_event(item.name, item.properties)) write_analytics_frame(*output, instance_id, item);
    // Done for refused events as well as written ones: skipping it would leave their bytes counted
    // as queued for good.
    state->queued_bytes.fetch_sub(item.size, std::memory_order_acq_rel);
  }
  state->queue->close_receiver();
  {
    std::lock_guard lock(completion->mutex);
    completion->done = true;
  }
  completion->cv.notify_all();
}

}  // namespace

std::expected<AnalyticsWriterHandle, std::string> start_analytics_writer(router::SharedOutput output,
                                                                         std::string instance_id) {
  AnalyticsWriterHandle handle;
  handle.state = std::make_shared<vorlith_core::analytics::AnalyticsEmitterState>();
  handle.completion = std::make_shared<AnalyticsWriterHandle::Completion>();
  auto thread = vorlith_platform::spawn_named_thread(
      "vorlith-analytics-writer", [state = handle.state, completion = handle.completion,
                                   instance_id = std::move(instance_id), output = std::move(output)]() mutable {
        run_analytics_writer(std::move(state), std::move(completion), std::move(instance_id), std::move(output));
      });
  if (!thread) return std::unexpected(std::string("analytics writer worker failed to start"));
  handle.thread = std::move(*thread);
  // The emitter is installed only once its reader has been started. If one is installed already,
  // the new thread has to be stopped here, since the caller gets no handle to do it with.
  if (!vorlith_core::analytics::install_emitter(handle.state)) {
    stop_analytics_writer(handle);
    return std::unexpected(std::string("analytics emitter already installed"));
  }
  return handle;
}

// A handle with no state or no joinable thread is left alone, so stopping an empty handle does
// nothing.
void stop_analytics_writer(AnalyticsWriterHandle& handle) {
  if (!handle.state || !handle.thread.joinable()) return;
  // The flag is lowered before the wake, so that a woken writer sees it and leaves instead of
  // waiting again.
  handle.state->enabled.store(false, std::memory_order_release);
  handle.state->queue->wake_receiver();
  bool done;
  {
    std::unique_lock lock(handle.completion->mutex);
    // The predicate is tested first, so a writer that is already done costs no wait; after 100 ms
    // without it the result is false.
    done = handle.completion->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return handle.completion->done; });
  }
  // A writer that did not finish in time is let go to finish on its own.
  if (done) handle.thread.join();
  else handle.thread = {};
}

}  // namespace vorlith_host::runtime
