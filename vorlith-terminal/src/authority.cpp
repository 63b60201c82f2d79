// The authority over cloud and local terminals, their generation tokens,
// input, resizing, kills, detaching, and creation with its launch-gate
// hand-shake.
#include "vorlith_terminal/authority.hpp"

#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/build_deadline.hpp"
#include "platform/io.hpp"
#include "platform/environment.hpp"
#include "platform/path.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_pty/manager.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_terminal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr auto kGateAckLimit = 2s;
constexpr auto kGateAckPoll = 5ms;
constexpr std::size_t kRemoteKeyLimit = 64;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

std::string os_error(std::error_code ec) {
  if (ec.category() == vorlith_platform::io_category()) return ec.message();
  return vorlith_platform::describe_os_error(ec);
}

std::string errno_text() { return os_error({errno, std::generic_category()}); }

// A version 4 UUID from the system's random source, lower-case.
std::string new_incarnation() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = vorlith_platform::retry_eintr([&] { return ::getrandom(b + got, sizeof b - got, 0); });
    if (n <= 0) throw std::runtime_error("system random source failed: " + errno_text());
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = vorlith_core::hex_lower(std::span<const std::uint8_t>(b));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

void send_ignoring_closed(CloudPtySession& session, CloudPtyCommand command) {
  (void)session.commands->send(std::move(command));
}

// Sets the stop flag and sends a detach; the task ends on its own.
void let_go_of_cloud_terminal(CloudPtySession& session) {
  session.cells->stop.store(true);
  send_ignoring_closed(session, CloudPtyCommand{CloudPtyCommand::Detach{}});
}

class UnavailableCloudRuntime final : public CloudPtyRuntime {
 public:
  void spawn(CloudPtyTask task) override {
    vorlith_core::log::warn(kTarget, "cloud PTY session {} failed: Vorlith Cloud terminals are unavailable",
                            task.tile_id);
    task.commands->close();
    if (!task.cells->stop.load(std::memory_order_acquire)) task.sink->emit("pty-exit-" + task.tile_id, std::nullopt);
  }
};

// Writes every byte through the session's writer, which its manager made
// non-blocking when it made the terminal, waiting with poll while the
// terminal does not take more, and gives up at `deadline`: a program that
// stops reading its input must never hold the protocol thread.
std::error_code write_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = vorlith_platform::retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return vorlith_platform::make_error_code(vorlith_platform::IoError::wrote_nothing);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {errno, std::generic_category()};
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::make_error_code(std::errc::timed_out);
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return {errno, std::generic_category()};
      break;
    }
  }
  return {};
}

std::string exact_session(std::string_view name) { return fmt::format("={}", name); }
// display-message, show-options and set-option address the session's
// current window: the exact name alone is not a target they accept.
std::string exact_session_window(std::string_view name) { return fmt::format("={}:", name); }

// The plan for a tmux-backed terminal: a new session with a new
// incarnation, the existing session's incarnation, or none.
std::expected<std::optional<vorlith_pty::TmuxIncarnationPlan>, std::string> settle_incarnation(
    const std::string& name, const std::string& fresh) {
  auto has = vorlith_pty::run_tmux({"has-session", "-t", exact_session(name)});
  if (!has) return std::unexpected(fmt::format("Failed to inspect tmux session {}: {}", name, has.error()));
  auto present = vorlith_pty::tmux_has_session(name, *has);
  if (!present) return std::unexpected(present.error());
  if (!*present) return vorlith_pty::TmuxIncarnationPlan{fresh, false};
  auto shown =
      vorlith_pty::run_tmux({"display-message", "-p", "-t", exact_session_window(name), "#{@vorlith_incarnation}"});
  if (!shown) return std::unexpected(fmt::format("Failed to inspect tmux session {}: {}", name, shown.error()));
  if (shown->status != 0) return std::unexpected(fmt::format("tmux session {} has no readable incarnation", name));
  std::string_view text = trimmed(shown->out);
  if (!vorlith_pty::is_valid_incarnation(text)) return std::nullopt;
  return vorlith_pty::TmuxIncarnationPlan{std::string(text), true};
}

std::expected<void, std::string> create_cloud_terminal(TerminalAuthority& authority,
                                                       const CreateTerminalRequest& request,
                                                       const vorlith_pty::SharedEventSink& sink) {
  (void)authority.manager().kill(request.id);
  auto cwd = resolve_workspace_cwd(request.cwd);
  if (!cwd) return std::unexpected(cwd.error());
  auto& sessions = authority.cloud_sessions();
  if (auto old = sessions.find(request.id); old != sessions.end()) {
    let_go_of_cloud_terminal(old->second);
    sessions.erase(old);
  }
  CloudPtySession session;
  session.incarnation = new_incarnation();
  session.agent_type = request.agent_type;
  session.cells = std::make_shared<CloudPtyCells>();
  session.cells->cols.store(std::max<std::uint16_t>(request.cols, 2));
  session.cells->rows.store(std::max<std::uint16_t>(request.rows, 2));
  session.commands = std::make_shared<CloudCommandChannel>();
  CloudPtyTask task{
      .tile_id = request.id,
      .cwd = std::move(*cwd),
      .remote_session_key = remote_session_key(request.id, request.tmux_session_name),
      .agent_type = request.agent_type,
      .cloud_base_url = request.cloud_base_url,
      .access_token = request.cloud_access_token,
      .auth_mode = cloud_auth_mode(request.cloud_auth_mode),
      .cells = session.cells,
      .commands = session.commands,
      .sink = sink,
  };
  sessions.insert_or_assign(request.id, std::move(session));
  authority.cloud_runtime().spawn(std::move(task));
  return {};
}

// The launch-gate hand-shake of a new session: release the child, then wait
// until it has removed the FIFO. A failure is the text to answer with; the
// caller kills the session.
std::expected<void, std::string> release_launch_gate(vorlith_pty::PtySession& session) {
  if (!session.launch_gate_fd.valid()) return {};
  if (!session.launch_gate_path) {
    session.terminate();
    return std::unexpected(std::string("PTY launch gate state is incomplete"));
  }
  if (auto ec = vorlith_platform::write_all(session.launch_gate_fd.get(), "go\n")) {
    session.terminate();
    return std::unexpected(fmt::format("failed to release PTY launch gate: {}", os_error(ec)));
  }
  const std::string path = session.launch_gate_path->string();
  const auto start = Clock::now();
  const auto limit = vorlith_platform::build_deadline(kGateAckLimit, "VORLITH_TEST_GATE_ACK_MS");
  for (;;) {
    struct stat st;
    int r = path.find('\0') == std::string::npos ? ::stat(path.c_str(), &st) : -1;
    if (r != 0 && errno == ENOENT && path.find('\0') == std::string::npos) break;
    if (r != 0) {
      session.terminate();
      return std::unexpected(std::string("failed to observe PTY launch gate acknowledgement"));
    }
    if (Clock::now() - start >= limit) {
      session.terminate();
      return std::unexpected(std::string("timed out waiting for PTY launch gate acknowledgement"));
    }
    std::this_thread::sleep_for(kGateAckPoll);
  }
  session.launch_gate_fd.reset();
  session.launch_gate_path.reset();
  return {};
}

std::expected<void, std::string> create_local_terminal(TerminalAuthority& authority,
                                                       const CreateTerminalRequest& request,
                                                       const vorlith_pty::SharedEventSink& sink) {
  const std::string& id = request.id;
  if (authority.cloud_sessions().contains(id)) close_cloud_terminal(authority, id);
  const std::string fresh = new_incarnation();
  auto& manager = authority.manager();

  // A repeated create for a live session of the same kind only resizes it.
  if (!manager.has_pending_tmux_termination(id) && !manager.is_pending_confirmation(id)) {
    const auto* session = manager.find_session(id);
    const auto* recorded = manager.create_request(id);
    if (session && session->live() && recorded && recorded->tmux_session_name == request.tmux_session_name &&
        recorded->agent_type == request.agent_type)
      return manager.resize(id, request.cols, request.rows);
  }

  std::optional<vorlith_pty::TmuxIncarnationPlan> plan;
  if (manager.tmux_available() && request.tmux_session_name) {
    auto settled = settle_incarnation(*request.tmux_session_name, fresh);
    if (!settled) return std::unexpected(settled.error());
    plan = std::move(*settled);
  }

  if (auto created = manager.create_session(id, request.cwd, request.cols, request.rows, request.tmux_session_name,
                                            request.agent_type, plan, sink);
      !created)
    return created;

  auto killed = [&](std::string text) -> std::expected<void, std::string> {
    (void)manager.kill(id);
    return std::unexpected(std::move(text));
  };
  if (manager.is_pending_confirmation(id))
    return killed("cannot release supervised PTY launch gate without a process-start identity");
  auto* session = manager.find_session(id);
  if (!session) return killed(fmt::format("Session {} not found", id));
  if (auto released = release_launch_gate(*session); !released) return killed(released.error());
  return {};
}

}  // namespace

// ---- cloud terminals

std::optional<CloudPtyCommand> CloudCommandChannel::send(CloudPtyCommand command) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return command;
    queue_.push_back(std::move(command));
    wake = wake_;
  }
  if (wake && *wake) (*wake)();
  return std::nullopt;
}

void CloudCommandChannel::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closed_ || !wake) wake_.reset();
  else wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
}

std::optional<CloudPtyCommand> CloudCommandChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void CloudCommandChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
  wake_.reset();
}

bool CloudCommandChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<CloudAuthMode> cloud_auth_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trimmed(*text) == "byok" ? CloudAuthMode::Byok : CloudAuthMode::Other;
}

std::string remote_session_key(std::string_view id, const std::optional<std::string>& tmux_session_name) {
  std::string_view source = tmux_session_name ? std::string_view(*tmux_session_name) : id;
  std::string key;
  std::size_t characters = 0;
  while (!source.empty() && characters < kRemoteKeyLimit) {
    auto decoded = vorlith_core::utf8::decode(source);
    std::size_t length = decoded ? decoded->length : decoded.error().length;
    char c = source.front();
    bool kept = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '_' || c == '-');
    key += kept ? c : '_';
    source.remove_prefix(length == 0 ? 1 : length);
    ++characters;
  }
  return key.empty() ? std::string("vorlith-cloud") : key;
}

std::shared_ptr<CloudPtyRuntime> unavailable_cloud_pty_runtime() {
  static const auto runtime = std::make_shared<UnavailableCloudRuntime>();
  return runtime;
}

std::expected<std::string, std::string> resolve_workspace_cwd(std::string_view cwd) {
  if (cwd.empty()) return std::unexpected(std::string("cwd must not be empty"));
  if (cwd.front() != '/') return std::unexpected(std::string("cwd must be an absolute workspace path"));
  auto canonical = vorlith_platform::canonical_path(cwd);
  if (!canonical)
    return std::unexpected(fmt::format("workspace directory unavailable: {}", os_error(canonical.error())));
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0)
    return std::unexpected(fmt::format("workspace directory unavailable: {}", errno_text()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("cwd must identify a directory"));
  return std::move(*canonical);
}

std::string default_cwd() {
  return vorlith_team::discovery::resolve_user_home(vorlith_platform::process_environment()).value_or("/");
}

// ---- the authority

TerminalAuthority::TerminalAuthority() : TerminalAuthority(unavailable_cloud_pty_runtime()) {}
TerminalAuthority::TerminalAuthority(std::shared_ptr<CloudPtyRuntime> cloud_runtime,
                                     vorlith_pty::PtyManagerOptions manager_options)
    : cloud_runtime_(std::move(cloud_runtime)), manager_options_(std::move(manager_options)) {}

TerminalAuthority::~TerminalAuthority() {
  for (auto& [id, session] : cloud_sessions_) let_go_of_cloud_terminal(session);
}

vorlith_pty::PtyManager& TerminalAuthority::manager() {
  if (!manager_) manager_ = std::make_unique<vorlith_pty::PtyManager>(manager_options_);
  return *manager_;
}

std::expected<void, std::string> TerminalAuthority::detach_all() { return detach_all_terminals(*this); }

void TerminalAuthority::watch_tile(const std::string& id, const std::shared_ptr<std::atomic<bool>>& stop) {
  std::erase_if(tile_watchers_, [](const auto& watcher) { return watcher.second.expired(); });
  tile_watchers_.emplace(id, stop);
}

void TerminalAuthority::stop_tile_watchers(const std::string& id) {
  auto [first, last] = tile_watchers_.equal_range(id);
  for (auto at = first; at != last; ++at)
    if (auto stop = at->second.lock()) stop->store(true);
}

// ---- generations and identities

std::string generation_token(std::string_view kind, std::string_view identity) {
  std::string input = "vorlith-terminal-generation-v1";
  input += '\0';
  input += kind;
  input += '\0';
  input += identity;
  return "tg1_" + vorlith_core::sha256_hex(input);
}

namespace {

// A tmux-backed session is named by its tmux incarnation, which outlives
// the client; any other by its child's start.
std::optional<std::string> local_generation(const vorlith_pty::PtySessionView& view) {
  if (view.tmux_backed) {
    if (!view.tmux) return std::nullopt;
    return generation_token("tmux", view.tmux->incarnation);
  }
  if (!view.process) return std::nullopt;
  return generation_token("pty", view.process->process_start);
}

}  // namespace

std::optional<std::string> terminal_generation(const TerminalAuthority& authority, const std::string& id) {
  if (auto cloud = authority.cloud_sessions().find(id); cloud != authority.cloud_sessions().end())
    return generation_token("cloud-pty", cloud->second.incarnation);
  const auto* manager = authority.existing_manager();
  if (!manager) return std::nullopt;
  auto view = manager->session_view(id);
  if (!view) return std::nullopt;
  return local_generation(*view);
}

std::optional<vorlith_pty::PtyCreationIdentity> terminal_process_identity(const TerminalAuthority& authority,
                                                                          const std::string& id) {
  if (authority.cloud_sessions().contains(id) || !authority.existing_manager()) return std::nullopt;
  return authority.existing_manager()->process_identity(id);
}

std::optional<vorlith_pty::TmuxIdentity> terminal_tmux_identity(const TerminalAuthority& authority,
                                                               const std::string& id) {
  if (authority.cloud_sessions().contains(id) || !authority.existing_manager()) return std::nullopt;
  return authority.existing_manager()->tmux_identity(id);
}

std::expected<void, TerminalInputError> write_terminal_input(TerminalAuthority& authority, const std::string& id,
                                                             std::string_view bytes,
                                                             const std::optional<std::string>& expected_generation) {
  if (auto cloud = authority.cloud_sessions().find(id); cloud != authority.cloud_sessions().end()) {
    if (expected_generation && generation_token("cloud-pty", cloud->second.incarnation) != *expected_generation)
      return std::unexpected(GenerationChanged{});
    if (cloud->second.commands->send(CloudPtyCommand{CloudPtyCommand::Input{std::string(bytes)}}))
      return std::unexpected(fmt::format("Cloud PTY session closed: {}", id));
    return {};
  }
  // One lookup per keystroke: the generation and the writer come from the
  // same view of the session.
  auto* manager = authority.existing_manager();
  auto view = manager ? manager->session_view(id) : std::nullopt;
  if (expected_generation) {
    auto current = view ? local_generation(*view) : std::nullopt;
    if (!current || *current != *expected_generation) return std::unexpected(GenerationChanged{});
  }
  if (!view) return std::unexpected(fmt::format("Session {} not found", id));
  if (view->writer < 0) return std::unexpected(std::string("PTY writer closed"));
  if (auto ec = write_until(view->writer, bytes, Clock::now() + kTerminalWriteDeadline)) {
    if (ec == std::errc::timed_out) return std::unexpected(std::string("Failed to write to PTY: timed out"));
    return std::unexpected(fmt::format("Failed to write to PTY: {}", os_error(ec)));
  }
  // The descriptor has no buffer of its own: what write accepted is in the
  // terminal, so there is nothing left to flush.
  return {};
}

void close_cloud_terminal(TerminalAuthority& authority, const std::string& id) {
  auto& sessions = authority.cloud_sessions();
  auto found = sessions.find(id);
  if (found == sessions.end()) return;
  found->second.cells->stop.store(true);
  send_ignoring_closed(found->second, CloudPtyCommand{CloudPtyCommand::Kill{}});
  sessions.erase(found);
}

std::expected<void, std::string> kill_terminal(TerminalAuthority& authority, const std::string& id) {
  if (authority.cloud_sessions().contains(id)) {
    close_cloud_terminal(authority, id);
    return {};
  }
  return authority.manager().kill(id);
}

std::expected<void, std::string> detach_all_terminals(TerminalAuthority& authority) {
  auto cloud = std::move(authority.cloud_sessions());
  authority.cloud_sessions().clear();
  for (auto& [id, session] : cloud) let_go_of_cloud_terminal(session);
  auto* manager = authority.existing_manager();
  if (!manager) return {};
  std::set<std::string> ids;
  for (auto& id : manager->session_tile_ids()) ids.insert(std::move(id));
  for (auto& id : manager->pending_tmux_termination_ids()) ids.insert(std::move(id));
  for (const auto& id : ids) {
    if (auto detached = manager->detach(id); !detached) return detached;
  }
  return {};
}

std::expected<void, std::string> resize_terminal(TerminalAuthority& authority, const std::string& id,
                                                 std::uint16_t cols, std::uint16_t rows) {
  if (auto cloud = authority.cloud_sessions().find(id); cloud != authority.cloud_sessions().end()) {
    cols = std::max<std::uint16_t>(cols, 2);
    rows = std::max<std::uint16_t>(rows, 2);
    cloud->second.cells->cols.store(cols);
    cloud->second.cells->rows.store(rows);
    // A task that has ended has nothing left to resize.
    send_ignoring_closed(cloud->second, CloudPtyCommand{CloudPtyCommand::Resize{cols, rows}});
    return {};
  }
  return authority.manager().resize(id, cols, rows);
}

std::expected<void, std::string> detach_terminal(TerminalAuthority& authority, const std::string& id) {
  auto& cloud = authority.cloud_sessions();
  if (auto found = cloud.find(id); found != cloud.end()) {
    let_go_of_cloud_terminal(found->second);
    cloud.erase(found);
    return {};
  }
  return authority.manager().detach(id);
}

std::optional<std::uint32_t> terminal_pid(const TerminalAuthority& authority, const std::string& id) {
  if (auto cloud = authority.cloud_sessions().find(id); cloud != authority.cloud_sessions().end()) {
    std::uint32_t pid = cloud->second.cells->pid.load(std::memory_order_acquire);
    if (pid == 0) return std::nullopt;
    return pid;
  }
  auto* manager = authority.existing_manager();
  if (!manager) return std::nullopt;
  return manager->child_pid(id);
}

AgentSource terminal_agent_source(const TerminalAuthority& authority, const std::string& id) {
  if (auto cloud = authority.cloud_sessions().find(id); cloud != authority.cloud_sessions().end())
    return CloudAgentType{cloud->second.agent_type};
  auto* manager = authority.existing_manager();
  if (!manager) return std::monostate{};
  if (auto name = manager->tmux_session_name_of(id)) return TmuxSessionPane{std::move(*name)};
  if (auto pid = manager->child_pid(id)) return ChildProcess{*pid};
  return std::monostate{};
}

std::expected<void, std::string> create_terminal(TerminalAuthority& authority, const CreateTerminalRequest& request,
                                                 const vorlith_pty::SharedEventSink& sink) {
  if (request.tmux_session_name && *request.tmux_session_name != request.id)
    return std::unexpected(std::string("Host terminal tmux session must equal its canonical tile id"));
  if (request.runtime && *request.runtime == "cloud") return create_cloud_terminal(authority, request, sink);
  return create_local_terminal(authority, request, sink);
}

}  // namespace vorlith_terminal
