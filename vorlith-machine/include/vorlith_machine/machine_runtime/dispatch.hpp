#pragma once
// The task that drives one admitted dispatch: it opens or re-attaches the
// dispatch's app-server, proves the journal records that server, takes the
// path the attempt's phase selects (a fresh thread run, the reconnect of an
// uncertain attempt, the resumption of a paused one), closes what a failure
// leaves open and hands the server to retention. It has no result: all it
// learns is in the journal.
#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_machine/machine_runtime/actor.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::string_view kControllerMismatchText = "native controller does not match its recorded process";
inline constexpr std::string_view kPausedNoThreadText = "paused task has no thread identity";
inline constexpr std::string_view kStoppedBeforeActivationText = "Host stopped before recovery activation";
inline constexpr std::string_view kRecoveredThreadMissingText = "recovered thread missing";
inline constexpr std::string_view kRecoveredTurnMissingText = "recovered turn missing";
inline constexpr std::string_view kDispatchLogTarget = "vorlith_host::machine_runtime::dispatch";
// How often a fresh attempt starts its server before it gives up, and the
// pause after the first failed start (doubled after each further one).
inline constexpr int kServerStarts = 3;
inline constexpr std::chrono::seconds kServerStartBackoff{1};

// The journal's recorders of what the dispatch's server announces: each
// command it runs (owned before it runs) and each thread and turn
// lifecycle notification (its descendants).
NativeCommandObserver command_owner_recorder(machine_attempts::SessionDb db, std::string dispatch_id,
                                             std::string host_generation);
NativeDescendantObserver descendant_recorder(machine_attempts::SessionDb db, std::string dispatch_id,
                                             std::string host_generation);

boost::asio::awaitable<void> run_dispatch(DispatchTask task);

}  // namespace vorlith_machine::machine_runtime
