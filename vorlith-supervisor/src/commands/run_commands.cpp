#include "vorlith_build/seams.hpp"
#include "vorlith_supervisor/commands/run_commands.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "run_statement.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/types/supervisor_decision.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/review/ensemble_commands.hpp"
#include "vorlith_supervisor/vocabulary/action_text.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_supervisor/wake/wake_decisions.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;
using vorlith_core::types::RunCommand;
using vorlith_core::types::SupervisorAction;

namespace {

constexpr std::size_t kMaxRequestIdBytes = 200;
constexpr std::size_t kMaxCommandEventBytes = 16384;
// More than this many native branches cannot be steered by one command.
constexpr std::int64_t kMaxNativeDeliveries = 5;

constexpr std::string_view kRun =
    "SELECT status,parent_session_id IS NOT NULL FROM ensemble_runs WHERE id=?1 AND workspace_id=?2";
// The stored payload is read whole: its direction is compared in the
// canonical text this module writes, not in SQLite's rendering of it.
constexpr std::string_view kEarlierRequest =
    "SELECT seq,payload_json FROM supervisor_events WHERE run_id=?1 AND kind='user_command_accepted' AND "
    "json_valid(payload_json) AND json_extract(payload_json,'$.request_id')=?2 ORDER BY seq LIMIT 1";
// Branches whose attempt the native execution service runs: their
// follow-ups are queued here rather than left to the parent.
constexpr std::string_view kNativeBranches =
    "SELECT f.id FROM ensemble_forks f WHERE f.run_id=?1 AND f.status IN ('running','waiting','stuck') AND "
    "EXISTS(SELECT 1 FROM machine_attempts a WHERE a.dispatch_id=f.dispatch_id AND a.phase NOT IN "
    "('terminal','aborted')) ORDER BY f.ordinal,f.id LIMIT 6";
constexpr std::string_view kBranches =
    "SELECT id,label,status,attempt FROM ensemble_forks WHERE run_id=?1 ORDER BY ordinal LIMIT 5";
constexpr std::string_view kWakeNow =
    "UPDATE supervisor_jobs SET available_at=MIN(available_at,?2),updated_at=?2 WHERE run_id=?1 AND "
    "kind='wake_parent' AND status='pending'";

bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

nlohmann::json direction_value(const RunCommand& command) {
  if (const auto* steer = std::get_if<RunCommand::Steer>(&command.value)) {
    return {{"operation", "steer"},
            {"instruction", steer->instruction},
            {"fork_id", steer->fork_id ? nlohmann::json(*steer->fork_id) : nlohmann::json(nullptr)}};
  }
  if (const auto* retry = std::get_if<RunCommand::Retry>(&command.value))
    return {{"operation", "retry"}, {"fork_id", retry->fork_id}, {"reason", retry->reason}};
  return {{"operation", "cancel"}};
}

struct Earlier {
  std::int64_t seq = 0;
  std::string direction;
};

DbResult<std::optional<Earlier>> earlier_request(sqlite3* db, std::string_view run_id, std::string_view request_id) {
  Statement read;
  if (auto ok = prepare_cached_bound(read, db, kEarlierRequest, run_id, request_id); !ok) return std::unexpected(ok.error());
  auto row = read.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Earlier>{};
  auto seq = read.required_int64(0);
  if (!seq) return std::unexpected(seq.error());
  auto text = read.required_text(1);
  if (!text) return std::unexpected(text.error());
  auto payload = nlohmann::json::parse(*text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object() || !payload.contains("direction"))
    return std::unexpected(SessionDbError::integrity("stored task command event is malformed"));
  return Earlier{*seq, vorlith_core::json::dump_compact(payload["direction"])};
}

std::string control_job_id(std::string_view source, std::int64_t index) {
  return "control-" + std::string(source) + "-" + std::to_string(index);
}

}  // namespace

std::string run_command_direction(const RunCommand& command) {
  return vorlith_core::json::dump_compact(direction_value(command));
}

DbResult<CommandReceipt> accept_task_command(const SessionDb& session_db, std::string_view workspace_id,
                                             std::string_view run_id, std::string_view request_id,
                                             const RunCommand& command, std::optional<std::int64_t> now_ms) {
  if (!valid_request_id(request_id)) return std::unexpected(SessionDbError::schema("invalid task command identity"));
  const nlohmann::json direction = direction_value(command);
  const std::string direction_text = vorlith_core::json::dump_compact(direction);
  {
    const nlohmann::json envelope = {{"request_id", std::string(request_id)}, {"direction", direction}};
    if (vorlith_core::json::dump_compact(envelope).size() > kMaxCommandEventBytes)
      return std::unexpected(SessionDbError::schema("task direction exceeds the event size limit"));
  }
  const std::int64_t now = now_ms.value_or(unix_time_ms());
  const std::string source = "user-" + std::string(run_id) + "-" + std::string(request_id);
  const bool is_cancel = std::holds_alternative<RunCommand::Cancel>(command.value);

  auto locked = session_db.lock_connection();
  sqlite3* db = locked.db();
  CommandReceipt receipt{std::string(run_id), std::string(request_id), "durable_acceptance", 0, false};
  // A replay writes nothing; the body hands its receipt out through this.
  std::optional<CommandReceipt> replay;
  auto outcome = run_in_transaction(db, TransactionKind::Immediate, [&]() -> DbResult<void> {
    std::string status;
    bool has_parent = false;
    {
      Statement read;
      if (auto ok = prepare_cached_bound(read, db, kRun, run_id, workspace_id); !ok) return ok;
      auto row = read.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(SessionDbError::schema("task does not belong to this workspace"));
      auto s = read.required_text(0);
      if (!s) return std::unexpected(s.error());
      auto p = read.required_bool(1);
      if (!p) return std::unexpected(p.error());
      status = std::move(*s);
      has_parent = *p;
    }
    auto earlier = earlier_request(db, run_id, request_id);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) {
      if ((*earlier)->direction != direction_text)
        return std::unexpected(SessionDbError::schema("task command identity conflicts with an earlier request"));
      replay = receipt;
      replay->event_seq = (*earlier)->seq;
      replay->replayed = true;
      return {};
    }
    if (!is_cancel && (!has_parent || status != "running"))
      return std::unexpected(SessionDbError::schema(
          "task is not an active supervised run; inspect its result before starting new work"));

    nlohmann::json deliveries = nlohmann::json::array();
    if (const auto* retry = std::get_if<RunCommand::Retry>(&command.value)) {
      SupervisorAction action{SupervisorAction::RetryBranch{retry->fork_id, retry->reason}};
      if (auto ok = apply_supervisor_actions(db, source, run_id, 0, action, now); !ok) return ok;
    } else if (is_cancel) {
      if (auto ok = cancel_ensemble_run(db, run_id, now); !ok) return ok;
    } else {
      const auto& steer = std::get<RunCommand::Steer>(command.value);
      auto instruction = bounded_action_text(steer.instruction);
      if (!instruction) return std::unexpected(instruction.error());
      std::vector<std::string> targets;
      if (steer.fork_id) {
        targets.push_back(*steer.fork_id);
      } else {
        Statement read;
        if (auto ok = prepare_cached_bound(read, db, kNativeBranches, run_id); !ok) return ok;
        auto ids = collect_text_rows(read);
        if (!ids) return std::unexpected(ids.error());
        if (static_cast<std::int64_t>(ids->size()) > kMaxNativeDeliveries)
          return std::unexpected(SessionDbError::integrity("too many native branches for task direction"));
        targets = std::move(*ids);
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        SupervisorAction action{SupervisorAction::RequestBranchFollowup{targets[i], *instruction}};
        if (auto ok = apply_supervisor_actions(db, source, run_id, index, action, now); !ok) return ok;
        deliveries.push_back({{"fork_id", targets[i]}, {"job_id", control_job_id(source, index)}});
      }
    }

    nlohmann::json payload = {{"request_id", std::string(request_id)}, {"direction", direction}};
    if (!deliveries.empty()) {
      payload["direct_deliveries"] = std::move(deliveries);
      payload["delivery_note"] = std::string(kDirectDeliveryNote);
    }
    {
      Statement read;
      if (auto ok = prepare_cached_bound(read, db, kBranches, run_id); !ok) return ok;
      auto branches = collect_rows(read, [](Row& row) {
        return nlohmann::json{{"fork_id", row.expect<std::string>(0, "id")},
                              {"role", row.expect<std::string>(1, "label")},
                              {"status", row.expect<std::string>(2, "status")},
                              {"attempt", row.expect<std::int64_t>(3, "attempt")}};
      });
      if (!branches) return std::unexpected(branches.error());
      payload["branches"] = std::move(*branches);
    }
    const std::string payload_text = vorlith_core::json::dump_compact(payload);
    if (payload_text.size() > kMaxCommandEventBytes)
      return std::unexpected(SessionDbError::schema("task direction and branch context exceed event bounds"));
    auto seq = append_supervisor_event(db, run_id, std::nullopt, event_kind::kUserCommandAccepted, payload_text, now);
    if (!seq) return std::unexpected(seq.error());
    receipt.event_seq = *seq;
    if (!is_cancel && !std::holds_alternative<RunCommand::Retry>(command.value))
      if (auto ok = admit_steer_direction(db, run_id, *seq); !ok) return ok;
    if (!is_cancel && has_parent) {
      if (auto ok = enqueue_wake_parent(db, run_id, *seq, now, now); !ok) return ok;
      if (auto ok = run_statement(db, kWakeNow, run_id, now); !ok) return ok;
    }
#ifdef VORLITH_TEST_SEAMS
    // Crash tests end the process with every write made and none committed.
    test_seams::crash_point("accept_task_command.before_commit");
#endif
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (replay) return std::move(*replay);
  return receipt;
}

}  // namespace vorlith_supervisor
