#include "vorlith_pty/launch.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "vorlith_core/credential_words.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"

extern char** environ;

namespace vorlith_pty {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGateNamePrefix = "vorlith-pty-gate-";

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

// The FIFO path travels into tmux and a shell whose working directories are
// not ours, so only an absolute directory will do; and nobody else may be
// able to swap or read what is in it.
bool is_private_directory(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

std::expected<GateDirectory, std::string> make_private_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path base = tmpdir != nullptr && tmpdir[0] != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  std::error_code ec;
  fs::path absolute = fs::absolute(base, ec);
  if (!ec) base = absolute;
  std::string pattern = (base / "vorlith-pty-gates-XXXXXX").string();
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
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); is_private_directory(runtime)) {
    chosen.path = runtime;
  } else {
    auto made = make_private_directory();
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
                                std::string_view incarnation, std::string_view command) {
  std::string set_cwd = fmt::format("set-option -t {} @vorlith_cwd {}", name, shell_quote(cwd));
  std::string inner;
  switch (mode) {
    case TmuxLaunchMode::NewOrAttach:
      inner = fmt::format("tmux new-session -A -s {} \\; {}", name, set_cwd);
      break;
    case TmuxLaunchMode::AttachExisting:
      inner = fmt::format("tmux {} \\; attach-session -t {}", set_cwd, name);
      break;
    case TmuxLaunchMode::NewSession:
      inner = fmt::format(
          "tmux new-session -d -s {} {} \\; {} \\; set-option -t {} @vorlith_incarnation {} \\; attach-session -t {}",
          name, shell_quote(command), set_cwd, name, incarnation, name);
      break;
  }
  // The credentials leave twice: the shell's copy before tmux starts, and the
  // server's global copy, which a server started earlier may still hold.
  return fmt::format(
      "unset ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN CLAUDE_API_KEY CLAUDE_CODE_API_KEY OPENAI_API_KEY; {}"
      " \\; set status off \\; set mouse on"
      " \\; set-environment -g -u ANTHROPIC_API_KEY \\; set-environment -g -u ANTHROPIC_AUTH_TOKEN"
      " \\; set-environment -g -u CLAUDE_API_KEY \\; set-environment -g -u CLAUDE_CODE_API_KEY"
      " \\; set-environment -g -u OPENAI_API_KEY",
      inner);
}

}  // namespace vorlith_pty
