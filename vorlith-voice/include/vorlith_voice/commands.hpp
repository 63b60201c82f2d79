#pragma once
// What the voice backend commands do with the voice runtime: the model
// status, and the five recording and transcription operations, each of
// which holds the voice lock from before its first step until it has its
// result (a model load and a recognition included), so they run one at a
// time. Every failure is a text the command answers unchanged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vorlith_core/record.hpp"
#include "vorlith_voice/capture.hpp"

namespace vorlith_voice::commands {

using capture::Samples;
using capture::VoiceRuntime;

// The arguments of voice_stop_and_transcribe and voice_transcribe_last.
struct VoiceTranscribeArgs {
  std::string language;
  std::string model;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = VoiceTranscribeArgs;
    static const auto d = r::describe<R>("VoiceTranscribeArgs", r::UnknownKeys::Skip,
                                         r::field("language", &R::language), r::field("model", &R::model));
    return d;
  }
};

// A recording shorter than two seconds at 16 kHz is padded with silence to
// this length before recognition.
inline constexpr std::size_t kMinTranscribedSamples = 32'000;

// "voice lock: poisoned lock: another task failed inside"
inline constexpr std::string_view kVoiceLockPoisoned = "voice lock: poisoned lock: another task failed inside";

struct VoiceModelStatus {
  bool exists = false;   // the file holds more than 1,000,000 bytes
  std::string name;      // as received
  std::string path;      // the model file's path as text
  std::uint64_t size = 0;  // its length, 0 when it cannot be read
};

// The model file of `name` in `models_dir`, from one look at its metadata
// (links followed). A name that could leave the file name (holding "/",
// "\" or NUL) is reported missing without touching the file system.
VoiceModelStatus voice_model_status(const std::filesystem::path& models_dir, std::string_view name);

// Appends silence up to kMinTranscribedSamples.
void pad_with_silence(Samples& samples);

std::expected<void, std::string> voice_start_recording(VoiceRuntime& runtime);
// "" without loading a model when nothing was captured.
std::expected<std::string, std::string> voice_stop_and_transcribe(VoiceRuntime& runtime,
                                                                  const VoiceTranscribeArgs& args);
// The model is loaded before the last recording is looked at.
std::expected<std::string, std::string> voice_transcribe_last(VoiceRuntime& runtime, const VoiceTranscribeArgs& args);
std::expected<void, std::string> voice_cancel_recording(VoiceRuntime& runtime);
std::expected<void, std::string> voice_unload_model(VoiceRuntime& runtime);

namespace test_seams {
// Runs `hook` once, on the next of the five operations, right after it has
// taken the voice lock.
void hold_next_voice_lock(std::function<void()> hook);
// Poisons the voice lock as a holder that failed inside would.
void poison_voice_lock(VoiceRuntime& runtime);
}  // namespace test_seams

}  // namespace vorlith_voice::commands
