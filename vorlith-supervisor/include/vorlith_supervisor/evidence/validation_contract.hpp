#pragma once
// The fork validation contract: a fork's recipe, stored plan, report and
// trust must fit together and still fit the fork's current identity before
// anything acts on its validation. Read only, inside the caller's
// transaction, repeated by every caller rather than cached.
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_trust.hpp"

namespace vorlith_supervisor {

// `git_integrity` or `git_integrity_no_empty_diff`: validated by the Git
// check alone.
bool is_git_only_recipe(std::string_view recipe);

// A project fork's frozen plan and the digest stored beside it.
struct ValidationContract {
  ProjectValidationPlan plan;
  std::string plan_sha256;
};

// None for a Git-only fork (which must carry no plan, digest or report);
// the verified plan and digest for a project fork; integrity errors for a
// row that does not fit its recipe, or for an unknown recipe.
vorlith_persistence::session_db::DbResult<std::optional<ValidationContract>> load_validation_contract(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, std::string_view validator_recipe);

// None for a Git-only fork without a trust; a project fork's trust when it
// names the run's workspace and the fork's source checkout, Git directory,
// base commit and plan digest; else integrity errors.
vorlith_persistence::session_db::DbResult<std::optional<ProjectValidationTrust>> check_validation_trust_identity(
    sqlite3* db, std::string_view run_id, std::string_view fork_id, std::string_view validator_recipe);

// The whole contract of the fork under its stored recipe.
vorlith_persistence::session_db::DbResult<void> load_validator_recipe(sqlite3* db, std::string_view run_id,
                                                                      std::string_view fork_id);

}  // namespace vorlith_supervisor
