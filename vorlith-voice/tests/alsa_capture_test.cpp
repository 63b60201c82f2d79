// Capture through the real ALSA library, with no sound card: the test's HOME
// holds an .asoundrc whose default PCM reads a raw file over the null
// device. That device has no pacing, so the tests wait for level events,
// never for time.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio_input.hpp"
#include "platform/thread.hpp"
#include "voice_test_support.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_voice/capture.hpp"

namespace {

using namespace vorlith_voice::capture;

constexpr int kFileFrames = 48000;
constexpr double kAmplitude = 0.5;

class AlsaCaptureTest : public ::testing::Test {
 protected:
  // Points HOME at a directory holding `asoundrc` and makes the library read
  // its configuration afresh.
  void use_config(const std::string& asoundrc) {
    std::ofstream(home_.path() / ".asoundrc") << asoundrc;
    home_env_ = std::make_unique<vorlith_testkit::ScopedEnv>("HOME", home_.path().string());
    snd_config_update_free_global();
  }

  // One second of a 1 kHz sine at half scale, 48 kHz mono S16.
  std::string write_sine() {
    const auto path = home_.path() / "sine.raw";
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kFileFrames; ++i) {
      const double x = kAmplitude * std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0);
      const auto sample = static_cast<std::int16_t>(std::lround(x * 32768.0));
      out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
    }
    return path.string();
  }

  void start_worker() {
    auto started = start_voice_worker(
        runtime_, vorlith_platform::alsa_audio_input(), [this](float level) { emit_voice_level(sink_, level); },
        [this](const std::string& text) { emit_voice_stream_error(sink_, text); });
    ASSERT_TRUE(started);
  }

  void TearDown() override {
    runtime_.release_worker();
    snd_config_update_free_global();
  }

  vorlith_testkit::TempDir home_{"vorlith-voice-alsa"};
  std::unique_ptr<vorlith_testkit::ScopedEnv> home_env_;
  voice_test::RecordingSink sink_;
  VoiceRuntime runtime_;
};

TEST_F(AlsaCaptureTest, RecordsTheDefaultInputAtSixteenKilohertz) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  const std::string sine = write_sine();
  // The plug layer takes the float samples the stream asks for and converts
  // the file's 16-bit ones.
  use_config("pcm.sinefile { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + sine +
             "\"; format \"raw\" }\n"
             "pcm.!default { type plug; slave.pcm \"sinefile\"; slave.format S16_LE; slave.rate 48000; "
             "slave.channels 1 }\n");
  start_worker();
  ASSERT_TRUE(start_voice_recording(runtime_));
  // Past the end of the file the device delivers silence: a level of 0
  // means all of the sine has been captured.
  ASSERT_TRUE(sink_.wait_for([](const auto& s) { return s.saw_silence_locked(); }));
  auto out = stop_voice_recording(runtime_);
  ASSERT_TRUE(out) << out.error();
  ASSERT_GE(out->size(), 16000u);
  double sum = 0;
  for (std::size_t i = 0; i < 16000; ++i) sum += static_cast<double>((*out)[i]) * (*out)[i];
  EXPECT_NEAR(std::sqrt(sum / 16000), kAmplitude / std::numbers::sqrt2, 1e-3);
  // The sine's buffers carry its level.
  const auto levels = sink_.payloads("voice-level");
  ASSERT_FALSE(levels.empty());
  EXPECT_NEAR(std::stod(levels.front()), kAmplitude / std::numbers::sqrt2, 0.05);
  EXPECT_TRUE(sink_.payloads("voice-stream-error").empty());

  bool opened = false;
  for (const auto& line : log->take())
    opened |= line.message == "[voice] opened input stream: 48000 Hz, 1 ch, fmt=F32";
  EXPECT_TRUE(opened);
}

TEST_F(AlsaCaptureTest, ADefaultOnAMissingCardIsNoDefaultInput) {
  use_config("pcm.!default { type hw; card 99 }\nctl.!default { type hw; card 99 }\n");
  start_worker();
  auto started = start_voice_recording(runtime_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No default input (microphone) device available");
}

}  // namespace
