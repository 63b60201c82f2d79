#pragma once
// A controller over a real connection to the scripted fake app-server,
// taken into use and initialized, and the script pieces the controller
// tests share.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asio_thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace vorlith_codex_test {

using nlohmann::json;

class FakeControllerTest : public ::testing::Test {
 protected:
  // Taken into use and, unless told otherwise, initialized.
  vorlith_codex::app_server::CodexController controller_for(vorlith_testkit::FakeAppServer& fake,
                                                            bool initialize = true) {
    auto connection = asio.run(vorlith_codex::app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) throw std::runtime_error(connection.error());
    auto controller = vorlith_codex::app_server::take_server_requests(std::move(*connection));
    if (!controller) throw std::runtime_error(controller.error().display());
    if (initialize) {
      auto done = asio.run(controller->initialize());
      if (!done) throw std::runtime_error(done.error().display());
    }
    return std::move(*controller);
  }

  AsioThread asio;
};

// The requests the client sent after initialize, each {"method", "params"}.
inline std::vector<json> requests_after_initialize(const vorlith_testkit::FakeAppServer& fake) {
  std::vector<json> out;
  for (auto& text : fake.received_texts()) {
    if (!text.is_object() || !text.contains("method") || !text.contains("id") || text["method"] == "initialize")
      continue;
    out.push_back({{"method", text["method"]}, {"params", text.value("params", json())}});
  }
  return out;
}

// The methods of those requests, in order.
inline std::vector<std::string> methods_after_initialize(const vorlith_testkit::FakeAppServer& fake) {
  std::vector<std::string> out;
  for (auto& request : requests_after_initialize(fake)) out.push_back(request["method"]);
  return out;
}

// A thread-model script of the fake. The threads and turns are vectors:
// a braced list of one json initializes a json as that value under one
// compiler and as an array of it under another.
inline json model(std::vector<json> threads, json mutate = json::array()) {
  return json::array({{{"model", {{"threads", json(std::move(threads))}, {"mutate", std::move(mutate)}}}}});
}

inline json agent_item(const std::string& id) { return {{"id", id}, {"type", "agentMessage"}, {"text", "said " + id}}; }

// A completed turn with one agent message per item id.
inline json model_turn(const std::string& id, const std::vector<std::string>& item_ids, json extra = json::object()) {
  json turn = {{"id", id}, {"status", "completed"}, {"items", json::array()}};
  for (const auto& item : item_ids) turn["items"].push_back(agent_item(item));
  turn.update(extra);
  return turn;
}

// An idle, loaded thread working in /p.
inline json model_thread(const std::string& id, std::vector<json> turns, json extra = json::object()) {
  json thread = {{"id", id}, {"cwd", "/p"}, {"turns", json(std::move(turns))}};
  thread.update(extra);
  return thread;
}

}  // namespace vorlith_codex_test
