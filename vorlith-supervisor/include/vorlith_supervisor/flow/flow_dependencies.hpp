#pragma once
// Proof that a run's registered flow graph still matches its policy, its
// contract and its forks. Everything that acts on a flow run asks first.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"

namespace vorlith_supervisor {

class ValidationSnapshotMemo;

// The flow graph contract a run's policy carries: none for a policy of the
// earlier parallel kinds; an integrity error when the policy is not JSON,
// is not an agent-native flow policy, holds a contract that does not
// decode or validate, or states limits other than the contract's.
vorlith_persistence::session_db::DbResult<std::optional<flow_contract::FlowGraphContract>>
check_flow_policy_matches_graph(std::string_view policy_json);

// The answers verify_flow_graph_registration gave, kept by a caller that
// asks again about the same runs inside one transaction while nothing the
// check reads can change (a launch claim admitting several launches of a
// run). Errors are never kept; a caller that writes what the check reads
// clears it.
class FlowRegistrationMemo {
 public:
  std::optional<bool> find(std::string_view run_id) const {
    auto found = answers_.find(run_id);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }
  void remember(std::string_view run_id, bool registered) {
    answers_.insert_or_assign(std::string(run_id), registered);
  }
  void clear() { answers_.clear(); }

 private:
  std::map<std::string, bool, std::less<>> answers_;
};

// True when the run's graph registration matches its policy, contract and
// forks exactly; false when the run has neither a flow graph nor a
// registration. Any difference is an integrity error; a run that does not
// exist is the no-row error. Reads only, on a connection whose lock the
// caller holds, inside whatever transaction the caller has open. With a
// memo, a run it holds an answer for is not read again.
vorlith_persistence::session_db::DbResult<bool> verify_flow_graph_registration(sqlite3* db, std::string_view run_id,
                                                                               FlowRegistrationMemo* memo = nullptr);

// ----------------------------------------------------------- frozen inputs
// Every operation below only reads, on a connection whose lock the caller
// holds, inside whatever transaction the caller has open.

// The dispatch's manifest once its row's representation, digest and
// identity were checked again; none when the dispatch has no row.
vorlith_persistence::session_db::DbResult<std::optional<StoredFlowInputManifest>> load_flow_input_manifest(
    sqlite3* db, std::string_view dispatch_id);

// The current scope of the stage the fork carries out; a fork that is no
// stage is the no-row error.
vorlith_persistence::session_db::DbResult<FlowWorkerScope> load_stage_scope(sqlite3* db, std::string_view run_id,
                                                                            std::string_view fork_id);

// The scope text and frozen input context around a launch job's prompt of
// `prompt_bytes`; both empty when its dispatch has no reserved inputs.
vorlith_persistence::session_db::DbResult<FrozenInputParts> load_frozen_input_parts(sqlite3* db,
                                                                                   std::string_view launch_job_id,
                                                                                   std::size_t prompt_bytes);

// The launch prompt of a launch job: `prompt` unchanged when its dispatch
// has no reserved inputs.
vorlith_persistence::session_db::DbResult<std::string> load_frozen_input_context(sqlite3* db,
                                                                                 std::string_view launch_job_id,
                                                                                 std::string_view prompt);

// ------------------------------------------------ revisions and directions

// Schema error once a run's accepted steer directions pass 256 or 64 KiB.
vorlith_persistence::session_db::DbResult<void> check_direction_history_bounds(sqlite3* db, std::string_view run_id);

// The base prompt with the dispatch's revision request, when a flow
// attempt has one.
vorlith_persistence::session_db::DbResult<std::string> load_revision_prompt(sqlite3* db, std::string_view run_id,
                                                                            std::string_view fork_id,
                                                                            std::string_view dispatch_id,
                                                                            std::string_view base_prompt,
                                                                            FlowRegistrationMemo* memo = nullptr);

// The launch prompt with the run's accepted updates for the fork up to the
// frozen boundary `through_seq` (0: none).
vorlith_persistence::session_db::DbResult<std::string> compose_effective_launch_prompt(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, std::string_view launch_prompt,
    std::int64_t through_seq);

// ------------------------------------------------------------ invalidation

struct Invalidation {
  std::int64_t schema_version = 0;
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string source_fork_id;
  std::int64_t source_revision_seq = 0;
  std::string action_id;

  bool operator==(const Invalidation&) const = default;

  static const auto& record_description() {
    namespace rec = vorlith_core::record;
    using R = Invalidation;
    static const auto d = rec::describe_object_only<R>(
        "Invalidation", rec::UnknownKeys::Reject, rec::field("schema_version", &R::schema_version),
        rec::field("run_id", &R::run_id), rec::field("fork_id", &R::fork_id), rec::field("attempt", &R::attempt),
        rec::field("dispatch_id", &R::dispatch_id), rec::field("source_fork_id", &R::source_fork_id),
        rec::field("source_revision_seq", &R::source_revision_seq), rec::field("action_id", &R::action_id));
    return d;
  }
};

struct StageInvalidation {
  std::int64_t seq = 0;
  Invalidation record;
};

// "flow-rebuild-" and the SHA-256 of the JSON array [run, fork, attempt].
std::string flow_rebuild_job_id(std::string_view run_id, std::string_view fork_id, std::int64_t attempt);

// The dispatch's invalidation, once it proved consistent with the graph
// and the event log; none when it has none.
vorlith_persistence::session_db::DbResult<std::optional<StageInvalidation>> load_stage_invalidation(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, std::string_view dispatch_id);

// ------------------------------------------------------------ launch check

// A launch job's payload as this store reads it: its integers unsigned, so
// a negative one does not decode.
struct LaunchJobPayload {
  std::uint64_t schema_version = 0;
  std::string run_id;
  std::string fork_id;
  std::string dispatch_id;
  std::uint64_t attempt = 0;
  std::uint64_t ordinal = 0;
  std::string tile_id;
  std::string agent_type;
  std::string cwd;
  std::string prompt;

  static const auto& record_description() {
    namespace rec = vorlith_core::record;
    using R = LaunchJobPayload;
    static const auto d = rec::describe<R>(
        "LaunchBranchPayload", rec::UnknownKeys::Skip, rec::field("schema_version", &R::schema_version),
        rec::field("run_id", &R::run_id), rec::field("fork_id", &R::fork_id),
        rec::field("dispatch_id", &R::dispatch_id), rec::field("attempt", &R::attempt),
        rec::field("ordinal", &R::ordinal), rec::field("tile_id", &R::tile_id),
        rec::field("agent_type", &R::agent_type), rec::field("cwd", &R::cwd), rec::field("prompt", &R::prompt));
    return d;
  }
};

vorlith_core::json::Result<LaunchJobPayload> decode_launch_job_payload(std::string_view text);

// True when the launch job and its payload still describe the fork's
// current attempt exactly, its prompt rebuilt now included. A failure of
// the launch row's query, or a failure of the store itself (disk, memory,
// lock, interruption) while the prompt is rebuilt, is an error; anything
// else that does not hold is false.
vorlith_persistence::session_db::DbResult<bool> load_launch_branch_job(sqlite3* db, std::string_view job_id,
                                                                       bool allow_done,
                                                                       FlowRegistrationMemo* memo = nullptr);

// ---------------------------------------------------------- input checks

// The bindings the stage would be given now, ordered by upstream stage
// key; none when an upstream is not ready.
// Upstream snapshots are taken through `memo` when given.
vorlith_persistence::session_db::DbResult<std::optional<std::vector<FlowInputBinding>>> resolve_stage_input_bindings(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, ValidationSnapshotMemo* memo = nullptr);

// The launch's reservation while it is still what would be resolved now;
// none for a run that is not a registered flow.
vorlith_persistence::session_db::DbResult<std::optional<StoredFlowInputManifest>> check_launch_stage_inputs(
    sqlite3* db, std::string_view launch_job_id, ValidationSnapshotMemo* memo = nullptr);

// That the launch's inputs were materialised on the run's registered
// baseline (always so for a run that is not a registered flow).
vorlith_persistence::session_db::DbResult<void> check_stage_inputs_materialized(
    sqlite3* db, std::string_view launch_job_id, ValidationSnapshotMemo* memo = nullptr);

// That `lease_owner` still holds the unstarted launch's lease at `now_ms`
// (the current time when not given).
vorlith_persistence::session_db::DbResult<void> check_input_access_lease(
    sqlite3* db, std::string_view launch_job_id, std::string_view lease_owner,
    std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace vorlith_supervisor
