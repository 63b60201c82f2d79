/*
 * Asks the front end to approve a project validation and blocks the requesting thread until an
 * answer, cancellation or expiry. The requester files an entry in a shared registry, emits an
 * action carrying the request id, then waits on a slot it shares with that entry. The resolver, on
 * another thread, takes the entry out of the registry and puts the decision in the slot. The
 * registry lock and a slot's mutex are never held together, and anything but a timely, matching
 * approval counts as a refusal.
 */
#include "vorlith_agent/backend/project_approvals.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/uuid.hpp"

namespace vorlith_agent::backend {
namespace {

constexpr std::string_view kTarget = "vorlith_agent::backend";
constexpr auto kSlice = std::chrono::milliseconds(100);

// A one-slot channel of one decision. The requester holds it while it
// waits; the registry's entry holds the sending side.
struct DecisionSlot {
  std::mutex mutex;
  std::condition_variable cv;
  // Empty until the resolver answers, so a refusal (false) differs from no answer yet.
  std::optional<bool> decision;
  // Set by the requester under the mutex when it stops waiting; from then on a decision would have
  // no reader.
  bool receiver_gone = false;
};

struct Pending {
  std::shared_ptr<DecisionSlot> slot;
  std::string run_id;
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Milliseconds since the Unix epoch, compared with now_ms(); the moment itself already counts as
  // expired.
  std::int64_t expires_at_ms = 0;
  std::uint64_t generation = 0;
};

using Registry = std::map<std::string, Pending, std::less<>>;

vorlith_core::PoisonMutex<Registry>& registry() {
  static auto* pending = new vorlith_core::PoisonMutex<Registry>();
  return *pending;
}

// A holder that unwound inside the lock leaves approvals in an unknown
// state: nothing can be decided safely any more.
vorlith_core::PoisonMutex<Registry>::Guard lock_registry() {
  auto guard = registry().lock();
  if (guard.poisoned()) {
    vorlith_core::log::error(kTarget, "project approvals poisoned");
    std::abort();
  }
  return guard;
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool cancelled(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// The request as the front end sees it: the named members only, and the
// plan's recipe. Generic objects keep their keys sorted.
nlohmann::json request_view(const nlohmann::json& request) {
  nlohmann::json out = nlohmann::json::object();
  // Members absent from the request are left out, not set to null. Anything outside this list
  // never reaches the front end, so a new field must be named here to be shown.
  for (auto key : {"expires_at_ms", "fork_count", "git_common_dir", "max_check_executions", "relative_cwd",
                   "repo_root", "source_base_oid", "source_cwd", "validation_plan_sha256", "workspace_id"})
    if (auto it = request.find(key); it != request.end()) out[key] = *it;
  nlohmann::json plan = nlohmann::json::object();
  if (auto it = request.find("validation_plan"); it != request.end() && it->is_object()) {
    nlohmann::json checks = nlohmann::json::array();
    if (auto c = it->find("checks"); c != it->end() && c->is_array()) {
      for (const auto& check : *c) {
        // A check that is not an object still yields an empty one, which keeps count and order:
        // [5, {"id": "a"}] becomes [{}, {"id": "a"}].
        nlohmann::json one = nlohmann::json::object();
        for (auto key : {"args", "id", "program", "timeout_ms"})
          if (check.is_object() && check.contains(key)) one[key] = check[key];
        checks.push_back(std::move(one));
      }
    }
    plan["checks"] = std::move(checks);
    for (auto key : {"schema_version", "source_base_oid"})
      if (auto v = it->find(key); v != it->end()) plan[key] = *v;
  }
  plan["recipe"] = "project_checks_v1";
  out["validation_plan"] = std::move(plan);
  return out;
}

std::int64_t expiry_of(const nlohmann::json& request) {
  auto it = request.find("expires_at_ms");
  // A missing or non-integer expiry becomes 0. As now_ms() is never below 0, such a request is
  // always expired and is refused before it is registered.
  if (it == request.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

bool resolve_project_approval(const ApprovalDecision& decision) {
  Pending entry;
  {
    auto guard = lock_registry();
    auto it = guard->find(decision.request_id);
    if (it == guard->end()) return false;
    // A mismatch leaves the entry in place, so an answer meant for another run or generation does
    // not use up the pending request.
    if (it->second.run_id != decision.run_id || it->second.generation != decision.generation) return false;
    entry = std::move(it->second);
    // Removing the entry under the lock lets a request be answered at most once: a second answer
    // with the same id finds nothing.
    guard->erase(it);
  }
  if (cancelled(entry.cancel) || now_ms() >= entry.expires_at_ms) return false;
  std::lock_guard lock(entry.slot->mutex);
  // Checked under the slot's mutex, so a true result means the requester will read this decision.
  // It may still refuse an approval if cancellation or expiry comes in between.
  if (entry.slot->receiver_gone) return false;
  entry.slot->decision = decision.approved;
  entry.slot->cv.notify_all();
  return true;
}

std::size_t pending_project_approvals() { return lock_registry()->size(); }

tools::ProjectApproval make_project_approval(std::string run_id, std::shared_ptr<const std::atomic<bool>> cancel,
                                             tools::ActionSink emit_action, std::uint64_t generation) {
  return [run_id = std::move(run_id), cancel = std::move(cancel), emit_action = std::move(emit_action),
          generation](const nlohmann::json& request) -> bool {
    if (cancelled(cancel)) return false;
    const std::int64_t expires_at_ms = expiry_of(request);
    if (now_ms() >= expires_at_ms) return false;
    auto id = vorlith_core::uuid::new_v4();
    if (!id) return false;
    const std::string request_id = vorlith_core::uuid::format_hyphenated(*id);
    auto slot = std::make_shared<DecisionSlot>();
    {
      auto guard = lock_registry();
      if (guard->size() >= kMaxPendingApprovals) return false;
      // The entry is filed before the action goes out, so even an immediate answer finds it. The
      // lock is released first, which lets the sink answer from this same thread without deadlock.
      guard->emplace(request_id, Pending{slot, run_id, cancel, expires_at_ms, generation});
    }
    nlohmann::json action = {{"__action", "request_project_validation"},
                             {"generation", generation},
                             {"request", request_view(request)},
                             {"request_id", request_id},
                             {"run_id", run_id}};
    if (emit_action) emit_action(vorlith_core::json::dump_compact(action));

    std::optional<bool> decision;
    {
      std::unique_lock lock(slot->mutex);
      // Testing the slot before waiting catches a decision that arrived during the emit, whose
      // notification nobody heard.
      while (!slot->decision) {
        if (cancelled(cancel) || now_ms() >= expires_at_ms) break;
        // Neither the cancel flag nor the clock notifies the condition variable, so the wait is
        // cut into slices; a cancellation is noticed after about 100 ms at most.
        slot->cv.wait_for(lock, kSlice);
      }
      decision = slot->decision;
      // Reading the decision and closing the slot under one lock leaves no gap in which a resolver
      // could report success for an answer that is then lost.
      slot->receiver_gone = true;
    }
    // Needed after a cancellation or expiry, where the entry would otherwise keep counting against
    // the limit; after an answer it is already gone and this does nothing.
    lock_registry()->erase(request_id);
    nlohmann::json resolved = {{"__action", "project_validation_resolved"}, {"request_id", request_id}};
    if (emit_action) emit_action(vorlith_core::json::dump_compact(resolved));
    // Cancellation and expiry are tested again because either may have come after the approval; no
    // decision counts as false.
    return decision.value_or(false) && !cancelled(cancel) && now_ms() < expires_at_ms;
  };
}

}  // namespace vorlith_agent::backend
