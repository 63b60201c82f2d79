#pragma once
// Project validation in a cloud sandbox instead of on this machine: the
// repository and the fork's validation plan go to a sandbox agent session,
// which runs the checks and answers with a validation report; the report is
// verified against the plan before the validation job uses it like its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_sandbox/envelope.hpp"
#include "vorlith_cloud_sandbox/stop.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"
#include "vorlith_validator/remote_validation.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {

using vorlith_validator::RemoteValidationResult;

// The validation job's remote side: the reports bursts left in
// SandboxValidationReports, and run_remote_validation (when not required,
// remote_validation_if_selected).
class SandboxRemoteValidation final : public vorlith_validator::RemoteValidation {
 public:
  std::optional<vorlith_supervisor::ProjectValidationReport> take_burst_report(std::string_view run_id,
                                                                               std::string_view fork_id,
                                                                               std::string_view plan_sha256,
                                                                               std::int64_t attempt) const override;
  std::optional<RemoteValidationResult> run(const std::filesystem::path& cwd,
                                            const vorlith_supervisor::ProjectValidationPlan& plan, bool required,
                                            vorlith_validator::CancelFlag stop,
                                            vorlith_validator::CancelFlag cancellation) const override;
};

// The host plan as a sandbox receives it (schema_version, recipe,
// source_base_oid, checks), or why it cannot be.
std::expected<nlohmann::json, std::string> serialize_sandbox_validation_plan(
    const vorlith_supervisor::ProjectValidationPlan& plan);

// A sandbox's report value (an object or an array of its six members; each
// result likewise of its eight), or the reading error's text.
std::expected<vorlith_supervisor::ProjectValidationReport, std::string> read_sandbox_validation_report(
    const nlohmann::json& value);

// The remote path when VORLITH_VALIDATOR_BACKEND, trimmed, is "e2b-sandbox"
// in any ASCII case; none (validate locally) otherwise.
std::optional<RemoteValidationResult> remote_validation_if_selected(
    const std::filesystem::path& source, const vorlith_supervisor::ProjectValidationPlan& plan, const TwoFlagStop& stop);

// Blocking: resolves the endpoint, packs the repository, runs one agent
// session on a thread of its own with `stop` asked before every poll, and
// returns the report the sandbox sent once it fits the plan.
RemoteValidationResult run_remote_validation(const std::filesystem::path& source,
                                             const vorlith_supervisor::ProjectValidationPlan& plan,
                                             const TwoFlagStop& stop);

// The session thread's body.
std::expected<CloudSessionOutcome, std::string> remote_validation_thread(const CloudEndpoint& endpoint,
                                                                         const CloudForkEnvelope& envelope,
                                                                         const TwoFlagStop& stop);

namespace test_seams {
// Runs at the start of the session thread; what it throws escapes the
// thread's body. An empty function removes it.
void set_session_thread_hook(std::function<void()> hook);
}  // namespace test_seams

}  // namespace vorlith_cloud_sandbox::e2b_burst
