#pragma once
// The host's side around the ensemble critic's model call: the request is
// proved to describe the run's current execution before any model call,
// each fork's answer is gathered (the native runtime's, or an outside
// agent's last reply in the fork's terminal), and the critic's scores are
// checked against the forks it was shown before they are stored against
// the execution version they were made for.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/critic_args.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervised_runs/critic/ensemble_critic.hpp"
#include "vorlith_supervisor/runs/ensemble_critic.hpp"

namespace vorlith_supervised_runs {

struct PreparedCritic {
  // The forks as they were when the request was checked, with the version.
  vorlith_supervisor::CriticSnapshot snapshot;
  // What the critic is shown: the forks with a non-blank answer, in
  // snapshot order.
  std::vector<ensemble_critic::CriticForkOutput> inputs;
};

std::expected<PreparedCritic, std::string> prepare_ensemble_critic(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id,
    std::span<const vorlith_core::types::CriticForkArgs> forks);

// A copy of `config` whose operation id is "critic-" and the SHA-256 of the
// run id: every critic call of one run shares it.
vorlith_core::types::AgentApiConfig critic_operation_id(std::string_view run_id,
                                                        const vorlith_core::types::AgentApiConfig& config);

// The command's JSON result as the host writes JSON (keys sorted, its
// escapes and number layout): the stored scores by fork in snapshot order,
// or the stale answer when the run moved on meanwhile.
std::expected<std::string, std::string> parse_critic_scores(const vorlith_persistence::session_db::SessionDb& db,
                                                            const PreparedCritic& prepared,
                                                            const ensemble_critic::RawCriticResponse& response);

}  // namespace vorlith_supervised_runs
