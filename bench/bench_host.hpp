#pragma once
// What the benchmarks that drive the built host share: the handshake frame
// that opens a profile under `root`, and one host handshaken into a profile
// of its own that answers requests while counting the events met on the way.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_host_client/host_client.hpp"

namespace bench_support {

inline std::string handshake_frame(const std::string& root) {
  return vorlith_host_client::frame(
      "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"handshake\",\"deadlineMs\":10000,"
      "\"params\":{\"protocolVersion\":3,\"appVersion\":\"bench\",\"profileKind\":\"primary\",\"profileId\":"
      "\"electron-primary-v1\",\"dataRoot\":\"" +
      root + "\"}}");
}

// The built host (VORLITH_HOST_BINARY) after a handshake into `data_root`.
// Any failure ends the benchmark with "<name>: <what>".
class BenchHost {
 public:
  BenchHost(const char* name, const std::string& data_root, std::map<std::string, std::string> env = {})
      : name_(name) {
    vorlith_host_client::ClientOptions options;
    options.binary = VORLITH_HOST_BINARY;
    options.env = std::move(env);
    options.stderr_mode = vorlith_host_client::StderrMode::Discard;
    auto started = vorlith_host_client::HostClient::start(options);
    if (!started) fail("cannot start the host");
    host_.emplace(std::move(*started));
    auto r = host_->call("handshake", {{"protocolVersion", 3},
                                       {"appVersion", "bench"},
                                       {"profileKind", "primary"},
                                       {"profileId", "electron-primary-v1"},
                                       {"dataRoot", data_root}});
    if (!r || !r->value("ok", false)) fail("handshake failed");
  }

  // A request frame's payload with an id of its own, to send later: the
  // front end's JSON writing is not the host's work.
  static std::string request(std::string_view method, const nlohmann::json& params) {
    return vorlith_host_client::request_json(vorlith_host_client::random_uuid(), method, params, 120'000);
  }

  // Sends a request and reads until its answer; counts the event frames met
  // on the way. The answer's payload.
  std::string round_trip(std::string_view method, const nlohmann::json& params, std::size_t* events = nullptr,
                         std::uint64_t deadline_ms = 120'000) {
    if (!host_->send_request(method, params, deadline_ms)) fail("request not sent");
    return answer(events);
  }
  std::string round_trip(const std::string& payload, std::size_t* events = nullptr) {
    if (host_->write_frame(payload)) fail("request not sent");
    return answer(events);
  }
  // Sends a request without waiting; its id.
  std::string send(std::string_view method, const nlohmann::json& params) {
    auto id = host_->send_request(method, params, 120'000);
    if (!id) fail("request not sent");
    return *id;
  }
  // Reads until the next answer; counts the event frames before it.
  std::string answer(std::size_t* events = nullptr) {
    for (;;) {
      auto payload = host_->read_payload(std::chrono::seconds(120));
      if (!payload) fail("no answer");
      if (payload->starts_with(R"({"v":3,"id":)")) return std::string(*payload);
      if (events) ++*events;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n", name_, what.c_str());
    std::exit(1);
  }

  const char* name_;
  std::optional<vorlith_host_client::HostClient> host_;
};

}  // namespace bench_support
