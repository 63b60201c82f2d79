/*
 * Keeps a validation job's lease alive from a background thread and carries the outcome back to
 * the worker. ValidationLease::start spawns the monitor, which renews at a fixed interval and
 * reports through a Shared block of atomic flags and one failure text. The worker watches the stop
 * flag, asks ensure_active for the reason, and ends with join_validation_lease_monitor, which
 * waits for the thread before it reads the outcome. The second half covers the snapshot's anchor:
 * a guard releases it on destruction unless store_validation_snapshot has recorded the snapshot
 * first.
 */
#include "vorlith_validator/validation_lease.hpp"

#include <fmt/format.h>

#include "platform/io.hpp"
#include "vorlith_supervisor/validation/validation_store.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {
namespace {

constexpr std::string_view kPanicked = "validation lease monitor panicked";
constexpr std::string_view kPoisoned = "validation lease mutex poisoned";

// Only the monitor writes the failure, once, as it ends; a monitor that
// died unwinding leaves its reason only if none was written. The reason is
// written before the stop is raised, so whoever sees the stop finds it.
void record_failure(ValidationLease::Shared& shared, std::string text) {
  auto guard = shared.failure.lock();
  // The first reason wins, so a later panic cannot hide the renewal error that came before it.
  if (!*guard) *guard = std::move(text);
}

}  // namespace

void renew_validation_lease_loop(const vorlith_persistence::session_db::SessionDb& db, const std::string& job_id,
                                 const std::string& lease_owner, const CancelFlag& worker_cancel,
                                 ValidationLease::Shared& shared) {
  for (;;) {
    {
      std::unique_lock lock(shared.channel_mutex);
      // wait_for returns the predicate's value: true once end() has set sender_dropped, which ends
      // the loop at once, and false when the interval ran out, which means a renewal is due. The
      // first renewal therefore comes one full interval after the start.
      if (shared.channel.wait_for(lock, kLeaseRenewalInterval, [&] { return shared.sender_dropped; })) return;
    }
    // Looked at before renewing, so a cancelled worker does not extend its lease again. The flag
    // is read once per interval, not the moment it is raised.
    if (worker_cancel && worker_cancel->load(std::memory_order_acquire)) {
      record_failure(shared, "validation worker was cancelled");
      shared.stop.store(true, std::memory_order_release);
      return;
    }
    test_seams::reached(test_seams::Point::LeaseRenewing, job_id);
    auto renewed = vorlith_supervisor::renew_validation_lease(db, job_id, lease_owner);
    if (!renewed) {
      record_failure(shared, "validation lease renewal failed: " + renewed.error().display());
      shared.stop.store(true, std::memory_order_release);
      return;
    }
    // A true value here is a request to cancel, not a failure. The loop goes on renewing so that
    // the job still holds its lease while it winds down.
    if (*renewed) {
      shared.cancellation_requested.store(true, std::memory_order_release);
      shared.stop.store(true, std::memory_order_release);
    }
  }
}

std::expected<ValidationLease, std::string> ValidationLease::start(
    const vorlith_persistence::session_db::SessionDb& db, std::string job_id, std::string lease_owner,
    CancelFlag worker_cancel) {
  auto shared = std::make_shared<Shared>();
  // The database is captured by reference and must outlive the monitor thread. The strings are
  // moved in, and the shared block is co-owned by the thread.
  auto body = [&db, job_id = std::move(job_id), lease_owner = std::move(lease_owner),
               worker_cancel = std::move(worker_cancel), shared] {
    renew_validation_lease_loop(db, job_id, lease_owner, worker_cancel, *shared);
  };
  // A monitor that threw can no longer keep the lease: the job is told to
  // stop rather than run on until its lease silently lapses.
  auto on_panic = [shared](std::string_view, std::string_view) {
    record_failure(*shared, std::string(kPanicked));
    shared->stop.store(true, std::memory_order_release);
  };
  auto monitor = vorlith_platform::spawn_named_thread(std::string(kLeaseMonitorThreadName), std::move(body), on_panic);
  if (!monitor)
    return std::unexpected(fmt::format("start validation lease monitor: {}",
                                       vorlith_platform::describe_os_error(monitor.error())));
  return ValidationLease(std::move(shared), std::move(*monitor));
}

// Safe to repeat: a lease whose shared block was moved away returns false, and a thread already
// joined is not joined twice. The panic state is read only after the join.
bool ValidationLease::end() {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->channel_mutex);
    // Set under the mutex the monitor waits with; otherwise the change could fall between its test
    // and its sleep, and the join would last until the interval ran out.
    shared_->sender_dropped = true;
  }
  shared_->channel.notify_all();
  if (monitor_.joinable()) monitor_.join();
  return monitor_.panicked();
}

ValidationLease::~ValidationLease() { end(); }

// A cancellation request alone leaves no failure text, so the lease still counts as active then;
// callers learn of it through cancellation_requested().
std::expected<void, std::string> ValidationLease::ensure_active() const {
  auto guard = shared_->failure.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kPoisoned));
  if (*guard) return std::unexpected(**guard);
  return {};
}

// The returned flag shares ownership of the whole Shared block, so it stays valid after the lease
// is gone.
CancelFlag ValidationLease::stop_flag() const { return CancelFlag(shared_, &shared_->stop); }

CancelFlag ValidationLease::cancellation_flag() const { return CancelFlag(shared_, &shared_->cancellation_requested); }

void ValidationLease::request_stop() const { shared_->stop.store(true, std::memory_order_release); }

void ValidationLease::mark_cancellation_requested() const {
  // Cancellation is stored before stop, so a reader that sees this stop also sees that it was a
  // cancellation.
  shared_->cancellation_requested.store(true, std::memory_order_release);
  shared_->stop.store(true, std::memory_order_release);
}

bool ValidationLease::cancellation_requested() const {
  return shared_->cancellation_requested.load(std::memory_order_acquire);
}

std::expected<void, std::string> join_validation_lease_monitor(ValidationLease lease) {
  const bool panicked = lease.end();
  // Taking the block out makes the destructor's own end() call return at once.
  auto shared = std::move(lease.shared_);
  if (panicked) return std::unexpected(std::string(kPanicked));
  auto guard = shared->failure.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kPoisoned));
  if (*guard) return std::unexpected(**guard);
  return {};
}

ValidationAnchorGuard::ValidationAnchorGuard(std::string git_common_dir, std::string run_id, std::string fork_id,
                                             std::int64_t attempt, std::string snapshot_oid)
    : git_common_dir_(std::move(git_common_dir)),
      run_id_(std::move(run_id)),
      fork_id_(std::move(fork_id)),
      attempt_(attempt),
      snapshot_oid_(std::move(snapshot_oid)) {}

// Disarms the source, so one anchor is released by one guard at most.
ValidationAnchorGuard::ValidationAnchorGuard(ValidationAnchorGuard&& other) noexcept
    : git_common_dir_(std::move(other.git_common_dir_)),
      run_id_(std::move(other.run_id_)),
      fork_id_(std::move(other.fork_id_)),
      attempt_(other.attempt_),
      snapshot_oid_(std::move(other.snapshot_oid_)),
      armed_(std::exchange(other.armed_, false)) {}

ValidationAnchorGuard::~ValidationAnchorGuard() {
  if (armed_) (void)vorlith_git::release_validation_anchor(git_common_dir_, run_id_, fork_id_, attempt_, snapshot_oid_);
}

std::expected<vorlith_supervisor::ValidationSnapshot, std::string> store_validation_snapshot(
    const vorlith_git::CapturedSnapshot& captured, const vorlith_persistence::session_db::SessionDb& db,
    std::string_view job_id, std::string_view lease_owner, ValidationAnchorGuard guard) {
  auto stored = vorlith_supervisor::store_validation_snapshot(db, job_id, lease_owner, captured.evidence,
                                                              captured.patch, captured.snapshot_oid);
  if (!stored) return std::unexpected(stored.error().display());
  // Reached only once the snapshot is stored. On the error return above the guard is still armed,
  // and its destructor releases the anchor.
  guard.disarm();
  return std::move(*stored);
}

}  // namespace vorlith_validator
