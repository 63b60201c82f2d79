#pragma once
// Carries an action record from a tool's result to the front end and, when
// the record asks for a receipt, waits for the front end's answer and puts
// it in place of the result the model sees.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/types/action_receipt.hpp"

namespace vorlith_agent::runtime::agent_loop {

// Chat runs send each action text as a "chat-action" event; an empty sink:
// the run has no front end.
using tools::ActionSink;

// How long a tool round waits for a receipt.
inline constexpr std::chrono::seconds kActionReceiptTimeout{45};

// The wait a tool round uses: kActionReceiptTimeout, except where a test
// build shortened it for turns whose receipt never comes.
std::chrono::steady_clock::duration action_receipt_timeout();
void set_action_receipt_timeout_for_tests(std::chrono::steady_clock::duration timeout);

// The result of `call` as the model should see it. Error results, text
// that is not JSON and records without "__receipt_required": true go to the
// sink unchanged and come back unchanged (a "fork_explore" record comes
// back as the text of its acceptance). A record that wants a receipt gets a
// fresh "action_id" and, for a headless worker, its dispatch bound in the
// session database; then it is sent and its receipt awaited for at most
// `timeout` (one that would pass the clock's end waits without end). The
// answer is the receipt as JSON, an error unless the receipt proves
// success, or an error saying why there is none.
boost::asio::awaitable<tools::ToolResult> dispatch_terminal_action(tools::ToolResult result,
                                                                   std::chrono::steady_clock::duration timeout,
                                                                   const vorlith_providers::ToolCall& call, ActionSink sink);

// The receipt as the model sees it: compact, in the receipt's field order,
// "result" and "workspace" only when present, and a workspace without its
// absent attention and empty pinned context.
std::string encode_action_receipt(const vorlith_core::types::TerminalActionReceipt& receipt);

}  // namespace vorlith_agent::runtime::agent_loop
