#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <whisper.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"
#include "vorlith_voice/transcription.hpp"

#if defined(__SANITIZE_THREAD__)
// whisper.cpp is built without the thread sanitizer (instrumented, a
// recognition takes minutes), so the sanitizer does not see ggml's compute
// threads meet at their barrier, which is made of relaxed atomics and a
// fence it could not follow even if they were instrumented. What it reports
// of the buffers those threads share comes from that blindness; races of
// our own code stay reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:/whisper.cpp/ggml/src/\n"
         "race:/whisper.cpp/src/whisper.cpp\n";
}
#endif

namespace {

// Under the thread sanitizer a recognition takes half a minute (every copy
// ggml's threads make goes through the sanitizer), and a test whose only
// threads are whisper.cpp's has nothing there for it to find; the test of
// the field locks, with a thread of its own, still runs.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#define SKIP_UNDER_THREAD_SANITIZER() \
  if (kThreadSanitizer) GTEST_SKIP() << "recognition on whisper.cpp's threads only"

using namespace vorlith_voice::transcription;
using vorlith_testkit::TempDir;
namespace fs = std::filesystem;

const std::string kNoContext = "load model: Failed to create a new whisper context.";

// Two seconds of a tone: what the voice commands hand over at the least.
std::vector<float> two_seconds() {
  std::vector<float> samples(32'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return samples;
}

// A model header whose mel filter count (32,768 x 65,536) overflows
// whisper.cpp's int, which then asks for a vector larger than any, throws
// and leaks what it had made: the check refuses it first.
void write_throwing_header(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0x67676d6c);
  for (std::uint32_t v : {51864u, 1500u, 16u, 2u, 1u, 448u, 16u, 2u, 1u, 80u, 1u}) put(v);
  put(0x8000);
  put(0x10000);
  const std::string padding(1'000'000, '\0');
  out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
}

void write_bytes(const fs::path& path, std::size_t size, char byte = '\0') {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string block(size, byte);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The generated model with short contexts: the encoder covers 4 seconds
// rather than 30 and the decoder stops after 12 tokens rather than 220 at
// each of its fallback temperatures. A recognition takes a fraction of a
// second while loading, states, encoding, decoding and segment reading all
// still run.
vorlith_testkit::WhisperTestModelOptions quick(vorlith_testkit::WhisperTestModelOptions options = {}) {
  options.text_ctx = 32;
  options.audio_ctx = 200;
  return options;
}

// A runtime configured on a temp models directory that holds the generated
// model as "tiny" (and, when asked, as "base" too).
class TranscriptionTest : public ::testing::Test {
 protected:
  // One recognition thread: what these tests look at does not depend on the
  // count, and ggml's threads, spinning at a barrier after every step, wait
  // for each other for tens of seconds on a machine busy with other work.
  void SetUp() override {
    test_seams::recognition_threads() = 1;
    models_ = dir_.path() / "voice-models";
    ASSERT_TRUE(configure_voice_profile(runtime_, models_));
    ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(models_ / "ggml-tiny.bin", quick()));
  }

  void TearDown() override { test_seams::recognition_threads() = 0; }

  std::optional<std::string> loaded() { return *runtime_.loaded_model.lock(); }
  whisper_context* context() { return runtime_.transcriber.lock()->get(); }

  TempDir dir_{"vorlith-voice-models"};
  fs::path models_;
  VoiceRuntime runtime_;
};

TEST_F(TranscriptionTest, ConfigureSetsAnAbsoluteDirectoryAndUnloads) {
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));

  // A relative directory changes nothing: the model stays loaded.
  EXPECT_EQ(configure_voice_profile(runtime_, "voice-models").error(), "voice model directory must be absolute");
  EXPECT_EQ(configure_voice_profile(runtime_, "").error(), "voice model directory must be absolute");
  EXPECT_EQ(loaded(), "tiny");
  EXPECT_EQ(*runtime_.models_dir.lock(), models_);

  // Models often live on a larger disk: a link to another directory is used
  // as it is, and a second configure unloads.
  TempDir elsewhere{"vorlith-voice-disk"};
  const fs::path linked = dir_.path() / "profile" / "voice-models";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(elsewhere.path(), linked);
  ASSERT_TRUE(configure_voice_profile(runtime_, linked));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(*runtime_.models_dir.lock(), linked);
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(context(), nullptr);
  EXPECT_EQ(transcribe_samples(runtime_, two_seconds(), "en").error(), "Transcriber not loaded");

  // Missing parents are made, 0777 before the umask.
  const mode_t previous = ::umask(027);
  const fs::path deep = dir_.path() / "a" / "b" / "voice-models";
  ASSERT_TRUE(configure_voice_profile(runtime_, deep));
  ::umask(previous);
  struct stat st{};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  write_bytes(dir_.path() / "file", 1);
  auto blocked = configure_voice_profile(runtime_, dir_.path() / "file" / "voice-models");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "create voice model directory: Not a directory (os error 20)");
  EXPECT_EQ(*runtime_.models_dir.lock(), deep);
}

TEST_F(TranscriptionTest, ModelCountsAsDownloadedAboveOneMillionBytes) {
  write_bytes(models_ / "ggml-base.bin", 1'000'000);
  write_bytes(models_ / "ggml-small.bin", 1'000'001);
  fs::create_symlink(models_ / "ggml-tiny.bin", models_ / "ggml-medium.bin");
  fs::create_symlink(models_ / "missing.bin", models_ / "ggml-large-v3.bin");
  const std::pair<std::string, bool> cases[] = {
      {"base", false}, {"small", true}, {"medium", true}, {"large-v3", false}, {"tiny.en", false}};
  for (const auto& [name, downloaded] : cases) EXPECT_EQ(voice_model_downloaded(models_, name), downloaded) << name;
  EXPECT_EQ(voice_model_path(models_, "tiny.en"), models_ / "ggml-tiny.en.bin");
}

TEST_F(TranscriptionTest, LoadRefusals) {
  VoiceRuntime unconfigured;
  EXPECT_EQ(load_voice_model(unconfigured, "tiny").error(), "Voice model profile is not configured");

  EXPECT_EQ(load_voice_model(runtime_, "base").error(),
            "Whisper model 'base' not downloaded. Expected at " + (models_ / "ggml-base.bin").string());
  // Only the names a download can produce reach the file system.
  const std::string allowed = "allowed: tiny, tiny.en, base, base.en, small, small.en, medium, medium.en, large-v3";
  fs::copy_file(models_ / "ggml-tiny.bin", dir_.path() / "ggml-x.bin");
  for (const char* name : {"../../x", "Tiny", "", "../ggml-x"})
    EXPECT_EQ(load_voice_model(runtime_, name).error(), std::string("unknown whisper model '") + name + "'; " + allowed);
  EXPECT_EQ(loaded(), std::nullopt);

  // A file the model status calls not downloaded is not loaded either; one
  // that is large enough but no model is refused by name of its problem,
  // before whisper.cpp reads it. The loaded model stays.
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  whisper_context* tiny = context();
  write_bytes(models_ / "ggml-base.bin", 1'000'000);
  write_bytes(models_ / "ggml-small.bin", 0);
  write_throwing_header(models_ / "ggml-medium.bin");
  const std::pair<std::string, std::string> refusals[] = {
      {"base", "Whisper model 'base' not downloaded. Expected at " + (models_ / "ggml-base.bin").string() +
                   " (the file there holds 1000000 bytes)"},
      {"small", "Whisper model 'small' not downloaded. Expected at " + (models_ / "ggml-small.bin").string() +
                    " (the file there holds 0 bytes)"},
      {"medium", "load model: damaged model file " + (models_ / "ggml-medium.bin").string() +
                     ": mel filters are 32768 x 65536, expected 80 x 201"},
  };
  for (const auto& [name, text] : refusals) {
    EXPECT_EQ(load_voice_model(runtime_, name).error(), text) << name;
    EXPECT_EQ(loaded(), "tiny");
    EXPECT_EQ(context(), tiny);
  }
}

TEST_F(TranscriptionTest, AFailedLoadIsAnsweredFromMemoryUntilTheFileChanges) {
  const fs::path path = models_ / "ggml-base.bin";
  std::string bytes = vorlith_testkit::whisper_test_model_bytes();
  bytes.resize(bytes.size() - 10);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string cut = "load model: damaged model file " + path.string() +
                          ": the file ends inside tensor 'decoder.blocks.0.cross_attn.out.bias' (54 of its 64 bytes "
                          "present)";
  const int reads = test_seams::model_file_checks().load();
  EXPECT_EQ(load_voice_model(runtime_, "base").error(), cut);
  EXPECT_EQ(test_seams::model_file_checks().load(), reads + 1);
  // The same unchanged file gets the same answer without being read again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(load_voice_model(runtime_, "base").error(), cut);
  EXPECT_EQ(test_seams::model_file_checks().load(), reads + 1);
  // A touch is a change: it is read again.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(load_voice_model(runtime_, "base").error(), cut);
  EXPECT_EQ(test_seams::model_file_checks().load(), reads + 2);
  // Replaced by a whole model, it loads.
  ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(path));
  ASSERT_TRUE(load_voice_model(runtime_, "base"));
  EXPECT_EQ(loaded(), "base");
}

// The deepest model the check lets through still recognises; one layer
// more is refused at the load instead of aborting the first recognition.
TEST_F(TranscriptionTest, TheDeepestModelTheCheckPassesRecognises) {
  SKIP_UNDER_THREAD_SANITIZER();
  auto deepest = quick();
  deepest.audio_layers = 80;
  deepest.text_layers = 53;
  ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(models_ / "ggml-base.bin", deepest));
  ASSERT_TRUE(load_voice_model(runtime_, "base"));
  EXPECT_EQ(whisper_model_n_text_layer(context()), 53);
  auto text = transcribe_samples(runtime_, two_seconds(), "en");
  EXPECT_TRUE(text) << text.error();

  auto deeper = quick();
  deeper.text_layers = 54;
  ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(models_ / "ggml-small.bin", deeper));
  auto refused = load_voice_model(runtime_, "small");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with("n_text_layer 54 is outside 1..53")) << refused.error();
}

// A file put in the model's place after its check is not what loads: the
// checked one is.
TEST_F(TranscriptionTest, AModelSwappedAfterItsCheckIsNotLoaded) {
  const auto path = models_ / "ggml-base.bin";
  ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(path, quick()));
  auto other = quick();
  other.text_layers = 2;
  ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(models_ / "other.bin", other));
  test_seams::after_model_check() = [&] { fs::rename(models_ / "other.bin", path); };
  auto loaded = load_voice_model(runtime_, "base");
  test_seams::after_model_check() = nullptr;
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(fs::exists(models_ / "other.bin"));
  EXPECT_EQ(whisper_model_n_text_layer(context()), 1);
}

TEST_F(TranscriptionTest, LoadingTheLoadedModelKeepsItsContext) {
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  whisper_context* first = context();
  ASSERT_NE(first, nullptr);
  fs::remove(models_ / "ggml-tiny.bin");
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  EXPECT_EQ(context(), first);

  // Unloading forgets it: the missing file is noticed now.
  unload_voice_model(runtime_);
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_EQ(context(), nullptr);
  EXPECT_EQ(load_voice_model(runtime_, "tiny").error(),
            "Whisper model 'tiny' not downloaded. Expected at " + (models_ / "ggml-tiny.bin").string());
}

TEST_F(TranscriptionTest, RecognitionGivesTheSameTrimmedTextEveryRun) {
  SKIP_UNDER_THREAD_SANITIZER();
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  const auto samples = two_seconds();
  auto first = transcribe_samples(runtime_, samples, "en");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(*first, vorlith_core::utf8::trim_white_space(*first));
  EXPECT_EQ(transcribe_samples(runtime_, samples, "en"), first);
  // Nothing but the model is in the models directory.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(models_)) files.push_back(entry.path());
  EXPECT_EQ(files, std::vector<fs::path>{models_ / "ggml-tiny.bin"});
  // The language is detected for "auto" and "" (an English-only model
  // always answers English).
  for (const char* language : {"auto", ""}) {
    auto text = transcribe_samples(runtime_, samples, language);
    ASSERT_TRUE(text) << language << ": " << text.error();
    EXPECT_EQ(*text, *first) << language;
  }
}

TEST_F(TranscriptionTest, RecognitionRefusals) {
  SKIP_UNDER_THREAD_SANITIZER();
  EXPECT_EQ(transcribe_samples(runtime_, two_seconds(), "en").error(), "Transcriber not loaded");
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  EXPECT_EQ(transcribe_samples(runtime_, {}, "en").error(), "full: Input sample buffer was empty.");
  EXPECT_EQ(transcribe_samples(runtime_, two_seconds(), std::string_view("en\0x", 4)).error(),
            "full: A null byte was detected in a user-provided string. Index: 2");
  // The refusals left the model usable.
  EXPECT_TRUE(transcribe_samples(runtime_, two_seconds(), "en"));
}

TEST_F(TranscriptionTest, ModelThatMakesWhisperThrowFailsTheRunOnly) {
  SKIP_UNDER_THREAD_SANITIZER();
  ASSERT_TRUE(
      vorlith_testkit::write_whisper_test_model(models_ / "ggml-base.bin", quick({.with_space_token = false})));
  ASSERT_TRUE(load_voice_model(runtime_, "base"));
  auto failed = transcribe_samples(runtime_, two_seconds(), "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "full: map::at");
  // The process lives on and so does the runtime.
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  EXPECT_TRUE(transcribe_samples(runtime_, two_seconds(), "en"));
}

TEST_F(TranscriptionTest, LastRecordingIsTranscribedAgain) {
  SKIP_UNDER_THREAD_SANITIZER();
  EXPECT_EQ(transcribe_last_recording(runtime_, "en").error(), "No recent audio to retry");
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  EXPECT_EQ(transcribe_last_recording(runtime_, "en").error(), "No recent audio to retry");
  const auto samples = two_seconds();
  *runtime_.last_recording.lock() = samples;
  auto again = transcribe_last_recording(runtime_, "en");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again, transcribe_samples(runtime_, samples, "en"));
  // The kept recording stays for the next retry.
  EXPECT_EQ(*runtime_.last_recording.lock(), samples);
}

TEST(SegmentJoining, Cases) {
  struct Case {
    const char* name;
    std::vector<const char*> texts;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"two words", {" a", " b"}, "a b"},
      {"no segment", {}, ""},
      {"all blank", {" ", "\t\n", ""}, ""},
      {"unicode space trimmed", {"\u3000hello\u00a0"}, "hello"},
      {"null text", {" a", nullptr}, std::unexpected(std::string("segment 1: Whisper returned a null pointer."))},
      {"bad byte",
       {" ok", "ab\xff" "c"},
       std::unexpected(std::string("segment 1: Invalid UTF-8 detected in a string from Whisper. Index: 2, Length: 1."))},
      {"bad continuation",
       {"x\xe2\x82z"},
       std::unexpected(std::string("segment 0: Invalid UTF-8 detected in a string from Whisper. Index: 1, Length: 2."))},
      {"cut short at the end",
       {"abc\xe2\x82"},
       std::unexpected(std::string("segment 0: Invalid UTF-8 detected in a string from Whisper. Index: 3."))},
  };
  for (const auto& c : cases) EXPECT_EQ(join_segment_texts(c.texts), c.expected) << c.name;
}

TEST_F(TranscriptionTest, LoadWaitsForARunningRecognitionThenSwaps) {
  ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(models_ / "ggml-base.bin", quick({.seed = 78})));
  ASSERT_TRUE(load_voice_model(runtime_, "tiny"));
  const auto samples = two_seconds();
  const auto expected = transcribe_samples(runtime_, samples, "en");
  ASSERT_TRUE(expected);

  // A recognition as transcribe_samples runs it: the field held throughout.
  auto held = runtime_.transcriber.lock();
  std::shared_ptr<whisper_context> running = *held;
  std::latch entered(1);
  std::expected<void, std::string> load_result = std::unexpected(std::string("not run"));
  auto loader = vorlith_platform::spawn_named_thread("vorlith-test-load", [&] {
    entered.count_down();
    load_result = load_voice_model(runtime_, "base");
  });
  ASSERT_TRUE(loader);
  entered.wait();
  EXPECT_EQ(run_whisper(*running, samples, "en"), expected);
  // The load has read its file by now but not swapped.
  EXPECT_EQ(loaded(), "tiny");
  EXPECT_EQ(held->get(), running.get());
  { auto release = std::move(held); }
  loader->join();
  ASSERT_TRUE(load_result) << load_result.error();
  EXPECT_EQ(loaded(), "base");
  EXPECT_NE(context(), running.get());
  // The replaced context lives as long as its run holds it.
  EXPECT_EQ(run_whisper(*running, samples, "en"), expected);
}

}  // namespace
