#pragma once
// What the fork_explore dispatcher prepares before it creates an ensemble
// run and answers the model: the run's policy text, the user's approval of
// the project checks (with the proof, after the approval, that neither the
// source nor the plan moved), the model-facing result, the properties of
// its analytics event, and two small argument helpers. The builders never
// fail; the approval fails with one plain sentence.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"

namespace vorlith_agent::tools::orchestration {

// How long an approval stays open, from its start.
inline constexpr std::chrono::seconds kApprovalWindow{300};
// Each check may run for every fork, three times per attempt, over three attempts.
inline constexpr std::uint64_t kCheckRunsPerFork = 3 * 3;

// The run's policy: the defaults, "max_concurrency" the smaller of the
// approach count and the cap (5 when every approach runs in an E2B
// sandbox, else 3); with a flow contract also "run_kind" and the contract
// itself, whose limits (schema 2 or 3 only) replace the defaults. Compact,
// keys in byte order.
std::string fork_policy_json(const std::optional<nlohmann::json>& flow_contract, std::size_t approach_count,
                             bool all_e2b);

// True when there is at least one approach and each is an object whose
// "agent_type" is "e2b-sandbox".
bool all_approaches_e2b(const nlohmann::json& approaches);

// What the approval hook is shown, under these member names.
struct ProjectApprovalRequest {
  std::string workspace_id;
  std::string source_cwd;
  std::string repo_root;
  std::string relative_cwd;
  std::string git_common_dir;
  std::string source_base_oid;
  vorlith_supervisor::ProjectValidationPlan validation_plan;
  std::string validation_plan_sha256;
  std::uint64_t fork_count = 0;
  std::uint64_t max_check_executions = 0;
  std::int64_t expires_at_ms = 0;

  static const auto& record_description() {
    using R = ProjectApprovalRequest;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "ProjectApprovalRequest", rec::UnknownKeys::Reject, rec::field("workspace_id", &R::workspace_id),
        rec::field("source_cwd", &R::source_cwd), rec::field("repo_root", &R::repo_root),
        rec::field("relative_cwd", &R::relative_cwd), rec::field("git_common_dir", &R::git_common_dir),
        rec::field("source_base_oid", &R::source_base_oid), rec::field("validation_plan", &R::validation_plan),
        rec::field("validation_plan_sha256", &R::validation_plan_sha256), rec::field("fork_count", &R::fork_count),
        rec::field("max_check_executions", &R::max_check_executions), rec::field("expires_at_ms", &R::expires_at_ms));
    return d;
  }
};

// What the dispatcher asks to have approved.
struct ProjectCheckInputs {
  std::string workspace_id;
  // The identity the plan was detected from.
  vorlith_git::SourceRepository source;
  vorlith_supervisor::ProjectValidationPlan plan;
  std::string plan_sha256;
  std::uint64_t fork_count = 0;
};

struct ApprovedProjectChecks {
  // As detected again after the approval.
  vorlith_supervisor::ProjectValidationPlan plan;
  vorlith_supervisor::ProjectValidationTrust trust;
};

// The monotonic clock the approval window is measured on; tests move it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// checks × forks × 3 × 3, saturating.
std::uint64_t max_check_executions(std::uint64_t check_count, std::uint64_t fork_count);

// Shows the request to `approve` (true: the user approved in time) and
// blocks until it answers; then refuses an answer that came after the
// window or on a cancelled call ("fork_explore project checks not
// approved"), resolves the source again ("project source identity changed
// during approval") and detects the plan again ("project validation plan
// changed during approval"). On success the trust is granted now, for the
// re-resolved source.
std::expected<ApprovedProjectChecks, std::string> approve_project_checks(const ProjectCheckInputs& inputs,
                                                                         const ProjectApproval& approve,
                                                                         const std::atomic<bool>* cancel,
                                                                         const MonotonicClock& monotonic = {});

// The answer of a launched (or already stored) run: one compact object,
// keys in byte order, with "__action":"fork_explore" and "workspace_id"
// copied from the first fork object (null when it has none).
ToolResult fork_explore_result(std::string call_id, std::string_view run_id, std::string_view prompt,
                               std::string_view merge_strategy, const nlohmann::json& forks,
                               const std::optional<nlohmann::json>& flow_contract,
                               const std::optional<std::string>& parent_session_id);

// {"fork_count":n,"recipe":"project_checks_v1" or "git_only"}.
nlohmann::json delegate_started_properties(std::size_t fork_count, bool project_checks);

// The string items of an array in order, trimmed of Unicode white space;
// other items skipped; anything but an array gives none.
std::vector<std::string> trimmed_string_items(const nlohmann::json& items);

// Characters (Unicode scalar values) of a task text, for its bound.
using vorlith_core::utf8::count_chars;

}  // namespace vorlith_agent::tools::orchestration
