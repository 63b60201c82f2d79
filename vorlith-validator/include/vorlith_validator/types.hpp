#pragma once
// What passes into and through the sandboxed validator: the caller's
// request, what preparation made of it, the deadline preparation works
// under, and how the report of a validation is filled. The plan and the
// report themselves are the flow store's records.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"

namespace vorlith_validator {

using vorlith_supervisor::ProjectValidationPlan;
using vorlith_supervisor::ProjectValidationReport;
using vorlith_supervisor::ValidationCheck;
using vorlith_supervisor::ValidationCheckResult;
using vorlith_supervisor::ValidationCheckStatus;
using vorlith_supervisor::ValidationOutcome;

// The sandbox launcher the host hands the validator.
inline constexpr std::string_view kSandboxLauncher = "/usr/bin/bwrap";

struct NodeDependencyPath {
  std::string source;
  std::string checkout;
  bool operator==(const NodeDependencyPath&) const = default;

  static const auto& record_description() {
    using R = NodeDependencyPath;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>("NodeDependencyPath", rec::UnknownKeys::Reject,
                                           rec::field("source", &R::source), rec::field("checkout", &R::checkout));
    return d;
  }
};

// The caller's description of one validation.
struct ValidatorRequest {
  // The validation checkout; every check runs in it.
  std::string worktree;
  // The user's checkout it was made from; checks can never reach it.
  std::string source;
  // At most 4 each.
  std::vector<std::string> search_roots;
  std::vector<std::string> read_roots;
  // Empty unless `copy_node_modules`.
  std::vector<NodeDependencyPath> node_dependency_layout;
  std::string sandbox_exec = std::string(kSandboxLauncher);
  std::optional<std::string> rustup_home;
  std::optional<std::string> developer_dir;
  std::optional<std::string> cargo_home;
  std::optional<std::string> cargo_cache_source;
  std::optional<std::string> npm_cache;
  std::optional<std::string> pnpm_store;
  std::optional<std::string> corepack_cache_source;
  std::optional<std::string> node_source_root;
  std::optional<std::string> node_worktree_root;
  bool copy_node_modules = false;
};

// What preparation produced from a request; every path canonical.
struct PreparedValidation {
  std::string worktree;
  // The Node workspace root of the checkout when one is given, else the
  // worktree; likewise for the source.
  std::string worktree_root;
  std::string source_root;
  std::vector<std::string> search_roots;
  // The read roots followed by the toolchain roots.
  std::vector<std::string> read_roots;
  std::vector<std::string> cache_roots;
  std::vector<NodeDependencyPath> node_dependency_layout;
  // Made by dependency preparation and removed again at the end.
  std::vector<std::string> created_paths;
  std::string real_home;
  std::string sandbox_exec;
  std::string runtime_dir;
  std::optional<std::string> rustup_home;
  std::optional<std::string> developer_dir;
  std::optional<std::string> cargo_home;
  std::optional<std::string> cargo_cache_source;
  std::optional<std::string> npm_cache;
  std::optional<std::string> pnpm_store;
  // The runtime directory's "corepack", only with a Corepack cache source.
  std::optional<std::string> corepack_home;
  std::optional<std::string> corepack_cache_source;
  bool copy_node_modules = false;

  // What a check driver started apart from the host reads.
  static const auto& record_description() {
    using R = PreparedValidation;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_object_only<R>(
        "PreparedValidation", rec::UnknownKeys::Reject, rec::field("worktree", &R::worktree),
        rec::field("worktree_root", &R::worktree_root), rec::field("source_root", &R::source_root),
        rec::defaulted("search_roots", &R::search_roots), rec::defaulted("read_roots", &R::read_roots),
        rec::defaulted("cache_roots", &R::cache_roots),
        rec::defaulted("node_dependency_layout", &R::node_dependency_layout),
        rec::defaulted("created_paths", &R::created_paths), rec::field("real_home", &R::real_home),
        rec::field("sandbox_exec", &R::sandbox_exec), rec::field("runtime_dir", &R::runtime_dir),
        rec::field("rustup_home", &R::rustup_home), rec::field("developer_dir", &R::developer_dir),
        rec::field("cargo_home", &R::cargo_home), rec::field("cargo_cache_source", &R::cargo_cache_source),
        rec::field("npm_cache", &R::npm_cache), rec::field("pnpm_store", &R::pnpm_store),
        rec::field("corepack_home", &R::corepack_home),
        rec::field("corepack_cache_source", &R::corepack_cache_source),
        rec::defaulted("copy_node_modules", &R::copy_node_modules));
    return d;
  }
};

// Set only by the caller of a validation; read with acquire ordering.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// The cancellation flag and a monotonic deadline that dependency
// preparation checks before every long step.
class PreparationDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // The deadline is now + `budget` (at most 600 s). Fails at once when the
  // flag is already set or the budget is spent.
  static std::expected<PreparationDeadline, std::string> create(CancelFlag cancel, std::chrono::nanoseconds budget);
  std::expected<void, std::string> check() const;
  Clock::time_point deadline() const { return deadline_; }

 private:
  PreparationDeadline(CancelFlag cancel, Clock::time_point deadline)
      : cancel_(std::move(cancel)), deadline_(deadline) {}
  CancelFlag cancel_;
  Clock::time_point deadline_;
};

inline constexpr std::chrono::seconds kMaxPreparationBudget{600};

// `path` with every link followed, which must be a directory (a file):
// "{label} unavailable: {os error}", "{label} is not a directory" ("... is
// not a file").
std::expected<std::string, std::string> canonical_directory(std::string_view path, std::string_view label);
std::expected<std::string, std::string> canonical_file(std::string_view path, std::string_view label);

// infrastructure_error over timed_out over failed over passed.
ValidationOutcome overall_status(std::span<const ValidationCheckResult> results);

// Wall-clock Unix milliseconds: 0 before 1970, saturating at the largest
// signed 64-bit value.
std::int64_t report_clock_ms();

// The report of a validation that began at `started_at_ms`, ends now and
// produced `results` (one per planned check, in order); fails only when
// the plan itself cannot be serialised.
std::expected<ProjectValidationReport, std::string> make_validation_report(const ProjectValidationPlan& plan,
                                                                          std::int64_t started_at_ms,
                                                                          std::vector<ValidationCheckResult> results);

}  // namespace vorlith_validator
