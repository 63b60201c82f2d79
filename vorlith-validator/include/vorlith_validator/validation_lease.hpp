#pragma once
// What a running validate_branch job holds on to: its lease, kept alive by
// a monitor thread that renews it every second and tells every long step
// when it must stop and why; the guard that drops the snapshot's anchor ref
// unless the snapshot was recorded; and the recording of the snapshot.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_git/worktree_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_validator/types.hpp"

namespace vorlith_validator {

inline constexpr std::string_view kLeaseMonitorThreadName = "vorlith-validation-lease";
inline constexpr std::chrono::seconds kLeaseRenewalInterval{1};

class ValidationLease;
std::expected<void, std::string> join_validation_lease_monitor(ValidationLease lease);

class ValidationLease {
 public:
  // Starts the monitor of the job whose lease the caller has just renewed.
  // `db` must outlive the lease; `worker_cancel` is the backend worker's
  // cancellation flag (may be null).
  static std::expected<ValidationLease, std::string> start(const vorlith_persistence::session_db::SessionDb& db,
                                                           std::string job_id, std::string lease_owner,
                                                           CancelFlag worker_cancel);

  ValidationLease(ValidationLease&&) noexcept = default;
  ValidationLease& operator=(ValidationLease&&) = delete;
  // Ends the monitor and waits for it, however it ended.
  ~ValidationLease();

  // Fails with the reason once the lease has stopped.
  std::expected<void, std::string> ensure_active() const;
  // Set when the job must stop: the cancel condition of long steps.
  CancelFlag stop_flag() const;
  bool cancellation_requested() const;
  // The cancellation-requested flag itself, for steps that poll it.
  CancelFlag cancellation_flag() const;
  // Tells every long step to stop; the flag is never cleared again.
  void request_stop() const;
  // Records that the branch's cancellation was requested (as a renewal
  // would), which also stops the job.
  void mark_cancellation_requested() const;

  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> cancellation_requested{false};
    vorlith_core::PoisonMutex<std::optional<std::string>> failure;
    // The stop channel: set once by the lease's end, waited on by the monitor.
    std::mutex channel_mutex;
    std::condition_variable channel;
    bool sender_dropped = false;
  };

 private:
  friend std::expected<void, std::string> join_validation_lease_monitor(ValidationLease lease);
  ValidationLease(std::shared_ptr<Shared> shared, vorlith_platform::ThreadHandle monitor)
      : shared_(std::move(shared)), monitor_(std::move(monitor)) {}
  // Drops the stop sender and joins the monitor; whether it panicked.
  bool end();

  std::shared_ptr<Shared> shared_;
  vorlith_platform::ThreadHandle monitor_;
};

// Body of the monitor thread.
void renew_validation_lease_loop(const vorlith_persistence::session_db::SessionDb& db, const std::string& job_id,
                                 const std::string& lease_owner, const CancelFlag& worker_cancel,
                                 ValidationLease::Shared& shared);

// Keeps the snapshot's validation anchor only when disarmed: dropped armed
// (every failure between capture and record), it releases the anchor and
// ignores how that went.
class ValidationAnchorGuard {
 public:
  ValidationAnchorGuard(std::string git_common_dir, std::string run_id, std::string fork_id, std::int64_t attempt,
                        std::string snapshot_oid);
  ValidationAnchorGuard(ValidationAnchorGuard&& other) noexcept;
  ValidationAnchorGuard& operator=(ValidationAnchorGuard&&) = delete;
  ~ValidationAnchorGuard();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  std::string git_common_dir_;
  std::string run_id_;
  std::string fork_id_;
  std::int64_t attempt_;
  std::string snapshot_oid_;
  bool armed_ = true;
};

// Records `captured` as the job's snapshot row and returns the row read
// back; the guard is disarmed on success and released otherwise. Fails
// with the store's error text.
std::expected<vorlith_supervisor::ValidationSnapshot, std::string> store_validation_snapshot(
    const vorlith_git::CapturedSnapshot& captured, const vorlith_persistence::session_db::SessionDb& db,
    std::string_view job_id, std::string_view lease_owner, ValidationAnchorGuard guard);

}  // namespace vorlith_validator
