#pragma once
// A dispatch's native thread run: from a connected app-server to the end of
// its first turn. It starts (or resumes, when the first turn never
// started) the dispatch's thread, journals the binding, hands over to the
// verification worker and the first turn, reconciles the journal with the
// started turn and runs the owned event stream. The waits before the
// binding are guarded so that a stop or a cancellation ends them within
// 100 ms.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/controller/scope.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_runtime/blocking_pool.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::chrono::milliseconds kStopGuardInterval{100};
inline constexpr std::size_t kMaxConfigurationReceiptBytes = 8192;

inline constexpr std::string_view kStoppedBeforeThreadText = "Host stopped before thread creation";
inline constexpr std::string_view kStoppedBeforeTurnText = "Host stopped before turn dispatch";
inline constexpr std::string_view kCancelledBeforeTurnText = "Task cancelled before turn dispatch";
inline constexpr std::string_view kPrestartHistoryText = "prestart thread already contains execution history";

// Ends with a text once the host stops ("Host stopped before turn
// dispatch") or a cancellation waits for the dispatch ("Task cancelled
// before turn dispatch"): looked at now, then at every change of the stop
// signal and every 100 ms. Never ends otherwise; raced against the step it
// guards, which it abandons when it fires.
boost::asio::awaitable<std::string> prestart_stop_guard(const machine_attempts::SessionDb& db,
                                                        std::string_view dispatch_id,
                                                        std::string_view host_generation, HostStopWatcher& host_stop);

// The limits a dispatch's thread runs under. Nothing upstream chooses them
// yet, so every dispatch gets the safe set: it may write, but only inside
// its own checkout and the server's scratch directory (the workspace-write
// sandbox), every escalation is asked of the user ("on-request", which
// becomes a machine interaction), and the server's default model is used.
vorlith_codex::controller::scope::ThreadScope dispatch_scope(std::string project_cwd);

// Journals the started thread: phase thread_ready with its id and
// configuration, the id on the fork and machine_thread_bound, in one
// transaction; the same thread and configuration again write nothing.
machine_attempts::DbResult<void> bind_native_thread(const machine_attempts::SessionDb& db, std::string_view dispatch_id,
                                                    std::string_view host_generation, std::string_view thread_id,
                                                    const nlohmann::json& configuration);

// Takes the admitted dispatch `launch` through its thread and first turn to
// the end of the owned event stream; its outcome.
boost::asio::awaitable<std::expected<void, std::string>> run_native_thread(
    const machine_attempts::SessionDb& db, std::string dispatch_id, std::string host_generation,
    machine_attempts::MachineAttempt launch, vorlith_codex::controller::scope::ThreadScope scope,
    vorlith_codex::app_server::CodexController& controller, HostStopWatcher& host_stop, BlockingPool& pool);

namespace connections {

// Awaits the server's retention step and, when it saw the server's leader
// exit, journals that exit for `connection` (source "child_wait"); a
// journal failure is dropped. A connection that owns no process (none)
// journals nothing. The retention step's result is passed on.
boost::asio::awaitable<native_connection::RetentionResult> finish_native_server(const machine_attempts::SessionDb& db, std::string dispatch_id,
                                                  std::string host_generation,
                                                  std::optional<machine_attempts::MachineConnection> connection,
                                                  boost::asio::awaitable<native_connection::RetentionResult> retention);

}  // namespace connections

}  // namespace vorlith_machine::machine_runtime
