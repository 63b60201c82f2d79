/*
 * Builds the policy, approval and answer pieces that launching a supervised fork run relies on.
 * The policy starts from fixed defaults, which a flow contract's own limits may replace one by
 * one. Approval puts a request to a caller-supplied hook, then resolves the source and detects the
 * validation plan again, so a grant is made only for the state that was put to the hook. The other
 * functions shape JSON for the tool's answer and for analytics. Nothing here writes to the session
 * store, and there is no state shared between calls.
 */
#include "vorlith_agent/tools/orchestration/fork_explore.hpp"

#include <limits>
#include <utility>

#include "vorlith_agent/discovery/project_profile.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::orchestration {
namespace {

// One text covers a missing hook, a refusal, an expired window and a cancellation, so a caller
// cannot tell them apart by the message.
constexpr std::string_view kNotApproved = "fork_explore project checks not approved";
constexpr std::string_view kLimitKeys[] = {"inactivity_ms", "branch_deadline_ms", "report_cadence_ms", "retry_budget",
                                           "max_concurrency"};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // An overflowing product becomes the largest value instead of wrapping to a small one, which
  // would understate the number of executions put up for approval.
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

// Schema 2 and 3 contracts may carry their own limits.
const nlohmann::json* contract_limits(const nlohmann::json& contract) {
  if (!contract.is_object()) return nullptr;
  auto schema = contract.find("schema_version");
  // A float such as 2.0 is not an integer to nlohmann::json, so it yields no limits and the
  // defaults stand. The stored signedness decides how the number is read below.
  if (schema == contract.end() || !schema->is_number_integer()) return nullptr;
  const bool known = schema->is_number_unsigned()
                         ? (schema->get<std::uint64_t>() == 2 || schema->get<std::uint64_t>() == 3)
                         : (schema->get<std::int64_t>() == 2 || schema->get<std::int64_t>() == 3);
  if (!known) return nullptr;
  auto limits = contract.find("limits");
  if (limits == contract.end() || !limits->is_object()) return nullptr;
  return &*limits;
}

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::string fork_policy_json(const std::optional<nlohmann::json>& flow_contract, std::size_t approach_count,
                             bool all_e2b) {
  // The cap is an upper bound, not a target: four approaches give a max_concurrency of 4 when all
  // run in the sandbox and 3 otherwise, while two approaches give 2 either way.
  const std::size_t cap = all_e2b ? 5 : 3;
  nlohmann::json policy = {{"inactivity_ms", 300'000},
                           {"branch_deadline_ms", 7'200'000},
                           {"report_cadence_ms", 300'000},
                           {"retry_budget", 2},
                           {"max_concurrency", std::min(cap, approach_count)}};
  if (flow_contract) {
    policy["run_kind"] = "agent-native-flow";
    policy["flow_contract"] = *flow_contract;
    if (const auto* limits = contract_limits(*flow_contract)) {
      // Each key is replaced on its own, so a contract that sets only retry_budget keeps the other
      // four defaults. Values are copied as they stand, and a max_concurrency from the contract
      // replaces the capped one above.
      for (auto key : kLimitKeys)
        if (auto value = limits->find(key); value != limits->end()) policy[std::string(key)] = *value;
    }
  }
  return vorlith_core::json::dump_compact(policy);
}

bool all_approaches_e2b(const nlohmann::json& approaches) {
  // An empty list answers false, so that having no approaches does not count as having all of them
  // in the sandbox. The type must match exactly; it is not trimmed here.
  if (!approaches.is_array() || approaches.empty()) return false;
  for (const auto& approach : approaches) {
    if (!approach.is_object()) return false;
    auto type = approach.find("agent_type");
    if (type == approach.end() || !type->is_string() || type->get_ref<const std::string&>() != "e2b-sandbox")
      return false;
  }
  return true;
}

std::uint64_t max_check_executions(std::uint64_t check_count, std::uint64_t fork_count) {
  // Four checks over three forks give 4 * 3 * 3 * 3 = 108. Every step saturates, so an overflow
  // cannot come back as a low count.
  return saturating_mul(saturating_mul(saturating_mul(check_count, fork_count), 3), 3);
}

std::expected<ApprovedProjectChecks, std::string> approve_project_checks(const ProjectCheckInputs& inputs,
                                                                         const ProjectApproval& approve,
                                                                         const std::atomic<bool>* cancel,
                                                                         const MonotonicClock& monotonic) {
  auto now = [&] { return monotonic ? monotonic() : std::chrono::steady_clock::now(); };
  // Taken before the request is built, so the time the hook spends waiting counts against the
  // window.
  const auto start = now();
  ProjectApprovalRequest request;
  request.workspace_id = inputs.workspace_id;
  request.source_cwd = inputs.source.source_cwd;
  request.repo_root = inputs.source.repo_root;
  request.relative_cwd = inputs.source.relative_cwd;
  request.git_common_dir = inputs.source.git_common_dir;
  request.source_base_oid = inputs.source.head_oid;
  request.validation_plan = inputs.plan;
  request.validation_plan_sha256 = inputs.plan_sha256;
  request.fork_count = inputs.fork_count;
  request.max_check_executions = max_check_executions(inputs.plan.checks.size(), inputs.fork_count);
  // The hook is told a wall-clock deadline, but the window is enforced below with the monotonic
  // clock, which changes to the system time do not move.
  request.expires_at_ms = saturating_add(vorlith_persistence::session_db::unix_time_ms(),
                                         std::chrono::milliseconds(kApprovalWindow).count());

  if (!approve || !approve(vorlith_core::record::to_value(request))) return fail(kNotApproved);
  // The hook may have taken the user's word late; the window holds anyway.
  // A clock that reads earlier than the start says nothing about expiry.
  const auto elapsed = now() - start;
  // Reaching the window exactly already counts as expired. The cast drops fractions of a second,
  // so the comparison is made in whole seconds.
  if (elapsed.count() >= 0 && std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kApprovalWindow)
    return fail(kNotApproved);
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return fail(kNotApproved);

  // The hook can take long enough for the checkout to change. Identity is compared before the plan
  // because the plan is detected from the freshly resolved source.
  auto source = vorlith_git::resolve_source_identity(inputs.source.source_cwd);
  if (!source || *source != inputs.source) return fail("project source identity changed during approval");
  auto detected = project_profile::detect_project_profile(*source);
  if (!detected || detected->plan != inputs.plan || detected->plan_sha256 != inputs.plan_sha256)
    return fail("project validation plan changed during approval");

  ApprovedProjectChecks approved;
  approved.trust.schema_version = 1;
  approved.trust.workspace_id = inputs.workspace_id;
  approved.trust.source_cwd = source->source_cwd;
  approved.trust.git_common_dir = source->git_common_dir;
  approved.trust.source_base_oid = source->head_oid;
  approved.trust.validation_plan_sha256 = detected->plan_sha256;
  approved.trust.granted_at_ms = vorlith_persistence::session_db::unix_time_ms();
  // The plan is moved out last, after its hash has been copied into the trust record.
  approved.plan = std::move(detected->plan);
  return approved;
}

ToolResult fork_explore_result(std::string call_id, std::string_view run_id, std::string_view prompt,
                               std::string_view merge_strategy, const nlohmann::json& forks,
                               const std::optional<nlohmann::json>& flow_contract,
                               const std::optional<std::string>& parent_session_id) {
  nlohmann::json content = nlohmann::json::object();
  content["__action"] = catalogue::kForkExplore;
  if (flow_contract) content["flow_contract"] = *flow_contract;
  content["forks"] = forks;
  content["merge_strategy"] = merge_strategy;
  if (parent_session_id) content["parent_session_id"] = *parent_session_id;
  content["prompt"] = prompt;
  content["run_id"] = run_id;
  // Stays null when the forks carry no workspace_id, as in a launch without a session store.
  // Otherwise the first fork speaks for the run, whose branches must share one workspace.
  nlohmann::json workspace_id = nullptr;
  if (forks.is_array() && !forks.empty() && forks.front().is_object()) {
    if (auto it = forks.front().find("workspace_id"); it != forks.front().end()) workspace_id = *it;
  }
  content["workspace_id"] = std::move(workspace_id);
  return ToolResult{std::move(call_id), vorlith_core::json::dump_compact(content), false};
}

nlohmann::json delegate_started_properties(std::size_t fork_count, bool project_checks) {
  return {{"fork_count", static_cast<std::uint64_t>(fork_count)},
          {"recipe", project_checks ? "project_checks_v1" : "git_only"}};
}

std::vector<std::string> trimmed_string_items(const nlohmann::json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  // Items that are not strings are skipped and later strings still count: ["a", 1, " b "] gives
  // "a" and "b". A blank string is kept as an empty one.
  for (const auto& item : items)
    if (item.is_string()) out.emplace_back(vorlith_core::utf8::trim_white_space(item.get_ref<const std::string&>()));
  return out;
}

}  // namespace vorlith_agent::tools::orchestration
