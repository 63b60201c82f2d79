#pragma once
// Bringing a cloud sandbox's patch into the user's repository: applied to the
// working tree, or committed onto a branch in a temporary worktree, pushed to
// origin and offered as a pull or merge request. Plain git and gh from PATH do
// the work, with the user's configuration, hooks and credential helpers. Also
// the small pieces cloud chat shares: patch statistics, the HEAD probe and the
// front-end event of a chat.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/commit_point.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_cloud_sandbox::cloud_chat {

// Arguments of a delivery. cwd, patch and mode arrive as given; an optional
// text that is absent or blank counts as not given.
struct CloudSandboxDeliverPatchArgs {
  std::string cwd;
  std::string patch;
  std::string mode;  // "apply_local", "push_branch" or "create_pr", exactly
  std::optional<std::string> base_oid;
  std::optional<std::string> branch_name;
  std::optional<std::string> commit_message;
  std::optional<std::string> pr_title;
  std::optional<std::string> pr_body;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudSandboxDeliverPatchArgs;
    static const auto d = r::describe<R>(
        "CloudSandboxDeliverPatchArgs", r::UnknownKeys::Reject, r::field("cwd", &R::cwd),
        r::field("patch", &R::patch), r::field("mode", &R::mode), r::defaulted("baseOid", &R::base_oid),
        r::defaulted("branchName", &R::branch_name), r::defaulted("commitMessage", &R::commit_message),
        r::defaulted("prTitle", &R::pr_title), r::defaulted("prBody", &R::pr_body));
    return d;
  }
};

struct PatchStats {
  std::vector<std::string> changed_files;  // once each, in order of first appearance
  std::uint64_t added_lines = 0;
  std::uint64_t removed_lines = 0;
};

// Set by whoever owns the command (its cancellation or deadline): a git or gh
// child still running then is ended with its process group, and its step
// fails as it would if the child had failed. The one exception is a local
// apply that has started writing files: it runs to its end, so a tree is
// never left half patched. May be null.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline constexpr std::string_view kFallbackCommitName = "Vorlith Cloud";
inline constexpr std::string_view kFallbackCommitEmail = "cloud@vorlith.dev";
inline constexpr std::string_view kDefaultCommitMessage = "feat(cloud): apply Vorlith Cloud Sandbox changes";
inline constexpr std::string_view kDefaultPullRequestBody = "Generated and verified in Vorlith E2B Cloud Sandbox.";

// The command deadline's commit point, when the command has one: a local
// apply begins only by entering it, so a deadline that falls once the apply
// has begun waits for its end and the answer says what was done. May be
// null.
using SharedCommitPoint = std::shared_ptr<vorlith_core::CommitPoint>;

// Blocking. Checks the request, then applies the patch in place or delivers
// it onto a branch. The result object (keys in ascending order) or the
// message that says why not. A patch the working tree already holds whole
// is not applied again: the "apply_local" answer then carries
// "alreadyApplied": true.
std::expected<nlohmann::json, std::string> deliver_patch_task(const CloudSandboxDeliverPatchArgs& args,
                                                              const CancelFlag& cancel = nullptr,
                                                              const SharedCommitPoint& commit = nullptr);

// Blocking. Applies the patch to the working tree of `directory`, all of it
// or none of it: git checks the whole patch first, and the cancel flag can
// stop the check but not the apply that follows it. A blank patch does
// nothing.
std::expected<void, std::string> apply_patch_locally(const std::filesystem::path& directory, std::string_view patch,
                                                     const CancelFlag& cancel = nullptr);

enum class LocalApply { Applied, AlreadyApplied };
// As apply_patch_locally, but a patch that does not apply because the tree
// already holds all of it (every file it changes is its post-image, as
// vorlith_git::patch_already_present shows) is answered as already
// applied, and the apply begins only through `commit` when one is given.
std::expected<LocalApply, std::string> apply_patch_locally_once(const std::filesystem::path& directory,
                                                                std::string_view patch, const CancelFlag& cancel,
                                                                const SharedCommitPoint& commit);

// One pass over a unified diff.
PatchStats patch_changed_files(std::string_view patch);

// Blocking. The two branch modes, `repository` being the canonical workspace
// directory.
std::expected<nlohmann::json, std::string> deliver_to_branch(const std::filesystem::path& repository,
                                                             const CloudSandboxDeliverPatchArgs& args,
                                                             const CancelFlag& cancel = nullptr);

// The web address for opening a pull (or, on a gitlab host, merge) request
// of `branch` on the remote `remote`, or none when the remote names no
// hosted owner/repository.
std::optional<std::string> review_url(std::string_view remote, std::string_view branch);

// Blocking. The commit id HEAD of `directory` names, or none.
std::optional<std::string> head_commit(const std::filesystem::path& directory, const CancelFlag& cancel = nullptr);

// Sends `value` to the front end as the event "cloud-chat-event", as compact
// JSON text (text that is not valid UTF-8 is replaced, never thrown on).
void emit_cloud_chat_event(const vorlith_core::SharedEventSink& sink, const nlohmann::json& value);

namespace test_seams {
// The clock the default branch name is taken from, in Unix seconds; none
// puts the system clock back.
void set_delivery_unix_seconds(std::optional<std::int64_t> seconds);
// Runs once the delivery worktree has been added, before anything is
// applied in it; an empty function removes it.
void set_after_worktree_added(std::function<void(const std::filesystem::path&)> hook);
// Runs once a local apply's check has passed, before the patch is applied;
// an empty function removes it.
void set_after_apply_checked(std::function<void(const std::filesystem::path&)> hook);
}  // namespace test_seams

}  // namespace vorlith_cloud_sandbox::cloud_chat
