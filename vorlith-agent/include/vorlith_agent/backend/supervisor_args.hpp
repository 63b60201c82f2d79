#pragma once
// The argument records of the supervisor commands. Keys are snake_case;
// members that are not fields are skipped, except by StartE2BLaunchArgs,
// which refuses them. Integers are signed 64-bit as sent: their ranges
// (claim limit, lease and delay lengths, the owner's bounds) are the
// supervisor store's to refuse when the command runs.
#include <cstdint>
#include <optional>
#include <string>

#include "vorlith_core/record.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace vorlith_agent::backend {

struct ClaimArgs {
  std::string lease_owner;
  std::int64_t limit = 0;
  std::int64_t lease_ms = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ClaimArgs;
    static const auto d =
        r::describe<R>("ClaimArgs", r::UnknownKeys::Skip, r::field("lease_owner", &R::lease_owner),
                       r::field("limit", &R::limit), r::field("lease_ms", &R::lease_ms));
    return d;
  }
};

struct ControlClaimArgs {
  std::string kind;
  std::string lease_owner;
  std::int64_t limit = 0;
  std::int64_t lease_ms = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ControlClaimArgs;
    static const auto d =
        r::describe<R>("ControlClaimArgs", r::UnknownKeys::Skip, r::field("kind", &R::kind),
                       r::field("lease_owner", &R::lease_owner), r::field("limit", &R::limit),
                       r::field("lease_ms", &R::lease_ms));
    return d;
  }
};

struct RenewArgs {
  std::string job_id;
  std::string kind;
  std::string lease_owner;
  std::int64_t lease_ms = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RenewArgs;
    static const auto d =
        r::describe<R>("RenewArgs", r::UnknownKeys::Skip, r::field("job_id", &R::job_id), r::field("kind", &R::kind),
                       r::field("lease_owner", &R::lease_owner), r::field("lease_ms", &R::lease_ms));
    return d;
  }
};

struct RetryArgs {
  std::string job_id;
  std::string lease_owner;
  std::int64_t delay_ms = 0;
  // Recorded on the job; a string is required, an empty one will do.
  std::string error;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RetryArgs;
    static const auto d =
        r::describe<R>("RetryArgs", r::UnknownKeys::Skip, r::field("job_id", &R::job_id),
                       r::field("lease_owner", &R::lease_owner), r::field("delay_ms", &R::delay_ms),
                       r::field("error", &R::error));
    return d;
  }
};

struct JobArgs {
  std::string job_id;
  std::string lease_owner;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = JobArgs;
    static const auto d = r::describe<R>("JobArgs", r::UnknownKeys::Skip, r::field("job_id", &R::job_id),
                                         r::field("lease_owner", &R::lease_owner));
    return d;
  }
};

struct ReconcileArgs {
  std::int64_t limit = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ReconcileArgs;
    static const auto d = r::describe<R>("ReconcileArgs", r::UnknownKeys::Skip, r::field("limit", &R::limit));
    return d;
  }
};

// The array form may stop after "config" or after "workspace".
struct WakeArgs {
  std::string job_id;
  std::string lease_owner;
  vorlith_core::types::AgentApiConfig config;
  std::optional<vorlith_core::types::WorkspaceSnapshot> workspace;
  bool startup_pending_input = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = WakeArgs;
    static const auto d =
        r::describe<R>("WakeArgs", r::UnknownKeys::Skip, r::field("job_id", &R::job_id),
                       r::field("lease_owner", &R::lease_owner), r::field("config", &R::config),
                       r::defaulted("workspace", &R::workspace),
                       r::defaulted("startup_pending_input", &R::startup_pending_input));
    return d;
  }
};

// The one supervisor record that refuses members of other names. The array
// form may stop after "lease_owner" or after "cloud_base_url".
struct StartE2BLaunchArgs {
  std::string job_id;
  std::string lease_owner;
  std::optional<std::string> cloud_base_url;
  // Overrides the stored cloud key for this launch only; never logged.
  std::optional<std::string> cloud_api_key;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = StartE2BLaunchArgs;
    static const auto d =
        r::describe<R>("StartE2BLaunchArgs", r::UnknownKeys::Reject, r::field("job_id", &R::job_id),
                       r::field("lease_owner", &R::lease_owner), r::defaulted("cloud_base_url", &R::cloud_base_url),
                       r::defaulted("cloud_api_key", &R::cloud_api_key));
    return d;
  }
};

}  // namespace vorlith_agent::backend
