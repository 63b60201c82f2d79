/*
 * Describes the JSON params of the commit, branch and watch stop methods as records, whose unknown
 * keys are rejected. Each description is a function-local static, built on first use and shared by
 * later decodes.
 */
#pragma once
// Params of the git methods. git_status, git_push, git_pull and
// git_watch_start read `WorkspacePathParams` (workspace_methods.hpp).
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

struct GitCommitParams {
  std::string path;
  // Decoding checks the shape; the commit method applies the rule for the text.
  std::string message;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = GitCommitParams;
    static const auto d = r::describe<R>("GitCommitParams", r::UnknownKeys::Reject, r::field("path", &R::path),
                                         r::field("message", &R::message));
    return d;
  }
};

struct GitBranchParams {
  std::string path;
  std::string branch;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = GitBranchParams;
    static const auto d = r::describe<R>("GitBranchParams", r::UnknownKeys::Reject, r::field("path", &R::path),
                                         r::field("branch", &R::branch));
    return d;
  }
};

struct GitWatchStopParams {
  // The "leaseId" from the answer of git_watch_start; the stop refuses a value that does not parse
  // as a UUID.
  std::string leaseId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = GitWatchStopParams;
    static const auto d =
        r::describe<R>("GitWatchStopParams", r::UnknownKeys::Reject, r::field("leaseId", &R::leaseId));
    return d;
  }
};

}  // namespace vorlith_host::router
