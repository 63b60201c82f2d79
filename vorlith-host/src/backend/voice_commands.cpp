// Each command reads its arguments and makes its one call on the voice
// component. A grab waits for the display, and the recording and
// transcription calls wait for the voice lock, the capture worker and the
// recogniser, so those calls run off the worker's loop.
#include "backend/voice_commands.hpp"

#include <functional>
#include <utility>

#include "backend/params.hpp"
#include "vorlith_host/services.hpp"
#include "vorlith_voice/commands.hpp"
#include "vorlith_voice/model_download.hpp"
#include "vorlith_voice/shortcuts.hpp"

namespace vorlith_host::router {
namespace {
namespace shortcuts = vorlith_voice::shortcuts;
namespace voice = vorlith_voice::commands;
using boost::asio::awaitable;

// Runs `call` on the context's voice runtime as blocking work; null on
// success.
awaitable<BackendOutcome> run_locked(BackendContext& ctx,
                                     std::expected<void, std::string> (*call)(voice::VoiceRuntime&)) {
  // The closure holds its own copy of ctx.voice, so the blocking thread does not reach through
  // ctx. Building it as a named variable keeps a temporary out of the co_await expression, which
  // g++ 12 would destroy twice.
  std::function<std::expected<void, std::string>()> work = [runtime = ctx.voice, call] { return call(*runtime); };
  // The call is not given ctx.cancel, so a passed deadline does not interrupt it: the outcome
  // becomes the deadline error, but the worker still joins the task before it responds. An
  // exception is not caught here and ends as the worker's general failure text.
  auto done = co_await ctx.tasks->run(std::move(work));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return BackendOutcome(nullptr);
}

// Counterpart of run_locked for calls that take arguments and yield text; the text becomes a JSON
// string, and an empty one is still a success.
awaitable<BackendOutcome> run_transcription(
    BackendContext& ctx, voice::VoiceTranscribeArgs args,
    std::expected<std::string, std::string> (*call)(voice::VoiceRuntime&, const voice::VoiceTranscribeArgs&)) {
  // args moves into the closure, so the reference that call receives stays valid while the
  // blocking task runs, even if this coroutine is dropped at the deadline.
  std::function<std::expected<std::string, std::string>()> work = [runtime = ctx.voice, call, args = std::move(args)] {
    return call(*runtime, args);
  };
  auto text = co_await ctx.tasks->run(std::move(work));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return BackendOutcome(std::move(*text));
}
}  // namespace

awaitable<BackendOutcome> voice_register_global_shortcut(BackendContext& ctx,
                                                         shortcuts::VoiceRegisterShortcutArgs args) {
  std::function<std::expected<void, std::string>()> call = [handle = ctx.voice_shortcuts, args = std::move(args)] {
    return shortcuts::register_voice_shortcut(handle, args.kind, args.shortcut);
  };
  auto done = co_await ctx.tasks->run(std::move(call));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return BackendOutcome(nullptr);
}

awaitable<BackendOutcome> voice_unregister_global_shortcut(BackendContext& ctx, shortcuts::VoiceShortcutArgs args) {
  std::function<std::expected<void, std::string>()> call = [handle = ctx.voice_shortcuts, args = std::move(args)] {
    return shortcuts::unregister_voice_shortcut(handle.registry(), args.shortcut);
  };
  auto done = co_await ctx.tasks->run(std::move(call));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return BackendOutcome(nullptr);
}

// Asks the registry directly on the worker's loop, with no blocking task.
awaitable<BackendOutcome> voice_global_shortcut_is_registered(BackendContext& ctx, shortcuts::VoiceShortcutArgs args) {
  auto registered = shortcuts::voice_shortcut_is_registered(ctx.voice_shortcuts.registry(), args.shortcut);
  // This tests whether the query worked, not its answer: a shortcut that is not registered passes
  // here and gives a successful JSON false.
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  co_return BackendOutcome(*registered);
}

// Answers at once: the download reports only through its events.
awaitable<BackendOutcome> voice_download_model(BackendContext& ctx,
                                               vorlith_voice::model_download::VoiceModelArgs args) {
  // Without a profile the directory would be relative to wherever the host runs.
  if (ctx.profile_root.empty()) co_return std::unexpected(std::string("Voice model profile is not configured"));
  // The directory must stay the same as the one voice_model_status reads; a profile root of /p
  // gives /p/voice-models in both.
  auto started = vorlith_voice::model_download::start_voice_model_download(
      {std::move(args.name), ctx.profile_root / "voice-models", terminal_event_sink(ctx.events)});
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return BackendOutcome(nullptr);
}

// Has no error path of its own: whether the model is there is told by the exists field of a
// successful answer.
awaitable<BackendOutcome> voice_model_status(BackendContext& ctx, vorlith_voice::model_download::VoiceModelArgs args) {
  auto status = voice::voice_model_status(ctx.profile_root / "voice-models", args.name);
  nlohmann::json value = nlohmann::json::object();
  value["exists"] = status.exists;
  value["name"] = std::move(status.name);
  value["path"] = std::move(status.path);
  value["size"] = status.size;
  co_return BackendOutcome(std::move(value));
}

// Not a coroutine itself: it hands back the awaitable of run_locked, so nothing starts until the
// caller awaits it.
awaitable<BackendOutcome> voice_start_recording(BackendContext& ctx) {
  return run_locked(ctx, &voice::voice_start_recording);
}

// args is moved into run_transcription's own coroutine frame before this function returns, so the
// awaitable holds no reference to the local parameter.
awaitable<BackendOutcome> voice_stop_and_transcribe(BackendContext& ctx, voice::VoiceTranscribeArgs args) {
  return run_transcription(ctx, std::move(args), &voice::voice_stop_and_transcribe);
}

awaitable<BackendOutcome> voice_transcribe_last(BackendContext& ctx, voice::VoiceTranscribeArgs args) {
  return run_transcription(ctx, std::move(args), &voice::voice_transcribe_last);
}

awaitable<BackendOutcome> voice_cancel_recording(BackendContext& ctx) {
  return run_locked(ctx, &voice::voice_cancel_recording);
}

awaitable<BackendOutcome> voice_unload_model(BackendContext& ctx) { return run_locked(ctx, &voice::voice_unload_model); }

}  // namespace vorlith_host::router
