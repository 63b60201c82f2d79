/*
 * Answers HTTPS requests on a loopback port from a table of handlers keyed by method and path. The
 * calls that set up replies, stalls, resets and sequences all end in `route` or `route_any`, which
 * store a handler under `mutex_`. For an incoming request the server runs `answer`, which copies
 * the matching handler out under that same mutex and then runs it. Routes can therefore be added
 * or replaced while requests are being served.
 */
#include "vorlith_testkit/fake_cloud.hpp"

#include <algorithm>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

namespace vorlith_testkit::http {
namespace {

constexpr auto kStallLimit = std::chrono::minutes(2);

Handler json_reply(int status, std::string body) {
  return [status, body = std::move(body)](Exchange& exchange) { exchange.respond(status, "application/json", body); };
}

}  // namespace

// `server_` is the last member declared, so the table and mutex that the lambda reaches through
// `this` exist before the server does and outlive it.
FakeCloud::FakeCloud(TestCertificateAuthority& ca, std::vector<std::string> names)
    : server_([this](Exchange& exchange) { answer(exchange); }, "127.0.0.1", ca.issue(names)) {}

void FakeCloud::write_deployment(const std::filesystem::path& path, const std::string& global_origin,
                                 const TestCertificateAuthority& ca) const {
  const nlohmann::json deployment = {{"globalOrigin", global_origin},
                                     {"cnOrigin", "https://cn.cloud.test"},
                                     {"sandboxDomain", "sb.cloud.test"},
                                     {"caFile", ca.ca_file()},
                                     {"connectHostSuffix", "cloud.test"},
                                     {"connectPort", port()}};
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete on return.
  std::ofstream(path) << deployment.dump();
}

void FakeCloud::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Assignment replaces an earlier handler for the same pair; a replaced sequence loses its
  // position.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeCloud::route_any(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

void FakeCloud::reply(std::string method, std::string path, int status, std::string body) {
  route(std::move(method), std::move(path), json_reply(status, std::move(body)));
}

void FakeCloud::reply_any(int status, std::string body) { route_any(json_reply(status, std::move(body))); }

void FakeCloud::stall(std::string method, std::string path) {
  route(std::move(method), std::move(path), [](Exchange& exchange) { exchange.wait_for_close(kStallLimit); });
}

void FakeCloud::reset(std::string method, std::string path) {
  route(std::move(method), std::move(path), [](Exchange& exchange) { exchange.reset(); });
}

void FakeCloud::sequence(std::string method, std::string path, std::vector<Handler> steps) {
  struct Steps {
    std::mutex mutex;
    std::vector<Handler> handlers;
    std::size_t next = 0;
  };
  // Copying a handler copies this pointer, not the steps, so every request advances the same
  // counter.
  auto shared = std::make_shared<Steps>();
  shared->handlers = std::move(steps);
  route(std::move(method), std::move(path), [shared](Exchange& exchange) {
    Handler step;
    {
      std::lock_guard lock(shared->mutex);
      // Without this check, `size() - 1` would wrap around on an empty list.
      if (shared->handlers.empty()) return exchange.reset();
      // With two steps, `next` values 0, 1, 2 pick indexes 0, 1, 1.
      step = shared->handlers[std::min(shared->next, shared->handlers.size() - 1)];
      ++shared->next;
    }
    step(exchange);
  });
}

Handler FakeCloud::json(int status, std::string body) { return json_reply(status, std::move(body)); }

void FakeCloud::agent_session(const std::string& sid, const std::string& run_id, std::vector<std::string> polls) {
  reply("POST", sessions_path(), 201, nlohmann::json{{"sid", sid}}.dump());
  reply("POST", messages_path(sid), 200, nlohmann::json{{"id", run_id}}.dump());
  std::vector<Handler> steps;
  for (auto& body : polls) steps.push_back(json_reply(200, std::move(body)));
  // With no `polls`, each events request is reset.
  sequence("GET", events_path(sid), std::move(steps));
  reply("POST", cancel_path(sid, run_id), 200, "{}");
  reply("POST", revoke_path(sid), 200, "{}");
}

void FakeCloud::answer(Exchange& exchange) {
  const auto& request = exchange.request();
  // Without a '?', `find` gives `npos` and the whole target is kept.
  std::string path = request.target.substr(0, request.target.find('?'));
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto found = routes_.find({request.method, path}); found != routes_.end()) handler = found->second;
    else handler = fallback_;
  }
  // Runs unlocked, so a stalled request doesn't hold up others and a handler may itself call
  // `route`.
  if (handler) handler(exchange);
  else exchange.respond(404, "application/json", R"({"error":{"message":"Not found"}})");
}

}  // namespace vorlith_testkit::http
