/*
 * Checks that the validation data stored with a fork is well formed and consistent before others
 * rely on it. Loading a contract goes from cheap to costly: the shape of the columns is read
 * first, the recipe decides which shape is allowed, and only then are the plan and digest fetched
 * and decoded. The trust check compares a stored trust record with the fork's own source columns.
 * An empty optional is a valid answer, meaning a Git-only recipe or no trust record, whereas
 * contradictory data is an integrity error.
 */
#include "vorlith_supervisor/evidence/validation_contract.hpp"

#include <cstdint>

#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

namespace {

SessionDbError integrity(const char* message) { return SessionDbError::integrity(message); }

// What the contract needs to know of the stored columns before any of
// their texts is fetched.
struct ContractShape {
  bool plan_null = false;
  bool plan_text = false;
  // Empty stands for a missing plan; the loader tests this rather than plan_null for project
  // recipes.
  std::optional<std::int64_t> plan_length;
  bool digest_null = false;
  bool digest_text = false;
  std::optional<std::int64_t> digest_length;
  bool has_report = false;
  bool base_null = false;
  std::optional<std::int64_t> base_length;
  bool base_text = false;
};

// The column numbers below must stay in step with the select list of kForkPlanRepresentation. A
// fork that does not exist gives the no-row error.
DbResult<ContractShape> read_shape(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(
          statement, db,
          statements::kForkPlanRepresentation,
          run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  ContractShape shape{columns.expect<bool>(0, "plan is null"),
                      columns.expect<bool>(1, "plan is text"),
                      columns.expect<std::optional<std::int64_t>>(2, "plan length"),
                      columns.expect<bool>(3, "digest is null"),
                      columns.expect<bool>(4, "digest is text"),
                      columns.expect<std::optional<std::int64_t>>(5, "digest length"),
                      columns.expect<bool>(6, "has report"),
                      columns.expect<bool>(7, "base is null"),
                      columns.expect<std::optional<std::int64_t>>(8, "base length"),
                      columns.expect<bool>(9, "base is text")};
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));
  return shape;
}

}  // namespace

// Recipes named here must carry no plan, digest or report. Adding a name changes which stored rows
// load_validation_contract accepts.
bool is_git_only_recipe(std::string_view recipe) {
  return recipe == "git_integrity" || recipe == "git_integrity_no_empty_diff";
}

// Returns an empty optional for a Git-only fork and a decoded plan with its digest for
// project_checks_v1. Another recipe is an error, so a row with an unknown recipe cannot pass as
// Git-only.
DbResult<std::optional<ValidationContract>> load_validation_contract(sqlite3* db, std::string_view run_id,
                                                                     std::string_view fork_id,
                                                                     std::string_view validator_recipe) {
  auto shape = read_shape(db, run_id, fork_id);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const auto& s = *shape;
  if (is_git_only_recipe(validator_recipe)) {
    // The base OID is not looked at for these recipes; a stored base does not make the row
    // invalid.
    if (s.plan_null && s.digest_null && !s.has_report) return std::nullopt;
    return std::unexpected(integrity("Git-only validation row contains project validation data"));
  }
  if (validator_recipe != "project_checks_v1")
    return std::unexpected(
        SessionDbError::integrity("unknown stored validator recipe: " + std::string(validator_recipe)));

  if (!s.plan_length) return std::unexpected(integrity("project validation plan is missing"));
  // Bounding the length here keeps an oversized plan from being read into memory. A plan of
  // exactly kMaxValidationPlanBytes is accepted, and an empty text also passes, leaving its
  // refusal to the decoder.
  if (!s.plan_text || *s.plan_length < 0 || *s.plan_length > static_cast<std::int64_t>(kMaxValidationPlanBytes))
    return std::unexpected(integrity("stored validation plan exceeds its size bound"));
  // 64 is the length of a SHA-256 in hexadecimal. An empty digest_length compares unequal to 64
  // and so is refused as well.
  if (s.digest_null || !s.digest_text || s.digest_length != 64)
    return std::unexpected(integrity("stored validation plan SHA-256 has an invalid representation"));
  // A null base is allowed. When present it must be text of 40 or 64 characters, the hexadecimal
  // lengths of Git's SHA-1 and SHA-256 object ids.
  if (!s.base_null && (!s.base_text || (s.base_length != 40 && s.base_length != 64)))
    return std::unexpected(integrity("stored validation base OID has an invalid representation"));

  auto row = load_validation_plan_row(db, run_id, fork_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto plan = decode_stored_validation_plan(row->plan_json, row->plan_sha256);
  if (!plan) return std::unexpected(invalid_stored_plan_error(plan.error()));
  // Compared only when the row has a base, so a fork whose base is still null is accepted with the
  // plan's own source base.
  if (row->base_oid && *row->base_oid != plan->source_base_oid)
    return std::unexpected(integrity("stored validation base OID does not match its frozen plan"));
  return ValidationContract{std::move(*plan), std::move(row->plan_sha256)};
}

// A fork without a trust record gives an empty optional and no comparison is made. With one, the
// five stored source columns must agree with it, and the record is returned to the caller.
DbResult<std::optional<ProjectValidationTrust>> check_validation_trust_identity(sqlite3* db, std::string_view run_id,
                                                                                std::string_view fork_id,
                                                                                std::string_view validator_recipe) {
  auto trust = load_validation_trust(db, run_id, fork_id, validator_recipe);
  if (!trust) return std::unexpected(std::move(trust.error()));
  if (!*trust) return std::nullopt;

  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, statements::kForkValidationSource, run_id, fork_id); !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  Row columns(statement);
  auto workspace_id = columns.expect<std::string>(0, "workspace_id");
  auto source_cwd = columns.expect<std::string>(1, "source_cwd");
  auto git_common_dir = columns.expect<std::optional<std::string>>(2, "git_common_dir");
  auto base_oid = columns.expect<std::optional<std::string>>(3, "base_oid");
  auto plan_sha256 = columns.expect<std::optional<std::string>>(4, "validation_plan_sha256");
  if (auto error = columns.take_error()) return std::unexpected(std::move(*error));

  const auto& t = **trust;
  // The optional columns take part in the comparison as they are: a null column does not equal a
  // value in the trust record, so a missing base or digest is a mismatch and not a skipped test.
  if (workspace_id != t.workspace_id || source_cwd != t.source_cwd || git_common_dir != t.git_common_dir ||
      base_oid != t.source_base_oid || plan_sha256 != t.validation_plan_sha256)
    return std::unexpected(integrity("stored validation trust identity mismatch"));
  return std::move(*trust);
}

// Reads the recipe from the fork row and runs the contract and trust checks with it. The caller
// receives neither the recipe nor the contract, only success or the first error.
DbResult<void> load_validator_recipe(sqlite3* db, std::string_view run_id, std::string_view fork_id) {
  Statement statement;
  if (auto ok = prepare_cached_bound(statement, db, "SELECT validator_recipe FROM ensemble_forks WHERE run_id=?1 AND id=?2",
                              run_id, fork_id);
      !ok)
    return std::unexpected(ok.error());
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error());
  auto recipe = statement.required_text(0);
  if (!recipe) return std::unexpected(std::move(recipe.error()));
  // The contract comes first, so a row that fails both checks reports the contract error.
  if (auto contract = load_validation_contract(db, run_id, fork_id, *recipe); !contract)
    return std::unexpected(std::move(contract.error()));
  if (auto trust = check_validation_trust_identity(db, run_id, fork_id, *recipe); !trust)
    return std::unexpected(std::move(trust.error()));
  return {};
}

}  // namespace vorlith_supervisor
