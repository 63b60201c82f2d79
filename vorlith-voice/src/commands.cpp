/*
 * Carries out the voice commands on a runtime. Each of them takes the voice lock first and holds
 * it until it returns, so recording, transcribing and unloading never overlap; a poisoned lock
 * becomes a refusal text. Stopping chains the steps of fetching the samples, padding them, loading
 * the model and recognising, and the first error ends the chain and is passed on unchanged.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_voice/commands.hpp"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_voice/model_check.hpp"
#include "vorlith_voice/transcription.hpp"

namespace vorlith_voice::commands {
namespace {

namespace transcription = vorlith_voice::transcription;
using Lock = vorlith_core::PoisonMutex<std::monostate>::Guard;

#ifdef VORLITH_TEST_SEAMS
// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed.
vorlith_core::PoisonMutex<std::function<void()>>& held_hook() {
  static auto* hook = new vorlith_core::PoisonMutex<std::function<void()>>();
  return *hook;
}
#endif

// The voice lock, or the command's refusal when an earlier holder failed
// inside it.
std::expected<Lock, std::string> lock_voice(VoiceRuntime& runtime) {
  Lock lock = runtime.mutex.lock();
  if (lock.poisoned()) return std::unexpected(std::string(kVoiceLockPoisoned));
#ifdef VORLITH_TEST_SEAMS
  // Swapping in null makes the hook run for one command only. The hook's own lock ends with this
  // statement, so a new hook can be set while this one is still running.
  std::function<void()> hook = std::exchange(*held_hook().lock(), nullptr);
  if (hook) hook();
#endif
  return lock;
}

}  // namespace

VoiceModelStatus voice_model_status(const std::filesystem::path& models_dir, std::string_view name) {
  const std::filesystem::path path = transcription::voice_model_path(models_dir, name);
  VoiceModelStatus status{false, std::string(name), vorlith_core::utf8::decode_lossy(path.native()), 0};
  // Such a name would reach another directory, or be cut short at the NUL,
  // so the file system is not asked about it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return status;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return status;
  status.size = static_cast<std::uint64_t>(st.st_size);
  // A file at or below the floor still reports its size but does not count as existing.
  status.exists = status.size > model_check::kModelFloorBytes;
  return status;
}

// Appends zeros up to the minimum length; longer recordings stay as they are.
void pad_with_silence(Samples& samples) {
  if (samples.size() < kMinTranscribedSamples) samples.resize(kMinTranscribedSamples, 0.0f);
}

std::expected<void, std::string> voice_start_recording(VoiceRuntime& runtime) {
  auto lock = lock_voice(runtime);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return capture::start_voice_recording(runtime);
}

std::expected<std::string, std::string> voice_stop_and_transcribe(VoiceRuntime& runtime,
                                                                  const VoiceTranscribeArgs& args) {
  auto lock = lock_voice(runtime);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto samples = capture::stop_voice_recording(runtime);
  if (!samples) return std::unexpected(std::move(samples.error()));
  // Returns before the padding, which would turn an empty recording into silence to be recognised,
  // and before a model is loaded for nothing.
  if (samples->empty()) return std::string();
  pad_with_silence(*samples);
  // By now the unpadded samples are stored as the last recording, so after a failed load
  // voice_transcribe_last can still be tried with another model.
  if (auto loaded = transcription::load_voice_model(runtime, args.model); !loaded)
    return std::unexpected(std::move(loaded.error()));
  return transcription::transcribe_samples(runtime, *samples, args.language);
}

std::expected<std::string, std::string> voice_transcribe_last(VoiceRuntime& runtime, const VoiceTranscribeArgs& args) {
  auto lock = lock_voice(runtime);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto loaded = transcription::load_voice_model(runtime, args.model); !loaded)
    return std::unexpected(std::move(loaded.error()));
  return transcription::transcribe_last_recording(runtime, args.language);
}

// Succeeds whenever the lock can be taken, even if the worker has ended.
std::expected<void, std::string> voice_cancel_recording(VoiceRuntime& runtime) {
  auto lock = lock_voice(runtime);
  if (!lock) return std::unexpected(std::move(lock.error()));
  capture::cancel_voice_recording(runtime);
  return {};
}

std::expected<void, std::string> voice_unload_model(VoiceRuntime& runtime) {
  auto lock = lock_voice(runtime);
  if (!lock) return std::unexpected(std::move(lock.error()));
  transcription::unload_voice_model(runtime);
  return {};
}

#ifdef VORLITH_TEST_SEAMS
void test_seams::hold_next_voice_lock(std::function<void()> hook) { *held_hook().lock() = std::move(hook); }

// The exception leaves the scope while the guard is held, and that is what poisons the mutex.
void test_seams::poison_voice_lock(VoiceRuntime& runtime) {
  try {
    auto lock = runtime.mutex.lock();
    throw std::runtime_error("a voice task failed inside the lock");
  } catch (const std::runtime_error&) {
  }
}
#endif

}  // namespace vorlith_voice::commands
