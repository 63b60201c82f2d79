#pragma once
// Speech to text on this machine with whisper.cpp. The models are files
// "ggml-{name}.bin" in the profile's models directory (put there by the
// model download); the one loaded last stays loaded in the voice runtime and
// serves every transcription until another is asked for, the model is
// unloaded, or a handshake sets the directory again. Audio is 16 kHz mono,
// one float per sample, as the capture worker delivers it.
//
// Every failure is a text the voice commands pass on unchanged; nothing
// here is logged. whisper.cpp's own log lines are discarded: they would go
// around the host's logger straight to standard error.
#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vorlith_voice/capture.hpp"

namespace vorlith_voice::transcription {

using capture::VoiceRuntime;

// The models a download can produce, in the order the refusal lists them.
// Names are compared byte for byte.
inline constexpr std::array<std::string_view, 9> WHISPER_MODEL_NAMES = {
    "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large-v3"};

bool is_whisper_model_name(std::string_view name);
// "unknown whisper model '{}'; allowed: tiny, tiny.en, …, large-v3".
std::string unknown_whisper_model_text(std::string_view name);

// Points the runtime at `dir`, which must be absolute: creates it with its
// missing parents (0777 before the umask; an existing directory, or a link
// to one, is fine), unloads the model, then sets the directory.
std::expected<void, std::string> configure_voice_profile(VoiceRuntime& runtime, const std::filesystem::path& dir);

// `dir` joined with "ggml-{name}.bin".
std::filesystem::path voice_model_path(const std::filesystem::path& dir, std::string_view name);
// Whether the model file exists (links followed) and holds more than
// 1,000,000 bytes; false without a look for a name holding "/", "\" or NUL.
bool voice_model_downloaded(const std::filesystem::path& dir, std::string_view name);

// Loads the named model unless it is the loaded one already (then the file
// is not looked at). Only names of WHISPER_MODEL_NAMES are accepted, so no
// other file of the file system can be reached through a name. A failed
// load leaves the previous model loaded; a load waits for a running
// recognition before it replaces the context.
std::expected<void, std::string> load_voice_model(VoiceRuntime& runtime, std::string_view name);
// Releases the loaded model (a running recognition keeps its context until
// it ends). Skips a field whose lock is poisoned.
void unload_voice_model(VoiceRuntime& runtime);

// Recognises `samples` with the loaded model; `language` "" or "auto" lets
// whisper.cpp detect the language. The segments' texts joined, trimmed.
std::expected<std::string, std::string> transcribe_samples(VoiceRuntime& runtime, std::span<const float> samples,
                                                           std::string_view language);
// The same on a copy of the last recording.
std::expected<std::string, std::string> transcribe_last_recording(VoiceRuntime& runtime, std::string_view language);

// One recognition on its own state of `context`. whisper.cpp throws (a
// vocabulary without " " makes it throw std::out_of_range); that ends as
// "full: {}" with the exception's text rather than ending the host.
std::expected<std::string, std::string> run_whisper(whisper_context& context, std::span<const float> samples,
                                                    std::string_view language);

// The segments' texts in order, joined with nothing between them and
// trimmed of white space at both ends; "segment {i}: …" for a null text or
// one that is not valid UTF-8.
std::expected<std::string, std::string> join_segment_texts(std::span<const char* const> texts);

namespace test_seams {
// The samples the last transcribe_samples call was handed.
vorlith_core::PoisonMutex<capture::Samples>& handed_samples();
// How many times a load has read a model file's headers.
std::atomic<int>& model_file_checks();
// The recognition's thread count when above zero, else whisper.cpp's own.
// ggml's threads meet at a spinning barrier after every step; on a machine
// busy with other work each meeting waits for a descheduled thread, which
// makes a tiny model's recognition take tens of seconds instead of one.
std::atomic<int>& recognition_threads();
// Runs once a load's model file has passed its check, before whisper.cpp
// reads it.
std::function<void()>& after_model_check();
}  // namespace test_seams

}  // namespace vorlith_voice::transcription
