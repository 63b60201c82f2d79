#include "vorlith_build/seams.hpp"
#include "vorlith_machine/process_runtime/service_owner.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/process_exit.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_machine/process_runtime/client.hpp"
#include "vorlith_machine/process_runtime/owner.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace vorlith_machine::process_runtime {

namespace pr = vorlith_machine::process_runtime;
namespace profile = vorlith_persistence::profile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The host process logs this hold under the host's name: it runs in the
// host, and the host's log readers look for it there.
constexpr std::string_view kLogTarget = "vorlith_host::machine_runtime::process_runtime";
constexpr auto kStartupConfirmation = 15s;
constexpr auto kServiceExit = 22s;
// What the host's own exit and a release wait for the service: a hung
// service is left to end by itself.
constexpr auto kExitWait = 3s;
// A previous service that did not stop in its time: how long each of
// SIGTERM and SIGKILL is given.
constexpr auto kEndGrace = 3s;
// A recovery request waits for the start it asked for: a service of
// another build is given its time to stop (and to be ended when it does
// not), then a new one its time to confirm.
constexpr auto kRecoveryWait = kServiceExit + 2 * kEndGrace + kStartupConfirmation + 5s;
constexpr auto kPoll = 10ms;
// A start that failed is tried again, less often the more often it fails.
constexpr auto kFirstRetry = 500ms;
constexpr auto kLastRetry = 30s;

struct SpawnedService {
  vorlith_platform::ChildProcess process;
  bool exited = false;
};

namespace {

// What a previous service is given to stop after it was asked; tests that
// reach past it shorten it.
std::chrono::milliseconds service_exit_wait() {
#ifdef VORLITH_TEST_SEAMS
  if (const char* ms = std::getenv("VORLITH_TEST_NATIVE_SERVICE_EXIT_MS"))
    return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
  return std::chrono::duration_cast<std::chrono::milliseconds>(kServiceExit);
}

// Starts "vorlith-native-reaper" on a child nobody will wait for otherwise.
void hand_child_to_reaper(std::unique_ptr<SpawnedService> child) {
  if (!child) return;
  std::shared_ptr<SpawnedService> owned(std::move(child));
  auto thread = vorlith_platform::spawn_named_thread("vorlith-native-reaper", [owned] {
    owned->process.stdin_fd().reset();
    (void)owned->process.reap_raw();
    owned->process.stdout_fd().reset();
    owned->process.stderr_fd().reset();
  });
  // Without a thread the child is left uncollected, never killed.
  if (!thread) owned->process.disown();
  // Dropping the handle leaves the thread to finish on its own.
}

enum class Liveness { Same, Gone };

// Whether `pid` is still the process that started as `process_start`.
std::expected<Liveness, std::string> liveness(std::uint32_t pid, const std::string& process_start) {
  auto identity = vorlith_pty::inspect_process_identity(pid);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity || (*identity)->process_start != process_start) return Liveness::Gone;
  return Liveness::Same;
}

// The name of an input/output error's kind, as the read failure reports it.
std::string_view kind_name(const pr::FrameError& error) {
  if (error.timed_out()) return "TimedOut";
  switch (error.io.value()) {
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case EPIPE: return "BrokenPipe";
    case ENOTCONN: return "NotConnected";
    case EINTR: return "Interrupted";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    default: return "Other";
  }
}

SharedEndpoint endpoint_of(const profile::ProfileLayout& layout, pr::Owner owner) {
  return std::make_shared<const NativeEndpoint>(NativeEndpoint{layout, std::move(owner.instance),
                                                               std::move(owner.executable_sha256),
                                                               std::move(owner.process_start),
                                                               std::filesystem::path(owner.socket),
                                                               static_cast<std::uint32_t>(owner.pid)});
}

bool accepting(const CallOutcome& status) {
  if (!status->is_object()) return false;
  auto it = status->find("accepting");
  return it != status->end() && it->is_boolean() && it->get<bool>();
}

// Whether the child has exited, its status kept once seen; an error when
// it cannot be told.
std::expected<bool, std::error_code> child_exited(SpawnedService& child) {
  if (child.exited) return true;
  auto exited = child.process.check_exited();
  if (!exited) return std::unexpected(exited.error());
  child.exited = *exited;
  return *exited;
}

struct Started {
  SharedEndpoint endpoint;
  std::unique_ptr<SpawnedService> child;
};

// A service that answered "accepting": the running one of this executable,
// or a new one. `cancel` ends every wait early.
std::expected<Started, std::string> spawn_or_adopt(const profile::ProfileLayout& profile,
                                                   const std::atomic<bool>& cancel) {
  auto executable = pr::executable_path();
  if (!executable) return std::unexpected(std::move(executable.error()));
  if (auto ensured = profile::ensure_profile_layout(profile); !ensured) return std::unexpected(ensured.error().display());
  // Hashing a large executable is most of a start's first moments: a host
  // that stops meanwhile does not wait for it.
  const auto cancelled = [&cancel] { return cancel.load(std::memory_order_acquire); };
  constexpr std::string_view kCancelled = "native execution start was abandoned";
  auto digest = pr::executable_sha256(&cancel);
  if (!digest) return std::unexpected(cancelled() ? std::string(kCancelled) : std::move(digest.error()));

  std::string set_aside;
  auto record = pr::read_owner_or_set_aside(profile, &set_aside);
  if (!set_aside.empty()) vorlith_core::log::warn(kLogTarget, "native owner record set aside: {}", set_aside);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) {
    auto recorded = endpoint_of(profile, **record);
    auto alive = liveness(recorded->pid, recorded->process_start);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (*alive == Liveness::Same) {
      if (recorded->executable_sha256 == *digest) {
        auto status = pr::call(*recorded, Operation{Operation::Status{}});
        if (!status) return std::unexpected(std::move(status.error()));
        if (accepting(status)) return Started{recorded, nullptr};
      }
      // Another build, or a service on its way out: it is asked to stop and
      // the new one starts once it has gone.
      if (auto stopped = pr::call(*recorded, Operation{Operation::Shutdown{}}); !stopped)
        return std::unexpected(std::move(stopped.error()));
      // One that has not stopped in its time (hung on a server that no
      // longer answers, say) is ended, so the profile never stays without
      // a service: SIGTERM ends it in order at its next look, SIGKILL after
      // a grace whatever it is doing.
      auto deadline = Clock::now() + service_exit_wait();
      int ending = 0;
      for (;;) {
        auto identity = vorlith_pty::process_start_identity(recorded->pid);
        if (!identity) return std::unexpected(std::move(identity.error()));
        if (!*identity || (*identity)->process_start != recorded->process_start) break;
        if (ending == 0) (void)pr::call(*recorded, Operation{Operation::Status{}});
        if (Clock::now() >= deadline) {
          if (ending == 2)
            return std::unexpected(std::string("previous native execution candidate is still pausing; retry after it stops"));
          const int signal = ending == 0 ? SIGTERM : SIGKILL;
          vorlith_core::log::warn(kLogTarget, "previous native execution service {} did not stop in time; sending {}",
                                  recorded->pid, signal == SIGTERM ? "SIGTERM" : "SIGKILL");
          (void)::kill(static_cast<pid_t>(recorded->pid), signal);
          ++ending;
          deadline = Clock::now() + kEndGrace;
        }
        if (cancelled()) return std::unexpected(std::string(kCancelled));
        std::this_thread::sleep_for(kPoll);
      }
    }
  }
  if (cancelled()) return std::unexpected(std::string(kCancelled));

  vorlith_platform::ProcessSpec spec;
  spec.program = executable->string();
  spec.argv = {executable->string(), "--machine-runtime", profile.data_root().string(),
               profile.profile_id().value_or(std::string())};
  // The service outlives this host: no group of its own to be signalled
  // with ours, no death signal.
  spec.new_process_group = false;
  if (auto handoff = pr::executable_digest_handoff()) {
    std::vector<std::string> env;
    const std::string prefix = std::string(pr::kDigestHandoffVariable) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (std::string_view(*entry).substr(0, prefix.size()) != prefix) env.emplace_back(*entry);
    env.push_back(std::move(*handoff));
    spec.env = std::move(env);
  }
  vorlith_platform::StdioSpec stdio{vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null,
                                    vorlith_platform::Stdio::Null};
  auto process = vorlith_platform::spawn_process(spec, stdio);
  if (!process) return std::unexpected(std::string("native execution process could not start"));
  auto child = std::make_unique<SpawnedService>(SpawnedService{std::move(*process), false});

  // A start that fails from here on leaves the child running: a service
  // that finishes starting later is found by its owner record next time.
  auto give_up = [&child](std::string text) -> std::expected<Started, std::string> {
    hand_child_to_reaper(std::move(child));
    return std::unexpected(std::move(text));
  };
  const auto deadline = Clock::now() + kStartupConfirmation;
  for (;;) {
    auto current = pr::read_owner(profile);
    if (!current) return give_up(std::move(current.error()));
    if (*current && (*current)->executable_sha256 == *digest) {
      auto recorded = endpoint_of(profile, **current);
      auto alive = liveness(recorded->pid, recorded->process_start);
      if (!alive) return give_up(std::move(alive.error()));
      if (*alive == Liveness::Same) {
        auto status = pr::call(*recorded, Operation{Operation::Status{}});
        if (status && accepting(status)) return Started{recorded, std::move(child)};
      }
    }
    auto exited = child_exited(*child);
    if (!exited) return give_up("native startup status unavailable");
    if (*exited) return give_up("native execution process exited during startup");
    if (Clock::now() >= deadline)
      return give_up("native execution startup confirmation timed out; reconnect using the profile owner record");
    if (cancelled()) {
      // The host is leaving before it could hand the new service any
      // work: it is told to end (in order, as after a shutdown) rather
      // than left to serve nobody.
      (void)child->process.kill(SIGTERM);
      return give_up(std::string(kCancelled));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// The descriptor that turns readable when the endpoint's process ends,
// once it is certain to be that process; empty when there is none.
vorlith_platform::UniqueFd exit_descriptor_of(const NativeEndpoint& endpoint) {
  auto fd = vorlith_platform::process_exit_descriptor(static_cast<pid_t>(endpoint.pid));
  if (!fd) return fd;
  // Opened after the record was read: the pid may name another process by
  // now, which the identity read after the opening tells.
  auto alive = liveness(endpoint.pid, endpoint.process_start);
  if (alive && *alive == Liveness::Same) return fd;
  return vorlith_platform::UniqueFd();
}

}  // namespace

std::expected<nlohmann::json, CallError> call_coded(const NativeEndpoint& endpoint, const Operation& operation) {
  using Code = CallError::Code;
  auto failed = [](Code code, std::string message) { return std::unexpected(CallError{code, std::move(message)}); };
  auto other = [&](std::string message) { return failed(Code::Other, std::move(message)); };
  auto unknown = [&](std::string message) { return failed(Code::OutcomeUnknown, std::move(message)); };
  auto before = liveness(endpoint.pid, endpoint.process_start);
  if (!before) return other(std::move(before.error()));
  if (*before != Liveness::Same) return other(std::string(kProcessExited));
  auto socket = pr::connect(endpoint.socket);
  if (!socket)
    return failed(socket.error() == pr::ConnectFailure::NotAccepting ? Code::NotAccepting : Code::Other,
                  std::string(pr::display(socket.error())));
  auto peer = pr::peer_identity(socket->get());
  if (!peer) return other(std::move(peer.error()));
  if (!peer->pid || *peer->pid != endpoint.pid || peer->uid != ::geteuid())
    return other(std::string("native execution connection changed identity"));
  auto after = liveness(endpoint.pid, endpoint.process_start);
  if (!after) return other(std::move(after.error()));
  if (*after != Liveness::Same) return other(std::string("native execution connection changed identity"));
  auto frame = pr::FrameDeadline::start(socket->get());
  if (!frame) return other(std::string("native frame mode unavailable"));
  const bool written = pr::write_request(*frame, pr::Request{endpoint.instance, operation}).has_value();
  // A service that will not serve the connection answers so without
  // reading the request; its reply is there to read even when it closed
  // before the request could be written.
  auto read = pr::read_reply(*frame);
  if (read && std::holds_alternative<pr::Reply>(*read)) {
    const auto& reply = std::get<pr::Reply>(*read);
    if (reply.instance == endpoint.instance && !reply.result.is_ok() &&
        std::get<1>(reply.result.value) == pr::kRequestNotRead)
      return failed(Code::NotDelivered, std::string(kRequestNotDelivered));
  }
  if (!written) return unknown("native request write outcome unavailable; inspect its receipt before retrying");
  if (!read) {
    if (read.error().kind == pr::FrameError::Kind::Io)
      return unknown(
          fmt::format("native response read failed ({}); inspect its receipt before retrying", kind_name(read.error())));
    return unknown("native response frame is invalid; inspect its receipt before retrying");
  }
  if (std::holds_alternative<pr::EndOfInput>(*read))
    return unknown("native response closed; inspect its receipt before retrying");
  auto& reply = std::get<pr::Reply>(*read);
  if (reply.instance != endpoint.instance)
    return other(std::string("native response belongs to another execution service"));
  if (reply.result.is_ok()) return std::move(std::get<0>(reply.result.value));
  // The service's refusal reaches us as its text alone.
  auto& refusal = std::get<1>(reply.result.value);
  if (refusal == vorlith_machine::machine_runtime::kAdmissionOutcomeUnavailable) return unknown(std::move(refusal));
  return other(std::move(refusal));
}

CallOutcome call(const NativeEndpoint& endpoint, const Operation& operation) {
  auto outcome = call_coded(endpoint, operation);
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  return std::move(*outcome);
}

// ------------------------------------------------------------ shared state

NativeServiceAccess::NativeServiceAccess(profile::ProfileLayout profile)
    : profile_(std::move(profile)) {}

NativeServiceAccess::~NativeServiceAccess() { hand_child_to_reaper(std::move(child_)); }

std::expected<SharedEndpoint, std::string> NativeServiceAccess::endpoint_by(Clock::time_point until) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [this] { return phase_ != Phase::Starting; });
  switch (phase_) {
    case Phase::Up:
    case Phase::Lost:
      if (endpoint_) return endpoint_;
      break;
    case Phase::Starting: return std::unexpected(std::string(kServiceStarting));
    case Phase::Failed: break;
  }
  return std::unexpected(fmt::format("Machine execution service is unavailable: {}",
                                     reason_.empty() ? std::string("it has not started") : reason_));
}

void NativeServiceAccess::wake() const { wake_.wake(); }

void NativeServiceAccess::mark_lost() {
  std::unique_ptr<SpawnedService> child;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Lost;
    reason_ = std::string(kProcessExited);
    child = std::move(child_);
    up_.store(false, std::memory_order_release);
    lost_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
  exit_fd_.reset();
  hand_child_to_reaper(std::move(child));
  if (stopping_.load(std::memory_order_acquire))
    vorlith_core::log::info(kLogTarget, "native execution service stopped");
  else
    vorlith_core::log::warn(kLogTarget, "native execution service exited");
}

// Starts or adopts the service, then waits for its exit; a start that
// failed is tried again until the host stops. Restarting a service that
// exited is the recovery command's to ask for.
static std::chrono::milliseconds first_retry() {
#ifdef VORLITH_TEST_SEAMS
  // Tests that count the starts a failure leads to put the retry out of
  // their reach.
  if (const char* ms = std::getenv("VORLITH_TEST_NATIVE_RETRY_MS"))
    return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
  return std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
}

void NativeServiceAccess::watch() {
  auto retry = first_retry();
  for (;;) {
    if (ended_.load(std::memory_order_acquire)) return;
    Phase phase;
    {
      std::lock_guard lock(mutex_);
      if (restart_) {
        restart_ = false;
        phase_ = Phase::Starting;
        up_.store(false, std::memory_order_release);
        lost_.store(false, std::memory_order_release);
      }
      phase = phase_;
    }
    if (phase == Phase::Starting) {
      changed_.notify_all();
      auto started = spawn_or_adopt(profile_, ended_);
      if (started) {
        exit_fd_ = exit_descriptor_of(*started->endpoint);
        {
          std::lock_guard lock(mutex_);
          hand_child_to_reaper(std::move(child_));
          endpoint_ = started->endpoint;
          child_ = std::move(started->child);
          phase_ = Phase::Up;
          reason_.clear();
          ++attempts_;
          up_.store(true, std::memory_order_release);
        }
        retry = first_retry();
        // The host stopped while the service was starting: it stops too.
        if (stopping_.load(std::memory_order_acquire)) (void)call(*started->endpoint, Operation{Operation::Shutdown{}});
      } else {
        vorlith_core::log::error(kLogTarget, "Machine service initialization failed: {}", started.error());
        {
          std::lock_guard lock(mutex_);
          phase_ = Phase::Failed;
          reason_ = std::move(started.error());
          ++attempts_;
        }
      }
      changed_.notify_all();
      continue;
    }

    // Wait: for the service's exit while it is up, for the next try while
    // its start failed, and for a wake (a recovery, the end) always.
    int exit_fd = -1;
    std::optional<std::chrono::milliseconds> timeout;
    if (phase == Phase::Up) {
      if (exit_fd_)
        exit_fd = exit_fd_.get();
      else
        timeout = std::chrono::milliseconds(1000);  // no exit descriptor: the process is looked at once a second
    } else if (phase == Phase::Failed && !stopping_.load(std::memory_order_acquire)) {
      timeout = retry;
    }
    const auto waited = wake_.wait(exit_fd, timeout);
    if (!waited.woken && !waited.ready && !waited.timed_out) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (phase == Phase::Up) {
      bool gone = waited.ready;
      if (!gone && waited.timed_out) {
        SharedEndpoint endpoint;
        {
          std::lock_guard lock(mutex_);
          endpoint = endpoint_;
        }
        auto alive = endpoint ? liveness(endpoint->pid, endpoint->process_start)
                              : std::expected<Liveness, std::string>(Liveness::Gone);
        gone = alive && *alive == Liveness::Gone;
      }
      if (gone) mark_lost();
    } else if (phase == Phase::Failed && waited.timed_out) {
      retry = std::max(retry, std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastRetry)));
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::Failed) restart_ = true;
    }
  }
}

// ------------------------------------------------------------------ handle

NativeExecutionHandle NativeExecutionHandle::start(const profile::ProfileLayout& profile) {
  auto state = std::make_shared<NativeServiceAccess>(profile);
  NativeExecutionHandle handle(state);
  auto thread = vorlith_platform::spawn_named_thread("vorlith-native-watch", [state] { state->watch(); });
  if (thread) {
    handle.thread_ = std::move(*thread);
  } else {
    std::lock_guard lock(state->mutex_);
    state->phase_ = NativeServiceAccess::Phase::Failed;
    state->reason_ = "native execution start thread could not start";
    vorlith_core::log::error(kLogTarget, "Machine service initialization failed: {}", state->reason_);
  }
  return handle;
}

NativeExecutionHandle& NativeExecutionHandle::operator=(NativeExecutionHandle&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    shutdown_delivered_ = other.shutdown_delivered_;
  }
  return *this;
}

NativeExecutionHandle::~NativeExecutionHandle() { release(); }

CallOutcome NativeExecutionHandle::call(const Operation& operation) const {
  if (!state_) return std::unexpected(std::string(kProcessExited));
  auto endpoint = state_->endpoint_by(Clock::now());
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return pr::call(**endpoint, operation);
}

void NativeExecutionHandle::shutdown() {
  if (!state_) return;
  state_->stopping_.store(true, std::memory_order_release);
  // A service still starting is stopped by the thread that starts it.
  state_->wake();
  if (shutdown_delivered_) return;
  SharedEndpoint endpoint;
  {
    std::lock_guard lock(state_->mutex_);
    if (state_->phase_ != NativeServiceAccess::Phase::Up) return;
    endpoint = state_->endpoint_;
  }
  auto done = pr::call_coded(*endpoint, Operation{Operation::Shutdown{}});
  if (done) {
    shutdown_delivered_ = true;
    return;
  }
  // A service that has already ended, or closed its socket on its way
  // out, needed no asking.
  auto alive = liveness(endpoint->pid, endpoint->process_start);
  if ((alive && *alive == Liveness::Gone) || done.error().code == CallError::Code::NotAccepting ||
      done.error().code == CallError::Code::NotDelivered) {
    vorlith_core::log::info(kLogTarget, "native execution service stopped");
    return;
  }
  vorlith_core::log::warn(kLogTarget, "native execution shutdown pending: {}", done.error().display());
}

bool NativeExecutionHandle::has_exited() {
  if (!state_) return true;
  SharedEndpoint endpoint;
  {
    std::lock_guard lock(state_->mutex_);
    if (state_->phase_ != NativeServiceAccess::Phase::Up) return true;
    endpoint = state_->endpoint_;
  }
  auto alive = liveness(endpoint->pid, endpoint->process_start);
  if (alive && *alive == Liveness::Gone) return true;
  // The status lets the service run its own stop check.
  (void)pr::call(*endpoint, Operation{Operation::Status{}});
  return false;
}

std::expected<bool, std::string> NativeExecutionHandle::ensure_ready() {
  if (!state_) return std::unexpected(std::string(kProcessExited));
  auto& s = *state_;
  SharedEndpoint endpoint;
  {
    std::lock_guard lock(s.mutex_);
    if (s.phase_ == NativeServiceAccess::Phase::Up) endpoint = s.endpoint_;
  }
  if (endpoint) {
    auto alive = liveness(endpoint->pid, endpoint->process_start);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (*alive == Liveness::Same) {
      auto resumed = pr::call(*endpoint, Operation{Operation::Resume{}});
      if (!resumed) return std::unexpected(std::move(resumed.error()));
      bool ready = false;
      if (resumed->is_object())
        if (auto it = resumed->find("ready"); it != resumed->end() && it->is_boolean()) ready = it->get<bool>();
      if (ready) {
        s.stopping_.store(false, std::memory_order_release);
        shutdown_delivered_ = false;
      }
      return ready;
    }
  }
  // Gone, failed or still starting: a start is asked for (or the one under
  // way awaited) and its outcome is the answer.
  s.stopping_.store(false, std::memory_order_release);
  shutdown_delivered_ = false;
  std::unique_lock lock(s.mutex_);
  const std::uint64_t target = s.attempts_ + 1;
  if (s.phase_ != NativeServiceAccess::Phase::Starting) s.restart_ = true;
  s.wake();
  s.changed_.wait_for(lock, kRecoveryWait, [&] { return s.attempts_ >= target && s.phase_ != NativeServiceAccess::Phase::Starting; });
  if (s.phase_ == NativeServiceAccess::Phase::Up) return true;
  if (s.phase_ == NativeServiceAccess::Phase::Failed) return std::unexpected(s.reason_);
  return std::unexpected(std::string(kServiceStarting));
}

void NativeExecutionHandle::stop_and_wait() {
  if (!state_) return;
  auto& s = *state_;
  shutdown();
  // A service that took the request is given a few seconds to end; one that
  // did not answer it is not waited for at all.
  if (shutdown_delivered_) {
    std::unique_lock lock(s.mutex_);
    s.changed_.wait_for(lock, kExitWait, [&] { return s.phase_ != NativeServiceAccess::Phase::Up; });
  }
  s.ended_.store(true, std::memory_order_release);
  s.wake();
  // A start under way gives up at its next step; one stuck in an exchange
  // is left to end by itself with the state it holds.
  if (thread_.joinable()) (void)thread_.join_until(Clock::now() + kExitWait);
  std::unique_ptr<SpawnedService> child;
  {
    std::lock_guard lock(s.mutex_);
    child = std::move(s.child_);
  }
  hand_child_to_reaper(std::move(child));
}

void NativeExecutionHandle::release() {
  if (!state_) return;
  stop_and_wait();
  state_.reset();
  thread_ = vorlith_platform::ThreadHandle();
}

}  // namespace vorlith_machine::process_runtime
