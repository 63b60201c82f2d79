#pragma once
// The supervisor wake turn: a turn of a supervised run's parent agent
// without a user message and without tools. It proves the caller still
// holds the wake job's lease, gathers the run's new events and branch
// snapshots, asks the parent's model for one structured decision (with one
// chance to correct a rejected one) while a keeper renews the lease, and
// records the result, the parent chat's new turn and the accepted actions
// in one transaction. A repeated wake of the same job returns the recorded
// result without asking the model again.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/supervisor_decision.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::chat {

inline constexpr std::string_view kInvalidWakePrefix = "invalid_wake: ";
inline constexpr std::string_view kWakeLeaseLostPrefix = "wake_lease_lost: ";
inline constexpr std::string_view kTrustedEventHeader = "[TRUSTED VORLITH SUPERVISOR EVENT]";

struct WakeArgs {
  std::string job_id;
  std::string lease_owner;
  vorlith_core::types::AgentApiConfig config;
  // The canvas as the front end saw it when it asked. The wake decides on
  // the run's stored evidence and the parent's transcript alone, so nothing
  // of the snapshot reaches the decision call.
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  // The front end sees a CLI trust or sign-in prompt in a branch terminal
  // before the branch's machine attempt exists.
  bool startup_pending_input = false;
  // Set by whoever stops the command (its deadline, the host's stop): the
  // model call is abandoned and nothing of the wake is recorded, so a retry
  // asks again. None runs the wake to its end.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct WakeOutcome {
  // 32 lower-case hex digits.
  std::string session_id;
  std::string workspace_path;
  // Absent when the wake stayed silent.
  std::optional<std::int64_t> assistant_seq;
  std::string report;

  bool operator==(const WakeOutcome&) const = default;
};

// How often the keeper renews the lease while the model thinks.
inline constexpr std::chrono::milliseconds kWakeRenewInterval{20'000};

// The keeper's signals: the wake sets `stop`; the keeper sets `lease_lost`
// (and the model call's cancel flag) when a renewal fails, and the model
// call's cancel flag once the command's own (`command_cancel`) is set.
struct WakeLeaseSignals {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::atomic<bool> lease_lost{false};
  std::atomic<bool> cancel{false};
  std::shared_ptr<const std::atomic<bool>> command_cancel;
};

// The wake's answer when its command was stopped before it recorded
// anything; the job is left to its lease.
inline constexpr std::string_view kWakeCancelled = "supervisor wake cancelled";

// Renews the lease every `interval` until stopped; the first tick is the
// start itself and renews nothing. While the model call runs it also looks
// at the command's cancel flag as often as a turn's waits do. Runs on the
// calling thread.
void wake_lease_keeper(const vorlith_persistence::session_db::SessionDb& db, std::string job_id,
                       std::string lease_owner, WakeLeaseSignals& signals,
                       std::chrono::milliseconds interval = kWakeRenewInterval);

// What a wake records once its decision is accepted: the decision for the
// parent session (32 hex digits) and the trusted event text the model was
// given, which becomes the turn's user message.
struct WakeRecord {
  std::string job_id;
  std::string lease_owner;
  std::string parent_session_id;
  std::string workspace_path;
  vorlith_core::types::SupervisorWakeDecision decision;
  std::string trusted_event_text;
};

// The wake's last step, in one BEGIN IMMEDIATE transaction: a result the
// job already has is returned as it stands; otherwise the bounds, the
// actions, the lease and the job's evidence are checked again and the
// result, the parent's turn with its two messages and the actions' effects
// are written, all or nothing. Errors begin with "wake_lease_lost: ".
std::expected<WakeOutcome, std::string> record_wake(const vorlith_persistence::session_db::SessionDb& db,
                                                    const WakeRecord& record);

// A wake that ended without an answer: the code its caller decides on,
// the text beside it.
struct WakeError {
  enum class Code {
    // The job cannot be woken as it stands ("invalid_wake: "): its caller
    // fails it.
    InvalidWake,
    // Anything else leaves the job to its lease.
    Other,
  };
  Code code = Code::Other;
  std::string message;

  const std::string& display() const { return message; }
};

// The wake on the process's session database. Error texts begin with
// "invalid_wake: ", "wake_lease_lost: " or "invalid_decision: ", or are a
// provider error's display text, "supervisor wake cancelled" or "session
// db not available". Blocks until the wake ends.
std::expected<WakeOutcome, WakeError> run_supervisor_wake(const WakeArgs& args,
                                                          std::chrono::milliseconds renew_interval =
                                                              kWakeRenewInterval);

}  // namespace vorlith_agent::chat
