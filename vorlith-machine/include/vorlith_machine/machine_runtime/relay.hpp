#pragma once
// The one place an answer leaves the host for the app-server: the oldest
// answered interaction of the dispatch is marked sent in the journal, then
// its reply goes to the server's still waiting request. Without a recorded
// answer nothing is sent; a secret answer no longer in memory sends the
// interaction back to the user.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_machine/machine_attempts.hpp"

namespace vorlith_machine::machine_runtime {

// Success lets the event stream go on; an error text ends it.
boost::asio::awaitable<std::expected<void, std::string>> relay_answered_interaction(
    const machine_attempts::SessionDb& db, std::string host_generation, std::string dispatch_id,
    vorlith_codex::app_server::CodexController& controller, vorlith_codex::controller::CodexTaskIdentity owned);

}  // namespace vorlith_machine::machine_runtime
