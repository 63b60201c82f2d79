#pragma once
// A credential in memory (a refresh token, a password, an authorization
// code). Its bytes live in one heap buffer that is overwritten with zeros
// before it is released: when the value is destroyed, assigned over, or
// grows into a larger buffer. There is no inline small-string buffer, so no
// copy of the secret is left in memory that nothing would clear.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_core {

namespace detail {
// Zeroes the whole buffer, then frees it.
void cleanse_and_free(void* buffer, std::size_t bytes) noexcept;

template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { cleanse_and_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};
}  // namespace detail

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString& operator=(SecretString&&) noexcept = default;
  ~SecretString() = default;

  // Replaces the content; a buffer too small for `text` is cleared and
  // released, and the old content of one that is kept is overwritten.
  void assign(std::string_view text);
  void append(std::string_view text);
  void clear() noexcept;

  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

  // Plain byte comparison: stored credentials are compared with values the
  // host itself read back, not guessed by an outside party.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::vector<char, detail::CleansingAllocator<char>> bytes_;
};

// Overwrites all of `text`'s buffer (its capacity, not only its size) with
// zeros and leaves it empty: for a plain string that held a credential on
// its way in or out (a file's bytes, an encoded record).
void cleanse(std::string& text) noexcept;

// Cleanses a string when it goes out of scope.
class CleanseOnExit {
 public:
  explicit CleanseOnExit(std::string& text) : text_(text) {}
  CleanseOnExit(const CleanseOnExit&) = delete;
  CleanseOnExit& operator=(const CleanseOnExit&) = delete;
  ~CleanseOnExit() { cleanse(text_); }

 private:
  std::string& text_;
};

namespace test_seams {
// Called with each buffer after it was cleared and before it is freed.
using SecretReleaseObserver = void (*)(const void* buffer, std::size_t bytes);
void set_secret_release_observer(SecretReleaseObserver observer);
}  // namespace test_seams

}  // namespace vorlith_core
