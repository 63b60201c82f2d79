#pragma once
// A check runs as the leader of its own session and process group, so the
// check's process id names everything it started. After the check the
// group must be gone and the leader reaped, within fixed bounds; a group
// that outlasts them is handed to one process-wide reaper thread, which
// owns it from then on.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "vorlith_validator/pids_cgroup.hpp"

namespace vorlith_validator {

// The leader of a check's group: its process (with the descriptors of its
// standard streams that are still held) and its raw wait status once
// collected. Whoever holds it owns the leader's reaping.
struct ValidatorChild {
  vorlith_platform::ChildProcess process;
  std::optional<int> wait_status;
  // The check's pids control group, removed once the group is gone.
  std::optional<PidsCgroup> cgroup;
};

// The most ids a snapshot holds.
inline constexpr std::size_t kMaxGroupSnapshotIds = 262144;

// The members of group `group` as the kernel lists them (exited members
// that are not reaped yet included).
std::expected<std::vector<pid_t>, std::string> snapshot_validator_group(pid_t group);

// Sent, or the group no longer exists. "invalid validator process group"
// for an id of 0 or less.
std::expected<void, std::string> signal_validator_group(pid_t group, int signal);

// SIGTERM, then SIGKILL, 2 s each, polled every 20 ms; succeeds once only
// the leader (or nothing) is left. With `leader` given, whether the leader
// has exited is learned from it; without, from getsid.
std::expected<void, std::string> kill_validator_group(pid_t group, bool leader_exited,
                                                      ValidatorChild* leader = nullptr);

// The leader's raw wait status within 1 s (10 ms polls), its descriptors
// then closed; or, the child handed to the reaper, "leader reap failed:
// {}; ownership deferred" / "leader reap exceeded bounded deadline;
// ownership deferred".
std::expected<int, std::string> reap_validator_leader(ValidatorChild& child, pid_t group);

// Kill and reap in one step: "child cleanup completed", the reap failure,
// or "group cleanup failed ({}); ownership deferred".
std::string cleanup_validator_group(ValidatorChild& child, pid_t group);

// Gives the child to the reaper (started by the first hand-over of the
// process), which kills the group first when `kill` is set. Never waits.
void hand_over_to_reaper(ValidatorChild child, pid_t group, bool kill);

inline constexpr const char* kValidatorReaperThreadName = "vorlith-validator-reaper";

}  // namespace vorlith_validator
