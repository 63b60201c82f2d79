#pragma once
// The start of a launch's dispatch from the terminal path. A launch that is
// not a flow stage (or whose dispatch already began) is dispatched at once;
// a flow stage's is dispatched only after its whole input checkout has been
// verified again in git: the source, the worktree, the input commit, the
// run's and the attempt's anchors, and every file of the checkout. Nothing
// in the store changes until every check has passed; the dispatch itself
// is one transaction, which also makes sure the checkout the checks saw is
// still the recorded one.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

// The bound of a dispatch's git work, during which the launch lease is
// renewed (to kDispatchLeaseMs ahead, at most every kDispatchRenewEvery).
inline constexpr std::chrono::seconds kFlowDispatchTimeout{120};
inline constexpr std::uint64_t kDispatchLeaseMs = 60'000;
inline constexpr std::chrono::seconds kDispatchRenewEvery{2};

// Dispatches the launch `job_id` that `lease_owner` holds and returns its
// payload; `cancelled` is the caller's own cancellation. Failures are the
// failing check's message (a store failure as its display text). `timeout`
// stands in for kFlowDispatchTimeout where a test needs another.
std::expected<vorlith_core::types::LaunchBranchPayload, std::string> checkout_flow_inputs(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    std::function<bool()> cancelled, std::chrono::steady_clock::duration timeout = kFlowDispatchTimeout);

}  // namespace vorlith_supervisor
