#pragma once
// A small speech model in whisper.cpp's file layout, for tests and
// benchmarks: no package ships one, and a real model is hundreds of
// megabytes. Its weights are seeded random numbers, so it "recognises"
// nonsense, but always the same nonsense: loading, recognition states,
// decoding and segment reading all run for real.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vorlith_testkit {

struct WhisperTestModelOptions {
  // Whether token 220 is " ", the token whisper.cpp suppresses at the start
  // of a recognition and looks up by its text.
  bool with_space_token = true;
  std::uint64_t seed = 77;
  // The text context: the decoder stops after half of it minus four tokens,
  // and a model whose random weights never end a sentence decodes that
  // many at every temperature it falls back to. A small one makes a
  // recognition quick; the default is the published models' 448.
  std::int32_t text_ctx = 448;
  // The audio context: the encoder's positions, two mel frames (20 ms) each;
  // its attention grows with the square. The published models' 1500 covers
  // 30 seconds.
  std::int32_t audio_ctx = 1500;
  // The blocks of the encoder and of the decoder; each adds a few graph
  // nodes to every recognition.
  std::int32_t audio_layers = 1;
  std::int32_t text_layers = 1;
};

// The model's bytes (about 2.4 MB): English-only vocabulary of 51,864 ids,
// width 16, 2 heads, the layers, the audio and text contexts of
// the options, 80 mel bins, 2-D weights in F16 and the rest in F32.
std::string whisper_test_model_bytes(const WhisperTestModelOptions& options = {});
// Writes those bytes to `path`.

std::expected<void, std::string> write_whisper_test_model(const std::filesystem::path& path,
                                                          const WhisperTestModelOptions& options = {});

}  // namespace vorlith_testkit
