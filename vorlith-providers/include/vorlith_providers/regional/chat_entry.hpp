#pragma once
// The entry of every profile chat turn, route resolution into a scope, and
// the scoped turn.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_providers/regional/scope.hpp"

namespace vorlith_providers::regional {

// The chat turn itself: run with the scope installed (null for a plain turn).
using ChatOutcome = std::expected<nlohmann::json, std::string>;
using ChatTurn = std::function<ChatOutcome(std::shared_ptr<RegionalScope> scope)>;

ChatOutcome run_chat_in_region(const AgentApiConfig& config, std::string_view outer_run, std::string_view profile_path,
                               std::shared_ptr<const std::atomic<bool>> cancel, const ChatTurn& turn);

// Failures are texts as the entry reports them.
std::expected<std::shared_ptr<RegionalScope>, std::string> open_scope(
    const AgentApiConfig& config, std::string_view subject, std::string_view outer_run,
    const vorlith_persistence::profile::ProfileLayout& layout, std::shared_ptr<const std::atomic<bool>> cancel);

ChatOutcome run_in_scope(const std::shared_ptr<RegionalScope>& scope, const ChatTurn& turn);

}  // namespace vorlith_providers::regional
