#pragma once
// What a run of the companion server shares between the host (start, stop,
// broadcast), its server thread and its connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vorlith_companion/server.hpp"

namespace vorlith_companion::server::detail {

inline constexpr std::size_t kBroadcastSlots = 64;
inline constexpr std::size_t kMaxMessageBytes = 131072;

// The run's shared objects. The waiter set is touched only on the run's
// thread; everything else carries its own synchronisation.
struct RunShared : std::enable_shared_from_this<RunShared> {
  std::atomic<bool> stopped{false};
  std::atomic<bool> stop_signal{false};
  std::atomic<std::uint64_t> client_count{0};

  // Taken before ring_mutex, so a snapshot and its place in the broadcast
  // change together.
  std::mutex snapshot_mutex;
  std::optional<std::string> latest_snapshot;

  // The broadcast: the last 64 texts, numbered; text `next_seq - 1` is the
  // newest and `next_seq - texts.size()` the oldest still held.
  std::mutex ring_mutex;
  std::deque<std::shared_ptr<const std::string>> texts;
  std::uint64_t next_seq = 0;

  // The run's executor while its runtime lives; wake-ups are posted to it.
  std::mutex executor_mutex;
  std::optional<boost::asio::any_io_executor> executor;
  std::set<boost::asio::steady_timer*> waiters;

  // Keeps `text` for every receiver and wakes them.
  void publish(std::string text);
  // Wakes everything waiting on the run's thread: the accept loop and every
  // connection, which then look at what changed.
  void wake_all();
  std::uint64_t first_held_seq_locked() const { return next_seq - texts.size(); }
};

// Registers a timer whose cancellation wakes its owner; on the run's thread.
class WaiterRegistration {
 public:
  WaiterRegistration(RunShared& shared, boost::asio::steady_timer& timer) : shared_(shared), timer_(&timer) {
    shared_.waiters.insert(timer_);
  }
  ~WaiterRegistration() { shared_.waiters.erase(timer_); }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  RunShared& shared_;
  boost::asio::steady_timer* timer_;
};

// What one peer address holds and has done during a run.
struct AddressRecord {
  using Clock = std::chrono::steady_clock;
  int unauthenticated = 0;
  bool pairing = false;
  // When its recent pairing requests were raised, oldest first.
  std::deque<Clock::time_point> pairing_requests;
  // Refused answers to the challenge since the last lockout or success.
  int failures = 0;
  Clock::time_point last_failure{};
  Clock::time_point locked_until{};
};

// Every address's record, touched only on the run's thread. A record is
// kept while it holds a connection, a pairing or a memory that still
// matters; the rest are swept once there are many.
class AddressLedger {
 public:
  using Clock = AddressRecord::Clock;
  explicit AddressLedger(CompanionLimits limits) : limits_(limits) {}

  AddressRecord& at(const std::string& address) { return records_[address]; }
  // Drops the record of `address` once it no longer matters.
  void settle(const std::string& address);
  // Drops every record that no longer matters, when there are many.
  void sweep();

  // Whether an answer to the challenge from `address` is refused unread.
  bool locked(const std::string& address);
  // A refused answer; enough of them in a row lock the address out.
  void failed(const std::string& address);
  void succeeded(const std::string& address);

  // Whether a pairing request from `address` may be raised now: none of
  // its own is pending and it has not asked too often lately.
  bool may_pair(const std::string& address);
  void pairing_raised(const std::string& address);

 private:
  bool matters(const AddressRecord& record, Clock::time_point now) const;
  void forget_old_requests(AddressRecord& record, Clock::time_point now) const;

  CompanionLimits limits_;
  std::unordered_map<std::string, AddressRecord> records_;
};

// A connection not yet admitted, as the pool sees it.
struct Unadmitted {
  using Clock = std::chrono::steady_clock;
  std::string address;
  // "address:port", as the log names it.
  std::string peer;
  // Waiting for a pairing decision.
  bool pairing = false;
  // Its place was taken away; its connection ends.
  bool evicted = false;
  // Whether its peer has sent anything yet, and when it last took a step
  // of its login: its first bytes, the end of TLS, the upgrade. Its
  // arrival counts as the first step.
  bool spoken = false;
  Clock::time_point last_step = Clock::now();
  // Its socket while nothing has been seen of the peer, so that room-making
  // can look for first bytes its connection has not yet looked at; -1 once
  // the connection has looked.
  int quiet_fd = -1;
  // Closes its socket, once its connection has one.
  std::function<void()> close;
};

// Whether bytes (or the end of the stream) wait unread on `fd`.
bool bytes_waiting(int fd);

// What every connection of a run receives from the accept loop.
struct RunContext {
  std::shared_ptr<RunShared> shared;
  boost::asio::ssl::context tls;
  std::string token;
  std::string device_name;
  vorlith_core::SharedEventSink events;
  std::shared_ptr<pairing_requests::PairingRequests> pairing_requests;
  std::chrono::milliseconds pairing_wait;
  std::uint64_t run_id = 0;
  std::optional<std::filesystem::path> profile_dir;
  private_files::ExpectedIdentity profile_identity;
  CompanionTimers timers;
  CompanionLimits limits;
  // Counted on the run's thread: places left for admitted phones and for
  // connections not yet admitted.
  int sessions_free = limits.connections;
  int unauthenticated_free = limits.unauthenticated;
  AddressLedger addresses{limits};
  // The connections not yet admitted, by order of arrival.
  std::map<std::uint64_t, std::shared_ptr<Unadmitted>> unadmitted{};
  std::uint64_t next_unadmitted = 0;
  // The connection ids of the pairing waits, oldest first.
  std::deque<std::string> pairing_waits{};
};

// Makes room in a full pool of connections not yet admitted for one more
// from `address`, closing one of an address that holds more than `address`
// would; false when there is none, and nothing was closed. Of those, the
// one to go has made the least of its login: first the connections whose
// peer has sent nothing, then those of the addresses that hold the most,
// then the one that has gone longest without a step. A phone takes its
// steps a round trip apart, while a connection held open to take a place
// soon stops taking any; so a phone that has begun its login keeps its
// place while any connection that has sent nothing is left, and otherwise
// until every other place is held by a connection that stepped more
// recently than it did. Pairing waits are never closed here; they have
// their own rule.
bool make_room_for(RunContext& run, const std::string& address);

// A permit: returned when its holder ends.
class Permit {
 public:
  explicit Permit(int& free) : free_(&free) { --*free_; }
  Permit(Permit&& other) noexcept : free_(std::exchange(other.free_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (free_) ++*free_;
  }

 private:
  int* free_;
};

// A connection's place among those not yet authenticated: in the run's
// pool and in its address's share. Given up at admission or at the end,
// or taken away when a newer connection needs the room.
class UnauthenticatedHold {
 public:
  // `fd` is the connection's socket, for room-making to look at until the
  // connection has seen the peer's first bytes.
  UnauthenticatedHold(RunContext& run, std::string address, std::string peer, int fd)
      : run_(&run), id_(run.next_unadmitted++), entry_(std::make_shared<Unadmitted>()) {
    entry_->address = std::move(address);
    entry_->peer = std::move(peer);
    entry_->quiet_fd = fd;
    run_->unadmitted.emplace(id_, entry_);
    --run_->unauthenticated_free;
    ++run_->addresses.at(entry_->address).unauthenticated;
  }
  UnauthenticatedHold(UnauthenticatedHold&& other) noexcept
      : run_(std::exchange(other.run_, nullptr)), id_(other.id_), entry_(std::move(other.entry_)) {}
  UnauthenticatedHold& operator=(UnauthenticatedHold&&) = delete;
  ~UnauthenticatedHold() { release(); }

  const std::string& address() const { return entry_->address; }
  const std::string& peer() const { return entry_->peer; }
  bool evicted() const { return entry_->evicted; }
  // How to end the connection when its place is taken away.
  void on_evict(std::function<void()> close) { entry_->close = std::move(close); }
  // A pairing wait keeps its place until it ends.
  void pairing() { entry_->pairing = true; }
  // The peer took a step of its login: its first bytes came (or the wait
  // for them ended with the connection), TLS ended, the upgrade came.
  void stepped() {
    entry_->spoken = true;
    entry_->quiet_fd = -1;
    entry_->last_step = Unadmitted::Clock::now();
  }
  void release() {
    if (!run_) return;
    if (!entry_->evicted) {
      run_->unadmitted.erase(id_);
      give_back(*run_, *entry_);
    }
    run_ = nullptr;
  }
  // Returns the place of `entry` to the pool and to its address.
  static void give_back(RunContext& run, const Unadmitted& entry) {
    ++run.unauthenticated_free;
    --run.addresses.at(entry.address).unauthenticated;
    run.addresses.settle(entry.address);
  }

 private:
  RunContext* run_;
  std::uint64_t id_;
  std::shared_ptr<Unadmitted> entry_;
};

boost::asio::awaitable<void> companion_connection(boost::asio::ip::tcp::socket stream, UnauthenticatedHold hold,
                                                  std::shared_ptr<RunContext> run);

// Lowers the client count by one (never below 0), raises
// "companion-clients" and logs the disconnect.
void emit_companion_clients(RunShared& shared, vorlith_core::EventSink& events);

}  // namespace vorlith_companion::server::detail
