#pragma once
// The cloud's agent-sessions API: a session is created (the service gives
// it a sandbox), sent one message, followed by long-polling its events
// until the agent answers, and revoked. The pieces of that protocol are
// here once, for every conversation the host holds with a sandbox, and on
// them the one-shot conversation that carries a cloud fork envelope.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_sandbox/envelope.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {

// ----------------------------------------------------------- the protocol

// The session label is cut to this many characters (scalar values).
inline constexpr std::size_t kSessionLabelChars = 120;
inline constexpr std::chrono::milliseconds kCreateRetryPause{500};
inline constexpr std::chrono::milliseconds kPollRetryPause{750};
// The largest reply body read; a longer one is cut there and so no longer
// reads as JSON.
inline constexpr std::size_t kAgentSessionReplyLimit = 16 * 1024 * 1024;

// An id from a reply as one path segment: every byte but the unreserved
// ones percent-encoded, and the dots of "." and ".." too, so no id can
// leave its place in the path. Well-formed ids come out unchanged.
std::string session_path_segment(std::string_view id);

// The request addresses, `base_url` being the API origin without a
// trailing "/".
std::string sessions_url(std::string_view base_url);
std::string session_messages_url(std::string_view base_url, std::string_view session_id);
std::string session_events_url(std::string_view base_url, std::string_view session_id, std::int64_t cursor);
std::string session_run_cancel_url(std::string_view base_url, std::string_view session_id, std::string_view run_id);
std::string session_revoke_url(std::string_view base_url, std::string_view session_id);

// {"kind":"container","label":<the label cut>,"size":"standard"}
std::string create_session_body(std::string_view label);
// {"content":<text>}
std::string submit_message_body(std::string_view content);
// {"content":<the envelope's JSON text>}, written in one buffer (an
// envelope carries the repository, megabytes of it). Fails as to_json does.
std::expected<std::string, std::string> envelope_message_body(const CloudForkEnvelope& envelope);

// The session id of a create reply: the first present of "sid",
// "/session/sid", "/session/id" and "id", which must be a string.
std::optional<std::string> created_session_id(const nlohmann::json& reply);
// The run id of a submit reply: its string "id".
std::optional<std::string> message_receipt_id(const nlohmann::json& reply);

// The cursor after an events reply: the larger of `cursor` and the reply's
// integer "nextCursor" as a signed 64-bit value; anything else leaves it.
std::int64_t merged_cursor(std::int64_t cursor, const nlohmann::json& reply);

// Whether an event belongs to the run: only an object payload whose
// "messageId" (or, without that member, "runId") is a string other than
// `run_id` makes it another run's.
bool event_belongs_to_run(const nlohmann::json& event, std::string_view run_id);

enum class SessionEventKind {
  AssistantDelta,    // "assistant.delta"
  WorkspacePatch,    // "workspace.patch"
  ValidationReport,  // "validation.report"
  AssistantMessage,  // "assistant.message": the final answer
  RunCancelled,      // "run.cancelled"
  SessionError,      // "session.error"
  AgentAction,       // "agent.action"
  Other,
};
SessionEventKind session_event_kind(const nlohmann::json& event);

// The payload of an event; null when it has none.
const nlohmann::json& event_payload(const nlohmann::json& event);

// "E2B cloud session error: {}" with the payload's "code", or without one
// its "message", when that member is a string; else "session_error".
std::string session_error_text(const nlohmann::json& payload);

// ------------------------------------------------------- the conversation

struct CloudSessionOutcome {
  std::string session_id;
  std::string text;
  std::optional<std::string> patch;  // the last workspace patch, unchanged
  std::optional<nlohmann::json> report;  // the last validation report
};

// Asked at the start of every events poll, on the conversation's thread;
// true stops the run. Must answer without blocking.
using SessionStopCheck = std::function<bool()>;

enum class SessionProgressKind {
  Accepted,        // the message was taken; the run id is known
  AgentAction,     // an "agent.action" event of the run
  AssistantDelta,  // an "assistant.delta" event of the run, its text appended
};

struct SessionProgress {
  SessionProgressKind kind;
  std::string_view session_id;
  std::string_view run_id;
  const nlohmann::json& payload;  // the event's payload; null for Accepted
};

// Told of the run's progress on the conversation's thread, between
// requests; may be empty.
using SessionProgressObserver = std::function<void(const SessionProgress&)>;

// One fresh session, one message (the envelope's text), one answer; the
// session is revoked on every path once it exists. Runs on the caller's
// executor; each request is sent from a thread of its own, so the executor
// never waits on the network. The texts and the envelope are borrowed and
// must stay alive until the coroutine ends (it starts when awaited or
// spawned, not when called); the two hooks are its own copies.
struct SessionFailure {
  enum class Code {
    Cancelled,  // the stop check or the service stopped the run: "cancelled"
    Failed,
  };
  Code code = Code::Failed;
  std::string message;

  const std::string& display() const { return message; }
};
boost::asio::awaitable<std::expected<CloudSessionOutcome, SessionFailure>> run_cloud_agent_session(
    std::string_view base_url, std::string_view credential, std::string_view label, SessionStopCheck stop,
    const CloudForkEnvelope& envelope, SessionProgressObserver progress = {});

// The same to completion on the calling thread, on a run time of its own,
// with the label "Vorlith Remote Validation", the failure as its text.
// Never call it from inside a running asynchronous task.
inline constexpr std::string_view kRemoteValidationLabel = "Vorlith Remote Validation";
std::expected<CloudSessionOutcome, std::string> run_cloud_agent_session_blocking(const CloudEndpoint& endpoint,
                                                                                 const CloudForkEnvelope& envelope,
                                                                                 const SessionStopCheck& stop);

}  // namespace vorlith_cloud_sandbox::e2b_burst
