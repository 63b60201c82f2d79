// Event frames: numbering per stream, the name-to-stream mapping and the
// exact frame text, read back from a real pipe.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vorlith_core/base64.hpp"
#include "vorlith_host/runtime.hpp"

namespace {

using vorlith_host::router::HostOutput;
namespace runtime = vorlith_host::runtime;

// A host output writing into a pipe, and the frames read back from it.
class PipeOutput {
 public:
  // The same write descriptor is given to HostOutput and kept here, because this class sets the
  // pipe size on it and closes it.
  PipeOutput() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    output_ = std::make_unique<HostOutput>(fds[1]);
    write_fd_ = fds[1];
    // Room for a whole batch of answers, read back only after it is written.
    fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
    // Only the read end is non-blocking, which lets frames() return once the pipe is empty. The
    // write end still blocks, so a writer that fills the pipe waits for a reader.
    fcntl(read_fd_, F_SETFL, O_NONBLOCK);
  }
  ~PipeOutput() {
    close(read_fd_);
    close(write_fd_);
  }
  HostOutput& output() { return *output_; }

  // Drains the pipe into pending_, then cuts off each complete frame and returns its JSON text
  // without the length prefix. It never waits, so an empty result means that nothing complete has
  // been written yet.
  std::vector<std::string> frames() {
    char buf[65536];
    for (;;) {
      ssize_t n = read(read_fd_, buf, sizeof buf);
      // Zero is end of file, and a negative result is normally the empty pipe of a non-blocking
      // read; both end the draining.
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    while (pending_.size() >= 4) {
      auto b = reinterpret_cast<const unsigned char*>(pending_.data());
      // The length is four bytes, most significant first: 00 00 01 02 gives 256 + 2 = 258 bytes of
      // JSON. The bytes are read as unsigned because a plain char above 0x7f could turn negative
      // and spoil the sum.
      std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
      // A frame whose tail has not arrived stays in pending_ for the next call.
      if (pending_.size() < 4 + len) break;
      out.push_back(pending_.substr(4, len));
      pending_.erase(0, 4 + len);
    }
    return out;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<HostOutput> output_;
  // Bytes read but not yet returned. It outlives a call because a read may end in the middle of a
  // frame.
  std::string pending_;
};

TEST(Events, SequenceNumbersCountPerStreamFromOne) {
  PipeOutput p;
  runtime::emit_host_event(p.output(), "pty-output-t1", std::string("YQ=="));
  runtime::emit_host_event(p.output(), "pty-output-t2", std::nullopt);
  // Exit and output of one terminal share the stream "pty:t1", so this event takes number 2 there,
  // while "pty:t2" started at 1 by itself. The payload text is not passed on: the code is null.
  runtime::emit_host_event(p.output(), "pty-exit-t1", std::string("anything"));
  EXPECT_EQ(p.frames(), (std::vector<std::string>{
                            R"({"v":3,"streamId":"pty:t1","seq":1,"kind":"pty.output","payload":{"data":"YQ==","encoding":"base64"}})",
                            R"({"v":3,"streamId":"pty:t2","seq":1,"kind":"pty.output","payload":{"data":"","encoding":"base64"}})",
                            R"({"v":3,"streamId":"pty:t1","seq":2,"kind":"pty.exit","payload":{"code":null}})"}));
}

// Terminal output handed over as bytes is encoded straight into its frame:
// the frames are those of the same output handed over as base64 text, one
// numbering shared, and other events keep their own frames.
TEST(Events, BytesEncodedIntoTheFrameGiveTheFrameOfTheirText) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  // Lengths of one, two and three bytes cover each form of base64 padding: "a" gives "YQ==", "ab"
  // gives "YWI=" and "abc" gives "YWJj".
  const std::string bytes_cases[] = {"", "a", "ab", "abc", "\xff\xfe\x00\x80", all_bytes, std::string(4096, '\x1b')};
  // Two outputs are needed because each one numbers its own streams; on a shared output the frames
  // could not be equal.
  PipeOutput by_bytes, by_text;
  for (const auto& bytes : bytes_cases) {
    runtime::emit_host_base64_event(by_bytes.output(), "pty-output-t1", bytes);
    runtime::emit_host_event(by_text.output(), "pty-output-t1", vorlith_core::base64::encode(bytes));
    runtime::emit_host_base64_event(by_bytes.output(), "pty-program-status-t1", bytes);
    runtime::emit_host_event(by_text.output(), "pty-program-status-t1", vorlith_core::base64::encode(bytes));
  }
  const auto frames = by_bytes.frames();
  EXPECT_EQ(frames.size(), 2 * std::size(bytes_cases));
  EXPECT_EQ(frames, by_text.frames());
  // Every case emits two events on "pty:t1", so the empty case uses numbers 1 and 2, and index 2
  // is the output frame of "a" with number 3.
  EXPECT_EQ(frames.at(2),
            R"({"v":3,"streamId":"pty:t1","seq":3,"kind":"pty.output","payload":{"data":"YQ==","encoding":"base64"}})");
}

TEST(Events, ChatEventsAreReorderedCompactedOrDropped) {
  PipeOutput p;
  // The runId names the stream, and the payload is written again without spaces and with its keys
  // in sorted order.
  runtime::emit_host_event(p.output(), "chat-token", std::string(R"( { "text" : "hi", "runId" : "r1" } )"));
  // In turn: no payload, text that is not JSON, a runId that is not a string, JSON that is not an
  // object, and a valid object with text after it. None of them may produce a frame.
  for (auto bad : {std::optional<std::string>(), std::optional<std::string>("not json"),
                   std::optional<std::string>(R"({"runId":7})"), std::optional<std::string>("[1]"),
                   std::optional<std::string>(R"({"runId":"r1"} x)")})
    runtime::emit_host_event(p.output(), "chat-action", bad);
  EXPECT_EQ(p.frames(), (std::vector<std::string>{
                            R"({"v":3,"streamId":"chat:r1","seq":1,"kind":"chat-token","payload":{"runId":"r1","text":"hi"}})"}));
}

struct MappingCase {
  const char* name;
  std::optional<std::string> payload;
  std::string stream;
  std::string kind;
  // Compared as compact text and not as a json value, so key order and number format count too: 1
  // and 1.0 would differ.
  std::string payload_json;
};

TEST(Events, NamesMapToTheirStreamsKindsAndPayloads) {
  // Carries one unknown key and no workflow_run_id. The mapped event drops the first and adds the
  // second as null.
  const std::string valid_watcher =
      R"({"tmux_session":"s","status":"working","thread_id":"t","project_dir":"/p","updated_at_ms":5,)"
      R"("agent_name":"codex","is_seed":false,"exact_binding":true,"is_workflow_subagent":false,"extra":1})";
  // A payload that does not parse for its name is not lost: it goes out as a plain string on an
  // "event:" stream instead of "backend:". For voice-level, "1" becomes 1.0, "inf" parses but has
  // no JSON form and becomes null, and " 1" is refused as a number because of its leading space.
  // The autonomous-token payload stays a string even when it holds JSON.
  const MappingCase cases[] = {
      {"pty-program-status-t1", "eA==", "pty:t1", "pty.output",
       R"({"channel":"program-status","data":"eA==","encoding":"base64"})"},
      {"pty-disconnected-", std::nullopt, "pty:", "pty.disconnected", R"({"reason":"transport disconnected"})"},
      {"voice-level", "0.25", "backend:voice-level", "voice-level", "0.25"},
      {"voice-level", "1", "backend:voice-level", "voice-level", "1.0"},
      {"voice-level", "inf", "backend:voice-level", "voice-level", "null"},
      {"voice-level", "loud", "event:voice-level", "voice-level", R"("loud")"},
      {"voice-level", " 1", "event:voice-level", "voice-level", R"(" 1")"},
      {"autonomous-token", "{\"a\":1}", "backend:autonomous-token", "autonomous-token", R"("{\"a\":1}")"},
      {"voice-stream-error", std::nullopt, "backend:voice-stream-error", "voice-stream-error", "null"},
      {"cloud-chat-event", "{\"b\":2,\"a\":1}", "backend:cloud-chat-event", "cloud-chat-event", R"({"a":1,"b":2})"},
      {"cloud-chat-event", "not json", "event:cloud-chat-event", "cloud-chat-event", R"("not json")"},
      {"companion-clients", "3", "event:companion-clients", "companion-clients", R"("3")"},
      {"agent-watcher-event", valid_watcher, "agent-watcher", "agent-watcher.event",
       R"({"agent_name":"codex","exact_binding":true,"is_seed":false,"is_workflow_subagent":false,"project_dir":"/p","status":"working","thread_id":"t","tmux_session":"s","updated_at_ms":5,"workflow_run_id":null})"},
      {"agent-watcher-event", R"({"status":"dancing"})", "agent-watcher", "agent-watcher.resync-required",
       R"({"reason":"invalid-host-event"})"},
      {"agent-watcher-event", std::nullopt, "agent-watcher", "agent-watcher.resync-required",
       R"({"reason":"invalid-host-event"})"},
  };
  for (const auto& c : cases) {
    auto m = runtime::map_host_event(c.name, c.payload);
    // The result is an optional that the next lines dereference, so an empty one must end the test
    // here.
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->stream_id, c.stream) << c.name;
    EXPECT_EQ(m->kind, c.kind) << c.name;
    EXPECT_EQ(vorlith_core::json::dump_compact(m->payload), c.payload_json) << c.name << " " << c.payload.value_or("-");
  }
}

TEST(Events, AgentWatcherEventsOutsideTheirBoundsAskForResync) {
  // Builds an event that is valid apart from what the caller puts in. The extra text goes right
  // before the closing brace and so must begin with a comma. The time is 2^53 - 1, the largest
  // integer up to which a double holds every whole number exactly.
  auto event = [](std::string status, std::string agent, std::string extra) {
    return R"({"tmux_session":"s","status":")" + status + R"(","thread_id":"t","project_dir":"/p",)"
           R"("updated_at_ms":9007199254740991,"agent_name":")" + agent +
           R"(","is_seed":true,"exact_binding":true,"is_workflow_subagent":true)" + extra + "}";
  };
  // Dereferenced without a check, since a bad event still maps to a resync request and not to an
  // empty result.
  auto kind = [](const std::string& text) { return runtime::map_host_event("agent-watcher-event", text)->kind; };
  // The accepted form comes first, so each refusal below can be put down to the one thing it
  // changes.
  EXPECT_EQ(kind(event("idle", "amp", R"(,"workflow_run_id":"w")")), "agent-watcher.event");
  EXPECT_EQ(kind(event("idle", "amp", R"(,"workflow_run_id":")" + std::string(257, 'w') + "\"")),
            "agent-watcher.resync-required");
  EXPECT_EQ(kind(event("idle", "vim", "")), "agent-watcher.resync-required");
  // A repeated key is refused even though both values are the same.
  EXPECT_EQ(kind(event("idle", "amp", R"(,"status":"idle")")), "agent-watcher.resync-required");
  // The doubled backslash leaves a JSON escape in the text, so the control character appears only
  // once the JSON is decoded.
  EXPECT_EQ(kind(event("idle\\u0001", "amp", "")), "agent-watcher.resync-required");
  // An unknown key alone is merely dropped, as the mapping test shows, so here it is the size that
  // is refused.
  EXPECT_EQ(kind(event("idle", "amp", R"(,"pad":")" + std::string(16'400, 'x') + "\"")),
            "agent-watcher.resync-required");
}

TEST(Events, OversizedFrameIsLostButItsNumberStaysUsed) {
  PipeOutput p;
  // 2 MiB of data makes the frame too large to send, and nothing of it reaches the pipe. Its
  // number is used up all the same, so the next frame carries 2 and a reader can see the gap.
  runtime::emit_host_event(p.output(), "pty-output-big", std::string(2'097'152, 'A'));
  runtime::emit_host_event(p.output(), "pty-output-big", std::string("QQ=="));
  auto frames = p.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("seq":2)"), std::string::npos);
}

TEST(Events, PaneExitCarriesRunAndTile) {
  PipeOutput p;
  // The run number names the stream and appears in the payload as a number; the tile appears only
  // in the payload.
  runtime::emit_pane_exit(p.output(), "t9", 12);
  EXPECT_EQ(p.frames(), (std::vector<std::string>{
                            R"({"v":3,"streamId":"pane:12","seq":1,"kind":"pane.exit","payload":{"runId":12,"tileId":"t9"}})"}));
}

TEST(Events, ConcurrentEmittersNeverInterleaveAndKeepPerStreamOrder) {
  PipeOutput p;
  std::vector<std::string> frames;
  std::atomic<bool> done{false};
  // The reader has to run alongside the emitters: 800 frames of over 3,000 bytes come to more than
  // 2.4 MB, beyond the 1 MiB asked for the pipe, and the emitters would block for good.
  std::thread reader([&] {
    while (!done.load()) {
      auto f = p.frames();
      frames.insert(frames.end(), f.begin(), f.end());
    }
    // One more pass picks up what was written between the last read and the setting of done.
    auto f = p.frames();
    frames.insert(frames.end(), f.begin(), f.end());
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        runtime::emit_host_event(p.output(), "pty-output-s" + std::to_string(t), std::string(3000, 'a' + t));
    });
  for (auto& e : emitters) e.join();
  // Set only after all emitters have joined, so the reader's last pass finds everything. The
  // frames vector needs no lock because this thread touches it only after joining the reader.
  done = true;
  reader.join();
  ASSERT_EQ(frames.size(), 800u);
  std::map<std::string, std::uint64_t> last;
  for (const auto& f : frames) {
    auto j = nlohmann::json::parse(f);
    auto stream = j["streamId"].get<std::string>();
    // A new map entry starts at 0, so the first number of a stream must be 1 and each later one
    // exactly one higher. Mixed frames would already fail in the parse above.
    EXPECT_EQ(j["seq"].get<std::uint64_t>(), last[stream] + 1);
    last[stream] = j["seq"];
  }
}

}  // namespace

namespace {

using vorlith_host::router::FrameError;
using vorlith_host::router::HostResponse;
using Send = HostOutput::Send;

// The id is inserted without escaping, so it must hold no quotes or backslashes.
std::string empty_success(const std::string& id) { return R"({"v":3,"id":")" + id + R"(","ok":true})"; }

TEST(Output, BatchedAnswersWaitUntilAFlushOrAFrameThatLeavesNow) {
  PipeOutput p;
  auto answer = [&](const std::string& id) {
    // The function is named without its namespace and is found through the router types of its
    // arguments.
    return write_response_frame(p.output(), HostResponse::make_empty_success(id), Send::Batched);
  };
  ASSERT_TRUE(answer("a"));
  ASSERT_TRUE(answer("b"));
  EXPECT_TRUE(p.frames().empty());
  // An event is never held back, and it takes the waiting answers out ahead of itself, so the
  // order of the calls is kept.
  runtime::emit_host_event(p.output(), "pty-exit-t1", std::nullopt);
  const std::string event = R"({"v":3,"streamId":"pty:t1","seq":1,"kind":"pty.exit","payload":{"code":null}})";
  EXPECT_EQ(p.frames(), (std::vector<std::string>{empty_success("a"), empty_success("b"), event}));
  ASSERT_TRUE(answer("c"));
  // Without Send::Batched an answer leaves at once, again behind those already waiting.
  ASSERT_TRUE(write_response_frame(p.output(), HostResponse::make_empty_success("worker")));
  EXPECT_EQ(p.frames(), (std::vector<std::string>{empty_success("c"), empty_success("worker")}));
  ASSERT_TRUE(answer("d"));
  EXPECT_TRUE(p.frames().empty());
  ASSERT_TRUE(p.output().flush());
  EXPECT_EQ(p.frames(), std::vector<std::string>{empty_success("d")});
  // Flushing an empty batch succeeds and writes nothing.
  ASSERT_TRUE(p.output().flush());
  EXPECT_TRUE(p.frames().empty());
}

TEST(Output, BatchLeavesByItselfOnceItHolds64KiB) {
  PipeOutput p;
  const auto response = HostResponse::make_success("x", std::string(1000, 'r'));
  // The four bytes are the length prefix, which counts towards the batch limit in the checks
  // below.
  const std::size_t frame_size = 4 + vorlith_host::router::response_json(response).size();
  std::size_t queued = 0;
  while (p.frames().empty()) {
    ASSERT_TRUE(write_response_frame(p.output(), response, Send::Batched));
    ++queued;
    // Lets the batch pass the limit by one frame at most, and ends the loop if it never leaves.
    // With frames of 1,024 bytes and a limit of 65,536, the two bounds would allow the 64th or the
    // 65th call.
    ASSERT_LE(queued * frame_size, HostOutput::kBatchLimit + frame_size);
  }
  EXPECT_GE(queued * frame_size, HostOutput::kBatchLimit);
}

TEST(Output, RefusedAnswerLeavesTheBatchWhole) {
  PipeOutput p;
  ASSERT_TRUE(write_response_frame(p.output(), HostResponse::make_empty_success("a"), Send::Batched));
  // Fails while "a" is still waiting. Any byte of this answer left in the batch would shift the
  // length prefixes, and "a" and "c" could not be read back as they are at the end.
  auto big = write_response_frame(p.output(), HostResponse::make_success("b", std::string(2'097'152, 'x')),
                                  Send::Batched);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, FrameError::Kind::TooLarge);
  // Too large even as a refusal: nothing is written and that is no failure.
  EXPECT_TRUE(write_response_or_refusal(p.output(), HostResponse::make_empty_success(std::string(2'097'152, 'i')),
                                        "host_status", Send::Batched));
  ASSERT_TRUE(write_response_frame(p.output(), HostResponse::make_empty_success("c"), Send::Batched));
  ASSERT_TRUE(p.output().flush());
  EXPECT_EQ(p.frames(), (std::vector<std::string>{empty_success("a"), empty_success("c")}));
}

}  // namespace
