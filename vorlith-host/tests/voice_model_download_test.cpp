// The model download through the built host: the command answers null at
// once and the download's events arrive on their backend streams, from a
// loopback HTTPS repository whose certificate the test makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
using nlohmann::json;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// The frames of the model events until the ready or error one, as
// {"streamId","payload"}; other frames are passed over.
std::vector<json> model_events(testkit::HostProcess& p) {
  std::vector<json> out;
  // Answers true only for a frame that ends the download. Frames of other kinds and progress
  // frames both give false, but a progress frame has been added to the list by then.
  auto take = [&out](const json& frame) {
    std::string kind = frame.value("kind", "");
    if (!kind.starts_with("voice-model-")) return false;
    out.push_back(json{{"streamId", frame["streamId"]}, {"payload", frame["payload"]}});
    return kind != "voice-model-progress";
  };
  auto& kept = p.events();
  // Frames the host process object has already kept are searched before new ones are read,
  // otherwise an event that arrived ahead of a command's answer would be missed. Matching frames
  // are erased so that a second call starts after them; the others stay for whoever wants them.
  // The result of take is held in a local because erase destroys the frame it looked at.
  for (auto it = kept.begin(); it != kept.end();) {
    bool last = take(it->json);
    it = it->json.value("kind", "").starts_with("voice-model-") ? kept.erase(it) : std::next(it);
    if (last) return out;
  }
  while (auto f = p.read_frame()) {
    if (take(f->json)) return out;
  }
  ADD_FAILURE() << "the host ended before the download's last event";
  return out;
}

class VoiceModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/vorlith-host-model-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ca_.emplace(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The machine's proxy variables would reach the host.
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  fs::path dir_;
  // Optional because the authority needs the directory, which exists only once SetUp has run.
  std::optional<vorlith_testkit::http::TestCertificateAuthority> ca_;
};

TEST_F(VoiceModelDownload, EventsOfADownloadAndOfAnUnknownName) {
  // Only a whole model replaces the model file.
  const std::string body = vorlith_testkit::whisper_test_model_bytes();
  // The handler holds body by reference, so body is declared first and outlives the server.
  LoopbackServer repository([&](Exchange& exchange) { exchange.respond(200, "application/octet-stream", body); },
                            "127.0.0.1", ca_->issue({"127.0.0.1"}));
  testkit::ProfileHost host(testkit::host_options({
      {"VORLITH_TEST_VOICE_MODEL_BASE_URL", repository.origin() + "/models/"},
      {"VORLITH_TEST_VOICE_MODEL_CA_FILE", ca_->ca_file()},
  }));
  ASSERT_TRUE(host.handshaken());

  auto answer = invoke(host, "voice_download_model", {{"name", "Tiny"}});
  // The default text tells a missing result apart from a result that is null.
  EXPECT_EQ(answer.value("result", json("<none>")), nullptr) << answer.dump();
  const std::vector<json> refused{json{
      {"streamId", "backend:voice-model-error"},
      {"payload",
       {{"model", "Tiny"},
        {"error",
         "unknown whisper model 'Tiny'; allowed: tiny, tiny.en, base, base.en, small, small.en, medium, medium.en, "
         "large-v3"}}}}};
  EXPECT_EQ(model_events(host.p), refused);
  // The refusal came from the name check alone: the repository saw no request.
  EXPECT_EQ(repository.request_count(), 0u);

  answer = invoke(host, "voice_download_model", {{"name", "tiny.en"}});
  EXPECT_EQ(answer.value("result", json("<none>")), nullptr) << answer.dump();
  auto events = model_events(host.p);
  // At least one progress event and the ready event. The later back() after pop_back depends on
  // this.
  ASSERT_GE(events.size(), 2u);
  const std::string path = host.file("voice-models/ggml-tiny.en.bin");
  EXPECT_EQ(events.back(), (json{{"streamId", "backend:voice-model-ready"},
                                 {"payload", {{"model", "tiny.en"}, {"path", path}}}}));
  events.pop_back();
  for (const auto& event : events) {
    EXPECT_EQ(event["streamId"], "backend:voice-model-progress");
    EXPECT_EQ(event["payload"]["total"], body.size());
  }
  // The last progress event reports the full size, so done equals total before ready is sent.
  EXPECT_EQ(events.back()["payload"]["done"], body.size());
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two binary models.
  EXPECT_TRUE(text.str() == body);
  EXPECT_FALSE(fs::exists(host.file("voice-models/ggml-tiny.en.download")));
  // Fatal on failure, because the next line indexes the first request.
  ASSERT_EQ(repository.request_count(), 1u);
  EXPECT_EQ(repository.requests()[0].target, "/models/ggml-tiny.en.bin");
}

}  // namespace
