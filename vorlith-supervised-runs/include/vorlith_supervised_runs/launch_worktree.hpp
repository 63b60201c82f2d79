#pragma once
// Giving a leased launch of a supervised branch its own git worktree before
// the branch is dispatched. The first launch of a fork establishes and binds
// the source repository's identity (an empty folder becomes a repository
// with one empty commit; any other unusable folder is refused with what the
// user must do, and left as it was); later launches re-verify the bound
// identity. Ordinary runs get the deterministic attempt worktree, Flow runs
// the worktree of their reserved inputs. The whole task may be repeated
// after a crash or a lost answer: it finds and confirms what it made before.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervised_runs {

// The launch payload as JSON, its cwd inside the worktree, or one message.
// `cancel` is read before anything else and by every git wait.
std::expected<std::string, std::string> materialize_launch_worktree(
    const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
    const std::filesystem::path& profile_dir, std::shared_ptr<const std::atomic<bool>> cancel);

// The first launch's look at the source directory: the identity of the
// repository it is (or was just made into, from an empty folder), with its
// HEAD commit.
std::expected<vorlith_git::SourceRepository, std::string> preflight_source_repository(
    std::string_view source_dir, const vorlith_git::GitSupervision& supervision);

// Test builds only: called with the job id once the source identity is
// established, before the launch is read again under its lease.
void set_launch_identity_seam_for_tests(void (*seam)(std::string_view job_id));

}  // namespace vorlith_supervised_runs
