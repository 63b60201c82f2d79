// Holds the test sources marked as running on one thread to it. The
// ThreadSanitizer tree leaves them out, so a thread one of their tests
// starts would go unchecked there; the AddressSanitizer tree runs every test
// with this guard, and such a test fails here instead.
//
// The program's own pthread_create stands in front of the sanitizer's,
// which it calls: the runtime defines its wrapper under a second name, and
// the plain name only weakly.
#include <pthread.h>

#include <atomic>
#include <string_view>

#include <gtest/gtest.h>

extern "C" int __interceptor_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                            void* (*start)(void*), void* arg);

// The file names of this program's marked test sources, ending in a null.
extern const char* const vorlith_one_thread_sources[];

namespace {

std::atomic<unsigned long> g_threads_started{0};

bool marked(std::string_view file) {
  const auto slash = file.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  for (const char* const* source = vorlith_one_thread_sources; *source != nullptr; ++source) {
    if (name == *source) return true;
  }
  return false;
}

class OneThreadGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    started_before_ = g_threads_started.load(std::memory_order_relaxed);
  }

  // Listeners hear a test's end in the reverse of their order, so this
  // failure is the test's own before the printer reports it.
  void OnTestEnd(const testing::TestInfo& info) override {
    const unsigned long started = g_threads_started.load(std::memory_order_relaxed) - started_before_;
    if (started == 0 || info.file() == nullptr || !marked(info.file())) return;
    ADD_FAILURE_AT(info.file(), info.line())
        << "this test started " << started << " thread(s), but its source is marked \""
        << VORLITH_ONE_THREAD_MARK "\", which keeps it out of the ThreadSanitizer tree: "
        << "take the mark off its first line";
  }

 private:
  unsigned long started_before_ = 0;
};

const bool g_installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new OneThreadGuard);
  return true;
}();

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  g_threads_started.fetch_add(1, std::memory_order_relaxed);
  return __interceptor_pthread_create(thread, attr, start, arg);
}
