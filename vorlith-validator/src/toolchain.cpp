/*
 * Works out which installed Cargo and Node toolchains a set of checks may use and builds the
 * ValidatorRequest that names them with their caches. prepare_validation_environment drives it:
 * Cargo takes its root slots first, Node gets what is left, and a selected pnpm is inspected for a
 * dependence on Corepack. Candidates come from fixed places in the account's home, trusted
 * prefixes and, for Cargo, /usr/bin; PATH changes their order but adds none. add_trusted_tool_root
 * admits them by canonical path, and its lookups share a per-thread memo while a MemoScope is
 * alive.
 */
#include "vorlith_validator/toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/unique_fd.hpp"
#include "private_directories.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_validator/dependencies.hpp"

namespace vorlith_validator {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Follows filesystem::path rules, so an absolute `tail` replaces `base`: "/a" and "/b" give "/b".
std::string join(std::string_view base, std::string_view tail) { return (fs::path(base) / tail).string(); }

// Callers here pass the same directory as bin, root and prefix, so they rely on a path counting as
// inside itself.
bool inside(std::string_view path, std::string_view root) { return vorlith_git::path_below(path, root).has_value(); }

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path with every link followed, and what it is.
struct Resolved {
  std::string path;
  bool directory = false;
  bool regular = false;
};

// One preparation resolves the same prefixes, bin directories and programs
// for Cargo, for Node and for each PATH entry: each is resolved once while
// a memo is in scope on this thread.
struct ResolutionMemo {
  // Keyed by the path as it was asked for, not by its canonical form. An empty optional records a
  // failed lookup, so a path created after its first lookup still counts as missing until the memo
  // is gone.
  std::unordered_map<std::string, std::optional<Resolved>> entries;
};
// Points to the memo inside the innermost MemoScope of this thread and owns nothing. Null means
// that resolve asks the filesystem on every call.
thread_local ResolutionMemo* active_memo = nullptr;

// Installs its own memo and puts the previous one back on destruction, so scopes can nest as long
// as they end in reverse order on the thread that made them. It cannot be copied, because
// active_memo holds the address of a member.
class MemoScope {
 public:
  MemoScope() : previous_(std::exchange(active_memo, &memo_)) {}
  ~MemoScope() { active_memo = previous_; }
  MemoScope(const MemoScope&) = delete;
  MemoScope& operator=(const MemoScope&) = delete;

 private:
  ResolutionMemo memo_;
  ResolutionMemo* previous_;
};

// The flags describe the canonical path, so they tell what a link leads to, not the link itself.
std::optional<Resolved> resolve_uncached(std::string_view path) {
  auto canonical = vorlith_platform::canonical_path(path);
  if (!canonical) return std::nullopt;
  struct stat st{};
  if (::stat(canonical->c_str(), &st) != 0) return std::nullopt;
  return Resolved{std::move(*canonical), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

std::optional<Resolved> resolve(std::string_view path) {
  if (active_memo == nullptr) return resolve_uncached(path);
  // try_emplace does the lookup and reserves the entry in one step: a new key starts as an empty
  // optional and is filled next, while a known key is left alone.
  auto [it, inserted] = active_memo->entries.try_emplace(std::string(path));
  if (inserted) it->second = resolve_uncached(path);
  // Returns a copy. Callers move the path out of their result, which would empty the memo's entry
  // if they got a reference.
  return it->second;
}

std::optional<std::string> canonical_directory_or_none(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved || !resolved->directory) return std::nullopt;
  return std::move(resolved->path);
}

// Entries that do not resolve are dropped, so later ones move up. Order and duplicates are kept,
// and callers use the order as preference.
std::vector<std::string> canonical_path_entries(std::span<const std::string> entries) {
  std::vector<std::string> canonical;
  for (const auto& entry : entries)
    if (auto resolved = resolve(entry)) canonical.push_back(std::move(resolved->path));
  return canonical;
}

// bin/program resolves to a regular file that stays inside the bin
// directory or the root: a link out of the installation is not trusted.
bool provides(const TrustedToolRoot& candidate, std::string_view program) {
  auto resolved = resolve(join(candidate.bin, program));
  if (!resolved || !resolved->regular) return false;
  // The root is allowed as well as bin because launchers often link to a sibling directory:
  // bin/npm leading to lib/node_modules/npm/bin/npm-cli.js is outside bin but inside the root.
  return inside(resolved->path, candidate.bin) || inside(resolved->path, candidate.root);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, and a plain char may be negative, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (iequals_ascii(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

// A version manager's directory name as (major, minor, patch).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // The default comparison goes through the members in declaration order, so major, minor, patch
  // must stay in that order for 18.20.1 to sort below 20.0.0.
  auto operator<=>(const Version&) const = default;
};

// Reads decimal digits from the start. With `whole` the entire text must be digits; without it
// reading stops at the first other character, so "1-rc2" gives 1. No digits, or a number beyond 64
// bits, gives none.
std::optional<std::uint64_t> leading_number(std::string_view text, bool whole) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[digits] - '0');
    // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161, digit 5
    // still fits and gives UINT64_MAX, while digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0 || (whole && digits != text.size())) return std::nullopt;
  return value;
}

// "v20.11.1" gives (20, 11, 1), "20" gives (20, 0, 0) and "20.1.0-rc1" gives (20, 1, 0). Major and
// minor must be pure digits, so a name such as "lts" gives none.
std::optional<Version> parse_version(std::string_view name) {
  if (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  const auto first_dot = name.find('.');
  Version version;
  auto major = leading_number(name.substr(0, first_dot), true);
  if (!major) return std::nullopt;
  version.major = *major;
  if (first_dot == std::string_view::npos) return version;
  const auto rest = name.substr(first_dot + 1);
  const auto second_dot = rest.find('.');
  auto minor = leading_number(rest.substr(0, second_dot), true);
  if (!minor) return std::nullopt;
  version.minor = *minor;
  if (second_dot == std::string_view::npos) return version;
  auto patch = leading_number(rest.substr(second_dot + 1), false);
  if (!patch) return std::nullopt;
  version.patch = *patch;
  return version;
}

// The first 64 entries of a version manager's directory, newest first.
std::vector<std::string> version_entries(const std::string& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  std::vector<std::pair<std::optional<Version>, std::string>> entries;
  std::size_t seen = 0;
  // The limit counts entries as the directory yields them, before sorting, and includes names that
  // are no version. A directory that cannot be opened sets `ec` and yields an empty list.
  for (; !ec && it != fs::directory_iterator() && seen < kVersionManagerEntryLimit; it.increment(ec)) {
    ++seen;
    const auto name = it->path().filename().string();
    entries.emplace_back(parse_version(name), name);
  }
  // Numeric order puts v20.0.0 ahead of v9.0.0, which sorting by text would reverse. Names that do
  // not parse go last, and ties are settled by the greater name so the result does not depend on
  // directory order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first && *a.first != *b.first) return *a.first > *b.first;
    return a.second > b.second;
  });
  std::vector<std::string> names;
  for (auto& entry : entries) names.push_back(join(directory, entry.second));
  return names;
}

}  // namespace

// An unset PATH gives no entries. Empty fields are kept: "/a::/b" gives three entries with an
// empty one in the middle.
ToolchainSearch ToolchainSearch::from_environment() {
  ToolchainSearch search;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return search;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    search.path_entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return search;
}

// Admits a pair when bin lies inside root and root inside prefix, all compared after links are
// followed, so a version directory linked out of its manager's home is left out. Anything missing
// is skipped without an error, as most callers probe places that may not exist. A repeated pair
// keeps its first position.
void add_trusted_tool_root(std::vector<TrustedToolRoot>& roots, std::string_view bin, std::string_view root,
                           std::string_view prefix) {
  auto canonical_prefix = resolve(prefix);
  auto canonical_bin = resolve(bin);
  auto canonical_root = resolve(root);
  if (!canonical_prefix || !canonical_bin || !canonical_root) return;
  if (!canonical_bin->directory || !canonical_root->directory) return;
  if (!inside(canonical_bin->path, canonical_root->path) || !inside(canonical_root->path, canonical_prefix->path))
    return;
  TrustedToolRoot pair{std::move(canonical_bin->path), std::move(canonical_root->path)};
  if (std::find(roots.begin(), roots.end(), pair) == roots.end()) roots.push_back(std::move(pair));
}

std::expected<CargoSelection, std::string> select_trusted_cargo(std::string_view real_home,
                                                                std::span<const std::string> trusted_prefixes,
                                                                std::span<const std::string> path_entries) {
  std::vector<TrustedToolRoot> candidates;
  const auto cargo_home = join(real_home, ".cargo");
  // Root equals bin here, so cargo has to resolve inside that bin directory, and the rest of
  // ~/.cargo does not become a read root.
  add_trusted_tool_root(candidates, join(cargo_home, "bin"), join(cargo_home, "bin"), cargo_home);
  for (const auto& prefix : trusted_prefixes) add_trusted_tool_root(candidates, join(prefix, "bin"), prefix, prefix);
  add_trusted_tool_root(candidates, "/usr/bin", "/usr/bin", "/usr/bin");

  const auto path = canonical_path_entries(path_entries);
  // A bin directory that is not on PATH gets path.size(), which is greater than any real index.
  // Those candidates therefore sort last and, the sort being stable, keep the order in which they
  // were added.
  auto position = [&](const TrustedToolRoot& candidate) {
    return static_cast<std::size_t>(std::find(path.begin(), path.end(), candidate.bin) - path.begin());
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto& a, const auto& b) { return position(a) < position(b); });
  const auto chosen =
      std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return provides(c, "cargo"); });
  if (chosen == candidates.end()) return fail("trusted Cargo installation was not found");

  CargoSelection selection{*chosen, std::nullopt};
  // The rustup home goes along only when the chosen cargo lies in the account's cargo home and
  // ~/.rustup exists; a cargo from /usr/bin outside that home gets none. selection.root.bin is
  // canonical, so the cargo home is made canonical before the comparison.
  const auto rustup = join(real_home, ".rustup");
  if (auto canonical_cargo_home = canonical_directory_or_none(cargo_home);
      canonical_cargo_home && inside(selection.root.bin, *canonical_cargo_home) && is_directory(rustup))
    selection.rustup_home = rustup;
  return selection;
}

// Picks at most `capacity` roots that together provide node and whichever of npm and pnpm the
// checks name. It fails if they cannot all be covered and returns an empty list if neither is
// named.
std::expected<std::vector<TrustedToolRoot>, std::string> find_trusted_node_roots(
    std::span<const ValidationCheck> checks, std::string_view real_home, std::span<const std::string> trusted_prefixes,
    std::span<const std::string> path_entries, std::size_t capacity) {
  // Programs still without a root. The set shrinks with each selection, so a later root is judged
  // by what it adds.
  std::set<std::string> missing;
  for (const auto& check : checks)
    if (check.program == "npm" || check.program == "pnpm") missing.insert(check.program);
  if (missing.empty()) return std::vector<TrustedToolRoot>{};
  // Added after the empty test, as it would otherwise make every set of checks need Node.
  missing.insert("node");
  if (capacity == 0) return fail("no trusted root capacity remains for the required Node tools");

  std::vector<TrustedToolRoot> discovered;
  for (const auto& prefix : trusted_prefixes) add_trusted_tool_root(discovered, join(prefix, "bin"), prefix, prefix);
  const auto volta = join(real_home, ".volta");
  add_trusted_tool_root(discovered, join(volta, "bin"), volta, volta);
  // pnpm's home holds the launcher directly, so it serves as its own bin directory.
  for (const auto* pnpm_home : {".local/share/pnpm", "Library/pnpm"}) {
    const auto home = join(real_home, pnpm_home);
    add_trusted_tool_root(discovered, home, home, home);
  }
  const std::pair<const char*, const char*> managers[] = {
      {".nvm", "versions/node"}, {".asdf", "installs/nodejs"}, {".local/share/mise", "installs/node"}};
  // The manager's home is the prefix, so a version entry may link elsewhere within it. Entries
  // arrive newest first, which makes discovery order prefer newer versions.
  for (const auto& [home_name, versions] : managers) {
    const auto home = join(real_home, home_name);
    for (const auto& entry : version_entries(join(home, versions)))
      add_trusted_tool_root(discovered, join(entry, "bin"), entry, home);
  }

  // PATH decides the preference: each entry's first candidate, then the
  // rest in discovery order.
  std::vector<TrustedToolRoot> ordered;
  std::vector<bool> taken(discovered.size(), false);
  for (const auto& entry : canonical_path_entries(path_entries)) {
    for (std::size_t i = 0; i < discovered.size(); ++i) {
      if (taken[i] || discovered[i].bin != entry) continue;
      taken[i] = true;
      ordered.push_back(discovered[i]);
      break;
    }
  }
  // Marks the boundary in `ordered`: indices below it came from PATH, the rest did not.
  const std::size_t on_path = ordered.size();
  for (std::size_t i = 0; i < discovered.size(); ++i)
    if (!taken[i]) ordered.push_back(discovered[i]);

  auto provided = [&](const TrustedToolRoot& candidate) {
    std::vector<std::string> programs;
    for (const auto& program : missing)
      if (provides(candidate, program)) programs.push_back(program);
    return programs;
  };
  std::vector<TrustedToolRoot> selected;
  std::vector<bool> chosen(ordered.size(), false);
  auto select = [&](std::size_t index, const std::vector<std::string>& programs) {
    chosen[index] = true;
    selected.push_back(ordered[index]);
    for (const auto& program : programs) missing.erase(program);
  };
  // Roots on PATH go first, in PATH order, whenever they supply something still missing, even if a
  // root elsewhere supplies more. If one gives node and npm, just pnpm is left to look for.
  for (std::size_t i = 0; i < on_path && !missing.empty() && selected.size() < capacity; ++i)
    if (auto programs = provided(ordered[i]); !programs.empty()) select(i, programs);
  // Then takes the root that supplies the most missing programs; the strict comparison leaves ties
  // to the earlier one. Each round removes at least one name or breaks, so the loop ends.
  while (!missing.empty() && selected.size() < capacity) {
    std::optional<std::size_t> best;
    std::vector<std::string> best_programs;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      if (chosen[i]) continue;
      auto programs = provided(ordered[i]);
      if (programs.size() > best_programs.size()) {
        best = i;
        best_programs = std::move(programs);
      }
    }
    if (!best) break;
    select(*best, best_programs);
  }
  // Also reached when `capacity` ran out before the set was empty.
  if (!missing.empty()) {
    std::string names;
    for (const auto& program : missing) names += (names.empty() ? "" : ", ") + program;
    return fail("trusted Node installation is missing required programs: " + names);
  }
  return selected;
}

// Inspects the first root that holds pnpm, in the order given, which is also the order in which
// the roots enter the search path. True comes from a path component named "corepack" or from that
// word in the first bytes of the file; failing to inspect the launcher is an error, not false.
std::expected<bool, std::string> pnpm_launcher_needs_corepack(std::span<const TrustedToolRoot> roots) {
  const TrustedToolRoot* holder = nullptr;
  std::string launcher;
  for (const auto& root : roots) {
    struct stat st{};
    const auto candidate = join(root.bin, "pnpm");
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      holder = &root;
      launcher = candidate;
      break;
    }
  }
  if (holder == nullptr) return fail("selected Node roots do not contain pnpm");
  auto canonical = vorlith_platform::canonical_path(launcher);
  if (!canonical)
    return fail("inspect selected pnpm launcher: " + vorlith_platform::describe_os_error(canonical.error()));
  if (!inside(*canonical, holder->bin) && !inside(*canonical, holder->root))
    return fail("selected pnpm launcher escaped its trusted root");
  // A launcher linked to lib/node_modules/corepack/dist/pnpm.js is recognised by its path alone,
  // without opening the file.
  for (const auto& component : fs::path(*canonical))
    if (iequals_ascii(component.string(), "corepack")) return true;

  vorlith_platform::UniqueFd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("inspect selected pnpm launcher: " + vorlith_platform::describe_os_error(
                                                                 std::error_code(errno, std::generic_category())));
  std::string head(kLauncherInspectBytes, '\0');
  auto got = vorlith_platform::read_up_to(fd.get(), std::span<char>(head.data(), head.size()));
  if (!got) return fail("inspect selected pnpm launcher: " + vorlith_platform::describe_os_error(got.error()));
  // Cuts the buffer to the bytes read, so the search does not run over the zero fill of a short
  // file.
  head.resize(*got);
  return contains_ascii_ci(head, "corepack");
}

// Finds the toolchains before creating any cache directory, so a missing tool leaves nothing
// behind. The first failure ends the call with its message.
std::expected<ValidatorRequest, std::string> prepare_validation_environment(
    std::string_view data_root, const ValidationEnvironmentJob& job, std::span<const ValidationCheck> checks,
    std::string_view checkout_root, std::string_view checkout_cwd, std::string_view source_repository_root,
    const CancelFlag& stop, std::chrono::nanoseconds remaining, const ToolchainSearch& search) {
  // Lives until the function returns, so the Cargo and Node searches and the Corepack lookup share
  // results. The paths they resolve are expected not to change meanwhile.
  const MemoScope memo;
  const auto uses = [&](std::string_view program) {
    return std::any_of(checks.begin(), checks.end(), [&](const auto& check) { return check.program == program; });
  };
  const bool cargo_needed = uses("cargo");
  const bool pnpm_needed = uses("pnpm");
  const bool node_needed = uses("npm") || pnpm_needed;

  auto real_home = real_account_home();
  if (!real_home) return std::unexpected(real_home.error());

  std::vector<std::string> search_roots;
  std::vector<std::string> read_roots;
  auto add_unique = [](std::vector<std::string>& list, const std::string& path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  };
  std::optional<std::string> rustup_home;
  if (cargo_needed) {
    auto cargo = select_trusted_cargo(*real_home, search.trusted_prefixes, search.path_entries);
    if (!cargo) return std::unexpected(cargo.error());
    search_roots.push_back(cargo->root.bin);
    // When root and bin are the same directory, the search root already covers it and no read slot
    // is spent.
    if (cargo->root.root != cargo->root.bin) read_roots.push_back(cargo->root.root);
    rustup_home = cargo->rustup_home;
  }

  bool needs_corepack = false;
  if (node_needed) {
    constexpr long kRootLimit = 4;
    const long search_left = kRootLimit - static_cast<long>(search_roots.size());
    // The rustup home is counted as a read root although it is not in the list yet. Cargo from
    // ~/.cargo/bin with rustup uses one search and one read slot, which leaves min(3, 3) = 3 for
    // Node.
    const long read_left = kRootLimit - (static_cast<long>(read_roots.size()) + (rustup_home ? 1 : 0));
    // Clamped before the cast, since a negative long would turn into a huge size_t.
    const auto capacity = static_cast<std::size_t>(std::max(0L, std::min(search_left, read_left)));
    auto roots = find_trusted_node_roots(checks, *real_home, search.trusted_prefixes, search.path_entries, capacity);
    if (!roots) return std::unexpected(roots.error());
    if (pnpm_needed) {
      auto corepack = pnpm_launcher_needs_corepack(*roots);
      if (!corepack) return std::unexpected(corepack.error());
      needs_corepack = *corepack;
    }
    for (const auto& root : *roots) {
      // Cargo and Node may come from the same prefix, and a repeated root would waste a slot.
      // Cargo's bin stays first.
      add_unique(search_roots, root.bin);
      add_unique(read_roots, root.root);
    }
  }

  // Ids name directories here; the store only hands out plain names, and
  // anything else must never reach outside the cache.
  const fs::path run_component(job.run_id), fork_component(job.fork_id);
  // Joining an absolute component would discard everything before it, so an id of "/x" would leave
  // the data root; ".." would climb out, and "a/b" would add a level.
  for (const auto* component : {&run_component, &fork_component})
    if (component->empty() || *component == "." || *component == ".." || component->has_parent_path() ||
        component->has_root_path())
      return fail("validation cache: invalid run or fork id");
  const auto attempt_cache = fs::path(data_root) / "validation-cache" / job.run_id / job.fork_id /
                             ("attempt-" + std::to_string(job.attempt));
  // All three directories are made whatever the checks use, because the request below names all
  // three.
  for (const auto* kind : {"cargo", "npm", "pnpm"}) {
    if (auto made = create_private_directories((attempt_cache / kind).string()); !made)
      return fail("validation cache: " + vorlith_platform::describe_os_error(made.error()));
  }

  ValidatorRequest request;
  request.worktree = std::string(checkout_cwd);
  request.source = job.source_cwd;
  request.search_roots = std::move(search_roots);
  request.read_roots = std::move(read_roots);
  request.cargo_home = (attempt_cache / "cargo").string();
  request.npm_cache = (attempt_cache / "npm").string();
  request.pnpm_store = (attempt_cache / "pnpm").string();

  if (needs_corepack) {
    auto home = real_account_home();
    if (!home) return std::unexpected(home.error());
    // The usual Linux and macOS locations, tried in turn. The first that exists and has an entry
    // is used; one that is empty or cannot be listed is passed over.
    for (const auto* cache : {".cache/node/corepack", "Library/Caches/node/corepack"}) {
      auto canonical = canonical_directory_or_none(join(*home, cache));
      if (!canonical) continue;
      std::error_code ec;
      if (fs::directory_iterator(*canonical, ec) == fs::directory_iterator() || ec) continue;
      request.corepack_cache_source = std::move(*canonical);
      break;
    }
    if (!request.corepack_cache_source)
      return fail("selected pnpm launcher requires Corepack, but no populated offline Corepack cache is installed");
  }

  // This is the account's real cargo directory, given as the source of cached packages. It differs
  // from request.cargo_home, which is the directory of this attempt.
  if (cargo_needed && is_directory(join(*real_home, ".cargo"))) request.cargo_cache_source = join(*real_home, ".cargo");
  request.rustup_home = rustup_home;

  if (node_needed) {
    request.copy_node_modules = true;
    // Moves the request in and gets the completed one back, so fields set after this call would be
    // lost. This is also where `stop` and `remaining` are used; the searches above do not look at
    // them.
    auto filled = node_workspace_roots(std::move(request), checkout_root, source_repository_root, stop, remaining);
    if (!filled) return std::unexpected(filled.error());
    return std::move(*filled);
  }
  return request;
}

}  // namespace vorlith_validator
