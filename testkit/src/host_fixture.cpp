/*
 * Starts a host and performs its handshake during construction.
 */
#include "testkit/host_fixture.hpp"

#include <gtest/gtest.h>

namespace testkit {

// `profile` and `p` must be declared before `handshake_`, whose initializer uses both.
ProfileHost::ProfileHost(HostOptions options)
    : p(std::move(options)), handshake_(p.call("handshake", handshake_params(profile.root))) {
  EXPECT_TRUE(handshaken()) << "handshake: " << handshake_.dump() << "\nstderr: " << p.stderr_text();
}

}  // namespace testkit
