/*
 * Turns accepted steer directions into the prompt a launch will run with. One path rewrites a
 * single launch job: it finds the newest steer event of the run, rebuilds the prompt up to that
 * event's sequence number, records the number and stores the new payload. The other path issues no
 * write of its own; it builds prompts the same way for the run's branches, to reject a direction
 * whose result would not fit. Both start from a revision prompt and then apply the directions, so
 * a change in how prompts are composed has to be made in both.
 */
#include "vorlith_supervisor/launch/launch_requirements.hpp"

#include <string>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::LaunchBranchPayload;

namespace {

// MAX over no rows is NULL, which COALESCE turns into 0, so a row comes back even for a run
// without steer events, and the caller reads 0 as none.
constexpr std::string_view kNewestSteer =
    "SELECT COALESCE(MAX(seq),0) FROM supervisor_events WHERE run_id=?1 AND kind='user_command_accepted' AND "
    "json_extract(payload_json,'$.direction.operation')='steer'";
// Prompt "A" and task "B" become "A", an empty line, then "B". LIMIT 6 is one above the five
// branches the caller accepts, so an excess shows up without reading every fork.
constexpr std::string_view kBranches =
    "SELECT f.id,r.prompt || char(10) || char(10) || f.task_text,f.dispatch_id FROM ensemble_forks f JOIN "
    "ensemble_runs r ON r.id=f.run_id WHERE f.run_id=?1 LIMIT 6";
constexpr std::string_view kHasDependencies =
    "SELECT EXISTS(SELECT 1 FROM supervisor_flow_dependencies WHERE run_id=?1 AND fork_id=?2)";

// The name is written without escaping, so it must be a plain literal with no quotes or
// backslashes. The separating comma is left to the caller.
void append_member(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

}  // namespace

// Writes the members by hand in a fixed order. Strings go through append_string, numbers are
// written bare. A field added to LaunchBranchPayload has to be added here too, or it is lost when
// a payload is parsed and written back.
std::string encode_launch_branch_payload(const LaunchBranchPayload& p) {
  std::string out;
  // Only a capacity hint: 160 leaves room for names, punctuation and short values, and the string
  // still grows if escaping or a long agent_type needs more.
  out.reserve(160 + p.prompt.size() + p.cwd.size() + p.run_id.size() + p.fork_id.size() + p.dispatch_id.size() +
              p.tile_id.size());
  out += '{';
  append_member(out, "schema_version");
  out += std::to_string(p.schema_version);
  out += ',';
  append_member(out, "run_id");
  vorlith_core::json::append_string(out, p.run_id);
  out += ',';
  append_member(out, "fork_id");
  vorlith_core::json::append_string(out, p.fork_id);
  out += ',';
  append_member(out, "dispatch_id");
  vorlith_core::json::append_string(out, p.dispatch_id);
  out += ',';
  append_member(out, "attempt");
  out += std::to_string(p.attempt);
  out += ',';
  append_member(out, "ordinal");
  out += std::to_string(p.ordinal);
  out += ',';
  append_member(out, "tile_id");
  vorlith_core::json::append_string(out, p.tile_id);
  out += ',';
  append_member(out, "agent_type");
  vorlith_core::json::append_string(out, p.agent_type);
  out += ',';
  append_member(out, "cwd");
  vorlith_core::json::append_string(out, p.cwd);
  out += ',';
  append_member(out, "prompt");
  vorlith_core::json::append_string(out, p.prompt);
  out += '}';
  return out;
}

// Succeeds without writing when the launch has already started and force is false, or when the run
// has no steer event. No transaction is opened here, so a caller that needs both writes to land
// together must supply one.
DbResult<void> freeze_launch_requirements(sqlite3* db, std::string_view launch_job_id, std::int64_t now, bool force) {
  std::string run_id, fork_id, payload_json, base_prompt;
  std::optional<std::int64_t> dispatch_started_at;
  {
    Statement job;
    if (auto ok = prepare_cached_bound(job, db, statements::kLaunchJobBasePrompt, launch_job_id); !ok) return ok;
    auto row = job.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    Row columns(job);
    run_id = columns.expect<std::string>(0, "run_id");
    fork_id = columns.expect<std::string>(1, "fork_id");
    payload_json = columns.expect<std::string>(2, "payload_json");
    dispatch_started_at = columns.expect<std::optional<std::int64_t>>(3, "dispatch_started_at");
    base_prompt = columns.expect<std::string>(4, "base_prompt");
    // Column reads hold back a failure instead of returning it, so this check has to come before
    // the values are used.
    if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  }
  // A started launch keeps the prefix it was given.
  if (dispatch_started_at && !force) return {};

  std::int64_t through_seq = 0;
  {
    Statement newest;
    if (auto ok = prepare_cached_bound(newest, db, kNewestSteer, run_id); !ok) return ok;
    auto row = newest.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    auto seq = newest.required_int64(0);
    if (!seq) return std::unexpected(seq.error());
    through_seq = *seq;
  }
  if (through_seq == 0) return {};

  // Looks the job up again by its id, and an empty result stops the snapshot before anything is
  // written. The payload edited below still comes from the text read at the start.
  auto current = load_launch_branch_job(db, launch_job_id, false);
  if (!current) return std::unexpected(current.error());
  if (!*current)
    return std::unexpected(SessionDbError::integrity("launch payload changed before requirements snapshot"));
  auto payload = vorlith_core::record::from_text<LaunchBranchPayload>(payload_json);
  if (!payload) return std::unexpected(integrity_error_from_json(payload.error()));

  // Each step takes the previous prompt as its input, so the order shapes the text: revision,
  // directions up to through_seq, frozen input context. Starting from base_prompt means the
  // payload's own prompt, perhaps already extended by an earlier freeze, is not fed in again.
  auto prompt = load_revision_prompt(db, run_id, fork_id, payload->dispatch_id, base_prompt);
  if (!prompt) return std::unexpected(prompt.error());
  prompt = compose_effective_launch_prompt(db, run_id, fork_id, *prompt, through_seq);
  if (!prompt) return std::unexpected(prompt.error());
  prompt = load_frozen_input_context(db, launch_job_id, *prompt);
  if (!prompt) return std::unexpected(prompt.error());

  // Stores the same number that bounded the composition, so the requirement row and the prompt
  // refer to one point in the event history.
  if (auto ok = run_statement(db, statements::kUpsertLaunchRequirement, launch_job_id, run_id, through_seq, now); !ok)
    return ok;
  payload->prompt = std::move(*prompt);
  return run_statement(db, statements::kReplaceJobPayload, launch_job_id, encode_launch_branch_payload(*payload));
}

// A trial run for a direction ending at through_seq. The first branch that fails ends the loop
// with its error, and the prompts built here are thrown away.
DbResult<void> admit_steer_direction(sqlite3* db, std::string_view run_id, std::int64_t through_seq) {
  if (auto ok = check_direction_history_bounds(db, run_id); !ok) return ok;
  struct Branch {
    std::string id;
    std::string base_prompt;
    std::optional<std::string> dispatch_id;
  };
  std::vector<Branch> branches;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, kBranches, run_id); !ok) return ok;
    auto rows = collect_rows(read, [](Row& row) {
      return Branch{row.expect<std::string>(0, "id"), row.expect<std::string>(1, "base_prompt"),
                    row.expect<std::optional<std::string>>(2, "dispatch_id")};
    });
    if (!rows) return std::unexpected(rows.error());
    branches = std::move(*rows);
  }
  if (branches.size() > 5)
    return std::unexpected(SessionDbError::integrity("too many branches for requirement snapshot"));

  for (const auto& branch : branches) {
    auto prompt =
        load_revision_prompt(db, run_id, branch.id, branch.dispatch_id.value_or(std::string()), branch.base_prompt);
    if (!prompt) return std::unexpected(prompt.error());
    prompt = compose_effective_launch_prompt(db, run_id, branch.id, *prompt, through_seq);
    if (!prompt) return std::unexpected(prompt.error());
    // A false result skips the size check for the branch, but only after composing, so a
    // composition error still rejects the direction.
    auto flow = verify_flow_graph_registration(db, run_id);
    if (!flow) return std::unexpected(flow.error());
    if (!*flow) continue;

    bool has_dependencies = false;
    {
      Statement dependencies;
      if (auto ok = prepare_cached_bound(dependencies, db, kHasDependencies, run_id, branch.id); !ok) return ok;
      auto row = dependencies.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(no_row_error());
      auto exists = dependencies.required_bool(0);
      if (!exists) return std::unexpected(exists.error());
      has_dependencies = *exists;
    }

    std::string scope_text;
    std::optional<StoredFlowInputManifest> reserved;
    // Without a dispatch there is no manifest to look up, so reserved stays empty and the scope is
    // rendered from the stage data instead.
    if (branch.dispatch_id) {
      auto loaded = load_flow_input_manifest(db, *branch.dispatch_id);
      if (!loaded) return std::unexpected(loaded.error());
      reserved = std::move(*loaded);
    }
    if (!reserved) {
      auto scope = load_stage_scope(db, run_id, branch.id);
      if (!scope) return std::unexpected(scope.error());
      auto rendered = render_worker_scope(*scope);
      if (!rendered) return std::unexpected(rendered.error());
      scope_text = std::move(*rendered);
    } else if (reserved->manifest.context_version == 2u) {
      // A version 2 manifest must carry its own worker scope, which is used in place of the stage
      // data. For other versions scope_text stays empty and adds 0 to the sum.
      if (!reserved->manifest.worker_scope) return std::unexpected(flow_dependency_error("missing worker scope"));
      auto rendered = render_worker_scope(*reserved->manifest.worker_scope);
      if (!rendered) return std::unexpected(rendered.error());
      scope_text = std::move(*rendered);
    }

    // Sizes are far below the range of size_t; the sum cannot wrap.
    std::size_t needed = prompt->size() + scope_text.size() + (has_dependencies ? kFrozenFlowContextReserveBytes : 0);
    // A total equal to the limit passes. With limit L and reserve R, a branch with dependencies
    // has L - R bytes for prompt and scope, one without has all of L.
    if (needed > kMaxLaunchPromptBytes)
      return std::unexpected(SessionDbError::schema(
          "effective launch prompt leaves insufficient room for frozen Flow context; new direction was not accepted"));
  }
  return {};
}

}  // namespace vorlith_supervisor
