#include "platform/thread_beside.hpp"

#include <pthread.h>
#include <sched.h>

#include <optional>
#include <utility>

namespace vorlith_platform {
namespace {

// Gives the calling thread `allowed` back. Should that set have been
// narrowed in the meantime so that none of it is left, every processor is
// asked for: the kernel keeps the thread to the ones it may use, rather than
// leave it held to one.
void allow(const cpu_set_t& allowed) {
  if (pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed) == 0) return;
  cpu_set_t every;
  CPU_ZERO(&every);
  for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &every);
  (void)pthread_setaffinity_np(pthread_self(), sizeof every, &every);
}

// Holds the calling thread to the processor it runs on while a thread is
// started, which inherits that one processor; the caller gets its own set
// back when this ends, and the new thread takes the same set when it begins.
class HeldToThisProcessor {
 public:
  HeldToThisProcessor() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return;
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_) != 0) return;
    if (!CPU_ISSET(cpu, &allowed_)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    held_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  HeldToThisProcessor(const HeldToThisProcessor&) = delete;
  HeldToThisProcessor& operator=(const HeldToThisProcessor&) = delete;
  ~HeldToThisProcessor() {
    if (held_) allow(allowed_);
  }

  // The set the caller had; none when it was not held.
  std::optional<cpu_set_t> allowed() const { return held_ ? std::optional<cpu_set_t>(allowed_) : std::nullopt; }

 private:
  cpu_set_t allowed_{};
  bool held_ = false;
};

}  // namespace

std::expected<ThreadHandle, std::error_code> spawn_named_thread_beside_caller(std::string name,
                                                                              std::function<void()> body,
                                                                              PanicHandler on_panic) {
  HeldToThisProcessor held;
  const std::optional<cpu_set_t> allowed = held.allowed();
  return spawn_named_thread(
      std::move(name),
      [allowed, body = std::move(body)] {
        if (allowed) allow(*allowed);
        body();
      },
      std::move(on_panic));
}

}  // namespace vorlith_platform
