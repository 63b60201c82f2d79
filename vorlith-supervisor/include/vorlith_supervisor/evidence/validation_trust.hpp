#pragma once
// The user's approval of a fork's project checks: bound to one workspace,
// source checkout, Git directory, source commit and exact plan digest.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

// The largest trust text that is read or stored.
inline constexpr std::size_t kMaxValidationTrustBytes = 16384;

struct ProjectValidationTrust {
  std::uint32_t schema_version = 0;
  std::string workspace_id;
  std::string source_cwd;
  std::string git_common_dir;
  std::string source_base_oid;
  std::string validation_plan_sha256;
  std::int64_t granted_at_ms = 0;

  bool operator==(const ProjectValidationTrust&) const = default;

  static const auto& record_description() {
    using R = ProjectValidationTrust;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "ProjectValidationTrust", rec::UnknownKeys::Reject, rec::field("schema_version", &R::schema_version),
        rec::field("workspace_id", &R::workspace_id), rec::field("source_cwd", &R::source_cwd),
        rec::field("git_common_dir", &R::git_common_dir), rec::field("source_base_oid", &R::source_base_oid),
        rec::field("validation_plan_sha256", &R::validation_plan_sha256),
        rec::field("granted_at_ms", &R::granted_at_ms));
    return d;
  }

  // The message of the first rule the trust breaks; none when it holds all.
  std::optional<std::string> validate() const;
  // The canonical text of a valid trust, or its first broken rule's message.
  std::expected<std::string, std::string> serialize() const;
  // The trust of a text that is byte for byte its own canonical text.
  static std::expected<ProjectValidationTrust, std::string> decode_canonical(std::string_view text);
};

// "invalid {label}" unless `path` is 1 to 4096 bytes without NUL, absolute,
// without a ".." component and without a trailing '/' (but "/" itself).
std::optional<std::string> check_trust_path(std::string_view path, std::string_view label);
// The plan digest's form: 64 lower-case hex digits.
std::optional<std::string> check_trust_plan_sha256(std::string_view sha256);

// The fork's stored trust, inside the caller's transaction: none for a
// fork of a Git-only recipe without one; an integrity error for a Git-only
// fork that has one, and for a project-checked fork whose stored trust is
// missing, not text, out of bounds, invalid or not canonical.
vorlith_persistence::session_db::DbResult<std::optional<ProjectValidationTrust>> load_validation_trust(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, std::string_view validator_recipe);

// Integrity "invalid stored validation trust: {message}".
vorlith_persistence::session_db::SessionDbError invalid_stored_trust_error(std::string_view message);

}  // namespace vorlith_supervisor
