#pragma once
// Test-only hooks of the account API client; release builds have none.
#ifdef VORLITH_TEST_SEAMS
#include <functional>

namespace vorlith_cloud_session::test_seams {

// Runs after a sign-in reply has been checked, before the store lock is
// taken: where a crash would leave the store reserved and without a token.
void set_before_auth_store_hook(std::function<void()> hook);

}  // namespace vorlith_cloud_session::test_seams
#endif
