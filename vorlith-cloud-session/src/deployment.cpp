/*
 * Keeps one process-wide set of cloud addresses, built on first use from the compiled-in URL and
 * two constants, which test builds can replace.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_session/deployment.hpp"

#include <string_view>

#include "vorlith_cloud_session/pinned_origin.hpp"

namespace vorlith_cloud_session {
namespace {

constexpr std::string_view kCnOrigin = "https://api.vorlith.cn";
constexpr std::string_view kSandboxDomain = "e2b.app";

CloudDeployment built_in_deployment() {
  // Copied into a string because trailing slashes are cut off next.
  std::string global(built_in_cloud_api_url());
  while (global.ends_with('/')) global.pop_back();
  return CloudDeployment{std::move(global), std::string(kCnOrigin), std::string(kSandboxDomain)};
}

CloudDeployment& current_deployment() {
  static CloudDeployment current = built_in_deployment();
  return current;
}

}  // namespace

// Hands out a reference to the shared object, so a replacement also shows through references
// obtained earlier.
const CloudDeployment& deployment() { return current_deployment(); }

#ifdef VORLITH_TEST_SEAMS
void test_seams::set_deployment(CloudDeployment replacement) { current_deployment() = std::move(replacement); }
void test_seams::reset_deployment() { current_deployment() = built_in_deployment(); }
#endif

}  // namespace vorlith_cloud_session
