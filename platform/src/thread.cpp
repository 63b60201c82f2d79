#include "platform/thread.hpp"

#include <pthread.h>

#include <fstream>

namespace vorlith_platform {
namespace {
thread_local std::string g_thread_name;
constexpr std::size_t kKernelNameLimit = 15;
}  // namespace

void set_current_thread_name(std::string_view name) {
  g_thread_name.assign(name);
  std::string truncated(name.substr(0, kKernelNameLimit));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() { return g_thread_name; }

std::string kernel_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace vorlith_platform
