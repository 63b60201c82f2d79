// The process in the withholding tests: withholds the variables its
// arguments name, then prints what it shows of its environment: each entry
// of /proc/self/environ as "environ <entry>", and for each name
// "getenv <name>=<value>" and "withheld <name>=<value>" ("(none)" when
// there is none); then the environment a child started afterwards gets, as
// "child <entry>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> names(argv + 1, argv + argc);
  vorlith_platform::withhold_variables(names);

  std::ifstream in("/proc/self/environ", std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t at = 0; at < block.size();) {
    auto end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    if (end > at) std::printf("environ %s\n", block.substr(at, end - at).c_str());
    at = end + 1;
  }
  for (auto name : names) {
    const std::string owned(name);
    const char* value = std::getenv(owned.c_str());
    std::printf("getenv %s=%s\n", owned.c_str(), value ? value : "(none)");
    auto kept = vorlith_platform::withheld_variable(name);
    std::printf("withheld %s=%s\n", owned.c_str(), kept ? kept->c_str() : "(none)");
  }
  vorlith_platform::ProcessSpec env;
  env.program = "/usr/bin/env";
  env.argv = {"env"};
  // A loaded machine can take seconds to start it; the test is not about that.
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(1);
  auto run = vorlith_platform::run_process(env, limits);
  if (!run) return 1;
  for (std::size_t at = 0; at < run->out.size();) {
    auto end = run->out.find('\n', at);
    if (end == std::string::npos) end = run->out.size();
    std::printf("child %s\n", run->out.substr(at, end - at).c_str());
    at = end + 1;
  }
  return 0;
}
