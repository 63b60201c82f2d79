#pragma once
// The worktree of a Flow stage's launch, built from its reserved inputs
// rather than from the plain baseline: the code input becomes a
// deterministic input commit on the Flow's baseline, retained inputs and the
// stage's handoff record are pinned as refs, the input commit is checked out
// into the attempt's worktree (or the worktree an earlier run left is
// confirmed), and the input commit is recorded once. All git work runs under
// the repository lock and one supervision that keeps the launch lease alive.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_git/flow_inputs.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"

namespace vorlith_supervised_runs::flow_materialization {

inline constexpr std::chrono::seconds kFlowMaterializationTimeout{120};
inline constexpr std::chrono::seconds kLeaseRenewalInterval{2};
inline constexpr std::uint64_t kLaunchLeaseMs = 60'000;

// The launch payload as JSON, or one message. `source` is the identity the
// caller established, its head_oid the Flow's baseline commit.
std::expected<std::string, std::string> materialize_flow_worktree(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const std::filesystem::path& profile_dir, const vorlith_git::SourceRepository& source,
    const vorlith_supervisor::StoredFlowInputManifest& reserved, std::shared_ptr<const std::atomic<bool>> cancel);

// The input commit of every retained input on `base_oid`, in input order.
std::expected<std::vector<std::string>, std::string> apply_retained_flow_inputs(
    std::string_view repository_root, std::string_view base_oid, std::span<const vorlith_git::FlowInputPatch> inputs,
    const vorlith_git::GitSupervision& supervision);

// The supervision's cancellation check: true (stop) once `cancel` is set or
// a renewal of the launch lease fails. The lease is renewed to 60 s ahead
// when at least 2 s passed since `last_renewal`, which then moves to now.
bool launch_lease_heartbeat(const std::atomic<bool>* cancel, std::chrono::steady_clock::time_point& last_renewal,
                            const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id,
                            std::string_view lease_owner);

}  // namespace vorlith_supervised_runs::flow_materialization
