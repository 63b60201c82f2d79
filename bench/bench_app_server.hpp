#pragma once
// What the benchmarks that hold an app-server client operation against the
// fake app-server share: the requests the client sent, read back from the
// fake's record of what it received, and those requests sent again bare
// through the connection's `request`, each response only checked to carry
// a result.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace bench_support {

using SentRequests = std::vector<std::pair<std::string, nlohmann::json>>;

// The requests the fake received from its `from`-th received text on, as
// (method, params); initialize and the client's answers left out.
inline SentRequests sent_requests(const vorlith_testkit::FakeAppServer& fake, std::size_t from = 0) {
  SentRequests out;
  const auto texts = fake.received_texts();
  for (std::size_t i = from; i < texts.size(); ++i) {
    const auto& text = texts[i];
    if (!text.is_object() || !text.contains("id") || !text.contains("method") || text["method"] == "initialize")
      continue;
    out.emplace_back(text["method"].get<std::string>(), text.value("params", nlohmann::json()));
  }
  return out;
}

// Each request awaited in turn; false at the first without a result.
inline boost::asio::awaitable<bool> send_bare(vorlith_codex::app_server::CodexController& controller,
                                              const SentRequests& requests) {
  for (const auto& [method, params] : requests) {
    auto r = co_await controller.connection().request(method, params, std::chrono::minutes(5));
    if (!r || !r->result) co_return false;
  }
  co_return true;
}

}  // namespace bench_support
