/*
 * Turns a workspace error into text: one method picks a sentence by kind, the other builds on it
 * and appends the underlying cause when there is one. Neither changes the error.
 */
#include "vorlith_persistence/profile/workspace_error.hpp"

#include <fmt/format.h>

namespace vorlith_persistence::profile {

std::string WorkspaceAuthorityError::display() const {
  switch (kind) {
    case Kind::NotLockOwner: return "workspace authority does not own the runtime lock";
    case Kind::InvalidRegistry: return "workspace grant registry is invalid";
    case Kind::GrantLimit: return "workspace grant limit was reached";
    case Kind::InvalidPath: return "workspace path is invalid";
    case Kind::PrivateState: return "workspace path targets private application state";
    case Kind::NotGitRepository: return "workspace is not a registered Git repository";
    case Kind::NotGranted: return "workspace path is not granted";
    case Kind::UnsafeLink: return "workspace path contains an unsafe link";
    case Kind::NotFileOrDirectory: return "workspace path is not a regular file or directory";
    case Kind::FileTooLarge: return "workspace file exceeds the size limit";
    case Kind::NotUtf8: return "workspace text file is not UTF-8";
    case Kind::InvalidInsightAgent: return "workspace insight agent is invalid";
    case Kind::InsightCancelled: return "workspace insight was cancelled";
    case Kind::InsightDeadline: return "workspace insight deadline exceeded";
    case Kind::Unsupported: return "workspace authority is unsupported on this platform";
    // The only kind whose text depends on another field: the label "read granted file" gives
    // "workspace read granted file failed".
    case Kind::Io: return fmt::format("workspace {} failed", label);
    case Kind::Profile: return "workspace profile storage failed";
  }
  // Reached only when `kind` holds a value outside the cases above; the result is then an empty
  // string.
  return {};
}

// An Io error gets its stored cause after a colon. A Profile error does so only when `profile` is
// set, because it is dereferenced here; otherwise the plain sentence is returned.
std::string WorkspaceAuthorityError::describe() const {
  if (kind == Kind::Io) return fmt::format("{}: {}", display(), error.display());
  if (kind == Kind::Profile && profile) return fmt::format("{}: {}", display(), profile->display());
  return display();
}

}  // namespace vorlith_persistence::profile
