#pragma once
// What one agent turn knows about the work it delegated: the deliveries it
// made, the terminal results its workers reported, and the independent
// checks the model ran once every worker had answered. A worker saying it
// finished, or a receipt saying a task arrived, proves nothing about the
// user's task, so the turn's ending is gated on this record (see
// completion_verify.hpp). Every list is bounded; the oldest entry gives way.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlith_agent::runtime {

inline constexpr std::size_t kLedgerDelegationLimit = 8;
inline constexpr std::size_t kLedgerTerminalLimit = 8;
inline constexpr std::size_t kLedgerPostconditionLimit = 6;
// Characters kept of each text that goes to the verifier.
inline constexpr std::size_t kLedgerRequestChars = 800;
inline constexpr std::size_t kLedgerResultChars = 800;
inline constexpr std::size_t kLedgerCheckInputChars = 400;
inline constexpr std::size_t kLedgerCheckResultChars = 1200;

struct DelegationRecord {
  // The dispatch's terminal action id; "unconfirmed:<call id>" without a
  // readable receipt, "prepared:<tile>" for a resumed worker never bound.
  std::string action_id;
  std::string tool;
  std::vector<std::string> targets;  // sorted, unique
  std::string request;
  std::string dispatch_status;
  std::string delivery;
  std::optional<std::string> error;

  bool operator==(const DelegationRecord&) const = default;
};

struct TerminalEvidence {
  std::string action_id;
  std::string source;  // "dispatch_receipt" or "worker_turn"
  std::string status;
  std::optional<std::string> tile_id;
  std::string result;
  bool execution_unknown = false;

  bool operator==(const TerminalEvidence&) const = default;
};

struct PostconditionEvidence {
  std::string tool;
  std::string input;
  bool is_error = false;
  std::string result;

  bool operator==(const PostconditionEvidence&) const = default;
};

// One executed call of a tool round, as the ledger reads it.
struct RoundCall {
  std::string_view call_id;
  std::string_view name;
  const nlohmann::json& arguments;
  std::string_view result;
  bool is_error = false;
  // The tool's traits, read off the catalogue row the loop found for the
  // call (a name outside the catalogue has neither): it hands work to
  // another agent or worker, or its result can show the user's
  // postcondition.
  bool delegates = false;
  bool checks = false;
};

class EvidenceLedger {
 public:
  // A record whose action id is already held is not added again.
  void record_delegation(DelegationRecord record);
  // Nothing when a dispatch-receipt item of the same action is held.
  void record_dispatch_failure(std::string_view action_id, std::string_view status, std::string_view result_text);
  // Counts only for the delivery the tile is waiting on: the result must
  // name that dispatch, so an older task's result on the same terminal is
  // ignored.
  void record_worker_turn(std::string_view tile_id, std::string_view status, const nlohmann::json& result);
  // A wait tool's per-agent result; a worker still running records nothing.
  void record_agent_result(const nlohmann::json& result);
  // The delivered tiles still waiting for a terminal result, ascending.
  std::vector<std::string> pending_tiles() const;

  // The delegation and wait results of one round, in the model's order,
  // then the round's independent checks when every worker had already
  // answered before it.
  void record_round(std::span<const RoundCall> calls);
  // A worker the turn resumes: delivered in an earlier turn, still owed a
  // result.
  void record_resumed_worker(std::string_view tile_id, const std::optional<std::string>& dispatch_action_id,
                             std::string_view cwd, std::string_view spec_sha256, std::string_view status);

  const std::deque<DelegationRecord>& delegations() const { return delegations_; }
  const std::deque<TerminalEvidence>& terminal_evidence() const { return terminal_; }
  const std::deque<PostconditionEvidence>& postcondition_evidence() const { return postconditions_; }
  // Tile id -> the action id of the delivery it still owes a result.
  const std::map<std::string, std::string, std::less<>>& pending() const { return pending_; }

  // Completion-gate refusals since the pending map last became empty.
  std::uint32_t gate_counter() const { return gate_counter_; }
  std::uint32_t bump_gate_counter() { return ++gate_counter_; }
  // Verifier rejections in this turn; never reset.
  std::uint32_t verifier_attempts() const { return verifier_attempts_; }
  std::uint32_t bump_verifier_attempts() { return ++verifier_attempts_; }

 private:
  void record_delegation_result(const RoundCall& call);
  void record_wait_result(const RoundCall& call);

  std::deque<DelegationRecord> delegations_;
  std::deque<TerminalEvidence> terminal_;
  std::deque<PostconditionEvidence> postconditions_;
  std::map<std::string, std::string, std::less<>> pending_;
  std::uint32_t gate_counter_ = 0;
  std::uint32_t verifier_attempts_ = 0;
};

}  // namespace vorlith_agent::runtime
