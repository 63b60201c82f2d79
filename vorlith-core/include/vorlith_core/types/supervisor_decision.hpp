/*
 * Maps a wake decision between JSON and C++ values through static descriptions rather than
 * hand-written parsing. SupervisorWakeDecision holds a vector of SupervisorAction, and each of
 * those wraps a variant with one struct per kind of action. The tagged description picks the
 * struct from the tag, and that struct's own record description then names its remaining keys. The
 * types hold no other state and carry out nothing themselves.
 */
#pragma once
// The parent agent's decision at a supervised run's wake: a short public
// report and up to five proposed actions on the run's branches. A decision
// only proposes; the supervisor store applies the accepted actions. Each
// action is tagged inside its object by "type"; every field is required
// text and no other key is allowed.
#include <string>
#include <variant>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_core/record_tagged.hpp"

namespace vorlith_core::types {

struct SupervisorAction {
  struct RequestBranchFollowup {
    std::string fork_id;
    std::string instruction;
    bool operator==(const RequestBranchFollowup&) const = default;
    // The description is a function-local static: it is built on the first call, which C++ makes
    // thread-safe, and later calls return a reference to the same object.
    static const auto& record_description() {
      using R = RequestBranchFollowup;
      static const auto d = record::describe_variant<R>("SupervisorAction::RequestBranchFollowup",
                                                        record::UnknownKeys::Reject, record::field("fork_id", &R::fork_id),
                                                        record::field("instruction", &R::instruction));
      return d;
    }
  };
  struct CancelBranch {
    std::string fork_id;
    std::string reason;
    bool operator==(const CancelBranch&) const = default;
    static const auto& record_description() {
      using R = CancelBranch;
      static const auto d = record::describe_variant<R>("SupervisorAction::CancelBranch", record::UnknownKeys::Reject,
                                                        record::field("fork_id", &R::fork_id),
                                                        record::field("reason", &R::reason));
      return d;
    }
  };
  // Has the same two members as CancelBranch, so only the tag tells them apart in JSON. As
  // separate types they never compare equal inside the variant, even with identical text.
  struct RetryBranch {
    std::string fork_id;
    std::string reason;
    bool operator==(const RetryBranch&) const = default;
    static const auto& record_description() {
      using R = RetryBranch;
      static const auto d = record::describe_variant<R>("SupervisorAction::RetryBranch", record::UnknownKeys::Reject,
                                                        record::field("fork_id", &R::fork_id),
                                                        record::field("reason", &R::reason));
      return d;
    }
  };
  struct RequestUserInput {
    std::string question;
    bool operator==(const RequestUserInput&) const = default;
    static const auto& record_description() {
      using R = RequestUserInput;
      static const auto d = record::describe_variant<R>("SupervisorAction::RequestUserInput",
                                                        record::UnknownKeys::Reject, record::field("question", &R::question));
      return d;
    }
  };
  struct DeclareRunComplete {
    std::string winner_fork_id;
    bool operator==(const DeclareRunComplete&) const = default;
    static const auto& record_description() {
      using R = DeclareRunComplete;
      static const auto d =
          record::describe_variant<R>("SupervisorAction::DeclareRunComplete", record::UnknownKeys::Reject,
                                      record::field("winner_fork_id", &R::winner_fork_id));
      return d;
    }
  };

  // A default-constructed action holds the first alternative, a RequestBranchFollowup with empty
  // strings, not an empty state. Reordering the list changes that default.
  std::variant<RequestBranchFollowup, CancelBranch, RetryBranch, RequestUserInput, DeclareRunComplete> value;

  bool operator==(const SupervisorAction&) const = default;

  // Ties each tag to its alternative: {"type":"cancel_branch","fork_id":"f1","reason":"stalled"}
  // becomes a CancelBranch with fork_id "f1" and reason "stalled". The tags are part of the JSON
  // format, so renaming one breaks existing senders. A new action needs an entry here as well as a
  // place in the variant.
  static const auto& tagged_description() {
    static const auto d = record::describe_tagged<SupervisorAction>(
        "SupervisorAction", "type", &SupervisorAction::value,
        record::struct_variant<RequestBranchFollowup>("request_branch_followup"),
        record::struct_variant<CancelBranch>("cancel_branch"), record::struct_variant<RetryBranch>("retry_branch"),
        record::struct_variant<RequestUserInput>("request_user_input"),
        record::struct_variant<DeclareRunComplete>("declare_run_complete"));
    return d;
  }
};

struct SupervisorWakeDecision {
  std::string report;
  // The vector can hold any number of actions, including none; the limit of five is not expressed
  // in this type. Equality depends on the order of the actions.
  std::vector<SupervisorAction> actions;

  bool operator==(const SupervisorWakeDecision&) const = default;

  static const auto& record_description() {
    using R = SupervisorWakeDecision;
    static const auto d =
        record::describe_object_only<R>("SupervisorWakeDecision", record::UnknownKeys::Reject,
                                        record::field("report", &R::report), record::field("actions", &R::actions));
    return d;
  }
};

}  // namespace vorlith_core::types
