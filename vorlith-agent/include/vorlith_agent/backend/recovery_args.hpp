#pragma once
// The argument records of the recovery commands: worker continuation
// leases (snake_case) and Companion action receipts (camelCase). Members
// that are not fields are refused. Lengths, UUID forms and the lease
// owner's bounds are checked by the commands and stores that use them.
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_agent::backend {

struct WorkerClaimArgs {
  std::string lease_owner;
  std::string workspace_path;
  // The parent session, lower-case hex.
  std::string session_id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = WorkerClaimArgs;
    static const auto d =
        r::describe<R>("WorkerClaimArgs", r::UnknownKeys::Reject, r::field("lease_owner", &R::lease_owner),
                       r::field("workspace_path", &R::workspace_path), r::field("session_id", &R::session_id));
    return d;
  }
};

struct WorkerLeaseArgs {
  std::string lease_owner;
  // Any tile of the leased worker set.
  std::string tile_id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = WorkerLeaseArgs;
    static const auto d = r::describe<R>("WorkerLeaseArgs", r::UnknownKeys::Reject,
                                         r::field("lease_owner", &R::lease_owner), r::field("tile_id", &R::tile_id));
    return d;
  }
};

struct CompanionActionClaimArgs {
  std::string requestId;
  // Stored only as its SHA-256.
  std::string fingerprint;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionActionClaimArgs;
    static const auto d = r::describe<R>("CompanionActionClaimArgs", r::UnknownKeys::Reject,
                                         r::field("requestId", &R::requestId),
                                         r::field("fingerprint", &R::fingerprint));
    return d;
  }
};

struct CompanionActionCompleteArgs {
  std::string requestId;
  std::string fingerprint;
  // Whether the Companion action was carried out.
  bool accepted = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionActionCompleteArgs;
    static const auto d = r::describe<R>("CompanionActionCompleteArgs", r::UnknownKeys::Reject,
                                         r::field("requestId", &R::requestId),
                                         r::field("fingerprint", &R::fingerprint), r::field("accepted", &R::accepted));
    return d;
  }
};

struct CompanionFlowRequestArgs {
  std::string requestId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionFlowRequestArgs;
    static const auto d = r::describe<R>("CompanionFlowRequestArgs", r::UnknownKeys::Reject,
                                         r::field("requestId", &R::requestId));
    return d;
  }
};

}  // namespace vorlith_agent::backend
