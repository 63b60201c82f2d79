#include <unistd.h>

#include "vorlith_host/host_main.hpp"

int main(int argc, char** argv) {
  int status = vorlith_host::host_main(argc, argv);
  // Worker threads may still be running detached; ending here without
  // running static destructors keeps them from racing a torn-down process.
  _exit(status);
}
