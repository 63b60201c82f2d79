#pragma once
// The reconnect of an uncertain dispatch to the app-server that survived
// its service: the saved thread and the journal decide how far the work
// got, the controls left sent or uncertain are settled by their receipts
// alone, and observation resumes. Nothing that may already have reached
// the server is sent again; every ambiguity ends the reconnect with its
// text.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"

namespace vorlith_machine::machine_runtime::reconnect {

// One row more than this is fetched only to see that there are more.
inline constexpr std::size_t kMaxUnresolvedControls = 64;

inline constexpr std::string_view kOriginalEndpointText = "recovery requires the original native endpoint";
inline constexpr std::string_view kSavedProjectText = "reconnected native history does not match the saved project";
inline constexpr std::string_view kOrderedReconciliationText =
    "multiple native control receipts require ordered reconciliation";
inline constexpr std::string_view kCancelMismatchText = "native cancellation no longer matches the current owned turn";
inline constexpr std::string_view kNoInputIdentityText = "native control has no durable input identity";
inline constexpr std::string_view kControlReceiptUnobservableText =
    "native control input receipt is not observable; it must not be replayed";
inline constexpr std::string_view kReceiptOtherTurnText =
    "native control receipt belongs to another thread or an older turn";
inline constexpr std::string_view kReceiptBoundaryText = "native control receipt does not match the frozen turn boundary";
inline constexpr std::string_view kCancelTargetChangedText = "native cancellation target changed during reattachment";
inline constexpr std::string_view kOwnerChangedText = "native recovery owner changed";
inline constexpr std::string_view kInitialReceiptMissingText = "initial input receipt is missing from native history";
inline constexpr std::string_view kInitialReceiptBoundaryText = "initial input receipt has an unexpected turn boundary";
inline constexpr std::string_view kNewerOrMissingText = "reconnected thread contains newer or missing execution";
inline constexpr std::string_view kUnexpectedPhaseText = "native receipt reconciliation returned an unexpected phase";
inline constexpr std::string_view kUnstartedInputText = "unstarted native thread contains unexpected input";
inline constexpr std::string_view kLostThreadText = "native execution lost its thread identity";
inline constexpr std::string_view kThreadChangedText = "native thread changed while reattaching observation";
inline constexpr std::string_view kReceiptNotYetText =
    "native input receipt is not yet observable; it must not be replayed";
inline constexpr std::string_view kInitialReceiptAbsentText = "native initial input receipt is absent";
inline constexpr std::string_view kInitialDispatchMismatchText = "native input receipt does not match the initial dispatch";
// Machine dispatch refusals (raised as journal integrity errors).
inline constexpr std::string_view kRequiresUncertainText = "native control inspection requires uncertain execution";
inline constexpr std::string_view kTooManyControlsText = "too many unresolved native controls";

// Re-attaches `server` (re-opened by the launcher for the uncertain
// `attempt`), settles the dispatch's unresolved controls, resolves its
// phase from the journal's evidence and hands over to the native thread
// run or the event stream, whose outcome is this one's. `pool` serves the
// thread run's Flow verification.
boost::asio::awaitable<std::expected<void, std::string>> replay_controls(
    const machine_attempts::SessionDb& db, std::string host_generation, machine_attempts::MachineAttempt attempt,
    NativeLaunchSettings settings, NativeServerHandle& server, HostStopWatcher& host_stop, BlockingPool& pool);

}  // namespace vorlith_machine::machine_runtime::reconnect
