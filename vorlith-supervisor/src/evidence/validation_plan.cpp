/*
 * Checks a validation plan against fixed bounds, writes it as one canonical JSON text and names
 * that text by its SHA-256. Writing and reading meet in serialize, which validates before it
 * writes: decoding parses a text, serializes the result again and demands the same bytes. A stored
 * plan must match its stored digest first and then passes through that same decoding. The row
 * loader fetches the columns without judging them, so its caller still has to decode what it
 * returns.
 */
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/statements.hpp"

#include <algorithm>
#include <set>

#include "hex_rules.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

constexpr std::size_t kMaxChecks = 3;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxArgBytes = 2048;
constexpr std::size_t kMaxArgsBytes = 16384;
// Both ends are allowed: 1000 and 300000 pass, 999 and 300001 do not.
constexpr std::uint64_t kMinTimeoutMs = 1000;
constexpr std::uint64_t kMaxTimeoutMs = 300000;

// The ranges are spelled out in ASCII, so the locale has no say. Upper case is refused here,
// though program names may use it.
bool is_check_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A bare program name: it can never name a directory or step out of one.
bool is_program(std::string_view program) {
  // The character test below lets dots through, so "." and ".." have to be refused by name. A
  // slash fails that test.
  if (program.empty() || program.size() > 64 || program == "." || program == "..") return false;
  return std::all_of(program.begin(), program.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Sizes are counted in bytes, without separators: eight arguments of 2048 bytes make exactly 16384
// and pass, one byte more fails. The caller caps the number of arguments first, so the sum stays
// small. A NUL is refused because it would end the argument early as a C string.
bool args_within_bounds(const std::vector<std::string>& args) {
  std::size_t total = 0;
  for (const auto& arg : args) {
    if (arg.size() > kMaxArgBytes || arg.find('\0') != std::string::npos) return false;
    total += arg.size();
  }
  return total <= kMaxArgsBytes;
}

std::string exceeds(std::size_t limit) { return "validation plan JSON exceeds " + std::to_string(limit) + " bytes"; }

}  // namespace

// Returns the first failure found; nullopt means the plan is valid. The id is tested before the
// other fields, so the messages further down can quote it.
std::optional<std::string> ProjectValidationPlan::validate() const {
  if (schema_version != 1)
    return "unsupported project validation plan schema version: " + std::to_string(schema_version);
  if (!is_lower_oid(source_base_oid)) return std::string(kSourceBaseOidMessage);
  if (checks.empty() || checks.size() > kMaxChecks)
    return "project validation plan must contain 1..=" + std::to_string(kMaxChecks) + " checks";
  // Holds views into the ids, not copies, which works because checks does not change during the
  // loop.
  std::set<std::string_view> seen;
  for (const auto& check : checks) {
    if (!is_check_id(check.id)) return "invalid validation check id: " + check.id;
    if (!is_program(check.program)) return "invalid validation program: " + check.program;
    if (check.args.size() > kMaxArgs) return "validation check " + check.id + " has too many arguments";
    if (!args_within_bounds(check.args)) return "validation check " + check.id + " argument bounds violated";
    if (check.timeout_ms < kMinTimeoutMs || check.timeout_ms > kMaxTimeoutMs)
      return "validation check " + check.id + " timeout must be " + std::to_string(kMinTimeoutMs) +
             "..=" + std::to_string(kMaxTimeoutMs) + " ms";
    if (!seen.insert(check.id).second) return "duplicate validation check id: " + check.id;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> ProjectValidationPlan::serialize() const {
  if (auto failure = validate()) return std::unexpected(std::move(*failure));
  return vorlith_core::record::to_text(*this);
}

std::expected<ProjectValidationPlan, std::string> ProjectValidationPlan::decode_canonical(std::string_view text) {
  if (text.size() > kMaxValidationPlanBytes) return std::unexpected(exceeds(kMaxValidationPlanBytes));
  auto plan = vorlith_core::record::from_text<ProjectValidationPlan>(text);
  if (!plan) return std::unexpected("parse validation plan: " + plan.error().display());
  auto canonical = plan->serialize();
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // Two texts that parse to the same plan would have different digests. Accepting just the
  // serializer's own form leaves one text, and so one digest, for a plan.
  if (*canonical != text) return std::unexpected(std::string("validation plan JSON is not canonical"));
  return std::move(*plan);
}

// Returns the digest of the canonical text, not the text itself. An invalid plan gets no digest.
std::expected<std::string, std::string> encode_validation_plan(const ProjectValidationPlan& plan) {
  auto canonical = plan.serialize();
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return vorlith_core::sha256_hex(*canonical);
}

std::expected<ProjectValidationPlan, std::string> decode_stored_validation_plan(std::string_view plan_json,
                                                                                std::string_view plan_sha256) {
  if (!is_lower_sha256(plan_sha256))
    return std::unexpected(std::string("validation plan SHA-256 must be 64 lowercase hex characters"));
  // The size is tested before hashing and parsing, so an oversized text costs neither.
  if (plan_json.size() > kMaxValidationPlanBytes) return std::unexpected(exceeds(kMaxValidationPlanBytes));
  if (vorlith_core::sha256_hex(plan_json) != plan_sha256)
    return std::unexpected(std::string("validation plan SHA-256 mismatch"));
  return ProjectValidationPlan::decode_canonical(plan_json);
}

// A missing row is an error here, not an empty result. The plan and its digest must be present,
// while the third column may be NULL.
DbResult<ValidationPlanRow> load_validation_plan_row(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db,
                              statements::kForkValidationPlan,
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  auto plan = statement.required_text(0);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto sha256 = statement.required_text(1);
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  auto base = statement.optional_text(2);
  if (!base) return std::unexpected(std::move(base.error()));
  return ValidationPlanRow{std::move(*plan), std::move(*sha256), std::move(*base)};
}

SessionDbError invalid_stored_plan_error(std::string_view message) {
  return SessionDbError::integrity("invalid stored validation plan: " + std::string(message));
}

}  // namespace vorlith_supervisor
