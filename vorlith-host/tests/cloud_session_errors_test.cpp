// The generic cloud session failure answer, as the front end reads it.
#include <gtest/gtest.h>

#include "cloud/cloud_session_errors.hpp"

namespace {

using vorlith_host::router::cloud_session_error_response;

TEST(CloudSessionErrorResponseTest, DetailsNameTheOperationThenTheReason) {
  std::string with_reason;
  vorlith_host::router::append_response_json(with_reason, cloud_session_error_response("r1", "cloud_session_clear", true,
                                                                               "store_locked"));
  EXPECT_EQ(with_reason,
            R"({"v":3,"id":"r1","ok":false,"error":{"code":"cloud_session_error",)"
            R"("message":"Cloud session operation failed","retryable":true,)"
            R"("details":{"operation":"cloud_session_clear","reason":"store_locked"}}})");

  std::string without_reason;
  vorlith_host::router::append_response_json(without_reason,
                                     cloud_session_error_response("r2", "cloud_refresh_token_store", false));
  EXPECT_EQ(without_reason,
            R"({"v":3,"id":"r2","ok":false,"error":{"code":"cloud_session_error",)"
            R"("message":"Cloud session operation failed","retryable":false,)"
            R"("details":{"operation":"cloud_refresh_token_store"}}})");
}

}  // namespace
