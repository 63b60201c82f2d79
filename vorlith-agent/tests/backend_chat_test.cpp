// vorlith-tests: one thread
// The chat commands' helpers below the host: the registry of running chats,
// the image check and the payloads of the chat events.
#include <gtest/gtest.h>

#include <string>

#include "vorlith_agent/backend/chat_events.hpp"
#include "vorlith_agent/backend/chat_registry.hpp"
#include "vorlith_core/base64.hpp"

namespace {

namespace backend = vorlith_agent::backend;
namespace chat = vorlith_agent::chat;
namespace runtime = vorlith_agent::runtime;

// The result is dereferenced without a check, so callers must pass an id that validate_run_request
// accepts. The generation and objective are fixed valid values.
runtime::ChatRunHandle run(std::string id) { return *chat::validate_run_request(id, 1, "objective"); }

// The flag is read under the run's lock, which is released on return, so the answer is a snapshot.
bool accepting(const runtime::ChatRunHandle& r) {
  auto guard = r->lock();
  return guard->accepting;
}

TEST(ActiveChats, ANewRunSupersedesEveryEarlierOne) {
  auto a = run("backend-chat-a");
  auto b = run("backend-chat-b");
  {
    // The registration lasts as long as the returned guard, so the result has to be kept in a
    // variable; a discarded one would end the registration at once.
    auto guard_a = backend::register_chat_run(a);
    ASSERT_TRUE(guard_a);
    EXPECT_EQ(*backend::steer_target("backend-chat-a"), a);
    // The same id while it runs is refused and changes nothing.
    auto again = backend::register_chat_run(run("backend-chat-a"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "chat run backend-chat-a is already active");
    EXPECT_EQ(*backend::steer_target("backend-chat-a"), a);
    EXPECT_TRUE(accepting(a));

    auto guard_b = backend::register_chat_run(b);
    ASSERT_TRUE(guard_b);
    // Registering b closes a's input and takes a out of the steering lookup even though guard_a is
    // still alive. Being superseded does not wait for the older guard to go.
    EXPECT_FALSE(accepting(a));
    EXPECT_EQ(backend::steer_target("backend-chat-a").error(), "chat run backend-chat-a is not active");
    EXPECT_EQ(*backend::steer_target("backend-chat-b"), b);
  }
  // Both guards are gone: a's left b's entry alone, b's removed it.
  EXPECT_FALSE(accepting(b));
  EXPECT_EQ(backend::steer_target("backend-chat-b").error(), "chat run backend-chat-b is not active");
}

TEST(ActiveChats, ASupersededRunsGuardLeavesANewerRunOfTheSameIdAlone) {
  auto first = run("backend-chat-same");
  auto guard_first = backend::register_chat_run(first);
  ASSERT_TRUE(guard_first);
  // This registration supersedes the first run and so frees its id. Without it the second run of
  // the same id would be refused as already active.
  auto other = backend::register_chat_run(run("backend-chat-other"));
  ASSERT_TRUE(other);
  auto second = run("backend-chat-same");
  auto guard_second = backend::register_chat_run(second);
  ASSERT_TRUE(guard_second);
  { auto dropped = std::move(*guard_first); }
  EXPECT_EQ(*backend::steer_target("backend-chat-same"), second);
}

// Builds base64 of filler between the JPEG start bytes FF D8 FF and the end marker FF D9. The size
// must be at least 5, or the two markers would overlap.
std::string jpeg(std::size_t size) {
  std::string bytes(size, '\x42');
  bytes[0] = '\xFF';
  bytes[1] = '\xD8';
  bytes[2] = '\xFF';
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return vorlith_core::base64::encode(bytes);
}

TEST(ChatImage, OnlyCanonicalJpegsPass) {
  struct Case {
    const char* name;
    std::string media_type;
    std::string data;
    const char* error;  // null: accepted
  };
  const std::string ok = jpeg(64);
  // The size limit is 480,000 decoded bytes, which is 640,000 base64 characters; 480,003 bytes
  // encode to 640,004 and are refused. A wrong media type or size gives the first message, bad
  // content the second. The bytes without an end marker are passed with a length of 5, because
  // they contain zeros that would end a C string early.
  const Case cases[] = {
      {"jpeg", "image/jpeg", ok, nullptr},
      {"largest", "image/jpeg", jpeg(480'000), nullptr},
      {"too many bytes", "image/jpeg", jpeg(480'003), "unsupported or oversized chat image"},
      {"png", "image/png", ok, "unsupported or oversized chat image"},
      {"upper case", "image/JPEG", ok, "unsupported or oversized chat image"},
      {"trailing line feed", "image/jpeg", ok + "\n", "invalid chat image"},
      {"not base64", "image/jpeg", "!!!!", "invalid chat image"},
      {"not a jpeg", "image/jpeg", vorlith_core::base64::encode("plain text here"), "invalid chat image"},
      {"no end marker", "image/jpeg", vorlith_core::base64::encode(std::string("\xFF\xD8\xFF\x00\x00", 5)),
       "invalid chat image"},
  };
  for (const auto& c : cases) {
    auto checked = backend::validate_chat_image({c.media_type, c.data});
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

TEST(ChatEvents, PayloadsAreCompactWithSortedKeysAndTheActionAsAString) {
  EXPECT_EQ(backend::chat_token_payload("r1", "he said \"hi\"\n"), R"({"runId":"r1","token":"he said \"hi\"\n"})");
  // The action is JSON already, but it travels as a string value, so its quotes are escaped and a
  // receiver has to parse it a second time.
  EXPECT_EQ(backend::chat_action_payload("r1", R"({"type":"x"})"), R"({"action":"{\"type\":\"x\"}","runId":"r1"})");
  std::vector<std::string> seen;
  // The sink gets the event name and run id beside the payload, which repeats the run id. The two
  // views are copied into the stored string, so nothing depends on them after the call.
  auto sink = [&](std::string_view name, std::string_view run_id, std::string payload) {
    seen.push_back(std::string(name) + " " + std::string(run_id) + " " + payload);
  };
  // Each emitter is bound to its sink and run id and then called with the text alone, which is the
  // shape a token callback needs.
  backend::chat_token_emitter(sink, "r2")("t");
  backend::chat_action_emitter(sink, "r2")("a");
  EXPECT_EQ(seen, (std::vector<std::string>{R"(chat-token r2 {"runId":"r2","token":"t"})",
                                            R"(chat-action r2 {"action":"a","runId":"r2"})"}));
}

}  // namespace
