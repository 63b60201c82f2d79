#pragma once
// A cloud terminal from start to end: the project's sandbox and a fresh
// lease, the attach process started through envd inside a tmux session of
// the sandbox (so the shell outlives a dropped connection), its output sent
// on as the tile's "pty-output-{}" events, typed input and size changes
// forwarded, status and error banners written into the terminal, silent
// reconnection after a dropped stream, a pause when reconnecting keeps
// failing, and the end on detach or kill.
//
// Every session is a task of one process-wide run time with two worker
// threads named "vorlith-cloud-pty", made when the first cloud terminal
// needs it and never shut down.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_terminal/authority.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {

// What tests vary: the monotonic clock behind the reconnect budget and the
// 3-second rule, and the pause between reconnections.
struct CloudPtySessionOptions {
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock::now when empty
  std::chrono::milliseconds reconnect_delay{250};
};

// The base64 (standard, padded) of `bytes` as the tile's "pty-output-{}".
void emit_cloud_pty_output(vorlith_core::EventSink& sink, std::string_view tile_id, std::string_view bytes);

// The envd Start request of the attach process: bash as a login shell
// running `cloud_pty_attach_command`, with a terminal of that size.
nlohmann::json cloud_pty_start_message(std::string_view session_name, const std::optional<std::string>& agent_type,
                                       CloudAuthMode mode, std::uint16_t cols, std::uint16_t rows);
// The shell command that loads the sandbox's auth environment and attaches
// to the tmux session, creating it (with the coding agent named by the
// trimmed agent type, when it is one of claude, codex or opencode) first.
std::string cloud_pty_attach_command(std::string_view session_name, const std::optional<std::string>& agent_type,
                                     CloudAuthMode mode);

// One cloud terminal, to its end. Reports only through the task's events.
// Must run on a strand (or a single-threaded executor).
boost::asio::awaitable<void> run_cloud_pty_session(vorlith_terminal::CloudPtyTask task,
                                                   CloudPtySessionOptions options = {});

// The terminals' cloud runtime. Its run time is made by the first spawn; a
// failure to make it ends that terminal with the sandbox failure text and
// the next cloud terminal tries again.
std::shared_ptr<vorlith_terminal::CloudPtyRuntime> start_cloud_pty_runtime();

// Waits up to `bound` until every session of that run time has ended; true
// when none is left. A host that lets go of its cloud terminals waits here
// so that each can stop its attach process before the process exits.
bool wait_cloud_pty_sessions_ended(std::chrono::milliseconds bound);

}  // namespace vorlith_cloud_sandbox::cloud_pty
