/*
 * Collects the answers of a run's forks for scoring and turns the critic's reply into stored
 * scores and a JSON result. prepare_ensemble_critic takes a snapshot of the run, holds the
 * caller's fork list against it and then gathers the answers. parse_critic_scores needs that same
 * PreparedCritic: it accepts scores just for forks whose answers were gathered, and stores them
 * against the snapshot, so a run that moved on in between is reported as stale.
 */
#include "vorlith_supervised_runs/critic/critic_preparation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "vorlith_cli_agents/last_response.hpp"
#include "vorlith_supervised_runs/critic/branch_reply.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/writer.hpp"

namespace vorlith_supervised_runs {

namespace {

constexpr std::string_view kStaleRequest = "critic request refers to an old execution version";

// True for empty text as well. The unsigned char parameter matters, because std::isspace is
// undefined for negative values, which bytes above 127 can be as plain char.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// Text that is not valid UTF-8 goes out with each bad sequence replaced by
// U+FFFD, by the same rule as every other result the host sends.
void put_text(vorlith_core::json::Writer& w, const std::string& text) {
  if (vorlith_core::utf8::is_valid(text)) {
    w.string(text);
    return;
  }
  // Dumping with the replace handler repairs the bytes but also adds quotes and escapes; parsing
  // the dump takes those off again, so the writer does not escape the text twice.
  const auto replaced =
      nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  w.string(replaced.get_ref<const std::string&>());
}

}  // namespace

std::expected<PreparedCritic, std::string> prepare_ensemble_critic(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view run_id,
    std::span<const vorlith_core::types::CriticForkArgs> forks) {
  PreparedCritic prepared;
  std::vector<vorlith_supervisor::BranchAgentRecord> branches;
  {
    // Snapshot and branch records are read under one lock so that they describe the same state.
    // The block ends before the answers are read, which keeps that slower work from holding the
    // connection.
    auto locked = db.lock_connection();
    auto snapshot = vorlith_supervisor::build_critic_snapshot(locked.db(), run_id);
    if (!snapshot) return std::unexpected(snapshot.error().display());
    prepared.snapshot = std::move(*snapshot);
    auto recorded = vorlith_supervisor::run_branch_agents(locked.db(), run_id);
    if (!recorded) return std::unexpected(recorded.error().display());
    branches = std::move(*recorded);
  }
  const auto& snapshot = prepared.snapshot;
  // Equal counts together with the duplicate check below mean that the request names each entry
  // exactly once. For entries A and B, a request of A, A passes here and fails on the second A.
  if (forks.size() != snapshot.entries.size())
    return std::unexpected(std::string("critic request does not match current forks"));
  std::set<std::string_view> seen;
  for (const auto& requested : forks) {
    auto found = std::ranges::find(snapshot.entries, requested.fork_id, &vorlith_supervisor::CriticSnapshotEntry::fork_id);
    if (found == snapshot.entries.end()) return std::unexpected(std::string("critic fork belongs to another run"));
    // The tile id has to match; attempt, dispatch id and version are compared when the caller sent
    // them. A dispatch id sent for a fork that has none counts as stale.
    const bool current =
        seen.insert(found->fork_id).second && requested.tile_id == found->tile_id &&
        (!requested.attempt || *requested.attempt == found->attempt) &&
        (!requested.dispatch_id || (found->dispatch_id && *requested.dispatch_id == *found->dispatch_id)) &&
        (!requested.version || *requested.version == snapshot.version);
    if (!current) return std::unexpected(std::string(kStaleRequest));
  }

  for (const auto& fork : snapshot.entries) {
    std::optional<std::string> answer;
    // A native fork's answer comes from the snapshot. Another fork without a directory gets no
    // answer, and a failed read is dropped: the fork is left out of the inputs and the rest are
    // still scored.
    if (fork.is_native) {
      answer = fork.native_response;
    } else if (!fork.cwd.empty()) {
      // Each branch is read through its own agent: a search of every
      // agent's store by folder name finds whichever conversation is
      // newest, another branch's among them.
      auto branch = std::ranges::find(branches, fork.fork_id, &vorlith_supervisor::BranchAgentRecord::fork_id);
      auto reply = branch != branches.end()
                       ? read_branch_reply(branches, *branch, fork.cwd, std::nullopt, fork.tile_id)
                       : vorlith_cli_agents::resolve_agent_last_response(fork.cwd, std::nullopt, fork.tile_id);
      if (reply) answer = std::move(*reply);
    }
    if (!answer || blank(*answer)) continue;
    prepared.inputs.push_back({fork.fork_id, fork.label, std::move(*answer)});
  }
  if (prepared.inputs.empty())
    return std::unexpected(std::string("ensemble_run_critic: no forks had output to score"));
  return prepared;
}

vorlith_core::types::AgentApiConfig critic_operation_id(std::string_view run_id,
                                                        const vorlith_core::types::AgentApiConfig& config) {
  auto copy = config;
  // Derived from the run id alone, so repeated critic calls for one run carry the same operation
  // id: the prefix plus 64 hex digits.
  copy.operation_id = "critic-" + vorlith_core::sha256_hex(run_id);
  return copy;
}

std::expected<std::string, std::string> parse_critic_scores(const vorlith_persistence::session_db::SessionDb& db,
                                                            const PreparedCritic& prepared,
                                                            const ensemble_critic::RawCriticResponse& response) {
  // The sets hold views into `prepared` and `response`, which outlive them.
  std::set<std::string_view> shown;
  for (const auto& input : prepared.inputs) shown.insert(input.fork_id);
  std::set<std::string_view> scored;
  bool valid = !response.scores.empty();
  // An unknown or repeated fork id makes the reply invalid. Forks may be missing from it: with A,
  // B and C shown, scores for A and B pass, and C later gets null values. The recommended fork has
  // to be among the scored ones.
  for (const auto& score : response.scores)
    valid = valid && shown.contains(score.fork_id) && scored.insert(score.fork_id).second;
  valid = valid && scored.contains(response.recommended_fork_id);
  if (!valid) return std::unexpected(std::string("critic returned invalid fork identities"));

  std::vector<vorlith_supervisor::EnsembleCriticScore> scores;
  scores.reserve(response.scores.size());
  for (const auto& score : response.scores) scores.push_back({score.fork_id, score.score, score.rationale});
  // Two outcomes are kept apart here: an error ends the call, while a stored value of false means
  // stale and still gives a full result with no recommendation and an empty list.
  auto stored = vorlith_supervisor::store_critic_scores(db, prepared.snapshot, scores, response.recommended_fork_id);
  if (!stored) return std::unexpected(stored.error().display());

  // Written as the host writes any result: members in key order, its own
  // string escapes and number layout. The host sends this text as it
  // stands, so it is not read back and written a second time.
  std::string out;
  vorlith_core::json::Writer w(out);
  w.begin_object();
  w.key("recommended_fork_id");
  if (*stored) put_text(w, response.recommended_fork_id);
  else w.null();
  w.key("results");
  w.begin_array();
  // A stale answer scores no fork.
  if (*stored) {
    // Walks the snapshot and not the scores, so a fork that had no answer or no score still
    // appears, with null rationale and score.
    for (const auto& fork : prepared.snapshot.entries) {
      auto score = std::ranges::find(response.scores, fork.fork_id, &ensemble_critic::RawForkScore::fork_id);
      const bool has = score != response.scores.end();
      w.begin_object();
      w.key("attempt");
      w.signed_integer(fork.attempt);
      w.key("dispatch_id");
      if (fork.dispatch_id) put_text(w, *fork.dispatch_id);
      else w.null();
      w.key("fork_id");
      put_text(w, fork.fork_id);
      w.key("rationale");
      if (has) put_text(w, score->rationale);
      else w.null();
      w.key("recommended");
      w.boolean(fork.fork_id == response.recommended_fork_id);
      w.key("score");
      // JSON has no form for NaN or infinity, so such a score is written as null.
      if (has && std::isfinite(score->score)) w.floating(score->score);
      else w.null();
      w.key("tile_id");
      put_text(w, fork.tile_id);
      w.end_object();
    }
  }
  w.end_array();
  w.key("run_id");
  put_text(w, prepared.snapshot.run_id);
  w.key("stale");
  w.boolean(!*stored);
  w.key("version");
  put_text(w, prepared.snapshot.version);
  w.end_object();
  return out;
}

}  // namespace vorlith_supervised_runs
