// vorlith-tests: one thread
// The speech-model check over the generated model and the damaged shapes
// that made whisper.cpp end the process, leak or load an empty model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"
#include "vorlith_voice/model_check.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_voice::model_check;

// Where the generated model's parts begin (its hyper-parameters are fixed).
constexpr std::size_t kHyper = 4;      // after the magic
// The magic takes 4 bytes and the eleven hyper-parameters 44, so the filters begin at 48.
constexpr std::size_t kFilters = 48;   // n_mel, n_fft, then 80 x 201 floats
// 48 + 8 + 80 x 201 x 4 = 64376, where the word count stands; the first word's length follows it.
constexpr std::size_t kVocab = kFilters + 8 + 80 * 201 * 4;
// The order is that of the file, since set() turns a field's position into its offset. Moving a
// name would make the tests damage a different field.
enum Field : std::size_t {
  n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
  n_text_layer, n_mels, ftype
};

// memcpy works at any offset, aligned or not. Nothing checks the range, so the four bytes must lie
// inside the string.
std::int32_t get_i32(const std::string& bytes, std::size_t at) {
  std::int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
void put_i32(std::string& bytes, std::size_t at, std::int32_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }
// n_audio_layer is number 4, so it is written at 4 + 4 x 4 = 20.
void set(std::string& bytes, Field f, std::int32_t v) { put_i32(bytes, kHyper + 4 * f, v); }

// The offset of the first tensor header: past every vocabulary word.
std::size_t first_tensor(const std::string& bytes) {
  std::size_t at = kVocab;
  const std::int32_t words = get_i32(bytes, at);
  at += 4;
  // Each word is a 4-byte length followed by that many bytes, so a word of 3 bytes moves the
  // offset by 7. The lengths are trusted, so this is meant for the undamaged model.
  for (std::int32_t i = 0; i < words; ++i) at += 4 + static_cast<std::uint32_t>(get_i32(bytes, at));
  return at;
}

// Writes the bytes to a temporary file because the check works on a descriptor. The size is passed
// separately and matches what was written.
std::expected<void, std::string> check_bytes(const std::string& bytes) {
  vorlith_testkit::TempDir dir{"vorlith-model-check"};
  const fs::path path = dir.path() / "model.bin";
  // The temporary stream closes at the end of this statement, so all bytes are in the file before
  // it is opened for reading.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_GE(fd, 0);
  auto result = check_whisper_model(fd, bytes.size());
  ::close(fd);
  return result;
}

// Generated once and shared by the tests; those that damage it work on copies.
const std::string& model() {
  static const std::string bytes = vorlith_testkit::whisper_test_model_bytes();
  return bytes;
}

TEST(ModelCheck, GeneratedModelsPass) {
  EXPECT_TRUE(check_bytes(model()));
  for (const auto& options : {vorlith_testkit::WhisperTestModelOptions{.with_space_token = false},
                              vorlith_testkit::WhisperTestModelOptions{.seed = 5, .text_ctx = 32}}) {
    auto checked = check_bytes(vorlith_testkit::whisper_test_model_bytes(options));
    EXPECT_TRUE(checked) << checked.error();
  }
}

// Models sound in every other way, with as many layers as whisper.cpp
// builds into its graphs and just past that, where its first recognition
// used to abort the process.
TEST(ModelCheck, LayersAreBoundedByWhatWhisperBuilds) {
  struct Case {
    std::int32_t audio_layers, text_layers;
    std::optional<std::string> problem;
  };
  // The first case sits on both limits at once and must pass. Each of the others goes past one
  // limit while the other count stays at 1, so the message can name just one field.
  for (const auto& c : std::vector<Case>{
           {80, 53, std::nullopt},
           {81, 1, "n_audio_layer 81 is outside 1..80"},
           {100, 1, "n_audio_layer 100 is outside 1..80"},
           {128, 1, "n_audio_layer 128 is outside 1..80"},
           {1, 54, "n_text_layer 54 is outside 1..53"},
           {1, 64, "n_text_layer 64 is outside 1..53"},
           {1, 128, "n_text_layer 128 is outside 1..53"},
       }) {
    SCOPED_TRACE(testing::Message() << c.audio_layers << " x " << c.text_layers);
    auto checked = check_bytes(vorlith_testkit::whisper_test_model_bytes(
        {.text_ctx = 32, .audio_ctx = 200, .audio_layers = c.audio_layers, .text_layers = c.text_layers}));
    if (c.problem) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.problem);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(ModelCheck, EachDamagedShapeIsNamed) {
  // Taken from the sound model, so the offset holds for damaged copies as long as the bytes before
  // it keep their length.
  const std::size_t tensor = first_tensor(model());
  // The first tensor: encoder.positional_embedding, 2 dimensions, F32.
  const std::size_t tensor_data = tensor + 12 + 8 + std::strlen("encoder.positional_embedding");
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string problem;
  };
  // Returns a function that copies the model and damages the copy, so the cases do not affect each
  // other.
  auto changed = [](std::function<void(std::string&)> change) {
    return [change] {
      std::string bytes = model();
      change(bytes);
      return bytes;
    };
  };
  // Builds a file of the magic and the given fields and nothing more: eleven fields give 48 bytes,
  // two give 12.
  auto header_only = [](std::vector<std::int32_t> fields) {
    return [fields] {
      std::string bytes(4, '\0');
      put_i32(bytes, 0, 0x67676d6c);
      for (auto v : fields) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
      return bytes;
    };
  };
  // Each case expects the whole message, which also fixes the order of the checks. The 48-byte
  // file ends right after the header, yet its ftype is what gets reported, so that is judged
  // before the filters are read. The sizes can be worked out: the first tensor holds 16 x 1500
  // floats of 4 bytes, 96000 in all, and the word length 256 << 20 is 268435456.
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "the file ends inside the magic number"},
      {"48 bytes with a bad ftype", header_only({51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 999}),
       "unknown weight format (ftype 999)"},
      {"header cut short", header_only({51864, 1500}), "the file ends inside the hyper-parameters"},
      {"bad magic", changed([](std::string& b) { put_i32(b, 0, 0x12345678); }),
       "bad magic 0x12345678: not a ggml speech model"},
      {"negative ftype", changed([](std::string& b) { set(b, ftype, -1); }), "unknown weight format (ftype -1)"},
      {"retired ftype", changed([](std::string& b) { set(b, ftype, 4); }), "unknown weight format (ftype 4)"},
      {"a billion audio layers", changed([](std::string& b) { set(b, n_audio_layer, 1'000'000'000); }),
       "n_audio_layer 1000000000 is outside 1..80"},
      {"no audio heads", changed([](std::string& b) { set(b, n_audio_head, 0); }), "n_audio_head 0 is outside 1..128"},
      {"no text heads", changed([](std::string& b) { set(b, n_text_head, 0); }), "n_text_head 0 is outside 1..128"},
      {"7 audio heads", changed([](std::string& b) { set(b, n_audio_head, 7); }),
       "n_audio_head 7 does not divide n_audio_state 16"},
      {"3 text heads", changed([](std::string& b) { set(b, n_text_head, 3); }),
       "n_text_head 3 does not divide n_text_state 16"},
      {"text state differs", changed([](std::string& b) { set(b, n_text_state, 32); }),
       "n_text_state 32 differs from n_audio_state 16"},
      {"vocabulary too large", changed([](std::string& b) { set(b, n_vocab, 60000); }),
       "n_vocab 60000 is outside 51864..51866"},
      {"audio context beyond the window", changed([](std::string& b) { set(b, n_audio_ctx, 3000); }),
       "n_audio_ctx 3000 is outside 1..1500"},
      {"text context too small", changed([](std::string& b) { set(b, n_text_ctx, 8); }),
       "n_text_ctx 8 is outside 32..448"},
      {"mel filters 80 x 20000", changed([](std::string& b) { put_i32(b, kFilters + 4, 20000); }),
       "mel filters are 80 x 20000, expected 80 x 201"},
      {"mel filters for other mels", changed([](std::string& b) { put_i32(b, kFilters, 128); }),
       "mel filters are 128 x 201, expected 80 x 201"},
      {"more words than ids", changed([](std::string& b) { put_i32(b, kVocab, 51865); }),
       "the vocabulary claims 51865 words, outside 0..51864 (n_vocab)"},
      {"a word of 256 MiB", changed([](std::string& b) { put_i32(b, kVocab + 4, 256 << 20); }),
       "vocabulary word 0 claims 268435456 bytes (at most 1024)"},
      {"cut inside the vocabulary", [] { return model().substr(0, kVocab + 100); },
       "the file ends inside vocabulary word 17"},
      {"cut between the vocabulary and the first tensor", [&] { return model().substr(0, tensor); },
       "the file ends after 0 of 50 tensors"},
      {"cut inside the first tensor's header", [&] { return model().substr(0, tensor + 14); },
       "the file ends inside the header of tensor 0"},
      {"cut inside the first tensor", [&] { return model().substr(0, tensor_data + 1000); },
       "the file ends inside tensor 'encoder.positional_embedding' (1000 of its 96000 bytes present)"},
      {"cut inside the last tensor", [] { return model().substr(0, model().size() - 1); },
       "the file ends inside tensor 'decoder.blocks.0.cross_attn.out.bias' (63 of its 64 bytes present)"},
      {"a tensor of 9 dimensions", changed([&](std::string& b) { put_i32(b, tensor, 9); }),
       "tensor 0 has 9 dimensions (1 to 3 expected)"},
      {"a tensor of no dimensions", changed([&](std::string& b) { put_i32(b, tensor, 0); }),
       "tensor 0 has 0 dimensions (1 to 3 expected)"},
      {"a name of 2 GiB", changed([&](std::string& b) { put_i32(b, tensor + 4, 0x7fffffff); }),
       "tensor 0 has a name of 2147483647 bytes (1 to 64 expected)"},
      {"an empty name", changed([&](std::string& b) { put_i32(b, tensor + 4, 0); }),
       "tensor 0 has a name of 0 bytes (1 to 64 expected)"},
      {"an unknown type", changed([&](std::string& b) { put_i32(b, tensor + 8, 99); }), "tensor 0 has unknown type 99"},
      {"another type", changed([&](std::string& b) { put_i32(b, tensor + 8, 1); }),
       "tensor 'encoder.positional_embedding' has type f16, expected f32"},
      {"another shape", changed([&](std::string& b) { put_i32(b, tensor + 12, 8); }),
       "tensor 'encoder.positional_embedding' has shape [8, 1500], expected [16, 1500, 1]"},
      {"an unknown name", changed([&](std::string& b) { b[tensor + 20] = 'E'; }),
       "tensor 0 is 'Encoder.positional_embedding', not a tensor of this model"},
      {"bytes after the last tensor", [] { return model() + "tail"; }, "4 bytes follow the last of the 50 tensors"},
  };
  for (const auto& c : cases) {
    auto checked = check_bytes(c.bytes());
    // ASSERT stops here if a damaged file passes, as there would be no error to read on the next
    // line.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.problem) << c.name;
  }
}

// The generator starts from a fixed state, so every run checks the same bytes.
TEST(ModelCheck, MagicFollowedByRandomBytesFails) {
  std::string bytes(2'000'000, '\0');
  std::uint64_t state = 99;
  for (auto& byte : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top eight bits are used because the low bits of such a generator repeat after short
    // periods.
    byte = static_cast<char>(state >> 56);
  }
  // Without a valid magic the check would stop there and the random fields would not be reached.
  put_i32(bytes, 0, 0x67676d6c);
  auto checked = check_bytes(bytes);
  ASSERT_FALSE(checked);
  // The prefix is enough, since the number is whatever the generator produced. It also shows that
  // the format is judged ahead of the other random fields.
  EXPECT_TRUE(checked.error().starts_with("unknown weight format (ftype ")) << checked.error();
}

TEST(ModelCheck, FileCheckRefusesWhatIsNoModelFile) {
  vorlith_testkit::TempDir dir{"vorlith-model-check"};
  const fs::path small = dir.path() / "small.bin";
  std::ofstream(small, std::ios::binary) << std::string(1'000'000, 'x');
  // Exactly 1,000,000 bytes is still too small. The content has no valid magic either, so the
  // message shows that the size is tested first.
  EXPECT_EQ(check_whisper_model_file(small).error(),
            "the file holds 1000000 bytes; a speech model holds more than 1000000");
  // A directory can be opened for reading, so it takes a test of the file type to refuse it.
  EXPECT_EQ(check_whisper_model_file(dir.path()).error(), "the model is not a regular file");
  EXPECT_EQ(check_whisper_model_file(dir.path() / "missing").error(),
            "open model: No such file or directory (os error 2)");
  const fs::path good = dir.path() / "good.bin";
  ASSERT_TRUE(vorlith_testkit::write_whisper_test_model(good));
  // Passing here also means that the generated model is larger than 1,000,000 bytes.
  EXPECT_TRUE(check_whisper_model_file(good));
}

}  // namespace
