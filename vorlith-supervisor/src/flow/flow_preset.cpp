/*
 * Keeps two built-in flow presets as JSON text and turns such text into a Preset. The document
 * functions hand out the text unparsed, so a mistake in the JSON shows up when it is given to
 * Preset::parse, not when it is fetched. Both contracts carry schema version 3 and the
 * dependency-graph strategy, either of which makes is_flow_graph treat a policy's contract as a
 * graph.
 */
#include "vorlith_supervisor/flow/flow_preset.hpp"

namespace vorlith_supervisor::flow_contract {

namespace {

// One stage with no dependencies, which is also the result stage, so result_stage has to repeat
// its key. In a registered run it must have ordinal 0, no input fork and an empty dependency list.
// The limits are in milliseconds: 300000 is five minutes and 7200000 two hours. A policy that
// holds this contract must repeat all five limits at its top level with equal integer values, or
// check_flow_policy_matches_graph refuses it. The json delimiter lets quotes and parentheses stand
// in the text unescaped.
constexpr std::string_view kSingleAgent = R"json({
  "preset": "single-agent-v1",
  "description": "One native agent carries out the task with durable identity, supervision and task-scoped control.",
  "contract": {
    "schema_version": 3,
    "flow_id": "builtin-single-agent",
    "flow_name": "Agent task",
    "objective": "Carry out the requested task.",
    "coordination_policy": "adaptive-supervisor",
    "execution_strategy": "dependency-graph",
    "completion_policy": "validator-backed-supervisor",
    "limits": {
      "max_concurrency": 1,
      "retry_budget": 2,
      "inactivity_ms": 300000,
      "branch_deadline_ms": 7200000,
      "report_cadence_ms": 300000
    },
    "stages": [
      {
        "key": "worker",
        "role": "task owner",
        "agent_type": "codex",
        "responsibility": "Carry out the shared objective exactly within its constraints. Inspect the actual workspace and use tools directly. Keep ongoing work attached to this task until its requested stopping condition. Report observed progress briefly; starting a process is not completing an ongoing task. Do not add review stages, change files, or restart processes unless the objective requires it. Your workspace is a temporary checkout: do not start long-running servers, watchers or previews; verify pages and behavior with commands that finish on their own. RozoZozez starts any requested preview in the user's project after they apply the result.",
        "success_criteria": [
          "Satisfy the original objective and all its constraints with observable evidence.",
          "Keep ongoing processes owned by this task; distinguish running, stopped, failed, and completed work."
        ],
        "validator_recipe": "git_integrity",
        "depends_on": []
      }
    ],
    "result_stage": "worker"
  }
}
)json";

// Two stages in order: author, then reviewer. The reviewer names the author twice, for different
// checks: depends_on gives the stored dependency list, input_from the fork whose code it starts
// from. With the author on fork f1 and the reviewer on f2, verify_registration expects the
// reviewer's row to have ordinal 1, input fork f1, the result flag set and f1 as its sole
// dependency; the author's row has ordinal 0 and no input fork. Renaming a key means changing
// depends_on, input_from and result_stage with it. The concurrency limit is 2 here, against 1 in
// the single-agent contract.
constexpr std::string_view kPeerReview = R"json({
  "preset": "peer-review-v1",
  "description": "An author implements the task, then an independent reviewer checks that exact result; revisions automatically trigger a fresh review.",
  "contract": {
    "schema_version": 3,
    "flow_id": "builtin-peer-review",
    "flow_name": "Peer review",
    "objective": "Implement and independently review the requested change.",
    "coordination_policy": "adaptive-supervisor",
    "execution_strategy": "dependency-graph",
    "completion_policy": "validator-backed-supervisor",
    "limits": {
      "max_concurrency": 2,
      "retry_budget": 2,
      "inactivity_ms": 300000,
      "branch_deadline_ms": 7200000,
      "report_cadence_ms": 300000
    },
    "stages": [
      {
        "key": "author",
        "role": "implementation owner",
        "agent_type": "claude",
        "responsibility": "Understand the shared objective and its acceptance criteria, inspect the repository, implement the solution, and run relevant checks. Incorporate concrete review feedback when a revision is requested. Leave a concise handoff with actual changes, test results and remaining issues. Your workspace is a temporary checkout: do not start long-running servers, watchers or previews; verify pages and behavior with commands that finish on their own. RozoZozez starts any requested preview in the user's project after they apply the result.",
        "success_criteria": [
          "Address every requirement in the shared objective with concrete code, artifacts, or an evidence-backed no-change decision.",
          "Run relevant verification and report exact results, changed files, and unresolved risks.",
          "Keep the solution within the requested scope and leave the repository in a reviewable state."
        ],
        "validator_recipe": "git_integrity",
        "depends_on": []
      },
      {
        "key": "reviewer",
        "role": "independent reviewer",
        "agent_type": "codex",
        "responsibility": "Review the exact frozen author implementation supplied as your starting code against every requirement in the shared objective. Inspect the actual patch and independently run relevant checks. Do not change production code or tests; report concrete blockers for an author revision, or clearly accept when none remain. Preserve the cumulative implementation as the final reviewable result. Do not request extra fix or verification stages when the work already passes. Keep the handoff concise; create a separate report file only when the user requests one. Your workspace is a temporary checkout: do not start long-running servers, watchers or previews; verify pages and behavior with commands that finish on their own. RozoZozez starts any requested preview in the user's project after they apply the result.",
        "success_criteria": [
          "Produce an independent acceptance decision grounded in the actual patch and checks, not the author's self-report.",
          "Separate blocking defects from non-blocking suggestions and cite the affected files or observable behavior.",
          "Verify the shared objective and state exact check results and any remaining gaps before acceptance."
        ],
        "validator_recipe": "git_integrity",
        "depends_on": [
          "author"
        ],
        "input_from": "author"
      }
    ],
    "result_stage": "reviewer"
  }
}
)json";

}  // namespace

// Takes any preset text, not just the two built-in ones. Failure comes back in the Result as a
// JSON error, without the flow error wrapping that the database checks add.
vorlith_core::json::Result<Preset> Preset::parse(std::string_view text) {
  return vorlith_core::record::from_text<Preset>(text);
}

// The view refers to a constant with static lifetime, so callers may keep it without copying.
std::string_view single_agent_preset_document() { return kSingleAgent; }
// Has the same lifetime as the other document and likewise includes the newline after the closing
// brace, which counts if the text is compared or hashed byte for byte.
std::string_view peer_review_preset_document() { return kPeerReview; }

}  // namespace vorlith_supervisor::flow_contract
