#pragma once
// The process an envd Start request names, run for real: bash under
// bubblewrap with the system directories read-only and the sandbox's
// directories bound to directories of the test.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace cloud_sandbox_test {

struct SandboxMounts {
  std::filesystem::path workspace;  // at /workspace
  std::filesystem::path home;       // at /home/workspace-agent
  // At /tmp; a private tmpfs when unset.
  std::optional<std::filesystem::path> tmp;
  // The working directory; the request's "cwd" when unset.
  std::optional<std::string> chdir;
};

inline std::expected<vorlith_platform::RunResult, std::error_code> run_envd_process(const nlohmann::json& process,
                                                                                  const SandboxMounts& mounts) {
  std::vector<std::string> argv{"bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                                "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                                "--symlink", "usr/sbin", "/sbin", "--ro-bind", "/etc", "/etc", "--dev", "/dev",
                                "--proc", "/proc"};
  if (mounts.tmp)
    argv.insert(argv.end(), {"--bind", mounts.tmp->string(), "/tmp"});
  else
    argv.insert(argv.end(), {"--tmpfs", "/tmp"});
  argv.insert(argv.end(), {"--bind", mounts.workspace.string(), "/workspace", "--dir", "/home", "--bind",
                           mounts.home.string(), "/home/workspace-agent", "--chdir",
                           mounts.chdir.value_or(process.at("cwd").get<std::string>()), "--unshare-all",
                           "--die-with-parent", "--clearenv", "--setenv", "PATH", "/usr/bin:/bin", "--setenv",
                           "HOME", "/home/workspace-agent"});
  for (auto& [key, value] : process.at("envs").items()) argv.insert(argv.end(), {"--setenv", key, value.get<std::string>()});
  argv.push_back(process.at("cmd").get<std::string>());
  for (auto& arg : process.at("args")) argv.push_back(arg.get<std::string>());
  vorlith_platform::ProcessSpec spec;
  spec.program = "bwrap";
  spec.search_path = true;
  spec.argv = argv;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  return vorlith_platform::run_process(spec, limits);
}

}  // namespace cloud_sandbox_test
