#pragma once
// Drives the built vorlith-host binary the way the front end does: framed
// JSON on its standard input, frames read back from its standard output,
// standard error captured, and the exit status collected.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

using namespace std::chrono_literals;

struct HostOptions {
  std::string binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set in the child
  std::vector<std::string> unset_env;      // removed in the child
  std::optional<std::string> cwd;
};

// A frame that the host wrote: a response (it has "ok") or an event frame.
struct Frame {
  std::string payload;
  nlohmann::json json;
  bool is_response() const { return json.is_object() && json.contains("ok"); }
};

// Options that start the built host binary of this build.
HostOptions host_options();

class HostProcess {
 public:
  explicit HostProcess(HostOptions options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Raw bytes to standard input.
  void write_raw(std::string_view bytes);
  // One frame: 4-byte big-endian length, then the payload.
  void write_frame(std::string_view payload);
  // A request envelope with a fresh UUID; returns that id.
  std::string send_request(std::string_view method, const nlohmann::json& params = nlohmann::json::object(),
                           std::uint64_t deadline_ms = 10'000);
  void close_stdin();
  // Closes the test's end of the host's standard output.
  void close_stdout();
  // Everything the host writes to standard output until it closes it.
  std::string read_raw_until_eof(std::chrono::milliseconds timeout = 10s);

  // The next frame in arrival order, or none when the time-out passes or
  // the output ends.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 10s);
  // The next response (event frames that arrive first are kept in events()).
  std::optional<Frame> read_response(std::chrono::milliseconds timeout = 10s);
  // The response with this id, keeping other responses and events aside.
  std::optional<Frame> response_for(const std::string& id, std::chrono::milliseconds timeout = 10s);
  // Sends a request and waits for its response's JSON; fails the test when
  // none arrives.
  nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object(),
                      std::uint64_t deadline_ms = 10'000);

  std::vector<Frame>& events() { return events_; }

  // True when standard output has ended (the host closed it or exited).
  bool output_closed(std::chrono::milliseconds timeout = 10s);

  // Waits for the process to end; its exit status, or -signal when killed;
  // none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  void kill(int signal);

  // Everything written to standard error so far.
  std::string stderr_text();
  // Waits until standard error holds `needle`.
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = 10s);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool output_eof_ = false;
  std::string out_buffer_;
  std::deque<Frame> pending_responses_;
  std::vector<Frame> events_;
  std::optional<int> exit_status_;
  std::thread stderr_thread_;
  std::mutex stderr_mutex_;
  std::string stderr_;
};

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from a random source.
std::string random_uuid();

// A request envelope as compact JSON text.
std::string request_json(std::string_view id, std::string_view method, const nlohmann::json& params,
                         std::uint64_t deadline_ms = 10'000, int version = 3);

// A 4-byte big-endian length prefix.
std::string length_prefix(std::uint32_t n);

// A temporary directory removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testkit
