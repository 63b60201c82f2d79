#pragma once
// The host's one careful path to the user's tmux server and to the files
// coding agents keep under the home directory: a tmux executable pinned at
// start and run with a cleared environment under a deadline, byte limits
// and cancellation, and a home directory pinned at start below which files
// are opened one level at a time, never through a symbolic link, and read
// with limits and an unchanged-file check.
//
// Every operation answers its value or one error text, which callers pass
// on unchanged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_team {

using vorlith_platform::EnvLookup;
using vorlith_platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// A cancellation flag another thread may set; read with acquire ordering.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The deadline and optional cancel flag every discovery operation carries.
struct DiscoverySupervision {
  CancelFlag cancel;  // may be null
  Clock::time_point deadline;
};

// The TMUX_TMPDIR pinned at start: kept open so a later run can prove the
// directory is still the one that was there.
struct PinnedTmuxTmpdir {
  std::string path;  // canonical
  std::shared_ptr<const UniqueFd> descriptor;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // full mode of the open directory
};

// The tmux executable every discovery run starts; never looked up again.
struct FixedTmux {
  std::string executable_path;  // canonical, at most 4096 bytes
  std::int64_t executable_device = 0;
  std::uint64_t executable_inode = 0;
  std::uint32_t executable_mode = 0;  // st_mode & 0107777
  std::optional<PinnedTmuxTmpdir> tmpdir;
};

// What a successful run gives: stdout (at most 262,144 bytes) and the raw
// wait status; anything but 0 is a failure of tmux, judged by the caller.
struct FixedTmuxOutput {
  std::string stdout_bytes;
  int status = 0;
};

// The pinned home directory. Never looked through directly: every use
// starts from a checked duplicate (discovery::check_home_anchor).
struct HomeAnchor {
  std::shared_ptr<const UniqueFd> descriptor;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // full mode, type bits included
};

// Built once when the router is built and shared read-only with every
// worker that reads agent files or runs tmux for them.
struct TeamAuthority {
  std::string home_path;  // only ever the HOME of tmux runs
  std::optional<FixedTmux> tmux;  // none when no usable tmux was found
  HomeAnchor anchor;
};

// The authority, or the first failure text met while building it.
using TeamAuthorityOutcome = std::expected<std::shared_ptr<const TeamAuthority>, std::string>;

inline constexpr std::size_t kTmuxStdoutLimit = 262144;
inline constexpr std::size_t kTmuxStderrLimit = 16384;
inline constexpr std::size_t kMaxPinnedPathBytes = 4096;

namespace discovery {

// Resolves the user's home (HOME when set and not empty, else the user
// database entry of the real user id), pins tmux (TMUX_TMPDIR and PATH
// read from `env`) and then the home anchor. Never throws; a failure text
// leaves the team features unavailable.
TeamAuthorityOutcome build_team_authority(const EnvLookup& env);

// The user's home path: HOME when set and not empty, else the user database
// entry of the real user id; none when neither gives one.
std::optional<std::string> resolve_user_home(const EnvLookup& env);

// ---- fixed tmux runner

// Absent when no candidate passed; a failure text ends the resolution.
std::expected<std::optional<FixedTmux>, std::string> resolve_fixed_tmux(const EnvLookup& env);

std::expected<UniqueFd, std::string> open_executable_search_dir(std::string_view path);

struct EntryIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  bool operator==(const EntryIdentity&) const = default;
};
// The "tmux" entry of `directory_fd`, not followed; none when missing.
std::expected<std::optional<EntryIdentity>, std::string> inspect_tmux_search_entry(int directory_fd);

// Runs the pinned tmux with `args` (argv[0] is the executable path), HOME
// set to `home_path`, LC_ALL=C and the pinned TMUX_TMPDIR only. Safe to call
// from any number of threads at once.
std::expected<FixedTmuxOutput, std::string> run_fixed_tmux(const FixedTmux& tmux, std::string_view home_path,
                                                           const std::vector<std::string>& args,
                                                           Clock::time_point deadline, const CancelFlag& cancel);

// Nothing when the operation may go on; "{label} cancelled" or
// "{label} deadline exceeded" otherwise.
std::expected<void, std::string> check_operation(const DiscoverySupervision& supervision, std::string_view label);

// ---- pinned home and bounded reads

// Pins `home_path` by opening "/" and then each component below it without
// following a link; the final directory must be owned by the effective user.
std::expected<HomeAnchor, std::string> pin_home_anchor(std::string_view home_path);

// A fresh close-on-exec duplicate of the anchor after proving the home
// directory is unchanged; owned by the caller.
std::expected<UniqueFd, std::string> check_home_anchor(const HomeAnchor& anchor);

// Opens one entry of `directory_fd` as a directory without following a
// link; none when it does not exist.
std::expected<std::optional<UniqueFd>, std::string> open_claude_authority_dir(int directory_fd,
                                                                             std::string_view name);

// Whether a name found in, or derived from, agent files may be used as one
// directory entry name.
bool is_safe_entry_name(std::string_view name);

// Reads a private regular file (one link) below `directory_fd`, at most
// `limit` bytes, refusing a file that changed while it was read. `label`
// names what is read in every error text.
std::expected<std::string, std::string> read_bounded_private_file(int directory_fd, std::string_view name,
                                                                   std::uint64_t limit,
                                                                   const DiscoverySupervision& supervision,
                                                                   std::string_view label);

}  // namespace discovery
}  // namespace vorlith_team
