#pragma once
// The git checks of a flow stage's checkout that the supervisor store asks
// for before it records the stage's dispatch: the source repository
// resolved again, its lock taken and held until the dispatch is recorded,
// the fork's worktree and path, the input commits written again and
// compared, the objects, the run's base and the attempt's anchors, and the
// checkout's tree and files, all under one supervision.
#include "vorlith_supervisor/dispatch/flow_checkout.hpp"

namespace vorlith_supervised_runs {

class GitFlowCheckoutVerifier final : public vorlith_supervisor::FlowCheckoutVerifier {
 public:
  std::expected<std::unique_ptr<Hold>, std::string> verify(const vorlith_supervisor::FlowInputCheckout& receipt,
                                                           std::function<bool()> cancelled,
                                                           std::chrono::steady_clock::duration timeout) const override;
};

}  // namespace vorlith_supervised_runs
