// vorlith-tests: one thread
// The chat run record: the request checks that create it, its one image,
// steering stored in the bound turn and queued for the loop, the closing of
// its input, the "message_persisted" notice and the guard that finalises an
// abandoned turn. Steering stores into a real session database.
#include "vorlith_agent/chat/run_state.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include "vorlith_agent/tools/result.hpp"

namespace {

namespace chat = vorlith_agent::chat;
namespace runtime = vorlith_agent::runtime;
using vorlith_agent::testing::db_rows;
using vorlith_agent::testing::open_turn;
using vorlith_agent::tools::hex_id;
using vorlith_core::types::ChatImage;
using Strings = std::vector<std::string>;

// Turns a result into one string, with "<ok>" for success, so a table can list accepted and
// refused cases in the same column.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

TEST(ChatRunRequest, ChecksRunIdGenerationAndObjectiveInOrder) {
  struct Case {
    std::string run_id;
    std::uint64_t generation;
    std::string objective;
    std::string error;
  };
  // Rows with several faults fix the order of the checks. The fourth has a bad id, generation and
  // objective and reports the id; the sixth has a bad generation and objective and reports the
  // generation. The generation may go up to 9223372036854775807, the largest signed 64-bit value,
  // and one more is refused. An id of nothing but whitespace counts as empty.
  const Case cases[] = {
      {std::string(128, 'r'), 0, "go", "<ok>"},
      {std::string(129, 'r'), 0, "go", "runId must be 1..=128 bytes"},
      {" \t", 0, "go", "runId must be 1..=128 bytes"},
      {"", 9223372036854775808ull, " ", "runId must be 1..=128 bytes"},
      {"r", 9223372036854775807ull, "go", "<ok>"},
      {"r", 9223372036854775808ull, " ", "generation exceeds the durable i64 range"},
      {"r", 0, " \n ", "chat objective must not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(chat::validate_run_request(c.run_id, c.generation, c.objective)), c.error) << c.run_id.size();

  // Blank characters matter for the emptiness check, but the id itself is kept untrimmed. A new
  // run accepts input from the start and has no image.
  auto run = chat::validate_run_request(" r ", 9223372036854775807ull, "go");
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)->run_id(), " r ");
  EXPECT_EQ((*run)->generation(), INT64_MAX);
  EXPECT_EQ((*run)->image(), nullptr);
  EXPECT_TRUE((*run)->lock()->accepting);
}

TEST(ChatRunRequest, ObjectiveIsCutAtACharacterBoundary) {
  auto long_ascii = chat::validate_run_request("r", 1, std::string(40'000, 'o'));
  ASSERT_TRUE(long_ascii);
  EXPECT_EQ((*long_ascii)->objective(), std::string(32'768, 'o'));
  // "é" is two bytes and would straddle byte 32,768.
  std::string text = std::string(32'767, 'o') + "é" + std::string(7'231, 'o');
  auto straddling = chat::validate_run_request("r", 1, text);
  ASSERT_TRUE(straddling);
  EXPECT_EQ((*straddling)->objective(), std::string(32'767, 'o'));
}

TEST(ChatRunImage, OnlyOneSmallJpeg) {
  struct Case {
    ChatImage image;
    std::string error;
  };
  const Case cases[] = {
      {{"image/png", "QQ=="}, "unsupported or oversized chat image"},
      {{"image/JPEG", "QQ=="}, "unsupported or oversized chat image"},
      {{"image/jpeg", ""}, "unsupported or oversized chat image"},
      {{"image/jpeg", std::string(640'001, 'A')}, "unsupported or oversized chat image"},
  };
  for (const auto& c : cases) {
    // Each case gets a new run, because an image can be set once per run. A refused image must
    // leave the run without one.
    auto run = *chat::validate_run_request("r", 0, "go");
    EXPECT_EQ(error_of(chat::set_chat_image(*run, c.image)), c.error) << c.image.mediaType;
    EXPECT_EQ(run->image(), nullptr);
  }
  auto run = *chat::validate_run_request("r", 0, "go");
  // A run of 640,000 A's decodes to zero bytes and is no JPEG, yet it is accepted: set_chat_image
  // looks at the media type and the encoded length, not at the content.
  const ChatImage largest{"image/jpeg", std::string(640'000, 'A')};
  EXPECT_EQ(error_of(chat::set_chat_image(*run, largest)), "<ok>");
  // The second image is refused, and the checks below confirm that the first one is still in
  // place.
  EXPECT_EQ(error_of(chat::set_chat_image(*run, {"image/jpeg", "QQ=="})), "chat image already set");
  ASSERT_NE(run->image(), nullptr);
  EXPECT_EQ(*run->image(), largest);
}

class Steering : public ::testing::Test {
 protected:
  // Steering needs a bound turn, so every test of this fixture starts with a run already tied to a
  // freshly opened turn. A failed assertion here keeps the test body from running.
  void SetUp() override {
    run = *chat::validate_run_request("run-1", 3, "do it");
    turn = open_turn();
    ASSERT_TRUE(run->bind_turn(turn));
  }
  // Copies the queue while holding the lock, so tests can compare the items after it is released.
  // Unlike take_pending_steers, this leaves the queue as it was.
  std::vector<runtime::SteerItem> queued() {
    auto guard = run->lock();
    return std::vector<runtime::SteerItem>(guard->queue.begin(), guard->queue.end());
  }
  // The ids are stored as blobs, so the queries write them as x'...' literals built from this hex
  // text.
  std::string session_hex() const { return hex_id(turn->session_id()); }

  runtime::ChatRunHandle run;
  vorlith_agent::session_persist::TurnState turn;
};

TEST_F(Steering, RequestChecksAtTheirEdges) {
  struct Case {
    std::string id;
    std::string content;
    std::string error;
  };
  // The emptiness check comes before the size check: 262,145 spaces are reported as empty, while
  // 262,145 x's are reported as too large. Exactly 262,144 bytes, which is 256 KiB, still passes,
  // as does an id of exactly 128 bytes.
  const Case cases[] = {
      {std::string(129, 'i'), "x", "clientMessageId must be 1..=128 bytes"},
      {"   ", "x", "clientMessageId must be 1..=128 bytes"},
      {"a", " \n", "steer content must not be empty"},
      {"b", std::string(262'145, ' '), "steer content must not be empty"},
      {"c", std::string(262'145, 'x'), "steer content exceeds 256 KiB"},
      {std::string(128, 'i'), std::string(262'144, 'x'), "<ok>"},
      {" d ", "x", "<ok>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(chat::steer_chat(*run, c.id, c.content)), c.error) << c.id.size() << "/" << c.content.size();
  // The id is used as sent, surrounding spaces and all.
  EXPECT_EQ(db_rows("SELECT client_message_id FROM messages WHERE session_id=x'" + session_hex() + "' ORDER BY seq"),
            (Strings{std::string(128, 'i'), " d "}));
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(Steering, StoresInTheBoundTurnAndQueuesOnce) {
  auto first = chat::steer_chat(*run, "m-1", "  look here ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->run_id, "run-1");
  EXPECT_EQ(first->session_id, session_hex());
  EXPECT_EQ(first->turn_id, hex_id(turn->turn_id()));
  EXPECT_TRUE(first->accepted);
  // The turn's own record of its last sequence number has to advance with the stored message, or
  // it would fall behind the database.
  EXPECT_EQ(turn->last_persisted_seq(), first->seq);
  // The helper joins the columns with "|". The text is stored with its surrounding spaces, because
  // trimming serves only to decide whether the content is empty.
  EXPECT_EQ(db_rows("SELECT seq, role, content_json, lower(hex(turn_id)) FROM messages WHERE session_id=x'" +
                    session_hex() + "'"),
            (Strings{std::to_string(first->seq) + R"(|user|{"text":"  look here ","type":"User"}|)" +
                     hex_id(turn->turn_id())}));

  // A client may send the same message again. The repeat returns the first receipt unchanged and
  // adds nothing to the queue, so the loop sees the text once.
  auto again = chat::steer_chat(*run, "m-1", "  look here ");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(queued(), (std::vector<runtime::SteerItem>{{"  look here ", first->seq}}));

  // The same id for other content is the store's refusal; nothing changes.
  auto reused = chat::steer_chat(*run, "m-1", "other");
  EXPECT_EQ(error_of(reused), "integrity: client_message_id m-1 was reused with different message content");
  EXPECT_EQ(queued().size(), 1u);

  auto second = chat::steer_chat(*run, "m-2", "next");
  ASSERT_TRUE(second);
  // The number follows directly on the first message, so neither the repeat nor the refused reuse
  // used up a sequence number.
  EXPECT_EQ(second->seq, first->seq + 1);
  {
    // take_pending_steers works on the locked state, so the caller holds the lock. It hands over
    // the items oldest first and leaves the queue empty, so no item is delivered twice.
    auto guard = run->lock();
    EXPECT_EQ(runtime::take_pending_steers(*guard),
              (std::vector<runtime::SteerItem>{{"  look here ", first->seq}, {"next", second->seq}}));
    EXPECT_TRUE(guard->queue.empty());
  }
}

TEST_F(Steering, RefusedBeforeBindingAndAfterClosing) {
  // This run does not come from the fixture, so it has no turn. It still accepts input, which is
  // why the error speaks of the binding and not of a closed run.
  auto unbound = *chat::validate_run_request("run-2", 0, "go");
  EXPECT_EQ(error_of(chat::steer_chat(*unbound, "m", "x")), "chat run has not bound its durable turn yet");
  runtime::close_run_input(*run);
  EXPECT_EQ(error_of(chat::steer_chat(*run, "m", "x")), "chat run is no longer accepting input");
  EXPECT_TRUE(queued().empty());
  // Closing has to be checked before the store is touched. A row written for a refused message
  // would stay in the session without ever reaching the loop.
  EXPECT_EQ(db_rows("SELECT count(*) FROM messages WHERE session_id=x'" + session_hex() + "'"), Strings{"0"});
}

TEST_F(Steering, TheFirstBindingStays) {
  auto other = open_turn();
  // A second bind is not an error; it returns the turn already bound. Callers must go on with the
  // returned turn and not with the one they passed in.
  auto bound = run->bind_turn(other);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, turn);
}

TEST(MessagePersisted, NoticeKeysAreInByteOrder) {
  std::vector<std::string> sent;
  auto sink = [&](std::string text) { sent.push_back(std::move(text)); };
  // A missing client id is written as null and not left out, so the notice has the same keys in
  // both cases. "__action" comes first because the underscore sorts before the lowercase letters.
  chat::emit_message_persisted(sink, "user", {std::string(32, 'a'), std::nullopt, 4, true});
  chat::emit_message_persisted(sink, "assistant", {std::string(32, 'b'), "cm-1", 5, false});
  EXPECT_EQ(sent, (Strings{R"({"__action":"message_persisted","client_message_id":null,"inserted":true,)"
                           R"("role":"user","seq":4,"session_id":")" +
                               std::string(32, 'a') + R"("})",
                           R"({"__action":"message_persisted","client_message_id":"cm-1","inserted":false,)"
                           R"("role":"assistant","seq":5,"session_id":")" +
                               std::string(32, 'b') + R"("})"}));
}

TEST(ChatTurnGuardTest, AnArmedGuardFinalisesTheTurnAsInterrupted) {
  auto turn = open_turn();
  const std::string where = " WHERE id=x'" + hex_id(turn->turn_id()) + "'";
  {
    // The inner block sets the guard's lifetime. Its destructor runs at the closing brace, and the
    // queries below must come after that to see the finished turn.
    chat::ChatTurnGuard guard;
    guard.arm(vorlith_agent::testing::process_hook(), turn);
    EXPECT_TRUE(guard.armed());
  }
  // The turn gets an end time as well as its stop reason. The token counts were never reported, so
  // tokens_in stays NULL and does not become 0.
  EXPECT_EQ(db_rows("SELECT stop_reason, ended_at IS NOT NULL, tokens_in FROM turns" + where),
            Strings{"interrupted|1|NULL"});
  // An abandoned turn also receives a fixed assistant message, so the stored conversation does not
  // stop without a reply.
  EXPECT_EQ(db_rows("SELECT role, content_json FROM messages WHERE turn_id=x'" + hex_id(turn->turn_id()) + "'"),
            (Strings{std::string("assistant|") + std::string(chat::kInterruptedTurnContent)}));
}

TEST(ChatTurnGuardTest, FinalizingDisarmsTheGuard) {
  auto turn = open_turn();
  {
    chat::ChatTurnGuard guard;
    guard.arm(vorlith_agent::testing::process_hook(), turn);
    // Finalising through the guard takes the turn out of it, so the destructor finds nothing left
    // to do and cannot overwrite the result as interrupted.
    chat::finalize_bound_turn(guard, {"end_turn", 3, 4, std::nullopt});
    EXPECT_FALSE(guard.armed());
    EXPECT_FALSE(guard.take());
    // A second finalisation has nothing to finalise.
    chat::finalize_bound_turn(guard, {"error", std::nullopt, std::nullopt, std::nullopt});
  }
  // The first outcome stands: neither the second call with "error" nor the end of the guard
  // replaced the stop reason or the counts 3 and 4.
  EXPECT_EQ(db_rows("SELECT stop_reason, tokens_in, tokens_out FROM turns WHERE id=x'" + hex_id(turn->turn_id()) + "'"),
            Strings{"end_turn|3|4"});
  // A turn that ended normally must not receive the assistant message that marks an interrupted
  // one.
  EXPECT_EQ(db_rows("SELECT count(*) FROM messages WHERE turn_id=x'" + hex_id(turn->turn_id()) + "'"), Strings{"0"});
}

}  // namespace
