// Damaged speech models through the built host: each shape that used to
// end the host (an abort, a division by zero, a wild read), leak a failed
// load's weights, load as an empty model or work without bound is answered
// with its problem named, and the host goes on, without growing, to load
// and use a whole model afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"

namespace {

namespace fs = std::filesystem;
using backend_invoke_test::invoke;
using nlohmann::json;

const json kTinyEn{{"language", "en"}, {"model", "tiny.en"}};
constexpr std::uint64_t kRecognitionMs = 240'000;

// Offsets in the generated model: the hyper-parameters after the magic,
// the mel filters (80 x 201) after them, then the vocabulary.
constexpr std::size_t kHyper = 4;
constexpr std::size_t kFilters = 48;
constexpr std::size_t kVocab = kFilters + 8 + 80 * 201 * 4;
constexpr std::size_t kAudioHead = kHyper + 4 * 3;
constexpr std::size_t kAudioLayer = kHyper + 4 * 4;
constexpr std::size_t kTextState = kHyper + 4 * 6;
constexpr std::size_t kTextHead = kHyper + 4 * 7;
constexpr std::size_t kFtype = kHyper + 4 * 10;

void put_i32(std::string& bytes, std::size_t at, std::int32_t v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

std::size_t first_tensor(const std::string& bytes) {
  auto get = [&](std::size_t at) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  std::size_t at = kVocab + 4;
  for (std::int32_t i = 0, words = get(kVocab); i < words; ++i) at += 4 + static_cast<std::uint32_t>(get(at));
  return at;
}

// The model with its tensors reordered so that `name` comes first (a
// model's tensors may come in any order).
std::string with_first(const std::string& bytes, const std::string& name) {
  auto get = [&](std::size_t at) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  };
  const std::size_t start = first_tensor(bytes);
  std::string front;
  std::string rest;
  for (std::size_t at = start; at < bytes.size();) {
    const std::int32_t dims = get(at);
    const std::int32_t length = get(at + 4);
    const std::int32_t type = get(at + 8);
    std::size_t count = 1;
    for (std::int32_t d = 0; d < dims; ++d) count *= static_cast<std::size_t>(get(at + 12 + 4 * d));
    const std::size_t name_at = at + 12 + 4 * static_cast<std::size_t>(dims);
    const std::size_t end = name_at + static_cast<std::size_t>(length) + count * (type == 0 ? 4 : 2);
    (bytes.compare(name_at, static_cast<std::size_t>(length), name) == 0 && name.size() == static_cast<std::size_t>(length) ? front : rest)
        .append(bytes, at, end - at);
    at = end;
  }
  return bytes.substr(0, start) + front + rest;
}

const std::string& model() {
  static const std::string bytes = vorlith_testkit::whisper_test_model_bytes({.text_ctx = 32, .audio_ctx = 200});
  return bytes;
}

// Writes beside and renames into place, as a download does: every write
// is a new file.
void place(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  const std::string next = path + ".next";
  std::ofstream(next, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::rename(next, path);
}

std::string message_of(const json& answer) {
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  EXPECT_EQ(answer["error"].value("code", ""), "backend_error") << answer.dump();
  return answer["error"].value("message", "");
}

// The host's resident memory in KiB, read from at most 16 KiB of its status.
long resident_kib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text(16 * 1024, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  const auto at = text.find("\nVmRSS:");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + 7));
}

TEST(VoiceModelCheck, EachDamagedShapeIsAnsweredAndTheHostGoesOn) {
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  const std::string path = host.file("voice-models/ggml-tiny.en.bin");
  const std::string damaged = "load model: damaged model file " + path + ": ";
  const std::string absent = "Whisper model 'tiny.en' not downloaded. Expected at " + path;
  const std::size_t tensor = first_tensor(model());
  auto changed = [](std::function<void(std::string&)> change) {
    std::string bytes = model();
    change(bytes);
    return bytes;
  };
  const std::string embedding_first = with_first(model(), "decoder.token_embedding.weight");
  ASSERT_EQ(embedding_first.size(), model().size());
  std::string noise(2'000'000, '\0');
  std::uint64_t state = 5;
  for (auto& byte : noise) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(state >> 56);
  }
  noise.replace(0, 4, model().substr(0, 4));
  std::string header(48, '\0');
  {
    const std::int32_t fields[] = {0x67676d6c, 51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 999};
    std::memcpy(header.data(), fields, sizeof fields);
  }

  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"48-byte header with a bad ftype", header, absent + " (the file there holds 48 bytes)"},
      {"zero-length file", "", absent + " (the file there holds 0 bytes)"},
      {"cut between the header and the first tensor", model().substr(0, tensor),
       absent + " (the file there holds " + std::to_string(tensor) + " bytes)"},
      {"bad ftype", changed([](std::string& b) { put_i32(b, kFtype, 999); }),
       damaged + "unknown weight format (ftype 999)"},
      {"magic and random bytes", noise, ""},
      {"a billion audio layers", changed([](std::string& b) { put_i32(b, kAudioLayer, 1'000'000'000); }),
       damaged + "n_audio_layer 1000000000 is outside 1..80"},
      {"100 audio layers, sound otherwise", vorlith_testkit::whisper_test_model_bytes({.audio_layers = 100}),
       damaged + "n_audio_layer 100 is outside 1..80"},
      {"64 text layers, sound otherwise", vorlith_testkit::whisper_test_model_bytes({.text_layers = 64}),
       damaged + "n_text_layer 64 is outside 1..53"},
      {"no audio heads", changed([](std::string& b) { put_i32(b, kAudioHead, 0); }),
       damaged + "n_audio_head 0 is outside 1..128"},
      {"no text heads", changed([](std::string& b) { put_i32(b, kTextHead, 0); }),
       damaged + "n_text_head 0 is outside 1..128"},
      {"7 audio heads", changed([](std::string& b) { put_i32(b, kAudioHead, 7); }),
       damaged + "n_audio_head 7 does not divide n_audio_state 16"},
      {"text state unlike the audio state", changed([](std::string& b) { put_i32(b, kTextState, 32); }),
       damaged + "n_text_state 32 differs from n_audio_state 16"},
      {"mel filters 80 x 20000", changed([](std::string& b) { put_i32(b, kFilters + 4, 20000); }),
       damaged + "mel filters are 80 x 20000, expected 80 x 201"},
      {"a vocabulary word of 256 MiB", changed([](std::string& b) { put_i32(b, kVocab + 4, 256 << 20); }),
       damaged + "vocabulary word 0 claims 268435456 bytes (at most 1024)"},
      {"a tensor of 9 dimensions", changed([&](std::string& b) { put_i32(b, tensor, 9); }),
       damaged + "tensor 0 has 9 dimensions (1 to 3 expected)"},
      {"a tensor name of 2 GiB", changed([&](std::string& b) { put_i32(b, tensor + 4, 0x7fffffff); }),
       damaged + "tensor 0 has a name of 2147483647 bytes (1 to 64 expected)"},
      {"cut inside the first tensor", embedding_first.substr(0, tensor + 1'000'000),
       damaged + "the file ends inside tensor 'decoder.token_embedding.weight' (" +
           std::to_string(1'000'000 - 20 - std::strlen("decoder.token_embedding.weight")) + " of its 1659648 bytes present)"},
      {"cut at 99 %", model().substr(0, model().size() * 99 / 100), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(path, c.bytes);
    const std::string message = message_of(invoke(host, "voice_transcribe_last", kTinyEn));
    if (c.message.empty()) {
      EXPECT_TRUE(message.starts_with(damaged)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // The host answers the next command.
    auto status = invoke(host, "voice_model_status", {{"name", "tiny.en"}});
    EXPECT_EQ(status["result"].value("size", std::uint64_t{0}), c.bytes.size()) << status.dump();
  }

  // A whole model loads after all that and recognises.
  place(path, model());
  EXPECT_EQ(message_of(invoke(host, "voice_transcribe_last", kTinyEn)), "No recent audio to retry");
}

TEST(VoiceModelCheck, AHundredFailedLoadsLeaveNothingBehind) {
  testkit::ProfileHost host(testkit::host_options({{"VORLITH_TEST_VOICE_SCRIPTED_INPUT", "1"}}));
  ASSERT_TRUE(host.handshaken());
  const std::string path = host.file("voice-models/ggml-tiny.en.bin");
  // Cut inside its last big tensor: whisper.cpp itself would have made the
  // whole model and read nearly all of it before failing.
  const std::string cut = model().substr(0, model().size() * 99 / 100);
  auto fail_once = [&] {
    place(path, cut);  // a new file each time: checked afresh, not answered from memory
    const std::string message = message_of(invoke(host, "voice_transcribe_last", kTinyEn));
    ASSERT_TRUE(message.starts_with("load model: damaged model file " + path + ": the file ends inside tensor "))
        << message;
  };
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(fail_once());
  const long before = resident_kib(host.p.pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(fail_once());
  const long after = resident_kib(host.p.pid());
  // The model's weights are 2 MB: a load that kept them would have grown the
  // host by 200 MB.
  EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";

  // And a whole model then loads and recognises.
  place(path, model());
  ASSERT_EQ(invoke(host, "voice_start_recording", json::object()).value("ok", false), true);
  auto fed = host.call("test_voice", {{"op", "feed"}, {"count", 16000}, {"value", 0.25}});
  ASSERT_EQ(fed.value("result", json()), (json{{"delivered", true}})) << fed.dump();
  auto text = invoke(host, "voice_stop_and_transcribe", kTinyEn, kRecognitionMs);
  EXPECT_TRUE(text.value("result", json()).is_string()) << text.dump();
}

}  // namespace
