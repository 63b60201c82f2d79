/*
 * Decides at startup which tmux, home directory and port probe programs the host works with. tmux
 * is looked at twice: a loose PATH search gives a yes or no, while pin_fixed_tmux records the
 * identities of the directory, entry and executable it accepted. Overloads with parameters work on
 * the values passed in, and those without read the process environment and forward to them or to
 * the same helpers. Problems come back as values, either an error text or a state, so the caller
 * can carry on without the feature.
 */
#include "vorlith_host/router_setup.hpp"

#include "vorlith_core/writer.hpp"

#include "platform/path.hpp"
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorlith_core/log.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_host::router {
namespace {

using discovery::FileStatus;
using discovery::UniqueFd;
using vorlith_persistence::profile::ComponentKind;
using vorlith_persistence::profile::SystemError;
namespace profile = vorlith_persistence::profile;

constexpr std::string_view kPtyTarget = "vorlith_pty::manager";

std::string system_error(std::string_view what, int error_number) {
  return fmt::format("{}: {}", what, SystemError::from_errno(error_number).display());
}

// A std::string may hold a NUL, but system calls stop reading there and would act on a shorter
// path than the one checked.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Needs at least one execute bit and no write bit for group or others. Mode 0755 passes; 0775
// fails because 0775 & 022 is 020; 0644 fails for lack of an execute bit.
bool executable_and_not_shared_writable(std::uint32_t mode) { return (mode & 0111) != 0 && (mode & 022) == 0; }

// ------------------------------------------------------------- tmux probe

// What "which tmux" answers, found without starting it: the first PATH
// entry (an empty one meaning the current directory) holding a regular
// file named tmux that may be executed.
bool tmux_on_path(const std::optional<std::string>& path) {
  // Unset and empty differ: without PATH the answer is no, while an empty PATH is one empty entry
  // and looks at ./tmux.
  if (!path) return false;
  std::string_view rest(*path);
  for (;;) {
    // For /a::/b the passes try /a/tmux, ./tmux and /b/tmux. After the last colon find returns
    // npos, and substr then takes all that is left.
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate += "/tmux";
    struct stat st {};
    if (candidate.find('\0') == std::string::npos && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Hands its argument back so that both probes can log and return in one expression.
bool log_tmux_probe(bool available) {
  if (available) vorlith_core::log::info(kPtyTarget, "tmux detected, terminal sessions will persist");
  else vorlith_core::log::info(kPtyTarget, "tmux not found, using raw shell sessions");
  return available;
}

// ---------------------------------------------------------------- fixed tmux

#ifdef VORLITH_TEST_SEAMS
std::function<void(const std::string&)>& reinspection_hook() {
  // Starts out empty, which find_tmux tests before calling it.
  static std::function<void(const std::string&)> hook;
  return hook;
}
#endif

// The directory is kept beside the joined path because find_tmux opens the directory itself and
// inspects the entry through that descriptor.
struct Candidate {
  std::string dir;
  std::string path;
};

// PATH entries come first, then the fixed directories, and the first of equal paths wins. Only
// absolute PATH entries within the length limit count: with PATH /usr/bin::bin and fixed
// directories /usr/bin and /usr/local/bin, the result is /usr/bin/tmux and /usr/local/bin/tmux. An
// empty entry is skipped here, although tmux_on_path reads it as the current directory.
std::vector<Candidate> candidates(const std::optional<std::string>& path, std::span<const std::string_view> fixed_dirs) {
  std::vector<Candidate> out;
  auto add = [&](std::string_view dir) {
    std::string joined = profile::join_path(dir, "tmux");
    for (const auto& c : out)
      if (profile::same_path(c.path, joined)) return;
    out.push_back(Candidate{std::string(dir), std::move(joined)});
  };
  if (path) {
    std::string_view rest(*path);
    for (;;) {
      auto colon = rest.find(':');
      auto entry = rest.substr(0, colon);
      if (!entry.empty() && entry.size() <= kMaxPinnedPathBytes && entry.front() == '/') add(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto dir : fixed_dirs) add(dir);
  return out;
}

// The pinned TMUX_TMPDIR, none when it is unset, or the error text.
std::expected<std::optional<PinnedTmuxTmpdir>, std::string> pin_tmux_tmpdir(const std::optional<std::string>& value) {
  // Unset is a success with nothing pinned, whereas a value that is set but empty is an error.
  if (!value) return std::optional<PinnedTmuxTmpdir>();
  if (value->empty() || value->size() > kMaxPinnedPathBytes || value->front() != '/' || has_nul(*value))
    return std::unexpected(std::string("TMUX_TMPDIR must be a bounded absolute directory"));
  auto resolved = vorlith_platform::canonical_path(*value);
  if (!resolved) return std::unexpected(system_error("resolve TMUX_TMPDIR", resolved.error().value()));
  auto dir = discovery::open_executable_search_dir(*resolved);
  if (!dir) return std::unexpected(dir.error());
  // The outer result carries real errors, and an empty inner one means the directory is not there.
  // A missing directory is an error here, while find_tmux just tries its next candidate.
  if (!*dir) return std::unexpected(system_error("open fixed executable search directory", ENOENT));
  struct stat st {};
  // Taken from the open descriptor, so the recorded identity belongs to the directory that was
  // opened, whatever the path names later.
  if (::fstat((*dir)->get(), &st) != 0) return std::unexpected(system_error("inspect TMUX_TMPDIR", errno));
  return PinnedTmuxTmpdir{std::move(*resolved), FileStatus::from(st)};
}

// Fills the executable fields of `fixed` from the first candidate that
// passes. A candidate that is simply not there is passed over; anything
// suspicious ends the search, so a later candidate never stands in for a
// tampered earlier one.
std::expected<void, std::string> find_tmux(const std::vector<Candidate>& list, FixedTmux& fixed) {
  for (const auto& candidate : list) {
    auto opened = discovery::open_executable_search_dir(candidate.dir);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) continue;
    UniqueFd dir = std::move(**opened);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return std::unexpected(system_error("inspect tmux search directory", errno));
    // Kept for the comparison with the second look further down.
    FileStatus dir_identity = FileStatus::from(st);

    auto entry = discovery::inspect_tmux_search_entry(dir.get());
    if (!entry) return std::unexpected(entry.error());
    // An entry that is missing or is neither a file nor a link, such as a directory named tmux,
    // does not end the search.
    if (!*entry || !((*entry)->is_regular() || (*entry)->is_symlink())) continue;

    auto resolved = vorlith_platform::canonical_path(candidate.path);
    if (!resolved) {
      if (resolved.error().value() == ENOENT) continue;  // a dangling link
      return std::unexpected(system_error("resolve fixed tmux executable", resolved.error().value()));
    }
    if (resolved->size() > kMaxPinnedPathBytes)
      return std::unexpected(std::string("fixed tmux executable path exceeds the safety limit"));

    // Inspects the resolved target and not the link, so the type and mode checks apply to the file
    // that would really run.
    auto executable = discovery::inspect_fixed_tmux(*resolved);
    if (!executable) return std::unexpected(executable.error());
    if (!executable->is_regular()) return std::unexpected(std::string("fixed tmux executable is not a regular file"));
    if (!executable_and_not_shared_writable(executable->mode))
      return std::unexpected(std::string("fixed tmux executable permissions are unsafe"));

    // The checks above went by path; look again through a fresh descriptor
    // so that a directory or entry swapped meanwhile is caught.
#ifdef VORLITH_TEST_SEAMS
    if (reinspection_hook()) reinspection_hook()(candidate.dir);
#endif
    auto again = discovery::reinspect_tmux_search_dir(candidate.dir);
    if (!again) return std::unexpected(again.error());
    auto entry_again = discovery::inspect_tmux_search_entry(again->fd.get());
    if (!entry_again) return std::unexpected(entry_again.error());
    if (!*entry_again) return std::unexpected(std::string("tmux search entry disappeared"));
    // Both the directory's identity and the entry's status must match the first look; either
    // difference ends the search with an error.
    if (!again->status.same_identity(dir_identity) || **entry_again != **entry)
      return std::unexpected(std::string("tmux search authority changed during initialization"));

    // Nothing is written to fixed until all checks have passed. The path as searched and the
    // resolved path are both kept, and they differ when the entry is a link or a parent directory
    // is one.
    fixed.executable_path = candidate.path;
    fixed.canonical_path = std::move(*resolved);
    fixed.search_dir = candidate.dir;
    fixed.search_dir_identity = dir_identity;
    fixed.search_entry = **entry;
    fixed.executable = *executable;
    return {};
  }
  return std::unexpected(std::string(kNoTmuxCandidate));
}

// Walks from "/" to the home directory one plain name at a time, refusing
// links, and keeps the final descriptor as the anchor of later opens.
std::expected<void, std::string> anchor_home(const std::string& home, FixedTmux& fixed) {
  // Succeeds only for an absolute, bounded path of plain names that leads to a directory owned by
  // the effective user.
  if (home.empty() || home.size() > kMaxPinnedPathBytes || home.front() != '/' || has_nul(home))
    return std::unexpected(std::string("effective-user home path is invalid"));
  auto components = profile::split_components(home);
  for (const auto& component : components)
    if (component.kind != ComponentKind::Root && component.kind != ComponentKind::Normal)
      return std::unexpected(std::string("effective-user home path contains an unsafe component"));

  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return std::unexpected(system_error("open filesystem root anchor", errno));
  // Each name is opened relative to the directory before it: /home/user goes from / to home to
  // user. No full path is looked up again, so a parent renamed on the way cannot redirect the
  // later steps.
  for (const auto& component : components) {
    if (component.kind == ComponentKind::Root) continue;
    auto next = discovery::open_claude_authority_dir(current.get(), component.text);
    if (!next || !*next) return std::unexpected(std::string("effective-user home component is unavailable"));
    current = std::move(**next);
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return std::unexpected(system_error("inspect effective-user home anchor", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(std::string("effective-user home is not a safe owned directory"));
  fixed.home_path = home;
  // Moved only after fstat has used the descriptor, so anchor and identity describe the same
  // directory.
  fixed.home_anchor = std::move(current);
  fixed.home_identity = FileStatus::from(st);
  return {};
}

}  // namespace

// An empty HOME counts as unset and falls through to the password database. Returns nothing when
// that has no usable entry either.
std::optional<std::string> user_home_directory(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, and the buffer then starts at 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles a buffer that is too small until it reaches 1 MiB: from 16384 that takes six steps.
    // A further ERANGE then falls through to the failure return.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
    // Copies the text, since pw_dir points into the local buffer.
    return std::string(found->pw_dir);
  }
}

// ----------------------------------------------------------------- tmux probe

bool probe_tmux_available(std::span<const std::string> environment) {
  // With several PATH entries the last one wins, as each match overwrites the one before.
  std::optional<std::string> path;
  for (const auto& entry : environment)
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  return log_tmux_probe(tmux_on_path(path));
}

bool probe_tmux_available() { return log_tmux_probe(tmux_on_path(process_environment()("PATH"))); }

// -------------------------------------------------------------- CLI discovery

bool cli_discovery_enabled_from_env(const EnvLookup& env) { return env("VORLITH_CLI_DISCOVERY") == "1"; }

bool cli_discovery_enabled_from_env() { return cli_discovery_enabled_from_env(process_environment()); }

CliHome resolve_cli_home(const std::optional<std::string>& home) {
  CliHome out;
  if (!home) return out;
  // Set before the first check, so each early return below reports Failed. With no home at all the
  // default state stays, which keeps the two cases apart.
  out.state = CliHome::State::Failed;
  auto resolved = profile::resolve_directory(*home);
  if (!resolved) return out;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  auto device = static_cast<std::uint64_t>(st.st_dev);
  auto inode = static_cast<std::uint64_t>(st.st_ino);
  // Opening by identity proves the path still names the folder just seen.
  if (!profile::open_grant_anchor(*resolved, device, inode)) return out;
  out.state = CliHome::State::Resolved;
  out.path = std::move(*resolved);
  out.device = device;
  out.inode = inode;
  return out;
}

CliHome resolve_cli_home() { return resolve_cli_home(user_home_directory(process_environment())); }

// ----------------------------------------------------------------- fixed tmux

std::vector<std::string> tmux_candidates(const std::optional<std::string>& path,
                                         std::span<const std::string_view> fixed_dirs) {
  std::vector<std::string> out;
  for (auto& c : candidates(path, fixed_dirs)) out.push_back(std::move(c.path));
  return out;
}

// The steps run in order and the first error becomes the outcome; a partly filled FixedTmux is
// dropped. On success the result is shared as const, so holders cannot alter what was pinned.
FixedTmuxOutcome pin_fixed_tmux(const FixedTmuxInputs& inputs) {
  if (!inputs.home) return std::unexpected(std::string("cannot resolve effective-user home"));
  FixedTmux fixed;
  auto tmpdir = pin_tmux_tmpdir(inputs.tmux_tmpdir);
  if (!tmpdir) return std::unexpected(tmpdir.error());
  fixed.tmux_tmpdir = std::move(*tmpdir);
  if (auto found = find_tmux(candidates(inputs.path, inputs.fixed_dirs), fixed); !found)
    return std::unexpected(found.error());
  if (auto anchored = anchor_home(*inputs.home, fixed); !anchored) return std::unexpected(anchored.error());
  return std::make_shared<const FixedTmux>(std::move(fixed));
}

FixedTmuxOutcome pin_fixed_tmux() {
  auto env = process_environment();
  // The values are matched by position: home, TMUX_TMPDIR, PATH. They are all optional strings, so
  // swapping two would still compile.
  return pin_fixed_tmux(FixedTmuxInputs{user_home_directory(env), env("TMUX_TMPDIR"), env("PATH")});
}

#ifdef VORLITH_TEST_SEAMS
// The hook runs between the first checks and the second look with the candidate's directory, which
// lets a test change that directory at just that moment. An empty function removes it.
void set_tmux_reinspection_hook(std::function<void(const std::string& search_dir)> hook) {
  reinspection_hook() = std::move(hook);
}
#endif

namespace {
// The watched agents in ascending order; the tmux-backed ones are enabled
// only with a pinned tmux.
struct AgentSource {
  std::string_view agent;
  bool needs_tmux;
};
// Keep the names ascending: the Writer version emits them in this order, while the nlohmann object
// sorts its keys, and so both list the agents alike.
constexpr AgentSource kAgentSources[] = {{"amp", true}, {"claude", true}, {"codex", true}, {"opencode", false}};

// An agent that does not need tmux gets the same answer either way: opencode stays unavailable
// even with tmux pinned, while claude switches between enabled and unavailable-authority.
std::string_view source_mode(const AgentSource& source, bool tmux_pinned) {
  if (!source.needs_tmux) return "unavailable-safe-sqlite-snapshot";
  return tmux_pinned ? "enabled" : "unavailable-authority";
}
}  // namespace

// Counts tmux as pinned only if the outcome holds a value and its pointer is not null.
nlohmann::json agent_watcher_source_mode(const FixedTmuxOutcome& fixed_tmux) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& source : kAgentSources)
    out[std::string(source.agent)] = std::string(source_mode(source, fixed_tmux && *fixed_tmux));
  return out;
}

void write_agent_watcher_source_mode(vorlith_core::json::Writer& w, bool tmux_pinned) {
  w.begin_object();
  for (const auto& source : kAgentSources) {
    w.key(source.agent);
    w.string(source_mode(source, tmux_pinned));
  }
  w.end_object();
}

// ---------------------------------------------------------------- port probes

PortProbesOutcome pin_port_probes(std::string_view ps, std::string_view lsof) {
  // A failure passes the pinning error on unchanged; on success the probes are shared as const.
  auto probes = vorlith_pty::pin_fixed_probes(ps, lsof);
  if (!probes) return std::unexpected(std::move(probes.error()));
  return std::make_shared<const PortProbes>(std::move(*probes));
}

PortProbesOutcome pin_port_probes() {
  std::string ps(vorlith_pty::kFixedPsPath), lsof(vorlith_pty::kFixedLsofPath);
#ifdef VORLITH_TEST_SEAMS
  // The test variables replace the fixed paths one by one, so overriding ps leaves lsof as it was.
  auto env = process_environment();
  if (auto path = env("VORLITH_TEST_PS_PROBE")) ps = *path;
  if (auto path = env("VORLITH_TEST_LSOF_PROBE")) lsof = *path;
#endif
  return pin_port_probes(ps, lsof);
}

}  // namespace vorlith_host::router
