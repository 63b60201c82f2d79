#pragma once
// The reconnect's settlement of the controls that were sent or uncertain
// when the previous service stopped: the journal is inspected once, a
// pending or open cancel of the current turn finishes the dispatch after
// idle cleanup, and a single steer or continue is settled by its receipt in
// the saved thread alone. Nothing is sent to the server to make the history
// fit.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"

namespace vorlith_machine::machine_runtime::reconnect_controls {

// What the settlement left to do: observation resumes, or a cancel
// finished the dispatch's work.
enum class Settled { Observe, Finished };

// The dispatch's controls still sent or uncertain, in creation order, each
// loaded under the generation it was sent with; read under the journal's
// lock while the launch is this generation's, uncertain and attached to
// `connection`.
std::expected<std::vector<machine_attempts::MachineControl>, std::string> inspect_unresolved_controls(
    const machine_attempts::SessionDb& db, std::string_view dispatch_id, std::string_view host_generation,
    const machine_attempts::MachineConnection& connection);

// Inspects the journal and settles what it holds against `history`, the
// complete saved thread of `attempt`.
boost::asio::awaitable<std::expected<Settled, std::string>> settle_controls(
    const machine_attempts::SessionDb& db, const std::string& host_generation,
    const machine_attempts::MachineAttempt& attempt, const NativeLaunchSettings& settings, NativeServerHandle& server,
    HostStopWatcher& host_stop, const vorlith_codex::app_server::ThreadSnapshot& history);

}  // namespace vorlith_machine::machine_runtime::reconnect_controls
