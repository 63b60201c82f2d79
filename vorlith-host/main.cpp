#include <unistd.h>

#include "vorlith_host/host_main.hpp"

#if defined(__SANITIZE_THREAD__)
// whisper.cpp is built without the thread sanitizer, which therefore does
// not see ggml's compute threads meet at their barrier; what it reports of
// the buffers those threads share during a recognition comes from that
// blindness. Races of the host's own code stay reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:/whisper.cpp/ggml/src/\n"
         "race:/whisper.cpp/src/whisper.cpp\n";
}
#endif

int main(int argc, char** argv) {
  int status = vorlith_host::host_main(argc, argv);
  // Worker threads may still be running detached; ending here without
  // running static destructors keeps them from racing a torn-down process.
  _exit(status);
}
