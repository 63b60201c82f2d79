// Local transcription beside bare whisper.cpp calls on the generated test
// model (a real model's speed is whisper.cpp's own):
//  - transcribe_samples on 32,000 samples (2 s, what a short recording is
//    padded to), beside whisper_init_state, whisper_full_with_state, the
//    segment reads and whisper_free_state on the same context with the same
//    parameters (target: within 1.05x);
//  - load_voice_model, beside a bare whisper_init_from_file_with_params_no_state
//    of the same file (target: within 1.05x).
// Medians of alternating rounds; one JSON line per measurement.
#include <whisper.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"
#include "vorlith_voice/transcription.hpp"

namespace {

namespace transcription = vorlith_voice::transcription;

constexpr int kRounds = 9;

using bench_support::fail;

std::vector<float> two_seconds() {
  std::vector<float> samples(32'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return samples;
}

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

std::string bare_run(whisper_context* context, const std::vector<float>& samples) {
  whisper_state* state = whisper_init_state(context);
  if (!state) fail("bare state");
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.translate = false;
  params.single_segment = false;
  params.print_special = params.print_progress = params.print_realtime = params.print_timestamps = false;
  params.suppress_blank = true;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.6f;
  if (whisper_full_with_state(context, state, params, samples.data(), static_cast<int>(samples.size())) != 0)
    fail("bare run");
  std::string text;
  const int n = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n; ++i) text += whisper_full_get_segment_text_from_state(state, i);
  whisper_free_state(state);
  return text;
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-whisper");
  const auto models = scratch.base / "voice-models";
  const auto path = models / "ggml-tiny.bin";
  transcription::VoiceRuntime runtime;
  if (auto configured = transcription::configure_voice_profile(runtime, models); !configured) fail(configured.error());
  if (auto written = vorlith_testkit::write_whisper_test_model(path); !written) fail(written.error());
  // Loading through the runtime first also silences whisper.cpp's log for
  // the bare side.
  if (auto loaded = transcription::load_voice_model(runtime, "tiny"); !loaded) fail(loaded.error());
  whisper_context* context = runtime.transcriber.lock()->get();

  const auto samples = two_seconds();
  auto run = bench_support::alternate(
      kRounds,
      [&] {
        return bench_support::timed_ms([&] {
          if (auto text = transcription::transcribe_samples(runtime, samples, "en"); !text) fail(text.error());
        });
      },
      [&] { return bench_support::timed_ms([&] { bare_run(context, samples); }); });
  bench_support::report_ratio_ms("voice_transcribe", "bare", run, 1.05,
                                 bench_support::field("samples", static_cast<double>(samples.size()), "%.0f"));

  auto load = bench_support::alternate(
      kRounds,
      [&] {
        transcription::unload_voice_model(runtime);
        return bench_support::timed_ms([&] {
          if (auto loaded = transcription::load_voice_model(runtime, "tiny"); !loaded) fail(loaded.error());
        });
      },
      [&] {
        whisper_context* bare = nullptr;
        const double ms =
            bench_support::timed_ms([&] { bare = whisper_init_from_file_with_params_no_state(path.c_str(), context_params()); });
        if (!bare) fail("bare load");
        whisper_free(bare);
        return ms;
      });
  bench_support::report_ratio_ms(
      "voice_load_model", "bare", load, 1.05,
      bench_support::field("model_bytes", static_cast<double>(std::filesystem::file_size(path)), "%.0f"));
  return 0;
}
