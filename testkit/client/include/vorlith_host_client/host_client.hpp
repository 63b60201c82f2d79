#pragma once
// Drives a built vorlith-host binary the way the front end does: framed JSON
// on its standard input, frames read back from its standard output, its
// standard error drained all the time on a thread of its own (so a host
// that logs a lot never blocks on a full pipe), and its exit status
// collected. Tests, the demo driver and the benchmarks all go through it;
// it knows nothing of any test framework.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_host_client {

using namespace std::chrono_literals;
using vorlith_testkit::kLongWait;

// The deadline a request carries when its caller names none: no work the
// host bounds by it may run out on a busy machine.
inline constexpr std::uint64_t kDefaultDeadlineMs = std::chrono::milliseconds(kLongWait).count();

// Where the host's standard error goes.
enum class StderrMode {
  Capture,  // drained into a buffer by a thread of the client (stderr_text, wait_for_stderr)
  Discard,  // /dev/null: benchmarks, so that draining costs nothing while they measure
  // Written to `stderr_file` (made or emptied, mode 0600): the demo, whose
  // reader finds the host's log there rather than among its own lines.
  File,
  // A pipe nobody reads until start_draining_stderr(), as a front end that
  // ignores standard error leaves it: the host's writes fill it and then wait.
  Undrained,
};

struct ClientOptions {
  std::string binary{};
  std::vector<std::string> args{};              // after argv[0], which is `binary`
  std::map<std::string, std::string> env{};     // set in the child, over what it inherits
  std::vector<std::string> unset_env{};         // removed from what the child inherits
  std::optional<std::string> cwd{};
  StderrMode stderr_mode = StderrMode::Capture;
  std::string stderr_file{};                    // with StderrMode::File
  // The front end starts the host in its own process group; tests leave it in theirs.
  bool own_process_group = false;
  // How long stop() lets the host take to leave once its input has ended
  // before it kills it.
  std::chrono::milliseconds stop_grace = 60s;
};

// A frame the host wrote: a response (an object with "ok") or an event.
struct Frame {
  std::string payload{};
  nlohmann::json json{};  // discarded when the payload is not JSON
  bool is_response() const { return json.is_object() && json.contains("ok"); }
};

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from a random source.
std::string random_uuid();
// A request envelope as compact JSON text.
std::string request_json(std::string_view id, std::string_view method, const nlohmann::json& params,
                         std::uint64_t deadline_ms = kDefaultDeadlineMs, int version = 3);
// The 4-byte big-endian length that starts a frame.
std::string length_prefix(std::uint32_t n);
// A whole frame: the length, then the payload.
std::string frame(std::string_view payload);

class HostClient {
 public:
  static std::expected<HostClient, std::error_code> start(ClientOptions options);

  HostClient(HostClient&&) noexcept;
  HostClient& operator=(HostClient&&) noexcept;
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  // Stops a host that is still running (see stop()).
  ~HostClient();

  pid_t pid() const;

  // ---- standard input
  // Raw bytes; a host that has gone away makes this fail with EPIPE.
  std::error_code write_raw(std::string_view bytes);
  std::error_code write_frame(std::string_view payload);
  // A request envelope with a fresh id; returns that id.
  std::expected<std::string, std::error_code> send_request(std::string_view method,
                                                           const nlohmann::json& params = nlohmann::json::object(),
                                                           std::uint64_t deadline_ms = kDefaultDeadlineMs);
  void close_stdin();

  // ---- standard output. Each read waits at most `timeout`; the default is
  // for frames a caller expects, not for checking that none comes.
  // The next frame's payload, unparsed; valid until the next read. For
  // callers that count frames faster than they could parse them.
  std::optional<std::string_view> read_payload(std::chrono::milliseconds timeout = kLongWait);
  // The next frame in arrival order; none on time-out or end of output.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = kLongWait);
  // The next response; events that arrive first go to events().
  std::optional<Frame> read_response(std::chrono::milliseconds timeout = kLongWait);
  // The response with this id; other responses are kept for later and
  // events go to events().
  std::optional<Frame> response_for(std::string_view id, std::chrono::milliseconds timeout = kLongWait);
  // Sends a request whose deadline is `deadline` and waits for its
  // response's JSON as long as the host may work on it and then kLongWait;
  // none when no response came.
  std::optional<nlohmann::json> call(std::string_view method, const nlohmann::json& params = nlohmann::json::object(),
                                     std::chrono::milliseconds deadline = kLongWait);
  std::vector<Frame>& events() { return events_; }
  // Everything still to come on standard output until it ends.
  std::string read_raw_until_eof(std::chrono::milliseconds timeout = kLongWait);
  // True once standard output has ended (the host closed it or exited).
  bool output_closed(std::chrono::milliseconds timeout = kLongWait);
  // Closes our end of the host's standard output.
  void close_stdout();

  // ---- the process
  // Its exit status, or -signal; none on time-out. Once it has returned a
  // status, standard error has been read to its end as well.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kLongWait);
  // The status once the host has been reaped.
  std::optional<int> exit_status() const;
  // To the host (its group when it has its own). Nothing once it has been reaped.
  std::error_code kill(int signal);
  // Ends the host as the front end does: closes its standard input and
  // waits up to `stop_grace` for it to leave, taking in its output meanwhile;
  // only a host still running then is killed (SIGKILL). Reaps it, reads
  // standard error to its end and returns the exit status.
  int stop();

  // ---- standard error
  // Begins draining a standard error started Undrained into the buffer that
  // stderr_text reads; nothing to do in the other modes, or when it already runs.
  std::error_code start_draining_stderr();
  std::string stderr_text() const;
  // Waits until standard error holds `needle`; false on time-out or when
  // standard error ends without it.
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = kLongWait) const;

  struct StderrSink;

 private:
  HostClient() = default;
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string_view> next_payload(std::chrono::steady_clock::time_point deadline);
  std::optional<Frame> next_frame(std::chrono::steady_clock::time_point deadline);
  void finish_stderr(std::chrono::steady_clock::time_point deadline);

  vorlith_platform::ChildProcess child_;
  std::chrono::milliseconds stop_grace_{};
  std::optional<int> status_;  // once reaped
  bool output_eof_ = false;
  std::string out_;             // bytes read from standard output
  std::size_t out_start_ = 0;   // where the unread part of out_ begins
  std::deque<Frame> pending_responses_;
  std::vector<Frame> events_;
  std::shared_ptr<StderrSink> stderr_;
  vorlith_platform::ThreadHandle stderr_thread_;
};

}  // namespace vorlith_host_client
