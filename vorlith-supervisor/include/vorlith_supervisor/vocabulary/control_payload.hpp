#pragma once
// What a control job carries: a follow-up instruction for a running branch,
// or the stop of one branch attempt, perhaps with the complete plan of its
// next attempt and the identity of a raw terminal process to prove gone.
// Readers compare a stored text with a fresh encoding of what they decoded,
// so the one writer here is the only way a payload is ever written, and
// reading refuses every key, type or number form the writer never makes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/record_tagged.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

struct TerminationProcessIdentity {
  std::uint32_t pid = 0;
  std::string process_start;

  bool operator==(const TerminationProcessIdentity&) const = default;

  static const auto& record_description() {
    using R = TerminationProcessIdentity;
    namespace rec = vorlith_core::record;
    static const auto d =
        rec::describe<R>("TerminationProcessIdentity", rec::UnknownKeys::Reject, rec::field("pid", &R::pid),
                         rec::field("process_start", &R::process_start));
    return d;
  }
};

// A terminal's process and the other members of its process group, each
// named by its start as well as its pid, so that a reused pid never passes
// for the process that was meant.
struct TerminationIdentity {
  std::uint32_t pid = 0;
  std::string process_start;
  std::vector<TerminationProcessIdentity> group_members;

  bool operator==(const TerminationIdentity&) const = default;

  static const auto& record_description() {
    using R = TerminationIdentity;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>("TerminationIdentity", rec::UnknownKeys::Reject, rec::field("pid", &R::pid),
                                           rec::field("process_start", &R::process_start),
                                           rec::defaulted("group_members", &R::group_members));
    return d;
  }
};

// The next attempt of a branch, started once the stop of the current one is
// confirmed.
struct RetryPlan {
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string tile_id;
  std::string agent_type;
  std::string cwd;
  std::int64_t ordinal = 0;
  std::string prompt;

  bool operator==(const RetryPlan&) const = default;

  static const auto& record_description() {
    using R = RetryPlan;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "RetryPlan", rec::UnknownKeys::Reject, rec::field("run_id", &R::run_id), rec::field("fork_id", &R::fork_id),
        rec::field("attempt", &R::attempt), rec::field("dispatch_id", &R::dispatch_id),
        rec::field("tile_id", &R::tile_id), rec::field("agent_type", &R::agent_type), rec::field("cwd", &R::cwd),
        rec::field("ordinal", &R::ordinal), rec::field("prompt", &R::prompt));
    return d;
  }
};

// The variants of SupervisorControlPayload. They stand outside it so that
// their member defaults are complete where the union needs them.

// An instruction for the agent of a running branch (tag "branch_followup").
struct ControlBranchFollowup {
  std::int64_t schema_version = 1;
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string tile_id;
  std::string agent_type;
  std::string instruction;

  bool operator==(const ControlBranchFollowup&) const = default;

  static const auto& record_description() {
    using R = ControlBranchFollowup;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_variant<R>(
        "SupervisorControlPayload::BranchFollowup", rec::UnknownKeys::Reject,
        rec::field("schema_version", &R::schema_version), rec::field("run_id", &R::run_id),
        rec::field("fork_id", &R::fork_id), rec::field("attempt", &R::attempt),
        rec::field("dispatch_id", &R::dispatch_id), rec::field("tile_id", &R::tile_id),
        rec::field("agent_type", &R::agent_type), rec::field("instruction", &R::instruction));
    return d;
  }
};

// The stop of one branch attempt (tag "cancel_branch").
struct ControlCancelBranch {
  std::int64_t schema_version = 1;
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string tile_id;
  // Absent and null both read as none; none is written as null.
  std::optional<RetryPlan> retry_plan;
  std::optional<TerminationIdentity> termination;

  bool operator==(const ControlCancelBranch&) const = default;

  static const auto& record_description() {
    using R = ControlCancelBranch;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_variant<R>(
        "SupervisorControlPayload::CancelBranch", rec::UnknownKeys::Reject,
        rec::field("schema_version", &R::schema_version), rec::field("run_id", &R::run_id),
        rec::field("fork_id", &R::fork_id), rec::field("attempt", &R::attempt),
        rec::field("dispatch_id", &R::dispatch_id), rec::field("tile_id", &R::tile_id),
        rec::field("retry_plan", &R::retry_plan), rec::field("termination", &R::termination));
    return d;
  }
};

struct SupervisorControlPayload {
  using BranchFollowup = ControlBranchFollowup;
  using CancelBranch = ControlCancelBranch;

  std::variant<BranchFollowup, CancelBranch> value;

  bool operator==(const SupervisorControlPayload&) const = default;

  static const auto& tagged_description() {
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_tagged<SupervisorControlPayload>(
        "SupervisorControlPayload", "kind", &SupervisorControlPayload::value,
        rec::struct_variant<BranchFollowup>("branch_followup"), rec::struct_variant<CancelBranch>("cancel_branch"));
    return d;
  }

  // The stop of one attempt without a next attempt or a process identity,
  // as every stop the store queues itself is written.
  static SupervisorControlPayload cancel(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                                         std::string_view dispatch_id, std::string_view tile_id);

  // The canonical text: compact, "kind" first, every member in declared
  // order, none left out.
  std::string serialize() const;
};

// Decodes a stored payload; the error is the reader's and stays inside the
// store (callers show their own message).
vorlith_core::json::Result<SupervisorControlPayload> load_control_payload(std::string_view text);

// The fork id as it stands in a tile id: every character other than an
// ASCII letter, digit, "-" or "_" becomes one "-".
std::string sanitize_tile_component(std::string_view fork_id);

// The tile of a retried attempt: "supervisor-{sanitised fork}-a{attempt}".
std::string retry_tile_id(std::string_view fork_id, std::int64_t attempt);

// Whether the plan is still the next attempt of that fork: its identity
// follows from the payload's, and the fork row still has its agent, source
// directory, ordinal and prompt. A fork without a source directory is the
// database layer's column error.
vorlith_persistence::session_db::DbResult<bool> check_retry_plan_identity(sqlite3* db, std::string_view run_id,
                                                                          std::string_view fork_id,
                                                                          std::int64_t attempt, const RetryPlan& plan);

// Whether the decoded payload of job `job_id` still describes its run's
// live fork attempt (a follow-up also needs a running run and an active
// fork). A job, run or fork that is gone is simply not current. Runs on the
// caller's connection and transaction.
vorlith_persistence::session_db::DbResult<bool> load_control_job_identity(sqlite3* db, std::string_view job_id,
                                                                          const SupervisorControlPayload& payload);

}  // namespace vorlith_supervisor
