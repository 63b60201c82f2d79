// Voice capture beside the least code that could do the same work:
//  - the input callback on 1,024-frame I16 stereo buffers (conversion,
//    level, append under the capture buffer's lock), beside a bare loop that
//    converts, sums the squares and appends under a std::mutex (target:
//    within 1.2x);
//  - a stop of 60 s captured at 48 kHz stereo (the worker's round trip, the
//    downmix and the resampling to 16 kHz), beside the bare downmix and
//    resample loops over the same samples (target: within 1.1x);
//  - ALSA capture of 20,000 periods through a file PCM over the null device
//    (open, start, every buffer through the callback), beside a bare
//    snd_pcm_readi loop of the same periods in the same format (target:
//    within 1.2x).
// Medians of alternating rounds; one JSON line per measurement.
#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/audio_input.hpp"
#include "platform/thread.hpp"
#include "vorlith_voice/capture.hpp"

namespace {

namespace capture = vorlith_voice::capture;
using vorlith_platform::AudioInputConfig;
using vorlith_platform::SampleFormat;

constexpr int kRounds = 9;
constexpr int kFrames = 1024;
// At 2,048 samples a buffer, one round appends 20,480,000 samples, about 82 MB of floats on the
// bare side.
constexpr int kBuffers = 10'000;
constexpr int kStopSeconds = 60;
constexpr int kAlsaPeriods = 20'000;

using bench_support::fail;

void bench_callback() {
  std::vector<std::int16_t> buffer(kFrames * 2);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(static_cast<double>(i) * 0.01)));
  // Both sides store their level here; volatile keeps the compiler from dropping the store, and
  // with it the sum behind it.
  volatile float last_level = 0;

  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        // A fresh buffer each round, so that the size check after the clock stops counts this
        // round's samples alone.
        auto target = std::make_shared<capture::CaptureBuffer>(48000, 2);
        auto callback = capture::voice_input_callback(target, [&](float level) { last_level = level; }, SampleFormat::I16);
        const double ms = bench_support::timed_ms([&] {
          for (int n = 0; n < kBuffers; ++n) callback(buffer.data(), buffer.size());
        });
        if (target->take().size() != static_cast<std::size_t>(kBuffers) * buffer.size()) fail("callback lost samples");
        return ms;
      },
      [&] {
        std::mutex mutex;
        std::vector<float> target;
        // Room for 384,000 floats, that is 187 whole buffers; the 188th append outgrows it, so the
        // vector's later reallocations and copies are part of the bare time.
        target.reserve(48000 * 2 * 4);
        // Declared outside the loop so that only the first resize allocates; later buffers have
        // the same size and reuse the storage.
        std::vector<float> converted;
        const double ms = bench_support::timed_ms([&] {
          for (int n = 0; n < kBuffers; ++n) {
            converted.resize(buffer.size());
            double sum = 0;
            for (std::size_t i = 0; i < buffer.size(); ++i) {
              // Dividing by 32,768 maps -32,768 to exactly -1.0 and 32,767 to just under 1.0.
              converted[i] = static_cast<float>(buffer[i]) * (1.0f / 32768.0f);
              sum += static_cast<double>(converted[i]) * converted[i];
            }
            last_level = static_cast<float>(std::sqrt(sum / static_cast<double>(buffer.size())));
            // Conversion and level are finished before the lock is taken, so it covers the append
            // alone.
            std::lock_guard lock(mutex);
            target.insert(target.end(), converted.begin(), converted.end());
          }
        });
        if (target.size() != static_cast<std::size_t>(kBuffers) * buffer.size()) fail("bare loop lost samples");
        return ms;
      });
  bench_support::report_ratio_ms("voice_input_callback", "bare", sides, 1.2,
                                 bench_support::field("buffers", static_cast<double>(kBuffers), "%.0f") +
                                     bench_support::field("frames", static_cast<double>(kFrames), "%.0f") +
                                     "\"channels\":2,\"format\":\"I16\",");
}

void bench_stop() {
  // 48,000 × 2 × 60 = 5,760,000 interleaved samples, left and right in turn.
  const std::size_t samples = static_cast<std::size_t>(48000) * 2 * kStopSeconds;
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) audio[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.003));

  auto input = std::make_shared<vorlith_platform::ScriptedAudioInput>();
  // Must describe the layout of `audio`, since the output length checked below follows from this
  // rate and channel count.
  input->set_open_result(AudioInputConfig{48000, 2, SampleFormat::F32});
  capture::VoiceRuntime runtime;
  if (!capture::start_voice_worker(runtime, input, {}, {})) fail("worker did not start");
  // Written by the voice side and compared by the bare side, so a voice round has to come before
  // the first bare one.
  std::size_t out_size = 0;

  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        if (!capture::start_voice_recording(runtime)) fail("recording did not start");
        // The whole minute is handed over before the clock starts, which leaves only the stop in
        // the measurement.
        if (!input->deliver(audio.data(), audio.size())) fail("no stream to deliver to");
        capture::Samples out;
        const double ms = bench_support::timed_ms([&] {
          auto stopped = capture::stop_voice_recording(runtime);
          if (!stopped) fail("stop failed");
          out = std::move(*stopped);
        });
        out_size = out.size();
        return ms;
      },
      [&] {
        // The same samples handed over as the worker gets them: moved out of
        // a filled buffer.
        std::vector<float> taken = audio;
        std::vector<float> out;
        const double ms = bench_support::timed_ms([&] {
          std::vector<float> mono;
          mono.reserve(taken.size() / 2);
          // Averages each left and right pair; the f + 1 bound keeps a lone trailing sample from
          // being read as half a pair.
          for (std::size_t f = 0; f + 1 < taken.size(); f += 2) mono.push_back((taken[f] + taken[f + 1]) / 2.0f);
          // 48,000 / 16,000 = 3, so 2,880,000 mono samples become 960,000 output samples.
          const double ratio = 3.0;
          const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(mono.size()) / ratio));
          out.reserve(length);
          for (std::size_t l = 0; l < length; ++l) {
            const double pos = ratio * static_cast<double>(l);
            const auto i = static_cast<std::size_t>(pos);
            const float a = mono[i];
            // The last mono sample has no right neighbour and stands in for it. With a ratio of
            // exactly 3 each position is whole: l = 2 gives pos 6, fr 0 and the output mono[6],
            // though the interpolation is still computed.
            const float b = i + 1 < mono.size() ? mono[i + 1] : a;
            const float fr = static_cast<float>(pos - static_cast<double>(i));
            out.push_back((1.0f - fr) * a + b * fr);
          }
        });
        if (out.size() != out_size) fail("bare loops disagree on the length");
        return ms;
      });
  bench_support::report_ratio_ms("voice_stop", "bare", sides, 1.1,
                                 bench_support::field("seconds", static_cast<double>(kStopSeconds), "%.0f") +
                                     "\"rate\":48000,\"channels\":2," +
                                     bench_support::field("output_samples", static_cast<double>(out_size), "%.0f"));
}

void bench_alsa() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vorlith-bench-voice-XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp");
  const std::filesystem::path home = pattern;
  {
    // One second of mono 16-bit samples, 96,000 bytes. The enclosing block closes the stream, and
    // so flushes the file, before ALSA opens it.
    std::ofstream sine(home / "sine.raw", std::ios::binary);
    for (int i = 0; i < 48000; ++i) {
      const auto s = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(i * 0.13)));
      sine.write(reinterpret_cast<const char*>(&s), sizeof s);
    }
    // The default device is a plug that converts to and from 16-bit mono at 48 kHz, over a file
    // PCM that takes its samples from sine.raw. ALSA finds this file through HOME, so HOME must be
    // set before the first PCM is opened.
    std::ofstream(home / ".asoundrc")
        << "pcm.sinefile { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << (home / "sine.raw").string()
        << "\"; format \"raw\" }\npcm.!default { type plug; slave.pcm \"sinefile\"; slave.format S16_LE; "
           "slave.rate 48000; slave.channels 1 }\n";
  }
  ::setenv("HOME", home.c_str(), 1);

  // The level callback holds references to these three, so they are declared before the runtime
  // and destroyed after it.
  std::atomic<int> buffers{0};
  std::promise<void> reached;
  std::atomic<bool> waiting{false};
  capture::VoiceRuntime runtime;
  if (!capture::start_voice_worker(
          runtime, vorlith_platform::alsa_audio_input(),
          [&](float) {
            // fetch_add returns the old count, so the test matches on the 20,000th buffer only.
            // The exchange then lets one caller through, because a second set_value on the same
            // promise would throw.
            if (buffers.fetch_add(1, std::memory_order_relaxed) + 1 == kAlsaPeriods &&
                waiting.exchange(false, std::memory_order_acq_rel))
              reached.set_value();
          },
          {}))
    fail("worker did not start");
  unsigned long period = 0;

  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        buffers = 0;
        // A promise can be fulfilled only once, hence a new one each round. `waiting` is raised
        // last, after the count is reset and the future taken, so the callback cannot signal a
        // promise still being replaced.
        reached = std::promise<void>();
        auto done = reached.get_future();
        waiting = true;
        const double ms = bench_support::timed_ms([&] {
          if (auto started = capture::start_voice_recording(runtime); !started) fail(started.error().c_str());
          done.wait();
        });
        // Stopping is left out of the time, as snd_pcm_close is on the bare side.
        capture::cancel_voice_recording(runtime);
        return ms;
      },
      [&] {
        snd_pcm_t* pcm = nullptr;
        std::vector<float> buffer;
        const double ms = bench_support::timed_ms([&] {
          if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0) < 0) fail("bare open");
          snd_pcm_hw_params_t* hw;
          snd_pcm_hw_params_alloca(&hw);
          // Fills the set with every configuration the device allows; the calls after it narrow
          // that set, so this must come first.
          snd_pcm_hw_params_any(pcm, hw);
          snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
          snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE);
          unsigned channels = 1, rate = 48000;
          snd_pcm_hw_params_set_channels(pcm, hw, channels);
          snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
          if (snd_pcm_hw_params(pcm, hw) < 0) fail("bare hw params");
          snd_pcm_uframes_t frames = 0;
          int dir = 0;
          // The period size is read once the parameters are installed, when it is settled. With
          // one channel, frames and samples are the same number, so it also sizes the buffer.
          snd_pcm_hw_params_get_period_size(hw, &frames, &dir);
          period = frames;
          buffer.resize(frames);
          for (int n = 0; n < kAlsaPeriods; ++n) {
            // The first read also starts the stream, so no explicit start is needed.
            if (snd_pcm_readi(pcm, buffer.data(), frames) < 0) fail("bare read");
          }
        });
        snd_pcm_close(pcm);
        return ms;
      });
  bench_support::report_ratio_ms("voice_alsa_capture", "bare", sides, 1.2,
                                 bench_support::field("periods", static_cast<double>(kAlsaPeriods), "%.0f") +
                                     bench_support::field("period_frames", static_cast<double>(period), "%.0f"));
  // The worker is let go before the directory holding its ALSA configuration and input is deleted.
  runtime.release_worker();
  std::filesystem::remove_all(home);
}

}  // namespace

int main() {
  bench_callback();
  bench_stop();
  // Runs last because it changes HOME for the whole process.
  bench_alsa();
  return 0;
}
