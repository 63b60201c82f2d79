/*
 * Derives a project's validation plan from the files of one recorded commit, not from the working
 * tree. It first proves that the checkout still matches the recorded repository and commit, then
 * reads the marker files through git, checks the shape of package.json and picks a few cargo or
 * package scripts to run. The finished plan is encoded for its digest. Errors travel as strings,
 * and the first one ends the detection.
 */
#include "vorlith_agent/discovery/project_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/path.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/profile_marker.hpp"

namespace vorlith_agent::project_profile {
namespace {

using vorlith_supervisor::ProjectValidationPlan;
using vorlith_supervisor::ValidationCheck;

// Bounds the whole plan, cargo and script checks together; the order in which they are added
// decides which are left out.
constexpr std::size_t kMaxChecks = 3;

// What the commit holds of the four markers; the package.json bytes when
// it holds one.
struct CommittedProfile {
  bool cargo = false;
  bool pnpm_lock = false;
  bool npm_lock = false;
  std::optional<std::string> package_json;
};

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Resolves a path, with the caller's function turning the system's error text into a message that
// names which path failed.
std::expected<std::string, std::string> canonical(std::string_view path, std::string (*message)(std::string_view)) {
  auto resolved = vorlith_platform::canonical_path(path);
  if (!resolved) return fail(message(resolved.error().message()));
  return std::move(*resolved);
}

std::string invalid_source_checkout(std::string_view os_error) {
  return fmt::format("invalid source checkout: {}", os_error);
}

// Proves that the checkout is still the recorded one, at the recorded
// commit, then reads the markers and package.json from that commit. The
// messages are the bare ones; the caller layers them.
std::expected<CommittedProfile, std::string> read_committed_profile(const vorlith_git::SourceRepository& identity) {
  using vorlith_git::read_git_text;
  // Checked before any git command runs, since the id is later compared with HEAD and names the
  // commit to read.
  if (!vorlith_git::is_object_id(identity.head_oid)) return fail("invalid frozen snapshot object id");
  auto cwd = canonical(identity.source_cwd, &invalid_source_checkout);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  auto root = canonical(identity.repo_root, &vorlith_git::invalid_source_repository_error);
  if (!root) return std::unexpected(std::move(root.error()));
  auto relative = vorlith_git::path_below(*cwd, *root);
  if (!relative) return fail("source cwd is outside repository");
  // The recorded value is text, so the path goes through the same lossy decoding before the
  // comparison; a checkout moved to another subdirectory of the repository stops here.
  if (vorlith_core::utf8::decode_lossy(*relative) != identity.relative_cwd)
    return fail("project source relative cwd changed");

  // Git is asked from the working directory rather than the root, so a nested repository between
  // the two shows up as a different top level.
  auto toplevel_text = read_git_text(*cwd, {"rev-parse", "--show-toplevel"});
  if (!toplevel_text) return std::unexpected(std::move(toplevel_text.error()));
  auto toplevel = canonical(*toplevel_text, &vorlith_git::invalid_source_repository_error);
  if (!toplevel) return std::unexpected(std::move(toplevel.error()));
  auto common_text = read_git_text(*cwd, {"rev-parse", "--git-common-dir"});
  if (!common_text) return std::unexpected(std::move(common_text.error()));
  // Git may print this path relative to the directory it ran in: ".git" from /r becomes /r/.git,
  // while an absolute answer is kept as it is.
  const std::string common_path =
      common_text->starts_with('/') ? *common_text : fmt::format("{}/{}", *cwd, *common_text);
  auto common = canonical(common_path, &vorlith_git::invalid_common_dir_error);
  if (!common) return std::unexpected(std::move(common.error()));
  auto expected_common = canonical(identity.git_common_dir, &vorlith_git::invalid_expected_common_dir_error);
  if (!expected_common) return std::unexpected(std::move(expected_common.error()));
  namespace fs = std::filesystem;
  // Both must match: a directory can keep its path while its .git comes to point at another
  // repository, which only the common directory reveals.
  if (fs::path(*toplevel) != fs::path(*root) || fs::path(*common) != fs::path(*expected_common))
    return fail("project source repository identity changed");
  auto head = read_git_text(*cwd, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(std::move(head.error()));
  if (*head != identity.head_oid) return fail("project source HEAD changed before profile detection");

  // Slots follow the order of kMarkers: 0 Cargo.toml, 1 package.json, 2 the pnpm lock, 3 the npm
  // lock. The fixed indexes below rely on it. An empty slot means the commit lacks that file,
  // whereas a failed read ends the detection.
  std::optional<vorlith_git::CommittedMarker> found[4];
  constexpr std::string_view kMarkers[] = {"Cargo.toml", "package.json", "pnpm-lock.yaml", "package-lock.json"};
  for (std::size_t i = 0; i < std::size(kMarkers); ++i) {
    auto marker = vorlith_git::read_committed_profile_marker(*root, identity, kMarkers[i]);
    if (!marker) return std::unexpected(std::move(marker.error()));
    found[i] = std::move(*marker);
  }
  CommittedProfile profile;
  profile.cargo = found[0].has_value();
  profile.pnpm_lock = found[2].has_value();
  profile.npm_lock = found[3].has_value();
  if (const auto& package = found[1]) {
    // The size is known from the marker, so an oversized file is refused before its content is
    // read. The read has the same bound, and its length must then equal the recorded size, so a
    // cut-off blob is not parsed.
    if (package->size > kMaxPackageJsonBytes)
      return fail(fmt::format("package.json exceeds {} bytes", kMaxPackageJsonBytes));
    auto blob = vorlith_git::run_hardened(*root, {"cat-file", "blob", package->blob_oid}, {0}, kMaxPackageJsonBytes);
    if (!blob) return std::unexpected(std::move(blob.error()));
    if (blob->out.size() != package->size) return fail("project profile package.json size mismatch");
    profile.package_json = std::move(blob->out);
  }
  return profile;
}

// The package's root object, its shape checked whether or not a script
// will be used.
std::expected<nlohmann::json, std::string> parse_package(std::string_view bytes) {
  vorlith_core::json::TextReader reader(bytes);
  nlohmann::json package;
  auto parsed = reader.parse_value(package);
  // Parsing one value is not enough: end() covers whatever follows it in the text.
  if (parsed) parsed = reader.end();
  if (!parsed) return fail(fmt::format("parse {}: {}", "committed package.json", parsed.error().display()));
  if (!package.is_object()) return fail("package.json root must be an object");
  // A package without scripts passes, but a null scripts value is refused, as null is not an
  // object.
  if (auto scripts = package.find("scripts"); scripts != package.end()) {
    if (!scripts->is_object()) return fail("package.json scripts must be an object");
    for (const auto& [name, command] : scripts->items())
      if (!command.is_string()) return fail("package.json scripts must contain only string values");
  }
  return package;
}

// Limits are in milliseconds: five minutes for cargo-test, two for cargo-check, and three for any
// other id, which here means the package scripts.
std::uint64_t timeout_of(std::string_view id) {
  if (id == "cargo-test") return 300'000;
  if (id == "cargo-check") return 120'000;
  return 180'000;
}

ValidationCheck check_of(std::string id, std::string_view program, std::string_view first, std::string_view second) {
  ValidationCheck check;
  // Must come before the next line, which moves the id away.
  check.timeout_ms = timeout_of(id);
  check.id = std::move(id);
  check.program = std::string(program);
  check.args = {std::string(first), std::string(second)};
  return check;
}

}  // namespace

// Keeps a pointer into the caller's JSON, so the package must outlive this object and its scripts
// must stay unchanged. Without a scripts object the pointer is not set and next() yields nothing.
ScriptPriority::ScriptPriority(const nlohmann::json& package) {
  if (!package.is_object()) return;
  if (auto scripts = package.find("scripts"); scripts != package.end() && scripts->is_object()) scripts_ = &*scripts;
}

std::optional<std::string_view> ScriptPriority::next() {
  if (scripts_ == nullptr) return std::nullopt;
  while (index_ < std::size(kScriptPriority)) {
    // The index advances whether or not the package has the script, so a later call resumes after
    // the last name tried and no table position is offered twice.
    auto name = kScriptPriority[index_++];
    if (scripts_->contains(name)) return name;
  }
  return std::nullopt;
}

ScriptPriority script_priority(const nlohmann::json& package) { return ScriptPriority(package); }

std::expected<DetectedProfile, std::string> detect_project_profile(const vorlith_git::SourceRepository& identity) {
  auto committed = read_committed_profile(identity);
  if (!committed)
    return fail(fmt::format("project profile detection failed: read committed project profile: {}", committed.error()));
  std::optional<nlohmann::json> package;
  if (committed->package_json) {
    auto parsed = parse_package(*committed->package_json);
    if (!parsed) return fail(fmt::format("project profile detection failed: {}", parsed.error()));
    package = std::move(*parsed);
  }
  if (!committed->cargo && !package) return fail("project validation requires a detected project profile");

  std::vector<ValidationCheck> checks;
  if (committed->cargo) checks.push_back(check_of("cargo-check", "cargo", "check", "--workspace"));
  // One lock file names the package manager; with both, or neither, the
  // scripts are not run at all.
  if (package && committed->pnpm_lock != committed->npm_lock) {
    // Exactly one lock file is present in this branch, so testing for pnpm's settles the choice.
    const std::string_view manager = committed->pnpm_lock ? "pnpm" : "npm";
    auto names = script_priority(*package);
    while (checks.size() < kMaxChecks) {
      auto name = names.next();
      if (!name) break;
      std::string id = fmt::format("{}-{}", manager, *name);
      // Colons become dashes in the id only, starting after the manager's prefix. For pnpm and a
      // script called test:unit, replacement starts at index 5 and gives pnpm-test-unit, while the
      // command still runs test:unit.
      std::replace(id.begin() + static_cast<std::ptrdiff_t>(manager.size()) + 1, id.end(), ':', '-');
      checks.push_back(check_of(std::move(id), manager, "run", *name));
    }
  }
  // Runs last, so scripts take precedence over it: cargo-check and two scripts fill the plan,
  // while with one script cargo-test becomes the third check.
  if (committed->cargo && checks.size() < kMaxChecks)
    checks.push_back(check_of("cargo-test", "cargo", "test", "--workspace"));
  // Reached by a package without Cargo.toml when its lock files do not settle the manager, or when
  // it has none of the listed scripts.
  if (checks.empty()) return fail("project validation profile has no checks");

  DetectedProfile detected;
  detected.plan.schema_version = 1;
  detected.plan.recipe = vorlith_supervisor::ProjectValidationRecipe::ProjectChecksV1;
  detected.plan.source_base_oid = identity.head_oid;
  detected.plan.checks = std::move(checks);
  // The digest is taken from the plan as it stands, so every field must be set before this call.
  auto sha256 = vorlith_supervisor::encode_validation_plan(detected.plan);
  if (!sha256) return fail(std::move(sha256.error()));
  detected.plan_sha256 = std::move(*sha256);
  return detected;
}

}  // namespace vorlith_agent::project_profile
