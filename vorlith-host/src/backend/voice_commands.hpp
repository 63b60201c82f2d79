#pragma once
// The voice commands: model status and download, recording and
// transcription, and the global shortcuts.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> voice_register_global_shortcut(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_unregister_global_shortcut(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_global_shortcut_is_registered(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_download_model(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_model_status(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_start_recording(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_stop_and_transcribe(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_transcribe_last(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_cancel_recording(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_unload_model(BackendContext& ctx);

}  // namespace vorlith_host::router
