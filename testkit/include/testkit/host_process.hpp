#pragma once
// The GoogleTest face of the host client: the same operations, where a
// failure to talk to the host fails the test instead of being returned, and
// a host that reports a data race (ThreadSanitizer's exit status 66, or its
// report on standard error) fails the test that started it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_host_client/host_client.hpp"

namespace testkit {

using namespace std::chrono_literals;

using HostOptions = vorlith_host_client::ClientOptions;
using Frame = vorlith_host_client::Frame;
using vorlith_host_client::kDefaultDeadlineMs;
using vorlith_host_client::kLongWait;
using vorlith_host_client::length_prefix;
using vorlith_host_client::random_uuid;
using vorlith_host_client::request_json;

// Options that start the built host binary of this build, its HOME an empty
// directory of the test program's own.
HostOptions host_options();
// The same, with these variables set in the host's environment (HOME too,
// when given).
HostOptions host_options(std::map<std::string, std::string> env);

class HostProcess {
 public:
  // Throws when the host cannot be started.
  explicit HostProcess(HostOptions options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return client_.pid(); }
  vorlith_host_client::HostClient& client() { return client_; }

  // Raw bytes to standard input.
  void write_raw(std::string_view bytes);
  // One frame: 4-byte big-endian length, then the payload.
  void write_frame(std::string_view payload);
  // A request envelope with a fresh UUID; returns that id.
  std::string send_request(std::string_view method, const nlohmann::json& params = nlohmann::json::object(),
                           std::uint64_t deadline_ms = kDefaultDeadlineMs);
  void close_stdin() { client_.close_stdin(); }
  // Closes the test's end of the host's standard output.
  void close_stdout() { client_.close_stdout(); }
  // Everything the host writes to standard output until it closes it.
  std::string read_raw_until_eof(std::chrono::milliseconds timeout = kLongWait) {
    return client_.read_raw_until_eof(timeout);
  }

  // The next frame in arrival order, or none when the time-out passes or
  // the output ends.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = kLongWait) { return client_.read_frame(timeout); }
  // The next response (event frames that arrive first are kept in events()).
  std::optional<Frame> read_response(std::chrono::milliseconds timeout = kLongWait) {
    return client_.read_response(timeout);
  }
  // The response with this id, keeping other responses and events aside.
  std::optional<Frame> response_for(const std::string& id, std::chrono::milliseconds timeout = kLongWait) {
    return client_.response_for(id, timeout);
  }
  // Sends a request and waits for its response's JSON as long as the host
  // may work on it and then kLongWait; fails the test when none arrives.
  nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object(),
                      std::uint64_t deadline_ms = kDefaultDeadlineMs);

  std::vector<Frame>& events() { return client_.events(); }

  // True when standard output has ended (the host closed it or exited).
  bool output_closed(std::chrono::milliseconds timeout = kLongWait) { return client_.output_closed(timeout); }

  // Waits for the process to end; its exit status, or -signal when killed;
  // none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kLongWait) { return client_.wait_exit(timeout); }
  void kill(int signal);

  // Starts reading a standard error that was started Undrained.
  void start_draining_stderr();
  // Everything written to standard error so far.
  std::string stderr_text() const { return client_.stderr_text(); }
  // Waits until standard error holds `needle`.
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = kLongWait) const {
    return client_.wait_for_stderr(needle, timeout);
  }

 private:
  vorlith_host_client::HostClient client_;
};

// prepare_shutdown as the front end sends it: asked again while the
// profile's native execution service is still pausing (a minute at most).
inline nlohmann::json prepare_shutdown(HostProcess& p, const nlohmann::json& params = nlohmann::json::object(),
                                       std::uint64_t deadline_ms = kDefaultDeadlineMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    auto r = p.call("prepare_shutdown", params, deadline_ms);
    const bool pausing = r.contains("error") && r["error"].is_object() &&
                         r["error"].value("code", "") == "machine_shutdown_pending";
    if (!pausing || std::chrono::steady_clock::now() >= until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A temporary directory removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testkit
