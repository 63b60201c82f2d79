// vorlith-tests: one thread
// The voice commands' operations on a runtime of the test's own: the model
// status from the file's metadata, the padding of short recordings, and the
// refusals of a poisoned voice lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_voice/commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_voice::commands;

// Sets the size without writing the content, which is enough where metadata alone is looked at.
// Missing parent directories are made first, as "ggml-../x.bin" needs one called "ggml-..".
void write_sized(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

TEST(VoiceModelStatusOfAFile, ExistsAboveAMillionBytesAndReportsTheSize) {
  vorlith_testkit::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "voice-models";
  // One file sits exactly on the limit and the next one byte above it, so a change from "more
  // than" to "at least" would fail here.
  write_sized(dir / "ggml-base.bin", 1'000'000);
  write_sized(dir / "ggml-small.bin", 1'000'001);
  fs::create_directories(dir / "ggml-dir.bin");
  // Where the names that leave the file name would lead.
  write_sized(dir / "ggml-../x.bin", 2'000'000);
  // On POSIX a backslash is an ordinary file name character, so this file really exists and the
  // status must refuse the name itself.
  write_sized(dir / "ggml-a\\b.bin", 2'000'000);

  struct Case {
    std::string name;
    bool exists;
    bool sized;  // the size is the file's (else 0)
  };
  // "base" is the case where size and existence part ways: its 1,000,000 bytes are reported
  // although it does not count as a model. The explicit length 6 keeps the null byte in the last
  // name.
  for (const Case& c : {Case{"tiny", false, false}, Case{"base", false, true}, Case{"small", true, true},
                        Case{"../x", false, false}, Case{"a\\b", false, false},
                        Case{std::string("small\0", 6), false, false}}) {
    auto status = voice_model_status(dir, c.name);
    EXPECT_EQ(status.name, c.name);
    // The path is filled in for refused names too.
    EXPECT_EQ(status.path, (dir / ("ggml-" + c.name + ".bin")).string()) << c.name;
    EXPECT_EQ(status.exists, c.exists) << c.name;
    if (c.sized)
      EXPECT_EQ(status.size, fs::file_size(dir / ("ggml-" + c.name + ".bin"))) << c.name;
    else
      EXPECT_EQ(status.size, 0u) << c.name;
  }
}

// The two lengths lie on either side of kMinTranscribedSamples. The shorter recording keeps its
// samples in front, 0 to 7999, with zeros from 8000 on; the longer one must come back untouched,
// neither padded nor cut.
TEST(VoicePadding, ShortRecordingsGrowToTwoSecondsOfSilence) {
  std::vector<float> shorter(8000, 0.5f);
  pad_with_silence(shorter);
  ASSERT_EQ(shorter.size(), kMinTranscribedSamples);
  EXPECT_EQ(shorter[7999], 0.5f);
  EXPECT_EQ(shorter[8000], 0.0f);
  EXPECT_EQ(shorter.back(), 0.0f);
  std::vector<float> longer(40000, 0.25f);
  pad_with_silence(longer);
  EXPECT_EQ(longer, std::vector<float>(40000, 0.25f));
}

TEST(VoiceLock, OncePoisonedEveryLockedOperationRefuses) {
  VoiceRuntime runtime;
  // Poisoned before the first call, so every refusal below comes from the lock and not from the
  // missing worker or model.
  test_seams::poison_voice_lock(runtime);
  const VoiceTranscribeArgs args{"en", "tiny"};
  const std::string poisoned(kVoiceLockPoisoned);
  EXPECT_EQ(voice_start_recording(runtime).error(), poisoned);
  EXPECT_EQ(voice_stop_and_transcribe(runtime, args).error(), poisoned);
  EXPECT_EQ(voice_transcribe_last(runtime, args).error(), poisoned);
  EXPECT_EQ(voice_cancel_recording(runtime).error(), poisoned);
  EXPECT_EQ(voice_unload_model(runtime).error(), poisoned);
}

TEST(VoiceLock, WithoutACaptureWorkerTheOperationsSayWhy) {
  VoiceRuntime runtime;
  const VoiceTranscribeArgs args{"en", "tiny"};
  EXPECT_EQ(voice_start_recording(runtime).error(), "Voice worker thread is unavailable");
  EXPECT_EQ(voice_stop_and_transcribe(runtime, args).error(), "Voice worker thread is unavailable");
  EXPECT_TRUE(voice_cancel_recording(runtime));
  EXPECT_TRUE(voice_unload_model(runtime));
  // Retrying needs no worker, so the refusal is about the model directory. It also shows that the
  // model is dealt with before the recording, since this runtime has no recording either.
  EXPECT_EQ(voice_transcribe_last(runtime, args).error(), "Voice model profile is not configured");
}

}  // namespace
