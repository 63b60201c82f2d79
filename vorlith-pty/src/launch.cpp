#include "vorlith_pty/launch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "vorlith_core/credential_words.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_pty/process_identity.hpp"

extern char** environ;

namespace vorlith_pty {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGateNamePrefix = "vorlith-pty-gate-";
constexpr std::string_view kGateDirectoryPrefix = "vorlith-pty-gates-";

std::string os_error(int err) {
  return vorlith_platform::describe_os_error(std::error_code(err, std::system_category()));
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !vorlith_core::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// Where this process's gates live. A directory the process made itself is
// removed again when it ends; $XDG_RUNTIME_DIR is only swept of our FIFOs.
struct GateDirectory {
  fs::path path;
  bool made_here = false;
};

struct GateDirectoryState {
  std::optional<GateDirectory> current;
  bool exit_handler_registered = false;
};

// Never freed: the atexit handler may run after static destructors.
vorlith_core::PoisonMutex<GateDirectoryState>& gate_directory_state() {
  static auto* state = new vorlith_core::PoisonMutex<GateDirectoryState>();
  return *state;
}

std::atomic<std::uint64_t> gate_counter{0};

std::string own_gate_prefix() { return fmt::format("{}{}-", kGateNamePrefix, ::getpid()); }

// ------------------------------------------------- what dead hosts left behind
//
// A host that is killed leaves its gate directory, and any gate still
// waiting in it, where it made them. Both carry the pid of the process that
// made them, so the next host to choose a gate directory removes those
// whose maker is gone. A pid that has since been given to another process
// keeps its leftovers until that process ends too: late, never wrong.

// The leading decimal pid of `text` and what follows it.
std::optional<std::pair<pid_t, std::string_view>> leading_pid(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 10 || text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(0, digits)) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value > 0x7FFF'FFFFu) return std::nullopt;
  return std::pair{static_cast<pid_t>(value), text.substr(digits)};
}

bool is_temp_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The maker of a directory named "vorlith-pty-gates-{pid}-XXXXXX".
std::optional<pid_t> gate_directory_maker(std::string_view name) {
  if (!name.starts_with(kGateDirectoryPrefix)) return std::nullopt;
  auto parsed = leading_pid(name.substr(kGateDirectoryPrefix.size()));
  if (!parsed) return std::nullopt;
  std::string_view rest = parsed->second;
  if (rest.size() != 7 || rest[0] != '-' || !std::ranges::all_of(rest.substr(1), is_temp_name_character))
    return std::nullopt;
  return parsed->first;
}

// The maker of a gate named "vorlith-pty-gate-{pid}-{n}".
std::optional<pid_t> gate_maker(std::string_view name) {
  if (!name.starts_with(kGateNamePrefix)) return std::nullopt;
  auto parsed = leading_pid(name.substr(kGateNamePrefix.size()));
  if (!parsed) return std::nullopt;
  std::string_view rest = parsed->second;
  if (rest.size() < 2 || rest[0] != '-' ||
      !std::ranges::all_of(rest.substr(1), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return parsed->first;
}

// True once no process runs under `pid` (one that has exited but is not
// yet reaped counts as gone).
bool maker_is_gone(pid_t pid) {
  auto identity = inspect_process_identity(static_cast<std::uint32_t>(pid));
  if (identity) return !*identity;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The names in the directory `dir_fd`, read through a descriptor of its own.
std::vector<std::string> directory_names(int dir_fd) {
  std::vector<std::string> names;
  int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    ::close(own);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

// Whether `name` in `dir_fd` is itself (never what a link points to) a file
// of the given type, owned by us, and with exactly `mode` when one is given.
bool is_own(int dir_fd, const std::string& name, mode_t type, std::optional<mode_t> mode = std::nullopt) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && (!mode || (st.st_mode & 07777) == *mode);
}

// Removes the gates in `dir_fd` whose maker `is_stale` accepts. Nothing else
// is touched: a link, or anything that is not our FIFO, stays.
template <class IsStale>
void remove_stale_gates(int dir_fd, IsStale is_stale) {
  for (const auto& name : directory_names(dir_fd)) {
    auto maker = gate_maker(name);
    if (!maker || !is_stale(*maker) || !is_own(dir_fd, name, S_IFIFO)) continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// Removes from `base` the gate directories of makers that are gone: only
// directories of ours with mode 0700, never through a link, and only their
// gates. A directory that still holds anything else stays.
void remove_stale_gate_directories(const fs::path& base) {
  vorlith_platform::UniqueFd base_fd(
      vorlith_platform::retry_eintr([&] { return ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!base_fd) return;
  for (const auto& name : directory_names(base_fd.get())) {
    auto maker = gate_directory_maker(name);
    if (!maker || !maker_is_gone(*maker) || !is_own(base_fd.get(), name, S_IFDIR, 0700)) continue;
    // Checked again on the descriptor itself, which cannot be swapped for
    // something else between the check and the removals.
    vorlith_platform::UniqueFd dir(::openat(base_fd.get(), name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700)
      continue;
    remove_stale_gates(dir.get(), [&](pid_t gate_maker_pid) { return gate_maker_pid == *maker; });
    ::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR);
  }
}

// Removes from a runtime directory shared with other processes the gates
// whose makers are gone.
void remove_stale_runtime_gates(const fs::path& runtime) {
  vorlith_platform::UniqueFd dir(vorlith_platform::retry_eintr(
      [&] { return ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir) return;
  remove_stale_gates(dir.get(), maker_is_gone);
}

// The FIFO path travels into tmux and a shell whose working directories are
// not ours, so only an absolute directory will do; and nobody else may be
// able to swap or read what is in it.
bool is_private_directory(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// Where this process makes its gate directory when it makes one.
fs::path temporary_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path base = tmpdir != nullptr && tmpdir[0] != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  std::error_code ec;
  fs::path absolute = fs::absolute(base, ec);
  if (!ec) base = absolute;
  return base;
}

std::expected<GateDirectory, std::string> make_private_directory(const fs::path& base) {
  // Named for this process, so that once it is gone the next host knows the
  // directory is left over.
  std::string pattern = (base / fmt::format("{}{}-XXXXXX", kGateDirectoryPrefix, ::getpid())).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("failed to create PTY launch gate: {}", os_error(errno)));
  // mkdtemp's 0700 passes through the umask; the directory must be 0700 whatever it is.
  if (::chmod(pattern.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(pattern.c_str());
    return std::unexpected(fmt::format("failed to create PTY launch gate: {}", os_error(err)));
  }
  return GateDirectory{fs::path(pattern), true};
}

void remove_gate_files_at_exit() { remove_launch_gate_files(); }

std::expected<fs::path, std::string> gate_directory() {
  auto state = gate_directory_state().lock();
  // Poison means nothing here: `current` is assigned whole or not at all.
  if (state->current) return state->current->path;
  GateDirectory chosen;
  const fs::path base = temporary_base();
  remove_stale_gate_directories(base);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); is_private_directory(runtime)) {
    chosen.path = runtime;
    remove_stale_runtime_gates(chosen.path);
  } else {
    auto made = make_private_directory(base);
    if (!made) return std::unexpected(made.error());
    chosen = std::move(*made);
  }
  if (!state->exit_handler_registered) {
    state->exit_handler_registered = true;
    std::atexit(remove_gate_files_at_exit);
  }
  state->current = chosen;
  return chosen.path;
}

}  // namespace

std::expected<LaunchGate, std::string> create_launch_gate() {
  auto directory = gate_directory();
  if (!directory) return std::unexpected(directory.error());
  std::uint64_t n = gate_counter.fetch_add(1);
  fs::path path = *directory / fmt::format("{}{}-{}", kGateNamePrefix, ::getpid(), n);
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::string("PTY launch gate path contains a NUL byte"));
  if (::mkfifo(path.c_str(), 0600) != 0)
    return std::unexpected(fmt::format("failed to create PTY launch gate: {}", os_error(errno)));
  // The umask may have taken bits off; the gate is the owner's to read and write, whatever it is.
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("failed to create PTY launch gate: {}", os_error(err)));
  }
  // Opened read-write, the FIFO never waits for a peer, and the child cannot
  // see end of file until this end is closed.
  vorlith_platform::UniqueFd fd(
      vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }));
  if (!fd) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("failed to open PTY launch gate: {}", os_error(err)));
  }
  return LaunchGate{std::move(fd), std::move(path)};
}

void remove_launch_gate_files() {
  std::optional<GateDirectory> directory;
  {
    auto state = gate_directory_state().lock();
    directory = std::exchange(state->current, std::nullopt);
  }
  if (!directory) return;
  const std::string prefix = own_gate_prefix();
  std::error_code ec;
  std::vector<fs::path> ours;
  for (fs::directory_iterator it(directory->path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(prefix)) ours.push_back(it->path());
  }
  for (const auto& path : ours) ::unlink(path.c_str());
  if (directory->made_here) ::rmdir(directory->path.c_str());
}

std::string run_launch_gate() {
  const std::string path_variable(kGatePathVariable);
  const std::string shell_variable(kGateShellVariable);
  const char* shell_env = std::getenv(shell_variable.c_str());
  if (shell_env == nullptr) return "PTY launch gate is missing its target shell";
  const char* path_env = std::getenv(path_variable.c_str());
  std::string gate_path = path_env != nullptr ? path_env : "";
  std::string shell = shell_env;
  ::unsetenv(path_variable.c_str());
  ::unsetenv(shell_variable.c_str());

  vorlith_platform::UniqueFd gate(
      vorlith_platform::retry_eintr([&] { return ::open(gate_path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!gate) return fmt::format("failed to open PTY launch gate: {}", os_error(errno));
  char byte;
  auto n = vorlith_platform::read_up_to(gate.get(), std::span<char>(&byte, 1));
  if (!n) return fmt::format("failed while waiting for PTY launch gate: {}", os_error(n.error().value()));
  if (*n == 0) return "failed while waiting for PTY launch gate: failed to fill whole buffer";
  gate.reset();
  // The path's disappearance is the acknowledgement the host waits for.
  ::unlink(gate_path.c_str());

  // Inside tmux the gate starts with the server's global environment, and a
  // server someone started earlier may still hold provider credentials there
  // (the launch line removes them only after this session exists).
  for (auto name : vorlith_core::credential_words::kCredentialVariables) ::unsetenv(std::string(name).c_str());

  // An ignored signal stays ignored across exec; the shell gets the defaults.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  char* argv[] = {shell.data(), nullptr};
  ::execvp(shell.c_str(), argv);
  int err = errno;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return fmt::format("failed to exec user shell: {}", os_error(err));
}

std::string user_login_shell() {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0' && vorlith_core::utf8::is_valid(found->pw_shell))
    return found->pw_shell;
  if (auto shell = env_text("SHELL")) return *shell;
  if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
  return "/bin/sh";
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of duplicate names wins, as getenv sees it.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void pty_environment(Environment& env, std::string_view tile_id) {
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["VORLITH_TILE_ID"] = std::string(tile_id);
  for (auto name : vorlith_core::credential_words::kCredentialVariables) env.erase(std::string(name));
}

Environment tmux_session_environment(std::string_view tile_id) {
  Environment all;
  pty_environment(all, tile_id);
  return {{"COLORTERM", all.at("COLORTERM")}, {"VORLITH_TILE_ID", all.at("VORLITH_TILE_ID")}};
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string tmux_launch_command(std::string_view name, std::string_view cwd, TmuxLaunchMode mode,
                                std::string_view incarnation, std::string_view command,
                                const Environment& session_env) {
  std::string variables;
  for (const auto& [name_of, value] : session_env)
    variables += fmt::format(" -e {}", shell_quote(fmt::format("{}={}", name_of, value)));
  std::string set_cwd = fmt::format("set-option -t {} @vorlith_cwd {}", name, shell_quote(cwd));
  std::string inner;
  switch (mode) {
    case TmuxLaunchMode::NewOrAttach:
      inner = fmt::format("tmux new-session -A -s {}{} \\; {}", name, variables, set_cwd);
      break;
    case TmuxLaunchMode::AttachExisting:
      inner = fmt::format("tmux {} \\; attach-session -t {}", set_cwd, name);
      break;
    case TmuxLaunchMode::NewSession:
      inner = fmt::format(
          "tmux new-session -d -s {}{} {} \\; {} \\; set-option -t {} @vorlith_incarnation {} \\; attach-session -t {}",
          name, variables, shell_quote(command), set_cwd, name, incarnation, name);
      break;
  }
  // The credentials leave twice: the shell's copy before tmux starts, and the
  // server's global copy, which a server started earlier may still hold. So
  // does the tile's id, which only the session may hold: in the server's
  // global environment it would name this tile in every session made there
  // later, the user's own included.
  return fmt::format(
      "unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN CLAUDE_API_KEY CLAUDE_CODE_API_KEY OPENAI_API_KEY "
      "VORLITH_TILE_ID; {}"
      " \\; set status off \\; set mouse on"
      " \\; set-environment -g -u ANTHROPIC_API_KEY \\; set-environment -g -u ANTHROPIC_AUTH_TOKEN"
      " \\; set-environment -g -u CLAUDE_API_KEY \\; set-environment -g -u CLAUDE_CODE_API_KEY"
      " \\; set-environment -g -u OPENAI_API_KEY \\; set-environment -g -u VORLITH_TILE_ID",
      inner);
}

}  // namespace vorlith_pty
