#pragma once
// The Claude Code integration: the places it may touch and how.
//
// At handshake the host opens the user's home directory (the one Claude Code
// reads: $HOME, else the user database's) and the profile root once,
// without following links, checks that both are the effective user's and
// writable by nobody else, and keeps both descriptors in the
// authority. Every later operation re-checks a duplicate of such a
// descriptor and works relative to it; a file is replaced only by an atomic
// compare-and-replace against the identity that was read, so a file changed
// by anybody in between is never overwritten. Claude Code itself is run only
// from a location pinned at handshake, with a cleared environment, in a
// process group of its own, bounded by a deadline and an output budget.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.hpp"

namespace vorlith_cli_agents::claude {

using vorlith_platform::UniqueFd;
using Clock = std::chrono::steady_clock;

enum class ClaudeHostErrorKind : std::uint8_t {
  Unavailable = 0,
  OwnershipConflict = 1,
  InvalidData = 2,
  Deadline = 3,
  OutputLimit = 4,
  Failed = 5,
};

// "unavailable", "ownership check failed", ...: what a message prints.
std::string_view kind_text(ClaudeHostErrorKind kind);

template <class T>
using Result = std::expected<T, ClaudeHostErrorKind>;

struct DirectoryIdentity {
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint16_t mode = 0;  // the full file mode
  bool operator==(const DirectoryIdentity&) const = default;
};

struct FileIdentity {
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::uint32_t owner = 0;
  std::uint16_t mode = 0;  // st_mode & 0x8FFF: the regular-file bit and the permissions
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what an lstat or fstat saw.
FileIdentity file_identity_of(const struct stat& st);

// What a replacement expects to find under the name: that identity, or
// nothing at all.
struct ExpectAbsent {};
using Expected = std::variant<ExpectAbsent, FileIdentity>;

struct ClaudeExecutable {
  std::string canonical_path;
  FileIdentity identity;
};

class ClaudeHostAuthority {
 public:
  ClaudeHostAuthority(std::string home_path, std::string profile_root_path, std::optional<ClaudeExecutable> executable,
                      DirectoryIdentity home_identity, DirectoryIdentity profile_root_identity, UniqueFd home,
                      UniqueFd profile_root);

  const std::string& home_path() const { return home_path_; }
  const std::string& profile_root_path() const { return profile_root_path_; }
  const std::optional<ClaudeExecutable>& executable() const { return executable_; }

  // A fresh descriptor of the kept directory, once it proved to be the
  // same directory with the same owner and mode as at handshake.
  Result<UniqueFd> reopen_home() const;
  Result<UniqueFd> reopen_profile_root() const;

 private:
  std::string home_path_;
  std::string profile_root_path_;
  std::optional<ClaudeExecutable> executable_;
  DirectoryIdentity home_identity_;
  DirectoryIdentity profile_root_identity_;
  UniqueFd home_;
  UniqueFd profile_root_;
};

// Test builds only: the home directory to use in place of $HOME, when set
// and not empty.
inline constexpr const char* kTestHomeVariable = "VORLITH_TEST_CLAUDE_HOME";

// Builds the authority for the user's home directory as Claude Code finds
// it ($HOME when set and not empty, else the user database's) and the
// profile root, and pins the executable when one qualifies.
Result<std::shared_ptr<const ClaudeHostAuthority>> locate_claude_executable(std::string_view profile_root);

// ---- primitives; names are single path components

Result<UniqueFd> open_directory_nofollow(std::string_view absolute_path);
Result<UniqueFd> open_regular_file_nofollow(std::string_view absolute_path);
// None when the name does not exist.
Result<std::optional<UniqueFd>> open_owned_directory(int dir, std::string_view name);
Result<UniqueFd> open_or_create_owned_directory(int dir, std::string_view name);

struct OwnedFile {
  std::string bytes;
  FileIdentity identity;
};
// None when the name does not exist.
Result<std::optional<OwnedFile>> read_owned_file(int dir, std::string_view name, std::uint64_t limit);
Result<void> verify_file_identity(int dir, std::string_view name, const Expected& expected);
Result<void> replace_owned_file(int dir, std::string_view name, std::string_view bytes, mode_t mode,
                                const Expected& expected);

// ---- the executable

// The first of the fixed locations that holds a regular executable file
// owned by root or the effective user and writable by nobody else.
std::optional<ClaudeExecutable> find_claude_executable(std::string_view home_path);

struct RunResult {
  std::string out;
  std::string err;
  int wait_status = 0;  // raw, as waitpid reports it
};

inline constexpr std::size_t kRunOutputLimit = 262'144;
inline constexpr char kRunPath[] = "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";

// Runs the pinned executable with `args` and only HOME, PATH, TERM=dumb and
// NO_COLOR=1 in its environment.
Result<RunResult> claude_command_env(const ClaudeExecutable& executable, std::string_view home_path,
                                     const std::vector<std::string>& args, Clock::time_point deadline,
                                     const std::atomic<bool>& cancel);

// ---- the Stop hook

inline constexpr char kStopHookScriptName[] = "claude-stop-notify.sh";

// The twelve lines of the script, or none when the notifications path is
// not UTF-8.
std::optional<std::string> render_stop_hook_script(std::string_view profile_root);
// The command written into Claude Code's settings, or none when the path is
// not UTF-8. A path with a byte outside [A-Za-z0-9/._-] is single-quoted,
// since Claude Code hands the command to a shell.
std::optional<std::string> stop_hook_command(std::string_view profile_root);
// `text` in single quotes, each single quote inside written as '"'"'.
std::string single_quoted(std::string_view text);

struct ClaudeNotification {
  std::string tmux_session;
  std::uint64_t timestamp = 0;
};
// A notification file's bytes, or none when they are not a valid one.
std::optional<ClaudeNotification> read_notification(std::string_view bytes);

// ---- the operations

enum class Operation : std::uint8_t { InstallHook, RemoveHook, ScanNotifications, CrossSessionStatus };

struct OperationRequest {
  Operation operation = Operation::InstallHook;
  bool include_sessions = false;  // CrossSessionStatus
};

std::string_view operation_name(Operation operation);

Result<nlohmann::json> run_host_operation(const OperationRequest& request, const ClaudeHostAuthority& authority,
                                          Clock::time_point deadline, const std::atomic<bool>& cancel);

// "major.minor.patch" of the version text's first word, or none.
struct ClaudeVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
};
std::optional<ClaudeVersion> parse_claude_version(std::string_view text);

// The pretty form Claude Code's settings are rewritten in: two-space
// indent, keys sorted at every level, no final line feed.
std::optional<std::string> settings_text(const nlohmann::json& document);

}  // namespace vorlith_cli_agents::claude
