#include "vorlith_cloud_sandbox/agent_session.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "session_transport.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/json_escape.hpp"
#include "vorlith_core/writer.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_sandbox::detail {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, std::string>> create_session(const SessionTransport& transport,
                                                                         std::string_view base_url,
                                                                         const std::string& body) {
  for (int attempt = 1;; ++attempt) {
    auto reply = co_await transport.post(e2b_burst::sessions_url(base_url), body);
    if (!reply) {
      if (attempt == 1 && reply.error().transient()) {
        co_await pause(e2b_burst::kCreateRetryPause);
        continue;
      }
      co_return std::unexpected(fmt::format("create E2B session failed: {}", reply.error().message));
    }
    if (attempt == 1 && reply->status >= 502 && reply->status <= 504) {
      co_await pause(e2b_burst::kCreateRetryPause);
      continue;
    }
    if (!is_success(reply->status))
      co_return std::unexpected(fmt::format("create E2B session HTTP {}: {}", reply->status, reply->body));
    auto value = parse_reply(reply->body);
    if (!value) co_return std::unexpected(fmt::format("invalid create E2B session JSON: {}", value.error()));
    auto sid = e2b_burst::created_session_id(*value);
    if (!sid) co_return std::unexpected(std::string("missing sid in E2B session response"));
    co_return std::move(*sid);
  }
}

}  // namespace vorlith_cloud_sandbox::detail

namespace vorlith_cloud_sandbox::e2b_burst {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSessionsPath = "/v1/agent-sessions";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

using detail::is_success;
using detail::parse_reply;
using detail::pause;
using detail::SessionTransport;

vorlith_http::ClientOptions conversation_client_options() {
  vorlith_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = std::chrono::seconds(35);
  options.max_idle_connection = std::chrono::seconds(30);
  options.tcp_keepalive = std::chrono::seconds(15);
  return options;
}

using SessionResult = std::expected<CloudSessionOutcome, SessionFailure>;

std::unexpected<SessionFailure> failed(std::string message) {
  return std::unexpected(SessionFailure{SessionFailure::Code::Failed, std::move(message)});
}

std::unexpected<SessionFailure> cancelled() {
  return std::unexpected(SessionFailure{SessionFailure::Code::Cancelled, "cancelled"});
}

asio::awaitable<std::expected<std::string, std::string>> submit_message(const SessionTransport& transport,
                                                                         std::string_view base_url,
                                                                         std::string_view session_id,
                                                                         std::string body) {
  auto reply = co_await transport.post(session_messages_url(base_url, session_id), std::move(body));
  if (!reply) co_return std::unexpected(fmt::format("submit E2B message failed: {}", reply.error().message));
  if (!is_success(reply->status))
    co_return std::unexpected(fmt::format("submit E2B message HTTP {}: {}", reply->status, reply->body));
  auto value = parse_reply(reply->body);
  if (!value) co_return std::unexpected(fmt::format("invalid submit message JSON: {}", value.error()));
  auto run_id = message_receipt_id(*value);
  if (!run_id) co_return std::unexpected(std::string("missing message receipt id"));
  co_return std::move(*run_id);
}

// Polls until a final event, the session's end or the stop check.
asio::awaitable<SessionResult> follow_events(const SessionTransport& transport, std::string_view base_url,
                                             const std::string& session_id, const std::string& run_id,
                                             const SessionStopCheck& stop, const SessionProgressObserver& progress) {
  std::int64_t cursor = 0;
  std::optional<std::string> patch;
  std::optional<nlohmann::json> report;
  std::string streamed;
  auto tell = [&](SessionProgressKind kind, const nlohmann::json& payload) {
    if (progress) progress(SessionProgress{kind, session_id, run_id, payload});
  };
  for (;;) {
    if (stop && stop()) {
      // The cancel's own outcome changes nothing: the run ends either way.
      (void)co_await transport.post(session_run_cancel_url(base_url, session_id, run_id), {});
      co_return cancelled();
    }
    auto reply = co_await transport.get(session_events_url(base_url, session_id, cursor));
    if (reply && (reply->status == 404 || reply->status == 410))
      co_return failed(std::string("E2B cloud session expired before completion"));
    if (!reply || !is_success(reply->status)) {
      co_await pause(kPollRetryPause);
      continue;
    }
    auto value = parse_reply(reply->body);
    if (!value) co_return failed(fmt::format("invalid events JSON: {}", value.error()));
    cursor = merged_cursor(cursor, *value);
    const nlohmann::json* events = nullptr;
    if (value->is_object()) {
      if (auto found = value->find("events"); found != value->end() && found->is_array()) events = &*found;
    }
    if (!events) continue;
    for (const auto& event : *events) {
      if (!event.is_object() || !event_belongs_to_run(event, run_id)) continue;
      const nlohmann::json& payload = event_payload(event);
      switch (session_event_kind(event)) {
        case SessionEventKind::AssistantDelta:
          if (payload.is_object()) {
            if (auto text = payload.find("text"); text != payload.end() && text->is_string())
              streamed += text->get_ref<const std::string&>();
          }
          tell(SessionProgressKind::AssistantDelta, payload);
          break;
        case SessionEventKind::WorkspacePatch:
          if (payload.is_object()) {
            if (auto diff = payload.find("diff"); diff != payload.end() && diff->is_string())
              patch = diff->get<std::string>();
          }
          break;
        case SessionEventKind::ValidationReport:
          if (payload.is_object() && payload.contains("report")) report = payload.at("report");
          else report = payload;
          break;
        case SessionEventKind::AssistantMessage: {
          auto text = cloud_response_text(payload);
          const bool blank = !text || vorlith_core::utf8::trim_white_space(*text).empty();
          co_return CloudSessionOutcome{session_id, blank ? std::move(streamed) : std::move(*text), std::move(patch),
                                        std::move(report)};
        }
        case SessionEventKind::RunCancelled:
          co_return cancelled();
        case SessionEventKind::SessionError:
          co_return failed(session_error_text(payload));
        case SessionEventKind::AgentAction:
          tell(SessionProgressKind::AgentAction, payload);
          break;
        case SessionEventKind::Other:
          break;
      }
    }
  }
}

const nlohmann::json kNoPayload;

// Submits the envelope and follows the run to its end.
asio::awaitable<SessionResult> converse(const SessionTransport& transport, std::string_view base_url,
                                        const std::string& session_id, const SessionStopCheck& stop,
                                        const CloudForkEnvelope& envelope, const SessionProgressObserver& progress) {
  auto body = envelope_message_body(envelope);
  if (!body) co_return failed(fmt::format("envelope serialize error: {}", body.error()));
  auto run_id = co_await submit_message(transport, base_url, session_id, std::move(*body));
  if (!run_id) co_return failed(std::move(run_id.error()));
  if (progress) progress(SessionProgress{SessionProgressKind::Accepted, session_id, *run_id, kNoPayload});
  co_return co_await follow_events(transport, base_url, session_id, *run_id, stop, progress);
}

}  // namespace

std::string session_path_segment(std::string_view id) {
  // "." and ".." are dot-segments that a URL resolver removes together
  // with the segment before them; their dots alone are encoded too.
  const bool dot_segment = id == "." || id == "..";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (is_unreserved(c) && !(dot_segment && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string sessions_url(std::string_view base_url) { return fmt::format("{}{}", base_url, kSessionsPath); }

std::string session_messages_url(std::string_view base_url, std::string_view session_id) {
  return fmt::format("{}{}/{}/messages", base_url, kSessionsPath, session_path_segment(session_id));
}

std::string session_events_url(std::string_view base_url, std::string_view session_id, std::int64_t cursor) {
  return fmt::format("{}{}/{}/events?cursor={}&waitMs=10000", base_url, kSessionsPath,
                     session_path_segment(session_id), cursor);
}

std::string session_run_cancel_url(std::string_view base_url, std::string_view session_id, std::string_view run_id) {
  return fmt::format("{}{}/{}/runs/{}/cancel", base_url, kSessionsPath, session_path_segment(session_id),
                     session_path_segment(run_id));
}

std::string session_revoke_url(std::string_view base_url, std::string_view session_id) {
  return fmt::format("{}{}/{}/revoke", base_url, kSessionsPath, session_path_segment(session_id));
}

std::string create_session_body(std::string_view label) {
  std::string out = R"({"kind":"container","label":)";
  vorlith_core::json::append_string(out, vorlith_core::utf8::first_chars(label, kSessionLabelChars));
  out += R"(,"size":"standard"})";
  return out;
}

std::string submit_message_body(std::string_view content) {
  std::string out;
  out.reserve(content.size() + content.size() / 8 + 16);
  out += R"({"content":)";
  vorlith_core::json::append_string(out, content);
  out += '}';
  return out;
}

std::expected<std::string, std::string> envelope_message_body(const CloudForkEnvelope& envelope) {
  constexpr std::string_view kPrefix = R"({"content":")";
  // Room for the members and their escapes, so neither the writer nor the
  // escaping moves the text; pages not written are never touched.
  std::size_t members = 4096 + envelope.prompt.size() + envelope.kind.size();
  for (const auto* text : {&envelope.fork_id, &envelope.approach_name, &envelope.base_archive_tgz_b64,
                           &envelope.base_bundle_b64, &envelope.base_patch})
    if (*text) members += (*text)->size();
  for (const auto& file : envelope.files) members += 64 + file.path.size() + file.content_b64.size();
  std::string body;
  body.reserve(kPrefix.size() + members + members / 2 + 2);
  body += kPrefix;
  vorlith_core::json::Writer writer(body);
  vorlith_core::record::write(writer, envelope);
  // Every byte the writer adds is ASCII, so the text is valid exactly when
  // every member's text is.
  if (!vorlith_core::utf8::is_valid(std::string_view(body).substr(kPrefix.size())))
    return std::unexpected(std::string("text is not valid UTF-8"));
  vorlith_core::json::escape_in_place(body, kPrefix.size());
  body += "\"}";
  return body;
}

std::optional<std::string> created_session_id(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const nlohmann::json* found = nullptr;
  if (auto sid = reply.find("sid"); sid != reply.end()) {
    found = &*sid;
  } else if (auto session = reply.find("session"); session != reply.end() && session->is_object()) {
    if (auto inner = session->find("sid"); inner != session->end()) found = &*inner;
    else if (auto id = session->find("id"); id != session->end()) found = &*id;
  }
  if (!found) {
    if (auto id = reply.find("id"); id != reply.end()) found = &*id;
  }
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> message_receipt_id(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto id = reply.find("id");
  if (id == reply.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::int64_t merged_cursor(std::int64_t cursor, const nlohmann::json& reply) {
  if (!reply.is_object()) return cursor;
  auto next = reply.find("nextCursor");
  if (next == reply.end()) return cursor;
  std::int64_t value = 0;
  if (next->is_number_unsigned()) {
    const auto u = next->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return cursor;
    value = static_cast<std::int64_t>(u);
  } else if (next->is_number_integer()) {
    value = next->get<std::int64_t>();
  } else {
    return cursor;
  }
  return std::max(cursor, value);
}

const nlohmann::json& event_payload(const nlohmann::json& event) {
  static const nlohmann::json null_payload;
  if (!event.is_object()) return null_payload;
  auto payload = event.find("payload");
  return payload == event.end() ? null_payload : *payload;
}

bool event_belongs_to_run(const nlohmann::json& event, std::string_view run_id) {
  const nlohmann::json& payload = event_payload(event);
  if (!payload.is_object()) return true;
  auto id = payload.find("messageId");
  if (id == payload.end()) id = payload.find("runId");
  if (id == payload.end() || !id->is_string()) return true;
  return id->get_ref<const std::string&>() == run_id;
}

SessionEventKind session_event_kind(const nlohmann::json& event) {
  if (!event.is_object()) return SessionEventKind::Other;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return SessionEventKind::Other;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "assistant.delta") return SessionEventKind::AssistantDelta;
  if (name == "workspace.patch") return SessionEventKind::WorkspacePatch;
  if (name == "validation.report") return SessionEventKind::ValidationReport;
  if (name == "assistant.message") return SessionEventKind::AssistantMessage;
  if (name == "run.cancelled") return SessionEventKind::RunCancelled;
  if (name == "session.error") return SessionEventKind::SessionError;
  if (name == "agent.action") return SessionEventKind::AgentAction;
  return SessionEventKind::Other;
}

std::string session_error_text(const nlohmann::json& payload) {
  std::string_view detail = "session_error";
  if (payload.is_object()) {
    auto member = payload.find("code");
    if (member == payload.end()) member = payload.find("message");
    if (member != payload.end() && member->is_string()) detail = member->get_ref<const std::string&>();
  }
  return fmt::format("E2B cloud session error: {}", detail);
}

asio::awaitable<std::expected<CloudSessionOutcome, SessionFailure>> run_cloud_agent_session(
    std::string_view base_url, std::string_view credential, std::string_view label, SessionStopCheck stop,
    const CloudForkEnvelope& envelope, SessionProgressObserver progress) {
  auto client = vorlith_http::Client::build(conversation_client_options());
  if (!client) co_return failed(fmt::format("HTTP client error: {}", client.error()));
  const SessionTransport transport(std::move(*client), credential);

  auto session_id = co_await detail::create_session(transport, base_url, create_session_body(label));
  if (!session_id) co_return failed(std::move(session_id.error()));

  // The session exists: every path from here revokes it once.
  SessionResult result = co_await converse(transport, base_url, *session_id, stop, envelope, progress);
  // Its outcome changes nothing: the result is already decided.
  (void)co_await transport.post(session_revoke_url(base_url, *session_id), {});
  co_return result;
}

std::expected<CloudSessionOutcome, std::string> run_cloud_agent_session_blocking(const CloudEndpoint& endpoint,
                                                                                 const CloudForkEnvelope& envelope,
                                                                                 const SessionStopCheck& stop) {
  asio::io_context context(1);
  auto done = asio::co_spawn(context,
                             run_cloud_agent_session(endpoint.base_url, endpoint.credential, kRemoteValidationLabel,
                                                     stop, envelope),
                             asio::use_future);
  context.run();
  auto outcome = done.get();
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  return std::move(*outcome);
}

}  // namespace vorlith_cloud_sandbox::e2b_burst
