/*
 * Reads a record from the file an environment variable names and passes its values to the test
 * seams of the cloud session and HTTP libraries. Parsing and the pairing check come before the
 * first seam is set, so a rejected file changes none of them.
 */
#include "vorlith_build/seams.hpp"
#include "cloud/test_deployment.hpp"

#ifdef VORLITH_TEST_SEAMS
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_http/test_seams.hpp"

namespace vorlith_host::cloud {

std::expected<void, std::string> apply_test_cloud_deployment() {
  const char* path = std::getenv(kTestCloudDeploymentVariable);
  if (!path) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  auto deployment = vorlith_core::record::from_text<TestCloudDeployment>(text.str());
  if (!deployment) return std::unexpected(deployment.error().display());
  // Both or neither: port 8443 without a suffix is refused here, as is a suffix without a port,
  // which is why connectPort can be dereferenced below.
  if (deployment->connectHostSuffix.has_value() != deployment->connectPort.has_value()) {
    return std::unexpected("connectHostSuffix and connectPort go together");
  }
  vorlith_cloud_session::test_seams::set_deployment(
      {deployment->globalOrigin, deployment->cnOrigin, deployment->sandboxDomain});
  if (deployment->caFile) vorlith_http::test_seams::set_ca_file(*deployment->caFile);
  if (deployment->connectHostSuffix) {
    vorlith_http::test_seams::set_connect_to(*deployment->connectHostSuffix, "127.0.0.1", *deployment->connectPort);
  }
  return {};
}

}  // namespace vorlith_host::cloud
#endif
