/*
 * Carries out the operations a client may ask of the machine service: status, shutdown, resume,
 * launch and the interaction commands. The first four work on a shared service slot under its lock
 * and refuse when the slot is poisoned or empty, while interaction commands go straight to the
 * database. An exit flag ties them together: a status request raises it once the service has
 * stopped, and from then on resume and launch turn callers away. A launch replies with the JSON
 * view of the admitted attempt, which is also built here.
 */
#include "vorlith_machine/process_runtime/operations.hpp"

#include <cmath>
#include <utility>

#include "vorlith_machine/process_runtime/interactions.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_machine::machine_runtime {

namespace {

// The stored configuration as a fresh value; a number that is not finite
// has no JSON form and is written as null.
nlohmann::json copy_finite(const nlohmann::json& v) {
  // Only floating-point values are tested; integers, strings and booleans fall through to the
  // plain copy at the end. For example {"a":[1.5,NaN]} becomes {"a":[1.5,null]}.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(copy_finite(e));
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v.items()) out[k] = copy_finite(e);
    return out;
  }
  return v;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// Sets the same keys for every attempt, with null for an absent optional, so a reader need not
// test for missing members. Phases and turn statuses go out as text, not as numbers.
std::expected<nlohmann::json, std::string> machine_attempt_json(const MachineAttempt& attempt) {
  nlohmann::json view = nlohmann::json::object();
  view["launch_job_id"] = attempt.launch_job_id;
  view["host_generation"] = attempt.host_generation;
  view["claimant"] = attempt.claimant;
  view["payload"] = attempt.payload.to_json();
  view["prompt_sha256"] = attempt.prompt_sha256;
  view["client_message_id"] = text_or_null(attempt.client_message_id);
  view["phase"] = std::string(vorlith_supervisor::machine_phase_text(attempt.phase));
  view["thread_id"] = text_or_null(attempt.thread_id);
  view["turn_id"] = text_or_null(attempt.turn_id);
  view["turn_status"] = attempt.turn_status
                            ? nlohmann::json(std::string(vorlith_supervisor::native_turn_status_value(*attempt.turn_status)))
                            : nlohmann::json(nullptr);
  view["configuration"] = attempt.configuration ? copy_finite(*attempt.configuration) : nlohmann::json(nullptr);
  view["error"] = text_or_null(attempt.error);
  view["processes_stopped"] = attempt.processes_stopped;
  return view;
}

}  // namespace vorlith_machine::machine_runtime

namespace vorlith_machine::process_runtime {

using machine_runtime::MachineService;

namespace {

// Taken off the request's deadline in launch: with 5 s left, admission has to be settled within
// 4.5 s, and the rest is for encoding and sending the reply.
constexpr auto kAdmissionReplyMargin = std::chrono::milliseconds(500);

Outcome status(OperationContext& c) {
  auto guard = c.state.service.lock();
  if (guard.poisoned() || !guard->has_value()) return std::unexpected(std::string(kStateUnavailable));
  MachineService& service = **guard;
  const bool stopped = service.has_stopped();
  // A status request has this side effect: it is what makes later resume and launch calls see the
  // stop. The release store pairs with their acquire loads.
  if (stopped) c.exit.store(true, std::memory_order_release);
  // Both fields can be false at once: the stop signal has been raised but the service has not
  // finished stopping.
  const bool accepting = !service.stop_signal().value() && !stopped;
  return nlohmann::json{{"accepting", accepting}, {"stopped", stopped}};
}

Outcome shutdown(OperationContext& c) {
  auto guard = c.state.service.lock();
  if (guard.poisoned() || !guard->has_value()) return std::unexpected(std::string(kStateUnavailable));
  const auto& signal = (**guard).stop_signal();
  // Only asks for the stop and does not wait for it; status shows when it is complete. With no
  // watcher the signal is left as it was.
  if (signal.watcher_count() > 0) signal.set(true);
  return nlohmann::json(nullptr);
}

Outcome resume(OperationContext& c) {
  auto guard = c.state.service.lock();
  if (guard.poisoned() || !guard->has_value()) return std::unexpected(std::string(kStateUnavailable));
  // Read under the same lock under which status raises the flag, so the two cannot interleave.
  if (c.exit.load(std::memory_order_acquire)) return nlohmann::json{{"ready", false}};
  MachineService& current = **guard;
  // A running actor is never replaced. If it has already been told to stop, the answer is
  // ready=false and the caller may ask again later.
  if (current.actor_running()) return nlohmann::json{{"ready", !current.stop_signal().value()}};
  current.join_actor();
  // The lock stays held across the start, so two resumes never start two
  // generations.
  auto next = MachineService::start(current.db(), current.launcher(), machine_runtime::default_actor_setup(),
                                    current.actor_ended());
  if (!next) return std::unexpected(next.error());
  current.release();
  // emplace destroys the value that current refers to, so current must not be used as the old
  // service beyond this point.
  guard->emplace(std::move(*next));
  return nlohmann::json{{"ready", true}};
}

Outcome launch(OperationContext& c, const Operation::Launch& op) {
  // Only the command sender is taken under the lock. Admission can last until the deadline, and
  // holding the lock that long would block status and shutdown.
  std::optional<machine_runtime::CommandSender> sender;
  {
    auto guard = c.state.service.lock();
    if (guard.poisoned() || !guard->has_value()) return std::unexpected(std::string(kStateUnavailable));
    if (c.exit.load(std::memory_order_acquire)) return std::unexpected(std::string(kStoppingNotAdmitted));
    sender.emplace((**guard).commands());
  }
  // The host's frame deadline began before ours (it counts its connect and
  // our accept): the launch is decided early enough for the reply to reach
  // it within its time.
  auto admitted = MachineService::admit(*sender, op.job, op.claimant, c.deadline - kAdmissionReplyMargin);
  sender.reset();
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  auto view = machine_runtime::machine_attempt_json(*admitted);
  if (!view) return std::unexpected(std::string(kAdmissionNotEncoded));
  return std::move(*view);
}

}  // namespace

Outcome handle_operation(OperationContext context) {
  return std::visit(
      [&](const auto& op) -> Outcome {
        using T = std::decay_t<decltype(op)>;
        // The last branch takes whatever alternative is left and needs its command and args
        // members, so a new operation without them fails to compile until it gets a branch of its
        // own.
        if constexpr (std::is_same_v<T, Operation::Status>) return status(context);
        else if constexpr (std::is_same_v<T, Operation::Shutdown>) return shutdown(context);
        else if constexpr (std::is_same_v<T, Operation::Resume>) return resume(context);
        else if constexpr (std::is_same_v<T, Operation::Launch>) return launch(context, op);
        else return interaction_operation(context.db, op.command, op.args);
      },
      context.operation.value);
}

}  // namespace vorlith_machine::process_runtime
