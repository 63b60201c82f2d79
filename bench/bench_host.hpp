#pragma once
// What the benchmarks that drive the built host share: the handshake frame
// that opens a profile under `root`, a program behind framed pipes (the
// host or a floor in its place), one host handshaken into a profile of
// its own that answers requests while counting the events met on the way,
// the backend command's arguments, the worker start every backend command
// pays, and the JSON line of a command held against its bare work.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace bench_support {

inline std::string handshake_frame(const std::string& root) {
  return vorlith_host_client::frame(
      "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"handshake\",\"deadlineMs\":10000,"
      "\"params\":{\"protocolVersion\":3,\"appVersion\":\"bench\",\"profileKind\":\"primary\",\"profileId\":"
      "\"electron-primary-v1\",\"dataRoot\":\"" +
      root + "\"}}");
}

// A program behind framed pipes, its standard error dropped: the host, or a
// floor program answering in its place. With `handshake`, a handshake into a
// fresh profile below a scratch folder of its own is sent and one answer
// read, which from the host (`is_host`) must be a success. Any failure ends
// the benchmark.
class PipedPeer {
 public:
  PipedPeer(const std::string& program, std::vector<std::string> args, bool handshake, bool is_host)
      : scratch_("vorlith-bench-peer") {
    vorlith_host_client::ClientOptions options;
    options.binary = program;
    options.args = std::move(args);
    options.stderr_mode = vorlith_host_client::StderrMode::Discard;
    auto started = vorlith_host_client::HostClient::start(options);
    if (!started) fail_as(program.c_str(), "cannot start");
    client_.emplace(std::move(*started));
    if (!handshake) return;
    if (client_->write_raw(handshake_frame((scratch_.base / "profile").string())))
      fail_as(program.c_str(), "handshake not sent");
    auto shaken = client_->read_payload(std::chrono::seconds(30));
    if (!shaken || (is_host && shaken->find("\"ok\":true") == std::string_view::npos))
      fail_as(program.c_str(), "handshake failed");
  }

  vorlith_host_client::HostClient& client() { return *client_; }

  // Closes the program's input and waits for it to end.
  void finish() {
    client_->close_stdin();
    if (!client_->wait_exit(std::chrono::minutes(1))) fail_as("peer", "did not end");
  }

 private:
  ScratchDir scratch_;
  std::optional<vorlith_host_client::HostClient> client_;
};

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
  // The same for a frame made beforehand (length and payload), so that a
  // large request's framing is not timed with the host's work.
  std::string round_trip_framed(std::string_view framed, std::size_t* events = nullptr) {
    if (host_->write_raw(framed)) fail("request not sent");
    return answer(events);
  }
  // One host_status round trip: the floor of any answer through the host.
  void status_trip() { round_trip("host_status", nlohmann::json::object()); }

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
  [[noreturn]] void fail(const std::string& what) const { fail_as(name_, what); }

  const char* name_;
  std::optional<vorlith_host_client::HostClient> host_;
};

// The params of a backend_invoke of `command` with `args`.
inline nlohmann::json invoke(std::string_view command, nlohmann::json args) {
  return {{"command", command}, {"args", std::move(args)}};
}

// What any command on a backend worker costs before it does anything: the
// medians of list_personas, the cheapest such command, and of a host_status
// round trip, timed in turn. A bare side run on the benchmark's warm thread
// does not pay the difference.
struct WorkerStart {
  double list_personas = 0;
  double host_status = 0;
};

inline WorkerStart time_worker_start(BenchHost& host, int rounds) {
  const nlohmann::json personas = invoke("list_personas", nlohmann::json::object());
  auto medians = rotate(rounds,
                        {[&] { return timed_ms([&] { host.round_trip("backend_invoke", personas); }); },
                         [&] { return timed_ms([&] { host.status_trip(); }); }},
                        3);
  return {medians[0], medians[1]};
}

// The fields, for report_ms's `extra`, that set a worker-run command's `sides`
// beside its worker start: the ratio it would have without it.
inline std::string worker_start_fields(WorkerStart start, Sides sides) {
  char fields[256];
  std::snprintf(fields, sizeof fields,
                "\"list_personas_median_ms\":%.4f,\"host_status_median_ms\":%.4f,\"ratio_without_worker_start\":%.2f,",
                start.list_personas, start.host_status,
                (sides.ours - start.list_personas + start.host_status) / sides.baseline);
  return fields;
}

// The result line of `measure` held against `baseline`, sides timed in
// milliseconds; `extra` holds more fields, each ending in a comma.
inline void report_ms(const char* measure, const char* baseline, Sides sides, double target,
                      const std::string& extra = "") {
  print_result({.benchmark = measure,
                .figure = sides.ours,
                .unit = "ms",
                .target = Target::ratio_at_most(target),
                .floor = baseline,
                .floor_figure = sides.baseline,
                .fields = extra});
}

}  // namespace bench_support
