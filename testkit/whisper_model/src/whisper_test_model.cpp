/*
 * Builds a speech model as one byte string in memory and, on request, writes it to a file. The
 * header, the mel filters, the vocabulary and the tensors are appended in the order the loader
 * reads them, with no index or padding between them. A single random sequence supplies the filters
 * first and then the tensors, in call order. Adding, moving or resizing one of these therefore
 * changes the weights that follow it, even with the same seed.
 */
#include "vorlith_testkit/whisper_test_model.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace vorlith_testkit {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kVocab = 51864;        // English-only: fewer than 51865 ids
constexpr std::int32_t kWords = 50256;        // the words; the loader names the special ids itself
constexpr std::int32_t kState = 16;
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFft = 201;
constexpr std::int32_t kFtypeF16 = 1;

// Written to the file as the tensor's type, so the numbers must stay ggml's own.
enum class Type : std::int32_t { F32 = 0, F16 = 1 };

// xorshift64*: the same numbers on every platform and standard library.
class Random {
 public:
  // A state of zero would stay zero through the shifts, so seed 0 gives the same sequence as seed
  // 1.
  explicit Random(std::uint64_t seed) : state_(seed ? seed : 1) {}
  // Uniform in [-scale, scale).
  float next(float scale) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t bits = state_ * 0x2545F4914F6CDD1DULL;
    // The top 53 bits fit a double exactly, so unit is in [0, 1): 0.75 with scale 0.2 gives 0.1.
    const double unit = static_cast<double>(bits >> 11) / static_cast<double>(1ULL << 53);
    return static_cast<float>((unit * 2.0 - 1.0) * scale);
  }

 private:
  std::uint64_t state_;
};

// IEEE half precision, rounded to nearest even; the values written here are
// small and finite.
std::uint16_t to_half(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  // Moves the exponent from single precision's bias to half's: 1.0 has 127 and becomes 15.
  const std::int32_t exponent = static_cast<std::int32_t>((f >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = f & 0x7fffffu;
  if (exponent <= 0) {
    // Below 2^-25, half of the smallest subnormal, the value rounds to a signed zero.
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    // A subnormal has no implied leading one, so it is made explicit before the shift: 2^-15 has
    // exponent 0, is shifted by 14 and becomes 0x200.
    mantissa |= 0x800000u;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1fffu;
  // A carry out of the mantissa runs into the exponent, which is the right result: 0x3bff plus one
  // is 0x3c00, exactly 1.0.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

// Collects the file's bytes in the machine's own byte order. It draws from the caller's Random,
// which must outlive it.
class Writer {
 public:
  explicit Writer(Random& random) : random_(random) {}

  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void i32(std::int32_t v) { raw(&v, sizeof v); }
  void f32(float v) { raw(&v, sizeof v); }
  void bytes(std::string_view s) { raw(s.data(), s.size()); }

  // One named tensor: its dimensions in whisper.cpp's order (fastest first).
  void tensor(const std::string& name, std::vector<std::int32_t> ne, Type type, float scale = 0.2f) {
    // The loader expects this order: number of dimensions, name length, type, dimensions, name,
    // then the values.
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(static_cast<std::int32_t>(type));
    std::int64_t count = 1;
    for (auto n : ne) {
      i32(n);
      count *= n;
    }
    bytes(name);
    // Filled in place: a value at a time through append is slow in a
    // sanitizer build, and the models are megabytes.
    const std::size_t width = type == Type::F32 ? sizeof(float) : sizeof(std::uint16_t);
    const std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(count) * width);
    // Taken after the resize, which may move the buffer; nothing may be appended until the loop is
    // done.
    char* to = out_.data() + at;
    for (std::int64_t i = 0; i < count; ++i, to += width) {
      // One draw per value whatever the type, so switching a tensor between F32 and F16 leaves
      // later weights alone.
      const float v = random_.next(scale);
      if (type == Type::F32) {
        std::memcpy(to, &v, sizeof v);
      } else {
        const std::uint16_t h = to_half(v);
        std::memcpy(to, &h, sizeof h);
      }
    }
  }

  const std::string& data() const { return out_; }

 private:
  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }

  Random& random_;
  std::string out_;
};

// Distinct ASCII words: token 220 is " " (unless left out); the others are
// letters, every second one after a space as real vocabularies have them.
std::string word(std::int32_t id, bool with_space_token) {
  // "sp" stays distinct: the same letters come up again at id 509, which is odd and so has a space
  // before them.
  if (id == 220) return with_space_token ? " " : "sp";
  std::string letters;
  // The minus one makes "aa" follow "z", so no two ids share letters: 25 gives "z", 26 "aa", 27
  // "ab".
  for (std::int32_t n = id; ; n = n / 26 - 1) {
    letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
    if (n < 26) break;
  }
  return id % 2 ? " " + letters : letters;
}

// Writes one encoder block, or with cross a decoder block, which also attends to the encoder's
// output. The loader finds tensors by name and checks their shapes, so both must match
// whisper.cpp's; the key projection has no bias there.
void block(Writer& w, const std::string& prefix, bool cross) {
  const auto n = kState;
  auto attention = [&](const std::string& a) {
    w.tensor(prefix + a + ".query.weight", {n, n}, Type::F16);
    w.tensor(prefix + a + ".query.bias", {n}, Type::F32);
    w.tensor(prefix + a + ".key.weight", {n, n}, Type::F16);
    w.tensor(prefix + a + ".value.weight", {n, n}, Type::F16);
    w.tensor(prefix + a + ".value.bias", {n}, Type::F32);
    w.tensor(prefix + a + ".out.weight", {n, n}, Type::F16);
    w.tensor(prefix + a + ".out.bias", {n}, Type::F32);
  };
  w.tensor(prefix + "mlp_ln.weight", {n}, Type::F32);
  w.tensor(prefix + "mlp_ln.bias", {n}, Type::F32);
  w.tensor(prefix + "mlp.0.weight", {n, 4 * n}, Type::F16);
  w.tensor(prefix + "mlp.0.bias", {4 * n}, Type::F32);
  w.tensor(prefix + "mlp.2.weight", {4 * n, n}, Type::F16);
  w.tensor(prefix + "mlp.2.bias", {n}, Type::F32);
  w.tensor(prefix + "attn_ln.weight", {n}, Type::F32);
  w.tensor(prefix + "attn_ln.bias", {n}, Type::F32);
  attention("attn");
  if (cross) {
    w.tensor(prefix + "cross_attn_ln.weight", {n}, Type::F32);
    w.tensor(prefix + "cross_attn_ln.bias", {n}, Type::F32);
    attention("cross_attn");
  }
}

}  // namespace

std::string whisper_test_model_bytes(const WhisperTestModelOptions& options) {
  const std::int32_t text_ctx = options.text_ctx;
  const std::int32_t audio_ctx = options.audio_ctx;
  Random random(options.seed);
  Writer w(random);
  w.u32(kMagic);
  // The loader reads these by position: vocabulary, four encoder values, four decoder values, mel
  // bins, weight type. The last must agree with the F16 given to the weights below.
  for (std::int32_t v : {kVocab, audio_ctx, kState, kHeads, options.audio_layers, text_ctx, kState, kHeads, options.text_layers, kMels,
                         kFtypeF16})
    w.i32(v);

  // Mel filters: non-negative weights, as a filter bank has.
  w.i32(kMels);
  w.i32(kFft);
  // Shifts [-0.5, 0.5) up to start at zero.
  for (std::int32_t i = 0; i < kMels * kFft; ++i) w.f32(random.next(0.5f) + 0.5f);

  w.i32(kWords);
  // A word's id is its position in the list, so none may be skipped.
  for (std::int32_t id = 0; id < kWords; ++id) {
    const std::string text = word(id, options.with_space_token);
    w.u32(static_cast<std::uint32_t>(text.size()));
    w.bytes(text);
  }

  const auto n = kState;
  w.tensor("encoder.positional_embedding", {n, audio_ctx}, Type::F32);
  w.tensor("encoder.conv1.weight", {3, kMels, n}, Type::F16);
  // Two dimensions, so that the bias spreads over the time axis of the convolution's output.
  w.tensor("encoder.conv1.bias", {1, n}, Type::F32);
  w.tensor("encoder.conv2.weight", {3, n, n}, Type::F16);
  w.tensor("encoder.conv2.bias", {1, n}, Type::F32);
  w.tensor("encoder.ln_post.weight", {n}, Type::F32);
  w.tensor("encoder.ln_post.bias", {n}, Type::F32);
  for (std::int32_t i = 0; i < options.audio_layers; ++i) block(w, "encoder.blocks." + std::to_string(i) + ".", false);

  w.tensor("decoder.positional_embedding", {n, text_ctx}, Type::F32);
  // Has a row for each id of the vocabulary, the special ones included, not just for the words
  // written above.
  w.tensor("decoder.token_embedding.weight", {n, kVocab}, Type::F16);
  w.tensor("decoder.ln.weight", {n}, Type::F32);
  w.tensor("decoder.ln.bias", {n}, Type::F32);
  for (std::int32_t i = 0; i < options.text_layers; ++i) block(w, "decoder.blocks." + std::to_string(i) + ".", true);

  return w.data();
}

std::expected<void, std::string> write_whisper_test_model(const std::filesystem::path& path,
                                                          const WhisperTestModelOptions& options) {
  const std::string bytes = whisper_test_model_bytes(options);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the one check below catches a failed open, write or
  // flush. A failure can leave a partial file behind.
  out.close();
  if (!out) return std::unexpected("cannot write the test model to " + path.string());
  return {};
}

}  // namespace vorlith_testkit
