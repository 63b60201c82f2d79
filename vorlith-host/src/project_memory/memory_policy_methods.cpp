/*
 * Reads and changes the three Project Memory policies: auto approval, turn syncing and semantic
 * dedupe. A getter converts the agent's current value to JSON. A setter copies the whole current
 * set, replaces its own part, checks it where a value can be out of range, and passes the set to
 * store, which confirms the profile authority and writes it. Refusals and write failures are
 * answered through project_memory_error_frame.
 */
#include "project_memory/memory_policy_methods.hpp"

#include <cstdint>

#include "persistence/persistence.hpp"
#include "project_memory/errors.hpp"
#include "vorlith_agent/memory_policy.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_host::router {
namespace {

namespace types = vorlith_core::types;
namespace policy = vorlith_agent::memory_policy;
constexpr std::string_view kTarget = "vorlith_host::router";

// Decoding rejects unknown keys, but the numbers are not range-checked here; set_auto_approve does
// that through policy::is_valid.
struct ProjectMemoryAutoApproveParams {
  bool enabled = false;
  std::int64_t minApprovalCount = 0;
  double minConfidence = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryAutoApproveParams;
    // Built on the first call and shared by later ones, since the static outlives the function.
    static const auto d = r::describe<R>("ProjectMemoryAutoApproveParams", r::UnknownKeys::Reject,
                                         r::field("enabled", &R::enabled),
                                         r::field("minApprovalCount", &R::minApprovalCount),
                                         r::field("minConfidence", &R::minConfidence));
    return d;
  }
};

struct ProjectMemorySemanticDedupeParams {
  bool enabled = false;
  double jaccardThreshold = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemorySemanticDedupeParams;
    static const auto d = r::describe<R>("ProjectMemorySemanticDedupeParams", r::UnknownKeys::Reject,
                                         r::field("enabled", &R::enabled),
                                         r::field("jaccardThreshold", &R::jaccardThreshold));
    return d;
  }
};

struct ProjectMemorySyncTurnParams {
  bool enabled = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemorySyncTurnParams;
    static const auto d =
        r::describe<R>("ProjectMemorySyncTurnParams", r::UnknownKeys::Reject, r::field("enabled", &R::enabled));
    return d;
  }
};

// The profile must still be this host's before its file is written.
HostResponse store(MethodContext& ctx, const types::MemoryPolicies& policies) {
  // The response that comes with a missing layout is discarded and replaced, so that callers of
  // these methods see the Project Memory code and text.
  auto layout = require_persistence_authority(ctx, ctx.operation());
  if (!layout) return project_memory_error_frame(ctx.id(), "project_memory_unavailable", ctx.operation(), true);
  if (auto stored = policy::store_policies(**layout, policies); !stored) {
    // The cause goes to the log only; the reply carries the general failure text and may be
    // retried.
    vorlith_core::log::warn(kTarget, "Project Memory {} failed: {}", ctx.operation(), stored.error());
    return project_memory_error_frame(ctx.id(), "project_memory_error", ctx.operation(), true);
  }
  // Success has no payload: the result is null, not the stored policy.
  return ctx.succeed(nullptr);
}

HostResponse invalid(MethodContext& ctx) {
  return project_memory_error_frame(ctx.id(), "invalid_params", ctx.operation(), false);
}

HostResponse get_auto_approve(MethodContext& ctx, EmptyParams) {
  return ctx.succeed(vorlith_core::record::to_value(policy::auto_approve_policy()));
}

HostResponse set_auto_approve(MethodContext& ctx, ProjectMemoryAutoApproveParams params) {
  // Starts from the current set because store writes all three policies together; beginning with
  // an empty set would reset the other two to their defaults.
  auto policies = policy::current_policies();
  policies.auto_approve = {params.enabled, params.minApprovalCount, params.minConfidence};
  // The check runs on the local copy before anything is written, so a refused value leaves the
  // profile's file as it was.
  if (!policy::is_valid(policies.auto_approve)) return invalid(ctx);
  return store(ctx, policies);
}

HostResponse get_sync_turn(MethodContext& ctx, EmptyParams) {
  // The agent gives a bare flag here, so it is wrapped in the policy type to be sent as an object
  // like the other two.
  return ctx.succeed(vorlith_core::record::to_value(types::MemorySyncTurnPolicy{policy::sync_turn_enabled()}));
}

HostResponse set_sync_turn(MethodContext& ctx, ProjectMemorySyncTurnParams params) {
  auto policies = policy::current_policies();
  // No validity check is needed, as both values of the flag are acceptable.
  policies.sync_turn = {params.enabled};
  return store(ctx, policies);
}

HostResponse get_semantic_dedupe(MethodContext& ctx, EmptyParams) {
  return ctx.succeed(vorlith_core::record::to_value(policy::semantic_dedupe_policy()));
}

HostResponse set_semantic_dedupe(MethodContext& ctx, ProjectMemorySemanticDedupeParams params) {
  auto policies = policy::current_policies();
  // The values are matched by position, so their order must follow the fields of the policy type.
  policies.semantic_dedupe = {params.enabled, params.jaccardThreshold};
  if (!policy::is_valid(policies.semantic_dedupe)) return invalid(ctx);
  return store(ctx, policies);
}

}  // namespace

std::span<const MethodRow> memory_policy_rows() {
  // The getters ask for no services because they read the agent's policies without touching the
  // profile; the setters need the profile, where store writes.
  static const MethodRow rows[] = {
      sync_row("project_memory_get_auto_approve_policy", Catalogue::ProjectMemory, "get_auto_approve_policy",
               bind<&get_auto_approve>(), kNoServices),
      sync_row("project_memory_set_auto_approve_policy", Catalogue::ProjectMemory, "set_auto_approve_policy",
               bind<&set_auto_approve>(), kProfile),
      sync_row("project_memory_get_sync_turn_policy", Catalogue::ProjectMemory, "get_sync_turn_policy",
               bind<&get_sync_turn>(), kNoServices),
      sync_row("project_memory_set_sync_turn_policy", Catalogue::ProjectMemory, "set_sync_turn_policy",
               bind<&set_sync_turn>(), kProfile),
      sync_row("project_memory_get_semantic_dedupe_policy", Catalogue::ProjectMemory, "get_semantic_dedupe_policy",
               bind<&get_semantic_dedupe>(), kNoServices),
      sync_row("project_memory_set_semantic_dedupe_policy", Catalogue::ProjectMemory, "set_semantic_dedupe_policy",
               bind<&set_semantic_dedupe>(), kProfile),
  };
  return rows;
}

}  // namespace vorlith_host::router
