#pragma once
// The client side of one agent-sessions exchange: a request with the bearer
// credential, sent from a transfer pool thread so the awaiting executor
// never waits on the network, and the status and body that came back.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "off_executor.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_sandbox::detail {

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// One request's answer: the status and the body as read.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};
using Exchange = std::expected<HttpReply, vorlith_http::Error>;

// A client and the credential it carries; each exchange is blocking and
// runs off the executor.
class SessionTransport {
 public:
  SessionTransport(vorlith_http::Client client, std::string_view credential)
      : client_(std::move(client)), authorization_("Bearer " + std::string(credential)) {}

  boost::asio::awaitable<Exchange> post(std::string url, std::string body) const {
    return send(std::move(url), std::move(body), true);
  }
  boost::asio::awaitable<Exchange> get(std::string url) const { return send(std::move(url), {}, false); }

 private:
  // A body that cannot be read after a 2xx head fails the exchange like a
  // lost connection; after any other status it counts as empty.
  boost::asio::awaitable<Exchange> send(std::string url, std::string body, bool is_post) const {
    auto request = std::make_shared<vorlith_http::Request>();
    request->url = std::move(url);
    request->headers = {{"Authorization", authorization_}};
    auto owned_body = std::make_shared<std::string>(std::move(body));
    if (is_post) {
      request->headers.push_back({"Content-Type", "application/json"});
      request->body = *owned_body;
    }
    const vorlith_http::Client* client = &client_;
    std::function<Exchange()> exchange = [client, request, owned_body, is_post]() -> Exchange {
      try {
        auto response = is_post ? client->post(*request, nullptr) : client->get(*request, nullptr);
        if (!response) return std::unexpected(std::move(response.error()));
        HttpReply reply{response->status(), {}};
        auto text = response->read_text(e2b_burst::kAgentSessionReplyLimit);
        if (text) reply.body = std::move(*text);
        else if (is_success(reply.status)) return std::unexpected(std::move(text.error()));
        return reply;
      } catch (const std::exception& e) {
        return std::unexpected(vorlith_http::Error{vorlith_http::ErrorKind::Request, e.what()});
      }
    };
    return off_executor<Exchange>(std::move(exchange), [](const std::string& reason) -> Exchange {
      return std::unexpected(vorlith_http::Error{vorlith_http::ErrorKind::Connect, "cannot start a thread: " + reason});
    });
  }

  vorlith_http::Client client_;
  std::string authorization_;
};

inline boost::asio::awaitable<void> pause(std::chrono::milliseconds length) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline std::expected<nlohmann::json, std::string> parse_reply(std::string_view body) {
  auto value = vorlith_core::record::from_text<nlohmann::json>(body);
  if (!value) return std::unexpected(value.error().display());
  return std::move(*value);
}

// POSTs `body` to the sessions address with one more attempt after a pause
// when the first fails to connect or send or is answered 502, 503 or 504;
// the new session's id, or the create failure's text.
boost::asio::awaitable<std::expected<std::string, std::string>> create_session(const SessionTransport& transport,
                                                                               std::string_view base_url,
                                                                               const std::string& body);

}  // namespace vorlith_cloud_sandbox::detail
