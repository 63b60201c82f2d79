#pragma once
// The host's client of a cloud terminal's sandbox: a PTY lease from the
// agent-sessions API names the sandbox and the token of its in-sandbox
// agent (envd), and with it the host uploads files, runs shell scripts to
// completion and drives the terminal's own process over envd's Connect
// API in its JSON form.
//
// Every call is an asynchronous task of the caller's run time; the
// exchange itself runs on a thread of the transfer pool, so the run time
// never waits on the network. Each call takes its own copy of the HTTP
// client and of every argument; build those in a named local rather than
// as temporaries inside the co_await expression (g++ 12 destroys such a
// temporary twice).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/endpoint.hpp"

namespace vorlith_http {
class Client;
}

namespace vorlith_cloud_sandbox::cloud_pty {

using e2b_burst::CloudEndpoint;

// The right to reach one sandbox's envd for a while.
struct PtyLease {
  std::string agent_session_id;  // as the caller asked for it
  std::string sandbox_id;        // 1 to 63 ASCII letters, digits or "-"
  std::string domain;            // as received; empty or a host name
  std::uint16_t envd_port = kDefaultEnvdPort;
  std::string envd_access_token;  // a secret of the sandbox; never logged or stored
  std::chrono::steady_clock::time_point obtained_at;

  static constexpr std::uint16_t kDefaultEnvdPort = 49983;
};

// "https://{port}-{sandbox id}.{domain}": the lease's domain trimmed, or the
// sandbox service's default domain when that leaves nothing.
std::string envd_base_url(const PtyLease& lease);

// "Basic " and the padded base64 of "workspace-agent:" (no password).
std::string envd_basic_auth();

// One Connect envelope: flag byte 0, the length of the compact JSON text
// (keys in ascending byte order) as 4 bytes big-endian, the text.
// "ConnectRPC JSON encode error: {}" when a string is not UTF-8;
// "ConnectRPC payload exceeds u32" for 4 GiB or more.
std::expected<std::string, std::string> connect_json_frame(const nlohmann::json& value);

// The largest payload a reply message may announce.
inline constexpr std::size_t kEnvdFrameLimit = 16 * 1024 * 1024;

// ------------------------------------------------------------- stream reading

// One message of a Connect reply stream, its payload borrowed from the buffer.
struct ConnectMessage {
  std::uint8_t flags = 0;
  std::string_view payload;
  bool end_of_stream() const { return (flags & 0x02) != 0; }
};

// Reassembles reply messages from chunks split anywhere. Holds at most one
// message plus one chunk beyond the limit.
class ConnectFrameBuffer {
 public:
  void append(std::string_view chunk);
  // The next whole message; none while it is incomplete; the error when a
  // message announces more than `kEnvdFrameLimit` bytes. The payload stays
  // valid until the next call of either member.
  std::expected<std::optional<ConnectMessage>, std::monostate> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// The exit code of an "end" event: "exitCode", or "exit_code" when that is
// absent; an integer that fits signed 64 bits narrowed to 32, else 0.
std::int32_t end_event_exit_code(const nlohmann::json& end);

// ------------------------------------------------------------------ commands

struct EnvdCommandOutput {
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  std::int32_t exit_code = 0;  // 0 when no end event carried one
};

// Collects a command's reply stream. An end-of-stream message without an
// error does not end the command: reading goes on until the body ends.
class EnvdCommandCollector {
 public:
  // The error is "envd command frame exceeded safety limit" or
  // "envd RPC error: {}".
  std::expected<void, std::string> feed(std::string_view chunk);
  // The result once the body has ended; an incomplete last message is dropped.
  EnvdCommandOutput finish() &&;

 private:
  void data_message(std::string_view payload);

  ConnectFrameBuffer frames_;
  std::string stdout_;
  std::string stderr_;
  std::int32_t exit_code_ = 0;
};

// {"process":{"args":["-c",script],"cmd":"/bin/bash","cwd":"/workspace",
// "envs":{"LANG":"C.UTF-8","LC_ALL":"C.UTF-8"}},"stdin":false}
nlohmann::json command_start_message(std::string_view script);

// --------------------------------------------------------- the terminal stream

struct EnvdPtyStarted {
  std::uint32_t pid;
};
struct EnvdPtyOutput {
  std::string data;  // base64 of terminal output, as envd sent it; never empty
};
struct EnvdPtyExited {
  std::int32_t code;
};
struct EnvdPtyFailed {
  std::string message;
};
struct EnvdPtyClosed {};
using EnvdPtyEvent = std::variant<EnvdPtyStarted, EnvdPtyOutput, EnvdPtyExited, EnvdPtyFailed, EnvdPtyClosed>;

// Decodes a terminal's Start stream. A failure or an end-of-stream message
// is the last event: nothing is decoded after it.
class EnvdPtyStreamReader {
 public:
  // Appends the events of `chunk` to `out`.
  void feed(std::string_view chunk, std::vector<EnvdPtyEvent>& out);
  // The body ended: Closed, unless the stream already ended.
  void finish(std::vector<EnvdPtyEvent>& out);
  // A chunk could not be read: Failed with that text.
  void fail(std::string message, std::vector<EnvdPtyEvent>& out);
  bool ended() const { return ended_; }

 private:
  ConnectFrameBuffer frames_;
  bool ended_ = false;
};

// The reply stream of a terminal's Start call. Destroying it (or `cancel`)
// ends the transfer.
class EnvdPtyStream {
 public:
  struct State;
  // An ended stream.
  EnvdPtyStream() = default;
  explicit EnvdPtyStream(std::shared_ptr<State> state);
  EnvdPtyStream(EnvdPtyStream&&) noexcept;
  EnvdPtyStream& operator=(EnvdPtyStream&&) noexcept;
  ~EnvdPtyStream();

  // The events of the next chunk (several messages, or none while one is
  // incomplete); an empty list only once `ended()`. At most one read at a
  // time.
  boost::asio::awaitable<std::vector<EnvdPtyEvent>> next_events();
  bool ended() const;
  // Ends the transfer from any thread; a read in progress returns soon after
  // with Failed.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

// ------------------------------------------------------------------- calls

// A lease, none when the session is gone (404, 409, 410: the caller forgets
// it), or the failure's text.
using LeaseResult = std::expected<std::optional<PtyLease>, std::string>;

boost::asio::awaitable<LeaseResult> lease_cloud_pty(vorlith_http::Client client, CloudEndpoint endpoint,
                                                    std::string agent_session_id);

// Writes `content` to `path` in the sandbox as the user "workspace-agent".
boost::asio::awaitable<std::expected<void, std::string>> envd_upload_file(vorlith_http::Client client,
                                                                          PtyLease lease, std::string path,
                                                                          std::string content);

// Runs a /bin/bash script in /workspace to its end; `timeout` bounds the
// whole request. A non-zero exit code is a result, not an error.
boost::asio::awaitable<std::expected<EnvdCommandOutput, std::string>> envd_run_command(
    vorlith_http::Client client, PtyLease lease, std::string script, std::chrono::nanoseconds timeout);

// Resizes the terminal's process.
boost::asio::awaitable<std::expected<void, std::string>> envd_process_update(vorlith_http::Client client,
                                                                             PtyLease lease, std::uint32_t pid,
                                                                             std::uint16_t cols, std::uint16_t rows);
// Types `data` (any bytes) into the terminal's process.
boost::asio::awaitable<std::expected<void, std::string>> envd_send_input(vorlith_http::Client client,
                                                                         PtyLease lease, std::uint32_t pid,
                                                                         std::string data);
// Kills the terminal's process; whatever happens is ignored (at most 5 s).
boost::asio::awaitable<void> envd_send_signal(vorlith_http::Client client, PtyLease lease, std::uint32_t pid);

// Starts the terminal's process with `message` (the Start request) and
// returns its reply stream, which has no time-out of its own.
// "envd PTY Start transport failed: {}" or "envd PTY Start HTTP {}: {}".
boost::asio::awaitable<std::expected<EnvdPtyStream, std::string>> envd_pty_start(vorlith_http::Client client,
                                                                               PtyLease lease,
                                                                               nlohmann::json message);

// The request headers of each kind of envd call, in the order sent.
enum class EnvdCall { Unary, Stream, Upload };
std::vector<std::pair<std::string, std::string>> envd_headers(const PtyLease& lease, EnvdCall call);

namespace test_seams {
// Multiplies the time limits of the unary envd calls (input, resize,
// signal) by `factor` (at least 1), so tests whose subject is not those
// limits hold when a loaded machine makes a TLS handshake take seconds.
void scale_envd_unary_timeouts(int factor);
}  // namespace test_seams

}  // namespace vorlith_cloud_sandbox::cloud_pty
