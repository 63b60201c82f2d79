#pragma once
// From a bound thread to its running first turn: a worker on the blocking
// pool proves the dispatch may still start (and, for a Flow stage, that
// its checkout still holds exactly the reserved inputs, under the
// repository lock), then journals the dispatch of the first turn; the
// dispatch's task sends the turn and journals its acknowledgement, falling
// back on the thread's receipt when the start's answer was lost.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"

namespace vorlith_git {
class GitSupervision;
}

namespace vorlith_machine::machine_runtime {

// Shared by the dispatch's task and its verification worker: set (release
// store) once the task no longer waits for the worker, read with acquire.
using ReleaseFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kHostStoppedBeforeFirstTurnText = "Host stopped before first turn dispatch";
inline constexpr std::string_view kWorkerFailedPrefix = "Flow verification worker failed: ";

// The first-turn journal step: the launch must still be the generation's,
// waiting in thread_ready with no cancellation pending, authorised by its
// run, its Flow checkout unchanged and (for a Flow stage) its lease held;
// then phase turn_starting and machine_turn_dispatch_started, in one
// transaction. The launch as read after the update.
std::expected<machine_attempts::MachineAttempt, std::string> dispatch_first_turn(
    const ReleaseFlag& release, const HostStopWatcher& host_stop, const machine_attempts::SessionDb& db,
    std::string_view dispatch_id, std::string_view host_generation,
    const std::optional<vorlith_supervisor::FlowInputCheckout>& checkout);

// Runs the verification worker on `pool` and waits for it; the flag is
// released however the wait ends (the worker's late result is dropped).
boost::asio::awaitable<std::expected<machine_attempts::MachineAttempt, std::string>> await_flow_verification(
    BlockingPool& pool, const machine_attempts::SessionDb& db, std::string dispatch_id, std::string host_generation,
    const HostStopWatcher& host_stop);

// Sends the launch prompt as the thread's first turn and journals its
// acknowledgement (a failed start settled by the thread's receipt); the
// turn the server acknowledged.
boost::asio::awaitable<std::expected<vorlith_codex::app_server::TurnSnapshot, std::string>> start_first_turn(
    const machine_attempts::SessionDb& db, std::string host_generation, std::string dispatch_id,
    vorlith_codex::app_server::CodexController& controller, std::string thread_id,
    machine_attempts::MachineAttempt launch);

namespace flow_inputs {

inline constexpr std::string_view kUnstartedTurnText = "Flow file verification requires an unstarted native turn";
inline constexpr std::string_view kSourceIdentityText = "Flow input checkout lost its source identity";
inline constexpr std::string_view kSourceChangedText = "Flow source changed before dispatch";
inline constexpr std::string_view kCheckoutIdentityText = "Flow checkout identity changed before dispatch";
inline constexpr std::string_view kCheckoutPathText = "Flow checkout path changed before dispatch";
inline constexpr std::string_view kPrefixNotFoundText = "prefix not found";
inline constexpr std::string_view kInputCommitText = "Flow input commit no longer matches its recorded version";
inline constexpr std::string_view kRetainedTreeText = "retained Flow input tree is unavailable";
inline constexpr std::string_view kBaselineText = "Flow comparison baseline is unavailable";
inline constexpr std::chrono::seconds kVerificationTimeout{120};
inline constexpr std::chrono::milliseconds kCancellationCheckInterval{100};

// What the cancel test of one worker reads.
struct VerificationState {
  std::string dispatch_id;
  std::string host_generation;
  const machine_attempts::SessionDb* db = nullptr;
  HostStopWatcher host_stop;
  ReleaseFlag release;
  std::chrono::steady_clock::time_point last_check;
};

// Cancelled once the task let go, the host stops, or (asked of the
// journal at most every 100 ms) a cancellation waits for the dispatch.
bool verification_cancelled(VerificationState& state);

// The worker's body, run to its end on a thread of the blocking pool. It
// owns its handle on the database and its watcher: a task that stopped
// waiting may be long gone when it ends.
std::expected<machine_attempts::MachineAttempt, std::string> verify_flow_files(std::string dispatch_id,
                                                                               std::string host_generation,
                                                                               machine_attempts::SessionDb db,
                                                                               HostStopWatcher host_stop,
                                                                               ReleaseFlag release);

}  // namespace flow_inputs

namespace flow_checkout {

// The Flow input commit of each tree on `base_oid`, in order, computed
// without writing; the first failure's text.
std::expected<std::vector<std::string>, std::string> input_commit_ids(std::string_view git_dir,
                                                                      std::string_view base_oid,
                                                                      std::span<const std::string> trees,
                                                                      const vorlith_git::GitSupervision& supervision);

}  // namespace flow_checkout

}  // namespace vorlith_machine::machine_runtime
