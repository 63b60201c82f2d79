/*
 * Derives the names of supervisor jobs, retry dispatches and action sources purely from their
 * arguments, with no stored state and no randomness. A JobName pairs an id whose parts are joined
 * by '-' with a key whose parts are joined by ':'. Because equal arguments give equal names, the
 * retry plan and retirement checks rebuild a name and compare it with the one they were given.
 * Changing a prefix or the order of parts therefore makes names that already exist fail those
 * comparisons.
 */
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

#include <algorithm>

namespace vorlith_supervisor {

namespace {

// The separator goes in only once something has been written, so an empty first part leaves no
// leading separator, while an empty middle part still shows: "a", "", "b" with '-' gives "a--b".
std::string joined(char separator, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

JobName attempt_job(std::string_view prefix, std::string_view run_id, std::string_view fork_id,
                    std::int64_t attempt, std::string_view qualifier) {
  // Held in a local because both part lists only view its characters, and the string must outlive
  // the two joins.
  auto number = std::to_string(attempt);
  return {joined('-', {prefix, run_id, fork_id, number}), joined(':', {prefix, run_id, fork_id, number, qualifier})};
}

}  // namespace

JobName launch_job(std::string_view dispatch_id) {
  return {"job-" + std::string(dispatch_id), "launch:" + std::string(dispatch_id)};
}

JobName validate_job(std::string_view dispatch_id) {
  return {"validate-" + std::string(dispatch_id), "validate:" + std::string(dispatch_id)};
}

std::string retry_dispatch_id(std::string_view fork_id, std::int64_t attempt) {
  // The temporary number string lives until the end of this full expression, so the view of it
  // stays valid inside joined. Fork "f1" and attempt 2 give "retry-f1-2".
  return joined('-', {"retry", fork_id, std::to_string(attempt)});
}

std::string user_action_source(std::string_view run_id, std::string_view request_id) {
  return joined('-', {"user", run_id, request_id});
}

std::string shutdown_action_source(std::string_view dispatch_id) { return "shutdown-" + std::string(dispatch_id); }

JobName control_job(std::string_view action_source, std::int64_t action_index) {
  auto index = std::to_string(action_index);
  return {joined('-', {"control", action_source, index}), joined(':', {"wake-action", action_source, index})};
}

JobName retry_cancel_job(std::string_view action_source, std::int64_t action_index) {
  auto index = std::to_string(action_index);
  // The key extends the one control_job builds for the same source and index with "cancel", which
  // keeps the two apart: source "s" and index 0 give "wake-action:s:0" there and
  // "wake-action:s:0:cancel" here.
  return {joined('-', {"retry-cancel", action_source, index}),
          joined(':', {"wake-action", action_source, index, "cancel"})};
}

JobName complete_cancel_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                            std::int64_t loser_position) {
  return attempt_job("complete-cancel", run_id, fork_id, attempt, std::to_string(loser_position));
}

JobName partial_cancel_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                           std::string_view dispatch_id) {
  return attempt_job("partial-cancel", run_id, fork_id, attempt, dispatch_id);
}

JobName run_cancel_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt,
                       std::string_view dispatch_id) {
  return attempt_job("run-cancel", run_id, fork_id, attempt, dispatch_id);
}

JobName terminate_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt) {
  auto number = std::to_string(attempt);
  return {joined('-', {"terminate", run_id, fork_id, number}), joined(':', {"terminate", run_id, fork_id, number})};
}

JobName wake_job(std::string_view run_id, std::int64_t first_event_seq) {
  auto seq = std::to_string(first_event_seq);
  return {joined('-', {"wake", run_id, seq}), joined(':', {"wake", run_id, seq})};
}

JobName retire_worktree_job(std::string_view run_id, std::string_view fork_id, std::int64_t attempt) {
  auto number = std::to_string(attempt);
  return {joined('-', {"retire", run_id, fork_id, number}), joined(':', {"retire", run_id, fork_id, number})};
}

JobName retire_flow_baseline_job(std::string_view run_id) {
  return {"retire-flow-base-" + std::string(run_id), "flow-baseline:" + std::string(run_id)};
}

bool is_ref_safe_id(std::string_view id) {
  // Emptiness needs its own test because all_of is true for an empty range. The limit counts
  // bytes, and only ASCII letters, digits, '_' and '-' pass, so an accepted id cannot contain '/'
  // or '.'.
  return !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace vorlith_supervisor
