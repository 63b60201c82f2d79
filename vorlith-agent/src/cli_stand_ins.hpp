#pragma once
// Stand-ins for two services of the coding-agent CLI integration, which is
// not in this tree yet. Each call site is marked "CLI STAND-IN": at the
// merge of the integration, those calls become
// jsonl::capture_target_transcripts and resolve_agent_last_response, and
// this file goes.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_agent/runtime/delivery_baselines.hpp"

namespace vorlith_agent::cli_stand_in {

// Takes no transcript baselines: without the transcript readers there is
// nothing to observe.
std::vector<runtime::TargetTranscriptCapture> capture_target_transcripts(const nlohmann::json& action,
                                                                         std::string_view action_id);

// Finds no reply: "No agent response found for cwd: {cwd}".
std::expected<std::string, std::string> agent_last_response(std::string_view cwd, std::optional<std::uint32_t> pid,
                                                            std::optional<std::string_view> tmux_session);

}  // namespace vorlith_agent::cli_stand_in
