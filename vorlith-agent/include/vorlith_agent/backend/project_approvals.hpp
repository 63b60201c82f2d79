#pragma once
// Approval of project checks: before an agent runs checks on the user's
// machine it asks the front end, on the run's chat stream, and waits for the
// user's decision, which arrives through complete_project_validation.
// Pending requests live in one process-wide registry of at most 16.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_agent::backend {

inline constexpr std::size_t kMaxPendingApprovals = 16;

// The front end's answer to one approval request.
struct ApprovalDecision {
  std::string request_id;
  std::string run_id;
  std::uint64_t generation = 0;
  bool approved = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ApprovalDecision;
    static const auto d = r::describe<R>("Decision", r::UnknownKeys::Reject, r::field("request_id", &R::request_id),
                                         r::field("run_id", &R::run_id), r::field("generation", &R::generation),
                                         r::field("approved", &R::approved));
    return d;
  }
};

// Hands the decision to the waiting request of its request_id when run id
// and generation match (an entry that differs stays pending). True only when
// a live, uncancelled, unexpired request took it.
bool resolve_project_approval(const ApprovalDecision& decision);

// How many requests wait now.
std::size_t pending_project_approvals();

// The callback a chat run gives the agent: sends the request as a chat
// action through `emit_action`, waits in 100 ms slices for the decision, the
// cancel flag or the request's expiry, then sends the resolution action.
// True only for an approval taken in time on an uncancelled run.
tools::ProjectApproval make_project_approval(std::string run_id, std::shared_ptr<const std::atomic<bool>> cancel,
                                             tools::ActionSink emit_action, std::uint64_t generation);

}  // namespace vorlith_agent::backend
