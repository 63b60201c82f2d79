#pragma once
// The project validation plan of a fork: the few checks, fixed when the run
// is created, that its frozen result must pass. Its one canonical text and
// that text's digest are what everything later proves it still holds.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

enum class ProjectValidationRecipe { ProjectChecksV1 };

}  // namespace vorlith_supervisor

template <>
struct vorlith_core::record::EnumNames<vorlith_supervisor::ProjectValidationRecipe> {
  static constexpr std::string_view name = "ProjectValidationRecipe";
  static constexpr std::array<std::pair<std::string_view, vorlith_supervisor::ProjectValidationRecipe>, 1> variants{
      {{"project_checks_v1", vorlith_supervisor::ProjectValidationRecipe::ProjectChecksV1}}};
};

namespace vorlith_supervisor {

// The largest plan text that is read or stored.
inline constexpr std::size_t kMaxValidationPlanBytes = 327680;

struct ValidationCheck {
  std::string id;
  std::string program;
  std::vector<std::string> args;
  std::uint64_t timeout_ms = 0;

  bool operator==(const ValidationCheck&) const = default;

  static const auto& record_description() {
    using R = ValidationCheck;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>("ValidationCheck", rec::UnknownKeys::Reject, rec::field("id", &R::id),
                                           rec::field("program", &R::program), rec::field("args", &R::args),
                                           rec::field("timeout_ms", &R::timeout_ms));
    return d;
  }
};

struct ProjectValidationPlan {
  std::uint32_t schema_version = 0;
  ProjectValidationRecipe recipe = ProjectValidationRecipe::ProjectChecksV1;
  std::string source_base_oid;
  // In execution order.
  std::vector<ValidationCheck> checks;

  bool operator==(const ProjectValidationPlan&) const = default;

  static const auto& record_description() {
    using R = ProjectValidationPlan;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "ProjectValidationPlan", rec::UnknownKeys::Reject, rec::field("schema_version", &R::schema_version),
        rec::field("recipe", &R::recipe), rec::field("source_base_oid", &R::source_base_oid),
        rec::field("checks", &R::checks));
    return d;
  }

  // The message of the first rule the plan breaks; none when it holds all.
  std::optional<std::string> validate() const;
  // The canonical text of a valid plan, or the message of its first broken rule.
  std::expected<std::string, std::string> serialize() const;
  // The plan of a text that is byte for byte its own canonical text.
  static std::expected<ProjectValidationPlan, std::string> decode_canonical(std::string_view text);
};

// The plan digest: the SHA-256 of the canonical text, as 64 lower-case hex
// digits, or the message of the plan's first broken rule. The one way a
// digest to store or compare is made.
std::expected<std::string, std::string> encode_validation_plan(const ProjectValidationPlan& plan);

// A stored plan and the digest stored beside it: the digest's form, the
// bound and the digest of the text as stored are checked before the text
// is read, and the text must be canonical.
std::expected<ProjectValidationPlan, std::string> decode_stored_validation_plan(std::string_view plan_json,
                                                                                std::string_view plan_sha256);

struct ValidationPlanRow {
  std::string plan_json;
  std::string plan_sha256;
  std::optional<std::string> base_oid;
};

// The fork's stored plan text, digest and base commit, inside the caller's
// transaction. A missing row, or a plan or digest that is NULL or not
// text, is the database layer's error.
vorlith_persistence::session_db::DbResult<ValidationPlanRow> load_validation_plan_row(sqlite3* db,
                                                                                      std::string_view run_id,
                                                                                      std::string_view fork_id);

// Integrity "invalid stored validation plan: {message}".
vorlith_persistence::session_db::SessionDbError invalid_stored_plan_error(std::string_view message);

// Shared rule texts of the plan and the trust that carries its digest.
inline constexpr std::string_view kSourceBaseOidMessage =
    "source base OID must be a lowercase 40- or 64-character hex digest";

}  // namespace vorlith_supervisor
