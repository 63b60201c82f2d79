// Redirects followed by the client itself: the method and body each status
// keeps, the hop limit, and which headers survive a change of origin.
#include <gtest/gtest.h>

#include "vorlith_http/client.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace {

using vorlith_http::Client;
using vorlith_http::ClientOptions;
using vorlith_http::ErrorKind;
using vorlith_http::Request;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// Base of the redirect tests. no_proxy_ keeps a proxy named in the developer's environment from
// receiving requests meant for the loopback servers.
class HttpRedirectTest : public ::testing::Test {
 protected:
  // The limit counts redirects followed, not requests sent: 10 allows eleven requests, and 0 hands
  // the first redirect back as the response.
  static Client make_client(unsigned max_redirects = 10) {
    ClientOptions options;
    options.max_redirects = max_redirects;
    auto client = Client::build(options);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
};

// Five credential headers mixed with two ordinary ones, content-type and x-trace. The ordinary
// ones must survive a change of origin, which shows that headers are dropped selectively and not
// all together.
const std::vector<vorlith_http::Header> kCredentialed{
    {"Authorization", "Bearer sk-auth"}, {"x-api-key", "sk-key"},       {"Cookie", "session=s1"},
    {"Proxy-Authorization", "Basic p"},  {"content-type", "application/json"}, {"x-trace", "t-1"},
    {"X-Access-Token", "envd-secret"},
};

TEST_F(HttpRedirectTest, CredentialsAreDroppedWhenTheOriginChanges) {
  // A different loopback address makes this a different host. The server below takes the default
  // address, so it stands for a change of port. Both outlive the loop, as the cases point to them.
  LoopbackServer other_host([](Exchange& exchange) { exchange.respond(200, "text/plain", "other host"); },
                            "127.0.0.2");
  LoopbackServer other_port([](Exchange& exchange) { exchange.respond(200, "text/plain", "other port"); });
  struct Case {
    std::string name;
    LoopbackServer* target;  // none: the first server itself, by a relative location
  };
  const std::vector<Case> cases{{"same origin", nullptr}, {"other host", &other_host}, {"other port", &other_port}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool same_origin = c.target == nullptr;
    // The relative form makes the client resolve the location against the URL it has just
    // requested.
    const std::string location = same_origin ? "/next" : c.target->origin() + "/next";
    // A fresh server for each case. The handler refers to location and same_origin, which are
    // declared earlier in the loop body and so outlive the server that uses them.
    LoopbackServer first([&](Exchange& exchange) {
      if (exchange.request().target == "/start") {
        // 307 keeps the POST and its body, so content-type has a reason to be present on the
        // second request. After a 303 its absence would say nothing about origins.
        exchange.respond(307, "text/plain", "", {{"Location", location}});
      } else {
        exchange.respond(200, "text/plain", "same");
      }
    });
    LoopbackServer& target = same_origin ? first : *c.target;
    std::size_t before = target.request_count();
    Client client = make_client();
    auto response = client.post(Request{first.origin() + "/start", kCredentialed, "{}"}, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), 200);

    auto seen = target.requests();
    // With the same origin, the one server sees both /start and /next, hence two more requests.
    // Otherwise the target sees /next alone, hence one more.
    ASSERT_EQ(seen.size(), before + (same_origin ? 2 : 1));
    const auto& followed = seen.back();
    EXPECT_EQ(followed.target, "/next");
    for (const char* name : {"Authorization", "x-api-key", "Cookie", "Proxy-Authorization", "X-Access-Token"}) {
      // One check covers both directions: each credential is present when the origin stayed the
      // same and absent when it changed.
      EXPECT_EQ(followed.header(name).has_value(), same_origin) << name;
    }
    if (same_origin) {
      EXPECT_EQ(followed.header("X-Access-Token"), "envd-secret");
      EXPECT_EQ(followed.header("x-api-key"), "sk-key");
      EXPECT_EQ(followed.header("Authorization"), "Bearer sk-auth");
    }
    EXPECT_EQ(followed.header("x-trace"), "t-1");
    EXPECT_EQ(followed.header("content-type"), "application/json");
  }
}

TEST_F(HttpRedirectTest, CredentialsStayDroppedWhenTheChainReturnsToTheFirstOrigin) {
  // The two servers name each other in their redirects, but one has to be constructed first. The
  // handler of other reads this pointer only when a request arrives, by which time it has been
  // set.
  LoopbackServer* first_ptr = nullptr;
  LoopbackServer other([&](Exchange& exchange) {
    exchange.respond(308, "text/plain", "", {{"Location", first_ptr->origin() + "/back"}});
  }, "127.0.0.2");
  LoopbackServer first([&](Exchange& exchange) {
    if (exchange.request().target == "/start") {
      exchange.respond(308, "text/plain", "", {{"Location", other.origin() + "/away"}});
    } else {
      exchange.respond(200, "text/plain", "back");
    }
  });
  // Must come before the request is sent, since the handler of other dereferences the pointer.
  first_ptr = &first;
  Client client = make_client();
  auto response = client.post(Request{first.origin() + "/start", kCredentialed, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  auto seen = first.requests();
  // The chain is /start on first, /away on other, then /back on first, so first sees two requests.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/back");
  // The last hop is back at the origin the credentials were meant for, yet they stay away.
  // Comparing each hop with the starting origin alone would send them again.
  EXPECT_EQ(seen[1].header("x-api-key"), std::nullopt);
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
}

// 301, 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat it unchanged.
TEST_F(HttpRedirectTest, StatusDecidesWhetherMethodAndBodyAreKept) {
  struct Case {
    int status;
    bool keeps_post;
  };
  const std::vector<Case> cases{{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  const std::string body = R"({"model":"m"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server([&](Exchange& exchange) {
      if (exchange.request().target == "/start") {
        exchange.respond(c.status, "text/plain", "moved", {{"Location", "/next"}});
      } else {
        exchange.respond(200, "text/plain", "done");
      }
    });
    Client client = make_client();
    auto response = client.post(Request{server.origin() + "/start", kCredentialed, body}, nullptr);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto text = response->read_text(100);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "done");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, body);
    const auto& followed = seen[1];
    EXPECT_EQ(followed.target, "/next");
    if (c.keeps_post) {
      EXPECT_EQ(followed.method, "POST");
      EXPECT_EQ(followed.body, body);
      EXPECT_EQ(followed.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(followed.method, "GET");
      EXPECT_EQ(followed.body, "");
      // Headers that describe the body go with it. A GET still carrying content-type or a length
      // would announce a body that is not sent.
      EXPECT_EQ(followed.header("content-type"), std::nullopt);
      EXPECT_EQ(followed.header("Content-Length"), std::nullopt);
    }
    // Same origin: the credentials go along either way.
    EXPECT_EQ(followed.header("x-api-key"), "sk-key");
  }
}

// With a limit of 0 the redirect is an ordinary response whose status, headers and body can be
// read. A limit above 0 that is exceeded is an error instead, as HopLimit shows.
TEST_F(HttpRedirectTest, WithNoRedirectsAllowedTheRedirectIsTheResponse) {
  LoopbackServer server([](Exchange& exchange) {
    exchange.respond(302, "text/plain", "go elsewhere", {{"Location", "/next"}});
  });
  Client client = make_client(0);
  auto response = client.post(Request{server.origin() + "/start", {}, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->status_text(), "302 Found");
  EXPECT_EQ(response->header("location"), "/next");
  auto text = response->read_text(100);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "go elsewhere");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpRedirectTest, HopLimit) {
  // /hop/N redirects to /hop/N+1 until N reaches the chain length.
  struct Case {
    unsigned max_redirects;
    int chain;
    bool succeeds;
  };
  // Each limit is tried with a chain exactly as long and with one a single hop longer.
  const std::vector<Case> cases{{10, 10, true}, {10, 11, false}, {1, 1, true}, {1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_redirects << " allowed, chain of " << c.chain);
    LoopbackServer server([&](Exchange& exchange) {
      // Skips the five characters of "/hop/", so "/hop/10" gives 10.
      int n = std::stoi(exchange.request().target.substr(5));
      if (n < c.chain) {
        exchange.respond(307, "text/plain", "", {{"Location", "/hop/" + std::to_string(n + 1)}});
      } else {
        exchange.respond(200, "text/plain", "arrived");
      }
    });
    Client client = make_client(c.max_redirects);
    auto response = client.post(Request{server.origin() + "/hop/0", {}, "{}"}, nullptr);
    if (c.succeeds) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->status(), 200);
      // A chain of 10 means requests for /hop/0 to /hop/10, eleven in all.
      EXPECT_EQ(server.request_count(), static_cast<std::size_t>(c.chain + 1));
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, ErrorKind::Redirect);
      EXPECT_EQ(response.error().message, "too many redirects");
      EXPECT_FALSE(response.error().transient());
      // The redirect over the limit is received but not followed. With 1 allowed and a chain of 2,
      // /hop/0 and /hop/1 are requested and /hop/2 is not, which makes two requests.
      EXPECT_EQ(server.request_count(), static_cast<std::size_t>(c.max_redirects + 1));
    }
  }
}

TEST_F(HttpRedirectTest, LocationThatCannotBeFollowedIsARedirectFailure) {
  // The first location parses but has a scheme the client does not follow; the second is
  // malformed, with its bracket left open. Both must end in the same error, after the one request
  // that was answered.
  for (std::string location : {"ftp://127.0.0.1/file", "http://[::1"}) {
    SCOPED_TRACE(location);
    LoopbackServer server([&](Exchange& exchange) {
      exchange.respond(302, "text/plain", "", {{"Location", location}});
    });
    Client client = make_client();
    auto response = client.post(Request{server.origin() + "/start", kCredentialed, "{}"}, nullptr);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Redirect);
    EXPECT_EQ(response.error().message, "redirect to a location that cannot be followed");
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// If the budget started afresh at each hop, both hops would fit and the request would succeed with
// "late".
TEST_F(HttpRedirectTest, OneTotalTimeOutCoversEveryHop) {
  using namespace std::chrono_literals;
  // Each hop alone fits in the budget; both together do not. The first hop
  // leaves 600 ms of the budget to follow the redirect; a machine too
  // starved for that spends the budget before the second hop, and the
  // round is run again with every time doubled.
  for (auto hop = 1000ms;; hop *= 2) {
    LoopbackServer server([hop](Exchange& exchange) {
      exchange.wait_for_close(hop);
      if (exchange.request().target == "/start") {
        exchange.respond(307, "text/plain", "", {{"Location", "/next"}});
      } else {
        exchange.respond(200, "text/plain", "late");
      }
    });
    ClientOptions options;
    // Multiplied before dividing, because the arithmetic is on whole milliseconds: 1000 * 8 / 5
    // gives 1600. The first hop uses 1000 of that, and the 600 left are too few for the second.
    options.total_timeout = hop * 8 / 5;
    auto client = Client::build(options);
    ASSERT_TRUE(client.has_value());
    auto response = client->post(Request{server.origin() + "/start", {}, "{}"}, nullptr);
    // Has to precede the assertions, as a round that never reached the second hop proves nothing.
    // The wait doubles from 1 s up to 32 s; that last round is judged whatever its request count.
    if (server.request_count() < 2 && hop < 32s) continue;
    ASSERT_FALSE(response.has_value());
    // Running out of time is a Request failure even in the middle of a redirect; the Redirect kind
    // is for the hop limit and for locations that cannot be followed.
    EXPECT_EQ(response.error().kind, ErrorKind::Request);
    EXPECT_TRUE(response.error().message.starts_with("Timeout was reached")) << response.error().message;
    EXPECT_EQ(server.request_count(), 2u);
    break;
  }
}

// Following is enabled here, with the default limit of 10, so the 307 comes back only because it
// names no place to go. It counts as a response, not as a Redirect error.
TEST_F(HttpRedirectTest, RedirectWithoutLocationIsTheResponse) {
  LoopbackServer server([](Exchange& exchange) { exchange.respond(307, "text/plain", "nowhere"); });
  Client client = make_client();
  auto response = client.post(Request{server.origin() + "/start", {}, "{}"}, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 307);
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
