#include "machine/native_execution.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/thread.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_machine/process_runtime/client.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace vorlith_host::machine {

namespace pr = vorlith_machine::process_runtime;
namespace profile = vorlith_persistence::profile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "vorlith_host::machine_runtime::process_runtime";
constexpr auto kStartupConfirmation = 15s;
constexpr auto kServiceExit = 22s;
constexpr auto kPoll = 10ms;

struct SpawnedService {
  vorlith_platform::ChildProcess process;
  bool exited = false;
};

namespace {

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

}  // namespace

CallOutcome call(const NativeEndpoint& endpoint, const Operation& operation) {
  auto before = liveness(endpoint.pid, endpoint.process_start);
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before != Liveness::Same) return std::unexpected(std::string(kProcessExited));
  auto socket = pr::connect(endpoint.socket);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto peer = pr::peer_identity(socket->get());
  if (!peer) return std::unexpected(std::move(peer.error()));
  if (!peer->pid || *peer->pid != endpoint.pid || peer->uid != ::geteuid())
    return std::unexpected(std::string("native execution connection changed identity"));
  auto after = liveness(endpoint.pid, endpoint.process_start);
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after != Liveness::Same) return std::unexpected(std::string("native execution connection changed identity"));
  auto frame = pr::FrameDeadline::start(socket->get());
  if (!frame) return std::unexpected(std::string("native frame mode unavailable"));
  if (!pr::write_request(*frame, pr::Request{endpoint.instance, operation}))
    return std::unexpected(std::string("native request write outcome unavailable; inspect its receipt before retrying"));
  auto read = pr::read_reply(*frame);
  if (!read) {
    if (read.error().kind == pr::FrameError::Kind::Io)
      return std::unexpected(
          fmt::format("native response read failed ({}); inspect its receipt before retrying", kind_name(read.error())));
    return std::unexpected(std::string("native response frame is invalid; inspect its receipt before retrying"));
  }
  if (std::holds_alternative<pr::EndOfInput>(*read))
    return std::unexpected(std::string("native response closed; inspect its receipt before retrying"));
  auto& reply = std::get<pr::Reply>(*read);
  if (reply.instance != endpoint.instance)
    return std::unexpected(std::string("native response belongs to another execution service"));
  if (reply.result.is_ok()) return std::move(std::get<0>(reply.result.value));
  return std::unexpected(std::move(std::get<1>(reply.result.value)));
}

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

NativeExecutionHandle::NativeExecutionHandle(SharedEndpoint endpoint, std::unique_ptr<SpawnedService> child)
    : endpoint_(std::move(endpoint)), child_(std::move(child)) {}

NativeExecutionHandle::NativeExecutionHandle(NativeExecutionHandle&& other) noexcept
    : endpoint_(std::move(other.endpoint_)),
      child_(std::move(other.child_)),
      stopping_(other.stopping_.load(std::memory_order_acquire)) {}

NativeExecutionHandle& NativeExecutionHandle::operator=(NativeExecutionHandle&& other) noexcept {
  if (this != &other) {
    release();
    endpoint_ = std::move(other.endpoint_);
    child_ = std::move(other.child_);
    stopping_.store(other.stopping_.load(std::memory_order_acquire), std::memory_order_release);
  }
  return *this;
}

NativeExecutionHandle::~NativeExecutionHandle() { release(); }

bool NativeExecutionHandle::spawned() const { return child_ != nullptr; }

std::expected<NativeExecutionHandle, std::string> NativeExecutionHandle::start_at_handshake(
    const profile::ProfileLayout& profile) {
  return spawn_or_adopt(profile);
}

std::expected<NativeExecutionHandle, std::string> NativeExecutionHandle::spawn_or_adopt(
    const profile::ProfileLayout& profile) {
  auto executable = pr::executable_path();
  if (!executable) return std::unexpected(std::move(executable.error()));
  if (auto ensured = profile::ensure_profile_layout(profile); !ensured) return std::unexpected(ensured.error().display());
  if (auto dir = pr::prepare_socket_dir(profile.profile_root()); !dir) return std::unexpected(std::move(dir.error()));
  auto digest = pr::executable_sha256();
  if (!digest) return std::unexpected(std::move(digest.error()));

  auto record = pr::read_owner(profile);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) {
    auto recorded = endpoint_of(profile, **record);
    auto alive = liveness(recorded->pid, recorded->process_start);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (*alive == Liveness::Same) {
      if (recorded->executable_sha256 == *digest) {
        auto status = machine::call(*recorded, Operation{Operation::Status{}});
        if (!status) return std::unexpected(std::move(status.error()));
        if (accepting(status)) return NativeExecutionHandle(recorded, nullptr);
      }
      // Another build, or a service on its way out: it is asked to stop and
      // the new one starts once it has gone.
      if (auto stopped = machine::call(*recorded, Operation{Operation::Shutdown{}}); !stopped)
        return std::unexpected(std::move(stopped.error()));
      const auto deadline = Clock::now() + kServiceExit;
      for (;;) {
        auto identity = vorlith_pty::process_start_identity(recorded->pid);
        if (!identity) return std::unexpected(std::move(identity.error()));
        if (!*identity || (*identity)->process_start != recorded->process_start) break;
        (void)machine::call(*recorded, Operation{Operation::Status{}});
        if (Clock::now() >= deadline)
          return std::unexpected(std::string("previous native execution candidate is still pausing; retry after it stops"));
        std::this_thread::sleep_for(kPoll);
      }
    }
  }

  vorlith_platform::ProcessSpec spec;
  spec.program = executable->string();
  spec.argv = {executable->string(), "--machine-runtime", profile.data_root().string(),
               profile.profile_id().value_or(std::string())};
  // The service outlives this host: no group of its own to be signalled
  // with ours, no death signal.
  spec.new_process_group = false;
  vorlith_platform::StdioSpec stdio{vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null,
                                    vorlith_platform::Stdio::Null};
  auto process = vorlith_platform::spawn_process(spec, stdio);
  if (!process) return std::unexpected(std::string("native execution process could not start"));
  auto child = std::make_unique<SpawnedService>(SpawnedService{std::move(*process), false});

  // A start that fails from here on leaves the child running: a service
  // that finishes starting later is found by its owner record next time.
  auto give_up = [&child](std::string text) -> std::expected<NativeExecutionHandle, std::string> {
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
        auto status = machine::call(*recorded, Operation{Operation::Status{}});
        if (status && accepting(status)) return NativeExecutionHandle(recorded, std::move(child));
      }
    }
    auto exited = child_exited(*child);
    if (!exited) return give_up("native startup status unavailable");
    if (*exited) return give_up("native execution process exited during startup");
    if (Clock::now() >= deadline)
      return give_up("native execution startup confirmation timed out; reconnect using the profile owner record");
    std::this_thread::sleep_for(kPoll);
  }
}

CallOutcome NativeExecutionHandle::call(const Operation& operation) const {
  if (!endpoint_) return std::unexpected(std::string(kProcessExited));
  return machine::call(*endpoint_, operation);
}

void NativeExecutionHandle::shutdown() {
  stopping_.store(true, std::memory_order_release);
  if (auto done = call(Operation{Operation::Shutdown{}}); !done)
    vorlith_core::log::warn(kLogTarget, "native execution shutdown pending: {}", done.error());
}

bool NativeExecutionHandle::has_exited() {
  if (!endpoint_) return true;
  if (child_) {
    auto exited = child_exited(*child_);
    if (exited && *exited) return true;
  }
  auto alive = liveness(endpoint_->pid, endpoint_->process_start);
  if (alive && *alive == Liveness::Gone) return true;
  // The status lets the service run its own stop check.
  (void)call(Operation{Operation::Status{}});
  return false;
}

bool NativeExecutionHandle::needs_restart() const {
  if (!endpoint_ || stopping_.load(std::memory_order_acquire)) return false;
  auto alive = liveness(endpoint_->pid, endpoint_->process_start);
  return alive && *alive == Liveness::Gone;
}

std::expected<bool, std::string> NativeExecutionHandle::ensure_ready() {
  if (!endpoint_) return std::unexpected(std::string(kProcessExited));
  auto alive = liveness(endpoint_->pid, endpoint_->process_start);
  if (!alive) return std::unexpected(std::move(alive.error()));
  if (*alive == Liveness::Same) {
    auto resumed = call(Operation{Operation::Resume{}});
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    bool ready = false;
    if (resumed->is_object())
      if (auto it = resumed->find("ready"); it != resumed->end() && it->is_boolean()) ready = it->get<bool>();
    if (ready) stopping_.store(false, std::memory_order_release);
    return ready;
  }
  auto next = spawn_or_adopt(endpoint_->profile);
  if (!next) return std::unexpected(std::move(next.error()));
  release();
  endpoint_ = std::move(next->endpoint_);
  child_ = std::move(next->child_);
  stopping_.store(false, std::memory_order_release);
  return true;
}

void NativeExecutionHandle::stop_and_wait() {
  if (!endpoint_) return;
  auto alive = liveness(endpoint_->pid, endpoint_->process_start);
  if (!alive || *alive == Liveness::Same) {
    shutdown();
    const auto deadline = Clock::now() + kServiceExit;
    while (!has_exited()) {
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPoll);
    }
  }
  hand_child_to_reaper(std::move(child_));
}

void NativeExecutionHandle::release() {
  if (!endpoint_) return;
  stop_and_wait();
  endpoint_.reset();
}

}  // namespace vorlith_host::machine
