// The generic cloud session failure answer, as the front end reads it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "cloud/cloud_methods.hpp"
#include "cloud/cloud_session_errors.hpp"
#include "host/router_state.hpp"

namespace {

using vorlith_host::router::cloud_session_error_response;

// Both cases compare the whole serialized line, so key order counts as much as the values:
// operation has to come before reason inside details, and a reordering fails even though the JSON
// means the same.
TEST(CloudSessionErrorResponseTest, DetailsNameTheOperationThenTheReason) {
  std::string with_reason;
  vorlith_host::router::append_response_json(with_reason, cloud_session_error_response("r1", "cloud_session_clear", true,
                                                                               "store_locked"));
  EXPECT_EQ(with_reason,
            R"({"v":3,"id":"r1","ok":false,"error":{"code":"cloud_session_error",)"
            R"("message":"Cloud session operation failed","retryable":true,)"
            R"("details":{"operation":"cloud_session_clear","reason":"store_locked"}}})");

  // With the fourth argument left out, details holds operation alone; the reason key is absent,
  // not null or an empty string. The third argument comes out as retryable, here false.
  std::string without_reason;
  vorlith_host::router::append_response_json(without_reason,
                                     cloud_session_error_response("r2", "cloud_refresh_token_store", false));
  EXPECT_EQ(without_reason,
            R"({"v":3,"id":"r2","ok":false,"error":{"code":"cloud_session_error",)"
            R"("message":"Cloud session operation failed","retryable":false,)"
            R"("details":{"operation":"cloud_refresh_token_store"}}})");
}

// The refresh holds its flight lock across a network call, so reached on
// the protocol thread it refuses to run there.
TEST(CloudSessionErrorResponseTest, ARefreshReachingTheProtocolThreadAsksForAsynchronousDispatch) {
  using namespace vorlith_host::router;
  // The answer is checked from the handler's return value, so whatever reaches the output can be
  // discarded.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RouterState state(std::make_shared<HostOutput>(fd));
  // The row is built by hand, but its binding comes from the method table, so the handler
  // registered for this name is the one that runs.
  const MethodRow row{"cloud_session_refresh", Family::Sync, Catalogue::CloudSession, "refresh",
                      find_method("cloud_session_refresh")->binding, kProfile | kChecks | kWorkers};
  RequestFrame request;
  request.v = 3;
  request.id = "r1";
  request.method = "cloud_session_refresh";
  request.deadlineMs = 1'000;
  request.params.text = "{}";
  MethodContext ctx(state, row, request);
  // Calling the handler directly keeps it on the test's own thread, with no dispatcher in between.
  // The assertion stops the test before an empty answer is dereferenced.
  auto answer = row.binding.handler(ctx);
  ASSERT_TRUE(answer);
  std::string text;
  append_response_json(text, *answer);
  // The code differs from the generic cloud_session_error, and operation is the short "refresh",
  // not the full method name.
  EXPECT_EQ(text, R"({"v":3,"id":"r1","ok":false,"error":{"code":"cloud_session_dispatch_required",)"
                  R"("message":"Cloud refresh requires asynchronous Host dispatch","retryable":true,)"
                  R"("details":{"operation":"refresh"}}})");
}

}  // namespace
