/*
 * Declares the coroutines that serve the voice commands, each giving a JSON value or an error
 * text. They reach the voice component through handles in the context, which must outlive the
 * awaitable. The model calls work in the profile's voice-models directory, recording and
 * transcription share the context's voice runtime, and the shortcut calls share its shortcut
 * registry.
 */
#pragma once
// The voice commands: model status and download, recording and
// transcription, and the global shortcuts.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"
#include "vorlith_voice/commands.hpp"
#include "vorlith_voice/model_download.hpp"
#include "vorlith_voice/shortcuts.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> voice_register_global_shortcut(
    BackendContext& ctx, vorlith_voice::shortcuts::VoiceRegisterShortcutArgs args);
boost::asio::awaitable<BackendOutcome> voice_unregister_global_shortcut(
    BackendContext& ctx, vorlith_voice::shortcuts::VoiceShortcutArgs args);
// Success carries a JSON boolean, so a caller must tell false from an error.
boost::asio::awaitable<BackendOutcome> voice_global_shortcut_is_registered(
    BackendContext& ctx, vorlith_voice::shortcuts::VoiceShortcutArgs args);
// Null means the download has started, not that the model is present; voice_model_status tells
// that.
boost::asio::awaitable<BackendOutcome> voice_download_model(BackendContext& ctx,
                                                            vorlith_voice::model_download::VoiceModelArgs args);
boost::asio::awaitable<BackendOutcome> voice_model_status(BackendContext& ctx,
                                                          vorlith_voice::model_download::VoiceModelArgs args);
boost::asio::awaitable<BackendOutcome> voice_start_recording(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_stop_and_transcribe(BackendContext& ctx,
                                                                 vorlith_voice::commands::VoiceTranscribeArgs args);
boost::asio::awaitable<BackendOutcome> voice_transcribe_last(BackendContext& ctx,
                                                             vorlith_voice::commands::VoiceTranscribeArgs args);
boost::asio::awaitable<BackendOutcome> voice_cancel_recording(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_unload_model(BackendContext& ctx);

}  // namespace vorlith_host::router
