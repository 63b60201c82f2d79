/*
 * Runs one step of an autonomous terminal task: the goal, the terminal's state and the tail of its
 * output become a prompt, one model request is sent, and the action found in the reply is returned
 * as text. Carrying out that action and keeping the history are left to the caller, which passes
 * the history in again with each step. A separate entry point tries out a configuration by sending
 * a short message through the tool loop. Both calls block until the reply is in.
 */
#include "vorlith_agent/backend/autonomous_step.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_agent/autonomous.hpp"
#include "vorlith_agent/runtime/agent_loop.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_providers/dispatch.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::backend {
namespace {

namespace log = vorlith_core::log;
using vorlith_core::types::AgentApiConfig;

// Sent unchanged with every step.
constexpr std::string_view kSystemText =
    "You are an autonomous terminal operator. You are controlling a terminal to complete a task for the user.\n"
    "\n"
    "You can see the terminal's current output and state. Based on what you observe, decide your next action.\n"
    "\n"
    "RESPOND WITH EXACTLY ONE JSON OBJECT (no markdown, no explanation, just the JSON):\n"
    "\n"
    "To run a command:\n"
    R"({"type": "send_command", "command": "npm install", "wait_for": {"type": "output_change"}, "reason": "Installing dependencies"})"
    "\n"
    "\n"
    "To send special keys:\n"
    R"({"type": "send_keys", "keys": ["ctrl+c"], "wait_for": {"type": "output_change"}, "reason": "Stopping current process"})"
    "\n"
    "\n"
    "To wait for something:\n"
    R"({"type": "wait", "wait_for": {"type": "pattern", "pattern": "Server started"}, "reason": "Waiting for server to start"})"
    "\n"
    "\n"
    "When the task is complete:\n"
    R"({"type": "done", "summary": "Installed dependencies and started dev server on port 3000"})"
    "\n"
    "\n"
    "If stuck or unable to proceed:\n"
    R"({"type": "failed", "reason": "Permission denied, cannot write to directory"})"
    "\n"
    "\n"
    "wait_for options:\n"
    R"(- {"type": "output_change"} — wait for any new terminal output)"
    "\n"
    R"(- {"type": "pattern", "pattern": "text"} — wait until output contains text)"
    "\n"
    R"(- {"type": "state_change", "target": "idle"} — wait for terminal state)"
    "\n"
    R"(- {"type": "timeout", "ms": 3000} — wait fixed duration)"
    "\n"
    "\n"
    "Key rules:\n"
    "- Match the user's language (Chinese → Chinese summaries, English → English)\n"
    "- Be efficient — don't run unnecessary commands\n"
    "- If you see an error, try to fix it or report failure\n"
    "- If the terminal is waiting for input (y/n prompt), respond appropriately\n"
    "- Monitor iteration count — wrap up if getting close to the limit";

constexpr std::string_view kCloudNeedsOperationId =
    "Cloud autonomous operation requires an operation ID; update the desktop client";
constexpr std::string_view kConnectionTestSystem = "Say OK.";
constexpr std::string_view kConnectionTestMessage = "Say 'OK' in one word.";
// This bound and the next shorten only what is logged or shown, counted in characters rather than
// bytes so that no UTF-8 sequence is split.
constexpr std::size_t kActionLogChars = 200;
constexpr std::size_t kConnectionReplyChars = 50;

// The iteration counts from zero and is shown from one: 0 of 10 reads "1/10". It is widened to 64
// bits before the addition, so the largest value of a narrower type does not wrap to zero.
std::string step_prompt(const AutonomousArgs& args) {
  return fmt::format("TASK: {}\n\nIteration: {}/{}\nTerminal state: {}\n\nCurrent terminal output (last lines):\n```\n{}\n```",
                     args.goal, std::uint64_t{args.iteration} + 1, args.maxIterations, args.terminalState,
                     terminal_tail(args.terminalOutput));
}

// True for bytes of the form 10xxxxxx, which in UTF-8 never start a character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Works on a copy of the caller's configuration. Without an operation ID, the two providers named
// below are refused, and any other gets its configuration back unchanged.
std::expected<AgentApiConfig, std::string> autonomous_operation_id(const AutonomousArgs& args) {
  AgentApiConfig config = args.config;
  if (!args.operationId) {
    if (config.provider == "opencode-go" || config.provider == "vorlith-cloud")
      return std::unexpected(std::string(kCloudNeedsOperationId));
    return config;
  }
  // The text must parse as a UUID for every provider, including those that could do without one.
  // Writing the parsed bytes back as lower-case hex gives different spellings of one UUID the same
  // operation ID.
  auto uuid = vorlith_core::uuid::parse(*args.operationId);
  if (!uuid) return std::unexpected(std::string("invalid autonomous operation ID"));
  config.operation_id = "autonomous-" + vorlith_core::hex_lower(*uuid);
  return config;
}

// Returns a view into `output`, so the caller's text must outlive the result. If the cut lands on
// the second byte of a three-byte character, the two leftover bytes are skipped and the tail ends
// up two bytes under the bound. Input made up only of continuation bytes past the cut gives an
// empty tail.
std::string_view terminal_tail(std::string_view output) noexcept {
  if (output.size() <= kTerminalTailBytes) return output;
  std::size_t start = output.size() - kTerminalTailBytes;
  // Later rather than earlier: the tail never grows past its bound.
  while (start < output.size() && is_continuation_byte(output[start])) ++start;
  return output.substr(start);
}

std::expected<std::string, std::string> invoke_autonomous_step(const AutonomousArgs& args,
                                                                const ModelCallContext& ctx) {
  // Comes first so that a missing or malformed operation ID fails before anything is logged or
  // sent.
  auto config = autonomous_operation_id(args);
  if (!config) return std::unexpected(std::move(config.error()));
  log::info(kAutonomousLogTarget, "[autonomous] Step {}/{}: state={}, output_len={}", std::uint64_t{args.iteration} + 1,
            args.maxIterations, args.terminalState, args.terminalOutput.size());

  std::vector<nlohmann::json> messages;
  messages.reserve(args.history.size() + 1);
  for (const auto& message : args.history)
    messages.push_back(nlohmann::json{{"content", message.content}, {"role", message.role}});
  // The current state goes last, as a user message, so the model answers it rather than an earlier
  // step from the history.
  messages.push_back(nlohmann::json{{"content", step_prompt(args)}, {"role", "user"}});

  // The request is handed the address of the caller's token sink, or null when that sink is empty,
  // so `ctx` must stay alive until send_request returns.
  const vorlith_providers::CallContext call{ctx.cancel.get(), nullptr};
  const vorlith_providers::ProviderRequest request{
      *config, kSystemText, messages, std::nullopt, std::nullopt, kAutonomousMaxTokens, ctx.tokens ? &ctx.tokens : nullptr};
  auto response = vorlith_providers::send_request(call, request);
  if (!response) return std::unexpected(response.error().display());
  auto action = autonomous::response_text(*response);
  if (!action) return std::unexpected(std::move(action.error()));
  // Only the log line is shortened; the caller receives the whole action.
  log::info(kAutonomousLogTarget, "[autonomous] Action: {}", vorlith_core::utf8::first_chars(*action, kActionLogChars));
  return std::move(*action);
}

// Goes through the tool loop instead of a single send_request, and takes the round limit from the
// configuration under test. Any reply counts as success; its text is not compared with "OK".
std::expected<std::string, std::string> test_api_connection(const ConfigArgs& args, const ModelCallContext& ctx) {
  tool_loop::ToolLoopArgs loop;
  loop.messages = {{"user", std::string(kConnectionTestMessage)}};
  loop.config = args.config;
  loop.system_prompt = std::string(kConnectionTestSystem);
  loop.cancel_flag = ctx.cancel;
  loop.max_tokens = kConnectionTestMaxTokens;
  loop.max_rounds = args.config.max_rounds;
  // A private io_context driven by the calling thread. run() returns once the coroutine has
  // finished, so the future is ready when get() is called; calling get() first would block
  // forever, since no other thread runs this context. An exception thrown inside the coroutine
  // comes out of get().
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, tool_loop::run_tool_loop(std::move(loop)), boost::asio::use_future);
  io.run();
  auto reply = done.get();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return fmt::format("Connected successfully. Response: {}", vorlith_core::utf8::first_chars(*reply, kConnectionReplyChars));
}

}  // namespace vorlith_agent::backend
