// Each command reads its arguments and makes its one call on the router's
// voice shortcuts; a grab waits for the display, so the call runs off the
// worker's loop.
#include "backend/voice_commands.hpp"

#include <functional>
#include <utility>

#include "backend/params.hpp"
#include "vorlith_host/services.hpp"
#include "vorlith_voice/model_download.hpp"
#include "vorlith_voice/shortcuts.hpp"

namespace vorlith_host::router {
namespace {
namespace shortcuts = vorlith_voice::shortcuts;
using boost::asio::awaitable;
}  // namespace

awaitable<BackendOutcome> voice_register_global_shortcut(BackendContext& ctx) {
  auto args = read_backend_args<shortcuts::VoiceRegisterShortcutArgs>(ctx.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  std::function<std::expected<void, std::string>()> call = [handle = ctx.voice_shortcuts, args = std::move(*args)] {
    return shortcuts::register_voice_shortcut(handle, args.kind, args.shortcut);
  };
  auto done = co_await ctx.tasks->run(std::move(call));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return BackendOutcome(nullptr);
}

awaitable<BackendOutcome> voice_unregister_global_shortcut(BackendContext& ctx) {
  auto args = read_backend_args<shortcuts::VoiceShortcutArgs>(ctx.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  std::function<std::expected<void, std::string>()> call = [handle = ctx.voice_shortcuts, args = std::move(*args)] {
    return shortcuts::unregister_voice_shortcut(handle.registry(), args.shortcut);
  };
  auto done = co_await ctx.tasks->run(std::move(call));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return BackendOutcome(nullptr);
}

awaitable<BackendOutcome> voice_global_shortcut_is_registered(BackendContext& ctx) {
  auto args = read_backend_args<shortcuts::VoiceShortcutArgs>(ctx.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto registered = shortcuts::voice_shortcut_is_registered(ctx.voice_shortcuts.registry(), args->shortcut);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  co_return BackendOutcome(*registered);
}

// Answers at once: the download reports only through its events.
awaitable<BackendOutcome> voice_download_model(BackendContext& ctx) {
  auto args = read_backend_args<vorlith_voice::model_download::VoiceModelArgs>(ctx.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // Without a profile the directory would be relative to wherever the host runs.
  if (ctx.profile_root.empty()) co_return std::unexpected(std::string("Voice model profile is not configured"));
  auto started = vorlith_voice::model_download::start_voice_model_download(
      {std::move(args->name), ctx.profile_root / "voice-models", terminal_event_sink(ctx.events)});
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return BackendOutcome(nullptr);
}

}  // namespace vorlith_host::router
