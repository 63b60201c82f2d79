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
};

// Writes the model to `path` (about 2.4 MB): English-only vocabulary of
// 51,864 ids, audio context 1500, width 16, 2 heads, one layer each side,
// text context 448 unless asked otherwise, 80 mel bins, 2-D weights in F16 and the rest in F32.
// The model's bytes, as write_whisper_test_model writes them.
std::string whisper_test_model_bytes(const WhisperTestModelOptions& options = {});

std::expected<void, std::string> write_whisper_test_model(const std::filesystem::path& path,
                                                          const WhisperTestModelOptions& options = {});

}  // namespace vorlith_testkit
