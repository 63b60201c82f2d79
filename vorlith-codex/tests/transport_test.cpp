// The transport between a real WebSocket to the fake app-server and the two
// channels, driven directly: the test holds the channels' other ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "asio_thread.hpp"
#include "vorlith_codex/app_server/task.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
using nlohmann::json;
using vorlith_codex_test::AsioThread;
using vorlith_testkit::FakeAppServer;

json connect_then(json actions) { return json::array({{{"on", "connect"}, {"then", std::move(actions)}}}); }

class TransportTest : public ::testing::Test {
 protected:
  // Connects to `fake` and starts the transport with fresh channels.
  void start(FakeAppServer& fake) {
    auto ws = asio.run(app_server::open_native_websocket(fake.socket_path(), fake.pid()));
    ASSERT_TRUE(ws) << ws.error();
    auto outgoing = app_server::make_text_channel(asio.executor(), app_server::kOutgoingCapacity);
    auto incoming = app_server::make_text_channel(asio.executor(), app_server::kIncomingCapacity);
    out = std::move(outgoing.sender);
    in = std::move(incoming.receiver);
    transport = app_server::BackgroundTask::spawn(
        asio.executor(),
        app_server::run_transport(std::move(*ws), std::move(outgoing.receiver), std::move(incoming.sender)));
  }

  bool send(std::string text) { return asio.run(send_on(out, std::move(text))); }
  static asio::awaitable<bool> send_on(app_server::TextSender sender, std::string text) {
    co_return co_await sender.send(std::move(text));
  }
  std::optional<std::string> receive() { return asio.run(receive_on(in)); }
  static asio::awaitable<std::optional<std::string>> receive_on(app_server::TextReceiver& receiver) {
    co_return co_await receiver.receive();
  }
  // Waits for the transport's end; whether its body returned.
  bool ended() { return asio.run(transport.wait()); }

  AsioThread asio;
  app_server::TextSender out;
  app_server::TextReceiver in;
  app_server::BackgroundTask transport;
};

TEST_F(TransportTest, CarriesTextsBothWaysInOrder) {
  FakeAppServer fake(json::array({
      {{"on", "echo"}, {"then", {{{"send", {{"echo", "{{id}}"}}}}, {{"send_raw", ""}}, {{"send_raw", "x{{id}}"}}}}},
  }));
  start(fake);
  ASSERT_TRUE(send(R"({"id":7,"method":"echo","params":null})"));
  ASSERT_TRUE(send(R"({"id":"s","method":"echo","params":null})"));
  EXPECT_EQ(receive(), R"({"echo":7})");
  EXPECT_EQ(receive(), "");
  EXPECT_EQ(receive(), "x7");
  EXPECT_EQ(receive(), R"({"echo":"s"})");
  EXPECT_EQ(receive(), "");
  EXPECT_EQ(receive(), "x\"s\"");
  const auto texts = fake.received_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["id"], 7);
}

TEST_F(TransportTest, SendsATextOfTheLargestSizeAndEndsOnALargerOneWithoutSendingIt) {
  FakeAppServer fake;
  start(fake);
  const std::string largest = "\"" + std::string(app_server::kMaxMessageBytes - 2, 'a') + "\"";
  ASSERT_EQ(largest.size(), 16'777'216u);
  ASSERT_TRUE(send(largest));
  ASSERT_TRUE(fake.wait_for_transcript_size(2));
  // The line {"text":"\"aaa…\""} holds the text with its quotes escaped; the
  // whole of it, without reading 16 MiB back as JSON.
  std::string first_line;
  std::ifstream transcript(fake.transcript_path());
  std::getline(transcript, first_line);
  const auto handshake_line = first_line.size() + 1;
  EXPECT_EQ(std::filesystem::file_size(fake.transcript_path()),
            handshake_line + std::string(R"({"text":""})").size() + largest.size() + 2 + 1);

  ASSERT_TRUE(send(largest + " "));
  EXPECT_TRUE(ended());
  EXPECT_EQ(receive(), std::nullopt);
  // The socket is gone and nothing more arrived.
  EXPECT_EQ(fake.transcript_size(), 2u);
  EXPECT_FALSE(send("{}"));
}

TEST_F(TransportTest, AnswersAPingWithItsPayloadAndKeepsGoing) {
  FakeAppServer fake(json::array({{{"on", "ping"}, {"then", {{{"ping", "p"}}, {{"send_raw", "after"}}}}}}));
  start(fake);
  ASSERT_TRUE(send(R"({"method":"ping"})"));
  EXPECT_EQ(receive(), "after");
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) {
    for (const auto& line : lines)
      if (line.contains("pong")) return line["pong"] == "p";
    return false;
  }));
  ASSERT_TRUE(send("{}"));
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return lines.back().contains("text") && lines.back()["text"] == "{}"; }));
}

// Each of these ends the transport; what was received before still reaches
// the reader, then its stream ends.
TEST_F(TransportTest, EndsOnABinaryMessageACloseFrameOrAMaskedFrame) {
  const std::vector<std::pair<std::string, json>> cases{
      {"binary", {{"binary", "b"}}},
      {"close", {{"close", nullptr}}},
      {"close with status", {{"close", {{"code", 1000}, {"reason", "bye"}}}}},
      // A masked Text frame "hello" under a zero mask.
      {"masked frame", {{"send_bytes", "818500000000" "68656c6c6f"}}},
      {"dropped socket", {{"drop", true}}},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    FakeAppServer fake(connect_then({{{"send_raw", "before"}}, action}));
    start(fake);
    EXPECT_EQ(receive(), "before");
    EXPECT_EQ(receive(), std::nullopt);
    EXPECT_TRUE(ended());
    EXPECT_FALSE(send("{}"));
  }
}

// A message over the bound (the fake sends it in frames of 4 KiB) is read
// past and stands as the marker; the connection goes on, and a message of
// exactly the bound arrives whole.
TEST_F(TransportTest, ReadsPastAMessageOverTheBoundAndGoesOn) {
  const std::string largest = "\"" + std::string(app_server::kMaxMessageBytes - 2, 'a') + "\"";
  FakeAppServer fake(connect_then({{{"send_raw", largest + " "}},
                                   {{"send_raw", "between"}},
                                   {{"send_raw", largest}},
                                   {{"send_raw", "after"}}}));
  start(fake);
  EXPECT_EQ(receive(), std::string(app_server::kDroppedMessageMarker));
  EXPECT_EQ(receive(), "between");
  auto whole = receive();
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, largest);
  EXPECT_EQ(receive(), "after");
  ASSERT_TRUE(send("{}"));
  ASSERT_TRUE(fake.wait_for_transcript(
      [](const auto& lines) { return lines.back().contains("text") && lines.back()["text"] == "{}"; }));
}

// The server gets ahead of the reader by far more than the incoming
// channel holds (the test takes one text at a time across threads): the
// transport waits for room, the server waits in turn, and nothing is lost.
TEST_F(TransportTest, WaitsForAReaderThatFallsBehindAndLosesNothing) {
  constexpr int kTexts = 5000;
  json actions = json::array();
  for (int i = 0; i < kTexts; ++i) actions.push_back({{"send_raw", std::to_string(i)}});
  actions.push_back({{"note", "sent"}});
  FakeAppServer fake(connect_then(actions));
  start(fake);
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(receive(), std::to_string(i));
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return lines.back().contains("note"); }));
  ASSERT_TRUE(send("{}"));
  ASSERT_TRUE(fake.wait_for_transcript(
      [](const auto& lines) { return lines.back().contains("text") && lines.back()["text"] == "{}"; }));
}

TEST_F(TransportTest, EndsWithACloseFrameWithoutStatusWhenTheLastSenderIsGone) {
  FakeAppServer fake;
  start(fake);
  app_server::TextSender second = out;
  ASSERT_TRUE(send("{}"));
  out.release();
  ASSERT_TRUE(asio.run(send_on(second, "[]")));
  second.release();
  EXPECT_TRUE(ended());
  EXPECT_EQ(receive(), std::nullopt);
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return lines.size() == 4; }));
  const auto lines = fake.transcript();
  EXPECT_EQ(lines[1]["text"], "{}");
  EXPECT_EQ(lines[2]["text"], "[]");
  EXPECT_EQ(lines[3], json({{"close", nullptr}}));
}

TEST_F(TransportTest, EndsWhenTheReaderIsGone) {
  FakeAppServer fake(json::array({{{"on", "go"}, {"then", {{{"send_raw", "late"}}}}}}));
  start(fake);
  in.close();
  ASSERT_TRUE(send(R"({"method":"go"})"));
  EXPECT_TRUE(ended());
  EXPECT_FALSE(send("{}"));
}

}  // namespace
