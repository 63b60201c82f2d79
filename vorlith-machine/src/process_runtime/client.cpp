/*
 * Connects to a Unix stream socket within a fixed time budget and works out the SHA-256 of the
 * running executable. The connect half opens a non-blocking socket, retries or polls until one
 * deadline, and hands back a blocking descriptor. The digest half shares one process-wide record
 * of file identity and digest: it can be filled from the environment, is reused while the identity
 * matches the running image, and can be written out again as an environment entry. A handoff has
 * to be taken before the first digest request, because an answer once settled there is cached for
 * the life of the process.
 */
#include "vorlith_machine/process_runtime/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/io.hpp"
#include "vorlith_core/hex.hpp"

namespace vorlith_machine::process_runtime {

namespace {

using Clock = std::chrono::steady_clock;
// One budget covers the whole connect: the retries on a full backlog and the wait for a pending
// connection share it.
constexpr auto kConnectBudget = std::chrono::seconds(2);

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

std::string_view display(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::NotAccepting: return kNotAccepting;
    case ConnectFailure::DeadlineExceeded: return kConnectDeadline;
    case ConnectFailure::ModeUnavailable: return kConnectionMode;
  }
  return kNotAccepting;
}

std::expected<vorlith_platform::UniqueFd, ConnectFailure> connect(const std::filesystem::path& socket) {
  const auto deadline = Clock::now() + kConnectBudget;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& native = socket.native();
  // A path of exactly the array's size is refused too, so the zeroed address keeps a terminating
  // NUL: with Linux's 108 bytes the longest accepted path has 107.
  if (native.size() >= sizeof(address.sun_path)) return std::unexpected(ConnectFailure::NotAccepting);
  std::memcpy(address.sun_path, native.data(), native.size());
  vorlith_platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(ConnectFailure::NotAccepting);
  // Yields 0 or the errno of the attempt, so the code below can tell a full backlog from a real
  // refusal; an interrupted call is simply repeated.
  auto attempt = [&] {
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  };
  int error = attempt();
  // A listener whose backlog is full answers EAGAIN on a Unix socket: the
  // kernel wakes no one when a place frees up, so the attempt is repeated
  // in short steps until the deadline.
  while (error == EAGAIN) {
    if (Clock::now() >= deadline) return std::unexpected(ConnectFailure::DeadlineExceeded);
    ::poll(nullptr, 0, 5);
    error = attempt();
  }
  if (error == EINPROGRESS) {
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) return std::unexpected(ConnectFailure::DeadlineExceeded);
      // The cast rounds down, so 0.4 ms left would become a zero timeout and a busy loop; the
      // added one makes it 1 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno != EINTR) return std::unexpected(ConnectFailure::NotAccepting);
      // A timeout or an interrupted poll goes round again, and the deadline check at the top
      // decides whether to give up.
      if (n <= 0) continue;
      // Writability only says that the attempt has ended; SO_ERROR says whether it succeeded, and
      // 0 there means connected.
      socklen_t size = sizeof(error);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      break;
    }
  }
  if (error != 0) return std::unexpected(ConnectFailure::NotAccepting);
  // Non-blocking mode served only the budget above; the caller receives a descriptor in blocking
  // mode.
  if (!set_blocking(fd.get(), true)) return std::unexpected(ConnectFailure::ModeUnavailable);
  return fd;
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::unexpected(std::string(kExecutableUnavailable));
  return path;
}

namespace {

// The identity of the file behind `fd`, as the handoff entry writes it.
std::optional<std::string> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Replacing or rewriting the file changes at least one of these fields. The nanoseconds are not
  // zero-padded (5 ns reads ".5"), so the text is fit for comparing as a whole, not for parsing as
  // a time.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The digest holds only for the file whose identity stands beside it; compare the identity before
// using it.
struct KnownDigest {
  std::string identity;
  std::string digest;
};

// What this process learnt of its executable: the handed-on digest of a
// service, or the digest this process computed itself.
std::optional<KnownDigest>& known_digest() {
  static std::optional<KnownDigest> known;
  return known;
}

// Hashes from the descriptor's current offset to the end, so it needs a freshly opened one. The
// cancel flag is looked at before each chunk, which means at most 64 KiB more is read after it is
// raised.
std::expected<std::string, std::string> hash_file(int fd, const std::atomic<bool>* cancel = nullptr) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string(kExecutableUnreadable));
  std::vector<char> chunk(65'536);
  for (;;) {
    if (cancel && cancel->load(std::memory_order_acquire)) return std::unexpected(std::string(kDigestAbandoned));
    auto n = vorlith_platform::read_up_to(fd, std::span(chunk.data(), chunk.size()));
    if (!n) return std::unexpected(std::string(kExecutableUnreadable));
    if (*n == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(), *n) != 1)
      return std::unexpected(std::string(kExecutableUnreadable));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1)
    return std::unexpected(std::string(kExecutableUnreadable));
  return vorlith_core::hex_lower(std::span(digest.data(), size));
}

// The running image itself, whatever its path names now; only while the
// path can still be told.
std::expected<vorlith_platform::UniqueFd, std::string> open_running_image() {
  auto path = executable_path();
  if (!path) return std::unexpected(path.error());
  vorlith_platform::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(kExecutableUnavailable));
  return fd;
}

// Accepts the form hex_lower produces for SHA-256: 32 bytes as 64 lowercase digits. Uppercase
// digits are refused.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Reads the whole image on every call and neither consults nor fills the cached digest.
std::expected<std::string, std::string> hash_executable() {
  auto fd = open_running_image();
  if (!fd) return std::unexpected(fd.error());
  return hash_file(fd->get());
}

// The lock is held while hashing, so callers that arrive together wait and share one result.
// Failures are cached like successes, except an abandoned run.
std::expected<std::string, std::string> executable_sha256(const std::atomic<bool>* cancel) {
  static std::mutex mutex;
  static std::optional<std::expected<std::string, std::string>> digest;
  std::lock_guard lock(mutex);
  if (digest) return *digest;
  auto fd = open_running_image();
  if (!fd) return *(digest = std::unexpected(fd.error()));
  auto identity = file_identity(fd->get());
  auto& known = known_digest();
  if (identity && known && known->identity == *identity) return *(digest = known->digest);
  auto computed = hash_file(fd->get(), cancel);
  // An abandoned digest is no answer: the next caller computes it.
  if (!computed && computed.error() == kDigestAbandoned) return computed;
  // Only a digest with a known identity is kept for handing on; otherwise an earlier record that
  // failed to match is dropped, so it cannot be passed to another process.
  if (computed && identity) known = KnownDigest{*identity, *computed};
  else known.reset();
  return *(digest = std::move(computed));
}

std::optional<std::string> executable_digest_handoff() {
  // Asking for the digest first confirms or replaces the record before it is written out.
  auto digest = executable_sha256();
  const auto& known = known_digest();
  if (!digest || !known) return std::nullopt;
  return std::string(kDigestHandoffVariable) + "=" + known->identity + ":" + known->digest;
}

void take_executable_digest_handoff() {
  const std::string name(kDigestHandoffVariable);
  const char* value = std::getenv(name.c_str());
  if (!value) return;
  const std::string text(value);
  ::unsetenv(name.c_str());
  // The identity itself contains colons, so the split is at the last one: "1:2:3:4.5:6.7:<digest>"
  // gives "1:2:3:4.5:6.7" and the digest. The identity is not checked here; a wrong one just fails
  // the comparison in executable_sha256.
  const auto split = text.rfind(':');
  if (split == std::string::npos || !is_hex_digest(std::string_view(text).substr(split + 1))) return;
  known_digest() = KnownDigest{text.substr(0, split), text.substr(split + 1)};
}

}  // namespace vorlith_machine::process_runtime
