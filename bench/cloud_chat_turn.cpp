// Cloud chat against the loopback TLS fake cloud, beside its floors.
// A follow-up turn receiving 2,000 deltas over 40 polls, beside the same
// message and polls sent bare through one HTTP client (each reply read and
// parsed) plus one pre-built chat event per delta handed to the same sink;
// the turn adds the request building, the transfer threads, its run time,
// the registries and the events it builds. A directory snapshot of 400 files
// of 10 KiB, beside a bare walk that lists, reads and base64-encodes the
// same files and keeps the encodings. One JSON line per measurement; exits 1 when the turn takes more
// than 1.3 times its floor or the snapshot more than 1.2 times its floor.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_sandbox/cloud_turn.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace asio = boost::asio;
namespace chat = vorlith_cloud_sandbox::cloud_chat;
namespace e2b = vorlith_cloud_sandbox::e2b_burst;
using vorlith_testkit::http::FakeCloud;

constexpr int kRounds = 21;
constexpr int kPolls = 40;
// 40 polls of 50 make the 2,000 deltas that the report's label spells out at the end of main; the
// label is plain text and must be changed along with these numbers.
constexpr int kDeltasPerPoll = 50;
// The snapshot's report label names this count as well. Together the files hold 4,096,000 bytes.
constexpr int kFiles = 400;
constexpr std::size_t kFileBytes = 10 * 1024;
constexpr double kTurnTarget = 1.3;
constexpr double kSnapshotTarget = 1.2;
const std::string kSid = "sess-bench";
const std::string kRun = "run-bench";
// Used in the turn's arguments and in the prebuilt events.
const std::string kKey = "conversation-bench";

using bench_support::fail;

// Takes every event as the host's sink would take the frame's payload.
class CountingSink final : public vorlith_core::EventSink {
 public:
  // The event's name is ignored, and an event without a payload adds nothing. Relaxed order is
  // enough because the counter publishes no other data; being atomic, it allows calls from several
  // threads.
  void emit(std::string_view, const std::optional<std::string>& payload) override {
    bytes.fetch_add(payload ? payload->size() : 0, std::memory_order_relaxed);
  }
  std::atomic<std::size_t> bytes{0};
};

// Shared by the scripted replies and the prebuilt events, so both sides carry the same text. For p
// 3 and d 7 it gives "Working through step 3.7 " with the trailing space.
std::string delta_text(int p, int d) { return "Working through step " + std::to_string(p) + "." + std::to_string(d) + " "; }

// Polls of deltas, the last one ending the run.
std::vector<std::string> event_polls() {
  std::vector<std::string> out;
  for (int p = 0; p < kPolls; ++p) {
    nlohmann::json events = nlohmann::json::array();
    for (int d = 0; d < kDeltasPerPoll; ++d)
      events.push_back({{"type", "assistant.delta"}, {"payload", {{"text", delta_text(p, d)}, {"messageId", kRun}}}});
    // The closing message comes on top of the 50 deltas, so the last poll holds 51 events and the
    // deltas still add up to 2,000.
    if (p == kPolls - 1)
      events.push_back({{"type", "assistant.message"}, {"payload", {{"content", "done"}, {"messageId", kRun}}}});
    // Counts deltas only: the first poll answers 50 and the last 2000, the closing message left
    // out.
    out.push_back(nlohmann::json{{"nextCursor", (p + 1) * kDeltasPerPoll}, {"events", events}}.dump());
  }
  return out;
}

void parse_or_fail(const std::string& text) {
  vorlith_core::json::TextReader reader(text);
  nlohmann::json value;
  // Text left over after the first value counts as a failure too, which is why end() is asked as
  // well.
  if (!reader.parse_value(value) || !reader.end()) fail("reply is not JSON");
}

// The bare walk: every regular file below `root`, read and encoded, the
// encodings kept as the message that carries them must keep them.
std::size_t bare_snapshot(const std::string& root) {
  std::vector<std::string> kept;
  std::size_t encoded = 0;
  // An explicit stack replaces recursion; the directory found last is walked first. The order does
  // not matter, as only the total size is returned.
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    // The path is moved into its own string before the pop, because the loop below pushes onto the
    // same stack and could otherwise leave a reference dangling.
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened is skipped without an error; the caller only notices when
    // nothing at all was read.
    if (!d) continue;
    while (const dirent* entry = ::readdir(d)) {
      // This views the directory entry's own buffer, which the next readdir may overwrite, so the
      // path below takes a copy.
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + std::string(name);
      // The type comes with the directory entry, which spares the floor a stat call per file.
      if (entry->d_type == DT_DIR) {
        stack.push_back(path);
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      kept.push_back(vorlith_core::base64::encode(bytes));
      encoded += kept.back().size();
    }
    ::closedir(d);
  }
  return encoded;
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-cloud-chat-turn");
  std::filesystem::create_directories(dir.base / "ca");
  std::filesystem::create_directories(dir.base / "workspace");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir.base / "ca");
  // The fake answers under both names; the requests here use api.cloud.test.
  FakeCloud fake(ca, {"127.0.0.1", "api.cloud.test"});
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_cloud_session::test_seams::set_deployment({"https://api.cloud.test", "https://cn.cloud.test", "sb.cloud.test"});
  // The .test names do not resolve publicly, so this redirect to the fake's port must be in place
  // before the first request of either side.
  vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.port());
  const std::string base = "https://api.cloud.test";

  const std::vector<std::string> polls = event_polls();
  // One sink serves both sides, so handing over an event costs the same in the turn and in the
  // floor.
  auto sink = std::make_shared<CountingSink>();

  chat::CloudSandboxSendTurnArgs args;
  args.conversation_key = kKey;
  args.cwd = (dir.base / "workspace").string();
  args.prompt = "continue";
  // The turn continues this existing session, which is why the floor sends no request to create
  // one.
  args.cloud_session_id = kSid;
  args.base_oid = std::string(40, 'a');
  args.cloud_base_url = base;
  args.cloud_api_key = "bench-key";
  auto turn = [&] {
    fake.agent_session(kSid, kRun, polls);
    return bench_support::timed_ms([&] {
      // The context is made inside the timed part, so its setup counts towards the turn.
      asio::io_context context(1);
      auto done = asio::co_spawn(context, chat::send_turn(args, sink, nullptr), asio::use_future);
      // Runs the coroutine on this thread until no work is left. It has to come before done.get(),
      // which would otherwise wait forever, as nothing else drives the context. get() also
      // rethrows an exception that left the coroutine.
      context.run();
      auto result = done.get();
      if (!result) fail(result.error());
    });
  };

  vorlith_http::ClientOptions options;
  // The floor's client gets the chat's own request timeout.
  options.total_timeout = chat::kChatRequestTimeout;
  auto client = vorlith_http::Client::build(options);
  if (!client) fail(client.error());
  const std::vector<vorlith_http::Header> headers{{"Authorization", "Bearer bench-key"},
                                                  {"Content-Type", "application/json"}};
  // A null body selects GET, any other pointer POST.
  auto exchange = [&](const std::string& url, const std::string* body) {
    vorlith_http::Request request{url, headers, body ? std::string_view(*body) : std::string_view()};
    auto response = body ? client->post(request, nullptr) : client->get(request, nullptr);
    if (!response) fail(response.error().message);
    auto text = response->read_text(e2b::kAgentSessionReplyLimit);
    if (!text) fail(text.error().message);
    parse_or_fail(*text);
  };
  const std::string submit = e2b::submit_message_body("continue");
  // Flat list in poll order: delta d of poll p sits at p * 50 + d, so p 3 and d 7 is entry 157.
  // Building and dumping the events here keeps that cost out of the floor.
  std::vector<std::string> prebuilt;
  for (int p = 0; p < kPolls; ++p)
    for (int d = 0; d < kDeltasPerPoll; ++d)
      prebuilt.push_back(nlohmann::json{{"cloudSessionId", kSid}, {"conversationKey", kKey}, {"kind", "delta"},
                                        {"text", delta_text(p, d)}}
                             .dump());
  auto bare = [&] {
    fake.agent_session(kSid, kRun, polls);
    return bench_support::timed_ms([&] {
      exchange(base + "/v1/agent-sessions/" + kSid + "/messages", &submit);
      for (int p = 0; p < kPolls; ++p) {
        // Poll 39 asks for cursor 1950, the value poll 38 answered.
        exchange(base + "/v1/agent-sessions/" + kSid + "/events?cursor=" + std::to_string(p * kDeltasPerPoll) +
                     "&waitMs=10000",
                 nullptr);
        // Each poll's events are handed over right after its reply is parsed, before the next
        // request goes out.
        for (int d = 0; d < kDeltasPerPoll; ++d)
          sink->emit("cloud-chat-event", prebuilt[static_cast<std::size_t>(p * kDeltasPerPoll + d)]);
      }
    });
  };

  const std::string files_root = (dir.base / "files").string();
  for (int i = 0; i < kFiles; ++i) {
    // The files spread over eight directories of 50 each. File 27 becomes d3/f27.txt and is filled
    // with the letter b, since 27 % 8 is 3 and 27 % 26 is 1.
    const auto path = dir.base / "files" / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i) + ".txt");
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything walks the tree.
    std::ofstream(path, std::ios::binary) << std::string(kFileBytes, static_cast<char>('a' + i % 26));
  }
  auto snapshot = [&] {
    return bench_support::timed_ms([&] {
      // Exactly 400 entries must come back, so a snapshot that leaves files out cannot pass as a
      // fast one.
      if (chat::collect_workspace_files(files_root).size() != kFiles) fail("snapshot missed files");
    });
  };
  auto bare_walk = [&] {
    return bench_support::timed_ms([&] {
      if (bare_snapshot(files_root) == 0) fail("bare walk read nothing");
    });
  };

  const auto turns = bench_support::alternate(kRounds, turn, bare);
  const auto snapshots = bench_support::alternate(kRounds, snapshot, bare_walk);
  // Each result is stored before the two are combined. Joining the calls directly with && would
  // skip the second report whenever the first target is missed.
  const bool turn_ok = bench_support::report_us("cloud_chat_turn_2000_deltas", "bare_polls_and_prebuilt_events", turns,
                                                kTurnTarget);
  const bool snapshot_ok = bench_support::report_us("cloud_chat_directory_snapshot_400_files",
                                                    "bare_walk_read_base64", snapshots, kSnapshotTarget);
  // The redirect is dropped while the fake still exists; the fake itself goes only when main
  // returns.
  vorlith_http::test_seams::clear_connect_to();
  vorlith_cloud_session::test_seams::reset_deployment();
  vorlith_http::test_seams::set_ca_file("");
  return turn_ok && snapshot_ok ? 0 : 1;
}
