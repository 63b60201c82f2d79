// Each command reads its arguments, checks the user's consent where it
// carries one, takes the database and makes its one call; the rules and
// their texts are the stores'.
#include "vorlith_build/seams.hpp"
#include "backend/ensemble_commands.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/params.hpp"
#include "backend/store_call.hpp"
#include "vorlith_agent/backend/critic_command.hpp"
#include "vorlith_agent/backend/ensemble_args.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_git/winner_patch.hpp"
#include "vorlith_supervised_runs/winner_apply.hpp"
#include "vorlith_supervisor/review/ensemble_commands.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_supervisor/runs/ensemble_critic.hpp"
#ifdef VORLITH_TEST_SEAMS
#include <mutex>

#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_host::router {
namespace {

namespace backend = vorlith_agent::backend;
namespace runs = vorlith_supervised_runs;
namespace sdb = vorlith_persistence::session_db;
namespace supervisor = vorlith_supervisor;
using boost::asio::awaitable;
using nlohmann::json;

// The review as its JSON object, members in key order: what encoding the
// value {"artifact_sha256","display_lossy","outside_symlinks","patch"}
// writes. The patch is valid UTF-8 (invalid bytes were replaced when it was
// loaded), so it is escaped as it stands.
constexpr std::string_view kShaKey = "{\"artifact_sha256\":";
constexpr std::string_view kLossyKey = ",\"display_lossy\":";
constexpr std::string_view kLinksKey = ",\"outside_symlinks\":";
constexpr std::string_view kPatchKey = ",\"patch\":";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::size_t patch_review_size(const runs::PatchReview& review, std::string_view links) {
  return kShaKey.size() + vorlith_core::json::string_size(review.artifact_sha256) + kLossyKey.size() +
         bool_text(review.display_lossy).size() + kLinksKey.size() + links.size() + kPatchKey.size() +
         vorlith_core::json::string_size(review.patch) + 1;
}

void append_patch_review(std::string& out, const runs::PatchReview& review, std::string_view links) {
  out += kShaKey;
  vorlith_core::json::append_string(out, review.artifact_sha256);
  out += kLossyKey;
  out += bool_text(review.display_lossy);
  out += kLinksKey;
  out += links;
  out += kPatchKey;
  vorlith_core::json::append_string(out, review.patch);
  out += '}';
}

BackendOutcome committed(const sdb::DbResult<supervisor::PatchReviewWrite>& result) {
  if (!result) return std::unexpected(result.error().display());
  json out = json::object();
  out["committed"] = *result == supervisor::PatchReviewWrite::Committed;
  return out;
}

#ifdef VORLITH_TEST_SEAMS
// A host told to crash between the checkout's change and its record ends
// there, so tests can repeat the application after a restart.
void install_apply_crash_point() {
  static std::once_flag once;
  std::call_once(once, [] {
    runs::WinnerApplySeams seams;
    seams.after_apply = [](std::string_view) {
      sdb::test_seams::crash_point("ensemble_apply_winner_patch.applied");
    };
    runs::set_winner_apply_seams_for_tests(seams);
  });
}

// A host told to crash inside the critic's store ends before its commit.
void install_critic_crash_point() {
  static std::once_flag once;
  std::call_once(once, [] {
    supervisor::set_critic_store_seam_for_tests(
        [] { sdb::test_seams::crash_point("ensemble_run_critic.store"); });
  });
}
#endif

// A reviewer's decision on a patch, which only an explicit confirmation
// records.
BackendOutcome patch_review_decision(BackendContext& ctx, const backend::PatchDecisionArgs& args,
                                     supervisor::PatchReviewAction action) {
  if (!args.confirmed) return std::unexpected(std::string("explicit confirmation is required"));
  return with_database(ctx, args, [action](const sdb::SessionDb& db, const backend::PatchDecisionArgs& a) {
    return committed(supervisor::record_patch_review_decision(db, a.run_id, a.fork_id, action, std::nullopt));
  });
}

}  // namespace

awaitable<BackendOutcome> ensemble_set_winner(BackendContext& ctx, backend::WinnerArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::WinnerArgs& a) {
    return done(supervisor::set_ensemble_winner(db, a.run_id, a.winner_fork_id));
  });
}

awaitable<BackendOutcome> ensemble_cancel_run(BackendContext& ctx, backend::RunIdArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::RunIdArgs& a) {
    return done(supervisor::cancel_supervised_run(db, a.run_id));
  });
}

awaitable<BackendOutcome> ensemble_finish_fork(BackendContext& ctx, backend::FinishForkArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::FinishForkArgs& a) {
    std::optional<std::string_view> summary;
    if (a.summary_text) summary = *a.summary_text;
    return done(supervisor::finish_ensemble_fork(db, a.fork_id, a.status, summary));
  });
}

// The patch (up to 4 MiB) is written straight into the response frame,
// escaped once into a buffer sized for it, rather than copied into a JSON
// value that is checked and encoded again; an answer too large for a frame
// is refused before any of it is written.
awaitable<BackendOutcome> ensemble_load_patch_review(BackendContext& ctx, backend::PatchArgs args) {
  co_return with_database(ctx, args, [&ctx](const sdb::SessionDb& db, const backend::PatchArgs& a) -> BackendOutcome {
    auto review = runs::load_patch_review(db, a.run_id, a.fork_id, ctx.profile_root);
    if (!review) return std::unexpected(std::move(review.error()));
    auto shown = std::make_shared<const runs::PatchReview>(std::move(*review));
    auto links = std::make_shared<const std::string>(runs::outside_symlinks_json(shown->outside_symlinks));
    ctx.result_size = patch_review_size(*shown, *links);
    ctx.write_result = [shown, links](std::string& out) { append_patch_review(out, *shown, *links); };
    return json();
  });
}

awaitable<BackendOutcome> ensemble_open_patch_review(BackendContext& ctx, backend::PatchOpenArgs args) {
  co_return with_database(ctx, args, [](const sdb::SessionDb& db, const backend::PatchOpenArgs& a) {
    return committed(supervisor::open_patch_review(db, a.run_id, a.fork_id, a.artifact_sha256));
  });
}

awaitable<BackendOutcome> ensemble_reject_patch(BackendContext& ctx, backend::PatchDecisionArgs args) {
  co_return patch_review_decision(ctx, args, supervisor::PatchReviewAction::Rejected);
}

awaitable<BackendOutcome> ensemble_request_patch_fix(BackendContext& ctx, backend::PatchDecisionArgs args) {
  co_return patch_review_decision(ctx, args, supervisor::PatchReviewAction::FixRequested);
}

// The apply runs git on a blocking task that the command's cancel flag
// ends, so a deadline both answers and stops the child.
awaitable<BackendOutcome> ensemble_apply_winner_patch(BackendContext& ctx, backend::ApplyArgs args) {
  if (!args.approved) co_return std::unexpected(std::string("explicit approval is required"));
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
#ifdef VORLITH_TEST_SEAMS
  install_apply_crash_point();
#endif
  using Applied = std::expected<vorlith_git::ApplyOutcome, std::string>;
  std::function<Applied()> apply = [db = std::move(*db), run_id = std::move(args.run_id), profile = ctx.profile_root,
                                    cancel = ctx.cancel] {
    try {
      return runs::apply_winner_patch(db, run_id, profile, cancel);
    } catch (const std::exception& e) {
      return Applied(std::unexpect, std::string("winner apply worker failed: ") + e.what());
    }
  };
  auto outcome = co_await ctx.tasks->run(std::move(apply));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  BackendOutcome result = json(vorlith_git::display(*outcome));
  co_return result;
}

// The model call runs as blocking work, so the deadline can give up on the
// command while it waits; the critic then stores nothing.
awaitable<BackendOutcome> ensemble_run_critic(BackendContext& ctx, backend::CriticArgs args) {
  auto db = ctx.database();
  if (!db) co_return std::unexpected(std::move(db.error()));
#ifdef VORLITH_TEST_SEAMS
  install_critic_crash_point();
#endif
  std::function<std::expected<std::string, std::string>()> critic =
      [db = std::move(*db), args = std::make_shared<const backend::CriticArgs>(std::move(args)), cancel = ctx.cancel] {
        return backend::run_ensemble_critic(db, *args, cancel);
      };
  auto outcome = co_await ctx.tasks->run(std::move(critic));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The critic writes its result as this host writes JSON, so the text goes
  // into the response frame as it stands.
  auto text = std::make_shared<const std::string>(std::move(*outcome));
  ctx.result_size = text->size();
  ctx.write_result = [text](std::string& out) { out += *text; };
  co_return json();
}

}  // namespace vorlith_host::router
