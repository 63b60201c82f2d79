#pragma once
// The frozen patch of a validation as a content-addressed file below the
// backend-owned artifact root, so that a winner is later applied from a
// file whose digest is known. A file, once published, is never replaced:
// a second publisher of the same name only verifies what is there.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vorlith_validator {

inline constexpr std::size_t kMaxArtifactBytes = 4194304;

// Publishes `patch` (at most 4 MiB, its lower-case SHA-256 `expected_sha256`)
// at `destination` below `artifact_root` (both absolute) and returns the
// destination. Directories are made private to the account (0700), the file
// 0600. Input that is refused is refused before anything is made.
std::expected<std::string, std::string> publish_validation_artifact(std::string_view artifact_root,
                                                                    std::string_view destination,
                                                                    std::string_view expected_sha256,
                                                                    std::string_view patch);

}  // namespace vorlith_validator
