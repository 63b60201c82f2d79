// Runs one check apart from the tests' own process: reads a request
// {"prepared": PreparedValidation, "check": ValidationCheck} from standard
// input, runs the check with its timeout as its deadline, and prints the
// check result as one JSON line. Exit 2 when the request cannot be read.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "vorlith_core/record.hpp"
#include "vorlith_validator/check_execution.hpp"
#include "vorlith_validator/types.hpp"

namespace {

struct DriverRequest {
  vorlith_validator::PreparedValidation prepared;
  vorlith_validator::ValidationCheck check;

  static const auto& record_description() {
    using R = DriverRequest;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe_object_only<R>("DriverRequest", rec::UnknownKeys::Reject,
                                                       rec::field("prepared", &R::prepared),
                                                       rec::field("check", &R::check));
    return d;
  }
};

}  // namespace

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto request = vorlith_core::record::from_text<DriverRequest>(text);
  if (!request) {
    std::fprintf(stderr, "check driver: %s\n", request.error().display().c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto result = vorlith_validator::run_sandboxed_check(
      request->prepared, request->check, start, start + std::chrono::milliseconds(request->check.timeout_ms), {});
  std::printf("%s\n", vorlith_core::record::to_text(result).c_str());
  return 0;
}
