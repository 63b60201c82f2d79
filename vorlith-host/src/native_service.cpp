/*
 * Refuses to run the native execution service: each path writes one line to stderr and returns
 * exit code 1, even when the arguments pass every check.
 */
#include <fmt/format.h>

#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_host/host_main.hpp"

namespace vorlith_host {
namespace {

int fail(std::string_view text) {
  vorlith_core::write_stderr_line(fmt::format("Native execution service stopped: {}", text));
  return 1;
}

}  // namespace

int run_native_execution_service(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail("invalid native execution bootstrap");
  const std::string& root = args[1];
  // A std::string can hold a NUL, but a C path would end there and name another directory.
  if (root.find('\0') != std::string::npos) return fail("invalid data root: path contains NUL");
  if (root.empty() || root[0] != '/') return fail("invalid data root: path must be absolute");
  return fail("native execution service is not available in this build");
}

}  // namespace vorlith_host
