// Feeds arbitrary bytes to the frame reader as standard input would, and
// every decoded request through the envelope checks and the response
// writer. Requests are not dispatched: a handshake would lay out a profile
// wherever the input points.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "vorlith_host/router.hpp"

namespace {

using namespace vorlith_host::router;

// One router for the whole run: building it probes the machine.
HostRouter& router() {
  static auto* output = new std::shared_ptr<HostOutput>(std::make_shared<HostOutput>(open("/dev/null", O_WRONLY)));
  static auto* r = new HostRouter(*output);
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int in = memfd_create("frames", 0);
  if (in < 0) return 0;
  if (size > 0 && write(in, data, size) != static_cast<ssize_t>(size)) {
    close(in);
    return 0;
  }
  lseek(in, 0, SEEK_SET);
  HostRouter& host = router();
  FrameReader reader(in, 64);
  for (;;) {
    auto outcome = reader.read_request_frame();
    auto* request = std::get_if<RequestFrame>(&outcome);
    if (!request) {
      if (auto* e = std::get_if<FrameError>(&outcome)) (void)e->display();
      break;
    }
    (void)invalid_params_error(request->params);
    if (auto refusal = host.check_envelope(*request))
      (void)write_response_or_refusal(*host.output(), *refusal, request->method);
  }
  close(in);
  return 0;
}
