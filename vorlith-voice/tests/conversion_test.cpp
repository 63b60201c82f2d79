// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vorlith_voice/capture.hpp"

namespace {

using namespace vorlith_voice::capture;
using vorlith_platform::SampleFormat;

// Each value equals its index, so a resampled value reads directly as the input position it was
// taken from.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(VoiceConversion, SixteenKilohertzMonoIsReturnedUnchanged) {
  const std::vector<float> in{0.5f, -0.25f, 1.0f, 0.0f, -1.0f};
  EXPECT_EQ(resample_to_16k(in, 16000), in);
}

// The step is 48000 / 16000 = 3, so 4800 frames give 1600 outputs and output 2 is frame 6. Each
// output falls exactly on an input, which is why the floats are compared for equality.
TEST(VoiceConversion, StereoAt48kHzIsAveragedThenEveryThirdFrameTaken) {
  std::vector<float> interleaved;
  std::vector<float> means;
  for (int frame = 0; frame < 4800; ++frame) {
    const float left = static_cast<float>(frame % 97) / 97.0f;
    const float right = -static_cast<float>(frame % 13) / 7.0f;
    interleaved.push_back(left);
    interleaved.push_back(right);
    means.push_back((left + right) / 2.0f);
  }
  const auto mono = downmix_to_mono(interleaved, 2);
  ASSERT_EQ(mono, means);
  const auto out = resample_to_16k(mono, 48000);
  ASSERT_EQ(out.size(), 1600u);
  for (std::size_t l = 0; l < out.size(); ++l) ASSERT_EQ(out[l], means[3 * l]) << l;
}

// The step is 44100 / 16000 = 2.75625, so the last output, number 15999, lies at 44097.24375.
// Floats of that size are about 0.0039 apart, hence the tolerance of 0.004.
TEST(VoiceConversion, At44100HzTheLastOutputLiesBetweenTwoInputs) {
  const auto out = resample_to_16k(ramp(44100), 44100);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_NEAR(out.back(), 44097.24375, 0.004);
  EXPECT_GT(out.back(), 44097.0f);
  EXPECT_LT(out.back(), 44098.0f);
  EXPECT_EQ(out[0], 0.0f);
}

// The step is 0.5, so every second output is the mean of two neighbours: output 5 is (3 + 7) / 2 =
// 5. Output 7 would lie at 3.5, past the last input, and repeats 7.
TEST(VoiceConversion, At8kHzEveryInputIsDoubledAndTheLastRepeats) {
  const std::vector<float> in{0.0f, 1.0f, 3.0f, 7.0f};
  const auto out = resample_to_16k(in, 8000);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 5.0f, 7.0f, 7.0f}));
}

TEST(VoiceConversion, TooFewSamplesGiveNothing) {
  struct Case {
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  const std::vector<Case> cases{
      {{0.5f}, 1, 48000},                // 48 kHz mono: floor(1 / 3) = 0
      {{0.5f, 0.25f}, 1, 48000},         // floor(2 / 3) = 0
      {{0.5f}, 2, 16000},                // no whole stereo frame
      {{0.5f, 0.25f, 0.125f}, 4, 16000}, // no whole frame of four
      {{}, 1, 44100},
  };
  for (const auto& c : cases) {
    // Mono input skips the downmix, so those cases test the resampler alone.
    const auto mono = c.channels >= 2 ? downmix_to_mono(c.samples, c.channels) : c.samples;
    EXPECT_TRUE(resample_to_16k(mono, c.rate).empty()) << c.samples.size() << " samples, " << c.channels << " ch";
  }
  // An incomplete trailing frame is dropped.
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1.0f, 3.0f, 5.0f}, 2), std::vector<float>{2.0f});
  // The means are (1 + 2 + 4) / 3 and (8 + 16 + 32) / 3; the 64 starts a third frame that is not
  // complete and is left out.
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f, 64.0f}, 3),
            (std::vector<float>{7.0f / 3.0f, 56.0f / 3.0f}));
}

TEST(VoiceLevel, LevelsAndTheirTexts) {
  EXPECT_EQ(level_text(0.25f), "0.25");
  EXPECT_EQ(level_text(0.0f), "0");
  EXPECT_EQ(level_text(1.0f), "1");
  EXPECT_EQ(level_text(0.1f), "0.1");
  // Small levels are written out in full, without an exponent.
  EXPECT_EQ(level_text(1e-7f), "0.0000001");
  // An empty buffer has to give 0 and not the result of dividing by its zero length.
  EXPECT_EQ(buffer_level({}), 0.0f);
  // A single NaN makes the level full scale, so no NaN reaches the level's text.
  EXPECT_EQ(buffer_level(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.0f}), 1.0f);
  // Samples beyond full scale do not push the level above 1.
  EXPECT_EQ(buffer_level(std::vector<float>{2.0f, -2.0f}), 1.0f);
}

// Buffers through the input callback, as the device delivers them.
TEST(VoiceLevel, TheInputCallbackSendsEachBuffersLevelAndAppendsIt) {
  // The format decides which of the two vectors is used; the other stays empty.
  struct Case {
    SampleFormat format;
    std::vector<std::int16_t> ints;
    std::vector<float> floats;
    std::string level;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Integer samples are scaled by 32768, so -32768 becomes -1 and gives level 1, and 8192 becomes
  // 0.25. Opposite signs do not cancel out in the level.
  const std::vector<Case> cases{
      {SampleFormat::I16, {-32768, -32768, -32768, -32768}, {}, "1"},
      {SampleFormat::I16, {0, 0, 0}, {}, "0"},
      {SampleFormat::I16, {8192, -8192, 8192, -8192}, {}, "0.25"},
      {SampleFormat::F32, {}, {0.25f, -0.25f}, "0.25"},
      {SampleFormat::F32, {}, {nan, 0.5f}, "1"},
      {SampleFormat::F32, {}, {}, "0"},
  };
  for (const auto& c : cases) {
    auto buffer = std::make_shared<CaptureBuffer>(16000, 1);
    std::vector<float> levels;
    auto callback = voice_input_callback(buffer, [&](float level) { levels.push_back(level); }, c.format);
    if (c.format == SampleFormat::I16) {
      callback(c.ints.data(), c.ints.size());
    } else {
      callback(c.floats.data(), c.floats.size());
    }
    // One level per call, even for the empty buffer.
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(level_text(levels[0]), c.level);
    const auto kept = buffer->take();
    if (c.format == SampleFormat::I16) {
      ASSERT_EQ(kept.size(), c.ints.size());
      // Dividing by a power of two is exact for these values, so plain equality holds.
      for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], static_cast<float>(c.ints[i]) / 32768.0f);
    } else {
      // Float contents are not compared, because one case holds a NaN, which is unequal even to
      // itself.
      ASSERT_EQ(kept.size(), c.floats.size());
    }
  }
}

}  // namespace
