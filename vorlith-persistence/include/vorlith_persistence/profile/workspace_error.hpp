#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_persistence::profile {

// The error of every operation of the workspace authority. Its text is
// fixed per case; Io and Profile carry causes for logs that it never shows.
struct WorkspaceAuthorityError {
  enum class Kind {
    NotLockOwner,
    InvalidRegistry,
    GrantLimit,
    InvalidPath,
    PrivateState,
    NotGitRepository,
    NotGranted,
    UnsafeLink,
    NotFileOrDirectory,
    FileTooLarge,
    NotUtf8,
    InvalidInsightAgent,
    InsightCancelled,
    InsightDeadline,
    Unsupported,
    Io,
    Profile,
  };

  Kind kind = Kind::Io;
  std::string_view label;  // Io
  SystemError error;       // Io
  std::optional<ProfileError> profile;  // Profile

  static WorkspaceAuthorityError of(Kind kind) {
    WorkspaceAuthorityError e;
    e.kind = kind;
    return e;
  }
  static WorkspaceAuthorityError io(std::string_view label, SystemError error) {
    WorkspaceAuthorityError e;
    e.kind = Kind::Io;
    e.label = label;
    e.error = std::move(error);
    return e;
  }
  static WorkspaceAuthorityError io_errno(std::string_view label, int error_number) {
    return io(label, SystemError::from_errno(error_number));
  }
  static WorkspaceAuthorityError from(ProfileError error) {
    WorkspaceAuthorityError e;
    e.kind = Kind::Profile;
    e.profile = std::move(error);
    return e;
  }

  // The fixed text of the case ("workspace {} failed" with the label for Io).
  std::string display() const;
  // The text with its cause, for logs.
  std::string describe() const;
  // An Io error whose system error means "no such file or directory".
  bool is_not_found() const { return kind == Kind::Io && error.is_not_found(); }
};

template <class T>
using WorkspaceResult = std::expected<T, WorkspaceAuthorityError>;

using WorkspaceError = WorkspaceAuthorityError::Kind;

}  // namespace vorlith_persistence::profile
