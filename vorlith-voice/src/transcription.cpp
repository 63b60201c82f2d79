/*
 * Turns recorded samples into text with whisper.cpp, and loads, swaps and unloads the model that
 * does it. A load needs a directory set beforehand; it opens the file once, checks it and reads it
 * through that same descriptor, then stores the context and its name in the shared runtime. A
 * transcription takes the stored context, makes a fresh recognition state for the run, and joins
 * the segments' text after checking that it is valid UTF-8. The runtime's fields each sit behind a
 * lock that can be poisoned. Operations that return a result report a poisoned lock as an error,
 * while unloading passes over it.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_voice/transcription.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_voice/model_check.hpp"

namespace vorlith_voice::transcription {
namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string null_byte_text(std::size_t index) {
  return fmt::format("A null byte was detected in a user-provided string. Index: {}", index);
}

// Feeds whisper.cpp's loader from the descriptor that passed the check, so
// a file put in the model's place after the check is never what loads.
// Reads go by offset and stop at the size the file had then; like the
// stream whisper.cpp reads otherwise, it reports the end only once a read
// came up short (the rest of that read is zeros).
struct CheckedModelReader {
  // Borrowed: load_voice_model's UniqueFd owns the descriptor and must outlive the reader.
  int fd;
  std::uint64_t size;
  std::uint64_t offset = 0;
  bool ended = false;

  // Fills the request from the current offset and always reports the full count, so a shortage
  // shows only through eof. With size 10 and requests of 8 bytes, the first gets 8 and leaves
  // ended false; the second gets 2 bytes and 6 zeros and sets ended.
  static std::size_t read(void* self, void* output, std::size_t wanted) {
    auto& r = *static_cast<CheckedModelReader*>(self);
    auto* to = static_cast<char*>(output);
    std::size_t got = 0;
    // One pread may deliver less than it was asked for, so the loop goes on until the request is
    // filled or the recorded size is reached.
    while (got < wanted && r.offset < r.size) {
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - got, r.size - r.offset));
      // pread leaves the descriptor's own position alone, so it does not matter where the check
      // left it.
      const ssize_t n = vorlith_platform::retry_eintr(
          [&] { return ::pread(r.fd, to + got, room, static_cast<off_t>(r.offset)); });
      // A read error and a file that has shrunk since are handled alike: the rest becomes zeros
      // and the end is flagged.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      r.offset += static_cast<std::uint64_t>(n);
    }
    if (got < wanted) {
      std::memset(to + got, 0, wanted - got);
      r.ended = true;
    }
    return wanted;
  }
  static bool eof(void* self) { return static_cast<CheckedModelReader*>(self)->ended; }
  // Nothing to close here, since the descriptor belongs to the caller; closing it would make
  // UniqueFd close it twice.
  static void close(void*) {}
};

// whisper.cpp writes its log lines to standard error unless told otherwise.
void silence_whisper_log() {
  // The log callback is global to the process, so it is set once even when several runtimes or
  // threads load models.
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

// Everything runs on the CPU, with flash attention and DTW token timestamps switched off. Each
// field is set explicitly, so the library's defaults do not decide these choices.
whisper_context_params context_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = whisper_aheads{0, nullptr};
  params.dtw_mem_size = std::size_t{128} * 1024 * 1024;
  return params;
}

// The result keeps the bare language pointer, so the caller's string must stay alive until
// recognition has finished.
whisper_full_params recognition_params(const char* language) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = language;
  params.translate = false;
  params.single_segment = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.6f;
#ifdef VORLITH_TEST_SEAMS
  // Zero, the seam's initial value, leaves whisper.cpp's own thread count in place.
  if (int threads = test_seams::recognition_threads().load(); threads > 0) params.n_threads = threads;
#endif
  return params;
}

// Expects a non-zero code, as run_whisper has dealt with 0 already. A code without its own text
// still shows in the message: -6 ends it with "Error code: -6".
std::string full_error_text(int result) {
  switch (result) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", result);
  }
}

// Two equal results are taken to mean the same unchanged file. Device and inode tell a replacement
// under the same path apart, and the change time moves even when a rewrite restores the
// modification time. Times are joined into nanoseconds: 2 s and 5 ns give 2,000,000,005.
capture::ModelFileState state_of(const struct stat& st) {
  auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// The recognition state, freed on every way out of a run.
struct StateGuard {
  whisper_state* state;
  ~StateGuard() { whisper_free_state(state); }
};

}  // namespace

// The match is exact and case-sensitive. load_voice_model relies on it to keep arbitrary text out
// of the path it builds.
bool is_whisper_model_name(std::string_view name) {
  for (auto allowed : WHISPER_MODEL_NAMES)
    if (allowed == name) return true;
  return false;
}

std::string unknown_whisper_model_text(std::string_view name) {
  std::string allowed;
  for (auto n : WHISPER_MODEL_NAMES) {
    if (!allowed.empty()) allowed += ", ";
    allowed += n;
  }
  return fmt::format("unknown whisper model '{}'; allowed: {}", name, allowed);
}

// The directory is created before anything in the runtime changes, so a relative path or a failed
// creation leaves the loaded model and the old directory as they were.
std::expected<void, std::string> configure_voice_profile(VoiceRuntime& runtime, const std::filesystem::path& dir) {
  // The empty test must come first, because front() on an empty string is undefined.
  if (dir.empty() || dir.native().front() != '/') return fail("voice model directory must be absolute");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing directory makes create_directories return false without an error, hence the test
  // of ec and not of the return value.
  if (ec) return fail("create voice model directory: " + vorlith_platform::describe_os_error(ec));
  // load_voice_model compares names alone. Were "base" from the old directory still recorded, a
  // later load of "base" would return at once and keep using the old file.
  unload_voice_model(runtime);
  auto models_dir = runtime.models_dir.lock();
  if (models_dir.poisoned()) return fail(kPoisoned);
  *models_dir = dir;
  return {};
}

// For "base" this gives ggml-base.bin inside dir. The name is not screened here, so callers have
// to do that first.
std::filesystem::path voice_model_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / fmt::format("ggml-{}.bin", name);
}

// The set of refused characters is given with its length, 3, because the last of them is a null
// byte. A null byte in the name would otherwise end the path early in stat.
bool voice_model_downloaded(const std::filesystem::path& dir, std::string_view name) {
  // A name that could leave the file name is never looked up.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  struct stat st{};
  if (::stat(voice_model_path(dir, name).c_str(), &st) != 0) return false;
  // The limit itself does not count as downloaded; the file must be larger than it.
  return static_cast<std::uint64_t>(st.st_size) > model_check::kModelFloorBytes;
}

// The cheap refusals come first and the costly check and load last. The locks taken before the
// load are each released at once, so none is held while the file is checked and read.
std::expected<void, std::string> load_voice_model(VoiceRuntime& runtime, std::string_view name) {
  if (!is_whisper_model_name(name)) return fail(unknown_whisper_model_text(name));
  {
    auto loaded = runtime.loaded_model.lock();
    if (loaded.poisoned()) return fail(kPoisoned);
    // An empty optional equals no name, so with nothing loaded the function goes on.
    if (*loaded == name) return {};
  }
  std::filesystem::path dir;
  {
    auto models_dir = runtime.models_dir.lock();
    if (models_dir.poisoned()) return fail(kPoisoned);
    if (!*models_dir) return fail("Voice model profile is not configured");
    // Copied out so that the lock is free before the file system is touched.
    dir = **models_dir;
  }
  const std::filesystem::path path = voice_model_path(dir, name);
  const std::string& native = path.native();
  struct stat st{};
  if (::stat(native.c_str(), &st) != 0)
    return fail(fmt::format("Whisper model '{}' not downloaded. Expected at {}", name,
                            vorlith_core::utf8::decode_lossy(native)));
  if (!vorlith_core::utf8::is_valid(native)) return fail("model path contains invalid UTF-8");
  if (auto nul = native.find('\0'); nul != std::string::npos) return fail("load model: " + null_byte_text(nul));
  // What the model status calls "not downloaded" is not loaded either.
  if (static_cast<std::uint64_t>(st.st_size) <= model_check::kModelFloorBytes)
    return fail(fmt::format("Whisper model '{}' not downloaded. Expected at {} (the file there holds {} bytes)", name,
                            vorlith_core::utf8::decode_lossy(native), st.st_size));

  // O_CLOEXEC keeps the descriptor from being inherited by programs the host starts.
  vorlith_platform::UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::open(native.c_str(), O_RDONLY | O_CLOEXEC); }));
  // fstat overwrites what stat found by path, so the identity and size used from here on are those
  // of the opened file.
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return fail("load model: " + vorlith_platform::describe_os_error(std::error_code(errno, std::system_category())));
  const capture::ModelFileState file_state = state_of(st);
  {
    auto failed = runtime.failed_load.lock();
    if (failed.poisoned()) return fail(kPoisoned);
    // The same path with the same file state gets the earlier error back without another check.
    // Replacing or rewriting the file changes its state, and the next load then tries it again.
    if (*failed && (*failed)->path == path && (*failed)->state == file_state) return fail((*failed)->error);
  }
  // Records why this exact file failed and returns the same error. If the record's lock is
  // poisoned, the caller still gets the error, and just the memory of it is lost.
  auto remember = [&](std::string error) {
    auto failed = runtime.failed_load.lock();
    if (!failed.poisoned()) *failed = capture::FailedModelLoad{path, file_state, error};
    return fail(error);
  };

  // whisper.cpp takes its file on trust: a damaged one can end the process
  // or leak what the failed load made, so it sees only a file that passed.
#ifdef VORLITH_TEST_SEAMS
  ++test_seams::model_file_checks();
#endif
  if (auto checked = model_check::check_whisper_model_fd(fd.get()); !checked)
    return remember(fmt::format("load model: damaged model file {}: {}", vorlith_core::utf8::decode_lossy(native),
                                checked.error()));

#ifdef VORLITH_TEST_SEAMS
  if (auto& hook = test_seams::after_model_check()) hook();
#endif
  silence_whisper_log();
  whisper_context* raw = nullptr;
  // Reader and loader live on this stack frame, which is enough because whisper.cpp uses them
  // during the init call below.
  CheckedModelReader reader{fd.get(), static_cast<std::uint64_t>(st.st_size)};
  whisper_model_loader loader{&reader, &CheckedModelReader::read, &CheckedModelReader::eof, &CheckedModelReader::close};
  try {
    // No recognition state is made here; run_whisper creates one for each run.
    raw = whisper_init_with_params_no_state(&loader, context_params());
  } catch (...) {
    // The loader throws when memory runs out; that is a failed load, not
    // the end of the host.
    raw = nullptr;
  }
  if (!raw) return remember(fmt::format("load model: {}", kNoContext));
  // From here whisper_free runs when the last owner goes, which also covers the early returns
  // below.
  std::shared_ptr<whisper_context> context(raw, whisper_free);

  // transcribe_samples holds this lock for its whole run, so storing a new model waits for a run
  // in progress to end.
  auto transcriber = runtime.transcriber.lock();
  if (transcriber.poisoned()) return fail(kPoisoned);
  // The old context goes when its last holder lets go: here, or at the end
  // of a run that still uses it.
  *transcriber = std::move(context);
  // Taken while the transcriber lock is still held. Code that needs both must keep this order,
  // since taking them the other way round could deadlock.
  auto loaded = runtime.loaded_model.lock();
  if (loaded.poisoned()) return fail(kPoisoned);
  *loaded = std::string(name);
  // A successful load clears the remembered failure, whichever file it was about.
  if (auto failed = runtime.failed_load.lock(); !failed.poisoned()) failed->reset();
  return {};
}

// Cannot fail: a poisoned lock is skipped, and unloading with nothing loaded changes nothing. It
// waits for a running transcription, which holds the transcriber lock.
void unload_voice_model(VoiceRuntime& runtime) {
  std::shared_ptr<whisper_context> released;
  {
    auto transcriber = runtime.transcriber.lock();
    if (!transcriber.poisoned()) released = std::exchange(*transcriber, nullptr);
  }
  // The reference is dropped after the lock's scope has ended, so freeing a large context does not
  // hold up others waiting for that lock.
  released.reset();
  auto loaded = runtime.loaded_model.lock();
  if (!loaded.poisoned()) loaded->reset();
}

// The lock is kept until run_whisper returns, so one runtime does one transcription at a time.
std::expected<std::string, std::string> transcribe_samples(VoiceRuntime& runtime, std::span<const float> samples,
                                                           std::string_view language) {
  auto transcriber = runtime.transcriber.lock();
  if (transcriber.poisoned()) return fail(kPoisoned);
  if (!*transcriber) return fail("Transcriber not loaded");
  // The run's own reference: the context outlives the run whatever happens
  // to the field.
  std::shared_ptr<whisper_context> context = *transcriber;
#ifdef VORLITH_TEST_SEAMS
  test_seams::handed_samples().lock()->assign(samples.begin(), samples.end());
#endif
  return run_whisper(*context, samples, language);
}

std::expected<std::string, std::string> transcribe_last_recording(VoiceRuntime& runtime, std::string_view language) {
  capture::Samples samples;
  {
    auto last = runtime.last_recording.lock();
    if (last.poisoned()) return fail(kPoisoned);
    if (!*last) return fail("No recent audio to retry");
    // A copy, so the stored recording stays available for another retry and its lock is not held
    // during recognition.
    samples = **last;
  }
  return transcribe_samples(runtime, samples, language);
}

// Errors name the stage that failed: "create_state:" for setting up the state, "full:" for the
// arguments and the recognition itself. As the state is new each time, nothing heard in one
// recording carries over to the next.
std::expected<std::string, std::string> run_whisper(whisper_context& context, std::span<const float> samples,
                                                    std::string_view language) {
  whisper_state* state = nullptr;
  try {
    state = whisper_init_state(&context);
  } catch (...) {
    state = nullptr;
  }
  if (!state) return fail(fmt::format("create_state: {}", kNoContext));
  StateGuard guard{state};

  // whisper.cpp reads the language as a C string, which would end at the null byte: "e\0n" would
  // pass as "e". Here it is refused with index 1.
  if (auto nul = language.find('\0'); nul != std::string_view::npos) return fail("full: " + null_byte_text(nul));
  // A string_view need not end in a null byte, so a terminated copy is made; params points into it
  // until the function returns.
  const std::string language_text(language);
  const whisper_full_params params = recognition_params(language_text.c_str());

  if (samples.empty()) return fail("full: Input sample buffer was empty.");
  // whisper.cpp counts samples in an int; a longer buffer (over 37 hours)
  // would be cut short without a word.
  if (samples.size() > static_cast<std::size_t>(INT_MAX))
    return fail("full: Input sample buffer holds more samples than whisper.cpp can take.");

  int result = 0;
  try {
    result = whisper_full_with_state(&context, state, params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception& e) {
    return fail(fmt::format("full: {}", e.what()));
  } catch (...) {
    return fail("full: unknown exception");
  }
  if (result != 0) return fail("full: " + full_error_text(result));

  const int segments = whisper_full_n_segments_from_state(state);
  // No segments means no text was recognised, which is a success with an empty string.
  if (segments < 1) return std::string();
  std::vector<const char*> texts;
  texts.reserve(static_cast<std::size_t>(segments));
  // These pointers belong to the state. They stay valid through the join because the guard frees
  // the state after the returned string has been built.
  for (int i = 0; i < segments; ++i) texts.push_back(whisper_full_get_segment_text_from_state(state, i));
  return join_segment_texts(texts);
}

#ifdef VORLITH_TEST_SEAMS
std::atomic<int>& test_seams::recognition_threads() {
  static std::atomic<int> threads{0};
  return threads;
}

std::function<void()>& test_seams::after_model_check() {
  static std::function<void()> hook;
  return hook;
}

// Counts checks actually made; a refusal answered from the remembered failure does not raise it.
std::atomic<int>& test_seams::model_file_checks() {
  static std::atomic<int> checks{0};
  return checks;
}

vorlith_core::PoisonMutex<capture::Samples>& test_seams::handed_samples() {
  // Allocated and not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* samples = new vorlith_core::PoisonMutex<capture::Samples>();
  return *samples;
}
#endif

// Each segment must be valid UTF-8 by itself, so a character split across two segments is an
// error. The first null pointer or bad byte ends the join, and no partial text is returned.
std::expected<std::string, std::string> join_segment_texts(std::span<const char* const> texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) return fail(fmt::format("segment {}: Whisper returned a null pointer.", i));
    const std::string_view text(texts[i]);
    for (std::size_t at = 0; at < text.size();) {
      auto decoded = vorlith_core::utf8::decode(text.substr(at));
      if (decoded) {
        at += decoded->length;
        continue;
      }
      const auto lead = static_cast<unsigned char>(text[at]);
      // Bytes 0xC2 to 0xF4 can start a multi-byte character. If such a start is bad and the
      // reported bytes reach the segment's end, the character was cut off, and the message gives
      // no length. A stray 0x80 at the end is not a cut, so its length is given.
      const bool cut_short = lead >= 0xC2 && lead <= 0xF4 && at + decoded.error().length == text.size();
      if (cut_short)
        return fail(fmt::format("segment {}: Invalid UTF-8 detected in a string from Whisper. Index: {}.", i, at));
      return fail(fmt::format("segment {}: Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.", i,
                              at, decoded.error().length));
    }
    joined += text;
  }
  // Trimming waits until all segments are joined, so the spaces between them survive: " Hello" and
  // " world" become "Hello world".
  return std::string(vorlith_core::utf8::trim_white_space(joined));
}

}  // namespace vorlith_voice::transcription
