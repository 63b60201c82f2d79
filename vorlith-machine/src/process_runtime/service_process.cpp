#include "vorlith_build/seams.hpp"
#include "vorlith_machine/process_runtime/service_process.hpp"

#include "vorlith_machine/machine_runtime/native_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_machine/process_runtime/client.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace vorlith_machine::process_runtime {

namespace profile = vorlith_persistence::profile;
using machine_runtime::MachineService;
using machine_runtime::SessionDb;

namespace {

int fail(std::string_view text) {
  vorlith_core::write_final_stderr_line(fmt::format("Native execution service stopped: {}", text));
  return 1;
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

#ifdef VORLITH_TEST_SEAMS
// Test builds only: the service ends abruptly at a named start-up step, and
// holds the reply of one named operation, so tests can reach the seams and
// races a crash or a slow service produces.
void exit_at_seam(std::string_view seam) {
  const char* at = std::getenv("VORLITH_TEST_NATIVE_EXIT_AT");
  if (at && seam == at) ::_exit(3);
}

std::string_view operation_name(const Operation& operation) {
  switch (operation.value.index()) {
    case 0: return "status";
    case 1: return "shutdown";
    case 2: return "resume";
    case 3: return "launch";
    default: return "interaction";
  }
}

void hold_reply(const Operation& operation) {
  const char* name = std::getenv("VORLITH_TEST_NATIVE_HOLD_OPERATION");
  const char* ms = std::getenv("VORLITH_TEST_NATIVE_HOLD_MS");
  if (!name || !ms || operation_name(operation) != name) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(ms, nullptr, 10)));
}
#else
void exit_at_seam(std::string_view) {}
void hold_reply(const Operation&) {}
#endif

// The profile the arguments name, or the text that ends start-up.
std::expected<profile::ProfileLayout, std::string> layout_of(const std::vector<std::string>& args) {
  if (args.size() != 3) return std::unexpected(std::string("invalid native execution bootstrap"));
  auto data_root = profile::validate_data_root(args[1]);
  if (!data_root) return std::unexpected(data_root.error().display());
  if (args[2].empty()) return profile::ProfileLayout::primary(*data_root);
  if (!profile::is_utf8(args[2])) return std::unexpected(std::string("invalid native profile identity"));
  auto isolated = profile::ProfileLayout::isolated(*data_root, args[2]);
  if (!isolated) return std::unexpected(isolated.error().display());
  return std::move(*isolated);
}

std::expected<profile::SharedRuntimeLock, std::string> take_worker_lock(const profile::ProfileLayout& layout) {
  auto relative = profile::validate_profile_relative_path("native-runtime/worker.lock");
  if (!relative) return std::unexpected(relative.error().display());
  auto directory = profile::ensure_profile_subdirectory(layout, "native-runtime");
  if (!directory) return std::unexpected(directory.error().display());
  auto lock = profile::acquire_lock_file(layout.profile_root() / *relative);
  if (!lock) {
    const auto& e = lock.error();
    bool flock_failed = e.kind == profile::ProfileError::Kind::AlreadyLocked ||
                        (e.kind == profile::ProfileError::Kind::Io && e.label == profile::labels::kAcquireRuntimeLock);
    return std::unexpected(flock_failed ? std::string("native execution owner already exists") : e.display());
  }
  return std::move(*lock);
}

// A socket a crashed service of this user left is replaced. Anything else
// at the path (a file, a directory, a link, another user's socket) sits in
// the socket's private directory, where it would keep every later start
// from binding: it is moved aside, not removed.
std::expected<void, std::string> remove_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string("native socket endpoint unavailable"));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    auto aside = set_aside_entry(path);
    if (!aside) return std::unexpected(std::string("native socket endpoint changed type or owner"));
    vorlith_core::write_stderr_line(
        fmt::format("Native execution service set aside what occupied its socket path: {}", aside->string()));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::string("stale native socket could not be removed"));
  return {};
}

// Set by SIGTERM, SIGINT or SIGHUP: the service ends in order, as after a
// shutdown, at its next look.
std::atomic<bool> g_signalled{false};

extern "C" void on_stop_signal(int) { g_signalled.store(true, std::memory_order_relaxed); }

void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// The profile directory as it was when the service started; a service whose
// profile was removed (or replaced) has nothing left to serve.
struct ProfileWatch {
  std::filesystem::path root;
  dev_t device = 0;
  ino_t inode = 0;

  static std::optional<ProfileWatch> of(const std::filesystem::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::nullopt;
    return ProfileWatch{root, st.st_dev, st.st_ino};
  }
  bool gone() const {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return st.st_dev != device || st.st_ino != inode;
  }
};

// Answers a connection the service will not serve without reading its
// request, so the host knows the request was not carried out. The reply is
// small enough for the socket's buffer: it never waits.
void refuse(vorlith_platform::UniqueFd connection, const std::string& instance) {
  auto frame = FrameDeadline::start(connection.get(), std::chrono::milliseconds(100));
  if (!frame) return;
  (void)write_reply(*frame, Reply{instance, ReplyResult::err(std::string(kRequestNotRead))});
}

// Connections that reached the listener while the service was stopping.
void refuse_waiting(int listener, const std::string& instance) {
  for (;;) {
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    refuse(vorlith_platform::UniqueFd(accepted), instance);
  }
}

void serve(ServiceClient& client) {
  auto peer = peer_identity(client.socket.get());
  if (!peer || peer->uid != ::geteuid()) return;
  auto frame = FrameDeadline::start(client.socket.get());
  if (!frame) return;
  auto read = read_request(*frame);
  if (!read || std::holds_alternative<EndOfInput>(*read)) return;
  auto& request = std::get<Request>(*read);
  if (request.instance != client.owner.instance) return;
  auto outcome = handle_operation(
      OperationContext{request.operation, *client.state, *client.exit, client.db, frame->deadline()});
  hold_reply(request.operation);
  Reply reply{client.owner.instance, outcome ? ReplyResult::ok(std::move(*outcome))
                                             : ReplyResult::err(std::move(outcome.error()))};
  (void)write_reply(*frame, reply);
}

}  // namespace

std::expected<vorlith_platform::UniqueFd, int> bind_listener(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& native = path.native();
  if (native.size() >= sizeof(address.sun_path)) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, native.data(), native.size());
  vorlith_platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno);
  return fd;
}

std::expected<MachineService, std::string> start_machine_service(const SessionDb& db,
                                                                  machine_runtime::ActorEnded ended,
                                                                  std::vector<std::string> hidden_paths) {
  return MachineService::start(db,
                               std::make_shared<const machine_runtime::NativeServerLauncher>(
                                   machine_runtime::NativeServerLauncher{db, std::move(hidden_paths)}),
                               machine_runtime::default_actor_setup(), std::move(ended));
}

void service_tick(NativeServiceState& state, std::atomic<bool>& exit) {
  auto guard = state.service.try_lock();
  if (!guard) return;
  if (guard->poisoned()) {
    exit.store(true, std::memory_order_release);
    return;
  }
  auto& service = **guard;
  if (!service.has_value() || service->has_stopped()) exit.store(true, std::memory_order_release);
}

void serve_client(ServiceClient client) {
  serve(client);
  const auto socket = client.owner.socket;
  client.socket.reset();
  // The accept loop may sit in its poll for up to a second: a connection of
  // our own wakes it to see the flag now.
  if (client.exit->load(std::memory_order_acquire)) (void)connect(socket);
}

int run_native_execution_service(const std::vector<std::string>& args) {
  auto layout = layout_of(args);
  if (!layout) return fail(layout.error());
  if (auto ensured = profile::ensure_profile_layout(*layout); !ensured) return fail(ensured.error().display());
  auto worker_lock = take_worker_lock(*layout);
  if (!worker_lock) return fail(worker_lock.error());

  auto watch = ProfileWatch::of(layout->profile_root());
  if (!watch) return fail("native profile directory unavailable");
  stop_on_signals();

  auto socket = prepare_socket_dir(layout->profile_root());
  if (!socket) return fail(socket.error());
  // Once it is bound, whatever way the service ends, it leaves no socket
  // and no directory of its own behind; always while it still holds the
  // worker lock, so that it never removes the socket of the next service.
  struct RemoveEndpoint {
    std::filesystem::path socket;
    bool own_dir;
    bool armed = false;
    void remove() {
      if (!armed) return;
      armed = false;
      ::unlink(socket.c_str());
      if (own_dir) ::rmdir(socket.parent_path().c_str());
    }
    ~RemoveEndpoint() { remove(); }
  } remove_endpoint{*socket, socket_dir_is_own(layout->profile_root(), *socket)};
  if (auto removed = remove_stale_socket(*socket); !removed) return fail(removed.error());
  auto listener = bind_listener(*socket);
  if (!listener) return fail("native execution socket could not bind");
  remove_endpoint.armed = true;
  if (!set_nonblocking(listener->get())) return fail("native listener mode unavailable");
  exit_at_seam("listen");

  auto self = vorlith_pty::process_start_identity(static_cast<std::uint32_t>(::getpid()));
  if (!self) return fail(self.error());
  if (!*self) return fail("native process identity unavailable");
  auto uuid = vorlith_core::uuid::new_v4();
  if (!uuid) return fail("native instance identity unavailable");
  auto digest = executable_sha256();
  if (!digest) return fail(digest.error());
  Owner owner{1, vorlith_core::uuid::format_hyphenated(*uuid), *digest, static_cast<std::int32_t>(::getpid()),
              (*self)->process_start, socket->string()};
  auto encoded = encode_owner(owner);
  if (!encoded) return fail("native owner record could not be encoded");
  if (auto written = write_owner(*layout, *encoded); !written) return fail(written.error());
  exit_at_seam("owner");

  auto db_path = layout->session_db_path();
  if (!db_path) return fail(db_path.error().display());
  auto opened = SessionDb::open(*db_path);
  if (!opened) return fail(opened.error().display());
  SessionDb db = std::move(*opened);
  // The accept loop's wait ends as soon as the actor has: a stop the host
  // asked of an idle service ends the process at once.
  auto actor_ended = std::make_shared<vorlith_platform::WakeSignal>();
  // A branch reads the machine as the user does, but nothing of the data
  // root: every profile's refresh token, keys, database and worktrees.
  auto data_root = vorlith_platform::canonical_path(layout->data_root().string());
  if (!data_root) return fail("native data root unavailable");
  auto service = start_machine_service(
      db, std::make_shared<const std::function<void()>>([actor_ended] { actor_ended->wake(); }), {*data_root});
  if (!service) return fail(service.error());
  auto state = std::make_shared<NativeServiceState>(std::move(*service));
  auto exit = std::make_shared<std::atomic<bool>>(false);

  std::vector<vorlith_platform::ThreadHandle> clients;
  while (!exit->load(std::memory_order_acquire)) {
    service_tick(*state, *exit);
    if (g_signalled.load(std::memory_order_relaxed) || watch->gone()) exit->store(true, std::memory_order_release);
    if (exit->load(std::memory_order_acquire)) break;
    for (std::size_t k = 0; k < clients.size();) {
      if (clients[k].finished()) {
        clients[k].join();
        if (k + 1 != clients.size()) clients[k] = std::move(clients.back());
        clients.pop_back();
      } else {
        ++k;
      }
    }
    int accepted = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      vorlith_platform::UniqueFd connection(accepted);
      // Beyond the bound the request is not read: the reply says so.
      if (clients.size() >= kMaxClients) {
        refuse(std::move(connection), owner.instance);
        continue;
      }
      auto body = std::make_shared<ServiceClient>(ServiceClient{std::move(connection), owner, state, db, exit});
      auto thread = vorlith_platform::spawn_named_thread("", [body] { serve_client(std::move(*body)); });
      // A thread that cannot start drops its client, which closes the
      // connection; the loop goes on.
      if (thread) clients.push_back(std::move(*thread));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("native execution listener failed");
    const auto waited = actor_ended->wait(listener->get(), std::chrono::milliseconds(1000));
    if (!waited.woken && !waited.ready && !waited.timed_out && errno != EINTR)
      return fail("native execution listener wait failed");
  }

  for (auto& client : clients) client.join();
  clients.clear();
  refuse_waiting(listener->get(), owner.instance);
  {
    auto guard = state->service.lock();
    if (!guard.poisoned() && guard->has_value()) {
      (*guard)->release();
      guard->reset();
    }
  }
  state.reset();
  refuse_waiting(listener->get(), owner.instance);
  listener->reset();
  remove_endpoint.remove();
  worker_lock->reset();
  return 0;
}

}  // namespace vorlith_machine::process_runtime
