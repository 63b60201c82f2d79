#include "vorlith_build/seams.hpp"
#include "vorlith_host/host_methods.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "host/router_state.hpp"
#include "host/stop_tables.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_core/version.hpp"
#include "vorlith_core/writer.hpp"
#include "vorlith_host/runtime.hpp"
#include "vorlith_voice/commands.hpp"
#include "vorlith_voice/shortcuts.hpp"
#include "vorlith_voice/transcription.hpp"

namespace vorlith_host::router {
namespace {

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// What never changes in a host_status result, written once per process:
// the watched agents' sources in both outcomes of the team authority, and
// the constant members. Members go in ascending key order at every level,
// as the generic object would hold them.
struct HostStatusText {
  std::string sources[2];  // by whether the team authority was built
  std::string constants;   // the members between "companion" and "ready"
};

const HostStatusText& host_status_text() {
  static const HostStatusText text = [] {
    HostStatusText t;
    for (bool authority_available : {false, true}) {
      vorlith_core::json::Writer w(t.sources[authority_available]);
      write_agent_watcher_source_mode(w, authority_available);
    }
    t.constants = R"(,"hostVersion":)";
    vorlith_core::json::append_string(t.constants, vorlith_core::kHostVersion);
    t.constants += R"(,"protocolVersion":)";
    append_unsigned(t.constants, kProtocolVersion);
    t.constants += ',';
    return t;
  }();
  return text;
}

// Members in ascending key order at every level, as the generic object
// would hold them.
void write_host_status(std::string& out, const HostStatusValues& v) {
  const HostStatusText& fixed = host_status_text();
  auto boolean = [&out](bool b) { out += b ? "true" : "false"; };
  out.assign(R"({"agentInsightWorkers":)");
  append_unsigned(out, v.agent_insight_workers);
  out += R"(,"agentWatcher":{"leaseCount":)";
  append_unsigned(out, v.lease_count);
  out += R"(,"sources":)";
  out += fixed.sources[v.team_authority];
  out += R"(,"state":)";
  vorlith_core::json::append_string(out, v.watcher_state);
  out += R"(},"companion":{"clientCount":)";
  append_unsigned(out, v.companion_clients);
  out += R"(,"port":)";
  append_unsigned(out, v.companion_port);
  out += R"(,"runId":)";
  append_unsigned(out, v.companion_run_id);
  out += R"(,"running":)";
  boolean(v.companion_running);
  out += '}';
  out += fixed.constants;
  out += R"("ready":)";
  boolean(v.ready);
  out += R"(,"routedPtySessions":)";
  append_unsigned(out, v.routed_pty_sessions);
  out += R"(,"shuttingDown":)";
  boolean(v.shutting_down);
  out += '}';
}

// Returns the binding's own optional, so the answer is built where the
// protocol thread reads it, not moved into it.
std::optional<HostResponse> handle_host_status(MethodContext& ctx) {
  auto& state = ctx.router();
  const auto companion = state.companion.is_running();
  HostStatusValues values;
  values.agent_insight_workers = state.workers.of(Family::AgentInsight).size();
  values.lease_count = state.agent_watcher.lease_count();
  values.team_authority = state.checks().team_authority.has_value();
  values.watcher_state = state.agent_watcher.watcher().state();
  values.companion_clients = companion.client_count;
  values.companion_port = companion.port;
  values.companion_run_id = companion.run_id;
  values.companion_running = companion.running;
  values.ready = !state.shutting_down && (!state.native_execution || state.native_execution->ready());
  values.routed_pty_sessions = state.pty.routed_count();
  values.shutting_down = state.shutting_down;
  // Asked often, and mostly while nothing changes: the result is written
  // again only when a value changed, and the response copies it into the
  // frame.
  auto& last = state.host_status;
  if (last.values != values) {
    // No half-written text is ever taken for the last answer's.
    last.values.reset();
    write_host_status(last.text, values);
    last.values = values;
  }
  // The request is read no more: its id goes to the answer without a copy.
  std::optional<HostResponse> response(std::in_place);
  response->id = ctx.take_id();
  response->ok = true;
  response->write_result = [result = std::string_view(last.text)](std::string& frame) { frame += result; };
  return response;
}

HostResponse handle_prepare_shutdown(MethodContext& ctx) {
  if (auto failed = run_stop_steps(ctx.router(), prepare_shutdown_steps(), ctx.id())) return std::move(*failed);
  return ctx.succeed(nlohmann::json{{"prepared", true}});
}

HostResponse handle_cli_discovery_enabled(MethodContext& ctx, EmptyParams) {
  return ctx.succeed(ctx.checks().cli_discovery_enabled);
}

#ifdef VORLITH_TEST_SEAMS
// Waits on the protocol thread, at most ten seconds, until `done` holds.
template <class Fn>
bool wait_for(Fn&& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<HostResponse> handle_test_latch_wait(MethodContext& ctx, EmptyParams) {
  auto latch = ctx.test_latch();
  return ctx.start_worker([latch](const WorkerContext& worker) {
    bool released = latch->hold_worker(worker);
    return HostResponse::make_success(worker.request_id, nlohmann::json{{"released", released}});
  });
}

std::optional<HostResponse> handle_test_worker_throw(MethodContext& ctx) {
  return ctx.start_worker([](const WorkerContext&) -> HostResponse {
    throw std::runtime_error("test worker failure");
  });
}

HostResponse handle_test_latch_release(MethodContext& ctx) {
  auto& latch = ctx.test_latch();
  {
    std::lock_guard lock(latch->mutex);
    latch->open = true;
  }
  latch->cv.notify_all();
  latch = std::make_shared<TestLatch>();
  return ctx.succeed(nlohmann::json{{"released", true}});
}

// Answers once `count` latch workers have reached the gate.
HostResponse handle_test_latch_entered(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  unsigned count = params.value("count", 1u);
  auto latch = ctx.test_latch();
  bool reached = wait_for([&] {
    std::lock_guard lock(latch->mutex);
    return latch->entered >= count;
  });
  return ctx.succeed(nlohmann::json{{"entered", reached}});
}

// Answers once every listed latch worker has ended, without reaping them
// (this request's own reap may already have): the next request must reap
// what is left itself.
HostResponse handle_test_workers_ended(MethodContext& ctx) {
  const auto& list = ctx.router().workers.of(Family::TestLatch);
  bool ended = wait_for([&] {
    for (const auto& entry : list)
      if (!entry.has_finished()) return false;
    return true;
  });
  return ctx.succeed(nlohmann::json{{"ended", ended}});
}

HostResponse handle_test_result_of_size(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  return ctx.succeed(std::string(params.value("bytes", std::size_t{0}), 'a'));
}

// Presses (or releases) a voice hot key as the desktop would deliver it to
// the main thread: the key registered for "shortcut", registered first as
// the voice command would when "kind" is given, or the raw "id".
HostResponse handle_test_press_voice_shortcut(MethodContext& ctx) {
  namespace shortcuts = vorlith_voice::shortcuts;
  auto params = ctx.raw_params().parse();
  const auto& handle = ctx.router().voice.shortcuts();
  std::uint32_t id = params.value("id", std::uint32_t{0});
  if (params.contains("shortcut")) {
    const auto text = params.value("shortcut", "");
    if (params.contains("kind"))
      if (auto registered = shortcuts::register_voice_shortcut(handle, params.value("kind", ""), text); !registered)
        return HostResponse::make_error(ctx.id(), "test_error", registered.error(), false);
    auto parsed = shortcuts::parse_voice_shortcut(text);
    if (auto* registry = handle.registry(); registry && parsed) {
      std::lock_guard lock(registry->shortcuts_mutex);
      for (const auto& [key, entry] : registry->shortcuts)
        if (entry.key_code == parsed->key_code && entry.modifiers == parsed->modifiers) id = key;
    }
  }
  const auto kind = params.value("state", "Pressed") == "Released" ? vorlith_platform::HotKeyEventKind::Released
                                                                   : vorlith_platform::HotKeyEventKind::Pressed;
  vorlith_platform::inject_hot_key_event({kind, params.value("signature", shortcuts::kVoiceHotKeySignature), id});
  return ctx.succeed(nullptr);
}

// The voice seams of the end-to-end tests, by "op": "feed" hands "count"
// samples of "value" to the scripted microphone; "handed" describes the
// samples the last recognition was given; "hold" makes the next recording
// or transcription command wait at the test latch once it holds the voice
// lock; "poison" poisons the voice lock.
HostResponse handle_test_voice(MethodContext& ctx) {
  namespace voice = vorlith_voice;
  auto params = ctx.raw_params().parse();
  const auto op = params.value("op", "");
  auto& subsystem = ctx.router().voice;
  if (op == "feed") {
    const auto& input = subsystem.scripted_input();
    if (!input) return HostResponse::make_error(ctx.id(), "test_error", "no scripted voice input", false);
    std::vector<float> samples(params.value("count", std::size_t{0}), params.value("value", 0.0f));
    return ctx.succeed(nlohmann::json{{"delivered", input->deliver(samples.data(), samples.size())}});
  }
  if (op == "handed") {
    auto samples = *voice::transcription::test_seams::handed_samples().lock();
    std::size_t zero_tail = 0;
    while (zero_tail < samples.size() && samples[samples.size() - 1 - zero_tail] == 0.0f) ++zero_tail;
    return ctx.succeed(nlohmann::json{{"count", samples.size()}, {"zeroTail", zero_tail}});
  }
  if (op == "hold") {
    voice::commands::test_seams::hold_next_voice_lock(
        [latch = ctx.test_latch()] { latch->enter_and_wait_for(std::chrono::minutes(5)); });
    return ctx.succeed(nullptr);
  }
  if (op == "poison") {
    voice::commands::test_seams::poison_voice_lock(*subsystem.runtime());
    return ctx.succeed(nullptr);
  }
  return HostResponse::make_error(ctx.id(), "test_error", "unknown voice seam", false);
}

HostResponse handle_test_panic(MethodContext&) { throw std::runtime_error("test panic on the protocol thread"); }

HostResponse handle_test_track(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  vorlith_core::analytics::track(params.value("name", ""), params.value("properties", nlohmann::json()));
  return ctx.succeed(nullptr);
}

HostResponse handle_test_emit_event(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  std::optional<std::string> payload;
  if (params.contains("payload") && params["payload"].is_string()) payload = params["payload"].get<std::string>();
  runtime::emit_host_event(*ctx.output(), params.value("name", ""), payload);
  return ctx.succeed(nullptr);
}

// Terminal output from several threads at once through the real event
// path, as readers of several panes would send it; answers once every
// frame has been handed to the output, so the answer comes after them.
HostResponse handle_test_emit_burst(MethodContext& ctx) {
  auto params = ctx.raw_params().parse();
  unsigned threads = std::clamp(params.value("threads", 1u), 1u, 16u);
  auto frames = params.value("frames", std::uint64_t{0});
  auto payload = std::make_shared<const std::string>(params.value("bytes", std::size_t{0}), 'A');
  std::vector<vorlith_platform::ThreadHandle> emitters;
  for (unsigned t = 0; t < threads; ++t) {
    auto name = "pty-output-tile" + std::to_string(t);
    auto emitter = vorlith_platform::spawn_named_thread(
        "test-emit-" + std::to_string(t), [output = ctx.output(), name, payload, frames] {
          for (std::uint64_t i = 0; i < frames; ++i) runtime::emit_host_event(*output, name, *payload);
        });
    if (!emitter) break;
    emitters.push_back(std::move(*emitter));
  }
  for (auto& emitter : emitters) emitter.join();
  return ctx.succeed(nlohmann::json{{"threads", emitters.size()}});
}
#endif

}  // namespace

#ifdef VORLITH_TEST_SEAMS
std::optional<HostResponse> start_test_latch_hold(MethodContext& ctx, bool stuck) {
  return ctx.start_worker([latch = ctx.test_latch(), stuck](const WorkerContext& worker) {
    latch->hold_worker(worker, stuck);
    return HostResponse::make_success(worker.request_id, nlohmann::json{{"stopped", worker.stop_requested()}});
  });
}
#endif

std::span<const MethodRow> host_rows() {
  static const MethodRow rows[] = {
      sync_row("host_status", Catalogue::Host, "host_status", bind<&handle_host_status>(), kRouter),
      sync_row("prepare_shutdown", Catalogue::Host, "prepare_shutdown", bind<&handle_prepare_shutdown>(), kRouter),
#ifdef VORLITH_TEST_SEAMS
      test_row(family_row("test_latch_wait", Family::TestLatch, "wait", bind<&handle_test_latch_wait>(),
                          kWorkers | kTestSeams)),
      test_row(family_row("test_worker_throw", Family::TestLatch, "throw", bind<&handle_test_worker_throw>(),
                          kWorkers)),
      test_row(sync_row("test_latch_release", Catalogue::Test, "latch_release", bind<&handle_test_latch_release>(),
                        kTestSeams)),
      test_row(sync_row("test_latch_entered", Catalogue::Test, "latch_entered", bind<&handle_test_latch_entered>(),
                        kTestSeams)),
      test_row(sync_row("test_workers_ended", Catalogue::Test, "workers_ended", bind<&handle_test_workers_ended>(),
                        kRouter)),
      test_row(sync_row("test_result_of_size", Catalogue::Test, "result_of_size", bind<&handle_test_result_of_size>(),
                        kNoServices)),
      test_row(sync_row("test_press_voice_shortcut", Catalogue::Test, "press_voice_shortcut",
                        bind<&handle_test_press_voice_shortcut>(), kRouter)),
      test_row(sync_row("test_panic", Catalogue::Test, "panic", bind<&handle_test_panic>(), kNoServices)),
      test_row(sync_row("test_track", Catalogue::Test, "track", bind<&handle_test_track>(), kNoServices)),
      test_row(sync_row("test_emit_event", Catalogue::Test, "emit_event", bind<&handle_test_emit_event>(),
                        kNoServices)),
      test_row(sync_row("test_emit_burst", Catalogue::Test, "emit_burst", bind<&handle_test_emit_burst>(),
                        kNoServices)),
      test_row(sync_row("test_voice", Catalogue::Test, "voice", bind<&handle_test_voice>(), kRouter | kTestSeams)),
#endif
  };
  return rows;
}

std::span<const MethodRow> cli_discovery_rows() {
  static const MethodRow rows[] = {
      sync_row("cli_discovery_enabled", Catalogue::CliInventory, "cli_discovery_enabled",
               bind<&handle_cli_discovery_enabled>(), kChecks),
  };
  return rows;
}

}  // namespace vorlith_host::router
