/*
 * Condenses session transcripts into stored observations, and those into reflections, through
 * time-limited calls to a small model. The entry points check a gate, copy the database handle and
 * hand the work to a background job. A job draws one lease owner, claims a transcript window, has
 * the observer summarize it, releases that lease and then lets the reflector claim its own work.
 * The owner string ties claim, write and release together, so it must stay the same throughout a
 * job. Nothing is reported back to the caller beyond whether a job was started.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_agent/observational_memory.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorlith_agent/autonomous.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_agent/memory_policy.hpp"
#include "vorlith_providers/dispatch.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "platform/thread.hpp"

namespace vorlith_agent::observational_memory {
namespace {

namespace sdb = vorlith_persistence::session_db;

// Atomic because the test hook can replace it while background jobs read it. Each model call reads
// it once, when its deadline is created.
std::atomic<std::int64_t> model_timeout_ms{std::chrono::milliseconds(kModelTimeout).count()};

// The lease owner of one task run.
std::optional<std::string> draw_owner() {
  auto bytes = vorlith_core::uuid::new_v4();
  if (!bytes) {
    vorlith_core::log::warn(kLogTarget, "[om] lease owner unavailable: {}", bytes.error().message());
    return std::nullopt;
  }
  return vorlith_core::uuid::format_hyphenated(*bytes);
}

// Sets `cancel` once the bound passes, unless finish() came first. The
// waiting thread ends on its own either way; nobody joins it.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound) {
    // The watcher thread may outlive this object, so it captures its own shared pointer to the
    // state and not `this`.
    auto state = state_;
    auto started = vorlith_platform::spawn_named_thread("om-model-deadline", [state, bound] {
      std::unique_lock lock(state->mutex);
      // With a predicate, wait_for ignores spurious wakeups and returns false only when the bound
      // has passed and `finished` is still unset.
      if (!state->done_cv.wait_for(lock, bound, [&] { return state->finished; }))
        state->cancel.store(true, std::memory_order_release);
    });
    // Without a watcher thread the call cannot be bounded, so it is not made.
    if (!started) state_->cancel.store(true, std::memory_order_release);
  }
  // Ends the wait early, so a quick reply does not leave the watcher sleeping for the rest of the
  // bound.
  ~Deadline() {
    {
      // Setting the flag under the mutex prevents a missed wakeup: otherwise it could change after
      // the watcher tested it but before it slept.
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
    }
    state_->done_cv.notify_all();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The pointer leads into the shared state, so the request that polls it must end before the
  // Deadline goes away. In call_small_model the deadline is a local that outlasts the send.
  const std::atomic<bool>* flag() const { return &state_->cancel; }
  bool fired() const { return state_->cancel.load(std::memory_order_acquire); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool finished = false;
    std::atomic<bool> cancel{false};
  };
  // This initializer runs before the constructor body, which already needs the state to start the
  // watcher.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Reply {
  std::string text;
  std::string model;
  std::string provider;
};

// One bounded call on the small model; none when it timed out, failed or
// was cut at the output limit.
std::optional<Reply> call_small_model(const AgentApiConfig& config, std::string_view system, std::string content,
                                      std::uint32_t max_tokens) {
  const AgentApiConfig small = autonomous::small_model_config(config);
  const std::array<nlohmann::json, 1> messages{nlohmann::json{{"role", "user"}, {"content", std::move(content)}}};
  const Deadline deadline{std::chrono::milliseconds(model_timeout_ms.load())};
  if (deadline.fired()) return std::nullopt;
  const vorlith_providers::ProviderRequest request{.config = small,
                                          .system = system,
                                          .messages = messages,
                                          .tools = std::nullopt,
                                          .forced_tool = std::nullopt,
                                          .max_tokens = max_tokens,
                                          .sink = nullptr};
  auto response = vorlith_providers::send_request(vorlith_providers::CallContext{.cancel = deadline.flag(), .regional_scope = nullptr}, request);
  // The flag is tested again because a reply can arrive just after the bound; it is then dropped
  // even if complete. A reply cut at the token limit is dropped too, so half a summary is not
  // stored.
  if (deadline.fired() || !response || response->stop_reason.kind == vorlith_providers::StopReason::Kind::MaxTokens)
    return std::nullopt;
  return Reply{std::move(response->text), small.model, small.provider};
}

// Tested when a job is scheduled, not again inside it, so switching the policy off does not stop
// jobs already queued.
bool gate_open(const std::optional<SessionDb>& db) { return db.has_value() && memory_policy::sync_turn_enabled(); }

}  // namespace

#ifdef VORLITH_TEST_SEAMS
void set_model_timeout_for_tests(std::chrono::milliseconds timeout) { model_timeout_ms.store(timeout.count()); }
#endif

// Expects a window that `owner` has already claimed. Every outcome, whether no reply, a failed
// write or success, reaches the release at the end.
void run_observer(const ObservationWindow& window, const SessionDb& db, const AgentApiConfig& config,
                  std::string_view owner) {
  auto reply = call_small_model(
      config, kObserverPrompt,
      fmt::format("Source session: {}. Source sequence: {}..{}. Summarize this transcript as historical evidence:\n{}",
                  vorlith_core::hex_lower(window.session_id), window.from_seq, window.to_seq, window.transcript),
      kObserverMaxTokens);
  // A reply of white space alone counts as a failure, so no blank observation is written for the
  // range.
  if (!reply || vorlith_core::utf8::trim_white_space(reply->text).empty()) {
    vorlith_core::log::warn(kLogTarget, "[om] observer failed, timed out or returned incomplete output");
  } else if (auto written = sdb::write_observation(db, window, owner, reply->text, reply->model, reply->provider);
             !written) {
    vorlith_core::log::warn(kLogTarget, "[om] observation write failed: {}", written.error().display());
  }
  // After a write this matches nothing; after a failure it frees the range
  // for the next trigger rather than leaving it to expire.
  (void)sdb::release_observation_lease(db, window.session_id, owner);
}

// Unlike run_observer, this takes its own claim, so callers can run it without knowing whether
// there is anything to reflect on.
void run_reflector(std::string_view workspace_id, std::string_view owner, const SessionDb& db,
                   const AgentApiConfig& config) {
  auto claim = sdb::claim_reflection(db, workspace_id, owner);
  if (!claim) {
    vorlith_core::log::warn(kLogTarget, "[om] reflection claim failed: {}", claim.error().display());
    return;
  }
  // The claim has two layers: the outer one reports a database error, the inner one is empty when
  // nothing was claimed. The second case is normal and ends without a log line.
  if (!*claim) return;
  auto reply = call_small_model(config, kReflectorPrompt, (*claim)->input, kReflectorMaxTokens);
  if (!reply) {
    vorlith_core::log::warn(kLogTarget, "[om] reflector failed, timed out or returned incomplete output");
  } else if (auto written = sdb::write_reflection(db, **claim, owner, reply->text, reply->model, reply->provider);
             !written) {
    vorlith_core::log::warn(kLogTarget, "[om] reflection write rejected: {}", written.error().display());
  }
  (void)sdb::release_reflection_lease(db, workspace_id, owner);
}

// Observes at most one window per run. The given session comes first; only when it yields no
// window is another session of the workspace tried. Arguments are taken by value because the job
// runs after its caller has returned.
void claim_and_backfill(AgentApiConfig config, std::optional<std::string> workspace_id, SessionDb db,
                        RowId session_id) {
  const auto owner = draw_owner();
  if (!owner) return;
  // The result is dropped on purpose: a failed import must not keep the session's own transcript
  // from being observed.
  if (workspace_id) (void)vorlith_machine::machine_history::import_native_memory(db, *workspace_id);

  auto own = sdb::claim_observation_window(db, session_id, *owner);
  if (!own) {
    vorlith_core::log::warn(kLogTarget, "[om] claim failed: {}", own.error().display());
    return;
  }
  if (*own) {
    run_observer(**own, db, config, *owner);
    if (workspace_id) run_reflector(*workspace_id, *owner, db, config);
    return;
  }
  // Both the search for another session and the reflection work on a workspace, so without one the
  // job is done.
  if (!workspace_id) return;

  auto other = sdb::list_sessions_needing_observation(db, *workspace_id, session_id);
  if (!other) {
    vorlith_core::log::warn(kLogTarget, "[om] backfill lookup failed: {}", other.error().display());
    return;
  }
  if (*other) {
    auto window = sdb::claim_observation_window(db, **other, *owner);
    if (!window) {
      vorlith_core::log::warn(kLogTarget, "[om] backfill claim failed: {}", window.error().display());
      return;
    }
    // Lookup and claim are separate steps, so the session found may no longer give a window. The
    // reflector still runs then, on what is already stored.
    if (*window) run_observer(**window, db, config, *owner);
  }
  run_reflector(*workspace_id, *owner, db, config);
}

// Imports first, so that the lookup after it can see the new sessions. A failed import is logged
// and the job goes on with what the database already holds.
void import_native_source(std::string workspace_id, AgentApiConfig config, SessionDb db) {
  if (auto imported = vorlith_machine::machine_history::import_native_memory(db, workspace_id); !imported)
    vorlith_core::log::warn(kLogTarget, "[om] native source import failed: {}", imported.error().display());
  const auto owner = draw_owner();
  if (!owner) return;
  // There is no current session here, hence the default RowId. A failed lookup or claim only skips
  // the observer; the reflector runs in either case.
  if (auto found = sdb::list_sessions_needing_observation(db, workspace_id, RowId{}); found && *found) {
    if (auto window = sdb::claim_observation_window(db, **found, *owner); window && *window)
      run_observer(**window, db, config, *owner);
  }
  run_reflector(workspace_id, *owner, db, config);
}

// True means that a job was handed over, not that anything was observed.
bool start_claim_and_backfill_with(const std::optional<SessionDb>& db, AgentApiConfig config,
                                   std::optional<std::string> workspace_id, RowId session_id) {
  if (!gate_open(db)) return false;
  // The job gets its own copy of the handle, since the optional is only borrowed from the caller.
  // The lambda is mutable so that its captures can be moved on into the job.
  background::spawn_blocking("observational memory claim",
                             [config = std::move(config), workspace_id = std::move(workspace_id), db = *db,
                              session_id]() mutable {
                               claim_and_backfill(std::move(config), std::move(workspace_id), std::move(db),
                                                  session_id);
                             });
  return true;
}

// Same gate and handover as the claim job, but the workspace is required because the import needs
// one.
bool spawn_after_turn_with(const std::optional<SessionDb>& db, AgentApiConfig config, std::string workspace_id) {
  if (!gate_open(db)) return false;
  background::spawn_blocking("observational memory native source",
                             [config = std::move(config), workspace_id = std::move(workspace_id), db = *db]() mutable {
                               import_native_source(std::move(workspace_id), std::move(config), std::move(db));
                             });
  return true;
}

// Uses the process-wide database. When there is none, or turn syncing is off, the call does
// nothing and the caller is not told.
void start_claim_and_backfill(AgentApiConfig config, std::optional<std::string> workspace_id, RowId session_id) {
  (void)start_claim_and_backfill_with(sdb::process_session_db(), std::move(config), std::move(workspace_id),
                                      session_id);
}

void spawn_after_turn(AgentApiConfig config, std::string workspace_id) {
  (void)spawn_after_turn_with(sdb::process_session_db(), std::move(config), std::move(workspace_id));
}

}  // namespace vorlith_agent::observational_memory
