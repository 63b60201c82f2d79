// The cloud sandbox turn command through the seam tree's built host, whose
// test deployment file sends the agent-sessions API to a loopback TLS fake
// cloud: a follow-up turn of 1,000 scripted events (20 polls of 50 deltas)
// answered with its result while the host writes one frame per event.
// Beside its floor: one round trip of a backend command through the same
// host (the request, the dispatch to a worker and the answer), the same
// message and polls sent bare through one HTTP client with each reply read
// and parsed, and one event frame of the same payload written per event to
// a pipe that a thread reads to its end. Target 1.3x. Prints one JSON line
// with the medians and the ratio; exits 1 when the target is missed.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_sandbox/cloud_turn.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace chat = vorlith_cloud_sandbox::cloud_chat;
namespace e2b = vorlith_cloud_sandbox::e2b_burst;
using vorlith_testkit::http::FakeCloud;

constexpr int kRounds = 21;
constexpr int kPolls = 20;
constexpr int kDeltasPerPoll = 50;
constexpr double kTarget = 1.3;
const std::string kBase = "https://api.cloud.test";
const std::string kSid = "sess-bench";
const std::string kRun = "run-bench";
const std::string kKey = "conversation-bench";

using bench_support::fail;

std::string delta_text(int p, int d) { return "Working through step " + std::to_string(p) + "." + std::to_string(d) + " "; }

std::vector<std::string> event_polls() {
  std::vector<std::string> out;
  for (int p = 0; p < kPolls; ++p) {
    nlohmann::json events = nlohmann::json::array();
    for (int d = 0; d < kDeltasPerPoll; ++d)
      events.push_back({{"type", "assistant.delta"}, {"payload", {{"text", delta_text(p, d)}, {"messageId", kRun}}}});
    if (p == kPolls - 1)
      events.push_back({{"type", "assistant.message"}, {"payload", {{"content", "done"}, {"messageId", kRun}}}});
    out.push_back(nlohmann::json{{"nextCursor", (p + 1) * kDeltasPerPoll}, {"events", events}}.dump());
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) fail("pipe write failed");
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-cloud-turn-command");
  std::filesystem::create_directories(dir.base / "ca");
  std::filesystem::create_directories(dir.base / "host");
  std::filesystem::create_directories(dir.base / "workspace");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir.base / "ca");
  FakeCloud fake(ca, {"api.cloud.test"});
  const auto deployment = dir.base / "deployment.json";
  fake.write_deployment(deployment, kBase, ca);
  bench_support::BenchHost host("cloud_sandbox_turn_command", (dir.base / "host").string(),
                                {{"VORLITH_TEST_CLOUD_DEPLOYMENT", deployment.string()}});

  const std::vector<std::string> polls = event_polls();
  const nlohmann::json turn_args{{"conversationKey", kKey},  {"cwd", (dir.base / "workspace").string()},
                                 {"prompt", "continue"},     {"cloudSessionId", kSid},
                                 {"baseOid", std::string(40, 'a')}, {"cloudBaseUrl", kBase},
                                 {"cloudApiKey", "bench-key"}};
  const std::string turn_request =
      bench_support::BenchHost::request("backend_invoke", {{"command", "cloud_sandbox_send_turn"}, {"args", turn_args}});
  const std::size_t expected_events = kPolls * kDeltasPerPoll;
  auto turn = [&] {
    fake.agent_session(kSid, kRun, polls);
    std::size_t events = 0;
    std::string answer;
    const double ms = bench_support::timed_ms([&] { answer = host.round_trip(turn_request, &events); });
    if (answer.find("\"ok\":true") == std::string::npos) fail("turn failed: " + answer.substr(0, 300));
    if (events < expected_events) fail("turn sent " + std::to_string(events) + " events");
    return ms;
  };

  // The floor's parts, in this process, through the seams the host's
  // deployment file sets.
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.port());
  vorlith_http::ClientOptions options;
  options.total_timeout = chat::kChatRequestTimeout;
  auto client = vorlith_http::Client::build(options);
  if (!client) fail(client.error());
  const std::vector<vorlith_http::Header> headers{{"Authorization", "Bearer bench-key"},
                                                  {"Content-Type", "application/json"}};
  auto exchange = [&](const std::string& url, const std::string* body) {
    vorlith_http::Request request{url, headers, body ? std::string_view(*body) : std::string_view()};
    auto response = body ? client->post(request, nullptr) : client->get(request, nullptr);
    if (!response) fail(response.error().message);
    auto text = response->read_text(e2b::kAgentSessionReplyLimit);
    if (!text) fail(text.error().message);
    vorlith_core::json::TextReader reader(*text);
    nlohmann::json value;
    if (!reader.parse_value(value) || !reader.end()) fail("reply is not JSON");
  };
  const std::string submit = e2b::submit_message_body("continue");
  std::vector<std::string> frames;
  std::size_t frame_bytes = 0;
  for (int p = 0; p < kPolls; ++p)
    for (int d = 0; d < kDeltasPerPoll; ++d) {
      const nlohmann::json payload{{"cloudSessionId", kSid}, {"conversationKey", kKey}, {"kind", "delta"},
                                   {"text", delta_text(p, d)}};
      frames.push_back(vorlith_host_client::frame(
          R"({"v":3,"streamId":"backend:cloud-chat-event","seq":)" + std::to_string(p * kDeltasPerPoll + d + 1) +
          R"(,"kind":"cloud-chat-event","payload":)" + payload.dump() + "}"));
      frame_bytes += frames.back().size();
    }
  const std::string idle_request = bench_support::BenchHost::request(
      "backend_invoke", {{"command", "cloud_sandbox_cancel_turn"}, {"args", {{"conversationKey", "nobody"}}}});
  auto bare = [&] {
    fake.agent_session(kSid, kRun, polls);
    std::array<int, 2> pipe_fds{};
    if (::pipe(pipe_fds.data()) != 0) fail("pipe failed");
    const double ms = bench_support::timed_ms([&] {
      std::thread reader([&] {
        std::array<char, 65536> chunk{};
        std::size_t got = 0;
        while (got < frame_bytes) {
          auto n = ::read(pipe_fds[0], chunk.data(), chunk.size());
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
      });
      if (host.round_trip(idle_request).find("\"ok\":true") == std::string::npos) fail("idle command failed");
      exchange(kBase + "/v1/agent-sessions/" + kSid + "/messages", &submit);
      for (int p = 0; p < kPolls; ++p) {
        exchange(kBase + "/v1/agent-sessions/" + kSid + "/events?cursor=" + std::to_string(p * kDeltasPerPoll) +
                     "&waitMs=10000",
                 nullptr);
        for (int d = 0; d < kDeltasPerPoll; ++d) write_all(pipe_fds[1], frames[static_cast<std::size_t>(p * kDeltasPerPoll + d)]);
      }
      reader.join();
    });
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return ms;
  };

  const auto sides = bench_support::alternate(kRounds, turn, bare);
  const bool ok = bench_support::report_us("cloud_sandbox_send_turn_1000_events", "bare_command_polls_and_frames", sides,
                                           kTarget);
  vorlith_http::test_seams::clear_connect_to();
  vorlith_http::test_seams::set_ca_file("");
  return ok ? 0 : 1;
}
