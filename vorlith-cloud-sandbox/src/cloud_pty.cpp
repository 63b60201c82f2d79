#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_sandbox/cloud_pty.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "off_executor.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kEnvdUser = "workspace-agent";
constexpr std::string_view kFrameLimitText = "ConnectRPC PTY frame exceeded 16 MiB bound";
constexpr std::string_view kCommandFrameLimitText = "envd command frame exceeded safety limit";
// Reply bodies read whole: a lease reply, and the text of an error status.
constexpr std::size_t kLeaseReplyLimit = 1024 * 1024;
constexpr std::size_t kErrorTextLimit = 64 * 1024;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The sandbox id is spliced into the envd host name: only a DNS label may
// stand there, or the id could move the request (and the envd token with
// it) to another host.
bool is_usable_sandbox_id(std::string_view id) {
  return !id.empty() && id.size() <= 63 && std::all_of(id.begin(), id.end(), [](char c) {
           return is_ascii_alnum(c) || c == '-';
         });
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The domain as the envd address uses it.
std::string_view usable_domain(std::string_view domain) {
  std::string_view trimmed = vorlith_core::utf8::trim_white_space(domain);
  if (trimmed.empty() || !is_host_name(trimmed)) return vorlith_cloud_session::deployment().sandbox_domain;
  return trimmed;
}

// The envd base address, or why a lease made by hand cannot have one.
std::expected<std::string, std::string> checked_base_url(const PtyLease& lease) {
  if (!is_usable_sandbox_id(lease.sandbox_id)) return std::unexpected("the lease's sandbox id is not a host label");
  return envd_base_url(lease);
}

std::vector<vorlith_http::Header> request_headers(const PtyLease& lease, EnvdCall call) {
  std::vector<vorlith_http::Header> out;
  for (auto& [name, value] : envd_headers(lease, call)) out.push_back({std::move(name), std::move(value)});
  return out;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = vorlith_core::record::from_text<nlohmann::json>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* object_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  return found && found->is_object() ? found : nullptr;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = member(object, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The text of an end-of-stream message's error, when it has one.
std::optional<std::string> end_of_stream_error(std::string_view payload) {
  auto document = parse_json(payload);
  if (!document) return std::nullopt;
  const nlohmann::json* error = object_member(*document, "error");
  if (!error) return std::nullopt;
  const std::string* message = string_member(*error, "message");
  if (!message) return std::nullopt;
  return *message;
}

// The body of a failed reply as text; a body that cannot be read is empty.
std::string error_text(vorlith_http::Response& response) {
  auto text = response.read_text(kErrorTextLimit);
  return text ? vorlith_core::utf8::decode_lossy(*text) : std::string();
}

std::string form_encoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

vorlith_http::Error no_thread_error(const std::string& reason) {
  return vorlith_http::Error{vorlith_http::ErrorKind::Connect, "cannot start a thread: " + reason};
}

std::chrono::milliseconds whole_milliseconds(std::chrono::nanoseconds timeout) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(timeout), 1ms);
}

// A unary call's exchange: the status, or the transport failure's text.
#ifdef VORLITH_TEST_SEAMS
std::atomic<int> g_unary_timeout_scale{1};
#endif

std::expected<std::uint16_t, std::string> unary_exchange(const vorlith_http::Client& client, const PtyLease& lease,
                                                         std::string_view path, const nlohmann::json& message,
                                                         std::chrono::milliseconds timeout) {
#ifdef VORLITH_TEST_SEAMS
  timeout *= g_unary_timeout_scale.load();
#endif
  auto base = checked_base_url(lease);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::string body = vorlith_core::json::dump_compact(message);
  vorlith_http::Request request{*base + std::string(path), request_headers(lease, EnvdCall::Unary), body};
  request.total_timeout = std::optional<std::chrono::milliseconds>(timeout);
  auto response = client.post(request, nullptr);
  if (!response) return std::unexpected(std::move(response.error().message));
  return response->status();
}

nlohmann::json process_selector(std::uint32_t pid) { return {{"pid", pid}}; }

}  // namespace

// ---------------------------------------------------------------- addresses

std::string envd_base_url(const PtyLease& lease) {
  return fmt::format("https://{}-{}.{}", lease.envd_port, lease.sandbox_id, usable_domain(lease.domain));
}

std::string envd_basic_auth() {
  return "Basic " + vorlith_core::base64::encode(std::string(kEnvdUser) + ":");
}

std::vector<std::pair<std::string, std::string>> envd_headers(const PtyLease& lease, EnvdCall call) {
  std::vector<std::pair<std::string, std::string>> out;
  switch (call) {
    case EnvdCall::Unary:
      out.emplace_back("Content-Type", "application/json");
      out.emplace_back("Connect-Protocol-Version", "1");
      break;
    case EnvdCall::Stream:
      out.emplace_back("Content-Type", "application/connect+json");
      out.emplace_back("Connect-Protocol-Version", "1");
      break;
    case EnvdCall::Upload:
      out.emplace_back("Content-Type", "application/octet-stream");
      break;
  }
  out.emplace_back("X-Access-Token", lease.envd_access_token);
  out.emplace_back("Authorization", envd_basic_auth());
  if (call == EnvdCall::Stream) out.emplace_back("Keepalive-Ping-Interval", "30");
  out.emplace_back("X-Sandbox-ID", lease.sandbox_id);
  return out;
}

std::expected<std::string, std::string> connect_json_frame(const nlohmann::json& value) {
  auto text = vorlith_core::json::dump_compact_strict(value);
  if (!text) return std::unexpected(std::string("ConnectRPC JSON encode error: invalid UTF-8 in a string"));
  if (text->size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("ConnectRPC payload exceeds u32"));
  }
  const auto length = static_cast<std::uint32_t>(text->size());
  std::string frame;
  frame.reserve(5 + text->size());
  frame.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += *text;
  return frame;
}

// ----------------------------------------------------------------- reading

void ConnectFrameBuffer::append(std::string_view chunk) {
  // What was consumed is dropped before the buffer grows, so it holds at
  // most the message being assembled and the chunk that completes it.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::expected<std::optional<ConnectMessage>, std::monostate> ConnectFrameBuffer::next() {
  if (buffered() < 5) return std::nullopt;
  const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::size_t length = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) |
                             (std::size_t{head[3]} << 8) | std::size_t{head[4]};
  if (length > kEnvdFrameLimit) return std::unexpected(std::monostate{});
  if (buffered() < 5 + length) return std::nullopt;
  ConnectMessage message{head[0], std::string_view(buffer_).substr(start_ + 5, length)};
  start_ += 5 + length;
  return message;
}

std::int32_t end_event_exit_code(const nlohmann::json& end) {
  const nlohmann::json* code = member(end, "exitCode");
  if (!code) code = member(end, "exit_code");
  if (!code) return 0;
  std::int64_t wide = 0;
  if (code->is_number_integer() && !code->is_number_unsigned()) {
    wide = code->get<std::int64_t>();
  } else if (code->is_number_unsigned()) {
    auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    wide = static_cast<std::int64_t>(value);
  }
  // Narrowed as a 32-bit register would hold it.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

std::expected<void, std::string> EnvdCommandCollector::feed(std::string_view chunk) {
  frames_.append(chunk);
  while (true) {
    auto message = frames_.next();
    if (!message) return std::unexpected(std::string(kCommandFrameLimitText));
    if (!*message) return {};
    if ((*message)->end_of_stream()) {
      if (auto error = end_of_stream_error((*message)->payload)) {
        return std::unexpected(fmt::format("envd RPC error: {}", *error));
      }
      // A clean end-of-stream message ends nothing: the body decides.
      continue;
    }
    data_message((*message)->payload);
  }
}

void EnvdCommandCollector::data_message(std::string_view payload) {
  auto document = parse_json(payload);
  if (!document) return;
  const nlohmann::json* event = object_member(*document, "event");
  if (!event) return;
  if (const nlohmann::json* data = object_member(*event, "data")) {
    for (auto [key, sink] : {std::pair{"stdout", &stdout_}, std::pair{"stderr", &stderr_}}) {
      const std::string* text = string_member(*data, key);
      if (!text) continue;
      if (auto bytes = vorlith_core::base64::decode(*text)) *sink += *bytes;
    }
  }
  if (const nlohmann::json* end = object_member(*event, "end")) exit_code_ = end_event_exit_code(*end);
}

EnvdCommandOutput EnvdCommandCollector::finish() && {
  return EnvdCommandOutput{vorlith_core::utf8::decode_lossy(stdout_), vorlith_core::utf8::decode_lossy(stderr_),
                           exit_code_};
}

nlohmann::json command_start_message(std::string_view script) {
  return {{"process",
           {{"cmd", "/bin/bash"},
            {"args", nlohmann::json::array({"-c", std::string(script)})},
            {"cwd", "/workspace"},
            {"envs", {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}}}},
          {"stdin", false}};
}

void EnvdPtyStreamReader::feed(std::string_view chunk, std::vector<EnvdPtyEvent>& out) {
  if (ended_) return;
  frames_.append(chunk);
  while (!ended_) {
    auto message = frames_.next();
    if (!message) {
      fail(std::string(kFrameLimitText), out);
      return;
    }
    if (!*message) return;
    std::string_view payload = (*message)->payload;
    if ((*message)->end_of_stream()) {
      ended_ = true;
      if (auto error = end_of_stream_error(payload)) out.emplace_back(EnvdPtyFailed{std::move(*error)});
      else out.emplace_back(EnvdPtyClosed{});
      return;
    }
    auto document = parse_json(payload);
    if (!document) continue;
    const nlohmann::json* event = object_member(*document, "event");
    if (!event) continue;
    if (const nlohmann::json* start = object_member(*event, "start")) {
      const nlohmann::json* pid = member(*start, "pid");
      if (pid && pid->is_number_unsigned() && pid->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        out.emplace_back(EnvdPtyStarted{static_cast<std::uint32_t>(pid->get<std::uint64_t>())});
    } else if (const nlohmann::json* data = object_member(*event, "data")) {
      const std::string* pty = string_member(*data, "pty");
      if (pty && !pty->empty()) out.emplace_back(EnvdPtyOutput{*pty});
    } else if (const nlohmann::json* end = object_member(*event, "end")) {
      out.emplace_back(EnvdPtyExited{end_event_exit_code(*end)});
    }
  }
}

void EnvdPtyStreamReader::finish(std::vector<EnvdPtyEvent>& out) {
  if (ended_) return;
  ended_ = true;
  out.emplace_back(EnvdPtyClosed{});
}

void EnvdPtyStreamReader::fail(std::string message, std::vector<EnvdPtyEvent>& out) {
  if (ended_) return;
  ended_ = true;
  out.emplace_back(EnvdPtyFailed{std::move(message)});
}

// ----------------------------------------------------------- the terminal

struct EnvdPtyStream::State {
  // Declared first: the transfer watches it until the response is gone.
  std::atomic<bool> cancel{false};
  std::string body;
  std::optional<vorlith_http::Response> response;
  EnvdPtyStreamReader reader;
};

EnvdPtyStream::EnvdPtyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
EnvdPtyStream::EnvdPtyStream(EnvdPtyStream&&) noexcept = default;
EnvdPtyStream& EnvdPtyStream::operator=(EnvdPtyStream&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
EnvdPtyStream::~EnvdPtyStream() { cancel(); }

void EnvdPtyStream::cancel() {
  if (state_) state_->cancel = true;
}

bool EnvdPtyStream::ended() const { return !state_ || state_->reader.ended(); }

asio::awaitable<std::vector<EnvdPtyEvent>> EnvdPtyStream::next_events() {
  if (ended()) co_return std::vector<EnvdPtyEvent>{};
  std::function<std::vector<EnvdPtyEvent>()> read = [state = state_] {
    std::vector<EnvdPtyEvent> events;
    try {
      while (events.empty() && !state->reader.ended()) {
        auto chunk = state->response->next_chunk();
        if (!chunk) state->reader.fail(std::move(chunk.error().message), events);
        else if (!*chunk) state->reader.finish(events);
        else state->reader.feed(**chunk, events);
      }
    } catch (const std::exception& e) {
      state->reader.fail(e.what(), events);
    }
    return events;
  };
  std::function<std::vector<EnvdPtyEvent>(const std::string&)> no_thread = [state = state_](const std::string& reason) {
    std::vector<EnvdPtyEvent> events;
    state->reader.fail("cannot start a thread: " + reason, events);
    return events;
  };
  // Built before it is awaited: a temporary with a destructor inside a
  // co_await expression is destroyed twice by g++ 12.
  auto task = detail::off_executor<std::vector<EnvdPtyEvent>>(std::move(read), std::move(no_thread));
  co_return co_await std::move(task);
}

// ------------------------------------------------------------------- calls

asio::awaitable<LeaseResult> lease_cloud_pty(vorlith_http::Client client, CloudEndpoint endpoint,
                                             std::string agent_session_id) {
  std::function<LeaseResult()> exchange = [client = std::move(client), endpoint = std::move(endpoint),
                                           sid = std::move(agent_session_id)]() -> LeaseResult {
    try {
      const std::string url = fmt::format("{}/v1/agent-sessions/{}/pty-lease", endpoint.base_url,
                                          e2b_burst::session_path_segment(sid));
      vorlith_http::Request request{url,
                                    {{"Authorization", "Bearer " + endpoint.credential},
                                     {"Content-Type", "application/json"}},
                                    "{}"};
      request.total_timeout = std::optional<std::chrono::milliseconds>(30s);
      auto response = client.post(request, nullptr);
      if (!response) return std::unexpected(fmt::format("pty-lease transport failed: {}", response.error().message));
      const std::uint16_t status = response->status();
      if (status == 404 || status == 409 || status == 410) return std::optional<PtyLease>();

      auto text = response->read_text(kLeaseReplyLimit);
      nlohmann::json reply = text ? parse_json(*text).value_or(nullptr) : nlohmann::json(nullptr);

      if (!is_success(status)) {
        std::string detail = "failed to lease E2B PTY";
        if (const nlohmann::json* message = member(reply, "message")) {
          if (message->is_string()) detail = message->get<std::string>();
        } else if (const std::string* error = string_member(reply, "error")) {
          detail = *error;
        }
        return std::unexpected(fmt::format("{} (HTTP {})", detail, status));
      }

      PtyLease lease;
      lease.agent_session_id = sid;
      const std::string* sandbox_id = string_member(reply, "sandboxId");
      if (!sandbox_id || !is_usable_sandbox_id(*sandbox_id)) {
        return std::unexpected(std::string("pty-lease missing sandboxId"));
      }
      lease.sandbox_id = *sandbox_id;
      // A domain that is no host name could carry the address elsewhere; it
      // counts as absent.
      const std::string* domain = string_member(reply, "domain");
      const bool usable = domain && (vorlith_core::utf8::trim_white_space(*domain).empty() ||
                                     is_host_name(vorlith_core::utf8::trim_white_space(*domain)));
      lease.domain = usable ? *domain : vorlith_cloud_session::deployment().sandbox_domain;
      const nlohmann::json* port = member(reply, "envdPort");
      if (port && port->is_number_unsigned() && port->get<std::uint64_t>() < 65536) {
        lease.envd_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
      }
      const std::string* token = string_member(reply, "envdAccessToken");
      if (!token || vorlith_core::utf8::trim_white_space(*token).empty()) {
        return std::unexpected(std::string("pty-lease missing envdAccessToken"));
      }
      lease.envd_access_token = *token;
      lease.obtained_at = std::chrono::steady_clock::now();
      return std::optional<PtyLease>(std::move(lease));
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("pty-lease transport failed: {}", e.what()));
    }
  };
  return detail::off_executor<LeaseResult>(std::move(exchange), [](const std::string& reason) {
    return LeaseResult(std::unexpect, fmt::format("pty-lease transport failed: {}", no_thread_error(reason).message));
  });
}

asio::awaitable<std::expected<void, std::string>> envd_upload_file(vorlith_http::Client client, PtyLease lease,
                                                                   std::string path, std::string content) {
  using Result = std::expected<void, std::string>;
  std::function<Result()> exchange = [client = std::move(client), lease = std::move(lease), path = std::move(path),
                                      content = std::move(content)]() -> Result {
    try {
      auto base = checked_base_url(lease);
      if (!base) return std::unexpected(fmt::format("invalid envd files URL: {}", base.error()));
      const std::string url =
          fmt::format("{}/files?path={}&username={}", *base, form_encoded(path), form_encoded(kEnvdUser));
      vorlith_http::Request request{url, request_headers(lease, EnvdCall::Upload), content};
      request.total_timeout = std::optional<std::chrono::milliseconds>(45s);
      auto response = client.post(request, nullptr);
      if (!response) {
        return std::unexpected(fmt::format("envd file upload transport failed: {}", response.error().message));
      }
      if (is_success(response->status())) return {};
      return std::unexpected(
          fmt::format("envd file upload failed (HTTP {}): {}", response->status(), error_text(*response)));
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("envd file upload transport failed: {}", e.what()));
    }
  };
  return detail::off_executor<Result>(std::move(exchange), [](const std::string& reason) {
    return Result(std::unexpect,
                  fmt::format("envd file upload transport failed: {}", no_thread_error(reason).message));
  });
}

asio::awaitable<std::expected<EnvdCommandOutput, std::string>> envd_run_command(vorlith_http::Client client,
                                                                               PtyLease lease, std::string script,
                                                                               std::chrono::nanoseconds timeout) {
  using Result = std::expected<EnvdCommandOutput, std::string>;
  std::function<Result()> exchange = [client = std::move(client), lease = std::move(lease),
                                      script = std::move(script), timeout]() -> Result {
    try {
      auto frame = connect_json_frame(command_start_message(script));
      if (!frame) return std::unexpected(std::move(frame.error()));
      auto base = checked_base_url(lease);
      if (!base) return std::unexpected(fmt::format("envd command transport failed: {}", base.error()));
      vorlith_http::Request request{*base + "/process.Process/Start", request_headers(lease, EnvdCall::Stream),
                                    *frame};
      request.total_timeout = std::optional<std::chrono::milliseconds>(whole_milliseconds(timeout));
      auto response = client.post(request, nullptr);
      if (!response) {
        return std::unexpected(fmt::format("envd command transport failed: {}", response.error().message));
      }
      if (!is_success(response->status())) {
        return std::unexpected(fmt::format("envd command HTTP {}: {}", response->status(), error_text(*response)));
      }
      EnvdCommandCollector collector;
      while (true) {
        auto chunk = response->next_chunk();
        if (!chunk) return std::unexpected(fmt::format("envd command stream error: {}", chunk.error().message));
        if (!*chunk) break;
        if (auto fed = collector.feed(**chunk); !fed) return std::unexpected(std::move(fed.error()));
      }
      return std::move(collector).finish();
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("envd command stream error: {}", e.what()));
    }
  };
  return detail::off_executor<Result>(std::move(exchange), [](const std::string& reason) {
    return Result(std::unexpect, fmt::format("envd command transport failed: {}", no_thread_error(reason).message));
  });
}

asio::awaitable<std::expected<void, std::string>> envd_process_update(vorlith_http::Client client, PtyLease lease,
                                                                      std::uint32_t pid, std::uint16_t cols,
                                                                      std::uint16_t rows) {
  using Result = std::expected<void, std::string>;
  std::function<Result()> exchange = [client = std::move(client), lease = std::move(lease), pid, cols,
                                      rows]() -> Result {
    try {
      const nlohmann::json message{{"process", process_selector(pid)},
                                   {"pty", {{"size", {{"cols", cols}, {"rows", rows}}}}}};
      auto status = unary_exchange(client, lease, "/process.Process/Update", message, 10s);
      if (!status) return std::unexpected(fmt::format("envd Update failed: {}", status.error()));
      if (!is_success(*status)) return std::unexpected(fmt::format("envd Update HTTP {}", *status));
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("envd Update failed: {}", e.what()));
    }
  };
  return detail::off_executor<Result>(std::move(exchange), [](const std::string& reason) {
    return Result(std::unexpect, fmt::format("envd Update failed: {}", no_thread_error(reason).message));
  });
}

asio::awaitable<std::expected<void, std::string>> envd_send_input(vorlith_http::Client client, PtyLease lease,
                                                                  std::uint32_t pid, std::string data) {
  using Result = std::expected<void, std::string>;
  std::function<Result()> exchange = [client = std::move(client), lease = std::move(lease), pid,
                                      data = std::move(data)]() -> Result {
    try {
      const nlohmann::json message{{"process", process_selector(pid)},
                                   {"input", {{"pty", vorlith_core::base64::encode(data)}}}};
      auto status = unary_exchange(client, lease, "/process.Process/SendInput", message, 10s);
      if (!status) return std::unexpected(fmt::format("envd SendInput failed: {}", status.error()));
      if (!is_success(*status)) return std::unexpected(fmt::format("envd SendInput HTTP {}", *status));
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("envd SendInput failed: {}", e.what()));
    }
  };
  return detail::off_executor<Result>(std::move(exchange), [](const std::string& reason) {
    return Result(std::unexpect, fmt::format("envd SendInput failed: {}", no_thread_error(reason).message));
  });
}

asio::awaitable<void> envd_send_signal(vorlith_http::Client client, PtyLease lease, std::uint32_t pid) {
  // Only the attempt matters: the process is being abandoned either way.
  std::function<bool()> exchange = [client = std::move(client), lease = std::move(lease), pid]() {
    try {
      const nlohmann::json message{{"process", process_selector(pid)}, {"signal", "SIGNAL_SIGKILL"}};
      (void)unary_exchange(client, lease, "/process.Process/SendSignal", message, 5s);
    } catch (const std::exception&) {
    }
    return true;
  };
  std::function<bool(const std::string&)> no_thread = [](const std::string&) { return false; };
  auto task = detail::off_executor<bool>(std::move(exchange), std::move(no_thread));
  (void)co_await std::move(task);
}

asio::awaitable<std::expected<EnvdPtyStream, std::string>> envd_pty_start(vorlith_http::Client client,
                                                                        PtyLease lease, nlohmann::json message) {
  using Started = std::expected<std::shared_ptr<EnvdPtyStream::State>, std::string>;
  std::function<Started()> exchange = [client = std::move(client), lease = std::move(lease),
                                       message = std::move(message)]() -> Started {
    try {
      auto frame = connect_json_frame(message);
      if (!frame) return std::unexpected(std::move(frame.error()));
      auto base = checked_base_url(lease);
      if (!base) return std::unexpected(fmt::format("envd PTY Start transport failed: {}", base.error()));
      auto state = std::make_shared<EnvdPtyStream::State>();
      state->body = std::move(*frame);
      vorlith_http::Request request{*base + "/process.Process/Start", request_headers(lease, EnvdCall::Stream),
                                    state->body};
      // The stream lives as long as the process; only connecting is bounded.
      request.total_timeout = std::optional<std::chrono::milliseconds>();
      auto response = client.post(request, &state->cancel);
      if (!response) {
        return std::unexpected(fmt::format("envd PTY Start transport failed: {}", response.error().message));
      }
      if (!is_success(response->status())) {
        return std::unexpected(fmt::format("envd PTY Start HTTP {}: {}", response->status(), error_text(*response)));
      }
      state->response.emplace(std::move(*response));
      return state;
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("envd PTY Start transport failed: {}", e.what()));
    }
  };
  std::function<Started(const std::string&)> no_thread = [](const std::string& reason) {
    return Started(std::unexpect, fmt::format("envd PTY Start transport failed: {}", no_thread_error(reason).message));
  };
  auto task = detail::off_executor<Started>(std::move(exchange), std::move(no_thread));
  auto started = co_await std::move(task);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return EnvdPtyStream(std::move(*started));
}

#ifdef VORLITH_TEST_SEAMS
void test_seams::scale_envd_unary_timeouts(int factor) { g_unary_timeout_scale.store(factor < 1 ? 1 : factor); }
#endif

}  // namespace vorlith_cloud_sandbox::cloud_pty
