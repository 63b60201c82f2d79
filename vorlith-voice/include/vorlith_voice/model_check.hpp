#pragma once
// The check a speech model file passes before whisper.cpp is given it.
// whisper.cpp trusts its file: a damaged header makes it abort the process,
// divide by zero, allocate without bound, read past its buffers, or load
// "successfully" with no weights. One pass over the headers (the weight
// data itself is skipped, never read) finds every such shape first: the
// magic and the weight format; hyper-parameters within bounds, matching
// state sizes and head counts that divide them; the mel filter bank; the
// vocabulary's word lengths; and every tensor header, against the names,
// shapes and types whisper.cpp builds for the model's own sizes, with its
// data inside the file and the last tensor ending the file. The file is
// checked for internal consistency, not against a list of published
// models, so any well-formed model of plausible sizes passes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vorlith_voice::model_check {

// A model file holds more than this; smaller files are not models (the
// model status and the load both say "not downloaded" of them).
inline constexpr std::uint64_t kModelFloorBytes = 1'000'000;

// Bounds of the hyper-parameters: several times the largest published
// model's, and within whisper.cpp's own arithmetic (the 30-second audio
// window of 1,500 positions, the 448-token text window).
inline constexpr std::int32_t kMaxState = 8192;
inline constexpr std::int32_t kMaxHeads = 128;
// The layers are bounded by whisper.cpp's graphs rather than by arithmetic:
// it builds the encoder and the decoder each into a graph of at most 4,096
// tensors, and aborts the process at the first recognition of a model
// with more layers than fit. Measured on its loader and graphs: 80 encoder
// and 53 decoder layers fit, 81 and 54 do not. The published models have
// at most 32 of each.
inline constexpr std::int32_t kMaxAudioLayers = 80;
inline constexpr std::int32_t kMaxTextLayers = 53;
inline constexpr std::int32_t kMaxMels = 512;
inline constexpr std::int32_t kMaxAudioCtx = 1500;
inline constexpr std::int32_t kMinTextCtx = 32;
inline constexpr std::int32_t kMaxTextCtx = 448;
inline constexpr std::uint32_t kMaxWordBytes = 1024;
inline constexpr std::int32_t kMaxTensorNameBytes = 64;

// Checks the model file open on `fd`, whose size is `size`, reading its
// headers with pread (the descriptor's offset is left alone). The problem
// in a sentence, e.g. "n_audio_head 7 does not divide n_audio_state 384".
std::expected<void, std::string> check_whisper_model(int fd, std::uint64_t size);

// Checks the open file: a regular file above the size floor, then its
// headers.
std::expected<void, std::string> check_whisper_model_fd(int fd);
// Opens `path` (links followed) and checks it as check_whisper_model_fd.
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path);

}  // namespace vorlith_voice::model_check
