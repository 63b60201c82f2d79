// Each command reads its arguments, runs the identity check its Companion
// request needs before the database is touched, takes the database and
// makes its one call; the rules and their texts are the stores'.
#include "backend/recovery_commands.hpp"

#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "backend/params.hpp"
#include "backend/store_call.hpp"
#include "vorlith_agent/backend/recovery.hpp"
#include "vorlith_agent/backend/recovery_args.hpp"
#include "vorlith_persistence/session_db/companion_receipts.hpp"
#include "vorlith_supervisor/recovery/recovery.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_host::router {
namespace {

namespace backend = vorlith_agent::backend;
namespace sdb = vorlith_persistence::session_db;
namespace supervisor = vorlith_supervisor;
using boost::asio::awaitable;
using nlohmann::json;
using ClaimOutcome = std::expected<std::optional<sdb::WorkerContinuationClaim>, std::string>;

template <class T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json claim_to_json(sdb::WorkerContinuationClaim claim) {
  json out = json::object();
  out["generation"] = claim.generation;
  out["run_id"] = std::move(claim.run_id);
  out["session_id"] = std::move(claim.session_id);
  out["source_cwd"] = std::move(claim.source_cwd);
  out["tile_id"] = std::move(claim.tile_id);
  out["worker_ids"] = std::move(claim.worker_ids);
  out["workspace_path"] = std::move(claim.workspace_path);
  return out;
}

json run_to_json(const supervisor::SupervisedRunView& run) {
  json out = json::object();
  out["created_at"] = run.created_at;
  out["ended_at"] = optional_value(run.ended_at);
  out["id"] = run.id;
  out["max_forks"] = run.max_forks;
  out["merge_strategy"] = run.merge_strategy;
  out["parent_session_id"] = optional_value(run.parent_session_id);
  out["policy_json"] = run.policy_json;
  out["prompt"] = run.prompt;
  out["status"] = run.status;
  out["winner_fork_id"] = optional_value(run.winner_fork_id);
  out["workspace_id"] = run.workspace_id;
  return out;
}

json fork_to_json(const supervisor::ForkView& fork) {
  json out = json::object();
  out["agent_type"] = fork.agent_type;
  out["apply_eligible"] = fork.apply_eligible;
  out["artifact_path"] = optional_value(fork.artifact_path);
  out["artifact_sha256"] = optional_value(fork.artifact_sha256);
  out["attempt"] = fork.attempt;
  out["changed_files_json"] = optional_value(fork.changed_files_json);
  out["critic_rationale"] = optional_value(fork.critic_rationale);
  out["critic_recommended"] = optional_value(fork.critic_recommended);
  out["critic_version"] = optional_value(fork.critic_version);
  out["dispatch_id"] = optional_value(fork.dispatch_id);
  out["ended_at"] = optional_value(fork.ended_at);
  out["fix_after_validation_requested"] = fork.fix_after_validation_requested;
  out["fix_request_eligible"] = fork.fix_request_eligible;
  out["flow"] = fork.flow ? supervisor::flow_stage_to_json(*fork.flow) : json(nullptr);
  out["git_validation_evidence_json"] = optional_value(fork.git_validation_evidence_json);
  out["goal_text"] = fork.goal_text;
  out["id"] = fork.id;
  out["label"] = fork.label;
  if (fork.machine) {
    json machine = json::object();
    machine["error"] = optional_value(fork.machine->error);
    machine["last_response"] = optional_value(fork.machine->last_response);
    machine["phase"] = std::string(supervisor::machine_phase_text(fork.machine->phase));
    out["machine"] = std::move(machine);
  } else {
    out["machine"] = nullptr;
  }
  out["patch_rejected"] = fork.patch_rejected;
  out["patch_review_opened"] = fork.patch_review_opened;
  out["run_id"] = fork.run_id;
  // A score that is not a finite number has no JSON form.
  out["score"] = fork.score && std::isfinite(*fork.score) ? json(*fork.score) : json(nullptr);
  out["started_at"] = fork.started_at;
  out["status"] = fork.status;
  out["success_criteria_json"] = fork.success_criteria_json;
  out["summary_text"] = optional_value(fork.summary_text);
  out["task_text"] = fork.task_text;
  out["tile_id"] = fork.tile_id;
  out["validation_evidence_valid"] = fork.validation_evidence_valid;
  out["validation_outcome"] = optional_value(fork.validation_outcome);
  out["validation_report_json"] = optional_value(fork.validation_report_json);
  out["validator_recipe"] = fork.validator_recipe;
  out["winner"] = fork.winner;
  out["winner_patch_applied"] = fork.winner_patch_applied;
  out["writable"] = fork.writable;
  return out;
}

// A Companion action command: the identity its arguments name, refused
// before the database is touched, then the store's call with the canonical
// request id and the fingerprint's digest.
template <class Args, class Call>
BackendOutcome with_companion_identity(BackendContext& ctx, const Args& args, Call call) {
  auto identity = backend::check_companion_action_identity(args.requestId, args.fingerprint);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return with_database(ctx, args, [&call, &identity](const sdb::SessionDb& db, const Args& a) {
    return call(db, a, *identity);
  });
}

}  // namespace

// Judging the workers' evidence reads their receipt files and asks the
// system about their processes, so it runs as blocking work.
awaitable<BackendOutcome> recovery_claim_worker_continuation(BackendContext& ctx, backend::WorkerClaimArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  std::function<ClaimOutcome()> claim = [db = std::move(*db), args = std::move(args)] {
    try {
      return backend::claim_worker_continuation(db, args);
    } catch (const std::exception& e) {
      return ClaimOutcome(std::unexpect, std::string("worker continuation claim failed: ") + e.what());
    }
  };
  auto claimed = co_await ctx.tasks->run(std::move(claim));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  BackendOutcome outcome = *claimed ? claim_to_json(std::move(**claimed)) : json(nullptr);
  co_return outcome;
}

awaitable<BackendOutcome> recovery_renew_worker_continuation(BackendContext& ctx, backend::WorkerLeaseArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::WorkerLeaseArgs& a) {
    return done(sdb::renew_worker_continuation(db, a.tile_id, a.lease_owner));
  });
}

awaitable<BackendOutcome> recovery_release_worker_continuation(BackendContext& ctx, backend::WorkerLeaseArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::WorkerLeaseArgs& a) {
    return done(sdb::release_worker_continuation(db, a.tile_id, a.lease_owner));
  });
}

awaitable<BackendOutcome> recovery_complete_worker_continuation(BackendContext& ctx, backend::WorkerLeaseArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::WorkerLeaseArgs& a) {
    return done(sdb::complete_worker_continuation(db, a.tile_id, a.lease_owner));
  });
}

awaitable<BackendOutcome> recovery_claim_companion_action(BackendContext& ctx, backend::CompanionActionClaimArgs args) {
  co_return with_companion_identity(
      ctx, args, [](const sdb::SessionDb& db, const backend::CompanionActionClaimArgs&,
                    const backend::CompanionActionIdentity& identity) -> BackendOutcome {
        auto claim = sdb::claim_companion_action_receipt(db, identity.request_id, identity.fingerprint_sha256);
        if (!claim) return std::unexpected(claim.error().display());
        using Kind = sdb::CompanionActionClaim::Kind;
        json out = json::object();
        switch (claim->kind) {
          case Kind::Claimed: out["status"] = "claimed"; break;
          case Kind::Conflict: out["status"] = "conflict"; break;
          case Kind::InFlight: out["status"] = "in_flight"; break;
          case Kind::Replay:
            out["accepted"] = claim->accepted;
            out["status"] = "replay";
            break;
        }
        return out;
      });
}

awaitable<BackendOutcome> recovery_complete_companion_action(BackendContext& ctx,
                                                             backend::CompanionActionCompleteArgs args) {
  co_return with_companion_identity(
      ctx, args, [](const sdb::SessionDb& db, const backend::CompanionActionCompleteArgs& a,
                    const backend::CompanionActionIdentity& identity) {
        return done(
            sdb::complete_companion_action_receipt(db, identity.request_id, identity.fingerprint_sha256, a.accepted));
      });
}

awaitable<BackendOutcome> recovery_abandon_companion_action(BackendContext& ctx,
                                                            backend::CompanionActionClaimArgs args) {
  co_return with_companion_identity(
      ctx, args, [](const sdb::SessionDb& db, const backend::CompanionActionClaimArgs&,
                    const backend::CompanionActionIdentity& identity) -> BackendOutcome {
        auto abandoned = sdb::abandon_companion_action_receipt(db, identity.request_id, identity.fingerprint_sha256);
        if (!abandoned) return std::unexpected(abandoned.error().display());
        return json(*abandoned);
      });
}

awaitable<BackendOutcome> recovery_find_companion_flow_request(BackendContext& ctx,
                                                               backend::CompanionFlowRequestArgs args) {
  auto request_id = backend::canonical_companion_flow_request_id(args.requestId);
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto found = supervisor::find_companion_flow_request(*db, *request_id);
  if (!found) co_return std::unexpected(found.error().display());
  BackendOutcome outcome = json(nullptr);
  if (*found) {
    *outcome = json::object();
    (*outcome)["policy_json"] = std::move((*found)->second);
    (*outcome)["run_id"] = std::move((*found)->first);
  }
  co_return outcome;
}

awaitable<BackendOutcome> recovery_list_ensemble_runs(BackendContext& ctx) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto runs = supervisor::list_recoverable_runs(*db, supervisor::recovery_window_start(sdb::unix_time_ms()));
  if (!runs) co_return std::unexpected(runs.error().display());
  BackendOutcome outcome = json::array();
  for (const auto& run : *runs) {
    json forks = json::array();
    for (const auto& fork : run.forks) forks.push_back(fork_to_json(fork));
    json entry = json::object();
    entry["forks"] = std::move(forks);
    entry["run"] = run_to_json(run);
    outcome->push_back(std::move(entry));
  }
  co_return outcome;
}

awaitable<BackendOutcome> recovery_list_wake_reports(BackendContext& ctx) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto reports = supervisor::list_wake_reports(*db);
  if (!reports) co_return std::unexpected(reports.error().display());
  BackendOutcome outcome = json::array();
  for (auto& report : *reports) {
    json entry = json::object();
    entry["job_id"] = std::move(report.job_id);
    entry["report"] = std::move(report.report);
    entry["seq"] = report.assistant_seq;
    entry["session_id"] = std::move(report.parent_session_id);
    entry["workspace_path"] = std::move(report.workspace_path);
    outcome->push_back(std::move(entry));
  }
  co_return outcome;
}

}  // namespace vorlith_host::router
