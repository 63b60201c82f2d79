#include "vorlith_cloud_sandbox/terminal_lease.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "off_executor.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_sandbox/workspace_archive.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kGatewayScript =
    "export VORLITH_AUTH_MODE=\"vorlith-gateway\"\n"
    "if [ -r /etc/vorlith-gateway/env.sh ]; then\n"
    "  . /etc/vorlith-gateway/env.sh\n"
    "fi\n";

constexpr std::string_view kByokScript =
    "export VORLITH_AUTH_MODE=\"byok\"\n"
    "if [ \"${ANTHROPIC_BASE_URL:-}\" = \"http://127.0.0.1:18193\" ]; then\n"
    "  unset ANTHROPIC_BASE_URL ANTHROPIC_AUTH_TOKEN\n"
    "fi\n"
    "if [ \"${OPENAI_BASE_URL:-}\" = \"http://127.0.0.1:18193/v1\" ]; then\n"
    "  unset OPENAI_BASE_URL OPENAI_API_KEY\n"
    "fi\n"
    "if [ -r \"$HOME/.vorlith-byok.env\" ]; then\n"
    "  . \"$HOME/.vorlith-byok.env\"\n"
    "fi\n";

constexpr std::string_view kFreshScript = R"SH(set -e
chmod 600 "$HOME/.vorlith-auth.env" 2>/dev/null || true
if ! grep -q '.vorlith-auth.env' "$HOME/.bashrc" 2>/dev/null; then printf '\n[ -r "$HOME/.vorlith-auth.env" ] && . "$HOME/.vorlith-auth.env"\n' >> "$HOME/.bashrc"; fi
if [ ! -f "$HOME/.claude.json" ]; then printf '{"hasCompletedOnboarding":true,"projects":{"/workspace":{"hasTrustDialogAccepted":true}}}\n' > "$HOME/.claude.json"; chmod 600 "$HOME/.claude.json"; fi
mkdir -p /workspace
find /workspace -mindepth 1 -maxdepth 1 -exec rm -rf {} +
if [ -f /tmp/vorlith-sync.tar.gz ]; then tar -xzf /tmp/vorlith-sync.tar.gz -C /workspace && rm -f /tmp/vorlith-sync.tar.gz; fi
cd /workspace
git init -b main >/dev/null 2>&1
mkdir -p /workspace/.git/info
printf 'node_modules/\ntarget/\n.next/\ndist/\nout/\n.venv/\n__pycache__/\n' > /workspace/.git/info/exclude
git config user.name 'Vorlith Cloud Agent'
git config user.email 'cloud-agent@vorlith.dev'
git add -A
git commit --allow-empty -m 'vorlith-baseline' >/dev/null 2>&1
)SH";

constexpr std::string_view kResyncScript = R"SH(set -e
chmod 600 "$HOME/.vorlith-auth.env" 2>/dev/null || true
mkdir -p /workspace
cd /workspace
find /workspace -mindepth 1 -maxdepth 1 ! -name '.git' ! -name 'node_modules' ! -name 'target' ! -name '.venv' -exec rm -rf {} +
if [ -f /tmp/vorlith-sync.tar.gz ]; then tar -xzf /tmp/vorlith-sync.tar.gz -C /workspace && rm -f /tmp/vorlith-sync.tar.gz; fi
if [ ! -d /workspace/.git ]; then git init -b main >/dev/null 2>&1; fi
mkdir -p /workspace/.git/info
printf 'node_modules/\ntarget/\n.next/\ndist/\nout/\n.venv/\n__pycache__/\n' > /workspace/.git/info/exclude
git config user.name 'Vorlith Cloud Agent'
git config user.email 'cloud-agent@vorlith.dev'
git add -A
git commit --allow-empty -m 'vorlith-resync' >/dev/null 2>&1 || true
)SH";

// The copy of the index keeps the index's own times (cp -p): git reads a
// file whose stat data match its entry as unchanged unless the index is no
// older than the file, and a copy made now would hide an edit of the same
// size in the same second as the entry (git compares whole seconds here).
constexpr std::string_view kDiffScript = R"SH(set -e
if [ ! -d /workspace/.git ]; then exit 0; fi
TMP_IDX=$(mktemp /tmp/vorlith-idx.XXXXXX)
trap 'rm -f "$TMP_IDX"' EXIT
cp -p /workspace/.git/index "$TMP_IDX" 2>/dev/null || true
GIT_INDEX_FILE="$TMP_IDX" git -C /workspace add -A
GIT_INDEX_FILE="$TMP_IDX" git -C /workspace diff --cached --binary HEAD
)SH";

constexpr std::string_view kHeadProbe =
    "if [ -d /workspace/.git ]; then git -C /workspace rev-parse HEAD 2>/dev/null; fi";

constexpr std::string_view kSyncBanner =
    "\x1b[90m[cloud] \xe6\xad\xa3\xe5\x9c\xa8\xe5\x90\x8c\xe6\xad\xa5\xe5\xbd\x93\xe5\x89\x8d\xe5\xb7\xa5\xe4\xbd\x9c"
    "\xe5\x8c\xba\xe5\xbf\xab\xe7\x85\xa7\xe8\x87\xb3\xe4\xba\x91\xe7\xab\xaf /workspace...\x1b[0m\r\n";

constexpr std::size_t kReplyLimit = 1024 * 1024;

std::uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

nlohmann::json parse_or_null(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_or_empty(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

struct Reply {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// One JSON exchange on a pool thread; the error is the transport's message.
asio::awaitable<std::expected<Reply, std::string>> exchange(vorlith_http::Client client, std::string url,
                                                            std::string credential, std::optional<std::string> body,
                                                            std::chrono::milliseconds timeout) {
  using Result = std::expected<Reply, std::string>;
  std::function<Result()> run = [client = std::move(client), url = std::move(url),
                                 credential = std::move(credential), body = std::move(body), timeout]() -> Result {
    try {
      vorlith_http::Request request{url, {{"Authorization", "Bearer " + credential}}, {}};
      if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = *body;
      }
      request.total_timeout = std::optional<std::chrono::milliseconds>(timeout);
      auto response = body ? client.post(request, nullptr) : client.get(request, nullptr);
      if (!response) return std::unexpected(response.error().message);
      Reply reply;
      reply.status = response->status();
      auto text = response->read_text(kReplyLimit);
      reply.body = text ? parse_or_null(*text) : nlohmann::json(nullptr);
      return reply;
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto task = detail::off_executor<Result>(std::move(run),
                                           [](const std::string& reason) { return Result(std::unexpect, reason); });
  co_return co_await std::move(task);
}

// The first listed session this project's terminal may take over.
std::optional<std::string> adoptable_session(const nlohmann::json& list, const std::string& label) {
  const auto* sessions = member(list, "sessions");
  if (!sessions || !sessions->is_array()) return std::nullopt;
  for (const auto& session : *sessions) {
    if (!session.is_object()) continue;
    if (string_or_empty(session, "kind") != "container" || string_or_empty(session, "state") != "active") continue;
    if (string_or_empty(session, "label") != label) continue;
    if (const auto* runtime = member(session, "runtime")) {
      const auto* driver = member(*runtime, "driver");
      if (driver && driver->is_string() && !driver->get<std::string>().empty() &&
          driver->get<std::string>() != "e2b-sandbox")
        continue;
    }
    std::string sid = string_or_empty(session, "sid");
    if (sid.empty()) continue;
    return sid;
  }
  return std::nullopt;
}

std::optional<std::string> created_session_id(const nlohmann::json& reply) {
  const nlohmann::json* found = member(reply, "sid");
  if (!found) found = member(reply, "id");
  if (!found) {
    if (const auto* session = member(reply, "session")) {
      found = member(*session, "sid");
      if (!found) found = member(*session, "id");
    }
  }
  if (!found || !found->is_string()) return std::nullopt;
  std::string id = found->get<std::string>();
  if (vorlith_core::utf8::trim_white_space(id).empty()) return std::nullopt;
  return id;
}

}  // namespace

std::string_view cloud_auth_mode_script(bool gateway) { return gateway ? kGatewayScript : kByokScript; }
std::string_view fresh_workspace_script() { return kFreshScript; }
std::string_view resync_workspace_script() { return kResyncScript; }

std::string cloud_terminal_label(const std::filesystem::path& project_dir) {
  std::string last = project_dir.filename().string();
  if (last.empty()) last = project_dir.parent_path().filename().string();
  if (last.empty() || !vorlith_core::utf8::is_valid(last)) last = "workspace";
  return "cloud-pty:" + last;
}

asio::awaitable<std::expected<PtyLease, std::string>> ensure_cloud_terminal_lease(
    CloudSandboxFields& record, std::optional<std::string> base_url_override,
    std::optional<std::string> credential_override, vorlith_http::Client client, bool force, OutputSink sink,
    std::chrono::steady_clock::time_point now) {
  auto resolved = e2b_burst::resolve_cloud_endpoint(
      base_url_override ? std::optional<std::string_view>(*base_url_override) : std::nullopt,
      credential_override ? std::optional<std::string_view>(*credential_override) : std::nullopt);
  if (!resolved) co_return std::unexpected(resolved.error());
  CloudEndpoint endpoint = std::move(*resolved);

  if (!force && record.synced && record.lease &&
      std::chrono::duration_cast<std::chrono::seconds>(now - record.lease->obtained_at).count() <= 119) {
    record.status = "connected";
    co_return *record.lease;
  }
  record.status = "provisioning";

  std::optional<PtyLease> lease;
  if (record.lease) {
    std::string sid = record.lease->agent_session_id;
    auto released_task = lease_cloud_pty(client, endpoint, std::move(sid));
    auto released = co_await std::move(released_task);
    if (!released) {
      record.last_error = released.error();
      co_return std::unexpected(released.error());
    }
    if (*released) {
      lease = std::move(**released);
    } else {
      record.lease.reset();
      record.synced = false;
    }
  }

  if (!lease) {
    const std::string label = cloud_terminal_label(record.project_path);
    std::string list_url = endpoint.base_url + "/v1/agent-sessions?limit=20";
    auto listed_task = exchange(client, std::move(list_url), endpoint.credential, std::nullopt, 10s);
    auto listed = co_await std::move(listed_task);
    std::optional<std::string> adopt;
    if (listed && is_success(listed->status)) adopt = adoptable_session(listed->body, label);
    if (adopt) {
      auto adopted_task = lease_cloud_pty(client, endpoint, *adopt);
      auto adopted = co_await std::move(adopted_task);
      if (adopted && *adopted) {
        lease = std::move(**adopted);
        std::string probe_script(kHeadProbe);
        auto probe_task = envd_run_command(client, *lease, std::move(probe_script), 10s);
        auto probe = co_await std::move(probe_task);
        if (probe) {
          auto head = vorlith_core::utf8::trim_white_space(probe->stdout_text);
          if (probe->exit_code == 0 && !head.empty()) {
            record.synced = true;
            if (!record.base_oid) record.base_oid = std::string(head);
          } else {
            record.synced = false;
          }
        }
      }
    }
  }

  if (!lease) {
    nlohmann::json body = {{"driver", "e2b-sandbox"},
                           {"kind", "container"},
                           {"label", cloud_terminal_label(record.project_path)},
                           {"size", "standard"}};
    std::string create_url = endpoint.base_url + "/v1/agent-sessions";
    auto created_task = exchange(client, std::move(create_url), endpoint.credential, body.dump(), 45s);
    auto created = co_await std::move(created_task);
    if (!created) co_return std::unexpected(fmt::format("create cloud session transport failed: {}", created.error()));
    if (!is_success(created->status)) {
      std::string detail = "failed to allocate E2B cloud sandbox";
      if (const auto* message = member(created->body, "message")) {
        if (message->is_string()) detail = message->get<std::string>();
      } else if (const auto* error = member(created->body, "error"); error && error->is_string()) {
        detail = error->get<std::string>();
      }
      co_return std::unexpected(fmt::format("{} (HTTP {})", detail, created->status));
    }
    auto sid = created_session_id(created->body);
    if (!sid) co_return std::unexpected(std::string("missing sid in agent-sessions response"));
    auto fresh_task = lease_cloud_pty(client, endpoint, *sid);
    auto fresh = co_await std::move(fresh_task);
    if (!fresh) co_return std::unexpected(fresh.error());
    if (!*fresh) co_return std::unexpected(std::string("newly provisioned E2B sandbox expired immediately"));
    lease = std::move(**fresh);
    record.synced = false;
  }

  if (!record.synced) {
    if (sink) sink(kSyncBanner);
    auto synced_task = cloud_terminal_sync_workspace(client, *lease, record.project_path,
                                                         record.auth_mode == CloudAuthMode::Gateway, false);
    auto synced = co_await std::move(synced_task);
    if (!synced) co_return std::unexpected(synced.error());
    record.base_oid = git_head_oid(record.project_path);
    record.synced = true;
    record.changed_files.clear();
    record.insertions = 0;
    record.deletions = 0;
    record.synced_at_ms = wall_clock_ms();
  }

  record.status = "connected";
  record.last_error.reset();
  record.lease = *lease;
  co_return std::move(*lease);
}

asio::awaitable<std::expected<std::string, std::string>> cloud_terminal_get_diff(vorlith_http::Client client,
                                                                                PtyLease lease) {
  std::string script(kDiffScript);
  auto run_task = envd_run_command(client, std::move(lease), std::move(script), 20s);
  auto run = co_await std::move(run_task);
  if (!run) co_return std::unexpected(run.error());
  if (run->exit_code != 0)
    co_return std::unexpected(fmt::format("failed to export diff from cloud workspace: {}",
                                          vorlith_core::utf8::trim_white_space(run->stderr_text)));
  co_return std::move(run->stdout_text);
}

asio::awaitable<std::expected<void, std::string>> cloud_terminal_sync_workspace(
    vorlith_http::Client client, PtyLease lease, std::filesystem::path project_dir, bool gateway, bool resync) {
  using Archive = std::expected<std::optional<std::string>, std::string>;
  // tar and git block for as long as the project needs: a pool thread waits
  // for them, never the run time.
  std::function<Archive()> build = [dir = project_dir.string()]() -> Archive {
    try {
      return build_workspace_upload_archive(dir);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("workspace snapshot worker failed: {}", e.what()));
    }
  };
  auto archive_task = detail::off_executor<Archive>(std::move(build), [](const std::string& reason) {
    return Archive(std::unexpect, fmt::format("workspace snapshot worker failed: {}", reason));
  });
  auto archive = co_await std::move(archive_task);
  if (!archive) co_return std::unexpected(archive.error());
  if (*archive) {
    std::string path = "/tmp/vorlith-sync.tar.gz";
    auto sent_task = envd_upload_file(client, lease, std::move(path), std::move(**archive));
    auto sent = co_await std::move(sent_task);
    if (!sent) co_return std::unexpected(sent.error());
  }
  std::string auth_path = "/home/workspace-agent/.vorlith-auth.env";
  std::string auth(cloud_auth_mode_script(gateway));
  auto auth_sent_task = envd_upload_file(client, lease, std::move(auth_path), std::move(auth));
  auto auth_sent = co_await std::move(auth_sent_task);
  if (!auth_sent) co_return std::unexpected(auth_sent.error());

  std::string script(resync ? kResyncScript : kFreshScript);
  auto run_task = envd_run_command(client, std::move(lease), std::move(script), 30s);
  auto run = co_await std::move(run_task);
  if (!run) co_return std::unexpected(run.error());
  if (run->exit_code != 0)
    co_return std::unexpected(fmt::format("sandbox workspace initialization failed (exit {}): {}", run->exit_code,
                                          vorlith_core::utf8::trim_white_space(run->stderr_text)));
  co_return std::expected<void, std::string>{};
}

}  // namespace vorlith_cloud_sandbox::cloud_pty
