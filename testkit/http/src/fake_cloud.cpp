#include "vorlith_testkit/fake_cloud.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace vorlith_testkit::http {
namespace {

constexpr auto kStallLimit = std::chrono::minutes(2);

Handler json_reply(int status, std::string body) {
  return [status, body = std::move(body)](Exchange& exchange) { exchange.respond(status, "application/json", body); };
}

}  // namespace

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
  std::ofstream(path) << deployment.dump();
}

void FakeCloud::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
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

void FakeCloud::answer(Exchange& exchange) {
  const auto& request = exchange.request();
  std::string path = request.target.substr(0, request.target.find('?'));
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto found = routes_.find({request.method, path}); found != routes_.end()) handler = found->second;
    else handler = fallback_;
  }
  if (handler) handler(exchange);
  else exchange.respond(404, "application/json", R"({"error":{"message":"Not found"}})");
}

}  // namespace vorlith_testkit::http
