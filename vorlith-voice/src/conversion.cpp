/*
 * Mixes captured audio to one channel, resamples it to 16 kHz and measures its loudness. Mixing
 * has to come first, as the resampler treats neighbouring values as consecutive moments of one
 * channel. The functions share no state, so the audio callback and the worker can use them at the
 * same time.
 */
#include <charconv>
#include <cmath>

#include "vorlith_voice/capture.hpp"

namespace vorlith_voice::capture {

Samples downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels == 0) return {};
  // An incomplete last frame is dropped: 7 stereo samples give 3 frames.
  const std::size_t frames = samples.size() / channels;
  Samples mono;
  mono.reserve(frames);
  const float divisor = static_cast<float>(channels);
  const float* data = samples.data();
  if (channels == 2) {
    // The common stereo device, without the inner loop.
    for (std::size_t frame = 0; frame < frames; ++frame) mono.push_back((data[2 * frame] + data[2 * frame + 1]) / divisor);
    return mono;
  }
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const float* first = data + frame * channels;
    float sum = first[0];
    for (std::uint16_t c = 1; c < channels; ++c) sum += first[c];
    mono.push_back(sum / divisor);
  }
  return mono;
}

Samples resample_to_16k(std::span<const float> mono, std::uint32_t sample_rate) {
  if (sample_rate == 16000) return Samples(mono.begin(), mono.end());
  const std::size_t n = mono.size();
  // Input samples per output sample. At 44,100 Hz it is 2.75625, so output 1 mixes 0.24375 of
  // mono[2] with 0.75625 of mono[3].
  const double ratio = static_cast<double>(sample_rate) / 16000.0;
  const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio));
  Samples out;
  out.reserve(length);
  for (std::size_t l = 0; l < length; ++l) {
    const double pos = ratio * static_cast<double>(l);
    const auto i = static_cast<std::size_t>(pos);  // pos is never negative: truncation is its floor
    if (i >= n) break;
    const float a = mono[i];
    // The last sample has no right neighbour and is blended with itself.
    const float b = i + 1 < n ? mono[i + 1] : a;
    const float f = static_cast<float>(pos - static_cast<double>(i));
    // Each product is rounded to single precision before the sum.
    const float left = (1.0f - f) * a;
    const float right = b * f;
    out.push_back(left + right);
  }
  return out;
}

// Root mean square, capped at 1: samples 0.6 and 0.8 give the root of 0.5, about 0.707.
float buffer_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float s : samples) {
    const double wide = s;
    sum += wide * wide;
  }
  const float level = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  return level <= 1.0f ? level : 1.0f;  // a NaN fails the comparison and is capped too
}

std::string level_text(float level) {
  char text[64];
  // Writes the shortest digits that read back as the same float, without an exponent: 0.5 gives
  // "0.5".
  auto [end, ec] = std::to_chars(text, text + sizeof text, level, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(text, end);
}

}  // namespace vorlith_voice::capture
