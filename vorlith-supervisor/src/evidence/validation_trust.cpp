/*
 * Checks, encodes and decodes the trust record for a project's validation plan, and loads it from
 * a fork's stored row. validate() holds the field rules: serialize() runs it before producing
 * text, and decode_canonical() reaches it by serializing what it has just parsed.
 * load_validation_trust() asks SQLite about the stored value's shape first, then fetches the text
 * and hands it to decode_canonical(). Record failures are plain message strings, which the loader
 * wraps as integrity errors.
 */
#include "vorlith_supervisor/evidence/validation_trust.hpp"

#include "hex_rules.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

constexpr std::size_t kMaxWorkspaceIdBytes = 256;
constexpr std::size_t kMaxTrustPathBytes = 4096;

// Judges the text alone and never consults the file system. "/", "/a//b" and "/a/..b" pass; "a/b",
// "/a/" and "/a/../b" fail.
bool is_trust_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxTrustPathBytes || path.find('\0') != std::string_view::npos ||
      path.front() != '/')
    return false;
  // Empty names (doubled slashes) and "." are no components.
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    // Steps over the slash. After the last component end equals the size, so start passes it and
    // the loop stops.
    start = end + 1;
  }
  return path.size() == 1 || path.back() != '/';
}

}  // namespace

std::optional<std::string> check_trust_path(std::string_view path, std::string_view label) {
  if (is_trust_path(path)) return std::nullopt;
  return "invalid " + std::string(label);
}

std::optional<std::string> check_trust_plan_sha256(std::string_view sha256) {
  if (is_lower_sha256(sha256)) return std::nullopt;
  return std::string("trust validation plan SHA-256 must be 64 lowercase hex characters");
}

// Reports the first failure only, so the order of the checks decides which message a record with
// several bad fields gets.
std::optional<std::string> ProjectValidationTrust::validate() const {
  if (schema_version != 1)
    return "unsupported project validation trust schema version: " + std::to_string(schema_version);
  if (workspace_id.empty() || workspace_id.size() > kMaxWorkspaceIdBytes ||
      workspace_id.find('\0') != std::string::npos)
    return std::string("invalid trust workspace id");
  if (auto failure = check_trust_path(source_cwd, "trust source cwd")) return failure;
  if (auto failure = check_trust_path(git_common_dir, "trust Git common directory")) return failure;
  if (!is_lower_oid(source_base_oid)) return std::string(kSourceBaseOidMessage);
  if (auto failure = check_trust_plan_sha256(validation_plan_sha256)) return failure;
  // Zero is accepted; only negative timestamps are refused.
  if (granted_at_ms < 0) return std::string("invalid trust grant timestamp");
  return std::nullopt;
}

std::expected<std::string, std::string> ProjectValidationTrust::serialize() const {
  if (auto failure = validate()) return std::unexpected(std::move(*failure));
  return vorlith_core::record::to_text(*this);
}

// The size limit is applied before parsing, so oversized input never reaches the parser.
// Validation happens inside serialize(), which is why no separate validate() call appears here.
std::expected<ProjectValidationTrust, std::string> ProjectValidationTrust::decode_canonical(std::string_view text) {
  if (text.size() > kMaxValidationTrustBytes)
    return std::unexpected("validation trust JSON exceeds " + std::to_string(kMaxValidationTrustBytes) + " bytes");
  auto trust = vorlith_core::record::from_text<ProjectValidationTrust>(text);
  if (!trust) return std::unexpected("parse validation trust: " + trust.error().display());
  auto canonical = trust->serialize();
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // One record has exactly one accepted spelling. Text that parses to the same fields but differs
  // in spacing, for instance, is refused here.
  if (*canonical != text) return std::unexpected(std::string("validation trust JSON is not canonical"));
  return std::move(*trust);
}

// Returns an empty optional only when the recipe is not project_checks_v1 and the column is NULL.
// A missing fork row is an error, not an empty result.
DbResult<std::optional<ProjectValidationTrust>> load_validation_trust(sqlite3* db, std::string_view run_id,
                                                                      std::string_view fork_id,
                                                                      std::string_view validator_recipe) {
  bool is_null = false, is_text = false;
  std::optional<std::int64_t> length;
  {
    // Nullness, type and size first: a text is only fetched once it is
    // known to be one of bounded size.
    Statement shape;
    if (auto ok = prepare_cached_bound(shape, db,
                                statements::kForkTrustRepresentation,
                                run_id, fork_id);
        !ok)
      return std::unexpected(ok.error());
    auto row = shape.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(no_row_error());
    auto null_flag = shape.required_bool(0);
    if (!null_flag) return std::unexpected(std::move(null_flag.error()));
    auto text_flag = shape.required_bool(1);
    if (!text_flag) return std::unexpected(std::move(text_flag.error()));
    auto size = shape.optional_int64(2);
    if (!size) return std::unexpected(std::move(size.error()));
    is_null = *null_flag;
    is_text = *text_flag;
    length = *size;
  }

  // Trust belongs to project_checks_v1 alone, so under another recipe a stored value is an
  // integrity error even if it would decode.
  if (validator_recipe != "project_checks_v1") {
    if (is_null) return std::nullopt;
    return std::unexpected(SessionDbError::integrity("Git-only row contains validation trust"));
  }
  // The length must be known to be present before it is dereferenced. Lengths from 1 up to and
  // including the limit pass, the same upper bound that decode_canonical() applies to the text.
  if (is_null || !is_text || !length || *length < 1 || *length > static_cast<std::int64_t>(kMaxValidationTrustBytes))
    return std::unexpected(SessionDbError::integrity("project validation trust has invalid SQLite representation"));

  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              statements::kForkValidationTrust, run_id,
                              fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  auto text = statement.required_text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto trust = ProjectValidationTrust::decode_canonical(*text);
  if (!trust) return std::unexpected(invalid_stored_trust_error(trust.error()));
  return std::move(*trust);
}

SessionDbError invalid_stored_trust_error(std::string_view message) {
  return SessionDbError::integrity("invalid stored validation trust: " + std::string(message));
}

}  // namespace vorlith_supervisor
