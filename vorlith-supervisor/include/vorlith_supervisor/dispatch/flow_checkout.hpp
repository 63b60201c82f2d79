#pragma once
// The start of a launch's dispatch from the terminal path. A launch that is
// not a flow stage (or whose dispatch already began) is dispatched at once;
// a flow stage's is dispatched only after its whole input checkout has been
// verified again in git: the source, the worktree, the input commit, the
// run's and the attempt's anchors, and every file of the checkout. Nothing
// in the store changes until every check has passed; the dispatch itself
// is one transaction, which also makes sure the checkout the checks saw is
// still the recorded one. The checks in git are handed in by the caller:
// the store decides which launch needs them and records the dispatch, the
// component that drives the run (vorlith-supervised-runs) runs git.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"

namespace vorlith_supervisor {

// Verifies a flow stage's recorded checkout against its repository.
class FlowCheckoutVerifier {
 public:
  // What a passed verification keeps until the dispatch is recorded: the
  // repository's lock, so that nothing moves the checkout in between.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~FlowCheckoutVerifier() = default;

  // Every git check of `receipt`: its source, its worktree, its input
  // commit, the run's and the attempt's anchors, and every file of the
  // checkout. `cancelled` is looked at before each git step and while one
  // runs, and the whole has `timeout`. The error is the failing check's
  // message.
  virtual std::expected<std::unique_ptr<Hold>, std::string> verify(const FlowInputCheckout& receipt,
                                                                   std::function<bool()> cancelled,
                                                                   std::chrono::steady_clock::duration timeout) const = 0;
};

// The bound of a dispatch's git work, during which the launch lease is
// renewed (to kDispatchLeaseMs ahead, at most every kDispatchRenewEvery).
inline constexpr std::chrono::seconds kFlowDispatchTimeout{120};
inline constexpr std::uint64_t kDispatchLeaseMs = 60'000;
inline constexpr std::chrono::seconds kDispatchRenewEvery{2};

// Dispatches the launch `job_id` that `lease_owner` holds and returns its
// payload, a flow stage's once `verifier` passed its checkout; `cancelled`
// is the caller's own cancellation. Failures are the failing check's
// message (a store failure as its display text). `timeout` stands in for
// kFlowDispatchTimeout where a test needs another.
std::expected<vorlith_core::types::LaunchBranchPayload, std::string> checkout_flow_inputs(
    const vorlith_persistence::session_db::SessionDb& db, const FlowCheckoutVerifier& verifier,
    std::string_view job_id, std::string_view lease_owner, std::function<bool()> cancelled,
    std::chrono::steady_clock::duration timeout = kFlowDispatchTimeout);

}  // namespace vorlith_supervisor
