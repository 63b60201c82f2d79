// The manager's tables and session creation. Creation never runs the shell
// directly: the first process of a new tree is this executable waiting at a
// launch gate, so its identity is recorded before the shell can start
// anything.
#include "vorlith_build/seams.hpp"
#include "vorlith_pty/manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/pty.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_pty/launch.hpp"
#include "vorlith_pty/reader.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_pty/tmux_turns.hpp"

namespace vorlith_pty {
namespace {

constexpr std::string_view kManagerTarget = "vorlith_pty::manager";
// The comparison in create_session is strict: an identical request 499 ms after the first is
// answered with the session already there, while one at exactly 500 ms replaces it.
constexpr auto kCoalescingWindow = std::chrono::milliseconds(500);

std::string os_error(std::error_code ec) { return vorlith_platform::describe_os_error(ec); }
// Reads errno when called, so nothing may run between the failed system call and this. In
// create_session the text is built as an argument of give_up, before give_up closes descriptors
// and could change errno.
std::string errno_text() { return os_error({errno, std::generic_category()}); }

// This clock can be set forward or back, so it only labels a creation. Ages are measured with
// PtyManager::now(), which is monotonic unless options replace it.
WallTime wall_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return WallTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

// Closes the host's end and removes the FIFO; a removal error changes nothing.
void discard_gate(LaunchGate& gate) {
  gate.fd.reset();
  std::error_code ignored;
  std::filesystem::remove(gate.path, ignored);
}

// The copy has its own lifetime, so reader, writer and master can each be closed without closing
// the others, but it shares status flags such as O_NONBLOCK. F_DUPFD_CLOEXEC sets close-on-exec in
// the same step, leaving no gap in which a process spawned by another thread could inherit it.
std::expected<vorlith_platform::UniqueFd, std::error_code> clone_fd(int fd) {
  vorlith_platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(std::error_code(errno, std::generic_category()));
  return copy;
}

// Produces the NAME=value form that exec takes. Because the map holds a name once, a value set by
// pty_environment replaces the inherited one instead of standing beside it.
std::vector<std::string> environment_entries(const Environment& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

PtyManager::PtyManager(PtyManagerOptions options) : options_(std::move(options)) {
  // The test is whether the option holds a value, not what the value is: an explicit false also
  // prevents detection and forces raw shells.
  tmux_available_ = options_.tmux_available ? *options_.tmux_available : detect_tmux();
  if (tmux_available_)
    vorlith_core::log::info(kManagerTarget, "tmux detected, terminal sessions will persist");
  else
    vorlith_core::log::info(kManagerTarget, "tmux not found, using raw shell sessions");
}

PtyManager::~PtyManager() {
  // Must run before the clear below, because it finds the supervised sessions through sessions_.
  hand_off_unconfirmed_sessions();
  sessions_.clear();
}

// Creation stamps and the ages computed from them both come from here, so a clock supplied through
// the options governs the coalescing window completely.
std::chrono::steady_clock::time_point PtyManager::now() const {
  return options_.monotonic_now ? options_.monotonic_now() : std::chrono::steady_clock::now();
}

// Without a configured path, the gate is the running executable started a second time. A
// configured program must likewise end up in run_launch_gate, or the shell named in the
// environment is never executed.
std::expected<std::filesystem::path, std::string> PtyManager::gate_executable() const {
  if (!options_.gate_executable.empty()) return options_.gate_executable;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("failed to locate PTY launch gate binary: {}", os_error(ec)));
  return path;
}

// Ownership passes to the caller, and null means the tile has no session. The other tables keep
// their entries for the tile, so callers clear those themselves.
std::unique_ptr<PtySession> PtyManager::take_session(const std::string& tile_id) {
  auto found = sessions_.find(tile_id);
  if (found == sessions_.end()) return nullptr;
  auto session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

// Process identity and tmux incarnation are not touched here; kill and create_session erase them
// separately.
void PtyManager::forget_creation(const std::string& tile_id) {
  created_at_.erase(tile_id);
  created_wall_time_.erase(tile_id);
  create_requests_.erase(tile_id);
}

// The pointer is borrowed from the table and dangles once the session is destroyed, so look it up
// again after any call that may take or replace the session.
PtySession* PtyManager::find_session(const std::string& tile_id) {
  auto found = sessions_.find(tile_id);
  return found == sessions_.end() ? nullptr : found->second.get();
}

const PtyProcessIdentity* PtyManager::recorded_process_identity(const std::string& tile_id) const {
  auto found = process_identities_.find(tile_id);
  return found == process_identities_.end() ? nullptr : &found->second;
}

std::vector<std::string> PtyManager::session_tile_ids() const {
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [tile, session] : sessions_) ids.push_back(tile);
  return ids;
}

const PtyCreateRequest* PtyManager::create_request(const std::string& tile_id) const {
  auto found = create_requests_.find(tile_id);
  return found == create_requests_.end() ? nullptr : &found->second;
}

// The ids are copied, so a caller can walk them while confirmations change the table.
std::vector<std::string> PtyManager::pending_tmux_termination_ids() const {
  std::vector<std::string> ids;
  ids.reserve(pending_tmux_terminations_.size());
  for (const auto& [tile, termination] : pending_tmux_terminations_) ids.push_back(tile);
  return ids;
}

// The choice rests on the session now in the table; a tile without one counts as raw.
std::expected<void, std::string> PtyManager::confirm_or_abort(const std::string& tile_id) {
  return is_tmux_backed(tile_id) ? confirm_termination(tile_id) : abort_raw_creation(tile_id);
}

std::expected<void, std::string> PtyManager::create_session(const std::string& tile_id, const std::string& cwd,
                                                            std::uint16_t cols, std::uint16_t rows,
                                                            const std::optional<std::string>& tmux_session_name,
                                                            const std::optional<std::string>& agent_type,
                                                            const std::optional<TmuxIncarnationPlan>& incarnation,
                                                            const SharedEventSink& sink) {
  // Holds the tmux name as asked for, even if tmux turns out to be unavailable. Size, incarnation
  // and sink are not part of it, so a request that differs only in those still compares equal.
  PtyCreateRequest request{cwd, tmux_session_name, agent_type};

  // An unfinished ending of the tile's previous session has to be settled first. If that fails,
  // the error is returned before anything new starts, so two process trees never share the tile.
  if (pending_tmux_terminations_.contains(tile_id)) {
    if (auto done = confirm_tmux_termination(tile_id); !done) return done;
  }
  if (pending_confirmation_.contains(tile_id)) {
    if (auto done = confirm_or_abort(tile_id); !done) return done;
  }
  // Looked up only after the confirmations above, since a pointer or iterator taken before them
  // might no longer be valid.
  auto recorded = create_requests_.find(tile_id);
  PtySession* existing = find_session(tile_id);
  const bool same_request = recorded != create_requests_.end() && recorded->second == request;
  // A supervised session is never replaced here: an identical request succeeds at any age while
  // the session is live, and everything else is refused.
  if (supervised_.contains(tile_id)) {
    if (existing && existing->live() && same_request) return {};
    return std::unexpected(std::string("cannot replace a supervised PTY without durable cancellation"));
  }
  // Cleared only after the refusals above, so a refused call leaves the mark as it was.
  terminated_.erase(tile_id);

  if (existing && existing->live() && same_request) {
    if (auto created = created_at_.find(tile_id); created != created_at_.end()) {
      if (now() - created->second < kCoalescingWindow) {
        if (vorlith_core::log::max_level() >= vorlith_core::log::Level::Info) {
          auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - created->second);
          vorlith_core::log::info(kManagerTarget, "[pty] Coalescing create_session for {} (live session {} ms old)",
                                  tile_id, elapsed.count());
        }
        return {};
      }
    }
  }

  // The new request decides how the old session goes: with a tmux name only the client is
  // detached, because a tmux session outlives its client and can be attached again; otherwise the
  // old session is terminated.
  if (auto old = take_session(tile_id)) {
    if (tmux_session_name)
      old->detach_client();
    else
      old->terminate();
  }
  // Cleared before the launch, so that a failure further down cannot leave the old session's
  // request, times or identity under this tile.
  forget_creation(tile_id);
  process_identities_.erase(tile_id);
  pending_confirmation_.erase(tile_id);
  tmux_incarnations_.erase(tile_id);

  // Every failure from opening the PTY to spawning its child marks the tile
  // terminated: nothing of it can be running.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    terminated_.insert(tile_id);
    return std::unexpected(std::move(text));
  };

  // Without tmux the requested name is dropped and the tile gets a raw shell. All later steps must
  // use this value rather than the parameter.
  const std::optional<std::string> tmux_name = tmux_available_ ? tmux_session_name : std::nullopt;

  // The platform call takes rows before columns, the reverse of this method's parameters.
  auto pty = vorlith_platform::open_pty(rows, cols);
  if (!pty) return fail(fmt::format("Failed to open PTY: {}", os_error(pty.error())));

  Environment env = current_environment();
  vorlith_platform::ProcessSpec launch;
  std::optional<LaunchGate> gate;
  if (!tmux_name) {
    auto shell = user_login_shell();
    auto made = create_launch_gate();
    if (!made) return fail(made.error());
    gate = std::move(*made);
    auto executable = gate_executable();
    if (!executable) {
      // Once the FIFO exists, an early return must discard it first. give_up does this further
      // down, but it is not defined yet.
      discard_gate(*gate);
      return fail(executable.error());
    }
    launch.program = executable->string();
    launch.argv = {executable->string()};
    // The host's gate descriptor is close-on-exec, so the child must open the FIFO by path.
    // run_launch_gate removes both variables again before it executes the shell.
    env[std::string(kGatePathVariable)] = gate->path.string();
    env[std::string(kGateShellVariable)] = shell;
  } else {
    // tmux_launch_command inserts the name into the shell line unquoted, so this check has to come
    // before that line is built. No gate exists yet, so fail alone is enough.
    if (!is_safe_tmux_session_name(*tmux_name)) return fail(unsafe_tmux_session_name_error(*tmux_name));
    auto shell = user_login_shell();
    TmuxLaunchMode mode = TmuxLaunchMode::NewOrAttach;
    std::string gated;
    std::string incarnation_text;
    // No plan means create or attach, without a gate. A plan either attaches to an existing
    // session, where no new shell is started, or creates one whose first process waits at the
    // gate.
    if (incarnation) {
      incarnation_text = incarnation->incarnation;
      if (incarnation->attach_existing) {
        mode = TmuxLaunchMode::AttachExisting;
      } else {
        auto made = create_launch_gate();
        if (!made) return fail(made.error());
        gate = std::move(*made);
        auto executable = gate_executable();
        if (!executable) {
          discard_gate(*gate);
          return fail(executable.error());
        }
        // The tmux server starts this command, so the launcher's own environment would not
        // reliably reach it; env passes the variables instead. Values are quoted here for the
        // shell tmux uses, so /a b becomes '/a b', and tmux_launch_command quotes the whole text
        // again for /bin/sh.
        gated = fmt::format("env {}={} {}={} {}", kGatePathVariable, shell_quote(gate->path.string()),
                            kGateShellVariable, shell_quote(shell), shell_quote(executable->string()));
        mode = TmuxLaunchMode::NewSession;
      }
    }
    // The launcher line is POSIX shell syntax whatever the user's own shell
    // is; the user's shell is what runs inside the tmux session.
    launch.program = "/bin/sh";
    // The child spawned for a tmux tile is this launcher and its client. The shell inside the
    // session descends from the tmux server, so ending the child does not by itself end that
    // shell.
    launch.argv = {"/bin/sh", "-c", tmux_launch_command(*tmux_name, cwd, mode, incarnation_text, gated,
                                                                 tmux_session_environment(tile_id))};
  }
  launch.cwd = cwd;
  // Applied last and on both paths, so the terminal settings override inherited values and the
  // credential variables are gone whichever program is launched.
  pty_environment(env, tile_id);
  launch.env = environment_entries(env);
  // Makes the child leader of its own session and process group. It needs the former to take the
  // slave as controlling terminal, and capture_pty_process_identity rejects a child that lacks the
  // latter.
  launch.new_session = true;
  launch.controlling_tty = pty->slave_path;

  // For failures between here and the spawn. Only raw launches and new planned tmux sessions have
  // a gate to discard.
  auto give_up = [&](std::string text) {
    if (gate) discard_gate(*gate);
    return fail(std::move(text));
  };
  auto reader = clone_fd(pty->master.get());
  if (!reader) return give_up(fmt::format("Failed to clone reader: {}", os_error(reader.error())));
  // The read end goes to the reader thread and the write end to the session, which gives the
  // session a way to rouse a reader that is waiting in poll while the terminal is silent.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return give_up(fmt::format("Failed to clone reader: {}", errno_text()));
  vorlith_platform::UniqueFd wake_read(wake[0]), wake_write(wake[1]);
  auto writer = clone_fd(pty->master.get());
  if (!writer) return give_up(fmt::format("Failed to take writer: {}", os_error(writer.error())));
  // Input is written under a deadline, so the writer must never block. The
  // flag is set once, here: it lives on the description the reader shares,
  // and the reader polls before it reads.
  if (int flags = ::fcntl(writer->get(), F_GETFL);
      flags < 0 || ::fcntl(writer->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return give_up(fmt::format("Failed to take writer: {}", errno_text()));
  // The new session is news to the server's control clients; the change
  // lasts until the terminal's first output, which comes once its client
  // has attached, after the session was made.
  TmuxChange launch_change;
  // Begun before the spawn, so that no part of the client's start falls outside the change.
  if (tmux_name) launch_change = TmuxChange::begin();
  auto child = vorlith_platform::spawn_process(launch);
  if (!child) return give_up(fmt::format("Failed to spawn: {}", os_error(child.error())));

  auto session = std::make_unique<PtySession>();
  session->reader_wake = std::move(wake_write);
  auto args = std::make_shared<ReaderArgs>(ReaderArgs{
      .tile_id = tile_id,
      .tmux_session_name = tmux_name,
      .reader = std::move(*reader),
      .wake = std::move(wake_read),
      .events_suppressed = session->events_suppressed,
      .sink = sink,
      .launch_change = std::move(launch_change),
  });
  // The lambda captures only the arguments, not the manager or session, because the thread can run
  // before the session is in the table. The shared pointer keeps the lambda copyable although the
  // arguments own descriptors.
  auto thread = vorlith_platform::spawn_named_thread("vorlith-pty-read", [args] { run_pty_reader(std::move(*args)); });
  if (!thread) throw std::runtime_error("failed to spawn thread");

  session->tmux_session_name = tmux_name;
  session->tmux_backed = tmux_name.has_value();
  session->child = std::move(*child);
  session->writer = std::move(*writer);
  session->master = std::move(pty->master);
  session->reader_thread = std::move(*thread);
  // The gate is still shut when this method returns: nothing here writes the byte run_launch_gate
  // waits for. The session therefore has to keep the descriptor, and the path whose disappearance
  // acknowledges the opening.
  if (gate) {
    session->launch_gate_fd = std::move(gate->fd);
    session->launch_gate_path = gate->path;
  }
  // The tables are filled before the capture because it finds the session by tile id; the failure
  // path below has to undo these entries.
  sessions_[tile_id] = std::move(session);
  created_at_[tile_id] = now();
  created_wall_time_[tile_id] = wall_now();
  create_requests_[tile_id] = std::move(request);
  if (incarnation) tmux_incarnations_[tile_id] = incarnation->incarnation;

  // Exec keeps a process's pid and start time, so for a raw launch the identity taken from the
  // waiting gate still holds once that process becomes the shell.
  auto identity = capture_pty_process_identity(tile_id);
  if (identity && *identity) {
    process_identities_[tile_id] = std::move(**identity);
    return {};
  }
  // An error leaves open whether the child still runs, so it is terminated; an empty result means
  // it has already ended, so the session is only released.
  auto gone = take_session(tile_id);
  if (!identity)
    gone->terminate();
  else
    gone->release();
  gone.reset();
  forget_creation(tile_id);
  tmux_incarnations_.erase(tile_id);
  if (!identity) return std::unexpected(fmt::format("failed to capture PTY process identity: {}", identity.error()));
  return std::unexpected(
      std::string("failed to capture PTY process identity: PTY process disappeared during creation"));
}

// Yields an identity, nothing when the child has ended, or an error when its state could not be
// established.
std::expected<std::optional<PtyProcessIdentity>, std::string> PtyManager::capture_pty_process_identity(
    const std::string& tile_id) {
  PtySession* session = find_session(tile_id);
  if (!session) return std::unexpected(fmt::format("Session {} not found", tile_id));
  auto status = pty_child_status(session->child);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::nullopt;
  const std::uint32_t pid = **status;
  auto inspected = inspect_process_identity(pid);
  if (!inspected) return std::unexpected(inspected.error());
  if (!*inspected) return std::unexpected(std::string("PTY process disappeared during creation"));
  if ((*inspected)->pgid != pid) return std::unexpected(std::string("PTY child is not its process-group leader"));
  session = find_session(tile_id);
  if (!session) return std::unexpected(fmt::format("Session {} not found", tile_id));
  // The second look brackets the inspection: only if the same pid is still the running child can
  // the inspected start time belong to it. If the child ended in between, nothing is reported.
  auto again = pty_child_status(session->child);
  if (!again) return std::unexpected(again.error());
  if (!*again || **again != pid) return std::nullopt;
  // The start time tells this process from a later one that is given the same pid.
  return PtyProcessIdentity{(*inspected)->process_start, pid, {}};
}

// ---- per-session operations

std::expected<void, std::string> PtyManager::kill(const std::string& tile_id) {
  if (supervised_.contains(tile_id))
    return std::unexpected(std::string("supervised PTY requires durable cancellation before kill"));
  // A termination that was begun but not confirmed is taken up again, so kill can be repeated
  // after a failure.
  if (pending_tmux_terminations_.contains(tile_id)) return confirm_tmux_termination(tile_id);
  if (pending_confirmation_.contains(tile_id)) return confirm_or_abort(tile_id);
  if (auto incarnation = tmux_incarnations_.find(tile_id); incarnation != tmux_incarnations_.end()) {
    auto name = tmux_session_name_of(tile_id);
    if (!name) return std::unexpected(std::string("Host-owned tmux PTY is missing its session name"));
    // Recorded before the attempt, so that an entry left by a failed confirmation is found by the
    // next kill or create_session.
    record_tmux_termination(tile_id, PendingTmuxTermination{*name, incarnation->second});
    return confirm_tmux_termination(tile_id);
  }
  // A tile without a session is no error: the tables are cleared all the same and the call
  // succeeds.
  if (auto session = take_session(tile_id)) session->terminate();
  forget_creation(tile_id);
  process_identities_.erase(tile_id);
  tmux_incarnations_.erase(tile_id);
  // The leading = makes tmux match the name exactly; without it, a target of tile-1 could also
  // match tile-10. The result is ignored because there may be no such session.
  if (tmux_available_) {
    auto change = TmuxChange::begin();
    (void)run_tmux({"kill-session", "-t", "=" + tile_id});
  }
  return {};
}

std::expected<void, std::string> PtyManager::resize(const std::string& tile_id, std::uint16_t cols,
                                                     std::uint16_t rows) {
  PtySession* session = find_session(tile_id);
  if (!session) return std::unexpected(fmt::format("Session {} not found", tile_id));
  // A session can still be in the table after its master has been closed, so finding it is not
  // enough.
  if (!session->master.valid()) return std::unexpected(std::string("PTY master closed"));
  if (auto ec = vorlith_platform::resize_pty(session->master.get(), rows, cols))
    return std::unexpected(fmt::format("Failed to resize PTY: {}", os_error(ec)));
  return {};
}

std::optional<std::uint32_t> PtyManager::child_pid(const std::string& tile_id) {
  PtySession* session = find_session(tile_id);
  if (!session || session->child.pid() <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(session->child.pid());
}

// All or nothing: the child must be live and the request, identity and wall time all recorded.
// While create_session is still capturing the identity, this yields nothing.
std::optional<PtyCreationIdentity> PtyManager::process_identity_of(const std::string& tile_id,
                                                                   const PtySession& session) const {
  if (!session.live()) return std::nullopt;
  auto request = create_requests_.find(tile_id);
  auto identity = process_identities_.find(tile_id);
  auto wall = created_wall_time_.find(tile_id);
  if (request == create_requests_.end() || identity == process_identities_.end() ||
      wall == created_wall_time_.end())
    return std::nullopt;
  return PtyCreationIdentity{identity->second.process_start, request->second.cwd, request->second.agent_type,
                             wall->second};
}

// A tmux session made without an incarnation plan has a name but no identity here.
std::optional<TmuxIdentity> PtyManager::tmux_identity_of(const std::string& tile_id,
                                                         const PtySession& session) const {
  if (!session.tmux_session_name) return std::nullopt;
  auto incarnation = tmux_incarnations_.find(tile_id);
  if (incarnation == tmux_incarnations_.end()) return std::nullopt;
  return TmuxIdentity{*session.tmux_session_name, incarnation->second};
}

std::optional<PtyCreationIdentity> PtyManager::process_identity(const std::string& tile_id) const {
  auto session = sessions_.find(tile_id);
  if (session == sessions_.end()) return std::nullopt;
  return process_identity_of(tile_id, *session->second);
}

std::optional<TmuxIdentity> PtyManager::tmux_identity(const std::string& tile_id) const {
  auto session = sessions_.find(tile_id);
  if (session == sessions_.end()) return std::nullopt;
  return tmux_identity_of(tile_id, *session->second);
}

bool PtyManager::is_tmux_backed(const std::string& tile_id) const {
  auto session = sessions_.find(tile_id);
  return session != sessions_.end() && session->second->tmux_session_name.has_value();
}

std::optional<PtySessionView> PtyManager::session_view(const std::string& tile_id) const {
  auto found = sessions_.find(tile_id);
  if (found == sessions_.end()) return std::nullopt;
  const PtySession& session = *found->second;
  // The writer is lent, not handed over: the session still owns and closes the descriptor, and -1
  // stands for none.
  return PtySessionView{.tmux_backed = session.tmux_session_name.has_value(),
                        .tmux = tmux_identity_of(tile_id, session),
                        .process = process_identity_of(tile_id, session),
                        .writer = session.writer.valid() ? session.writer.get() : -1};
}

std::optional<std::string> PtyManager::tmux_session_name_of(const std::string& tile_id) const {
  auto session = sessions_.find(tile_id);
  if (session == sessions_.end()) return std::nullopt;
  return session->second->tmux_session_name;
}

// A later record for the same tile replaces the earlier one, so at most one termination per tile
// is pending.
void PtyManager::record_tmux_termination(const std::string& tile_id, PendingTmuxTermination termination) {
  pending_tmux_terminations_[tile_id] = std::move(termination);
}

// ---- shutdown hand-off

void PtyManager::hand_off_unconfirmed_sessions() {
  auto tiles = std::move(supervised_);
  // A moved-from set is valid but unspecified, so it is emptied explicitly.
  supervised_.clear();
  // All sessions are handed off before the first warning is logged. A supervised tile without a
  // session is skipped here but still logged.
  for (const auto& tile : tiles) {
    if (PtySession* session = find_session(tile)) session->hand_off();
  }
  for (const auto& tile : tiles)
    vorlith_core::log::warn(kManagerTarget, "[pty] Handing unconfirmed supervised session {} to durable restart cleanup",
                            tile);
}

#ifdef VORLITH_TEST_SEAMS
// Both seams set only the mark and need no session, so a test can reach the supervised and pending
// branches directly.
void PtyManager::test_mark_supervised(const std::string& tile_id) { supervised_.insert(tile_id); }
void PtyManager::test_mark_pending_confirmation(const std::string& tile_id) { pending_confirmation_.insert(tile_id); }
#endif

}  // namespace vorlith_pty
