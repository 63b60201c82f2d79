/*
 * Creates a supervised run: it checks the whole request, then writes the run, its forks, their
 * opening events and their launch jobs in one transaction. create_supervised_run leads through it:
 * check_request runs before the connection is locked, makes the agent types canonical and returns
 * validation texts, which write_run pairs with the forks by list position. Inside the transaction
 * the policy's flow graph, if there is one, is compared with the request before the first write,
 * and register_flow_graph stores it after the forks it refers to.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <map>
#include <set>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/statements.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/vocabulary/success_criteria.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using flow_contract::FlowGraphContract;

namespace {

#if defined(VORLITH_TEST_SEAMS)
std::atomic<void (*)()> g_creation_seam{nullptr};
#endif

// One integer setting of the policy JSON, with an inclusive range. The fallback goes through the
// same range check as a given value, so it must itself lie between min and max.
struct Bound {
  std::string_view key;
  std::int64_t fallback;
  std::int64_t min;
  std::int64_t max;
};

// The fallbacks must also agree with each other: bounds_of wants the inactivity time below the
// branch deadline, and 300000 against 7200000 meets that when a policy sets neither.
constexpr Bound kInactivity{"inactivity_ms", 300'000, 30'000, 86'400'000};
constexpr Bound kDeadline{"branch_deadline_ms", 7'200'000, 60'000, 604'800'000};
constexpr Bound kCadence{"report_cadence_ms", 300'000, 60'000, 3'600'000};
constexpr Bound kRetryBudget{"retry_budget", 2, 0, 5};
constexpr Bound kConcurrency{"max_concurrency", 3, 1, 5};

// A key that is absent or not an integer of signed 64-bit range takes its
// default; 2.0 is not an integer.
std::int64_t bound_value(const nlohmann::json& policy, const Bound& bound) {
  if (!policy.is_object()) return bound.fallback;
  auto found = policy.find(bound.key);
  if (found == policy.end()) return bound.fallback;
  // The parser stores nonnegative integers as unsigned, so the upper limit is tested before the
  // cast: 9223372036854775808 is one past the largest signed value and takes the fallback instead
  // of turning negative.
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : bound.fallback;
  }
  // Negative integers arrive here and are returned as they are. A retry_budget of -1 is therefore
  // not replaced by 2 but fails the range check in bounds_of.
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return bound.fallback;
}

bool within(std::int64_t value, const Bound& bound) { return value >= bound.min && value <= bound.max; }

bool blank(std::string_view text) { return vorlith_core::utf8::trim_white_space(text).empty(); }

SessionDbError schema(std::string text) { return SessionDbError::schema(std::move(text)); }

DbResult<nlohmann::json> parse_policy(std::string_view policy_json) {
  auto policy = vorlith_core::record::from_text<nlohmann::json>(policy_json);
  if (!policy) return std::unexpected(schema("invalid policy_json: " + policy.error().display()));
  return std::move(*policy);
}

// Tests the values after the defaults are filled in, so a given key can clash with one that is
// absent. With only branch_deadline_ms set, to 240000, that value lies in its own range, but the
// default inactivity of 300000 is not below it and the policy is refused.
DbResult<PolicyBounds> bounds_of(const nlohmann::json& policy) {
  PolicyBounds out{bound_value(policy, kInactivity), bound_value(policy, kDeadline), bound_value(policy, kCadence)};
  if (!within(out.inactivity_ms, kInactivity) || !within(out.branch_deadline_ms, kDeadline) ||
      !within(out.report_cadence_ms, kCadence) || !within(bound_value(policy, kRetryBudget), kRetryBudget) ||
      !within(bound_value(policy, kConcurrency), kConcurrency) || out.inactivity_ms >= out.branch_deadline_ms)
    return std::unexpected(schema("supervisor policy bounds violated"));
  return out;
}

bool is_merge_strategy(std::string_view strategy) {
  return strategy == "best-of-n" || strategy == "consensus" || strategy == "first-wins";
}

// The three stored validation texts of a project-checked fork.
struct ValidationTexts {
  std::optional<std::string> plan_json;
  std::optional<std::string> plan_sha256;
  std::optional<std::string> trust_json;
};

// The recipe decides which texts a fork stores. The two git recipes must come without plan and
// trust and yield three empty values; project_checks_v1 needs both and yields all three texts.
// Other recipes are refused.
DbResult<ValidationTexts> check_validation_contract(const SupervisedRunRequest& run, const SupervisedForkRequest& fork) {
  const auto& recipe = fork.validator_recipe;
  if (recipe == "git_integrity" || recipe == "git_integrity_no_empty_diff") {
    if (fork.validation_plan || fork.validation_trust)
      return std::unexpected(schema("Git-only validation cannot carry a project validation plan"));
    return ValidationTexts{};
  }
  if (recipe != "project_checks_v1") return std::unexpected(schema("invalid supervised branch contract"));
  if (!fork.validation_plan) return std::unexpected(schema("project_checks_v1 requires an immutable validation plan"));
  auto plan_json = fork.validation_plan->serialize();
  if (!plan_json) return std::unexpected(schema("invalid validation plan: " + plan_json.error()));
  // The digest is computed from the plan in the request, so comparing it with the one in the trust
  // ties that trust to this very plan.
  auto plan_sha256 = encode_validation_plan(*fork.validation_plan);
  if (!plan_sha256) return std::unexpected(schema("invalid validation plan: " + plan_sha256.error()));
  if (!fork.validation_trust) return std::unexpected(schema("project_checks_v1 requires immutable validation trust"));
  const auto& trust = *fork.validation_trust;
  if (auto broken = trust.validate()) return std::unexpected(schema("invalid validation trust: " + *broken));
  if (trust.workspace_id != run.workspace_id || trust.source_cwd != fork.cwd ||
      trust.source_base_oid != fork.validation_plan->source_base_oid || trust.validation_plan_sha256 != *plan_sha256)
    return std::unexpected(schema("validation trust does not match the fork contract"));
  auto trust_json = trust.serialize();
  if (!trust_json) return std::unexpected(schema("invalid validation trust: " + trust_json.error()));
  return ValidationTexts{std::move(*plan_json), std::move(*plan_sha256), std::move(*trust_json)};
}

// Every check of the request, in order; the canonical agent types are
// written back and the forks' validation texts returned in list order.
DbResult<std::vector<ValidationTexts>> check_request(SupervisedRunRequest& request) {
  if (!is_merge_strategy(request.merge_strategy))
    return std::unexpected(schema("unknown ensemble merge_strategy: " + request.merge_strategy));
  auto count = request.forks.size();
  if (count < 1 || count > 5 || count != request.max_forks)
    return std::unexpected(schema("fork count " + std::to_string(count) + " must be 1..=5 and equal max_forks " +
                                  std::to_string(request.max_forks)));
  auto policy = parse_policy(request.policy_json);
  if (!policy) return std::unexpected(policy.error());
  if (!policy->is_object()) return std::unexpected(schema("policy_json must be a JSON object"));
  if (auto bounds = bounds_of(*policy); !bounds) return std::unexpected(bounds.error());
  if (blank(request.id) || blank(request.workspace_id) || blank(request.prompt))
    return std::unexpected(schema("required run strings must be nonempty"));
  // The run id also names the branches' refs and retirement records.
  if (!is_bounded_path_component(request.id) || !is_ref_safe_id(request.id))
    return std::unexpected(schema("invalid supervised run id"));
  // This pass changes the forks; the next loop only reads them and keeps views of their strings.
  // check_flow_contract_against_run and write_run depend on the canonical spelling stored here.
  for (auto& fork : request.forks) {
    auto canonical = flow_contract::SupervisedAgentType::parse(fork.agent_type);
    if (!canonical) return std::unexpected(schema("unsupported supervised agent_type: " + fork.agent_type));
    fork.agent_type = std::string(*canonical);
  }

  std::set<std::int64_t> ordinals;
  std::set<std::string_view> ids, tiles, dispatches;
  std::vector<ValidationTexts> texts;
  texts.reserve(count);
  for (const auto& fork : request.forks) {
    // Fork ids stand in refs and retirement records like the run id.
    if (!is_bounded_path_component(fork.id) || !is_ref_safe_id(fork.id) ||
        !is_bounded_path_component(fork.dispatch_id))
      return std::unexpected(schema("fork and dispatch ids must be bounded path components"));
    // Distinct ordinals from 0 up to below the count are exactly 0 to count-1, in whatever list
    // order. For three forks 2, 0, 1 passes, while 0, 1, 3 fails because 3 is not below 3.
    // fork_of_ordinal finds a fork for each stage number because of this.
    if (fork.run_id != request.id || fork.ordinal < 0 || static_cast<std::uint64_t>(fork.ordinal) >= count ||
        !ordinals.insert(fork.ordinal).second || !ids.insert(fork.id).second || !tiles.insert(fork.tile_id).second ||
        !dispatches.insert(fork.dispatch_id).second)
      return std::unexpected(schema("invalid or duplicate supervised fork identity"));
    for (const std::string* text : {&fork.id, &fork.tile_id, &fork.label, &fork.agent_type, &fork.task_text, &fork.cwd,
                                    &fork.dispatch_id, &fork.goal_text})
      if (blank(*text)) return std::unexpected(schema("required fork strings must be nonempty"));
    if (!fork.writable) return std::unexpected(schema("read-only supervised branches are not supported"));
    // The criteria are parsed here only to check them; write_run stores the original JSON text.
    auto criteria = vorlith_core::record::from_text<std::vector<std::string>>(fork.success_criteria_json);
    if (!criteria) return std::unexpected(schema("invalid success criteria: " + criteria.error().display()));
    auto validation = check_validation_contract(request, fork);
    if (!validation) return std::unexpected(validation.error());
    if (criteria->empty() || criteria->size() > 10 || check_success_criteria(*criteria))
      return std::unexpected(schema("invalid supervised branch contract"));
    // Git recipes add an entry too, with empty values, so index k means the same fork in this list
    // and in request.forks.
    texts.push_back(std::move(*validation));
  }
  return texts;
}

// Searches by ordinal because the list may be in another order: with ordinals 2, 0, 1 the fork of
// ordinal 0 is the second entry. Null means that no fork has the number.
const SupervisedForkRequest* fork_of_ordinal(const SupervisedRunRequest& request, std::size_t ordinal) {
  for (const auto& fork : request.forks)
    if (fork.ordinal == static_cast<std::int64_t>(ordinal)) return &fork;
  return nullptr;
}

// Builds the JSON of the launch job for a fork's first attempt. The prompt joins the run's prompt
// and the fork's task with an empty line between them, so the agent sees the common goal first.
std::string launch_payload(const SupervisedRunRequest& run, const SupervisedForkRequest& fork) {
  nlohmann::json payload = {{"agent_type", fork.agent_type},
                            {"attempt", 1},
                            {"cwd", fork.cwd},
                            {"dispatch_id", fork.dispatch_id},
                            {"fork_id", fork.id},
                            {"ordinal", fork.ordinal},
                            {"prompt", run.prompt + "\n\n" + fork.task_text},
                            {"run_id", run.id},
                            {"schema_version", 1},
                            {"tile_id", fork.tile_id}};
  return vorlith_core::json::dump_compact(payload);
}

// The session must exist and belong to the run's workspace. The caller's transaction is already
// open for writing, so no other connection can change the answer before the run is written.
DbResult<void> check_parent_session(sqlite3* db, const SupervisedRunRequest& request) {
  Statement parent;
  if (auto ok = prepare_cached_bound(parent, db, vorlith_persistence::session_db::statements::kSessionWorkspace,
                                     request.parent_session_id);
      !ok)
    return ok;
  auto row = parent.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(schema("parent session does not exist"));
  auto workspace = parent.required_text(0);
  if (!workspace) return std::unexpected(workspace.error());
  if (*workspace != request.workspace_id)
    return std::unexpected(schema("parent session belongs to a different workspace"));
  return {};
}

// Writes the run first, then for each fork its row, its event and its launch job, so a row comes
// before the rows that carry its id. It stops at the first failure and leaves the rows already
// written to the caller's transaction. texts needs one entry per fork, in list order.
DbResult<void> write_run(sqlite3* db, const SupervisedRunRequest& request, const std::vector<ValidationTexts>& texts,
                         std::int64_t now) {
  auto fork_count = static_cast<std::int64_t>(request.forks.size());
  if (auto ok = run_statement(db, statements::kInsertRun, request.id, request.workspace_id, request.prompt,
                              request.merge_strategy, fork_count, now, request.parent_session_id, request.policy_json);
      !ok)
    return ok;
  // The opening seqs are fixed: nothing else can write a run that does not
  // exist before the commit.
  nlohmann::json created = {{"max_forks", fork_count}};
  if (auto ok = run_statement(db, statements::kInsertEvent, request.id, std::int64_t{1}, std::nullopt,
                              event_kind::kRunCreated, vorlith_core::json::dump_compact(created), now);
      !ok)
    return ok;
  for (std::size_t k = 0; k < request.forks.size(); ++k) {
    const auto& fork = request.forks[k];
    const auto& validation = texts[k];
    if (auto ok = run_statement(db, statements::kInsertFork, fork.id, request.id, fork.tile_id, fork.label,
                                fork.agent_type, fork.task_text, now, fork.ordinal, fork.cwd, fork.dispatch_id,
                                fork.goal_text, fork.success_criteria_json, fork.validator_recipe, validation.plan_json,
                                validation.plan_sha256, validation.trust_json);
        !ok)
      return ok;
    nlohmann::json requested = {
        {"cwd", fork.cwd}, {"dispatch_id", fork.dispatch_id}, {"ordinal", fork.ordinal}, {"tile_id", fork.tile_id}};
    // The seq follows the list position, while the payload carries the ordinal. Forks listed with
    // ordinals 2, 0, 1 get seqs 2, 3 and 4 in that order.
    if (auto ok = run_statement(db, statements::kInsertEvent, request.id, static_cast<std::int64_t>(2 + k), fork.id,
                                event_kind::kBranchDispatchRequested, vorlith_core::json::dump_compact(requested), now);
        !ok)
      return ok;
    auto job = launch_job(fork.dispatch_id);
    if (auto ok = run_statement(db, statements::kInsertLaunchJob, job.id, request.id, fork.id, job.key,
                                launch_payload(request, fork), now);
        !ok)
      return ok;
  }
  return {};
}

}  // namespace

DbResult<PolicyBounds> supervisor_policy_bounds(std::string_view policy_json) {
  auto policy = parse_policy(policy_json);
  if (!policy) return std::unexpected(policy.error());
  return bounds_of(*policy);
}

// True for 1 to 256 bytes without a NUL that form exactly one named component. "a/b" gives two,
// and "/a" gives the root plus "a", so both fail; "a/" gives one and passes. "/", "." and ".." are
// single components too, so the final test excludes them by value.
bool is_bounded_path_component(std::string_view text) {
  if (text.empty() || text.size() > 256 || text.find('\0') != std::string_view::npos) return false;
  // Components as a path walk sees them: the root, a leading ".", then the
  // names between slashes without empty ones and later "."s.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  if (text.front() == '/') {
    components.push_back("/");
    start = 1;
  }
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    // A "." is kept only at position 0, so "./a" has two components and fails, while "a/." has
    // one.
    if (!part.empty() && (part != "." || start == 0)) components.push_back(part);
    start = end + 1;
  }
  return components.size() == 1 && components[0] != "/" && components[0] != "." && components[0] != "..";
}

// Returns the contract to register, an empty optional when the policy check yields no graph, or an
// error when graph and request disagree. Stage agent types are parsed to canonical form but the
// forks' are compared as they stand, so check_request must have run first.
DbResult<std::optional<FlowGraphContract>> check_flow_contract_against_run(const SupervisedRunRequest& request) {
  auto checked = check_flow_policy_matches_graph(request.policy_json);
  if (!checked || !*checked) return checked;
  const FlowGraphContract& contract = **checked;
  if (request.merge_strategy != "consensus" || contract.objective != request.prompt ||
      contract.stages.size() != request.forks.size())
    return std::unexpected(flow_dependency_error("graph does not match the supervised run"));
  for (std::size_t k = 0; k < contract.stages.size(); ++k) {
    const auto& stage = contract.stages[k];
    // Stage k belongs to the fork with ordinal k, not to the fork at list position k.
    const auto* fork = fork_of_ordinal(request, k);
    if (!fork) return std::unexpected(flow_dependency_error("stage has no canonical fork"));
    auto criteria = vorlith_core::record::from_text<std::vector<std::string>>(fork->success_criteria_json);
    if (!criteria) return std::unexpected(flow_json_error(criteria.error()));
    auto agent = flow_contract::SupervisedAgentType::parse(stage.agent_type);
    // The objective has to equal the run prompt and also each fork's goal. The forks must share
    // one cwd because register_flow_graph stores only the first fork's.
    if (stage.role != fork->label || stage.responsibility != fork->task_text || contract.objective != fork->goal_text ||
        !agent || *agent != fork->agent_type || *criteria != stage.success_criteria ||
        stage.validator_recipe != fork->validator_recipe || fork->cwd != request.forks.front().cwd)
      return std::unexpected(flow_dependency_error("stage role, acceptance or project differs from its fork"));
  }
  return checked;
}

// Must follow write_run in the same transaction: its rows name forks stored there, and its event
// is appended after the opening seqs that write_run fixed. The request needs at least one fork,
// which check_request ensures.
DbResult<void> register_flow_graph(sqlite3* db, const SupervisedRunRequest& request, const FlowGraphContract& contract,
                                   std::int64_t now) {
  auto sha256 = flow_contract::flow_contract_sha256(contract);
  if (auto ok = run_statement(db, statements::kInsertFlowRun, request.id, sha256, request.forks.front().cwd); !ok)
    return ok;
  std::map<std::string_view, std::string_view> fork_of_stage;
  for (std::size_t k = 0; k < contract.stages.size(); ++k)
    if (const auto* fork = fork_of_ordinal(request, k)) fork_of_stage.emplace(contract.stages[k].key, fork->id);
  // A reference the contract's own validation let through always names a
  // stage; one that did not would be refused by the foreign keys.
  auto fork_named = [&](std::string_view key) -> std::string_view {
    auto found = fork_of_stage.find(key);
    return found == fork_of_stage.end() ? std::string_view() : found->second;
  };
  for (const auto& stage : contract.stages) {
    // Stays empty for a stage without input_from, so the row holds NULL instead of an empty fork
    // id.
    std::optional<std::string_view> input;
    if (stage.input_from) input = fork_named(*stage.input_from);
    if (auto ok = run_statement(db, statements::kInsertFlowStage, request.id, fork_named(stage.key), stage.key, input,
                                stage.key == contract.result_stage);
        !ok)
      return ok;
  }
  // A second pass, so that each stage row exists before a dependency names it, whatever the order
  // of the stage list.
  for (const auto& stage : contract.stages)
    for (const auto& source : stage.depends_on)
      if (auto ok = run_statement(db, statements::kInsertFlowDependency, request.id, fork_named(stage.key),
                                  fork_named(source));
          !ok)
        return ok;
  nlohmann::json registered = {{"contract_sha256", sha256}, {"result_stage", contract.result_stage}};
  auto seq = append_supervisor_event(db, request.id, std::nullopt, event_kind::kFlowGraphRegistered,
                                     vorlith_core::json::dump_compact(registered), now);
  if (!seq) return std::unexpected(seq.error());
  return {};
}

// Takes the request by value because check_request rewrites its agent types. One timestamp serves
// the run, fork, event and job rows. The rows share a transaction, so other connections see the
// run together with its forks and graph once it commits.
DbResult<void> create_supervised_run(const SessionDb& db, SupervisedRunRequest request,
                                     std::optional<std::int64_t> now_ms) {
  auto texts = check_request(request);
  if (!texts) return std::unexpected(texts.error());
  std::int64_t now = now_ms.value_or(unix_time_ms());
  auto locked = db.lock_connection();
  sqlite3* connection = locked.db();
  // Immediate: the parent session is read before the run is written, and a
  // read transaction that must then become a writer while another
  // connection writes fails at once ("database is locked") instead of
  // waiting its turn, so an identical launch racing on another connection
  // would fail where it should find the stored run.
  return run_in_transaction(connection, TransactionKind::Immediate, [&]() -> DbResult<void> {
    auto contract = check_flow_contract_against_run(request);
    if (!contract) return std::unexpected(contract.error());
    if (auto ok = check_parent_session(connection, request); !ok) return ok;
    if (auto ok = write_run(connection, request, *texts, now); !ok) return ok;
#if defined(VORLITH_TEST_SEAMS)
    // Called while the run and fork rows are written but not committed, and before a flow graph is
    // registered.
    if (auto* seam = g_creation_seam.load()) seam();
#endif
    if (*contract)
      if (auto ok = register_flow_graph(connection, request, **contract, now); !ok) return ok;
    return {};
  });
}

#if defined(VORLITH_TEST_SEAMS)
void set_run_creation_seam_for_tests(void (*seam)()) { g_creation_seam.store(seam); }
#endif

}  // namespace vorlith_supervisor
