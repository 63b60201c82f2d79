#pragma once
// Carrying on an attempt of earlier work after a restart. The fork's
// working directory is first proved, off the asynchronous runtime and
// within 4 seconds, to be still the worktree of the fork's branch in the
// recorded repository, apart from the source checkout and at the source's
// place below the repository root; only then is the attempt handed to the
// dispatch body. A failed proof leaves the attempt where it was, with the
// reason in the journal for the next pass to try again.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_machine/machine_runtime/actor.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"

namespace vorlith_machine::machine_runtime::recovery {

inline constexpr std::chrono::seconds kRecoveryCheckDeadline{4};

inline constexpr std::string_view kInSourceCheckoutText = "recovery cannot execute in the source checkout";
inline constexpr std::string_view kIdentityMismatchText = "recovery repository or branch identity mismatch";
inline constexpr std::string_view kCheckoutChangedText = "recovery checkout path changed";
inline constexpr std::string_view kPrefixNotFoundText = "prefix not found";

// The recovery checkout check; blocking (git runs under a 4-second
// deadline and gives up once the host stops).
std::expected<void, std::string> prepare_recovery_checkout(std::string source_cwd, std::string git_common_dir,
                                                           std::string run_id, std::string fork_id, std::string cwd,
                                                           std::uint64_t attempt, HostStopWatcher stop);

using DispatchBody = std::function<boost::asio::awaitable<void>(DispatchTask)>;

// The recovery task: the check on the blocking pool, then the attempt (a
// paused_before_start one reactivated first) handed to `dispatch`.
boost::asio::awaitable<void> run_recovery(RecoveryTask task, DispatchBody dispatch);

}  // namespace vorlith_machine::machine_runtime::recovery
