#pragma once
// The system prompt of a chat turn: the persona's opening, the
// orchestration guide, the cloud backend block for the cloud provider, and
// the user's own global instructions, checked before anything else runs.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_agent/personas.hpp"
#include "vorlith_core/types/config.hpp"

namespace vorlith_agent::chat {

inline constexpr std::size_t kMaxInstructionChars = 4000;

// CRLF and CR folded to LF, white space trimmed: none when nothing is left.
// Over 4000 characters, or a control other than tab and line feed, is an
// error with the text the user sees.
std::expected<std::optional<std::string>, std::string> normalize_instructions(std::string_view text);

std::expected<std::string, std::string> build_system_prompt(const personas::Persona& persona,
                                                            const vorlith_core::types::AgentApiConfig& config);

}  // namespace vorlith_agent::chat
