#pragma once
// Where the cloud lives: the two regional API origins and the sandbox
// service's domain. Release builds use the built-in values only; test
// builds can replace them so every cloud call reaches a loopback fake.
#include <string>

namespace vorlith_cloud_session {

struct CloudDeployment {
  std::string global_origin;  // the pinned cloud API origin, no trailing "/"
  std::string cn_origin;
  std::string sandbox_domain;  // the sandbox service's default domain
};

const CloudDeployment& deployment();

namespace test_seams {
void set_deployment(CloudDeployment deployment);
void reset_deployment();
}  // namespace test_seams

}  // namespace vorlith_cloud_session
