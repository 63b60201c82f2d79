#pragma once
// What the benchmarks that drive the built host share: the handshake frame
// that opens a profile under `root`.
#include <string>

#include "vorlith_host_client/host_client.hpp"

namespace bench_support {

inline std::string handshake_frame(const std::string& root) {
  return vorlith_host_client::frame(
      "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"handshake\",\"deadlineMs\":10000,"
      "\"params\":{\"protocolVersion\":3,\"appVersion\":\"bench\",\"profileKind\":\"primary\",\"profileId\":"
      "\"electron-primary-v1\",\"dataRoot\":\"" +
      root + "\"}}");
}

}  // namespace bench_support
