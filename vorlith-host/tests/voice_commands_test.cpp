// The voice recording, transcription and model status commands through the
// built host: a scripted microphone the test feeds, the generated speech
// model placed in the profile's voice-models, and the host's voice seams
// (the samples handed to recognition, a hold inside the voice lock, a
// poisoned lock).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"

namespace {

namespace fs = std::filesystem;
using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using nlohmann::json;

json result_of(const json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("result", json("<no result>"));
}

std::string message_of(const json& answer) {
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  EXPECT_EQ(answer["error"].value("code", ""), "backend_error") << answer.dump();
  return answer["error"].value("message", "");
}

void write_sized(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

json status_of(testkit::ProfileHost& host, const std::string& name) {
  return result_of(invoke(host, "voice_model_status", {{"name", name}}));
}

json status(bool exists, const std::string& name, const std::string& path, std::uint64_t size) {
  return json{{"exists", exists}, {"name", name}, {"path", path}, {"size", size}};
}

TEST(VoiceModelStatus, ExistsOnlyAboveAMillionBytes) {
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  const std::string models = host.file("voice-models");
  EXPECT_EQ(status_of(host, "tiny"), status(false, "tiny", models + "/ggml-tiny.bin", 0));

  struct Case {
    std::string name;
    std::uintmax_t size;
    bool exists;
  };
  for (const Case& c : {Case{"base", 1'000'000, false}, Case{"small", 1'000'001, true}, Case{"Tiny", 0, false},
                        Case{"anything", 2'000'000, true}}) {
    const std::string path = models + "/ggml-" + c.name + ".bin";
    write_sized(path, c.size);
    EXPECT_EQ(status_of(host, c.name), status(c.exists, c.name, path, c.size)) << c.name;
  }
  // The wrapper form reads the inner object.
  EXPECT_EQ(result_of(invoke(host, "voice_model_status", {{"args", {{"name", "small"}}}})),
            status(true, "small", models + "/ggml-small.bin", 1'000'001));
  EXPECT_EQ(message_of(invoke(host, "voice_model_status", json::object())),
            "invalid backend arguments: missing field `name`");
}

TEST(VoiceModelStatus, NamesThatLeaveTheFileNameAreNeverLookedUp) {
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  const std::string models = host.file("voice-models");
  // Files where each name's joined path leads, large enough to count as models.
  write_sized(models + "/ggml-../x.bin", 2'000'000);
  write_sized(models + "/ggml-a\\b.bin", 2'000'000);
  write_sized(host.file("ggml-up.bin"), 2'000'000);
  for (const std::string& name : std::vector<std::string>{"../x", "a\\b", "../../../ggml-up", std::string("tiny\0/x", 7)}) {
    EXPECT_EQ(status_of(host, name), status(false, name, models + "/ggml-" + name + ".bin", 0)) << name;
  }
}

// ---- the model download's refusals

class VoiceDownloadRefusal : public ::testing::Test {
 protected:
  // The model events until the first error, as {"streamId","payload"}.
  static json next_model_error(testkit::HostProcess& p) {
    auto is_error = [](const json& f) { return f.value("kind", "") == "voice-model-error"; };
    auto& kept = p.events();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (is_error(it->json)) {
        json out{{"streamId", it->json["streamId"]}, {"payload", it->json["payload"]}};
        kept.erase(it);
        return out;
      }
    while (auto f = p.read_frame())
      if (is_error(f->json)) return json{{"streamId", f->json["streamId"]}, {"payload", f->json["payload"]}};
    ADD_FAILURE() << "no voice-model-error event";
    return nullptr;
  }
};

TEST_F(VoiceDownloadRefusal, NamesOutsideTheListEndInAnErrorEvent) {
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  const std::string allowed = "allowed: tiny, tiny.en, base, base.en, small, small.en, medium, medium.en, large-v3";
  // A NUL cannot name the download's thread: the refusal comes without one.
  for (const std::string& name : std::vector<std::string>{"huge", "../tiny", std::string("tiny\0x", 6)}) {
    EXPECT_EQ(result_of(invoke(host, "voice_download_model", {{"name", name}})), nullptr) << name;
    EXPECT_EQ(next_model_error(host.p),
              (json{{"streamId", "backend:voice-model-error"},
                    {"payload", {{"error", "unknown whisper model '" + name + "'; " + allowed}, {"model", name}}}}))
        << name;
  }
  EXPECT_FALSE(fs::exists(host.file("voice-models/ggml-huge.bin")));
}

// ---- recording and transcription

// Recognitions run on one thread: the tests are about what is recognised
// and when, not about whisper.cpp's threads, which spin at every step and
// made a recognition take half a minute on a starved machine.
testkit::HostOptions scripted_microphone() {
  return testkit::host_options(
      {{"VORLITH_TEST_VOICE_SCRIPTED_INPUT", "1"}, {"VORLITH_TEST_VOICE_RECOGNITION_THREADS", "1"}});
}

json voice_seam(testkit::ProfileHost& host, const json& params) {
  auto answer = host.call("test_voice", params);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("result", json());
}

void feed(testkit::ProfileHost& host, std::size_t count, float value) {
  EXPECT_EQ(voice_seam(host, {{"op", "feed"}, {"count", count}, {"value", value}}), (json{{"delivered", true}}));
}

void place_model(testkit::ProfileHost& host, const std::string& name) {
  // Short contexts keep a recognition quick: the encoder covers 4 seconds,
  // the decoder stops after 12 tokens.
  auto written = vorlith_testkit::write_whisper_test_model(host.file("voice-models/ggml-" + name + ".bin"),
                                                           {.text_ctx = 32, .audio_ctx = 200});
  ASSERT_TRUE(written) << written.error();
}

const json kTiny{{"language", "en"}, {"model", "tiny"}};
// A recognition computes for seconds, half a minute under the thread
// sanitizer on a busy machine.
constexpr std::uint64_t kRecognitionMs = 240'000;
constexpr std::chrono::milliseconds kRecognitionWait{kRecognitionMs + 60'000};

TEST(VoiceRecording, StopWithoutAudioAnswersEmptyTextWithoutAModel) {
  testkit::ProfileHost host(scripted_microphone());
  ASSERT_TRUE(host.handshaken());
  // No model file: loading one would fail, so "" shows none was loaded.
  EXPECT_EQ(result_of(invoke(host, "voice_start_recording", json::object())), nullptr);
  EXPECT_EQ(result_of(invoke(host, "voice_stop_and_transcribe", kTiny)), "");
  // Nothing is recording: a stop and a cancel still answer.
  EXPECT_EQ(result_of(invoke(host, "voice_stop_and_transcribe", kTiny)), "");
  EXPECT_EQ(result_of(invoke(host, "voice_cancel_recording", "ignored")), nullptr);
  EXPECT_EQ(result_of(invoke(host, "voice_unload_model", json::object())), nullptr);
  EXPECT_EQ(message_of(invoke(host, "voice_stop_and_transcribe", {{"model", "tiny"}})),
            "invalid backend arguments: missing field `language`");
}

TEST(VoiceRecording, TranscribeLastLoadsTheModelBeforeLookingForARecording) {
  testkit::ProfileHost host(scripted_microphone());
  ASSERT_TRUE(host.handshaken());
  EXPECT_EQ(message_of(invoke(host, "voice_transcribe_last", kTiny)),
            "Whisper model 'tiny' not downloaded. Expected at " + host.file("voice-models/ggml-tiny.bin"));
  EXPECT_EQ(message_of(invoke(host, "voice_transcribe_last", {{"language", "en"}, {"model", "../tiny"}})),
            "unknown whisper model '../tiny'; allowed: tiny, tiny.en, base, base.en, small, small.en, medium, "
            "medium.en, large-v3");
  place_model(host, "tiny");
  EXPECT_EQ(message_of(invoke(host, "voice_transcribe_last", kTiny)), "No recent audio to retry");
}

TEST(VoiceRecording, ShortAudioIsPaddedWithSilenceToTwoSeconds) {
  testkit::ProfileHost host(scripted_microphone());
  ASSERT_TRUE(host.handshaken());
  place_model(host, "tiny");
  ASSERT_EQ(result_of(invoke(host, "voice_start_recording", json::object())), nullptr);
  feed(host, 8000, 0.25f);
  EXPECT_TRUE(result_of(invoke(host, "voice_stop_and_transcribe", kTiny, kRecognitionMs)).is_string());
  EXPECT_EQ(voice_seam(host, {{"op", "handed"}}), (json{{"count", 32000}, {"zeroTail", 24000}}));
  // After an unload the model is loaded again from its file.
  ASSERT_EQ(result_of(invoke(host, "voice_unload_model", json::object())), nullptr);
  fs::remove(host.file("voice-models/ggml-tiny.bin"));
  EXPECT_EQ(message_of(invoke(host, "voice_transcribe_last", kTiny)),
            "Whisper model 'tiny' not downloaded. Expected at " + host.file("voice-models/ggml-tiny.bin"));
}

TEST(VoiceRecording, ATranscriptionHoldsTheVoiceLockUntilItHasItsText) {
  testkit::ProfileHost host(scripted_microphone());
  ASSERT_TRUE(host.handshaken());
  place_model(host, "tiny");
  ASSERT_EQ(result_of(invoke(host, "voice_start_recording", json::object())), nullptr);
  feed(host, 16000, 0.5f);
  ASSERT_EQ(voice_seam(host, {{"op", "hold"}}), nullptr);
  const std::string first = send_invoke(host, "voice_stop_and_transcribe", kTiny, kRecognitionMs);
  ASSERT_EQ(host.call("test_latch_entered", {{"count", 1}}).value("result", json()), (json{{"entered", true}}));
  const std::string second = send_invoke(host, "voice_stop_and_transcribe", kTiny, kRecognitionMs);
  // A command without the lock is answered while both wait.
  const std::string status_request = send_invoke(host, "voice_model_status", {{"name", "tiny"}});
  auto answer = host.p.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json.value("id", ""), status_request);
  ASSERT_EQ(host.call("test_latch_release").value("ok", false), true);
  // The two answers are written by separate workers once the lock passes
  // on, so they may reach the pipe in either order; what proves the lock
  // held is which of them got the recording.
  std::map<std::string, json> results;
  for (int i = 0; i < 2; ++i) {
    answer = host.p.read_response(kRecognitionWait);
    ASSERT_TRUE(answer);
    results[answer->json.value("id", "")] = answer->json.value("result", json());
  }
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results.contains(first) && results.contains(second));
  EXPECT_TRUE(results[first].is_string()) << results[first].dump();
  // The first stop took the recording: the second found none and
  // recognised nothing.
  EXPECT_EQ(results[second], "");
  EXPECT_EQ(voice_seam(host, {{"op", "handed"}}), (json{{"count", 32000}, {"zeroTail", 16000}}));
}

TEST(VoiceRecording, APoisonedVoiceLockRefusesTheLockedCommands) {
  testkit::ProfileHost host(scripted_microphone());
  ASSERT_TRUE(host.handshaken());
  ASSERT_EQ(voice_seam(host, {{"op", "poison"}}), nullptr);
  const std::string poisoned = "voice lock: poisoned lock: another task failed inside";
  EXPECT_EQ(message_of(invoke(host, "voice_start_recording", json::object())), poisoned);
  EXPECT_EQ(message_of(invoke(host, "voice_stop_and_transcribe", kTiny)), poisoned);
  EXPECT_EQ(message_of(invoke(host, "voice_transcribe_last", kTiny)), poisoned);
  EXPECT_EQ(message_of(invoke(host, "voice_cancel_recording", json::object())), poisoned);
  EXPECT_EQ(message_of(invoke(host, "voice_unload_model", json::object())), poisoned);
  // The arguments are read before the lock is taken.
  EXPECT_EQ(message_of(invoke(host, "voice_transcribe_last", json::array())),
            "invalid backend arguments: invalid length 0, expected struct VoiceTranscribeArgs with 2 elements");
  // The commands without the lock go on.
  EXPECT_EQ(status_of(host, "tiny")["exists"], false);
}

// ---- a host that dies in the middle of a download

class VoiceDownloadCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlith-host-voice-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ca_.emplace(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  fs::path dir_;
  std::optional<vorlith_testkit::http::TestCertificateAuthority> ca_;
};

TEST_F(VoiceDownloadCrash, AHalfDownloadedModelIsNotTakenForOne) {
  const std::string body = vorlith_testkit::whisper_test_model_bytes();
  vorlith_testkit::http::LoopbackServer repository(
      [&](vorlith_testkit::http::Exchange& exchange) { exchange.respond(200, "application/octet-stream", body); },
      "127.0.0.1", ca_->issue({"127.0.0.1"}));
  std::map<std::string, std::string> env{{"VORLITH_TEST_VOICE_MODEL_BASE_URL", repository.origin() + "/models/"},
                                         {"VORLITH_TEST_VOICE_MODEL_CA_FILE", ca_->ca_file()}};
  testkit::TestProfile profile;
  const std::string models = profile.root + "/voice-models";
  {
    auto dying_env = env;
    dying_env["VORLITH_TEST_VOICE_MODEL_EXIT_AFTER_BYTES"] = "1000000";
    testkit::HostProcess dying(testkit::host_options(dying_env));
    ASSERT_EQ(dying.call("handshake", testkit::handshake_params(profile.root)).value("ok", false), true);
    dying.send_request("backend_invoke", {{"command", "voice_download_model"}, {"args", {{"name", "tiny"}}}});
    EXPECT_EQ(dying.wait_exit(), 7);
  }
  ASSERT_TRUE(fs::exists(models + "/ggml-tiny.download"));
  EXPECT_FALSE(fs::exists(models + "/ggml-tiny.bin"));

  testkit::HostProcess host(testkit::host_options(env));
  ASSERT_EQ(host.call("handshake", testkit::handshake_params(profile.root)).value("ok", false), true);
  auto call = [&](const std::string& command, const json& args) {
    return host.call("backend_invoke", {{"command", command}, {"args", args}});
  };
  EXPECT_EQ(call("voice_model_status", {{"name", "tiny"}}).value("result", json()),
            status(false, "tiny", models + "/ggml-tiny.bin", 0));
  EXPECT_EQ(call("voice_transcribe_last", kTiny)["error"].value("message", ""),
            "Whisper model 'tiny' not downloaded. Expected at " + models + "/ggml-tiny.bin");

  EXPECT_EQ(call("voice_download_model", {{"name", "tiny"}}).value("result", json("<none>")), nullptr);
  std::optional<json> ready;
  auto look = [&](const json& frame) {
    const auto kind = frame.value("kind", "");
    EXPECT_NE(kind, "voice-model-error") << frame.dump();
    if (kind == "voice-model-ready" || kind == "voice-model-error") ready = frame["payload"];
  };
  for (const auto& kept : host.events()) look(kept.json);
  while (!ready) {
    auto frame = host.read_frame();
    ASSERT_TRUE(frame) << "no ready event";
    look(frame->json);
  }
  EXPECT_EQ(*ready, (json{{"model", "tiny"}, {"path", models + "/ggml-tiny.bin"}}));
  EXPECT_EQ(call("voice_model_status", {{"name", "tiny"}}).value("result", json()),
            status(true, "tiny", models + "/ggml-tiny.bin", body.size()));
  EXPECT_FALSE(fs::exists(models + "/ggml-tiny.download"));
}

}  // namespace
