// vorlith-tests: one thread
// The test build's cloud deployment file: what it replaces, and that a bad
// file is an error rather than a silent fall-back to the real cloud.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "cloud/test_deployment.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

// Each test gets its own directory, but the variable and the settings it leads to outlive the
// fixture object, so they have to be put back after every test.
class TestCloudDeploymentTest : public ::testing::Test {
 protected:
  // The body runs before dir_ is destroyed, so the variable stops naming the file before its
  // directory goes.
  ~TestCloudDeploymentTest() override {
    ::unsetenv(vorlith_host::cloud::kTestCloudDeploymentVariable);
    vorlith_cloud_session::test_seams::reset_deployment();
    vorlith_http::test_seams::set_ca_file("");
    vorlith_http::test_seams::clear_connect_to();
  }
  void write(const std::string& text) {
    const auto path = dir_.path() / "deployment.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // variable points to it. Opening truncates, so a second write in one test leaves nothing of
    // the first.
    std::ofstream(path) << text;
    ::setenv(vorlith_host::cloud::kTestCloudDeploymentVariable, path.c_str(), 1);
  }
  vorlith_testkit::TempDir dir_{"test-cloud-deployment"};
};

TEST_F(TestCloudDeploymentTest, UnsetChangesNothing) {
  // Plain auto makes a copy; a reference could end up being compared with itself below.
  const auto before = vorlith_cloud_session::deployment();
  ::unsetenv(vorlith_host::cloud::kTestCloudDeploymentVariable);
  ASSERT_TRUE(vorlith_host::cloud::apply_test_cloud_deployment());
  EXPECT_EQ(vorlith_cloud_session::deployment().global_origin, before.global_origin);
}

TEST_F(TestCloudDeploymentTest, ReplacesTheOriginsAndTheSandboxDomain) {
  write(R"({"globalOrigin":"https://api.cloud.test","cnOrigin":"https://cn.cloud.test","sandboxDomain":"sb.test",)"
        R"("connectHostSuffix":"cloud.test","connectPort":4443})");
  auto applied = vorlith_host::cloud::apply_test_cloud_deployment();
  // The message is evaluated only on failure, so error() is not called on a success.
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(vorlith_cloud_session::deployment().global_origin, "https://api.cloud.test");
  EXPECT_EQ(vorlith_cloud_session::deployment().cn_origin, "https://cn.cloud.test");
  EXPECT_EQ(vorlith_cloud_session::deployment().sandbox_domain, "sb.test");
}

TEST_F(TestCloudDeploymentTest, BadFilesAreErrors) {
  // In order: broken JSON, two origins or domains absent, a connectPort without its
  // connectHostSuffix, and an unknown key.
  for (std::string text : {std::string("{"), std::string(R"({"globalOrigin":"x"})"),
                           std::string(R"({"globalOrigin":"a","cnOrigin":"b","sandboxDomain":"c","connectPort":1})"),
                           std::string(R"({"globalOrigin":"a","cnOrigin":"b","sandboxDomain":"c","other":1})")}) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_FALSE(vorlith_host::cloud::apply_test_cloud_deployment());
  }
  ::setenv(vorlith_host::cloud::kTestCloudDeploymentVariable, (dir_.path() / "missing.json").c_str(), 1);
  // A variable naming an absent file fails, whereas an unset one succeeds.
  EXPECT_FALSE(vorlith_host::cloud::apply_test_cloud_deployment());
}

}  // namespace
