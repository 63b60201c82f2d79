#pragma once
// The single-call model commands below the host: one step of the front
// end's autonomous terminal operator (the model's next action for the
// terminal it watches), and the test of a model configuration.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_core/types/chat_payload.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::backend {

struct AutonomousArgs {
  // A UUID in any of its textual forms, checked by the step.
  std::optional<std::string> operationId;
  std::string goal;
  std::string terminalOutput;
  std::string terminalState;
  std::vector<vorlith_core::types::ChatMessage> history;
  // The front end's 0-based step counter; the prompt shows it from 1.
  std::uint32_t iteration = 0;
  std::uint32_t maxIterations = 0;
  vorlith_core::types::AgentApiConfig config;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = AutonomousArgs;
    static const auto d = r::describe<R>(
        "AutonomousArgs", r::UnknownKeys::Skip, r::field("operationId", &R::operationId), r::field("goal", &R::goal),
        r::field("terminalOutput", &R::terminalOutput), r::field("terminalState", &R::terminalState),
        r::field("history", &R::history), r::field("iteration", &R::iteration),
        r::field("maxIterations", &R::maxIterations), r::field("config", &R::config));
    return d;
  }
};

struct ConfigArgs {
  vorlith_core::types::AgentApiConfig config;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ConfigArgs;
    static const auto d = r::describe<R>("ConfigArgs", r::UnknownKeys::Skip, r::field("config", &R::config));
    return d;
  }
};

inline constexpr std::string_view kAutonomousLogTarget = "vorlith_agent::autonomous";
inline constexpr std::uint32_t kAutonomousMaxTokens = 1024;
inline constexpr std::uint32_t kConnectionTestMaxTokens = 100;
// The most of the terminal's output a step's prompt carries, in bytes.
inline constexpr std::size_t kTerminalTailBytes = 2000;

// The configuration of a step's model call: the arguments' own, with the
// operation id "autonomous-" + the operationId's 32 lower-case hex digits.
// The cloud providers cannot run a step without one.
std::expected<vorlith_core::types::AgentApiConfig, std::string> autonomous_operation_id(const AutonomousArgs& args);

// The last `kTerminalTailBytes` bytes of the output, from the first
// character boundary at or after where they would begin.
std::string_view terminal_tail(std::string_view output) noexcept;

// What a step or a connection test runs with besides its arguments.
struct ModelCallContext {
  // Set by whoever stops the command; the model call is abandoned then.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Each streamed piece of the step's reply, as it arrives.
  vorlith_providers::TokenSink tokens;
};

// One step: the operation id, the prompt of the terminal's state, one model
// call without tools and the action text read from its reply. Blocks until
// the call ends.
std::expected<std::string, std::string> invoke_autonomous_step(const AutonomousArgs& args,
                                                                const ModelCallContext& ctx);

// One agent loop asked for a one-word answer: "Connected successfully.
// Response: " and the reply's first 50 characters. Blocks until it ends.
std::expected<std::string, std::string> test_api_connection(const ConfigArgs& args, const ModelCallContext& ctx);

}  // namespace vorlith_agent::backend
