#pragma once
// The ensemble critic command below the host: the request is checked
// against the run's current forks, one small-model call scores every fork's
// answer, and the scores are stored unless the forks changed while the
// model was asked.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vorlith_agent/backend/ensemble_args.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::backend {

// The input schema of the critic's forced tool call.
nlohmann::json critic_input_schema();

// The configuration the critic's model call runs with: the small model of
// the provider and the run's operation id.
vorlith_core::types::AgentApiConfig critic_config(const CriticArgs& args);

// Prepares, asks the model once, checks and stores. Blocks until the call
// ends; `cancel` abandons the call, and nothing is stored once it is set.
// The answer is the command's JSON result text.
std::expected<std::string, std::string> run_ensemble_critic(const vorlith_persistence::session_db::SessionDb& db,
                                                            const CriticArgs& args,
                                                            const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace vorlith_agent::backend
