// Feeds arbitrary bytes to the frame reader as standard input would, and
// every decoded request through the envelope checks and the dispatcher.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "vorlith_host/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlith_host::router;
  int in = memfd_create("frames", 0);
  if (in < 0) return 0;
  if (size > 0 && write(in, data, size) != static_cast<ssize_t>(size)) {
    close(in);
    return 0;
  }
  lseek(in, 0, SEEK_SET);
  int out = open("/dev/null", O_WRONLY);
  {
    auto output = std::make_shared<HostOutput>(out);
    HostRouter router(output);
    FrameReader reader(in, 64);
    for (;;) {
      auto outcome = reader.read_request_frame();
      auto* request = std::get_if<RequestFrame>(&outcome);
      if (!request) {
        if (auto* e = std::get_if<FrameError>(&outcome)) (void)e->display();
        break;
      }
      if (auto response = dispatch_request(router, std::move(*request))) (void)write_response_frame(*output, *response);
    }
  }
  close(out);
  close(in);
  return 0;
}
