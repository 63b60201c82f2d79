/*
 * Keeps a bounded record of what was delegated, which workers have answered and which checks were
 * made afterwards. record_round takes in one tool round at a time: delegating calls make tiles
 * pending, and wait results settle them. Checks count only in rounds that start and end with no
 * tile pending and delegate nothing. The pending map ties a tile to its latest action id, and a
 * worker result is accepted only if it names that id. The completion gate and the verifier base
 * their decisions on this state, so rounds must be recorded in the order they happened.
 */
#include "vorlith_agent/runtime/evidence_ledger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vorlith_providers/text.hpp"
#include "vorlith_agent/runtime/completion_verify.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/types/action_receipt.hpp"
#include "tools/catalogue.hpp"

namespace vorlith_agent::runtime {
namespace {

using completion_verify::truncate_chars;
using nlohmann::json;

// Statuses that end a worker's turn, whether well or badly. With another status
// record_agent_result does nothing, and the tile stays pending.
constexpr std::array<std::string_view, 6> kTerminalStatuses = {"done",      "failed",    "timeout",
                                                               "not_found", "cancelled", "unverifiable"};

// Drops from the front, so the oldest entries go first: with a limit of 3, adding d to a, b, c
// leaves b, c, d.
template <class T>
void push_bounded(std::deque<T>& list, T item, std::size_t limit) {
  list.push_back(std::move(item));
  while (list.size() > limit) list.pop_front();
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const std::string* string_member(const json& object, std::string_view key) {
  return vorlith_providers::json_string_member(object, key);
}

}  // namespace

// The first record of an action id wins. A repeated receipt changes nothing, not even the status
// already stored.
void EvidenceLedger::record_delegation(DelegationRecord record) {
  const bool held = std::any_of(delegations_.begin(), delegations_.end(),
                                [&](const DelegationRecord& d) { return d.action_id == record.action_id; });
  if (held) return;
  push_bounded(delegations_, std::move(record), kLedgerDelegationLimit);
}

// Stored once per action and without a tile, since the failure concerns the dispatch as a whole.
// Pending tiles are left as they are.
void EvidenceLedger::record_dispatch_failure(std::string_view action_id, std::string_view status,
                                             std::string_view result_text) {
  const bool held = std::any_of(terminal_.begin(), terminal_.end(), [&](const TerminalEvidence& t) {
    return t.source == "dispatch_receipt" && t.action_id == action_id;
  });
  if (held) return;
  push_bounded(terminal_,
               TerminalEvidence{std::string(action_id), "dispatch_receipt", std::string(status), std::nullopt,
                                truncate_chars(result_text, kLedgerResultChars), false},
               kLedgerTerminalLimit);
}

// The expected action id comes from the pending map or, for a tile already settled, from its
// stored worker turn. A result can thus be read again and replace the earlier one, while a tile
// known from neither place is ignored.
void EvidenceLedger::record_worker_turn(std::string_view tile_id, std::string_view status, const json& result) {
  std::string action_id;
  if (auto it = pending_.find(tile_id); it != pending_.end()) {
    action_id = it->second;
  } else {
    auto earlier = std::find_if(terminal_.begin(), terminal_.end(), [&](const TerminalEvidence& t) {
      return t.source == "worker_turn" && t.tile_id == tile_id;
    });
    if (earlier == terminal_.end()) return;
    action_id = earlier->action_id;
  }
  const std::string* named = string_member(result, "dispatch_action_id");
  // Keeps an old answer from settling a newer request: if tile t1 is pending on a2 and the result
  // names a1, nothing changes and t1 stays pending. A result without the id is ignored too.
  if (named == nullptr || *named != action_id) return;

  pending_.erase(std::string(tile_id));
  // Removing the earlier entry first leaves at most one worker turn per tile, so the verifier does
  // not see outdated results beside the new one.
  std::erase_if(terminal_,
                [&](const TerminalEvidence& t) { return t.source == "worker_turn" && t.tile_id == tile_id; });
  const std::string* state = string_member(result, "execution_state");
  // The last value marks an interrupted worker and later stops read_verdict from returning a
  // satisfied verdict.
  push_bounded(terminal_,
               TerminalEvidence{std::move(action_id), "worker_turn", std::string(status), std::string(tile_id),
                                truncate_chars(vorlith_core::json::dump_compact(result), kLedgerResultChars),
                                state != nullptr && *state == "unknown"},
               kLedgerTerminalLimit);
}

void EvidenceLedger::record_agent_result(const json& result) {
  const std::string* tile = string_member(result, "tile_id");
  const std::string* status = string_member(result, "status");
  if (tile == nullptr || status == nullptr || !contains(kTerminalStatuses, *status)) return;
  record_worker_turn(*tile, *status, result);
}

std::vector<std::string> EvidenceLedger::pending_tiles() const {
  std::vector<std::string> tiles;
  tiles.reserve(pending_.size());
  for (const auto& [tile, action] : pending_) tiles.push_back(tile);
  return tiles;  // the map keeps them in ascending order
}

void EvidenceLedger::record_delegation_result(const RoundCall& call) {
  const std::string request =
      truncate_chars(vorlith_core::json::dump_compact(call.arguments), kLedgerRequestChars);
  auto receipt = vorlith_core::types::TerminalActionReceipt::from_json_text(call.result);
  // Without a readable receipt there is no action id, so one is made from the call: c7 gives
  // 'unconfirmed:c7'. Storing a delegation together with a failure, and no pending tile, lets the
  // verifier judge an honest failure report instead of leaving the gate waiting for a worker that
  // may not exist.
  if (!receipt) {
    const std::string action_id = fmt::format("unconfirmed:{}", call.call_id);
    record_delegation({action_id, std::string(call.name), {}, request, "failed", "unconfirmed",
                       truncate_chars(call.result, kLedgerRequestChars)});
    record_dispatch_failure(action_id, "delivery_unconfirmed", call.result);
    return;
  }
  // A missing scope differs from the expected one as well and lands here. The targets of such a
  // receipt are not made pending.
  if (receipt->completion_scope != "dispatch_only") {
    std::string error = truncate_chars(
        fmt::format("Dispatch receipt had unexpected completion_scope={}: {}",
                    receipt->completion_scope ? std::string_view(*receipt->completion_scope) : "missing",
                    receipt->error ? std::string_view(*receipt->error) : "no receipt error"),
        kLedgerRequestChars);
    record_delegation({receipt->action_id, std::string(call.name), {}, request, receipt->status, receipt->delivery,
                       error});
    record_dispatch_failure(receipt->action_id, "invalid_receipt", error);
    return;
  }
  std::vector<std::string> targets;
  for (const auto& target : receipt->targets) targets.push_back(target.tile_id);
  // The single tile_id is used only when the target list is empty.
  if (receipt->targets.empty() && receipt->tile_id) targets.push_back(*receipt->tile_id);
  // unique removes only neighbouring duplicates, so the sort has to come first: t2, t1, t2 becomes
  // t1, t2.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // Happens before the receipt is judged, so tiles named by an unconfirmed dispatch are waited for
  // too. A tile that was already pending moves to the new action, and an answer to the old one no
  // longer settles it.
  for (const auto& tile : targets) pending_.insert_or_assign(tile, receipt->action_id);

  // A receipt without targets is not confirmed even if its statuses are good, since no worker
  // could answer for it.
  const bool confirmed = !call.is_error && receipt->status == "completed" && receipt->delivery == "confirmed" &&
                         receipt->postcondition == "satisfied" && !targets.empty();
  std::optional<std::string> error = receipt->error;
  // The receipt's own error takes precedence; this text fills in only when there is none. It reads
  // targets.size(), so it must stay above the move of targets.
  if (!error && !confirmed) {
    error = fmt::format("Dispatch was not fully confirmed (status={}, delivery={}, postcondition={}, targets={})",
                        receipt->status, receipt->delivery, receipt->postcondition, targets.size());
  }
  record_delegation({receipt->action_id, std::string(call.name), std::move(targets), request, receipt->status,
                     receipt->delivery, std::move(error)});
  if (!confirmed) record_dispatch_failure(receipt->action_id, "delivery_failed", call.result);
}

// The three tools report in different shapes: a 'results' array, a single agent object, or an
// object with 'done' and 'failed' flags. Calls to other tools and results that are not JSON
// objects leave the ledger unchanged.
void EvidenceLedger::record_wait_result(const RoundCall& call) {
  if (call.name != tools::catalogue::kAwaitAgents && call.name != tools::catalogue::kWaitForAgent &&
      call.name != tools::catalogue::kCollectWorker)
    return;
  auto parsed = vorlith_providers::parse_json_text(call.result);
  if (!parsed || !parsed->is_object()) return;
  const json& result = *parsed;
  if (call.name == tools::catalogue::kAwaitAgents) {
    auto results = result.find("results");
    if (results == result.end() || !results->is_array()) return;
    for (const auto& element : *results) record_agent_result(element);
  } else if (call.name == tools::catalogue::kWaitForAgent) {
    record_agent_result(result);
  } else {
    auto done = result.find("done");
    const std::string* tile = string_member(result, "tile_id");
    // Only the JSON boolean true counts as finished. A missing flag or the string 'true' leaves
    // the tile pending.
    if (done == result.end() || *done != true || tile == nullptr) return;
    auto failed = result.find("failed");
    const bool is_failed = failed != result.end() && *failed == true;
    record_worker_turn(*tile, is_failed ? "failed" : "done", result);
  }
}

void EvidenceLedger::record_round(std::span<const RoundCall> calls) {
  // These two values are taken before the calls are processed, because a check must come after the
  // round that brought the worker's answer. If one round collects the last worker and also reads a
  // file, that read is not counted; the same read in the next round is.
  const bool had_evidence = !delegations_.empty() && !terminal_.empty();
  const bool map_was_empty = pending_.empty();
  bool delegated = false;
  for (const auto& call : calls) {
    if (call.delegates) {
      delegated = true;
      record_delegation_result(call);
    } else {
      record_wait_result(call);
    }
  }
  // A new delivery, or the last worker answering, makes every earlier
  // check stale: the verifier sees only checks made after the latest
  // delivery was answered.
  if (delegated || (!map_was_empty && pending_.empty())) postconditions_.clear();
  if (had_evidence && map_was_empty && !delegated && pending_.empty()) {
    for (const auto& call : calls) {
      if (!call.checks) continue;
      // Failed checks are kept along with their error flag, so the verifier also sees evidence
      // against the claim.
      push_bounded(postconditions_,
                   PostconditionEvidence{
                       std::string(call.name),
                       truncate_chars(vorlith_core::json::dump_compact_strict(call.arguments).value_or(""),
                                      kLedgerCheckInputChars),
                       call.is_error, truncate_chars(call.result, kLedgerCheckResultChars)},
                   kLedgerPostconditionLimit);
    }
  }
  // Once the waiting is over, a later delegation gets the full number of gate refusals again.
  if (pending_.empty()) gate_counter_ = 0;
}

// Puts a worker whose assignment was stored earlier back into the ledger, so the gate waits for it
// as for a fresh dispatch.
void EvidenceLedger::record_resumed_worker(std::string_view tile_id,
                                           const std::optional<std::string>& dispatch_action_id, std::string_view cwd,
                                           std::string_view spec_sha256, std::string_view status) {
  // Without a stored id the key is built from the tile: t4 gives 'prepared:t4'. A result must name
  // this same id before record_worker_turn accepts it.
  std::string action_id = dispatch_action_id ? *dispatch_action_id : fmt::format("prepared:{}", tile_id);
  pending_.insert_or_assign(std::string(tile_id), action_id);
  const json request = {{"cwd", cwd}, {"spec_sha256", spec_sha256}};
  // Recording the worker under kDispatchCodex matters, because wake_dormant_continuations arms
  // nothing if a delegation carries another tool name.
  record_delegation({std::move(action_id), std::string(tools::catalogue::kDispatchCodex), {std::string(tile_id)},
                     truncate_chars(vorlith_core::json::dump_compact(request), kLedgerRequestChars),
                     std::string(status), "persisted_assignment", std::nullopt});
}

}  // namespace vorlith_agent::runtime
