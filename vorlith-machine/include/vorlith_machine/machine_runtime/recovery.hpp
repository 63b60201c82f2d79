#pragma once
// One request of a recovery inspection that gives up as soon as the
// service begins to stop: it is never sent when the host-stop signal is
// already set, and dropped unfinished when the signal changes while it is
// outstanding.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/controller/scope.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"

namespace vorlith_machine::machine_runtime::recovery {

inline constexpr std::string_view kHostStoppedText = "Host stopped during recovery inspection";
inline constexpr std::string_view kInitializeUnansweredText = "native server did not answer its initialization";

// The controller's initialize handshake, answered within the answer bound
// (kInitializeUnansweredText otherwise).
boost::asio::awaitable<std::expected<void, std::string>> initialize_until_stop(
    HostStopWatcher& stop, vorlith_codex::app_server::CodexController& controller);

// The thread's complete history.
boost::asio::awaitable<std::expected<vorlith_codex::app_server::ThreadSnapshot, std::string>> read_history_until_stop(
    HostStopWatcher& stop, vorlith_codex::app_server::CodexController& controller, std::string thread_id);

// The thread resumed under `scope` (its working directory and limits),
// with its history.
boost::asio::awaitable<std::expected<vorlith_codex::app_server::ThreadSnapshot, std::string>>
resume_thread_until_stop(HostStopWatcher& stop, vorlith_codex::app_server::CodexController& controller,
                         std::string thread_id, vorlith_codex::controller::scope::ThreadScope scope);

}  // namespace vorlith_machine::machine_runtime::recovery
