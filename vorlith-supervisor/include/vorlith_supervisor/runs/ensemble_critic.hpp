#pragma once
// The ensemble critic's view of a run and its stored verdicts. The critic
// is shown a snapshot of the run's current forks whose version is the
// SHA-256 of its canonical text; a verdict is stored with the version it
// was made for and is shown only while that version is still current.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

struct sqlite3;

namespace vorlith_supervisor {

struct ForkView;

// One current fork as the critic sees it.
struct CriticSnapshotEntry {
  std::string fork_id;
  std::string tile_id;
  std::int64_t attempt = 0;
  std::optional<std::string> dispatch_id;
  std::string label;
  std::string cwd;
  bool is_native = false;
  std::optional<std::string> native_response;

  bool operator==(const CriticSnapshotEntry&) const = default;
};
using CriticSnapshotFork = CriticSnapshotEntry;

struct CriticSnapshot {
  // Ordered by fork id.
  std::vector<CriticSnapshotEntry> entries;
  // 64 lower-case hex digits.
  std::string version;
  std::string run_id;
};

struct EnsembleCriticScore {
  std::string fork_id;
  double score = 0;
  std::string rationale;

  bool operator==(const EnsembleCriticScore&) const = default;

  static const auto& record_description() {
    namespace rec = vorlith_core::record;
    using R = EnsembleCriticScore;
    static const auto d = rec::describe<R>("EnsembleCriticScore", rec::UnknownKeys::Reject,
                                           rec::field("fork_id", &R::fork_id), rec::field("score", &R::score),
                                           rec::field("rationale", &R::rationale));
    return d;
  }
};

// The payload of an ensemble_critic_result event.
struct Evaluation {
  std::uint32_t schema_version = 1;
  std::string version;
  std::vector<EnsembleCriticScore> scores;
  std::string recommended_fork_id;

  bool operator==(const Evaluation&) const = default;

  static const auto& record_description() {
    namespace rec = vorlith_core::record;
    using R = Evaluation;
    static const auto d = rec::describe<R>("Evaluation", rec::UnknownKeys::Reject,
                                           rec::field("schema_version", &R::schema_version),
                                           rec::field("version", &R::version), rec::field("scores", &R::scores),
                                           rec::field("recommended_fork_id", &R::recommended_fork_id));
    return d;
  }
};

// One snapshot row (a json_object text) as its entry: Schema "ensemble
// critic: invalid stored snapshot" when it is not a JSON object, "ensemble
// critic: invalid attempt" when attempt is no signed 64-bit integer.
vorlith_persistence::session_db::DbResult<CriticSnapshotEntry> parse_critic_snapshot(std::string_view row_text);

// Whether 1 to 5 scores, each of a distinct fork among `fork_ids`, finite
// within 0..=10 with a non-blank rationale of at most 1000 bytes, and a
// recommendation among the scored forks, may be stored or shown.
bool validate_critic_evaluation(const std::vector<EnsembleCriticScore>& scores,
                                const std::vector<std::string>& fork_ids, std::string_view recommended_fork_id);

// The run's current snapshot; Schema "ensemble critic: requires 1-5
// current forks" for a run of none or more than five. On a connection
// whose lock the caller holds.
vorlith_persistence::session_db::DbResult<CriticSnapshot> build_critic_snapshot(sqlite3* db,
                                                                                std::string_view run_id);

// What a run records of a branch's agent: its agent type, its working
// directory (the run's workspace for a fork without one of its own) and
// the conversation the watcher bound to its tile, when it has.
struct BranchAgentRecord {
  std::string fork_id;
  std::string tile_id;
  std::string agent_type;
  std::string cwd;
  std::optional<std::string> conversation;
};

// Every fork of the run, in fork id order. On a connection whose lock the
// caller holds.
vorlith_persistence::session_db::DbResult<std::vector<BranchAgentRecord>> run_branch_agents(sqlite3* db,
                                                                                          std::string_view run_id);

// The newest run with a fork in the tile `tile_id` or, when no tile is
// named, with a fork whose materialised worktree is `cwd` (a branch not yet
// in a worktree of its own works in its source repository, where other
// terminals do too); none when that is no branch's. On a connection whose
// lock the caller holds.
vorlith_persistence::session_db::DbResult<std::optional<std::string>> run_of_branch(
    sqlite3* db, std::optional<std::string_view> tile_id, std::string_view cwd);

// Stamps the current snapshot version on every fork and shows the newest
// stored verdict when it is still current and valid; a stale or unreadable
// verdict hides every score. For a fork list of 1 to 5 forks.
vorlith_persistence::session_db::DbResult<void> apply_critic_overlay(sqlite3* db, std::string_view run_id,
                                                                     std::vector<ForkView>& forks);

// Stores the verdict on snapshot `shown` as an ensemble_critic_result
// event: true when stored, false when `shown` is no longer current.
vorlith_persistence::session_db::DbResult<bool> store_critic_scores(
    const vorlith_persistence::session_db::SessionDb& db, const CriticSnapshot& shown,
    const std::vector<EnsembleCriticScore>& scores, std::string_view recommended_fork_id,
    std::optional<std::int64_t> now_ms = std::nullopt);

// Runs inside store_critic_scores after the event is appended and before
// the commit, so a test can end the process there.
void set_critic_store_seam_for_tests(void (*seam)());

}  // namespace vorlith_supervisor
