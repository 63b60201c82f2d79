#include "vorlith_build/seams.hpp"
#include "vorlith_companion/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "server_run.hpp"
#include "vorlith_companion/tls_identity.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/sync.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_companion::server {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace log = vorlith_core::log;

namespace {

CompanionTimers& timers_slot() {
  static CompanionTimers timers;
  return timers;
}

CompanionLimits& limits_slot() {
  static CompanionLimits limits;
  return limits;
}

void crash_point([[maybe_unused]] std::string_view point) {
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point(point);
#endif
}

std::string errno_text(int error) { return vorlith_platform::describe_os_error(std::error_code(error, std::system_category())); }

struct IdentityMutexState {};
vorlith_core::PoisonMutex<IdentityMutexState>& identity_mutex() {
  static vorlith_core::PoisonMutex<IdentityMutexState> mutex;
  return mutex;
}

// Reads the identity, creating it on first use, under the process-wide
// identity mutex and an flock on the lock file (which orders other host
// processes on the same profile). Both files are opened relative to the
// directory and never through a link.
std::expected<tls_identity::CompanionTlsIdentity, std::string> obtain_identity(const std::filesystem::path& dir) {
  namespace ti = tls_identity;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create Companion profile directory: " + vorlith_platform::describe_os_error(ec));

  auto guard = identity_mutex().lock();
  if (guard.poisoned()) return std::unexpected(std::string("Companion TLS identity lock poisoned"));

  vorlith_platform::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected("Failed to open Companion TLS identity lock: " + errno_text(errno));
  const std::string lock_name(ti::kIdentityLockFileName);
  vorlith_platform::UniqueFd lock(
      ::openat(directory.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected("Failed to open Companion TLS identity lock: " + errno_text(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected("Failed to lock Companion TLS identity: " + errno_text(errno));
  }

  const std::string identity_name(ti::kIdentityFileName);
  vorlith_platform::UniqueFd file(
      ::openat(directory.get(), identity_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno != ENOENT) return std::unexpected("Failed to read Companion TLS identity: " + errno_text(errno));
    auto text = ti::generate_companion_tls_identity();
    if (!text) return std::unexpected(text.error());
    crash_point("companion_server.identity_generated");
    if (auto installed = ti::install_companion_tls_identity(dir / identity_name, *text); !installed)
      return std::unexpected(installed.error());
    crash_point("companion_server.identity_installed");
    return ti::load_companion_tls_identity(*text);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected("Failed to read Companion TLS identity: " + errno_text(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected("Failed to read Companion TLS identity: " + errno_text(EINVAL));
  if (::fchmod(file.get(), 0600) != 0)
    return std::unexpected("Failed to secure Companion TLS identity: " + errno_text(errno));
  std::string bytes;
  char chunk[8192];
  for (;;) {
    auto n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed to read Companion TLS identity: " + errno_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  crash_point("companion_server.identity_installed");
  return ti::load_companion_tls_identity(bytes);
}

// The first port of the range that binds and listens on 0.0.0.0.
std::optional<vorlith_platform::UniqueFd> bind_first_free(std::uint16_t first, std::uint16_t last) {
  for (std::uint32_t port = first; port <= last; ++port) {
    vorlith_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    if (::listen(fd.get(), 128) != 0) continue;
    return fd;
  }
  return std::nullopt;
}

// Everything the server thread receives.
struct ThreadInput {
  int listener = -1;
  std::shared_ptr<detail::RunContext> run;
  std::promise<std::optional<std::string>> ready;
};

std::string peer_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::string system_hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

CompanionTimers companion_timers() { return timers_slot(); }
CompanionLimits companion_limits() { return limits_slot(); }
#ifdef VORLITH_TEST_SEAMS
namespace {
std::atomic<bool> g_fail_adoption{false};
}
void test_seams::set_companion_timers(CompanionTimers timers) { timers_slot() = timers; }
void test_seams::set_companion_limits(CompanionLimits limits) { limits_slot() = limits; }
void test_seams::fail_next_listener_adoption() { g_fail_adoption = true; }
#endif

namespace detail {

void RunShared::publish(std::string text) {
  {
    std::lock_guard lock(ring_mutex);
    texts.push_back(std::make_shared<const std::string>(std::move(text)));
    if (texts.size() > kBroadcastSlots) texts.pop_front();
    ++next_seq;
  }
  wake_all();
}

bool AddressLedger::matters(const AddressRecord& record, Clock::time_point now) const {
  return record.unauthenticated > 0 || record.pairing || !record.pairing_requests.empty() ||
         now < record.locked_until || (record.failures > 0 && now - record.last_failure < limits_.lockout);
}

void AddressLedger::forget_old_requests(AddressRecord& record, Clock::time_point now) const {
  while (!record.pairing_requests.empty() && now - record.pairing_requests.front() >= limits_.pairing_request_window)
    record.pairing_requests.pop_front();
}

void AddressLedger::settle(const std::string& address) {
  auto found = records_.find(address);
  if (found == records_.end()) return;
  const auto now = Clock::now();
  forget_old_requests(found->second, now);
  if (!matters(found->second, now)) records_.erase(found);
}

void AddressLedger::sweep() {
  // Each accepted connection may add a record; sweeping only past a few
  // hundred keeps the work per connection small.
  if (records_.size() < 256) return;
  const auto now = Clock::now();
  for (auto it = records_.begin(); it != records_.end();) {
    forget_old_requests(it->second, now);
    it = matters(it->second, now) ? std::next(it) : records_.erase(it);
  }
}

bool AddressLedger::locked(const std::string& address) {
  auto found = records_.find(address);
  return found != records_.end() && Clock::now() < found->second.locked_until;
}

void AddressLedger::failed(const std::string& address) {
  auto& record = records_[address];
  const auto now = Clock::now();
  if (now < record.locked_until) return;
  // Failures spread out further than a lockout apart are not a run of
  // guesses.
  if (record.failures > 0 && now - record.last_failure >= limits_.lockout) record.failures = 0;
  record.last_failure = now;
  if (++record.failures >= limits_.failures_before_lockout) {
    record.failures = 0;
    record.locked_until = now + limits_.lockout;
  }
}

void AddressLedger::succeeded(const std::string& address) {
  auto found = records_.find(address);
  if (found != records_.end()) found->second.failures = 0;
}

bool AddressLedger::may_pair(const std::string& address) {
  auto& record = records_[address];
  forget_old_requests(record, Clock::now());
  return !record.pairing &&
         record.pairing_requests.size() < static_cast<std::size_t>(std::max(limits_.pairing_requests_per_address, 0));
}

void AddressLedger::pairing_raised(const std::string& address) {
  records_[address].pairing_requests.push_back(Clock::now());
}

bool bytes_waiting(int fd) {
  if (fd < 0) return false;
  pollfd peer{fd, POLLIN, 0};
  return ::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool make_room_for(RunContext& run, const std::string& address) {
  const auto held = [&](const Unadmitted& entry) { return run.addresses.at(entry.address).unauthenticated; };
  // Taking the place of a connection from an address that holds no more
  // than `address` then would is no fairer than turning this one away.
  const int need = run.addresses.at(address).unauthenticated + 1;
  const auto goes_before = [&](const Unadmitted& a, const Unadmitted& b) {
    if (a.spoken != b.spoken) return !a.spoken;
    if (held(a) != held(b)) return held(a) > held(b);
    return a.last_step < b.last_step;
  };
  const auto now = Unadmitted::Clock::now();
  for (;;) {
    auto victim = run.unadmitted.end();
    // By order of arrival, so that of equals the oldest goes.
    for (auto it = run.unadmitted.begin(); it != run.unadmitted.end(); ++it) {
      if (it->second->pairing || held(*it->second) < need) continue;
      if (victim == run.unadmitted.end() || goes_before(*it->second, *victim->second)) victim = it;
    }
    if (victim == run.unadmitted.end()) return false;
    auto entry = victim->second;
    // Its first bytes may have come while its connection waited its turn
    // on the run's thread.
    if (!entry->spoken && bytes_waiting(entry->quiet_fd)) {
      entry->spoken = true;
      entry->quiet_fd = -1;
      entry->last_step = now;
      continue;
    }
    run.unadmitted.erase(victim);
    entry->evicted = true;
    UnauthenticatedHold::give_back(run, *entry);
    log::warn(kLogTarget, "companion: connection cap reached, dropping {}", entry->peer);
    if (entry->close) entry->close();
    return true;
  }
}

void RunShared::wake_all() {
  std::lock_guard lock(executor_mutex);
  if (!executor) return;
  asio::post(*executor, [self = shared_from_this()] {
    for (auto* timer : self->waiters) timer->cancel();
  });
}

}  // namespace detail

std::uint64_t CompanionServerHandle::client_count() const { return shared ? shared->client_count.load() : 0; }

std::string companion_device_name(const std::filesystem::path& machine_info, std::string_view hostname) {
  auto trim = [](std::string_view text) {
    const char* space = " \t\r\n\f\v";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return std::string();
    return std::string(text.substr(begin, text.find_last_not_of(space) - begin + 1));
  };
  std::ifstream in(machine_info);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    if (!view.starts_with("PRETTY_HOSTNAME=")) continue;
    view.remove_prefix(16);
    if (view.size() >= 2 && (view.front() == '"' || view.front() == '\'') && view.back() == view.front())
      view = view.substr(1, view.size() - 2);
    if (auto name = trim(view); !name.empty()) return name;
  }
  if (auto name = trim(hostname); !name.empty()) return name;
  return "Mac";
}

namespace {

// Ends the accept loop's wait once the run is stopped: woken with every
// other waiter of the run and at least every 400 ms, it cancels the pending
// accept when it sees the stop. The accept itself never races a timer: a
// race would leave each accept waiting for the loser's cancellation to come
// round the runtime's queue, behind every connection's work, and an accept
// that lost would drop its connection.
asio::awaitable<void> watch_for_stop(tcp::acceptor& acceptor, std::shared_ptr<detail::RunContext> run) {
  auto& shared = *run->shared;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  detail::WaiterRegistration registration(shared, tick);
  while (!shared.stopped.load() && !shared.stop_signal.load()) {
    tick.expires_after(std::chrono::milliseconds(400));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  acceptor.cancel(ignored);
}

asio::awaitable<void> companion_accept_loop(tcp::acceptor& acceptor, std::shared_ptr<detail::RunContext> run) {
  auto& shared = *run->shared;
  auto executor = co_await asio::this_coro::executor;
  // The watcher's first step runs here, before the first accept: a stop it
  // saw then cancelled nothing, so the loop looks before every accept.
  asio::co_spawn(executor, watch_for_stop(acceptor, run), asio::detached);
  while (!shared.stopped.load() && !shared.stop_signal.load()) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (shared.stopped.load() || shared.stop_signal.load()) break;
    if (error) continue;
    boost::system::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    std::string peer_name = peer_error ? std::string("unknown") : peer_text(peer);
    std::string address = peer_error ? std::string("unknown") : peer.address().to_string();
    run->addresses.sweep();
    // No room for another phone, or none left in this address's share of
    // the connections that have not authenticated yet; a full pool of
    // those makes room by closing another address's oldest.
    if (run->sessions_free <= 0 ||
        run->addresses.at(address).unauthenticated >= run->limits.unauthenticated_per_address ||
        (run->unauthenticated_free <= 0 && !detail::make_room_for(*run, address))) {
      log::warn(kLogTarget, "companion: connection cap reached, dropping {}", peer_name);
      socket.close(peer_error);
      run->addresses.settle(address);
      continue;
    }
    log::info(kLogTarget, "companion: connection attempt from {}", peer_name);
    // The upgrade's answer and the hello go out back to back; held for the
    // first one's acknowledgement, which a phone may delay by up to 40 ms,
    // the hello would wait that long.
    socket.set_option(tcp::no_delay(true), peer_error);
    const int fd = socket.native_handle();
    asio::co_spawn(executor,
                   detail::companion_connection(
                       std::move(socket), detail::UnauthenticatedHold(*run, std::move(address), peer_name, fd), run),
                   asio::detached);
  }
  shared.client_count.store(0);
  run->events->emit("companion-clients", std::string("0"));
}

void run_companion_runtime(std::shared_ptr<ThreadInput> input) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    std::string text = std::string("companion: failed to build runtime: ") + e.what();
    log::error(kLogTarget, "{}", text);
    input->ready.set_value(text);
    return;
  }
  std::optional<tcp::acceptor> acceptor;
  try {
    acceptor.emplace(*runtime, tcp::v4(), input->listener);
  } catch (const std::exception& e) {
    std::string text = std::string("companion: failed to adopt listener: ") + e.what();
    log::error(kLogTarget, "{}", text);
    input->ready.set_value(text);
    return;
  }
  auto run = input->run;
  run->device_name = companion_device_name("/etc/machine-info", system_hostname());
  {
    std::lock_guard lock(run->shared->executor_mutex);
    run->shared->executor = runtime->get_executor();
  }
  input->ready.set_value(std::nullopt);
  bool loop_done = false;
  asio::co_spawn(*runtime, companion_accept_loop(*acceptor, run), [&](std::exception_ptr) {
    loop_done = true;
    runtime->stop();
  });
  runtime->run();
  (void)loop_done;
  {
    std::lock_guard lock(run->shared->executor_mutex);
    run->shared->executor.reset();
  }
  acceptor.reset();
  // Connections still alive go with the runtime: their sockets close
  // without a frame.
  runtime.reset();
}

}  // namespace

std::expected<CompanionRunSummary, std::string> start_companion_server(CompanionServiceState& state,
                                                                       const CompanionServerConfig& config,
                                                                       vorlith_core::SharedEventSink events) {
  if (state.server)
    return CompanionRunSummary{true, state.server->port, state.server->client_count(), state.server->run_id};
  if (!state.profile_path) return std::unexpected(std::string("Companion profile is not configured"));
  auto identity = obtain_identity(*state.profile_path);
  if (!identity) return std::unexpected(identity.error());

  auto listener = bind_first_free(config.first_port, config.last_port);
  if (!listener)
    return std::unexpected("No free port in " + std::to_string(config.first_port) + ".." + std::to_string(config.last_port));
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0)
    return std::unexpected("Failed to read Companion listener address: " + errno_text(errno));
  const std::uint16_t port = ntohs(bound.sin_port);
  int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected("Failed to set nonblocking: " + errno_text(errno));

  auto shared = std::make_shared<detail::RunShared>();
  // The Asio context takes a reference of its own to the shared server
  // configuration.
  SSL_CTX_up_ref(identity->server_context.get());
  auto run = std::make_shared<detail::RunContext>(detail::RunContext{
      shared, asio::ssl::context(identity->server_context.get()), config.token, std::string(), events,
      state.pairing_requests, state.pairing_wait, state.run_counter + 1, state.profile_path, state.profile_identity,
      companion_timers(), companion_limits()});

  auto input = std::make_shared<ThreadInput>();
  input->listener = listener->get();
#ifdef VORLITH_TEST_SEAMS
  if (g_fail_adoption.exchange(false)) input->listener = -1;
#endif
  input->run = run;
  auto ready = input->ready.get_future();
  auto thread = vorlith_platform::spawn_named_thread(std::string(), [input] { run_companion_runtime(input); });
  if (!thread) return std::unexpected("companion: failed to build runtime: " + vorlith_platform::describe_os_error(thread.error()));
  input.reset();
  if (auto failure = ready.get()) {
    thread->join();
    return std::unexpected(*failure);
  }
  // The run's acceptor owns the listener now.
  (void)listener->release();

  const std::uint64_t run_id = ++state.run_counter;
  log::info(kLogTarget, "companion: listening on 0.0.0.0:{}", port);
  events->emit("companion-run", std::to_string(run_id));
  state.server = CompanionServerHandle{identity->certificate_der, identity->pin, shared, run_id, port, std::move(*thread)};
  state.run_active->store(true, std::memory_order_release);
  return CompanionRunSummary{true, port, 0, run_id};
}

void stop_companion_server(CompanionServiceState& state, std::optional<std::uint64_t> run_id) {
  if (!state.server) return;
  if (run_id && state.server->run_id != *run_id) return;
  auto handle = std::move(*state.server);
  state.server.reset();
  state.run_active->store(false, std::memory_order_release);
  state.pairing_requests->clear();
  handle.shared->stopped.store(true);
  handle.shared->stop_signal.store(true);
  handle.shared->wake_all();
  if (handle.thread.joinable()) handle.thread.join();
  log::info(kLogTarget, "companion: stopped");
}

void broadcast_companion_state(CompanionServiceState& state, std::string text) {
  if (!state.server) return;
  auto& shared = *state.server->shared;
  std::lock_guard lock(shared.snapshot_mutex);
  shared.latest_snapshot = text;
  shared.publish(std::move(text));
}

void send_companion_message(CompanionServiceState& state, std::string text) {
  if (!state.server) return;
  state.server->shared->publish(std::move(text));
}

std::string companion_auth_response(std::string_view nonce, std::string_view token) {
  std::string joined;
  joined.reserve(nonce.size() + token.size());
  joined.append(nonce).append(token);
  auto digest = vorlith_core::sha256_hex(joined);
  OPENSSL_cleanse(joined.data(), joined.size());
  return digest;
}

}  // namespace vorlith_companion::server
