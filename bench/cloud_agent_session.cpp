// An agent-session conversation against the loopback TLS fake cloud, beside
// its floor: the same requests sent bare through one HTTP client, each reply
// read and parsed as JSON and nothing more. The conversation adds the
// request building, a thread per request, the event handling and its run
// time. Two shapes: 50 polls of 20 events each, and a quick answer to a
// message carrying a 6 MiB envelope. Prints one JSON line with the medians
// and their ratios; exits 1 when the polls take more than 1.3 times their
// floor or the large message more than 1.2 times its floor.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace e2b = vorlith_cloud_sandbox::e2b_burst;
using vorlith_testkit::http::FakeCloud;

constexpr int kRounds = 21;
// With 50 polls of 20 events the long run carries 1,000 events. The count reaches event_polls as
// an argument, so the same builder also makes the single poll used for the large message.
constexpr int kPolls = 50;
// Both the scripted replies and the bare requests derive their cursors from this number, so it
// must stay one shared constant.
constexpr int kEventsPerPoll = 20;
constexpr double kPollTarget = 1.3;
constexpr double kSubmitTarget = 1.2;
// This is the length of the encoded text, not of an archive behind it. It is a multiple of 4, so
// the text has a valid base64 length without padding and would decode to 4.5 MiB.
constexpr std::size_t kEnvelopeBytes = 6 * 1024 * 1024;
const std::string kSid = "sess-bench";
const std::string kRun = "run-bench";

using bench_support::fail;

// Polls of `kEventsPerPoll` events each, the last one ending the run.
std::vector<std::string> event_polls(int polls) {
  std::vector<std::string> out;
  for (int p = 0; p < polls; ++p) {
    nlohmann::json events = nlohmann::json::array();
    for (int e = 0; e < kEventsPerPoll; ++e) {
      // Only the very last event is the closing message. For 50 polls that is p 49, e 19, after
      // 999 deltas; for one poll it is e 19, after 19 deltas. The key holding the text changes
      // with the type, "content" for the message and "text" for a delta.
      const bool last = p == polls - 1 && e == kEventsPerPoll - 1;
      events.push_back({{"type", last ? "assistant.message" : "assistant.delta"},
                        {"payload",
                         {{last ? "content" : "text", "Working through the checks of step " + std::to_string(e)},
                          {"messageId", kRun}}}});
    }
    // The cursor counts the events handed out so far: the first poll answers 20, the fiftieth
    // 1000.
    out.push_back(nlohmann::json{{"nextCursor", (p + 1) * kEventsPerPoll}, {"events", events}}.dump());
  }
  return out;
}

void parse_or_fail(const std::string& text) {
  vorlith_core::json::TextReader reader(text);
  nlohmann::json value;
  // Both checks are needed: parse_value takes one value, and end() refuses a reply with more text
  // after it. The value itself is dropped, since the floor pays for parsing only.
  if (!reader.parse_value(value) || !reader.end()) fail("reply is not JSON");
}

}  // namespace

int main() {
  // Declared before the authority and the fake, so it is destroyed after both of them.
  bench_support::ScratchDir dir("vorlith-bench-cloud-agent-session");
  std::filesystem::create_directories(dir.base / "ca");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir.base / "ca");
  FakeCloud fake(ca);
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  const std::string origin = fake.origin();
  const e2b::CloudEndpoint endpoint{origin, "bench-key"};

  e2b::CloudForkEnvelope small;
  small.prompt = "run the checks";
  // Copied before the archive is filled in, so the two envelopes share their prompt and differ
  // only in the archive.
  e2b::CloudForkEnvelope large = small;
  {
    // The fixed seed gives the same archive text in every run, which keeps runs comparable.
    std::mt19937 random(7);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string archive(kEnvelopeBytes, 'A');
    for (auto& c : archive) c = alphabet[random() % 64];
    large.base_archive_tgz_b64 = std::move(archive);
  }
  const std::vector<std::string> many_polls = event_polls(kPolls);
  // The only poll already ends the run, so the time of this shape lies mostly in sending the large
  // message.
  const std::vector<std::string> one_poll = event_polls(1);

  auto conversation = [&](const e2b::CloudForkEnvelope& envelope, const std::vector<std::string>& polls) {
    // The fake is given its replies again before each round, outside the timed part.
    fake.agent_session(kSid, kRun, polls);
    return bench_support::timed_ms([&] {
      auto result = e2b::run_cloud_agent_session_blocking(endpoint, envelope, [] { return false; });
      if (!result) fail(result.error());
    });
  };

  vorlith_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  // Must stay above the 10,000 ms wait that the events requests ask for, or a held poll would be
  // cut off as a failure.
  options.total_timeout = std::chrono::seconds(35);
  auto client = vorlith_http::Client::build(options);
  if (!client) fail(client.error());
  const std::vector<vorlith_http::Header> headers{{"Authorization", "Bearer bench-key"},
                                                  {"Content-Type", "application/json"}};
  // A null body means GET, while a pointer to an empty string still means POST. The revoke request
  // relies on that difference.
  auto exchange = [&](const std::string& url, const std::string* body) {
    vorlith_http::Request request{url, headers, body ? std::string_view(*body) : std::string_view()};
    auto response = body ? client->post(request, nullptr) : client->get(request, nullptr);
    if (!response) fail(response.error().message);
    auto text = response->read_text(e2b::kAgentSessionReplyLimit);
    if (!text) fail(text.error().message);
    parse_or_fail(*text);
  };
  // The same requests, their bodies made beforehand.
  const std::string create_body = e2b::create_session_body(e2b::kRemoteValidationLabel);
  // The envelope is turned into JSON text first and that text is then wrapped in a message body.
  // Both encodings of the 6 MiB envelope happen here, before any timing, so the floor does not pay
  // for them.
  auto submit_body_of = [](const e2b::CloudForkEnvelope& envelope) {
    auto text = e2b::to_json(envelope);
    if (!text) fail(text.error());
    return e2b::submit_message_body(*text);
  };
  const std::string small_submit = submit_body_of(small);
  const std::string large_submit = submit_body_of(large);
  const std::string empty;
  auto bare = [&](const std::string& submit, const std::vector<std::string>& polls) {
    fake.agent_session(kSid, kRun, polls);
    return bench_support::timed_ms([&] {
      exchange(origin + "/v1/agent-sessions", &create_body);
      exchange(origin + "/v1/agent-sessions/" + kSid + "/messages", &submit);
      // The cursor is computed instead of read from the reply. Poll 3 asks for cursor 60, which is
      // what poll 2 answered as (2 + 1) * 20.
      for (std::size_t p = 0; p < polls.size(); ++p)
        exchange(origin + "/v1/agent-sessions/" + kSid + "/events?cursor=" + std::to_string(p * kEventsPerPoll) +
                     "&waitMs=10000",
                 nullptr);
      exchange(origin + "/v1/agent-sessions/" + kSid + "/revoke", &empty);
    });
  };

  const auto polls = bench_support::alternate(
      kRounds, [&] { return conversation(small, many_polls); }, [&] { return bare(small_submit, many_polls); });
  const auto submit = bench_support::alternate(
      kRounds, [&] { return conversation(large, one_poll); }, [&] { return bare(large_submit, one_poll); });
  // A baseline of zero gives a ratio of 0 instead of a division by zero.
  const double poll_ratio = polls.baseline > 0 ? polls.ours / polls.baseline : 0;
  const double submit_ratio = submit.baseline > 0 ? submit.ours / submit.baseline : 0;
  bench_support::report_ratio_ms("cloud_agent_session.polls", "the same requests sent bare", polls, kPollTarget);
  bench_support::report_ratio_ms("cloud_agent_session.large_submit", "the same request sent bare", submit,
                                 kSubmitTarget);
  vorlith_http::test_seams::set_ca_file("");
  // Decided after both results are printed, so a missed target still leaves both lines in the
  // output.
  return poll_ratio <= kPollTarget && submit_ratio <= kSubmitTarget ? 0 : 1;
}
