/*
 * Checks that a run's stored policy, its stage rows and its forks still describe the same
 * dependency graph. verify_flow_graph_registration answers from the memo when it can; otherwise
 * verify_registration reads the policy, gets the contract out of it through
 * check_flow_policy_matches_graph, compares the contract's hash with the registered one, and then
 * compares the rows stage by stage. The result false means that the run has no graph, while any
 * disagreement comes back as an error. The contract is the reference side throughout, and nothing
 * here writes to the database.
 */
#include "vorlith_supervisor/flow/flow_dependencies.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using flow_contract::FlowGraphContract;

namespace {

// A NULL anywhere (a fork with a base while the graph has none yet) makes
// the whole comparison NULL, which counts as changed.

constexpr std::string_view kLimitKeys[] = {"max_concurrency", "retry_budget", "inactivity_ms", "branch_deadline_ms",
                                           "report_cadence_ms"};

// JSON value equality with an unsigned limit: an integer of the same value.
// A float of the same value is a different JSON value.
bool equals_limit(const nlohmann::json* member, std::uint64_t limit) {
  // A limit missing from the policy counts as a mismatch, not as a default.
  if (!member) return false;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>() == limit;
  // nlohmann reports unsigned numbers as integers too, so the unsigned test has to come first;
  // this branch is left with signed storage.
  if (member->is_number_integer()) {
    auto value = member->get<std::int64_t>();
    // Without the sign test, -1 would cast to 18446744073709551615 and equal a limit of that size.
    return value >= 0 && static_cast<std::uint64_t>(value) == limit;
  }
  return false;
}

// The pointer refers into the object, so it holds while that JSON value lives unchanged. A member
// that is present with the value null gives a non-null pointer; callers still have to test its
// type.
const nlohmann::json* member_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// One mark is enough: version 3 with another strategy, or the strategy with another version, still
// goes on to FlowGraphContract::from_value instead of being passed over as an earlier kind.
bool is_flow_graph(const nlohmann::json* contract) {
  if (!contract || !contract->is_object()) return false;
  const auto* version = member_of(*contract, "schema_version");
  const auto* strategy = member_of(*contract, "execution_strategy");
  return (version && version->is_number_integer() && *version == 3) ||
         (strategy && strategy->is_string() && *strategy == "dependency-graph");
}

// One stored stage, with its fields in the column order of kFlowStages, which read_stage_rows
// fetches by index.
struct StageRow {
  std::string stage_key;
  std::string fork_id;
  // Empty when the stage takes no code input; verify_registration compares it with the fork that
  // input_from maps to.
  std::optional<std::string> input_fork_id;
  bool is_result = false;
  std::int64_t ordinal = 0;
};

// Steps the statement to its one row: none is the no-row error.
DbResult<void> step_one(Statement& statement) {
  // Two levels: the outer value tells whether the step worked, the inner bool whether it produced
  // a row.
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  return {};
}

// Keeps the rows in the order the statement yields them. verify_registration pairs row i with
// contract stage i, so that order has to be the stage order.
DbResult<std::vector<StageRow>> read_stage_rows(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kFlowStages, run_id); !ok)
    return std::unexpected(ok.error());
  std::vector<StageRow> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(std::move(more.error()));
    // Running out of rows is the one successful exit; a run without stage rows gives an empty
    // vector, and a failure part way drops the rows read so far.
    if (!*more) return rows;
    auto key = statement.required_text(0);
    auto fork = statement.required_text(1);
    auto input = statement.optional_text(2);
    auto result = statement.required_bool(3);
    auto ordinal = statement.required_int64(4);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!fork) return std::unexpected(std::move(fork.error()));
    if (!input) return std::unexpected(std::move(input.error()));
    if (!result) return std::unexpected(std::move(result.error()));
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    rows.push_back({std::move(*key), std::move(*fork), std::move(*input), *result, *ordinal});
  }
}

// Translates the stage's depends_on keys into fork ids and compares them with the stored source
// forks. With a mapped to f1 and b to f2, depends_on [b, a] becomes [f2, f1] and, sorted, [f1,
// f2].
DbResult<void> check_dependencies(sqlite3* db, std::string_view run_id, const StageRow& row,
                                  const flow_contract::FlowGraphStage& stage,
                                  const std::map<std::string, std::string, std::less<>>& fork_of) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kFlowDependencySources, run_id, row.fork_id); !ok)
    return ok;
  auto stored = collect_text_rows(statement);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<std::string> expected;
  expected.reserve(stage.depends_on.size());
  for (const auto& key : stage.depends_on) {
    auto found = fork_of.find(key);
    // A key without a stage row has no fork to compare, so it is named as missing before the lists
    // are compared.
    if (found == fork_of.end()) return std::unexpected(flow_dependency_error("missing dependency"));
    expected.push_back(found->second);
  }
  // The vectors are compared position by position. Sorting makes the contract's order irrelevant,
  // but the stored rows must arrive in the same ascending byte order. A repeated entry on one side
  // alone is a difference.
  std::sort(expected.begin(), expected.end());
  if (*stored != expected) return std::unexpected(flow_dependency_error("dependency mapping changed"));
  return {};
}

// Role, responsibility, objective, agent type and validator recipe are compared inside SQL, which
// returns one flag. The success criteria are parsed and compared here as a list, so spacing in the
// stored JSON does not matter but the order of the criteria does.
DbResult<void> check_fork_identity(sqlite3* db, std::string_view run_id, const StageRow& row,
                                   const FlowGraphContract& contract, const flow_contract::FlowGraphStage& stage) {
  Statement identity;
  if (auto ok = prepare_cached_bound(
          identity, db, statements::kFlowForkMatchesRun, run_id, row.fork_id, stage.role, stage.responsibility,
          contract.objective, flow_contract::SupervisedAgentType::parse(stage.agent_type), stage.validator_recipe);
      !ok)
    return ok;
  if (auto ok = step_one(identity); !ok) return ok;
  auto same = identity.required_bool(0);
  if (!same) return std::unexpected(std::move(same.error()));

  Statement criteria;
  if (auto ok = prepare_cached_bound(criteria, db, statements::kForkSuccessCriteria, run_id, row.fork_id); !ok)
    return ok;
  if (auto ok = step_one(criteria); !ok) return ok;
  auto text = criteria.required_text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stored = vorlith_core::record::from_text<std::vector<std::string>>(*text);
  if (!stored) return std::unexpected(flow_json_error(stored.error()));

  // The flag is judged after the criteria are read, so a read or parse failure there is reported
  // ahead of a mismatch.
  if (!*same || *stored != stage.success_criteria)
    return std::unexpected(flow_dependency_error("stage contract or source identity changed"));
  return {};
}

}  // namespace

// Has three outcomes: an error, an empty optional for a policy without a graph, or the parsed
// contract once the run kind and all five limits agree.
DbResult<std::optional<FlowGraphContract>> check_flow_policy_matches_graph(std::string_view policy_json) {
  auto policy = vorlith_core::record::from_text<nlohmann::json>(policy_json);
  if (!policy) return std::unexpected(flow_json_error(policy.error()));
  // Points into policy, which therefore has to stay alive and unmoved until from_value has read
  // the member.
  const nlohmann::json* member = member_of(*policy, "flow_contract");
  // Runs of the earlier parallel kinds keep their own policy.
  if (!is_flow_graph(member)) return std::nullopt;
  const nlohmann::json* run_kind = member_of(*policy, "run_kind");
  if (!run_kind || !run_kind->is_string() || *run_kind != "agent-native-flow")
    return std::unexpected(flow_dependency_error("graph requires an Agent-native Flow policy"));
  auto contract = FlowGraphContract::from_value(*member);
  if (!contract) return std::unexpected(flow_dependency_error(contract.error()));
  const auto& limits = contract->limits;
  // Must list the limits in the order of kLimitKeys, with the same length, since the loop below
  // indexes both by i. A policy with retry_budget 2 matches a contract limit of 2; 2.0 or a
  // missing key does not.
  const std::uint64_t values[] = {limits.max_concurrency, limits.retry_budget, limits.inactivity_ms,
                                  limits.branch_deadline_ms, limits.report_cadence_ms};
  for (std::size_t i = 0; i < std::size(kLimitKeys); ++i)
    if (!equals_limit(member_of(*policy, kLimitKeys[i]), values[i]))
      return std::unexpected(flow_dependency_error("graph limits differ from scheduler policy"));
  return std::move(*contract);
}

namespace {

// Goes from cheap to detailed: policy, hash, fork count, stage rows, then dependencies and fork
// identity per stage. The first disagreement ends the check.
DbResult<bool> verify_registration(sqlite3* db, std::string_view run_id) {
  std::string policy_json;
  std::optional<std::string> registered_sha256;
  {
    // Both columns are moved into locals that outlive the block, so this statement is gone before
    // the next ones are prepared.
    Statement run;
    if (auto ok = prepare_cached_bound(run, db, statements::kFlowRunPolicy, run_id); !ok)
      return std::unexpected(ok.error());
    if (auto ok = step_one(run); !ok) return std::unexpected(ok.error());
    auto policy = run.required_text(0);
    if (!policy) return std::unexpected(std::move(policy.error()));
    auto sha256 = run.optional_text(1);
    if (!sha256) return std::unexpected(std::move(sha256.error()));
    policy_json = std::move(*policy);
    registered_sha256 = std::move(*sha256);
  }

  auto checked = check_flow_policy_matches_graph(policy_json);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // No graph and no hash is an ordinary run. A hash without a graph means the policy lost a
  // contract that had been registered.
  if (!*checked) {
    if (!registered_sha256) return false;
    return std::unexpected(flow_dependency_error("registered graph contract was removed"));
  }
  const FlowGraphContract& contract = **checked;
  // The hash is computed afresh from the parsed contract; a graph with no registered hash fails as
  // well.
  if (!registered_sha256 || *registered_sha256 != flow_contract::flow_contract_sha256(contract))
    return std::unexpected(flow_dependency_error("registered graph identity changed"));

  {
    // Catches forks that no stage row mentions: with 3 stages, 3 stage rows and 4 forks, the row
    // comparison alone would pass.
    Statement count;
    if (auto ok = prepare_cached_bound(count, db, statements::kForkCount, run_id); !ok)
      return std::unexpected(ok.error());
    if (auto ok = step_one(count); !ok) return std::unexpected(ok.error());
    auto forks = count.required_int64(0);
    if (!forks) return std::unexpected(std::move(forks.error()));
    if (*forks != static_cast<std::int64_t>(contract.stages.size()))
      return std::unexpected(flow_dependency_error("run contains unmapped stages"));
  }

  auto rows = read_stage_rows(db, run_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Also keeps the index into rows in range in the loop below.
  if (rows->size() != contract.stages.size())
    return std::unexpected(flow_dependency_error("stage mapping is incomplete"));
  // Filled completely before the loop, because a stage may name one that stands later in the list.
  std::map<std::string, std::string, std::less<>> fork_of;
  for (const auto& row : *rows) fork_of.emplace(row.stage_key, row.fork_id);

  for (std::size_t i = 0; i < contract.stages.size(); ++i) {
    const auto& stage = contract.stages[i];
    const auto& row = (*rows)[i];
    // A code input whose stage has no row maps to no fork; its dependency
    // check below then names it missing.
    std::optional<std::string> expected_input;
    if (stage.input_from)
      if (auto found = fork_of.find(*stage.input_from); found != fork_of.end()) expected_input = found->second;
    // Ordinals count from zero, so the third stage must carry 2. A stage without input_from must
    // have no input fork, and the result flag must be set on the result stage and clear on the
    // others.
    if (row.stage_key != stage.key || row.ordinal != static_cast<std::int64_t>(i) ||
        row.is_result != (stage.key == contract.result_stage) || row.input_fork_id != expected_input)
      return std::unexpected(flow_dependency_error("stage mapping changed"));
    if (auto ok = check_dependencies(db, run_id, row, stage, fork_of); !ok) return std::unexpected(ok.error());
    if (auto ok = check_fork_identity(db, run_id, row, contract, stage); !ok) return std::unexpected(ok.error());
  }
  return true;
}

}  // namespace

// A null memo means a full check. A remembered answer is returned without touching the database,
// so changes made after it was stored are not noticed through that memo.
DbResult<bool> verify_flow_graph_registration(sqlite3* db, std::string_view run_id, FlowRegistrationMemo* memo) {
  if (memo)
    if (auto known = memo->find(run_id)) return *known;
  auto registered = verify_registration(db, run_id);
  // registered tests for success here, not for true: a successful false is remembered too, while
  // an error is not, and the next call checks again.
  if (registered && memo) memo->remember(run_id, *registered);
  return registered;
}

}  // namespace vorlith_supervisor
