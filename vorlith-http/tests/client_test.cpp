// The client against a real loopback server: what arrives on the wire, how
// the body streams, and how each kind of failure is reported.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "vorlith_http/client.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace std::chrono_literals;
using vorlith_testkit::kLongWait;
using vorlith_http::Client;
using vorlith_http::ClientOptions;
using vorlith_http::ErrorKind;
using vorlith_http::Header;
using vorlith_http::Request;
using vorlith_http::Response;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;
using Clock = std::chrono::steady_clock;

// GoogleTest builds a fresh fixture object for each test, so no_proxy_ exists before the test body
// starts and goes away only after its clients and servers are destroyed.
class HttpClientTest : public ::testing::Test {
 protected:
  // Builds through Client::build, which returns either a client or an error, and moves the client
  // out of that local result. Called without arguments it passes default options; the time-out
  // tests pass their own.
  static Client make_client(ClientOptions options = {}) {
    auto client = Client::build(options);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
};

// What a test saw on the server side of a connection that the client drops.
struct CloseWatch {
  // Counted down from the server's handler when it begins to wait for the close. Cancelling
  // threads block on it, so the flag is raised only after the exchange is known to be open.
  std::latch entered{1};
  std::latch done{1};
  std::atomic<bool> closed{false};
  // A plain field written on the server's thread. It is read only after done.wait() has returned,
  // and the latch orders the write before that read.
  Clock::time_point closed_at;

  // Runs inside a server handler and blocks it until the client drops the connection or kLongWait
  // passes. It serves one exchange only: both latches start at 1 and must not be counted down a
  // second time.
  void wait_on(Exchange& exchange) {
    entered.count_down();
    closed = exchange.wait_for_close(kLongWait);
    // Stored before done is counted down, so whoever wakes on done finds both the result and the
    // time in place.
    closed_at = Clock::now();
    done.count_down();
  }
};

// Raises `flag` once the server waits on the open stream; the next read
// ends cancelled and the server sees the connection close soon after.
void expect_cancelled_mid_stream(Response& response, CloseWatch& watch, std::atomic<bool>& flag) {
  Clock::time_point cancelled_at;
  // The flag has to be raised from another thread because next_chunk() blocks this one. Should an
  // assertion below return early, the jthread destructor still joins, so the captured locals
  // outlive the thread.
  std::jthread canceller([&] {
    watch.entered.wait();
    // Taken before the flag is raised, so the measured span covers the whole reaction of the
    // client.
    cancelled_at = Clock::now();
    flag = true;
  });
  // The callers have already read the one chunk the server sent, so this read has no data to
  // return and can end only through the flag.
  auto next = response.next_chunk();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, ErrorKind::Cancelled);
  watch.done.wait();
  // Joined explicitly because cancelled_at is not atomic: the join makes the canceller's write
  // visible to the comparison below.
  canceller.join();
  EXPECT_TRUE(watch.closed);
  // The server holds the connection for kLongWait: a cancel left unacted
  // runs into that, however busy the machine.
  EXPECT_LT(watch.closed_at - cancelled_at, kLongWait / 2);
}

TEST_F(HttpClientTest, PostDeliversBodyAndHeadersAsSent) {
  // 2 * 1024 * 1024 + 7 is 2097159 bytes, so the body cannot fit in a few socket writes, and its
  // odd length is not a multiple of any usual buffer size.
  const std::string large(2 * 1024 * 1024 + 7, 'z');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"json", R"({"model":"m","stream":true})"},
      {"empty", ""},
      {"large", large},
  };
  LoopbackServer server([](Exchange& exchange) {
    exchange.respond(200, "application/json", R"({"ok":true})", {{"x-request-id", "req-7"}});
  });
  Client client = make_client();
  // One client and one server serve all three cases in turn, so this also covers sending again
  // after a response was read to its end.
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    Request request{server.origin() + "/v1/messages?beta=true",
                    {{"x-api-key", "sk-test-123"}, {"content-type", "application/json"}, {"x-empty", ""}},
                    body};
    auto response = client.post(request, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    // The server sent the name as x-request-id; finding it under another spelling shows that the
    // lookup ignores case.
    EXPECT_EQ(response->header("X-Request-Id"), "req-7");
    EXPECT_EQ(response->header("missing"), std::nullopt);
    auto text = response->read_text(1024);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, R"({"ok":true})");

    // Requests are recorded in order and sent one at a time, so the last entry belongs to the
    // current case.
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/messages?beta=true");
    EXPECT_EQ(seen.header("x-api-key"), "sk-test-123");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // An empty string differs from nullopt here: the header must arrive with an empty value
    // instead of being dropped. libcurl leaves out a header given as a bare "name:", so this needs
    // its own handling.
    EXPECT_EQ(seen.header("x-empty"), "");
    // The empty case expects "0", so a POST without content still states its length; the large
    // case expects "2097159".
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
    // libcurl can add "Expect: 100-continue" to a large POST by itself and then hold the body back
    // for an interim answer. The large case would show it.
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.body.size(), body.size());
    // Compared as a bool so that a mismatch does not print two megabytes; the size check above
    // gives the readable hint.
    EXPECT_TRUE(seen.body == body);
  }
}

TEST_F(HttpClientTest, GetSendsHeadersAndNoBody) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "application/json", R"({"state":"done"})"); });
  Client client = make_client();
  // A body left in the request is not sent: a GET carries none.
  Request request{server.origin() + "/v1/regional/runs/r1?x=1", {{"Authorization", "Bearer t-1"}}, "ignored"};
  auto response = client.get(request, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  auto text = response->read_text(1024);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, R"({"state":"done"})");

  // Fatal when it fails, because back() on an empty list would be undefined.
  ASSERT_EQ(server.request_count(), 1u);
  auto seen = server.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/regional/runs/r1?x=1");
  EXPECT_EQ(seen.header("Authorization"), "Bearer t-1");
  // Neither a length nor a type may appear, although the request held the seven bytes "ignored".
  EXPECT_EQ(seen.header("Content-Length"), std::nullopt);
  EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen.body, "");
}

TEST_F(HttpClientTest, StreamedBodyArrivesPieceByPieceAndEnds) {
  const std::vector<std::string> pieces{"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"};
  // Both latches are declared before the server whose handler captures them by reference, so they
  // are destroyed after it.
  std::latch read_first(1), read_second(1);
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk(pieces[0]);
    read_first.wait();
    exchange.send_chunk(pieces[1]);
    read_second.wait();
    exchange.send_chunk(pieces[2]);
    exchange.end_stream();
  });
  Client client = make_client();
  auto response = client.post(Request{server.origin() + "/stream", {}, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->header("content-type"), "text/event-stream");

  std::vector<std::string> received;
  // Each result has two layers: the outer one tells an error from success, the inner one holds a
  // piece of the body or is empty at its end. Hence the double dereference for the data.
  while (true) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
    received.emplace_back(**chunk);
    // The server sends the next piece only once this one was read, so each
    // piece is its own chunk.
    if (received.size() == 1) read_first.count_down();
    if (received.size() == 2) read_second.count_down();
  }
  EXPECT_EQ(received, pieces);
  // Reading past the end must report the end again, neither an error nor a wait for more data.
  auto after = response->next_chunk();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// A child started while a request is open must not hold its connection:
// the connection's socket is close-on-exec.
TEST_F(HttpClientTest, TheConnectionIsNotInheritedByChildren) {
  // Keeps the handler from ending the stream, so the connection is still open while the
  // descriptors are examined.
  std::latch release(1);
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk("data: one\n\n");
    release.wait();
    exchange.end_stream();
  });
  Client client = make_client();
  auto response = client.post(Request{server.origin() + "/stream", {}, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  auto first = response->next_chunk();
  ASSERT_TRUE(first.has_value() && first->has_value());
  const int port = std::stoi(server.origin().substr(server.origin().rfind(':') + 1));
  int connections = 0;
  // Walks the descriptor numbers directly, starting after standard input, output and error.
  // Numbers that are closed, or that are no connected socket, make getpeername fail and are
  // skipped.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    // The server lives in this process too, but the peer of its accepted socket is the client's
    // own port. Only the client's end has the server's port as its peer.
    if (ntohs(peer.sin_port) != port) continue;
    ++connections;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without this count the test would pass when the loop found no connection at all.
  EXPECT_EQ(connections, 1);
  // Must come before the drain below: the handler ends the stream only after this, and the loop
  // would otherwise wait for an end that does not come.
  release.count_down();
  while (true) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
  }
}

TEST_F(HttpClientTest, LargeBodyIsReadWholeThroughTheBoundedQueue) {
  std::string body;
  // Gives 1288890 bytes: 1088890 digits and 200000 commas. The numbers count up, so a lost,
  // repeated or swapped piece changes the result, which a body of one repeated letter could hide.
  for (int i = 0; i < 200000; ++i) body += std::to_string(i) + ",";
  LoopbackServer server([&](Exchange& exchange) { exchange.respond(200, "text/plain", body); });
  Client client = make_client();
  auto response = client.post(Request{server.origin() + "/", {}, ""}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  std::string received;
  while (true) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
    if (!*chunk) break;
    received.append(**chunk);
  }
  EXPECT_TRUE(received == body);
}

TEST_F(HttpClientTest, InterimHeadIsSkipped) {
  LoopbackServer server([](Exchange& exchange) {
    // A complete head of its own, closed by the blank line, sent raw ahead of the real response on
    // the same connection.
    exchange.send("HTTP/1.1 103 Early Hints\r\nX-Interim: 1\r\n\r\n");
    exchange.respond(201, "text/plain", "final", {{"X-Final", "2"}});
  });
  Client client = make_client();
  auto response = client.post(Request{server.origin() + "/", {}, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 201);
  // Headers of the interim head must not leak into those of the final one.
  EXPECT_EQ(response->header("X-Interim"), std::nullopt);
  EXPECT_EQ(response->header("X-Final"), "2");
  auto text = response->read_text(100);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "final");
}

TEST_F(HttpClientTest, StatusTextNamesCodeAndReasonPhrase) {
  // 599 has no standard reason phrase, so its text is the bare number with no trailing space.
  const std::vector<std::pair<int, std::string>> cases{
      {200, "200 OK"}, {404, "404 Not Found"}, {503, "503 Service Unavailable"}, {599, "599"}};
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    LoopbackServer server([status](Exchange& exchange) { exchange.respond(status, "text/plain", "body"); });
    Client client = make_client();
    auto response = client.post(Request{server.origin() + "/", {}, ""}, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), status);
    EXPECT_EQ(response->status_text(), text);
  }
}

TEST_F(HttpClientTest, CancelWhileWaitingForTheHeadClosesTheConnection) {
  CloseWatch watch;
  // The handler sends nothing at all, so post() is still waiting for the response head when the
  // flag goes up.
  LoopbackServer server([&](Exchange& exchange) { watch.wait_on(exchange); });
  Client client = make_client();
  std::atomic<bool> cancel{false};
  Clock::time_point cancelled_at;
  std::jthread canceller([&] {
    watch.entered.wait();
    cancelled_at = Clock::now();
    cancel = true;
  });
  // The client gets a pointer and watches the flag while it waits, so the atomic has to outlive
  // the request.
  auto response = client.post(Request{server.origin() + "/", {}, "{}"}, &cancel);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(response.error().message, "request cancelled");
  watch.done.wait();
  canceller.join();
  EXPECT_TRUE(watch.closed);
  // The server holds the connection for kLongWait: a cancel left unacted
  // runs into that, however busy the machine.
  EXPECT_LT(watch.closed_at - cancelled_at, kLongWait / 2);
}

TEST_F(HttpClientTest, CancelMidStreamClosesTheConnection) {
  CloseWatch watch;
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk("data: first\n\n");
    watch.wait_on(exchange);
  });
  Client client = make_client();
  std::atomic<bool> cancel{false};
  auto response = client.post(Request{server.origin() + "/", {}, "{}"}, &cancel);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // Taking the first piece here leaves the stream empty, so the read inside the helper really has
  // to wait.
  auto first = response->next_chunk();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "data: first\n\n");

  expect_cancelled_mid_stream(*response, watch, cancel);
}

TEST_F(HttpClientTest, EitherOfTwoFlagsCancelsMidStream) {
  // The second flag is watched as closely as the first; a clear one never cancels.
  for (int raised : {0, 1}) {
    SCOPED_TRACE(raised);
    CloseWatch watch;
    LoopbackServer server([&](Exchange& exchange) {
      exchange.start_stream();
      exchange.send_chunk("data: first\n\n");
      watch.wait_on(exchange);
    });
    Client client = make_client();
    // Declared before the response, so they are still alive when it is destroyed.
    std::atomic<bool> flags[2] = {false, false};
    auto response = client.post(Request{server.origin() + "/", {}, "{}"}, {&flags[0], &flags[1]});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto first = response->next_chunk();
    ASSERT_TRUE(first.has_value() && first->has_value());

    // Only one of the two is raised per round; the other stays clear throughout.
    expect_cancelled_mid_stream(*response, watch, flags[raised]);
  }
}

TEST_F(HttpClientTest, EitherOfTwoFlagsAlreadySetSendsNothing) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "text/plain", "ok"); });
  Client client = make_client();
  std::atomic<bool> clear{false};
  std::atomic<bool> set{true};
  auto second = client.post(Request{server.origin() + "/", {}, "{}"}, {&clear, &set});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::Cancelled);
  // The set flag is now in the first place, and the second place is null: an unused place may be
  // left as nullptr.
  auto first = client.post(Request{server.origin() + "/", {}, "{}"}, {&set, nullptr});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, ErrorKind::Cancelled);
  // Not even a connection is opened, so the flags are checked before any network work.
  EXPECT_EQ(server.connection_count(), 0u);
  // The counterpart: a clear flag beside a null one lets the request through, which also shows
  // that the server was reachable all along.
  auto neither = client.post(Request{server.origin() + "/", {}, "{}"}, {&clear, nullptr});
  ASSERT_TRUE(neither.has_value()) << neither.error().message;
  EXPECT_EQ(neither->status(), 200);
}

TEST_F(HttpClientTest, TotalTimeOutIsARequestFailure) {
  // Silent before the head, and silent in the middle of the body, for twice
  // as long as the test waits: only the client's own time-out ends it in time.
  for (bool send_head : {false, true}) {
    SCOPED_TRACE(send_head);
    LoopbackServer server([send_head](Exchange& exchange) {
      if (send_head) {
        exchange.start_stream();
        exchange.send_chunk("data: partial\n\n");
      }
      exchange.wait_for_close(2 * kLongWait);
    });
    ClientOptions options;
    options.total_timeout = 300ms;
    Client client = make_client(options);
    auto started = Clock::now();
    auto response = client.post(Request{server.origin() + "/", {}, "{}"}, nullptr);
    // Declared outside the branches because the failure surfaces in a different call each time,
    // from post() or from read_text(), yet must look the same to the checks below.
    vorlith_http::Error error;
    if (send_head) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      // The limit of 1 MiB is far above the few bytes sent, so it cannot be what ends the read.
      // The partial text is given up in favour of the error.
      auto text = response->read_text(1 << 20);
      ASSERT_FALSE(text.has_value());
      error = text.error();
    } else {
      ASSERT_FALSE(response.has_value());
      error = response.error();
    }
    EXPECT_EQ(error.kind, ErrorKind::Request);
    EXPECT_TRUE(error.transient());
    // Only the start is compared, since libcurl's description of the error may be followed by
    // details such as elapsed times.
    EXPECT_TRUE(error.message.starts_with("Timeout was reached")) << error.message;
    EXPECT_LT(Clock::now() - started, kLongWait);
  }
}

TEST_F(HttpClientTest, ARequestsOwnTimeOutReplacesTheClients) {
  // The server sends a piece of the body, stays silent for 600 ms, then ends
  // it. The client's limit is a minute: a request limit of 200 ms ends the
  // transfer in the silence. The client's limit is 200 ms: a request that
  // sets none outlives it and reads the whole body.
  auto server_script = [](Exchange& exchange) {
    exchange.start_stream();
    exchange.send_chunk("first ");
    std::this_thread::sleep_for(600ms);
    exchange.send_chunk("second");
    exchange.end_stream();
  };
  LoopbackServer server(server_script);
  {
    ClientOptions options;
    options.total_timeout = 60s;
    Client client = make_client(options);
    Request request{server.origin() + "/", {}, "{}"};
    // Wrapped in an optional because the request's limit has three states: left alone, where the
    // client's limit applies, set to a duration, or set to none.
    request.total_timeout = std::optional<std::chrono::milliseconds>(200ms);
    auto response = client.post(request, nullptr);
    // The head and the first piece come at once, well inside 200 ms, so the time-out shows up in
    // the read and not in post().
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto text = response->read_text(1 << 20);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, ErrorKind::Request);
    EXPECT_TRUE(text.error().message.starts_with("Timeout was reached")) << text.error().message;
  }
  {
    ClientOptions options;
    options.total_timeout = 200ms;
    Client client = make_client(options);
    Request request{server.origin() + "/", {}, "{}"};
    // Assigning an empty optional is a setting in its own right: no limit. Leaving the field
    // untouched would have kept the client's 200 ms, which the 600 ms silence exceeds.
    request.total_timeout = std::optional<std::chrono::milliseconds>();
    auto response = client.post(request, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto text = response->read_text(1 << 20);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, "first second");
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailure) {
  // A bound socket that never listens: connecting to its port is refused,
  // and no other process can take the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initialisation, which asks the system to choose a free one;
  // getsockname then reads back the choice.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/messages";

  Client client = make_client();
  // The descriptor stays open across this call, as closing it earlier would give the port back.
  auto response = client.post(Request{url, {}, "{}"}, nullptr);
  ::close(fd);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Connect);
  // A refused connection counts as transient, like a time-out and unlike the build failures below.
  EXPECT_TRUE(response.error().transient());
  EXPECT_TRUE(response.error().message.starts_with("Couldn't connect to server")) << response.error().message;
}

TEST_F(HttpClientTest, BadUrlIsABuildFailure) {
  const std::string malformed = "URL using bad/illegal format or missing URL";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", malformed},
      {"not a url", malformed},
      {"http://", malformed},
      {"/v1/chat/completions", malformed},
      // Without a scheme the transport would guess plain http.
      {"api.example.com/v1/messages", malformed},
      {"localhost:8080/v1/messages", malformed},
      {"ftp://127.0.0.1/file", R"(Unsupported protocol: Protocol "ftp" not supported or disabled in libcurl)"},
  };
  // Shared by all cases, so a refused URL must not affect how the next one is reported.
  Client client = make_client();
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto response = client.post(Request{url, {}, "{}"}, nullptr);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Build);
    EXPECT_FALSE(response.error().transient());
    EXPECT_EQ(response.error().message, message);
  }
}

TEST_F(HttpClientTest, AUrlWithoutSchemeReachesNoServer) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "text/plain", "ok"); });
  Client client = make_client();
  // The port belongs to a listening server, so a client that filled in a scheme would get through
  // and deliver the header.
  const std::string url = "127.0.0.1:" + std::to_string(server.port()) + "/v1/messages";
  auto response = client.post(Request{url, {{"x-api-key", "sk-secret"}}, "{}"}, nullptr);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Build);
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(HttpClientTest, HeaderWithAControlCharacterIsRefusedBeforeSending) {
  using namespace std::string_literals;
  // The s suffix on the third case matters: it keeps all 14 characters including the NUL, where a
  // plain literal would stop at "sk-secret" and be a valid value.
  const std::vector<Header> cases{
      {"x-api-key", "sk-secret\r\nX-Injected: 1"},
      {"Authorization", "Bearer sk-secret\n"},
      {"x-api-key", "sk-secret\0tail"s},
      {"x-bad\r\nname", "sk-secret"},
      {"x-api-key", "sk-secret\x01"},
      {"x-api-key", "sk-secret\x7f"},
      {"x-bad\x1bname", "sk-secret"},
  };
  // Matches cases by index, so both lists must change together. Control characters in a name are
  // shown escaped: the byte 0x1b appears as the four characters \x1b.
  const std::vector<std::string> messages{
      "invalid value for header `x-api-key`: it contains a control character",
      "invalid value for header `Authorization`: it contains a control character",
      "invalid value for header `x-api-key`: it contains a control character",
      "invalid value for header `x-bad\\r\\nname`: it contains a control character",
      "invalid value for header `x-api-key`: it contains a control character",
      "invalid value for header `x-api-key`: it contains a control character",
      "invalid value for header `x-bad\\x1bname`: it contains a control character",
  };
  LoopbackServer server([](Exchange& exchange) { exchange.respond(200, "text/plain", "ok"); });
  Client client = make_client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The bad header follows a good one, so a single bad entry anywhere in the list must refuse
    // the whole request.
    auto response =
        client.post(Request{server.origin() + "/", {{"content-type", "application/json"}, cases[i]}, "{}"}, nullptr);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Build);
    EXPECT_FALSE(response.error().transient());
    EXPECT_EQ(response.error().message, messages[i]);
    // The error names the header but must not repeat its value, which may be a credential and
    // could end up in a log.
    EXPECT_EQ(response.error().message.find("sk-secret"), std::string::npos);
  }
  EXPECT_EQ(server.connection_count(), 0u);
  // A request that is sent afterwards is the first the server sees; a tab
  // is an ordinary header character.
  auto fine = client.post(Request{server.origin() + "/", {{"x-note", "a\tb"}}, "{}"}, nullptr);
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClientTest, ReadTextStopsAtItsLimitOnAnEndlessBody) {
  CloseWatch watch;
  LoopbackServer server([&](Exchange& exchange) {
    exchange.start_stream(500, "text/html");
    // 10000 is not a multiple of 4096: the limit falls 1808 bytes into the third block, so the
    // read has to cut a block.
    const std::string block(4096, 'e');
    // Endless, until the client goes away.
    while (exchange.send_chunk(block)) {
    }
    // Reached once a send fails; it then records the close for the test.
    watch.wait_on(exchange);
  });
  Client client = make_client();
  auto response = client.post(Request{server.origin() + "/", {}, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 500);
  auto started = Clock::now();
  // Reaching the limit counts as success and returns exactly that many bytes, for an error status
  // as well.
  auto text = response->read_text(10000);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, std::string(10000, 'e'));
  // The body never ends: a read that ignored its limit would not return.
  EXPECT_LT(Clock::now() - started, kLongWait);
  // The response is still in scope here, so the close comes from read_text() giving up the rest
  // and not from the response's destructor.
  watch.done.wait();
  EXPECT_TRUE(watch.closed);
  // After a read cut short the response behaves as if its body had ended, and does not hand out
  // the remaining data.
  auto after = response->next_chunk();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

}  // namespace
