/*
 * Runs the checks of a frozen validation plan one after another in a sandbox and builds a report
 * that is checked against the plan. run_frozen_plan starts the budget clock, then has prepare
 * resolve the request's paths, refuse overlapping ones and set up a private runtime directory. The
 * resulting PreparedValidation is shared by the checks and released after the last one, before the
 * report is made. A failed preparation does not end the run: it is reported as the result of the
 * first check, and the later checks are skipped.
 */
#include "vorlith_validator/validator.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/io.hpp"
#include "platform/random.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_validator/check_execution.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/seams.hpp"

namespace vorlith_validator {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using vorlith_git::paths_overlap;

// Applies to search roots and read roots separately. The rustup home and the developer tools count
// as read roots: with three read roots given, a rustup home makes four and a developer directory
// is then refused.
inline constexpr std::size_t kMaxRootsOfEachKind = 4;

bool within(std::string_view path, std::string_view root) { return vorlith_git::path_below(path, root).has_value(); }

std::string os_error(int code) {
  return vorlith_platform::describe_os_error(std::error_code(code, std::generic_category()));
}

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The validation's budget clock: what is left of it, never below zero.
struct Budget {
  // Taken from the steady clock, so a change of the system time neither stretches nor shortens the
  // budget.
  Clock::time_point start;
  std::chrono::nanoseconds total;
  std::chrono::nanoseconds remaining() const {
    const auto spent = Clock::now() - start;
    // Compared before subtracting: with a total of 10 s and 12 s spent this gives zero, not minus
    // 2 s.
    return spent >= total ? std::chrono::nanoseconds::zero() : total - spent;
  }
};

// Three outcomes: an error for a path that was given but could not be resolved, an empty optional
// for one not configured, and otherwise the resolved path.
std::expected<std::optional<std::string>, std::string> optional_directory(const std::optional<std::string>& path,
                                                                          std::string_view label) {
  if (!path) return std::optional<std::string>{};
  auto canonical = canonical_directory(*path, label);
  if (!canonical) return std::unexpected(canonical.error());
  return std::optional<std::string>(std::move(*canonical));
}

std::string system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// A new "vorlith-validation-XXXXXX" below the system temporary directory;
// an existing name is never taken over.
std::expected<std::string, std::string> create_runtime_dir() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const auto parent = system_temp_dir();
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (auto filled = vorlith_platform::fill_random(random); !filled)
      return std::unexpected(vorlith_platform::describe_os_error(filled.error()));
    std::string name = "vorlith-validation-";
    // Each byte picks one of 62 characters: 200 % 62 is 14, which gives 'o'. The slight bias
    // towards the first eight letters does no harm, because mkdir, not the name, guarantees that
    // the directory is new.
    for (const auto byte : random) name += alphabet[byte % alphabet.size()];
    const auto path = (fs::path(parent) / name).string();
    // mkdir makes the directory or fails in one step, so there is no gap between testing a name
    // and taking it. Mode 0700 keeps other accounts out.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a name collision is worth another try. Any other error, such as a missing parent, would
    // repeat and is returned at once; 64 collisions in a row end in EEXIST.
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

// Keeps the first failure in front and appends the cleanup failure, as in "setup failed; cleanup
// failed", so neither is lost.
std::string with_release_failure(std::string message, const std::expected<void, std::string>& released) {
  if (!released) message += "; " + released.error();
  return message;
}

// Resolves and compares the configured paths first and makes the runtime directory only when they
// have passed, so the earlier returns have no such directory to remove. Later steps rely on the
// resolved copies in prepared, not on the strings in the request.
std::expected<PreparedValidation, std::string> prepare(const ValidatorRequest& request, const CancelFlag& cancel,
                                                       const Budget& budget) {
  if (cancel && cancel->load(std::memory_order_acquire)) return fail("validation cancelled before preparation");
  if (budget.total <= std::chrono::nanoseconds::zero()) return fail("validation timeout reached before preparation");
  // Preparation gets the smaller of the remaining budget and its own cap. The deadline is
  // cooperative: it takes effect where check() is called or where a helper is handed it, which is
  // why the loops below call it on each pass.
  auto deadline = PreparationDeadline::create(cancel, std::min<std::chrono::nanoseconds>(
                                                          budget.remaining(), kMaxPreparationBudget));
  if (!deadline) return std::unexpected(deadline.error());
  if (auto checked = deadline->check(); !checked) return std::unexpected(checked.error());

  PreparedValidation prepared;
  auto worktree = canonical_directory(request.worktree, "worktree");
  if (!worktree) return std::unexpected(worktree.error());
  auto source = canonical_directory(request.source, "source");
  if (!source) return std::unexpected(source.error());
  prepared.worktree = *worktree;

  // With neither Node root given, each working directory is its own root. One without the other is
  // refused, since the two checkouts could not be matched.
  if (!request.node_source_root && !request.node_worktree_root) {
    prepared.worktree_root = *worktree;
    prepared.source_root = *source;
  } else if (!request.node_source_root || !request.node_worktree_root) {
    return fail("incomplete Node workspace root configuration");
  } else {
    auto worktree_root = canonical_directory(*request.node_worktree_root, "Node workspace worktree root");
    if (!worktree_root) return std::unexpected(worktree_root.error());
    auto source_root = canonical_directory(*request.node_source_root, "Node workspace source root");
    if (!source_root) return std::unexpected(source_root.error());
    const auto worktree_below = vorlith_git::path_below(*worktree, *worktree_root);
    if (!worktree_below) return fail("validation cwd is outside Node workspace root");
    const auto source_below = vorlith_git::path_below(*source, *source_root);
    if (!source_below) return fail("source cwd is outside Node workspace root");
    // Both working directories must sit at the same place below their roots: /w/packages/app below
    // /w matches /s/packages/app below /s, but not /s/packages/lib. Comparing as paths ignores
    // doubled separators.
    if (fs::path(*worktree_below) != fs::path(*source_below)) return fail("validation and source workspace cwd do not match");
    prepared.worktree_root = std::move(*worktree_root);
    prepared.source_root = std::move(*source_root);
  }
  // Tested in both directions, because either checkout could be nested in the other.
  if (within(prepared.worktree_root, prepared.source_root) || within(prepared.source_root, prepared.worktree_root))
    return fail("worktree and source checkout must be separate roots");

  prepared.copy_node_modules = request.copy_node_modules;
  if (request.copy_node_modules) {
    auto layout = prepare_node_modules(prepared.source_root, prepared.worktree_root, *deadline);
    if (!layout) return std::unexpected(layout.error());
    // No dependency directories is acceptable only for a project that needs no packages; otherwise
    // the checks would fail later for a reason that is harder to see.
    if (layout->empty() && !node_project_needs_no_packages(prepared.worktree_root, prepared.worktree))
      return fail("offline Node dependencies unavailable; install source dependencies first");
    const auto& expected = request.node_dependency_layout;
    // The layout found now must equal the one in the request, entry by entry and in the same
    // order. The size test must come first: std::equal reads as many expected entries as the
    // layout has, and would run past the end of a shorter list.
    const bool same = layout->size() == expected.size() &&
                      std::equal(layout->begin(), layout->end(), expected.begin(), [](const auto& a, const auto& b) {
                        return fs::path(a.source) == fs::path(b.source) && fs::path(a.checkout) == fs::path(b.checkout);
                      });
    if (!same) return fail("Node workspace dependency layout changed before validation");
    prepared.node_dependency_layout = std::move(*layout);
  }

  // Counts are refused before any of these roots is looked up on disk.
  if (request.search_roots.size() > kMaxRootsOfEachKind || request.read_roots.size() > kMaxRootsOfEachKind)
    return fail(fmt::format("at most {} roots of each kind are supported", kMaxRootsOfEachKind));
  for (const auto& root : request.search_roots) {
    auto canonical = canonical_directory(root, "search");
    if (!canonical) return std::unexpected(canonical.error());
    prepared.search_roots.push_back(std::move(*canonical));
  }
  // A colon separates entries in lists such as PATH, so a root named /a:b would read as two. The
  // resolved paths are tested, since a link can lead to a name with a colon.
  if (std::any_of(prepared.search_roots.begin(), prepared.search_roots.end(),
                  [](const auto& root) { return root.find(':') != std::string::npos; }))
    return fail("search paths must not contain ':'");
  for (const auto& root : request.read_roots) {
    auto canonical = canonical_directory(root, "read");
    if (!canonical) return std::unexpected(canonical.error());
    prepared.read_roots.push_back(std::move(*canonical));
  }
  const auto combined_limit = fmt::format("at most {} combined read/toolchain roots are supported", kMaxRootsOfEachKind);
  auto rustup_home = optional_directory(request.rustup_home, "rustup home");
  if (!rustup_home) return std::unexpected(rustup_home.error());
  if (*rustup_home) {
    // The limit is tested again before appending, because the earlier count covered only the roots
    // listed in the request.
    if (prepared.read_roots.size() >= kMaxRootsOfEachKind) return fail(combined_limit);
    prepared.read_roots.push_back(**rustup_home);
    prepared.rustup_home = std::move(*rustup_home);
  }
  auto developer_dir = optional_directory(request.developer_dir, "developer tools");
  if (!developer_dir) return std::unexpected(developer_dir.error());
  if (*developer_dir) {
    if (prepared.read_roots.size() >= kMaxRootsOfEachKind) return fail(combined_limit);
    const fs::path dir(**developer_dir);
    // For a directory inside an application bundle the read root is widened by one level:
    // /X.app/Contents/Developer makes /X.app/Contents readable, while developer_dir keeps the full
    // path. Any other directory is added as it is.
    const bool in_bundle = dir.filename() == "Developer" && dir.parent_path().filename() == "Contents";
    prepared.read_roots.push_back(in_bundle ? dir.parent_path().string() : dir.string());
    prepared.developer_dir = std::move(*developer_dir);
  }

  // Pairs a request field with the prepared field it fills. Because kept is a reference, the loop
  // writes straight into prepared even though its binding is const.
  struct Optional {
    const std::optional<std::string>& given;
    std::optional<std::string>& kept;
    std::string_view label;
  };
  for (const auto& [given, kept, label] : {Optional{request.cargo_home, prepared.cargo_home, "Cargo home"},
                                          Optional{request.cargo_cache_source, prepared.cargo_cache_source,
                                                   "Cargo cache source"},
                                          Optional{request.npm_cache, prepared.npm_cache, "npm cache"},
                                          Optional{request.pnpm_store, prepared.pnpm_store, "pnpm store"},
                                          Optional{request.corepack_cache_source, prepared.corepack_cache_source,
                                                   "Corepack cache source"}}) {
    auto canonical = optional_directory(given, label);
    if (!canonical) return std::unexpected(canonical.error());
    kept = std::move(*canonical);
  }
  // Only these three are handled as writable roots in the checks below. The Cargo and Corepack
  // cache sources stay out of the list.
  for (const auto* cache : {&prepared.cargo_home, &prepared.npm_cache, &prepared.pnpm_store})
    if (*cache) prepared.cache_roots.push_back(**cache);

  auto real_home = real_account_home();
  if (!real_home) return std::unexpected(real_home.error());
  prepared.real_home = *real_home;
  // Built as text without being resolved, so an account that has no such directory does not fail
  // here.
  const auto real_vorlith = (fs::path(*real_home) / ".vorlith").string();

  if (prepared.cargo_cache_source) {
    auto real_cargo = canonical_directory((fs::path(*real_home) / ".cargo").string(), "real Cargo cache");
    if (!real_cargo) return std::unexpected(real_cargo.error());
    // Both sides have gone through canonical_directory, so they are compared in the same form.
    if (fs::path(*prepared.cargo_cache_source) != fs::path(*real_cargo))
      return fail("Cargo cache source must be the real account Cargo home");
  }
  if (prepared.corepack_cache_source) {
    bool standard = false;
    for (const char* below : {".cache/node/corepack", "Library/Caches/node/corepack"}) {
      auto candidate = canonical_directory((fs::path(*real_home) / below).string(), "Corepack cache");
      // A standard location that cannot be resolved is passed over, not reported, as an account
      // need not have both. One match is enough.
      if (candidate && fs::path(*candidate) == fs::path(*prepared.corepack_cache_source)) standard = true;
    }
    if (!standard) return fail("Corepack cache source must be a standard real-account cache");
  }
  // Only one direction is refused: a worktree at /home/u/project is fine, while one at /home,
  // which holds the account's home, is not.
  if (within(*real_home, prepared.worktree_root)) return fail("worktree may not contain real HOME");
  if (paths_overlap(prepared.worktree_root, real_vorlith)) return fail("worktree overlaps real ~/.vorlith");

  // Gathered only after the rustup, developer and cache roots have been added, so the checks below
  // see them too.
  std::vector<std::string> configured = prepared.search_roots;
  configured.insert(configured.end(), prepared.read_roots.begin(), prepared.read_roots.end());
  configured.insert(configured.end(), prepared.cache_roots.begin(), prepared.cache_roots.end());
  for (const auto& root : configured) {
    if (auto checked = deadline->check(); !checked) return std::unexpected(checked.error());
    if (within(*real_home, root)) return fail(fmt::format("configured root may not contain real HOME: {}", root));
    if (paths_overlap(root, real_vorlith)) return fail(fmt::format("configured root overlaps real ~/.vorlith: {}", root));
  }
  const auto& caches = prepared.cache_roots;
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (auto checked = deadline->check(); !checked) return std::unexpected(checked.error());
    // Starting at i + 1 compares each pair once: three caches need three comparisons. Each cache
    // is then held against the search and read roots, so that no check can write to a place tools
    // are run or read from. Search and read roots may overlap one another.
    for (std::size_t j = i + 1; j < caches.size(); ++j)
      if (paths_overlap(caches[i], caches[j])) return fail("writable role roots must be pairwise separate");
    for (const auto* executable : {&prepared.search_roots, &prepared.read_roots})
      for (const auto& root : *executable)
        if (paths_overlap(caches[i], root)) return fail("writable role root overlaps executable/read root");
  }
  auto guarded = configured;
  // Joins only for this last comparison.
  if (prepared.corepack_cache_source) guarded.push_back(*prepared.corepack_cache_source);
  for (const auto& root : guarded) {
    if (auto checked = deadline->check(); !checked) return std::unexpected(checked.error());
    if (paths_overlap(root, prepared.worktree_root) || paths_overlap(root, prepared.source_root))
      return fail(fmt::format("configured root overlaps protected/runtime path: {}", root));
  }
  // Resolved before the runtime directory is made, so that a missing executable leaves nothing to
  // clean up.
  auto sandbox_exec = canonical_file(request.sandbox_exec, "sandbox-exec");
  if (!sandbox_exec) return std::unexpected(sandbox_exec.error());
  prepared.sandbox_exec = std::move(*sandbox_exec);

  // From here on the runtime directory is on disk and every failure
  // removes it again.
  auto created = create_runtime_dir();
  if (!created) return std::unexpected(created.error());
  auto runtime = canonical_directory(*created, "runtime");
  if (!runtime) {
    // No resolved path exists here, so the cleanup works on the path as it was created.
    return fail(with_release_failure(fmt::format("runtime canonicalization failed: {}", runtime.error()),
                                     quarantine_runtime_dir(*created)));
  }
  prepared.runtime_dir = std::move(*runtime);
  for (const char* sub : {"home", "tmp", "build", "corepack"}) {
    if (auto checked = deadline->check(); !checked)
      return fail(with_release_failure(checked.error(), quarantine_runtime_dir(prepared.runtime_dir)));
    const auto path = (fs::path(prepared.runtime_dir) / sub).string();
    // The umask narrows 0777, and the parent's 0700 already keeps other accounts from reaching
    // these directories.
    if (::mkdir(path.c_str(), 0777) != 0) {
      // The message is built before the cleanup runs, since the cleanup's own system calls could
      // overwrite errno.
      const auto message = fmt::format("runtime setup failed: {}", os_error(errno));
      return fail(with_release_failure(message, quarantine_runtime_dir(prepared.runtime_dir)));
    }
  }
  // The corepack directory is made in every case, but it is named as Corepack's home only when
  // there is a cache source.
  if (prepared.corepack_cache_source) prepared.corepack_home = (fs::path(prepared.runtime_dir) / "corepack").string();
  // From here on cleanup takes the whole prepared value, by the same call run_frozen_plan makes
  // after the checks, because linking may have stopped part-way.
  if (auto linked = link_dependency_caches(prepared, *deadline); !linked) {
    return fail(with_release_failure(fmt::format("dependency preparation failed: {}", linked.error()),
                                     release_prepared_validation(prepared)));
  }
  test_seams::reached(test_seams::Point::DependenciesProvided, prepared.runtime_dir);
  return prepared;
}

// A result made without running the check.
ValidationCheckResult unrun_result(const ValidationCheck& check, ValidationCheckStatus status, std::string message) {
  // The message travels in stderr_tail, the field a check that ran uses for its output, so readers
  // of the report find the reason in the same place.
  ValidationCheckResult result;
  result.check_id = check.id;
  result.status = status;
  result.stderr_tail = std::move(message);
  return result;
}

}  // namespace

// Returns an error only when no valid report can be made: a broken plan, one that cannot be
// encoded, or a report that does not fit it. Cancellation, timeouts and failed preparation come
// back as check results in a report.
std::expected<ProjectValidationReport, std::string> run_frozen_plan(const ProjectValidationPlan& plan,
                                                                    const ValidatorRequest& request,
                                                                    const CancelFlag& cancel,
                                                                    std::chrono::nanoseconds budget) {
  // validate() returns a description of the problem, so a value here means that the plan is
  // broken.
  if (auto broken = plan.validate()) return fail(fmt::format("invalid frozen plan: {}", *broken));
  const auto started_at_ms = report_clock_ms();
  // Only the success of the encoding matters here; the digest itself is not used.
  if (auto digest = vorlith_supervisor::encode_validation_plan(plan); !digest) return std::unexpected(digest.error());
  // The clock starts before prepare, so preparation spends the same budget as the checks. A budget
  // of -5 s is clamped to zero: prepare refuses it, the first check is reported as TimedOut and
  // the rest as Skipped.
  const Budget clock{Clock::now(), std::clamp<std::chrono::nanoseconds>(budget, std::chrono::nanoseconds::zero(),
                                                                         kMaxValidationBudget)};
  // A failure is kept, not returned, so that the loop can turn it into a result.
  auto prepared = prepare(request, cancel, clock);

  std::vector<ValidationCheckResult> results;
  results.reserve(plan.checks.size());
  bool all_passed = true;
  for (const auto& check : plan.checks) {
    // The first result that is not Passed stops the run, yet each remaining check still gets an
    // entry: four checks with the second failing give two real results and two Skipped ones.
    if (!all_passed) {
      results.push_back(unrun_result(check, ValidationCheckStatus::Skipped, {}));
      continue;
    }
    const auto remaining = clock.remaining();
    ValidationCheckResult result;
    // The order decides which reason is reported. Cancellation and an exhausted budget come before
    // a failed preparation, because either of them may be what made it fail.
    if (cancel && cancel->load(std::memory_order_acquire)) {
      result = unrun_result(check, ValidationCheckStatus::InfrastructureError, "validation cancelled");
    } else if (remaining <= std::chrono::nanoseconds::zero()) {
      result = unrun_result(check, ValidationCheckStatus::TimedOut, "total validation timeout reached");
    } else if (!prepared) {
      result = unrun_result(check, ValidationCheckStatus::InfrastructureError, output_tail(prepared.error()).first);
    } else {
      const auto start = Clock::now();
      if (cancel && cancel->load(std::memory_order_acquire)) {
        result = unrun_result(check, ValidationCheckStatus::InfrastructureError, "validation cancelled");
      } else {
        // A check gets its own timeout or what is left of the total, whichever is shorter: with 30
        // s left, a 60 s timeout becomes 30 s.
        const auto limit = std::min<std::chrono::nanoseconds>(remaining, std::chrono::milliseconds(check.timeout_ms));
        result = run_sandboxed_check(*prepared, check, start,
                                     start + std::chrono::duration_cast<Clock::duration>(limit), cancel);
      }
    }
    all_passed = result.status == ValidationCheckStatus::Passed;
    results.push_back(std::move(result));
  }

  if (prepared) {
    // Reached whatever the checks returned, as nothing between prepare and here leaves the
    // function. A failed cleanup overrides the last result, even a passed one, and clears its exit
    // code, so the report cannot pass as a success. The emptiness test protects back().
    if (auto released = release_prepared_validation(*prepared); !released && !results.empty()) {
      auto& last = results.back();
      last.status = ValidationCheckStatus::InfrastructureError;
      last.exit_code.reset();
      const auto text = fmt::format("{}\n{}", last.stderr_tail, fmt::format("runtime cleanup failed: {}", released.error()));
      const bool over = text.size() > kOutputTailBytes;
      auto [tail, cut] = output_tail(text);
      last.stderr_tail = std::move(tail);
      // Truncation is only added, so a cut already recorded by the check is kept.
      last.stderr_truncated = last.stderr_truncated || cut || over;
    }
  }

  auto report = make_validation_report(plan, started_at_ms, std::move(results));
  if (!report) return std::unexpected(report.error());
  if (auto broken = report->validate(plan)) return fail(fmt::format("runner produced invalid report: {}", *broken));
  return report;
}

}  // namespace vorlith_validator
