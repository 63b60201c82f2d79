#include "backend/machine_commands.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "backend/params.hpp"
#include "machine/native_execution.hpp"
#include "vorlith_agent/backend/supervisor_args.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_host::router {

namespace {

using boost::asio::awaitable;
using vorlith_machine::process_runtime::Operation;

constexpr std::string_view kUnavailable = "Machine execution service is unavailable";
// Marks the answer read from the journal in place of the service's reply
// (a reply is a machine attempt, which has no such key).
constexpr const char* kReceiptKey = "journal_receipt";

// The attempt the service admitted, as far as the answer needs it; the
// other members are checked for their types and dropped.
struct AdmittedAttempt {
  std::string launch_job_id;
  std::string host_generation;
  std::string claimant;
  vorlith_core::types::LaunchBranchPayload payload;
  std::string prompt_sha256;
  std::optional<std::string> client_message_id;
  nlohmann::json phase;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<nlohmann::json> turn_status;
  std::optional<nlohmann::json> configuration;
  std::optional<std::string> error;
  bool processes_stopped = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = AdmittedAttempt;
    static const auto d = r::describe<R>(
        "MachineAttempt", r::UnknownKeys::Skip, r::field("launch_job_id", &R::launch_job_id),
        r::field("host_generation", &R::host_generation), r::field("claimant", &R::claimant),
        r::field("payload", &R::payload), r::field("prompt_sha256", &R::prompt_sha256),
        r::field("client_message_id", &R::client_message_id), r::field("phase", &R::phase),
        r::field("thread_id", &R::thread_id), r::field("turn_id", &R::turn_id),
        r::field("turn_status", &R::turn_status), r::field("configuration", &R::configuration),
        r::field("error", &R::error), r::field("processes_stopped", &R::processes_stopped));
    return d;
  }
};

// An enumeration written as its text or as {"text": null}.
std::optional<std::string> variant_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.size() == 1 && value.begin()->is_null()) return value.begin().key();
  return std::nullopt;
}

// {"dispatch_id", "phase"} of an admission reply, or none when the reply is
// not a machine attempt.
std::optional<nlohmann::json> admission_answer(const nlohmann::json& reply) {
  auto attempt = vorlith_core::record::from_value<AdmittedAttempt>(reply);
  if (!attempt) return std::nullopt;
  auto phase_text = variant_text(attempt->phase);
  if (!phase_text) return std::nullopt;
  auto phase = vorlith_supervisor::read_machine_attempt_phase(*phase_text);
  if (!phase) return std::nullopt;
  if (attempt->turn_status && !attempt->turn_status->is_null()) {
    auto status = variant_text(*attempt->turn_status);
    if (!status || !vorlith_supervisor::read_machine_turn_status(*status)) return std::nullopt;
  }
  // Keys in ascending order: "dispatch_id" is written before "phase".
  return nlohmann::json{{"dispatch_id", attempt->payload.dispatch_id},
                        {"phase", std::string(vorlith_supervisor::machine_phase_text(*phase))}};
}

}  // namespace

awaitable<BackendOutcome> supervisor_start_machine_launch(BackendContext& ctx, vorlith_agent::backend::JobArgs args) {
  if (!ctx.native_execution) co_return std::unexpected(std::string(kUnavailable));
  // A reply that did not reach us leaves the launch's outcome to its
  // receipt: the journal's attempt, once the admission is durable, is the
  // answer owed.
  std::function<BackendOutcome()> admission = [service = ctx.native_execution, until = ctx.native_ready_by,
                                               db = ctx.session_db, job = std::move(args.job_id),
                                               claimant = std::move(args.lease_owner)]() -> BackendOutcome {
    auto endpoint = service->endpoint_by(until);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    auto reply = machine::call_coded(**endpoint, Operation{Operation::Launch{job, claimant}});
    if (reply) return std::move(*reply);
    if (!db || reply.error().code != machine::CallError::Code::OutcomeUnknown)
      return std::unexpected(std::move(reply.error().message));
    auto receipt = vorlith_machine::machine_attempts::admitted_launch(*db, job, claimant);
    if (!receipt || !*receipt) return std::unexpected(std::move(reply.error().message));
    return nlohmann::json{{kReceiptKey, {{"dispatch_id", (*receipt)->dispatch_id}, {"phase", (*receipt)->phase}}}};
  };
  std::optional<BackendOutcome> ended;
  try {
    ended = co_await ctx.tasks->run(std::move(admission));
  } catch (...) {
  }
  if (!ended) co_return std::unexpected(std::string("native admission worker failed"));
  if (!*ended) co_return std::unexpected(std::move(ended->error()));
  if (auto receipt = (*ended)->find(kReceiptKey); receipt != (*ended)->end()) co_return BackendOutcome(*receipt);
  auto answer = admission_answer(**ended);
  if (!answer) co_return std::unexpected(std::string("native admission receipt is invalid"));
  co_return BackendOutcome(std::move(*answer));
}

awaitable<BackendOutcome> machine_interaction(BackendContext& ctx) {
  if (!ctx.native_execution) co_return std::unexpected(std::string(kUnavailable));
  if (!ctx.session_db) co_return std::unexpected(std::string("session db not available"));
  // The service reads the arguments; the host hands them on as received.
  std::function<BackendOutcome()> exchange = [service = ctx.native_execution, until = ctx.native_ready_by,
                                              command = ctx.command, args = ctx.args]() -> BackendOutcome {
    if (command != "machine_list_interactions" && command != "machine_answer_interaction")
      return std::unexpected(std::string("unknown native interaction operation"));
    auto endpoint = service->endpoint_by(until);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    return machine::call(**endpoint, Operation{Operation::Interaction{command, args}});
  };
  std::optional<BackendOutcome> ended;
  try {
    ended = co_await ctx.tasks->run(std::move(exchange));
  } catch (...) {
  }
  if (!ended) co_return std::unexpected(std::string("native interaction worker failed"));
  co_return std::move(*ended);
}

}  // namespace vorlith_host::router
