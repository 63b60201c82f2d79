#include "vorlith_cloud_sandbox/terminal_commands.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "off_executor.hpp"
#include "platform/environment.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/unique_fd.hpp"
#include "session_transport.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_cloud_sandbox/shell_quote.hpp"
#include "vorlith_cloud_sandbox/terminal_lease.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The index is copied with its times, as for the diff (see the lease's).
constexpr std::string_view kDiffStatisticsScript =
    "set -e\n"
    "if [ ! -d /workspace/.git ]; then exit 0; fi\n"
    "TMP_IDX=$(mktemp /tmp/vorlith-idx.XXXXXX)\n"
    "trap 'rm -f \"$TMP_IDX\"' EXIT\n"
    "cp -p /workspace/.git/index \"$TMP_IDX\" 2>/dev/null || true\n"
    "GIT_INDEX_FILE=\"$TMP_IDX\" git -C /workspace add -A >/dev/null 2>&1 || true\n"
    "GIT_INDEX_FILE=\"$TMP_IDX\" git -C /workspace diff --cached --numstat HEAD\n";

constexpr std::string_view kGatewaySwitchScript =
    "chmod 600 \"$HOME/.vorlith-auth.env\" 2>/dev/null || true\n"
    "if tmux info >/dev/null 2>&1; then\n"
    "  tmux set-environment -g VORLITH_AUTH_MODE vorlith-gateway\n"
    "  if [ -r /etc/vorlith-gateway/env.sh ]; then\n"
    "    . /etc/vorlith-gateway/env.sh\n"
    "    tmux set-environment -g ANTHROPIC_BASE_URL \"$ANTHROPIC_BASE_URL\"\n"
    "    tmux set-environment -g ANTHROPIC_AUTH_TOKEN \"$ANTHROPIC_AUTH_TOKEN\"\n"
    "    tmux set-environment -g OPENAI_BASE_URL \"$OPENAI_BASE_URL\"\n"
    "    tmux set-environment -g OPENAI_API_KEY \"$OPENAI_API_KEY\"\n"
    "  fi\n"
    "fi\n";

constexpr std::string_view kByokSwitchScript =
    "chmod 600 \"$HOME/.vorlith-auth.env\" 2>/dev/null || true\n"
    "if tmux info >/dev/null 2>&1; then\n"
    "  tmux set-environment -g VORLITH_AUTH_MODE byok\n"
    "  tmux set-environment -g -u ANTHROPIC_BASE_URL >/dev/null 2>&1 || true\n"
    "  tmux set-environment -g -u ANTHROPIC_AUTH_TOKEN >/dev/null 2>&1 || true\n"
    "  tmux set-environment -g -u OPENAI_BASE_URL >/dev/null 2>&1 || true\n"
    "  tmux set-environment -g -u OPENAI_API_KEY >/dev/null 2>&1 || true\n"
    "  if [ -r \"$HOME/.vorlith-byok.env\" ]; then\n"
    "    . \"$HOME/.vorlith-byok.env\"\n"
    "    [ -n \"${ANTHROPIC_API_KEY:-}\" ] && tmux set-environment -g ANTHROPIC_API_KEY \"$ANTHROPIC_API_KEY\" || true\n"
    "    [ -n \"${OPENAI_API_KEY:-}\" ] && tmux set-environment -g OPENAI_API_KEY \"$OPENAI_API_KEY\" || true\n"
    "  fi\n"
    "fi\n";

constexpr std::string_view kCredentialPermissionScript =
    "chmod 600 \"$HOME/.vorlith-byok.env\" 2>/dev/null || true\n"
    "chmod 700 \"$HOME/.codex\" \"$HOME/.claude\" \"$HOME/.local/share/opencode\" 2>/dev/null || true\n"
    "chmod 600 \"$HOME/.codex/auth.json\" \"$HOME/.claude/.credentials.json\" "
    "\"$HOME/.local/share/opencode/auth.json\" 2>/dev/null || true\n";

constexpr std::string_view kRebaselineScript =
    "cd /workspace && git add -A && git commit --allow-empty -m 'vorlith-applied-local' >/dev/null 2>&1 || true";

constexpr std::string_view kAuthEnvPath = "/home/workspace-agent/.vorlith-auth.env";
constexpr std::string_view kByokEnvPath = "/home/workspace-agent/.vorlith-byok.env";

struct CredentialFile {
  std::string_view local;  // under the user's home directory
  std::string_view remote;
  std::string_view name;   // as synced credentials list it
};
constexpr CredentialFile kCredentialFiles[] = {
    {".codex/auth.json", "/home/workspace-agent/.codex/auth.json", "codex/auth.json"},
    {".local/share/opencode/auth.json", "/home/workspace-agent/.local/share/opencode/auth.json",
     "opencode/auth.json"},
    {".claude/.credentials.json", "/home/workspace-agent/.claude/.credentials.json", "claude/.credentials.json"},
};
constexpr std::uint64_t kCredentialFileLimit = 262144;

// Client time-outs of the commands that build their own client.
constexpr auto kGetDiffTimeout = 20s;
constexpr auto kSyncTimeout = 45s;
constexpr auto kSetAuthModeTimeout = 20s;
constexpr auto kDeliverTimeout = 25s;
constexpr auto kResetTimeout = 10s;
// Script time-outs.
constexpr auto kStatisticsScriptTimeout = 8s;
constexpr auto kPermissionScriptTimeout = 8s;
constexpr auto kSwitchScriptTimeout = 10s;
constexpr auto kRebaselineScriptTimeout = 10s;

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::expected<vorlith_http::Client, std::string> command_client(std::chrono::seconds timeout) {
  vorlith_http::ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(timeout);
  auto built = vorlith_http::Client::build(options);
  if (!built) return std::unexpected(fmt::format("HTTP client error: {}", built.error()));
  return built;
}

bool is_active(const CloudSandboxFields& record) { return record.lease.has_value() && record.synced; }

void store_statistics(CloudSandboxFields& record, std::vector<std::string> paths, std::uint64_t insertions,
                      std::uint64_t deletions, std::uint64_t at_ms) {
  record.changed_files.clear();
  for (auto& path : paths) record.changed_files.emplace_back(std::move(path));
  record.insertions = insertions;
  record.deletions = deletions;
  record.synced_at_ms = at_ms;
}

// The local HEAD becomes the baseline and nothing counts as changed.
void rebaseline(CloudSandboxFields& record) {
  record.base_oid = git_head_oid(record.project_path);
  store_statistics(record, {}, 0, 0, unix_time_ms());
}

// The record of a command's cwd, locked for the caller.
struct Entry {
  std::shared_ptr<ProjectCloudSandbox> record;
  ProjectCloudSandbox::Locked fields;
};

asio::awaitable<std::expected<Entry, std::string>> locked_entry(const fs::path& project) {
  auto record = project_cloud_sandbox(project);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // A free record is taken at once, without a round through the run time's
  // queue; taking it is fair either way, since a release hands a contended
  // record straight to its first waiter.
  if (auto fields = (*record)->try_lock()) co_return Entry{std::move(*record), std::move(*fields)};
  auto fields = co_await (*record)->lock();
  co_return Entry{std::move(*record), std::move(fields)};
}

asio::awaitable<std::expected<PtyLease, std::string>> current_lease(CloudSandboxFields& record,
                                                                    const std::optional<std::string>& base_url,
                                                                    const std::optional<std::string>& credential,
                                                                    const vorlith_http::Client& client) {
  auto task = ensure_cloud_terminal_lease(record, base_url, credential, client, false, OutputSink{},
                                          std::chrono::steady_clock::now());
  co_return co_await std::move(task);
}

// ---------------------------------------------------------- credentials

// A key variable of the host's environment, trimmed; none when unset, not
// UTF-8 or blank.
std::optional<std::string> environment_key(const vorlith_platform::EnvLookup& environment, std::string_view name) {
  auto value = environment(name);
  if (!value || !vorlith_core::utf8::is_valid(*value)) return std::nullopt;
  auto trimmed = vorlith_core::utf8::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<fs::path> home_directory(const vorlith_platform::EnvLookup& environment) {
  if (auto home = environment("HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] == '\0')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

// The file read whole when it is a regular file of 1 to `limit` bytes; a
// symbolic link, a device or a FIFO is never opened for reading.
std::optional<std::string> read_credential_file(const fs::path& path, std::uint64_t limit) {
  vorlith_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size > limit) return std::nullopt;
  // One byte more than the limit shows a file that grew past it meanwhile.
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = vorlith_platform::read_up_to(fd.get(), std::span<char>(bytes.data() + filled, bytes.size() - filled));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    filled += *got;
  }
  if (filled == 0 || filled > limit) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

asio::awaitable<std::expected<void, std::string>> upload(const vorlith_http::Client& client, const PtyLease& lease,
                                                         std::string_view path, std::string content) {
  std::string target(path);
  auto task = envd_upload_file(client, lease, std::move(target), std::move(content));
  co_return co_await std::move(task);
}

asio::awaitable<void> run_ignored(const vorlith_http::Client& client, const PtyLease& lease, std::string_view script,
                                  std::chrono::seconds timeout) {
  std::string text(script);
  auto task = envd_run_command(client, lease, std::move(text), timeout);
  (void)co_await std::move(task);
}

// Copies the local keys and agent credential files into the sandbox; the
// names of what was copied, or the failed key upload's text.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> copy_local_credentials(
    const vorlith_http::Client& client, const PtyLease& lease, const CloudTerminalSetAuthModeArgs& args) {
  const auto environment = vorlith_platform::process_environment();
  auto anthropic = environment_key(environment, "ANTHROPIC_API_KEY");
  auto openai = environment_key(environment, "OPENAI_API_KEY");
  if (args.local_api_key) {
    auto key = vorlith_core::utf8::trim_white_space(*args.local_api_key);
    if (!key.empty()) {
      const bool for_openai =
          args.local_provider && vorlith_core::utf8::trim_white_space(*args.local_provider) == "openai";
      auto& slot = for_openai ? openai : anthropic;
      if (!slot) slot = std::string(key);
    }
  }

  std::vector<std::string> names;
  std::string lines;
  const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
      {"ANTHROPIC_API_KEY", &anthropic}, {"OPENAI_API_KEY", &openai}};
  for (const auto& [name, value] : keys) {
    if (!*value) continue;
    // A value a script line cannot carry is left out.
    auto quoted = shell_single_quote(**value);
    if (!quoted) continue;
    lines += fmt::format("export {}={}\n", name, *quoted);
    names.emplace_back(name);
  }
  if (!lines.empty()) {
    auto sent_task = upload(client, lease, kByokEnvPath, std::move(lines));
    auto sent = co_await std::move(sent_task);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }

  if (auto home = home_directory(environment)) {
    for (const auto& file : kCredentialFiles) {
      auto bytes = read_credential_file(*home / file.local, kCredentialFileLimit);
      if (!bytes) continue;
      auto sent_task = upload(client, lease, file.remote, std::move(*bytes));
      auto sent = co_await std::move(sent_task);
      if (sent) names.emplace_back(file.name);
    }
  }
  auto permissions_task = run_ignored(client, lease, kCredentialPermissionScript, kPermissionScriptTimeout);
  co_await std::move(permissions_task);
  co_return names;
}

}  // namespace

// ------------------------------------------------------------- helpers

std::expected<fs::path, std::string> resolve_workspace_cwd(std::string_view cwd) {
  auto trimmed = vorlith_core::utf8::trim_white_space(cwd);
  if (trimmed.empty()) return std::unexpected(std::string("cwd must not be empty"));
  if (!trimmed.starts_with('/')) return std::unexpected(std::string("cwd must be an absolute workspace path"));
  auto canonical = vorlith_platform::canonical_path(trimmed);
  if (!canonical)
    return std::unexpected(
        fmt::format("workspace directory unavailable: {}", vorlith_platform::describe_os_error(canonical.error())));
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("cwd must identify a directory"));
  return fs::path(std::move(*canonical));
}

namespace {

std::uint64_t numstat_count(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

}  // namespace

NumstatSummary read_numstat(std::string_view output) {
  NumstatSummary out;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
      auto tab = line.find('\t', start);
      if (count < 3) fields[count] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
      ++count;
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (count != 3) continue;
    out.insertions += numstat_count(fields[0]);
    out.deletions += numstat_count(fields[1]);
    auto path = vorlith_core::utf8::trim_white_space(fields[2]);
    if (!path.empty()) out.paths.emplace_back(path);
  }
  return out;
}

std::string_view diff_statistics_script() { return kDiffStatisticsScript; }
std::string_view live_auth_switch_script(bool gateway) { return gateway ? kGatewaySwitchScript : kByokSwitchScript; }
std::string_view credential_permission_script() { return kCredentialPermissionScript; }
std::string_view applied_local_rebaseline_script() { return kRebaselineScript; }

// ------------------------------------------------------------ commands

asio::awaitable<TerminalCommandResult> terminal_status(CloudTerminalStatusArgs args) {
  auto project = resolve_workspace_cwd(args.cwd);
  if (!project) co_return std::unexpected(std::move(project.error()));
  // Only remembers the pair for later cloud calls; a failure is nobody's
  // business here.
  if (args.cloud_base_url || args.cloud_access_token)
    (void)e2b_burst::resolve_cloud_endpoint(as_view(args.cloud_base_url), as_view(args.cloud_access_token));
  auto entry_task = locked_entry(*project);
  auto entry = co_await std::move(entry_task);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  CloudSandboxFields& record = *entry->fields;

  if (args.refresh_diff && is_active(record) && record.status == "connected") {
    if (auto client = cloud_status_http_client()) {
      std::string script(kDiffStatisticsScript);
      auto task = envd_run_command(*client, *record.lease, std::move(script), kStatisticsScriptTimeout);
      auto run = co_await std::move(task);
      if (run && run->exit_code == 0) {
        auto summary = read_numstat(run->stdout_text);
        store_statistics(record, std::move(summary.paths), summary.insertions, summary.deletions, unix_time_ms());
      }
    }
  }

  // Each member is put in place, in the object's own key order: built from
  // an initializer list, every member was first a two-element array of its
  // own, twice the allocations of the answer.
  json answer = json::object();
  auto& members = answer.get_ref<json::object_t&>();
  auto put = [&members](const char* key, json value) { members.emplace_hint(members.end(), key, std::move(value)); };
  put("active", is_active(record));
  put("authMode", auth_mode_text(record.auth_mode));
  put("baseOid", optional_text(record.base_oid));
  put("changedFiles", record.changed_files);
  put("deletions", record.deletions);
  put("insertions", record.insertions);
  put("lastError", optional_text(record.last_error));
  put("sandboxId", record.lease ? json(record.lease->sandbox_id) : json(nullptr));
  put("sid", record.lease ? json(record.lease->agent_session_id) : json(nullptr));
  put("status", record.status);
  put("syncedCredentials", record.synced_credentials);
  co_return answer;
}

asio::awaitable<TerminalCommandResult> terminal_get_diff(CloudTerminalWorkspaceArgs args) {
  auto project = resolve_workspace_cwd(args.cwd);
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto entry_task = locked_entry(*project);
  auto entry = co_await std::move(entry_task);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  CloudSandboxFields& record = *entry->fields;
  if (!is_active(record))
    co_return json{{"patch", ""},
                   {"changedFiles", json::array()},
                   {"insertions", 0},
                   {"deletions", 0},
                   {"baseOid", optional_text(record.base_oid)}};

  auto client = command_client(kGetDiffTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto lease_task = current_lease(record, args.cloud_base_url, args.cloud_access_token, *client);
  auto lease = co_await std::move(lease_task);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto diff_task = cloud_terminal_get_diff(*client, *lease);
  auto patch = co_await std::move(diff_task);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  auto stats = cloud_chat::patch_changed_files(*patch);
  store_statistics(record, stats.changed_files, stats.added_lines, stats.removed_lines, unix_time_ms());
  co_return json{{"patch", std::move(*patch)},
                 {"changedFiles", std::move(stats.changed_files)},
                 {"insertions", stats.added_lines},
                 {"deletions", stats.removed_lines},
                 {"baseOid", optional_text(record.base_oid)}};
}

asio::awaitable<TerminalCommandResult> terminal_sync_workspace(CloudTerminalWorkspaceArgs args) {
  auto project = resolve_workspace_cwd(args.cwd);
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto entry_task = locked_entry(*project);
  auto entry = co_await std::move(entry_task);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  CloudSandboxFields& record = *entry->fields;

  auto client = command_client(kSyncTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto lease_task = current_lease(record, args.cloud_base_url, args.cloud_access_token, *client);
  auto lease = co_await std::move(lease_task);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto sync_task = cloud_terminal_sync_workspace(*client, *lease, record.project_path,
                                                 record.auth_mode == CloudAuthMode::Gateway, true);
  auto synced = co_await std::move(sync_task);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  rebaseline(record);
  co_return json{{"synced", true}, {"sandboxId", lease->sandbox_id}, {"baseOid", optional_text(record.base_oid)}};
}

asio::awaitable<TerminalCommandResult> terminal_set_auth_mode(CloudTerminalSetAuthModeArgs args) {
  auto project = resolve_workspace_cwd(args.cwd);
  if (!project) co_return std::unexpected(std::move(project.error()));
  const bool gateway = is_gateway_auth_mode(args.auth_mode);
  auto entry_task = locked_entry(*project);
  auto entry = co_await std::move(entry_task);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  CloudSandboxFields& record = *entry->fields;
  // Kept whatever follows: the next sandbox preparation uses it.
  record.auth_mode = gateway ? CloudAuthMode::Gateway : CloudAuthMode::Byok;
  auto answer = [&record](bool applied_live) {
    return json{{"authMode", auth_mode_text(record.auth_mode)},
                {"syncedCredentials", record.synced_credentials},
                {"appliedLive", applied_live}};
  };
  if (!is_active(record)) co_return answer(false);

  auto client = command_client(kSetAuthModeTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto lease_task = current_lease(record, args.cloud_base_url, args.cloud_access_token, *client);
  auto lease = co_await std::move(lease_task);
  if (!lease) co_return std::unexpected(std::move(lease.error()));

  if (args.sync_local_credentials) {
    auto copy_task = copy_local_credentials(*client, *lease, args);
    auto copied = co_await std::move(copy_task);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    record.synced_credentials = std::move(*copied);
  }

  auto sent_task = upload(*client, *lease, kAuthEnvPath, std::string(cloud_auth_mode_script(gateway)));
  auto sent = co_await std::move(sent_task);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto switch_task = run_ignored(*client, *lease, live_auth_switch_script(gateway), kSwitchScriptTimeout);
  co_await std::move(switch_task);
  co_return answer(true);
}

asio::awaitable<TerminalCommandResult> terminal_deliver(CloudTerminalDeliverArgs args, cloud_chat::CancelFlag cancel,
                                                        cloud_chat::SharedCommitPoint commit) {
  auto project = resolve_workspace_cwd(args.cwd);
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto entry_task = locked_entry(*project);
  auto entry = co_await std::move(entry_task);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  CloudSandboxFields& record = *entry->fields;
  // Nothing is provisioned just to find that there is nothing to deliver.
  if (!is_active(record)) co_return std::unexpected(std::string("no active cloud sandbox changes to deliver"));

  auto client = command_client(kDeliverTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto lease_task = current_lease(record, args.cloud_base_url, args.cloud_access_token, *client);
  auto lease = co_await std::move(lease_task);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto diff_task = cloud_terminal_get_diff(*client, *lease);
  auto patch = co_await std::move(diff_task);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  if (vorlith_core::utf8::trim_white_space(*patch).empty())
    co_return std::unexpected(std::string("cloud workspace has no file changes relative to baseline"));

  cloud_chat::CloudSandboxDeliverPatchArgs delivery;
  delivery.cwd = vorlith_core::utf8::decode_lossy(record.project_path.native());
  delivery.patch = std::move(*patch);
  delivery.mode = args.mode;
  delivery.base_oid = record.base_oid;
  delivery.branch_name = std::move(args.branch_name);
  delivery.commit_message = std::move(args.commit_message);
  delivery.pr_title = std::move(args.pr_title);
  delivery.pr_body = std::move(args.pr_body);
  // git and gh run for as long as the repository needs: a pool thread waits
  // for them, never the command's run time.
  std::function<TerminalCommandResult()> work = [delivery = std::move(delivery), cancel,
                                                 commit]() -> TerminalCommandResult {
    try {
      return cloud_chat::deliver_patch_task(delivery, cancel, commit);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("delivery worker failed: {}", e.what()));
    }
  };
  auto delivered_task = detail::off_executor<TerminalCommandResult>(std::move(work), [](const std::string& reason) {
    return TerminalCommandResult(std::unexpect, fmt::format("delivery worker failed: {}", reason));
  });
  auto delivered = co_await std::move(delivered_task);
  if (!delivered) co_return delivered;

  if (args.mode == "apply_local") {
    // The sandbox's HEAD takes what was delivered, so later patches leave it out.
    auto rebaseline_task = run_ignored(*client, *lease, kRebaselineScript, kRebaselineScriptTimeout);
    co_await std::move(rebaseline_task);
    rebaseline(record);
  }
  co_return delivered;
}

asio::awaitable<TerminalCommandResult> terminal_reset_sandbox(CloudTerminalWorkspaceArgs args) {
  auto project = resolve_workspace_cwd(args.cwd);
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto entry_task = locked_entry(*project);
  auto entry = co_await std::move(entry_task);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  CloudSandboxFields& record = *entry->fields;

  std::optional<PtyLease> lease = std::exchange(record.lease, std::nullopt);
  record.synced = false;
  record.status = "idle";
  record.last_error.reset();
  store_statistics(record, {}, 0, 0, 0);
  if (!lease) co_return json{{"reset", true}};

  auto endpoint = e2b_burst::resolve_cloud_endpoint(as_view(args.cloud_base_url), as_view(args.cloud_access_token));
  if (!endpoint) co_return json{{"reset", true}};
  auto client = command_client(kResetTimeout);
  if (!client) co_return json{{"reset", true}};
  const detail::SessionTransport transport(std::move(*client), endpoint->credential);
  auto revoke_task = transport.post(e2b_burst::session_revoke_url(endpoint->base_url, lease->agent_session_id), {});
  (void)co_await std::move(revoke_task);
  co_return json{{"reset", true}};
}

}  // namespace vorlith_cloud_sandbox::cloud_pty
