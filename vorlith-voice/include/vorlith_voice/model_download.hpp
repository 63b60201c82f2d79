#pragma once
// Speech models fetched on demand from the model repository into the
// profile's models directory. A download runs on a thread of its own and
// reports only through three events, their members in key order:
//   "voice-model-progress" {"done","model","total"} after every piece written,
//   "voice-model-ready"    {"model","path"} once ggml-{name}.bin is in place,
//   "voice-model-error"    {"error","model"} when anything fails.
// The body goes to ggml-{name}.download beside the final file, which only
// comes into being by the rename, so a loader never sees half a model.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorlith_core/event_sink.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_voice::model_download {

// The arguments of the download command.
struct VoiceModelArgs {
  std::string name;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d =
        r::describe<VoiceModelArgs>("VoiceModelArgs", r::UnknownKeys::Skip, r::field("name", &VoiceModelArgs::name));
    return d;
  }
};

struct VoiceModelDownloadJob {
  std::string model;                    // as the front end sent it
  std::filesystem::path models_dir;     // the profile's "voice-models"
  vorlith_core::SharedEventSink events;  // never null
};

// The repository's address ("https://…/"), fixed at build time.
std::string voice_model_base_url();
// "{base}ggml-{name}.bin".
std::string voice_model_download_url(std::string_view name);
// The final path with "download" for its extension.
std::filesystem::path voice_model_temporary_path(const std::filesystem::path& dir, std::string_view name);

// The whole download; every outcome is an event. A second download of a
// model that is still being downloaded into the same directory starts
// nothing: the running one's events carry the same model name.
void download_voice_model(const VoiceModelDownloadJob& job);

// Runs download_voice_model on a detached thread "vorlith-voice-model-{name}";
// "start voice model download: {}" when the thread cannot be started.
std::expected<void, std::string> start_voice_model_download(VoiceModelDownloadJob job);

namespace test_seams {
// Replaces the repository address for downloads started afterwards; empty
// restores the built-in one.
void set_base_url(std::string url);
// The window in which fewer than 1,024 arriving bytes abort a download;
// zero restores the built-in minute.
void set_stall_window(std::chrono::milliseconds window);
// Ends the process with _exit(status) once at least `bytes` of the body
// are written to the temporary file; zero turns it off.
void exit_after_body_bytes(std::size_t bytes, int status);
}  // namespace test_seams

}  // namespace vorlith_voice::model_download
