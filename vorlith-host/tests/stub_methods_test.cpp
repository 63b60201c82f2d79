// Methods whose subsystem is not part of the host yet, driven through the
// built host after a real handshake: each reads its params record first, so
// a params shape error is the plain invalid_params answer, and only then
// gives its family's refusal with the operation word its family uses.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"

namespace {

using nlohmann::json;
using host_methods_test::kContract;

json refusal(const char* code, const char* message, const char* operation) {
  return {{"code", code}, {"message", message}, {"retryable", false}, {"details", {{"operation", operation}}}};
}

struct StubCase {
  const char* method;
  json undecodable;  // a params value of the wrong shape
  json decodable;    // a params value the method's record reads
  json refused;      // the error the decodable params are answered with
};

void PrintTo(const StubCase& c, std::ostream* os) { *os << c.method; }

// One host for the whole table: stubs keep no state between requests.
class StubMethods : public ::testing::TestWithParam<StubCase> {
 protected:
  static void SetUpTestSuite() { host_ = new testkit::ProfileHost(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static testkit::ProfileHost* host_;
};

testkit::ProfileHost* StubMethods::host_ = nullptr;

json error_of(const json& response) {
  EXPECT_EQ(response.value("ok", true), false) << response.dump();
  return response.value("error", json());
}

TEST_P(StubMethods, ReadParamsThenRefuseWithTheFamilysWord) {
  const auto& c = GetParam();
  ASSERT_TRUE(host_->handshaken());
  EXPECT_EQ(error_of(host_->call(c.method, c.undecodable)), kContract);
  EXPECT_EQ(error_of(host_->call(c.method, c.decodable)), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Families, StubMethods,
    ::testing::Values(
        StubCase{"companion_verify_pairing", {{"connectionId", "c"}}, {{"connectionId", "c"}, {"runId", 1}},
                 refusal("companion_pairing_unavailable", "Companion pairing is unavailable", "verify_pairing")}),
    [](const auto& info) { return std::string(info.param.method); });

}  // namespace
