#pragma once
// Test builds only: the host started by end-to-end tests reaches a loopback
// fake cloud instead of the real one. The file named by
// VORLITH_TEST_CLOUD_DEPLOYMENT replaces the cloud origins and the sandbox
// domain, adds a CA to trust and can send a host name to a loopback port.
// Release builds compile none of this and read no such variable.
#include "vorlith_build/seams.hpp"
#ifdef VORLITH_TEST_SEAMS
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_host::cloud {

inline constexpr const char* kTestCloudDeploymentVariable = "VORLITH_TEST_CLOUD_DEPLOYMENT";

struct TestCloudDeployment {
  std::string globalOrigin;
  std::string cnOrigin;
  std::string sandboxDomain;
  std::optional<std::string> caFile;
  std::optional<std::string> connectHostSuffix;
  std::optional<std::uint16_t> connectPort;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TestCloudDeployment;
    static const auto d = r::describe<R>(
        "TestCloudDeployment", r::UnknownKeys::Reject, r::field("globalOrigin", &R::globalOrigin),
        r::field("cnOrigin", &R::cnOrigin), r::field("sandboxDomain", &R::sandboxDomain),
        r::field("caFile", &R::caFile), r::field("connectHostSuffix", &R::connectHostSuffix),
        r::field("connectPort", &R::connectPort));
    return d;
  }
};

// Applies the file the variable names; nothing when it is unset. An
// unreadable file is an error: a test must never fall back to the real cloud.
std::expected<void, std::string> apply_test_cloud_deployment();

}  // namespace vorlith_host::cloud
#endif
