#include "vorlith_build/seams.hpp"
#include "vorlith_core/secret_string.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <new>

namespace vorlith_core {

#if defined(VORLITH_TEST_SEAMS)
namespace {
std::atomic<test_seams::SecretReleaseObserver> release_observer{nullptr};
}
void test_seams::set_secret_release_observer(SecretReleaseObserver observer) { release_observer.store(observer); }
#endif

void detail::cleanse_and_free(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr) return;
  OPENSSL_cleanse(buffer, bytes);
#if defined(VORLITH_TEST_SEAMS)
  if (auto observer = release_observer.load()) observer(buffer, bytes);
#endif
  ::operator delete(buffer);
}

// A buffer that is too small is replaced, and the allocator clears the old
// one as it releases it; a kept buffer is overwritten before reuse so a
// shorter value leaves nothing of the old one behind.
void SecretString::assign(std::string_view text) {
  clear();
  bytes_.assign(text.begin(), text.end());
}

void SecretString::append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

void SecretString::clear() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void cleanse(std::string& text) noexcept {
  // Growing to the capacity reallocates nothing and makes every byte of the
  // buffer part of the value, so all of it can be overwritten.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace vorlith_core
