/*
 * Decides whether a request to create a supervised run repeats one already stored. The run row is
 * looked up by the request's id: no row means absent, and otherwise the run's fields, then its
 * forks one by one, then the project plan and trust of forks that use them are compared with the
 * request. The first difference ends the check with its text, and a failed read ends it the same
 * way. JSON fields are compared in canonical form, so formatting alone does not count as a
 * difference. Nothing is written.
 */
#include "vorlith_supervisor/runs/replay.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

// compare_run reads these columns by number, so the list and the indexes there must change
// together.
constexpr std::string_view kRunQuery =
    "SELECT workspace_id,parent_session_id,prompt,merge_strategy,max_forks,policy_json FROM ensemble_runs WHERE id=?1";
// The forks come back by ordinal and are paired with the request's by position, so the request
// must list its forks in the same order.
constexpr std::string_view kForkQuery =
    "SELECT id,run_id,ordinal,tile_id,label,agent_type,task_text,source_cwd,goal_text,success_criteria_json,"
    "validator_recipe,writable,validation_plan_json,validation_plan_sha256,validation_trust_json FROM ensemble_forks "
    "WHERE run_id=?1 ORDER BY ordinal,id";

constexpr std::string_view kGitOnlyAuthority = "Git-only validation contract contains project authority";
constexpr std::string_view kProjectDiffers = "project validation plan or trust identity differs";

// A check's end: the difference found, or nothing to go on with.
using Step = std::optional<ReplayCheck>;

// Ends a check with a difference. The overload below turns a database or decoding error into one
// as well, so a caller sees "differs" with the error's text, not a separate failure.
Step stop(std::string text) { return ReplayCheck::differs(std::move(text)); }
Step stop(const SessionDbError& error) { return ReplayCheck::differs(error.display()); }

// The stored side of the fork contract. The three optional members belong to project_checks_v1;
// the git recipes require them to be empty.
struct StoredFork {
  std::string id;
  std::string run_id;
  std::int64_t ordinal = 0;
  std::string label;
  std::string agent_type;
  std::string task_text;
  std::string source_cwd;
  std::string goal_text;
  std::string success_criteria_json;
  std::string validator_recipe;
  bool writable = false;
  std::optional<std::string> plan_json;
  std::optional<std::string> plan_sha256;
  std::optional<std::string> trust_json;
};

// Returns the forks in query order, or the first error met; a run without forks gives an empty
// list.
DbResult<std::vector<StoredFork>> read_forks(sqlite3* db, std::string_view run_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, kForkQuery, run_id); !ok) return std::unexpected(ok.error());
  std::vector<StoredFork> forks;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return forks;
    StoredFork fork;
    // The tile id (column 3) is read with the row but never compared.
    std::optional<SessionDbError> error;
    // Once error is set, the remaining reads of the row do nothing, so the error reported is that
    // of the first bad column.
    auto text = [&](int index, std::string& out) {
      if (error) return;
      auto value = statement.required_text(index);
      if (value) out = std::move(*value);
      else error = value.error();
    };
    auto optional_text = [&](int index, std::optional<std::string>& out) {
      if (error) return;
      auto value = statement.optional_text(index);
      if (value) out = std::move(*value);
      else error = value.error();
    };
    text(0, fork.id);
    text(1, fork.run_id);
    if (!error) {
      if (auto ordinal = statement.required_int64(2)) fork.ordinal = *ordinal;
      else error = ordinal.error();
    }
    text(4, fork.label);
    text(5, fork.agent_type);
    text(6, fork.task_text);
    text(7, fork.source_cwd);
    text(8, fork.goal_text);
    text(9, fork.success_criteria_json);
    text(10, fork.validator_recipe);
    if (!error) {
      if (auto writable = statement.required_bool(11)) fork.writable = *writable;
      else error = writable.error();
    }
    optional_text(12, fork.plan_json);
    optional_text(13, fork.plan_sha256);
    optional_text(14, fork.trust_json);
    // Tested before the push, so a half-read fork does not enter the list.
    if (error) return std::unexpected(std::move(*error));
    forks.push_back(std::move(fork));
  }
}

// Whether two JSON texts hold the same value; the stored text is
// canonicalised first.
DbResult<bool> same_json(std::string_view stored, std::string_view requested) {
  // The stored side goes first, so when both texts are malformed the error is about the stored
  // one. {"a":1,"b":2} equals {"b":2,"a":1}, because nlohmann::json keeps object keys sorted,
  // while the order of an array still counts.
  auto left = canonical_replay_json(stored);
  if (!left) return std::unexpected(left.error());
  auto right = canonical_replay_json(requested);
  if (!right) return std::unexpected(right.error());
  return *left == *right;
}

// The stored side is proved complete and readable before the request is looked at, so a damaged
// record is reported as such and not as a difference in the request.
Step compare_project_contract(sqlite3* db, std::string_view run_id, const StoredFork& stored,
                              const SupervisedForkRequest& requested) {
  if (!stored.plan_json || !stored.plan_sha256)
    return stop(SessionDbError::integrity("stored project plan missing"));
  // Takes the stored hash along with the text; a plan that fails to decode stops the check with
  // the decoder's error.
  auto plan = decode_stored_validation_plan(*stored.plan_json, *stored.plan_sha256);
  if (!plan) return stop(invalid_stored_plan_error(plan.error()));
  if (!stored.trust_json) return stop(SessionDbError::integrity("stored project trust missing"));
  // The column was seen to be non-null above; this loads it as a typed identity for the field
  // comparison below.
  auto trust = load_validation_trust(db, run_id, stored.id, stored.validator_recipe);
  if (!trust) return stop(trust.error());
  if (!*trust) return stop(SessionDbError::integrity("stored project trust missing"));
  if (!requested.validation_plan) return stop(SessionDbError::schema("project replay proposal has no plan"));
  if (!requested.validation_trust) return stop(SessionDbError::schema("project replay proposal has no trust identity"));
  const auto& request_trust = *requested.validation_trust;
  // validate() returns the text of a problem, or nothing when the identity is well formed.
  if (auto broken = request_trust.validate()) return stop(SessionDbError::schema(*broken));
  const auto& request_plan = *requested.validation_plan;
  // Hashes the requested plan for comparison with the stored hash. If encoding fails, the value is
  // empty and the result below is a plain difference, not an error of its own.
  auto request_sha256 = encode_validation_plan(request_plan);
  const auto& stored_trust = **trust;
  // The plan is compared by its fields and by its hash, and the trust identity field by field; one
  // mismatch is enough, and the message does not say which.
  bool same = plan->schema_version == request_plan.schema_version &&
              plan->source_base_oid == request_plan.source_base_oid && plan->checks == request_plan.checks &&
              request_sha256 && *request_sha256 == *stored.plan_sha256 &&
              stored_trust.schema_version == request_trust.schema_version &&
              stored_trust.workspace_id == request_trust.workspace_id &&
              stored_trust.source_cwd == request_trust.source_cwd &&
              stored_trust.git_common_dir == request_trust.git_common_dir &&
              stored_trust.source_base_oid == request_trust.source_base_oid &&
              stored_trust.validation_plan_sha256 == request_trust.validation_plan_sha256;
  if (!same) return stop(std::string(kProjectDiffers));
  return std::nullopt;
}

// Plain columns are compared first, then the JSON criteria, then whatever the recipe calls for.
// Nothing returned means the fork matches and the caller goes on to the next.
Step compare_fork(sqlite3* db, std::string_view run_id, const StoredFork& stored,
                  const SupervisedForkRequest& requested) {
  auto differs = [&] {
    return stop("immutable supervised fork contract differs at ordinal " + std::to_string(requested.ordinal));
  };
  // The requested agent type is parsed to its canonical name and the stored one is taken as it
  // stands. A name that does not parse counts as a difference.
  auto canonical_agent = flow_contract::SupervisedAgentType::parse(requested.agent_type);
  if (stored.id != requested.id || stored.run_id != requested.run_id || stored.ordinal != requested.ordinal ||
      stored.label != requested.label || !canonical_agent || stored.agent_type != *canonical_agent ||
      stored.task_text != requested.task_text || stored.source_cwd != requested.cwd ||
      stored.goal_text != requested.goal_text)
    return differs();
  // Criteria that cannot be read stop with their own error; readable but unequal ones fall into
  // the general difference below.
  auto criteria = same_json(stored.success_criteria_json, requested.success_criteria_json);
  if (!criteria) return stop(criteria.error());
  if (!*criteria || stored.validator_recipe != requested.validator_recipe || stored.writable != requested.writable)
    return differs();

  // Already known to be equal on both sides, so the branches below speak for the stored fork and
  // the request alike.
  const auto& recipe = stored.validator_recipe;
  // These recipes carry no project plan or trust. One left on either side stops the replay, even
  // if both sides have the same.
  if (recipe == "git_integrity" || recipe == "git_integrity_no_empty_diff") {
    if (stored.plan_json || stored.plan_sha256 || stored.trust_json || requested.validation_plan ||
        requested.validation_trust)
      return stop(std::string(kGitOnlyAuthority));
    return std::nullopt;
  }
  if (recipe == "project_checks_v1") return compare_project_contract(db, run_id, stored, requested);
  return stop("unknown validator recipe");
}

// Sets an outcome on each path: absent for a missing row, matches at the end, differs everywhere
// else. check_supervised_run_replay relies on that when it dereferences the result.
Step compare_run(sqlite3* db, const SupervisedRunRequest& request) {
  Statement run;
  if (auto ok = prepare_cached_bound(run, db, kRunQuery, request.id); !ok) return stop(ok.error());
  auto row = run.step();
  if (!row) return stop(row.error());
  if (!*row) return ReplayCheck::absent();
  auto workspace = run.required_text(0);
  if (!workspace) return stop(workspace.error());
  // A legacy run of the same id has no parent: the column-type error.
  if (int type = run.column_type(1); type != SQLITE_BLOB) return stop(column_type_error(type, 1));
  auto parent = run.column_blob(1);
  auto prompt = run.required_text(2);
  if (!prompt) return stop(prompt.error());
  auto strategy = run.required_text(3);
  if (!strategy) return stop(strategy.error());
  auto max_forks = run.required_int64(4);
  if (!max_forks) return stop(max_forks.error());
  auto policy = run.required_text(5);
  if (!policy) return stop(policy.error());

  const std::string kRunDiffers = "immutable supervised run contract differs";
  const auto& wanted_parent = request.parent_session_id;
  // The sizes are compared before memcmp, which could otherwise read past the shorter id. Likewise
  // the negative test comes before the cast, as -1 would turn into 18446744073709551615.
  if (*workspace != request.workspace_id || parent.size() != wanted_parent.size() ||
      std::memcmp(parent.data(), wanted_parent.data(), parent.size()) != 0 || *prompt != request.prompt ||
      *strategy != request.merge_strategy || *max_forks < 0 ||
      static_cast<std::uint64_t>(*max_forks) != request.max_forks)
    return stop(kRunDiffers);
  // Compared as JSON values, so a policy sent with other spacing or key order still matches.
  auto same_policy = same_json(*policy, request.policy_json);
  if (!same_policy) return stop(same_policy.error());
  if (!*same_policy) return stop(kRunDiffers);

  auto forks = read_forks(db, request.id);
  if (!forks) return stop(forks.error());
  // Three counts must agree: the forks stored, the run's max_forks and the forks requested. With
  // max_forks 3 and two stored rows the check stops here. Agreement also keeps the indexing below
  // within both lists.
  if (static_cast<std::int64_t>(forks->size()) != *max_forks || forks->size() != request.forks.size())
    return stop("fork count differs");
  for (std::size_t i = 0; i < forks->size(); ++i)
    if (auto end = compare_fork(db, request.id, (*forks)[i], request.forks[i])) return end;
  return ReplayCheck::matches();
}

}  // namespace

// Parses the text and writes it back compactly, so that equal values give equal strings. Text that
// is not JSON is an integrity error, whichever side it came from.
DbResult<std::string> canonical_replay_json(std::string_view text) {
  auto value = vorlith_core::record::from_text<nlohmann::json>(text);
  if (!value) return std::unexpected(SessionDbError::integrity("invalid canonical replay JSON: " + value.error().display()));
  // The strict writer fails on invalid UTF-8, so a string with broken bytes ends in an error and
  // not in a comparison.
  auto written = vorlith_core::json::dump_compact_strict(*value);
  if (!written) return std::unexpected(SessionDbError::integrity("canonicalize replay JSON: invalid UTF-8"));
  return std::move(*written);
}

ReplayCheck check_supervised_run_replay(const SessionDb& db, const SupervisedRunRequest& request) {
  // Held until the comparison is over, so the run and its forks are read under one lock on this
  // connection.
  auto locked = db.lock_connection();
  return *compare_run(locked.db(), request);
}

}  // namespace vorlith_supervisor
