#pragma once
// A validation laid out in a temporary directory: a source checkout, its
// validation checkout, a runtime directory and a stand-in for the account's
// real home, prepared as the validator would see them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_validator/check_execution.hpp"
#include "vorlith_validator/sandbox.hpp"
#include "vorlith_validator/types.hpp"

namespace vorlith_validator::test {

inline void write_file(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole file, or what could be read of it: a /proc record vanishes
// when its process does.
inline std::string read_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

struct ValidationLayout {
  vorlith_testkit::TempDir dir{"vorlith-validator"};
  std::string source = dir / "source";
  std::string worktree = dir / "worktree";
  std::string runtime = dir / "runtime";
  std::string home = dir / "home";

  ValidationLayout() {
    write_file(source + "/README", "source readme\n");
    write_file(worktree + "/.git/HEAD", "ref: refs/heads/main\n");
    write_file(home + "/.vorlith/secret", "profile secret\n");
    for (const char* sub : {"/home", "/tmp", "/build"}) std::filesystem::create_directories(runtime + sub);
    // Nothing a check runs may reach out for updates.
    write_file(worktree + "/.npmrc", "update-notifier=false\nfund=false\naudit=false\n");
  }

  PreparedValidation prepared() const {
    PreparedValidation p;
    p.worktree = worktree;
    p.worktree_root = worktree;
    p.source_root = source;
    p.search_roots = {"/usr/bin"};
    p.read_roots = {"/usr/lib/node_modules/npm"};
    p.real_home = home;
    p.sandbox_exec = std::string(kSandboxLauncher);
    p.runtime_dir = runtime;
    return p;
  }

  // An npm project whose script `t` is `line`.
  void npm_script(std::string_view line) const {
    std::string escaped;
    for (char c : line) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    write_file(worktree + "/package.json",
               "{\"name\":\"fixture\",\"version\":\"1.0.0\",\"private\":true,\"scripts\":{\"t\":\"" + escaped + "\"}}\n");
  }
};

inline ValidationCheck check_of(std::string program, std::vector<std::string> args, std::uint64_t timeout_ms = 60000) {
  return ValidationCheck{"check", std::move(program), std::move(args), timeout_ms};
}

// Runs `check` from its program on, with a deadline of its timeout.
inline ValidationCheckResult run_check(const PreparedValidation& prepared, const ValidationCheck& check,
                                       CancelFlag cancel = {}) {
  const auto start = std::chrono::steady_clock::now();
  return run_sandboxed_check(prepared, check, start, start + std::chrono::milliseconds(check.timeout_ms), cancel);
}

// Runs a shell line inside the sandbox with /bin/sh as the tool, past the
// tool choice (which only admits package managers).
inline ValidationCheckResult run_shell(const PreparedValidation& prepared, std::string line,
                                       std::uint64_t timeout_ms = 60000, CancelFlag cancel = {}) {
  auto placeholder = create_validator_placeholder(prepared);
  const auto command = build_check_command(prepared, validator_sandbox_parameters(prepared, *placeholder),
                                           "/usr/bin/sh", {"-c", std::move(line)});
  const auto check = check_of("npm", {}, timeout_ms);
  const auto start = std::chrono::steady_clock::now();
  return run_check_command(check, command, start, start + std::chrono::milliseconds(timeout_ms), cancel);
}

// The real user of /proc/<pid>/status, or none once the process is gone.
inline std::optional<uid_t> real_user_of(const std::string& proc_dir) {
  std::istringstream status(read_file(proc_dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    uid_t real = 0;
    if (ids >> real) return real;
  }
  return std::nullopt;
}

// Live processes (not zombies) of this process's user whose command line
// holds `marker`. The cases also run as a throwaway user beside the same
// cases run by an administrator, with the same markers: each run counts
// only its own processes.
inline std::vector<pid_t> processes_with(std::string_view marker) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (real_user_of(entry.path().string()) != ::getuid()) continue;
    std::string cmdline = read_file(entry.path().string() + "/cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    const std::string stat = read_file(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

inline std::string last_line(const std::string& text) {
  const auto at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace vorlith_validator::test
