#include "cli_stand_ins.hpp"

#include <fmt/format.h>

namespace vorlith_agent::cli_stand_in {

std::vector<runtime::TargetTranscriptCapture> capture_target_transcripts(const nlohmann::json&, std::string_view) {
  return {};
}

std::expected<std::string, std::string> agent_last_response(std::string_view cwd, std::optional<std::uint32_t>,
                                                            std::optional<std::string_view>) {
  return std::unexpected(fmt::format("No agent response found for cwd: {}", cwd));
}

}  // namespace vorlith_agent::cli_stand_in
