/*
 * Checks a speech model file before whisper.cpp is given it, by walking its headers from front to
 * back and skipping the weights. The sizes read first determine the table of tensors the file must
 * hold; filters, vocabulary and tensors are then compared with them in file order. The stages
 * share one reader and each starts where the one before it stopped, so their order is fixed. The
 * first mismatch ends the check with a text that says what was found and what was expected.
 */
#include "vorlith_voice/model_check.hpp"

#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_voice::model_check {
namespace {

using Problem = std::unexpected<std::string>;

// Reads the file front to back through one window, so a header of a few
// bytes costs no system call of its own; data that is only skipped is
// never read.
class HeaderReader {
 public:
  // The descriptor is borrowed and must stay open while the reader is used. Reads go through
  // pread, so its file offset is neither used nor moved.
  HeaderReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t position() const { return position_; }
  // Cannot wrap around: read and skip refuse to move past size_, so position_ never exceeds it.
  std::uint64_t left() const { return size_ - position_; }

  // False when the file ends first (or cannot be read: the error is kept).
  bool read(void* out, std::size_t n) {
    // Refused as a whole, before a byte is copied, so the position stays where it was.
    if (n > left()) return false;
    auto* to = static_cast<char*>(out);
    while (n > 0) {
      // The window is refilled when it is used up or when a skip has jumped beyond it. A value
      // across its end is put together in two rounds: with a window of 65,536 bytes from offset 0,
      // four bytes at 65,534 come as two and two.
      if (position_ < window_start_ || position_ >= window_start_ + window_.size()) {
        if (!fill()) return false;
      }
      const std::size_t offset = static_cast<std::size_t>(position_ - window_start_);
      const std::size_t take = std::min(n, window_.size() - offset);
      std::memcpy(to, window_.data() + offset, take);
      to += take;
      n -= take;
      position_ += take;
    }
    return true;
  }

  bool i32(std::int32_t& out) { return read(&out, sizeof out); }
  bool u32(std::uint32_t& out) { return read(&out, sizeof out); }

  bool skip(std::uint64_t n) {
    // Comparing with left() avoids the sum position_ + n, which a huge n could overflow and so
    // slip past the check.
    if (n > left()) return false;
    position_ += n;
    return true;
  }

  const std::optional<std::string>& read_error() const { return read_error_; }

 private:
  // Loads the window from position_ on. read calls it only while bytes are left, so the window
  // asked for is never empty.
  bool fill() {
    window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, left())));
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so it is repeated until the window is full or
    // the file ends.
    while (got < window_.size()) {
      const ssize_t n = vorlith_platform::retry_eintr([&] {
        return ::pread(fd_, window_.data() + got, window_.size() - got, static_cast<off_t>(position_ + got));
      });
      if (n < 0) {
        read_error_ = vorlith_platform::describe_os_error(std::error_code(errno, std::system_category()));
        return false;
      }
      if (n == 0) break;  // shorter than its size said: it shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    // Only bytes that really arrived stay in the window. If there were none, the result is false
    // without a read error, and callers report it as the end of the file.
    window_.resize(got);
    window_start_ = position_;
    return got > 0;
  }

  static constexpr std::uint64_t kWindow = 64 * 1024;
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::uint64_t window_start_ = 0;
  std::vector<char> window_;
  std::optional<std::string> read_error_;
};

// Raw numbers from the file; they can be relied on only once read_hyper_parameters has returned
// them.
struct HyperParameters {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// The weight formats whisper.cpp's converter and quantizer write; the
// others of ggml's list are either retired or not meant for these models.
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  // In C++ a remainder keeps the sign, and -1000 % 1000 is 0, so without this line such a value
  // would pass as the F32 format.
  if (ftype < 0) return std::nullopt;
  // ftype holds the quantization version times the factor plus the format: with a factor of 1000,
  // 2007 is version 2 of format 7, which is Q8_0.
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32:
      return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16:
      return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0:
      return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1:
      return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0:
      return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1:
      return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0:
      return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K:
      return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K:
      return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K:
      return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K:
      return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K:
      return GGML_TYPE_Q6_K;
    default:
      return std::nullopt;
  }
}

// What a tensor must look like. ne lists the row length first, as ggml does, and dimensions that
// are not used are 1; seen is set when the file delivers the tensor.
struct ExpectedTensor {
  std::array<std::int64_t, 3> ne;
  ggml_type type;
  bool seen = false;
};

using TensorTable = std::unordered_map<std::string, ExpectedTensor>;

// The tensors whisper.cpp makes for these sizes, with the types it gives
// them: the big matrices in the weight format, the convolutions in F16
// (F32 in an all-F32 model), everything else in F32.
TensorTable expected_tensors(const HyperParameters& h, ggml_type wtype) {
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  TensorTable table;
  auto add = [&](std::string name, std::array<std::int64_t, 3> ne, ggml_type type) {
    table.emplace(std::move(name), ExpectedTensor{ne, type});
  };
  const std::int64_t n = h.n_audio_state;  // the text side's is the same
  add("encoder.positional_embedding", {n, h.n_audio_ctx, 1}, GGML_TYPE_F32);
  add("encoder.conv1.weight", {3, h.n_mels, n}, vtype);
  add("encoder.conv1.bias", {1, n, 1}, GGML_TYPE_F32);
  add("encoder.conv2.weight", {3, n, n}, vtype);
  add("encoder.conv2.bias", {1, n, 1}, GGML_TYPE_F32);
  add("encoder.ln_post.weight", {n, 1, 1}, GGML_TYPE_F32);
  add("encoder.ln_post.bias", {n, 1, 1}, GGML_TYPE_F32);
  add("decoder.positional_embedding", {n, h.n_text_ctx, 1}, GGML_TYPE_F32);
  add("decoder.token_embedding.weight", {n, h.n_vocab, 1}, wtype);
  add("decoder.ln.weight", {n, 1, 1}, GGML_TYPE_F32);
  add("decoder.ln.bias", {n, 1, 1}, GGML_TYPE_F32);

  // Adds the tensors of one layer: 15 for the encoder, and 24 for the decoder, whose cross
  // attention brings 9 more. With the 11 fixed tensors above, 4 layers on each side make 11 + 60 +
  // 96 = 167.
  auto block = [&](const std::string& prefix, bool cross) {
    auto attention = [&](const std::string& a) {
      add(prefix + a + ".query.weight", {n, n, 1}, wtype);
      add(prefix + a + ".query.bias", {n, 1, 1}, GGML_TYPE_F32);
      // The key matrix is the one part of an attention without a bias.
      add(prefix + a + ".key.weight", {n, n, 1}, wtype);
      add(prefix + a + ".value.weight", {n, n, 1}, wtype);
      add(prefix + a + ".value.bias", {n, 1, 1}, GGML_TYPE_F32);
      add(prefix + a + ".out.weight", {n, n, 1}, wtype);
      add(prefix + a + ".out.bias", {n, 1, 1}, GGML_TYPE_F32);
    };
    add(prefix + "mlp_ln.weight", {n, 1, 1}, GGML_TYPE_F32);
    add(prefix + "mlp_ln.bias", {n, 1, 1}, GGML_TYPE_F32);
    add(prefix + "mlp.0.weight", {n, 4 * n, 1}, wtype);
    add(prefix + "mlp.0.bias", {4 * n, 1, 1}, GGML_TYPE_F32);
    add(prefix + "mlp.2.weight", {4 * n, n, 1}, wtype);
    add(prefix + "mlp.2.bias", {n, 1, 1}, GGML_TYPE_F32);
    add(prefix + "attn_ln.weight", {n, 1, 1}, GGML_TYPE_F32);
    add(prefix + "attn_ln.bias", {n, 1, 1}, GGML_TYPE_F32);
    attention("attn");
    if (cross) {
      add(prefix + "cross_attn_ln.weight", {n, 1, 1}, GGML_TYPE_F32);
      add(prefix + "cross_attn_ln.bias", {n, 1, 1}, GGML_TYPE_F32);
      attention("cross_attn");
    }
  };
  for (std::int32_t i = 0; i < h.n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}.", i), false);
  for (std::int32_t i = 0; i < h.n_text_layer; ++i) block(fmt::format("decoder.blocks.{}.", i), true);
  return table;
}

std::string shape_text(std::span<const std::int64_t> ne) {
  return fmt::format("[{}]", fmt::join(ne, ", "));
}

// Both ends of the range are allowed.
std::expected<void, std::string> check_range(std::string_view name, std::int32_t value, std::int32_t low,
                                             std::int32_t high) {
  if (value < low || value > high) return Problem(fmt::format("{} {} is outside {}..{}", name, value, low, high));
  return {};
}

// The checks build on each other: the format first, then the range of every size, then the
// relations between sizes. Later stages multiply and loop with these numbers and do not check them
// again.
std::expected<HyperParameters, std::string> read_hyper_parameters(HeaderReader& in) {
  std::uint32_t magic = 0;
  if (!in.u32(magic)) return Problem("the file ends inside the magic number");
  if (magic != GGML_FILE_MAGIC) return Problem(fmt::format("bad magic 0x{:08x}: not a ggml speech model", magic));
  HyperParameters h{};
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                              &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype})
    if (!in.i32(*field)) return Problem("the file ends inside the hyper-parameters");

  if (!weight_type(h.ftype)) return Problem(fmt::format("unknown weight format (ftype {})", h.ftype));
  // The special tokens sit at fixed ids; an English-only vocabulary has
  // 51,864 ids and each language added to it one more.
  const std::int32_t max_vocab = 51766 + whisper_lang_max_id() + 1;
  // The upper limit for n_vocab follows the linked whisper.cpp: with a highest language id of 99
  // it is 51766 + 99 + 1 = 51,866.
  const struct {
    std::string_view name;
    std::int32_t value, low, high;
  } bounds[] = {
      {"n_vocab", h.n_vocab, 51864, max_vocab},
      {"n_audio_ctx", h.n_audio_ctx, 1, kMaxAudioCtx},
      {"n_audio_state", h.n_audio_state, 1, kMaxState},
      {"n_audio_head", h.n_audio_head, 1, kMaxHeads},
      {"n_audio_layer", h.n_audio_layer, 1, kMaxAudioLayers},
      {"n_text_ctx", h.n_text_ctx, kMinTextCtx, kMaxTextCtx},
      {"n_text_state", h.n_text_state, 1, kMaxState},
      {"n_text_head", h.n_text_head, 1, kMaxHeads},
      {"n_text_layer", h.n_text_layer, 1, kMaxTextLayers},
      {"n_mels", h.n_mels, 1, kMaxMels},
  };
  for (const auto& b : bounds)
    if (auto ok = check_range(b.name, b.value, b.low, b.high); !ok) return Problem(ok.error());
  // expected_tensors builds both sides from n_audio_state, so the two must be equal for its shapes
  // to hold.
  if (h.n_text_state != h.n_audio_state)
    return Problem(fmt::format("n_text_state {} differs from n_audio_state {}", h.n_text_state, h.n_audio_state));
  // The ranges above have made sure that both head counts are at least 1, so neither remainder
  // divides by zero.
  if (h.n_audio_state % h.n_audio_head != 0)
    return Problem(
        fmt::format("n_audio_head {} does not divide n_audio_state {}", h.n_audio_head, h.n_audio_state));
  if (h.n_text_state % h.n_text_head != 0)
    return Problem(fmt::format("n_text_head {} does not divide n_text_state {}", h.n_text_head, h.n_text_state));
  return h;
}

std::expected<void, std::string> check_filters_and_vocabulary(HeaderReader& in, const HyperParameters& h) {
  // The filter bank maps the 201 bins of whisper.cpp's 400-point transform
  // onto the model's mel bins.
  constexpr std::int32_t kBins = 201;
  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!in.i32(n_mel) || !in.i32(n_fft)) return Problem("the file ends inside the mel filters");
  if (n_mel != h.n_mels || n_fft != kBins)
    return Problem(fmt::format("mel filters are {} x {}, expected {} x {}", n_mel, n_fft, h.n_mels, kBins));
  // The filter values are floats and are passed over unread: 80 mel bins take 80 x 201 x 4 =
  // 64,320 bytes.
  if (!in.skip(std::uint64_t{sizeof(float)} * static_cast<std::uint64_t>(n_mel) * kBins))
    return Problem("the file ends inside the mel filters");

  std::int32_t words = 0;
  if (!in.i32(words)) return Problem("the file ends before the vocabulary");
  // Fewer words than n_vocab are accepted; more are not.
  if (words < 0 || words > h.n_vocab)
    return Problem(fmt::format("the vocabulary claims {} words, outside 0..{} (n_vocab)", words, h.n_vocab));
  for (std::int32_t i = 0; i < words; ++i) {
    std::uint32_t length = 0;
    if (!in.u32(length)) return Problem(fmt::format("the file ends inside vocabulary word {}", i));
    // Each word is a length followed by its bytes. A length of 0 is accepted, and the bytes
    // themselves are not looked at.
    if (length > kMaxWordBytes)
      return Problem(fmt::format("vocabulary word {} claims {} bytes (at most {})", i, length, kMaxWordBytes));
    if (!in.skip(length)) return Problem(fmt::format("the file ends inside vocabulary word {}", i));
  }
  return {};
}

// Tensors may come in any order. Each round has to tick off a different name of the table, so
// after as many rounds as the table has entries without an error, none can be missing.
std::expected<void, std::string> check_tensors(HeaderReader& in, const HyperParameters& h) {
  // The format can be taken without a test here, because read_hyper_parameters has refused unknown
  // ones.
  TensorTable expected = expected_tensors(h, *weight_type(h.ftype));
  const std::size_t count = expected.size();
  for (std::size_t k = 0; k < count; ++k) {
    if (in.left() == 0) return Problem(fmt::format("the file ends after {} of {} tensors", k, count));
    std::int32_t n_dims = 0;
    std::int32_t length = 0;
    std::int32_t type = 0;
    if (!in.i32(n_dims) || !in.i32(length) || !in.i32(type))
      return Problem(fmt::format("the file ends inside the header of tensor {}", k));
    if (n_dims < 1 || n_dims > 3)
      return Problem(fmt::format("tensor {} has {} dimensions (1 to 3 expected)", k, n_dims));
    // Checked before the name's string is made, so a wrong length cannot ask for a huge
    // allocation.
    if (length < 1 || length > kMaxTensorNameBytes)
      return Problem(fmt::format("tensor {} has a name of {} bytes (1 to {} expected)", k, length,
                                 kMaxTensorNameBytes));
    // Has to come before the value is cast to ggml_type and used to look up a name for a message.
    if (type < 0 || type >= GGML_TYPE_COUNT) return Problem(fmt::format("tensor {} has unknown type {}", k, type));
    // Dimensions the file leaves out count as 1, so a tensor given as [384] matches {384, 1, 1}.
    std::array<std::int64_t, 3> ne{1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t extent = 0;
      if (!in.i32(extent)) return Problem(fmt::format("the file ends inside the header of tensor {}", k));
      // Zero or negative extents need no check of their own: no expected shape has one, so the
      // comparison below refuses them.
      ne[static_cast<std::size_t>(d)] = extent;
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    if (!in.read(name.data(), name.size()))
      return Problem(fmt::format("the file ends inside the header of tensor {}", k));

    auto it = expected.find(name);
    if (it == expected.end()) return Problem(fmt::format("tensor {} is '{}', not a tensor of this model", k, name));
    ExpectedTensor& want = it->second;
    if (want.seen) return Problem(fmt::format("tensor '{}' appears twice", name));
    want.seen = true;
    if (ne != want.ne)
      return Problem(fmt::format("tensor '{}' has shape {}, expected {}", name,
                                 shape_text(std::span(ne).first(static_cast<std::size_t>(n_dims))),
                                 shape_text(want.ne)));
    if (type != want.type)
      return Problem(fmt::format("tensor '{}' has type {}, expected {}", name,
                                 ggml_type_name(static_cast<ggml_type>(type)), ggml_type_name(want.type)));
    // A row of a block format is a whole number of blocks.
    if (want.ne[0] % ggml_blck_size(want.type) != 0)
      return Problem(fmt::format("tensor '{}' has rows of {} values, not whole blocks of {} for {}", name,
                                 want.ne[0], ggml_blck_size(want.type), ggml_type_name(want.type)));
    // Computed from the expected shape and type, whose sizes have been range-checked: 1,500 rows
    // of 384 F32 values take 384 x 4 x 1,500 = 2,304,000 bytes.
    const std::uint64_t bytes = static_cast<std::uint64_t>(ggml_row_size(want.type, want.ne[0])) *
                                static_cast<std::uint64_t>(want.ne[1]) * static_cast<std::uint64_t>(want.ne[2]);
    // A refused skip does not move the position, so left() in the message is the number of bytes
    // present after the header.
    if (!in.skip(bytes))
      return Problem(fmt::format("the file ends inside tensor '{}' ({} of its {} bytes present)", name, in.left(),
                                 bytes));
  }
  // The last tensor must end exactly at the end of the file; extra bytes are an error too.
  if (in.left() != 0) return Problem(fmt::format("{} bytes follow the last of the {} tensors", in.left(), count));
  return {};
}

}  // namespace

// size must be the file's length, since every check for a premature end is made against it.
std::expected<void, std::string> check_whisper_model(int fd, std::uint64_t size) {
  HeaderReader in(fd, size);
  // Gathers the outcome of all stages in one place, so that a failed read can replace the message
  // of whichever stage met it.
  auto result = [&]() -> std::expected<void, std::string> {
    auto h = read_hyper_parameters(in);
    if (!h) return Problem(h.error());
    if (auto ok = check_filters_and_vocabulary(in, *h); !ok) return ok;
    return check_tensors(in, *h);
  }();
  // A read that failed is the cause, not the end of the file it looked like.
  if (!result && in.read_error()) return Problem("read model: " + *in.read_error());
  return result;
}

// Type and size are asked of the open descriptor, so they belong to the very file that is read,
// even if its path is replaced meanwhile. The descriptor stays the caller's.
std::expected<void, std::string> check_whisper_model_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return Problem("read model: " + vorlith_platform::describe_os_error(std::error_code(errno, std::system_category())));
  // Refuses directories, pipes and devices, for which st_size does not give a length to check
  // against.
  if (!S_ISREG(st.st_mode)) return Problem("the model is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= kModelFloorBytes)
    return Problem(fmt::format("the file holds {} bytes; a speech model holds more than {}", size, kModelFloorBytes));
  return check_whisper_model(fd, size);
}

// Opens the file for this check alone, following links. O_CLOEXEC keeps the descriptor out of
// programs the process starts in the meantime.
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path) {
  vorlith_platform::UniqueFd fd(
      vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd)
    return Problem("open model: " + vorlith_platform::describe_os_error(std::error_code(errno, std::system_category())));
  return check_whisper_model_fd(fd.get());
}

}  // namespace vorlith_voice::model_check
