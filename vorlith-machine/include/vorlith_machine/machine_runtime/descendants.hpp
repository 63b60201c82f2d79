#pragma once
// The sub-agent threads a dispatch's thread spawns on its server, worked on
// outside the live notification stream: reconciling the threads the server
// has loaded with the journal (after a reconnect or a recovery, and
// whenever the event stream asks), subscribing the connection again to the
// child turns still running, and stopping every owned child turn of a root
// turn. The journal is their only record; each failure ends the operation
// and what was committed before it stays.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_machine/machine_attempts.hpp"

namespace vorlith_machine::machine_runtime::descendants {

// The dispatch's current (thread, turn).
using RootTask = vorlith_codex::controller::CodexTaskIdentity;

inline constexpr std::chrono::seconds kInspectionDeadline{5};
inline constexpr std::chrono::seconds kSubscriptionDeadline{5};

inline constexpr std::string_view kInspectionDeadlineText = "native descendant inspection exceeded its deadline";
inline constexpr std::string_view kSubscriptionDeadlineText = "native descendant subscription exceeded its deadline";
inline constexpr std::string_view kLostParentText = "owned descendant lost its parent metadata";
inline constexpr std::string_view kChangedWorkspaceText = "native descendant changed its workspace or history";
inline constexpr std::string_view kNoRootReceiptText = "native child execution has no durable root-turn receipt";
inline constexpr std::string_view kOtherRootText = "native child belongs to another root turn";
inline constexpr std::string_view kActiveAgainText = "stopped native child became active again";
inline constexpr std::string_view kLostChainText = "owned descendant lost its verified parent chain";
inline constexpr std::string_view kChangedBeforeText = "native descendant changed before subscription";
inline constexpr std::string_view kChangedDuringText = "native descendant changed during subscription";
inline constexpr std::string_view kNewerTurnText = "native descendant started a newer turn during subscription";
inline constexpr std::string_view kChildRunningText = "parent completed while an owned native child is still running";
inline constexpr std::string_view kStopOtherRootText = "descendant stop belongs to another root turn";

using Outcome = std::expected<void, std::string>;

// track_subagents, given 5 seconds.
boost::asio::awaitable<Outcome> inspect_descendants(const machine_attempts::SessionDb& db,
                                                    std::string host_generation, std::string dispatch_id,
                                                    vorlith_codex::app_server::CodexController& controller,
                                                    RootTask root);

// Every loaded thread whose parent chain reaches the root thread is
// verified parent before child and replayed into the journal; a journalled
// thread that cannot be verified fails it. Threads of nobody are ignored.
boost::asio::awaitable<Outcome> track_subagents(const machine_attempts::SessionDb& db, std::string host_generation,
                                                std::string dispatch_id,
                                                vorlith_codex::app_server::CodexController& controller,
                                                RootTask root);

// thread/resume of each running, unstopped child turn of the root turn,
// its thread read before and after and required unchanged; 5 seconds.
boost::asio::awaitable<Outcome> subscribe_descendants(const machine_attempts::SessionDb& db,
                                                      std::string host_generation, std::string dispatch_id,
                                                      vorlith_codex::app_server::CodexController& controller,
                                                      RootTask root);

// Interrupts every child turn of the root turn not yet stopped, deepest
// first, and journals each stop with its interactions made stale. A child
// still running is interrupted only with `interrupt_running`.
boost::asio::awaitable<Outcome> stop_descendants(const machine_attempts::SessionDb& db, std::string host_generation,
                                                 std::string dispatch_id,
                                                 vorlith_codex::app_server::CodexController& controller, RootTask root,
                                                 bool interrupt_running);

}  // namespace vorlith_machine::machine_runtime::descendants
