#pragma once
// The project checks of a source checkout: a fixed, small set of build,
// type-check, lint and test commands derived from the committed contents of
// the commit the branches start from (never from the working tree, never
// chosen by the model). The same detection runs again after the user has
// approved the checks, to prove that neither the source nor the plan moved.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_git/repository.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"

namespace vorlith_agent::project_profile {

// The most of a committed package.json that is ever read.
inline constexpr std::size_t kMaxPackageJsonBytes = 262'144;

// The only package scripts that become checks, in this order.
inline constexpr std::string_view kScriptPriority[] = {"check:all", "check", "typecheck", "lint", "test"};

struct DetectedProfile {
  vorlith_supervisor::ProjectValidationPlan plan;
  // The plan encoder's digest of it.
  std::string plan_sha256;
};

// Detects the plan of the checkout `identity` names, at its HEAD commit and
// below its relative cwd. Runs git on the calling thread. Fails with one
// text and writes nothing: errors of reading the commit read "project
// profile detection failed: read committed project profile: {}", errors of
// package.json's content "project profile detection failed: {}"; "project
// validation requires a detected project profile" and "project validation
// profile has no checks" stand alone.
std::expected<DetectedProfile, std::string> detect_project_profile(const vorlith_git::SourceRepository& identity);

// The priority list bound to a package.json root: each next() yields the
// next listed name its "scripts" object has; none at the end, and at once
// without a "scripts" object. The package value must outlive it.
class ScriptPriority {
 public:
  explicit ScriptPriority(const nlohmann::json& package);
  std::optional<std::string_view> next();

 private:
  const nlohmann::json* scripts_ = nullptr;
  std::size_t index_ = 0;
};

ScriptPriority script_priority(const nlohmann::json& package);

}  // namespace vorlith_agent::project_profile
