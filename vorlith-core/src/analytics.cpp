/*
 * Filters analytics events against fixed names and property shapes and queues the accepted ones
 * for a receiver. track checks an event, copies the installed emitter's pointer under a lock and
 * calls emit, which checks again, reserves the event's bytes in a shared counter and then pushes
 * it. A full or closed queue gives the reservation back and counts a drop, so a sender does not
 * wait for room. Until an emitter is installed, accepted events are discarded silently.
 */
#include "vorlith_core/analytics.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "vorlith_core/json.hpp"
#include "vorlith_core/stderr_writer.hpp"

namespace vorlith_core::analytics {
namespace {

using nlohmann::json;

// The declared size has to match the list: with a larger one the remaining entries would be empty
// strings, and an empty tool name would then be allowed.
constexpr std::array<std::string_view, 70> kToolNames = {
    "recall",           "get_diff",           "delegate",           "remember",
    "git_push",         "git_pull",           "read_file",          "send_keys",
    "open_file",        "list_runs",          "steer_run",          "ask_agent",
    "edit_file",        "close_tile",         "cancel_run",         "write_file",
    "git_commit",       "spawn_agent",        "assign_task",        "inspect_run",
    "create_note",      "await_agents",       "search_files",       "skip_routing",
    "create_frame",     "assign_tasks",       "fork_explore",       "cancel_agent",
    "inspect_agent",    "restart_agent",      "setup_dev_env",      "wait_for_agent",
    "collect_worker",   "get_git_status",     "list_directory",     "search_content",
    "session_search",   "session_recall",     "session_recent",     "list_subagents",
    "switch_persona",   "close_terminal",     "start_workflow",     "dispatch_codex",
    "inspect_persona",  "create_terminal",    "request_run_fix",    "tool_call_search",
    "list_connections", "list_mcp_servers",   "send_to_terminal",   "navigate_to_tile",
    "retry_run_branch", "operate_terminal",   "read_agent_output",  "get_agent_history",
    "create_connection", "remove_connection", "update_connection",  "inspect_run_patch",
    "run_shell_command", "git_create_branch", "get_agent_progress", "get_terminal_status",
    "broadcast_to_agents", "read_terminal_output", "list_custom_commands", "get_workspace_context",
    "inspect_routing_history", "explain_last_routing_decision"};

// Names reported by name when refused; every other refused name is "[invalid]".
constexpr std::array<std::string_view, 11> kNamedRejections = {
    "tool_call",         "patch_applied",       "patch_rejected",     "delegate_started",
    "validation_passed", "validation_failed",   "validation_started", "agent_launch_failed",
    "patch_review_opened", "memory_entry_created", "validation_timed_out"};

// The type is tested first because get_ref throws when the value is not a string.
bool text_in(const json& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// A non-negative integer written without fraction or exponent.
bool integer_in(const json& v, std::uint64_t lo, std::uint64_t hi) {
  // nlohmann::json keeps signed and unsigned integers apart, and a value built from a C++ int is
  // stored as signed, so both kinds are taken. 3.0 is a float and is refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
  auto n = v.get<std::uint64_t>();
  return n >= lo && n <= hi;
}

// The object has exactly these keys.
bool keys_are(const json& p, std::initializer_list<std::string_view> keys) {
  // Equal counts plus the presence of every listed key leave no room for an extra one, provided
  // the list itself has no duplicates.
  if (p.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return p.contains(k); });
}

// Both keys must already be known to exist; callers run keys_are first.
bool check_count_and_recipe(const json& p) {
  return integer_in(p["check_count"], 0, 3) &&
         text_in(p["recipe"], {"git_integrity", "git_integrity_no_empty_diff", "project_checks_v1"});
}

// Key sets are tested before values, because operator[] on a const json object must not be given
// an absent key. A name without a branch ends at the final false, so a new event needs its shape
// added here.
bool properties_fit(std::string_view name, const json& p) {
  if (name == "tool_call")
    return keys_are(p, {"tool_name"}) && p["tool_name"].is_string() &&
           is_allowed_tool_name(p["tool_name"].get_ref<const std::string&>());
  if (name == "patch_applied") return keys_are(p, {"outcome"}) && text_in(p["outcome"], {"applied", "already_applied", "empty"});
  if (name == "patch_rejected" || name == "patch_review_opened" || name == "agent_launch_succeeded" ||
      name == "fix_after_validation_requested")
    return p.empty();
  if (name == "delegate_started")
    return keys_are(p, {"fork_count", "recipe"}) && integer_in(p["fork_count"], 1, 10) &&
           text_in(p["recipe"], {"git_only", "project_checks_v1"});
  if (name == "validation_started") return keys_are(p, {"check_count", "recipe"}) && check_count_and_recipe(p);
  if (name == "validation_passed")
    return keys_are(p, {"check_count", "outcome", "recipe"}) && check_count_and_recipe(p) &&
           text_in(p["outcome"], {"passed", "git_only"});
  if (name == "validation_failed") {
    // Two shapes share this name: a worker error carries its outcome alone, while the other
    // outcomes also need the check count and recipe.
    if (keys_are(p, {"outcome"})) return text_in(p["outcome"], {"worker_error"});
    return keys_are(p, {"check_count", "outcome", "recipe"}) && check_count_and_recipe(p) &&
           text_in(p["outcome"], {"failed", "mutated_worktree", "infrastructure_error"});
  }
  if (name == "validation_timed_out")
    return keys_are(p, {"check_count", "outcome", "recipe"}) && check_count_and_recipe(p) &&
           text_in(p["outcome"], {"timed_out"});
  if (name == "agent_launch_failed") return keys_are(p, {"retry_scheduled"}) && p["retry_scheduled"].is_boolean();
  if (name == "memory_entry_created") {
    // An auto-approved entry has the source alone. A manual one must also have edited and kind,
    // where kind may be null but not left out.
    if (keys_are(p, {"source"})) return text_in(p["source"], {"auto_approved"});
    return keys_are(p, {"source", "edited", "kind"}) && text_in(p["source"], {"manual_created", "manual_approval"}) &&
           p["edited"].is_boolean() &&
           (p["kind"].is_null() ||
            text_in(p["kind"], {"fact", "event", "pattern", "decision", "preference", "postmortem"}));
  }
  return false;
}

// The slot and its mutex are allocated once and never freed, so a thread that calls track while
// static objects are being destroyed still finds both.
std::shared_ptr<AnalyticsEmitterState>& emitter_slot() {
  static auto* slot = new std::shared_ptr<AnalyticsEmitterState>();
  return *slot;
}
std::mutex& emitter_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

bool is_allowed_tool_name(std::string_view name) {
  return std::find(kToolNames.begin(), kToolNames.end(), name) != kToolNames.end();
}

std::span<const std::string_view> allowed_tool_names() noexcept { return kToolNames; }

// Counts the whole serialized text, with the name, key names and punctuation, not just the
// property values.
std::size_t event_size(std::string_view name, const json& properties) {
  std::string text = "{\"name\":";
  vorlith_core::json::append_string(text, name);
  text += ",\"properties\":";
  vorlith_core::json::append_compact(text, properties);
  text += '}';
  return text.size();
}

std::optional<json> sanitize_event(std::string_view name, const json& properties) {
  // Three is the largest number of properties that a shape in properties_fit has, so bigger
  // objects are refused before their keys are looked at.
  if (name.empty() || name.size() > 64 || !properties.is_object() || properties.size() > 3) return std::nullopt;
  if (!properties_fit(name, properties)) return std::nullopt;
  json copy = properties;
  if (event_size(name, copy) > kEventSizeLimit) return std::nullopt;
  return copy;
}

AnalyticsQueue::Offer AnalyticsQueue::try_send(AnalyticsQueueItem item) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return Offer::Closed;
    if (items_.size() >= kQueueCapacity) return Offer::Full;
    items_.push_back(std::move(item));
  }
  // Notifying after the lock is released lets the receiver take the mutex without first waiting
  // for this thread.
  cv_.notify_one();
  return Offer::Accepted;
}

AnalyticsQueue::Receive AnalyticsQueue::receive_until(std::chrono::steady_clock::time_point deadline,
                                                      AnalyticsQueueItem& out) {
  std::unique_lock lock(mutex_);
  // Once woken_ is set the wait no longer blocks, but queued items are still handed out first.
  // TimedOut therefore means an empty queue, after either the deadline or a wake.
  if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty() || woken_; }) || items_.empty())
    return Receive::TimedOut;
  out = std::move(items_.front());
  items_.pop_front();
  return Receive::Item;
}

void AnalyticsQueue::wake_receiver() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a receiver between testing the condition and going to sleep
    // cannot miss the wake.
    woken_ = true;
  }
  cv_.notify_all();
}

// The flag and the clearing share one lock, so no item can slip in afterwards: later sends get
// Closed.
void AnalyticsQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  items_.clear();
}

// Logs only when the total is a power of two: drops 1, 2, 4 and 8 write a line, 3 and 5 to 7 do
// not, which keeps a long overflow from flooding stderr.
void AnalyticsEmitterState::count_drop() {
  std::uint64_t total = dropped.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (std::has_single_bit(total))
    write_stderr_line(fmt::format("native analytics queue overflow; dropped={}", total));
}

void emit(AnalyticsEmitterState& state, std::string_view name, const json& properties) {
  if (!state.enabled.load(std::memory_order_acquire)) return;
  auto accepted = sanitize_event(name, properties);
  if (!accepted) return;
  std::uint64_t size = event_size(name, *accepted);
  if (size > kEventSizeLimit) {
    state.count_drop();
    return;
  }
  std::uint64_t current = state.queued_bytes.load(std::memory_order_acquire);
  for (;;) {
    // Subtracting from the limit avoids a sum that could overflow, and a reservation may fill the
    // limit exactly. When the exchange below fails it reloads current, so the limit is tested
    // again against the new total.
    if (current > kQueuedBytesLimit - size) {
      state.count_drop();
      return;
    }
    if (state.queued_bytes.compare_exchange_weak(current, current + size, std::memory_order_acq_rel)) break;
  }
  // The bytes are reserved before the push, so the receiver cannot see an item that the counter
  // does not yet include.
  auto offer = state.queue->try_send(AnalyticsQueueItem{std::string(name), std::move(*accepted), size});
  if (offer != AnalyticsQueue::Offer::Accepted) {
    state.queued_bytes.fetch_sub(size, std::memory_order_acq_rel);
    state.count_drop();
  }
}

// The first emitter stays for good; later calls return false and leave it in place.
bool install_emitter(std::shared_ptr<AnalyticsEmitterState> state) {
  std::lock_guard lock(emitter_mutex());
  auto& slot = emitter_slot();
  if (slot) return false;
  slot = std::move(state);
  return true;
}

void track(std::string_view name, const json& properties) {
  auto accepted = sanitize_event(name, properties);
  if (!accepted) {
    // A refused name is printed only if it is in the fixed list, which keeps arbitrary caller text
    // out of the log.
    bool named = std::find(kNamedRejections.begin(), kNamedRejections.end(), name) != kNamedRejections.end();
    write_stderr_line(fmt::format("rejected native analytics event: {}", named ? name : "[invalid]"));
    return;
  }
  std::shared_ptr<AnalyticsEmitterState> state;
  {
    // The copied pointer keeps the state alive during emit, which then runs without holding this
    // mutex.
    std::lock_guard lock(emitter_mutex());
    state = emitter_slot();
  }
  if (state) emit(*state, name, *accepted);
}

}  // namespace vorlith_core::analytics
