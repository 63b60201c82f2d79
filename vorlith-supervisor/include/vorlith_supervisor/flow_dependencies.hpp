#pragma once
// Proof that a run's registered flow graph still matches its policy, its
// contract and its forks. Everything that acts on a flow run asks first.
#include <optional>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/flow_contract.hpp"

namespace vorlith_supervisor {

// The flow graph contract a run's policy carries: none for a policy of the
// earlier parallel kinds; an integrity error when the policy is not JSON,
// is not an agent-native flow policy, holds a contract that does not
// decode or validate, or states limits other than the contract's.
vorlith_persistence::session_db::DbResult<std::optional<flow_contract::FlowGraphContract>>
check_flow_policy_matches_graph(std::string_view policy_json);

// True when the run's graph registration matches its policy, contract and
// forks exactly; false when the run has neither a flow graph nor a
// registration. Any difference is an integrity error; a run that does not
// exist is the no-row error. Reads only, on a connection whose lock the
// caller holds, inside whatever transaction the caller has open.
vorlith_persistence::session_db::DbResult<bool> verify_flow_graph_registration(sqlite3* db, std::string_view run_id);

}  // namespace vorlith_supervisor
