/*
 * Speaks the framed protocol of the native service over a Unix socket and decides where that
 * socket lives. A frame is a four-byte big-endian length followed by a JSON body; requests and
 * replies share one writer and one reader, built on send and receive helpers that wait on a
 * non-blocking descriptor until a single deadline. FrameDeadline::start has to come first, since
 * it sets that mode and fixes the deadline. The path functions derive the socket's place from the
 * profile root and prepare a private directory for it. The codec at the end maps replies to an
 * object with one member, Ok or Err.
 */
#include "vorlith_machine/process_runtime/protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/peer.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/hex.hpp"

namespace vorlith_machine::process_runtime {

namespace {

using Clock = std::chrono::steady_clock;

// The flag belongs to the open file description, so duplicates of the descriptor change mode with
// it.
std::expected<void, std::error_code> set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

// The poll timeout for the time left: whole milliseconds, capped, plus one
// so a wake just short of the deadline does not spin.
int poll_millis(Clock::duration left) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // The cap leaves room for the added one: 2147483646 + 1 is exactly the largest int, so the sum
  // cannot overflow. A remainder of 0.4 ms gives 0 + 1 = 1 ms.
  if (ms > 2'147'483'646) ms = 2'147'483'646;
  return static_cast<int>(ms) + 1;
}

// Empty at the deadline itself as well as after it, so a returned duration is greater than zero.
std::optional<Clock::duration> time_left(const FrameDeadline& frame) {
  auto now = Clock::now();
  if (now >= frame.deadline()) return std::nullopt;
  return frame.deadline() - now;
}

// Success does not promise that the socket is ready: a timeout and an interrupted poll also return
// normally. The callers try the socket again and check the deadline themselves.
FrameResult<void> wait_for(const FrameDeadline& frame, short events) {
  auto left = time_left(frame);
  if (!left) return std::unexpected(FrameError::deadline());
  pollfd p{frame.fd(), events, 0};
  if (::poll(&p, 1, poll_millis(*left)) < 0 && errno != EINTR) return std::unexpected(FrameError::from_errno(errno));
  return {};
}

template <class T>
FrameResult<void> write_frame(const FrameDeadline& frame, const T& record, std::size_t bound) {
  // The length goes out in one write with the body: the peer then wakes
  // once for the frame rather than once for its first four bytes.
  std::string bytes(4, '\0');
  bytes.reserve(128);
  {
    // The writer appends behind the four placeholder bytes, which are filled in once the body's
    // size is known.
    vorlith_core::json::Writer w(bytes);
    vorlith_core::record::write(w, record);
  }
  const std::size_t size = bytes.size() - 4;
  // Both checks come before anything is sent, so a refused record leaves no partial frame on the
  // connection.
  if (size == 0) return std::unexpected(FrameError::of(FrameError::Kind::EmptyBody));
  if (size > bound) return std::unexpected(FrameError::of(FrameError::Kind::BodyTooLong, size, bound));
  const auto n = static_cast<std::uint32_t>(size);
  // Most significant byte first: a body of 300 bytes (0x12C) is announced as 00 00 01 2C.
  bytes[0] = static_cast<char>(n >> 24);
  bytes[1] = static_cast<char>(n >> 16);
  bytes[2] = static_cast<char>(n >> 8);
  bytes[3] = static_cast<char>(n);
  if (auto s = send_all(frame, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())); !s)
    return s;
  // A reply that lands after the deadline is as good as lost to the peer,
  // which has given up by then: the writer learns of it too.
  if (Clock::now() >= frame.deadline()) return std::unexpected(FrameError::deadline());
  return {};
}

template <class T>
FrameResult<std::variant<T, EndOfInput>> read_frame(const FrameDeadline& frame, std::size_t bound) {
  // Reads exactly four bytes before the body and never more, so nothing of the body or of a
  // following frame is taken by mistake.
  std::uint8_t length[4];
  std::size_t have = 0;
  // A frame is read when it is awaited, its first bytes rarely there yet:
  // waiting first saves the read that would only find nothing.
  if (auto s = wait_for(frame, POLLIN); !s) return std::unexpected(s.error());
  while (have < 4) {
    auto n = recv_some(frame, std::span(length + have, 4 - have));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // A peer that closes between frames is an ordinary end; one that closes after one to three
      // bytes has broken off a frame, which is an error.
      if (have == 0) return EndOfInput{};
      return std::unexpected(FrameError::of(FrameError::Kind::TruncatedLength, 4, have));
    }
    have += *n;
  }
  // Each byte is widened to 32 unsigned bits before the shift; a plain byte would be promoted to
  // int, where a high first byte shifted by 24 does not fit. The bytes 00 00 01 2C give 300.
  std::uint32_t size = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                       (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (size == 0) return std::unexpected(FrameError::of(FrameError::Kind::EmptyBody));
  // The length comes from the peer, so it is held against the bound before the buffer is
  // allocated.
  if (size > bound) return std::unexpected(FrameError::of(FrameError::Kind::BodyTooLong, size, bound));
  std::vector<std::uint8_t> body(size);
  std::size_t got = 0;
  while (got < size) {
    auto n = recv_some(frame, std::span(body.data() + got, size - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0)
      return std::unexpected(FrameError::of(FrameError::Kind::TruncatedBody, size, got));
    got += *n;
  }
  auto record =
      vorlith_core::record::from_text<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!record) return std::unexpected(FrameError::of_json(std::move(record.error())));
  return std::move(*record);
}

}  // namespace

namespace {

constexpr std::size_t kSocketPathLimit = sizeof(sockaddr_un{}.sun_path);

// Strictly less, to leave a byte for the terminating NUL: with Linux's 108 bytes, a path of 107
// fits and one of 108 does not.
bool fits(const std::filesystem::path& p) { return p.native().size() < kSocketPathLimit; }

// lstat keeps a symbolic link from passing as the directory it points to. The mask refuses any
// right for group or others: 0700 passes, while 0750 leaves 050 and fails.
bool private_directory_of_ours(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// 24 of the 64 hex digits, or 96 bits, keep the path short and still tell profiles apart. The
// digest is over the path's text, so "/a/b" and "/a/b/" give different results.
std::string root_digest(const std::filesystem::path& profile_root) {
  return vorlith_core::sha256_hex(profile_root.native()).substr(0, 24);
}

std::filesystem::path tmp_socket_dir(const std::filesystem::path& profile_root) {
  return std::filesystem::path(fmt::format("/tmp/vorlith-native-{}-{}", ::geteuid(), root_digest(profile_root)));
}

std::filesystem::path profile_socket(const std::filesystem::path& profile_root) {
  return profile_root / "native-runtime" / "service.sock";
}

// The runtime directory's socket, when the variable names this user's
// private directory and the path fits.
std::optional<std::filesystem::path> runtime_dir_socket(const std::filesystem::path& profile_root) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is ignored, and the caller falls through to /tmp.
  if (!runtime || runtime[0] != '/') return std::nullopt;
  std::filesystem::path base(runtime);
  auto candidate = base / ("vorlith-native-" + root_digest(profile_root)) / "service.sock";
  // Only the base directory is checked at this point; the subdirectory may not exist yet and is
  // made by prepare_socket_dir.
  if (!fits(candidate) || !private_directory_of_ours(base)) return std::nullopt;
  return candidate;
}

}  // namespace

// Tries the profile, then the runtime directory, then /tmp. "/native-runtime/service.sock" takes
// 28 bytes, so with a limit of 108 a root of up to 79 bytes keeps its socket in the profile. For a
// longer root the result depends on XDG_RUNTIME_DIR and can differ between processes with
// different environments.
std::filesystem::path socket_path(const std::filesystem::path& profile_root) {
  if (auto in_profile = profile_socket(profile_root); fits(in_profile)) return in_profile;
  if (auto runtime = runtime_dir_socket(profile_root)) return *runtime;
  return tmp_socket_dir(profile_root) / "service.sock";
}

bool is_profile_socket(const std::filesystem::path& profile_root, const std::filesystem::path& socket) {
  if (socket == socket_path(profile_root)) return true;
  // The /tmp name, or a fresh one that stood in for it.
  if (socket.filename() != "service.sock" || socket.parent_path().parent_path() != "/tmp") return false;
  const std::string fixed = tmp_socket_dir(profile_root).filename().string();
  const std::string dir = socket.parent_path().filename().string();
  // The fresh form is the fixed name plus "-" and the six characters mkdtemp fills in, hence seven
  // more. This has to stay in step with the pattern in prepare_socket_dir.
  return dir == fixed || (dir.size() == fixed.size() + 7 && dir.starts_with(fixed + "-"));
}

// False for the profile's native-runtime directory, true for a directory under the runtime base or
// /tmp.
bool socket_dir_is_own(const std::filesystem::path& profile_root, const std::filesystem::path& socket) {
  return socket.parent_path() != profile_root / "native-runtime";
}

// The returned path can differ from socket_path, namely when a fresh /tmp directory had to be
// made. Callers have to bind and record this result rather than compute the path again.
std::expected<std::filesystem::path, std::string> prepare_socket_dir(const std::filesystem::path& profile_root) {
  auto path = socket_path(profile_root);
  auto dir = path.parent_path();
  const bool in_tmp = dir.parent_path() == "/tmp";
  // An existing directory is no failure here; the checks that follow decide whether it may be
  // used. mkdir makes one level only, so the parent must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("native socket directory unavailable");
  if (private_directory_of_ours(dir)) return path;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("native socket directory unavailable");
  // A real directory of ours that others may enter or read is made private
  // again: left as it is, it would keep the service from starting for
  // good. What others may have put in it meanwhile is set aside by the
  // stale socket check.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    // The mode is changed through a descriptor whose device and inode match the entry just
    // examined. Should the name be swapped in between, the comparison fails and no other directory
    // is altered. The last check by name confirms that the path still leads to a private
    // directory.
    vorlith_platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (fd && ::fstat(fd.get(), &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        opened.st_uid == ::geteuid() && ::fchmod(fd.get(), 0700) == 0 && private_directory_of_ours(dir))
      return path;
  }
  // Another user may have made the predictable /tmp name first; a fresh
  // directory of our own serves instead, and the owner record names it.
  if (in_tmp && st.st_uid != ::geteuid()) {
    std::string pattern = dir.string() + "-XXXXXX";
    // mkdtemp writes the chosen characters into pattern and creates the directory with mode 0700,
    // so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("native socket directory unavailable");
    return std::filesystem::path(pattern) / "service.sock";
  }
  return std::unexpected("native socket directory is not private and owned");
}

std::expected<PeerIdentity, std::string> peer_identity(int fd) {
  // On Linux the kernel answers the credential query directly on the
  // socket, in either mode; no runtime of its own is needed to ask.
  auto creds = vorlith_platform::peer_credentials(fd);
  std::expected<PeerIdentity, std::string> out = std::unexpected("native IPC peer unavailable");
  if (creds) {
    PeerIdentity id;
    // The pid is set only when the kernel reports a positive one, so a reader has to be ready for
    // an identity with a uid alone.
    if (creds->pid > 0) id.pid = static_cast<std::uint32_t>(creds->pid);
    id.uid = creds->uid;
    out = id;
  }
  // Blocking mode is restored even when the credential query failed, and a failure here takes
  // precedence over the identity.
  if (!set_nonblocking(fd, false)) return std::unexpected("native IPC socket mode unavailable");
  return out;
}

// The budget runs from this call and covers everything done with the returned value, not each read
// or write anew. Non-blocking mode is essential: a blocking recv could sleep past the deadline.
// The mode is left on afterwards.
std::expected<FrameDeadline, std::error_code> FrameDeadline::start(int fd, Clock::duration budget) {
  if (auto s = set_nonblocking(fd, true); !s) return std::unexpected(s.error());
  return FrameDeadline(fd, Clock::now() + budget);
}

FrameError FrameError::from_errno(int error_number) {
  FrameError e;
  e.io = std::error_code(error_number, std::generic_category());
  return e;
}

// The two numbers change meaning with the kind: for BodyTooLong they are the body's size and its
// bound, for the truncated kinds the bytes expected and the bytes read.
FrameError FrameError::of(Kind kind, std::uint64_t length, std::uint64_t bound) {
  FrameError e;
  e.kind = kind;
  e.length = length;
  e.bound = bound;
  return e;
}

FrameError FrameError::of_json(vorlith_core::json::Error error) {
  FrameError e;
  e.kind = Kind::Json;
  e.json = std::move(error);
  return e;
}

// Carries both a timed_out code, for callers that test it, and a fixed text, which display prefers
// to the system's wording.
FrameError FrameError::deadline() {
  FrameError e;
  e.io = std::make_error_code(std::errc::timed_out);
  e.io_message = std::string(kDeadlineExceeded);
  return e;
}

std::string FrameError::display() const {
  switch (kind) {
    case Kind::Io:
      if (!io_message.empty()) return io_message;
      // For EPIPE on Linux this reads "Broken pipe (os error 32)".
      return fmt::format("{} (os error {})", std::strerror(io.value()), io.value());
    case Kind::EmptyBody:
      return "native frame body is empty";
    case Kind::BodyTooLong:
      return fmt::format("native frame body of {} bytes exceeds the bound of {} bytes", length, bound);
    case Kind::TruncatedLength:
      return fmt::format("native frame length truncated: expected {} bytes, read {}", length, bound);
    case Kind::TruncatedBody:
      return fmt::format("native frame body truncated: expected {} bytes, read {}", length, bound);
    case Kind::Json:
      return json.display();
  }
  return {};
}

FrameResult<void> send_all(const FrameDeadline& frame, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!time_left(frame)) return std::unexpected(FrameError::deadline());
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process; with it the call fails with EPIPE. A short send is normal, and the loop carries on
    // with the rest.
    ssize_t n = ::send(frame.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(FrameError::from_errno(EPIPE));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(FrameError::from_errno(errno));
    // Sending is tried first, and only a full socket buffer leads to a wait.
    if (auto s = wait_for(frame, POLLOUT); !s) return s;
  }
  return {};
}

// A result of 0 means the peer has closed its side, so the buffer must not be empty, or the two
// could not be told apart. Otherwise it returns whatever has arrived, possibly less than the
// buffer holds.
FrameResult<std::size_t> recv_some(const FrameDeadline& frame, std::span<std::uint8_t> buffer) {
  for (;;) {
    if (!time_left(frame)) return std::unexpected(FrameError::deadline());
    ssize_t n = ::recv(frame.fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(FrameError::from_errno(errno));
    if (auto s = wait_for(frame, POLLIN); !s) return std::unexpected(s.error());
  }
}

// Writer and reader of a kind use the same bound, so a frame this side agrees to send is not
// refused for its size by a peer with the same limits.
FrameResult<void> write_request(const FrameDeadline& frame, const Request& request) {
  return write_frame(frame, request, kRequestBound);
}
FrameResult<std::variant<Request, EndOfInput>> read_request(const FrameDeadline& frame) {
  return read_frame<Request>(frame, kRequestBound);
}
FrameResult<void> write_reply(const FrameDeadline& frame, const Reply& reply) {
  return write_frame(frame, reply, kReplyBound);
}
FrameResult<std::variant<Reply, EndOfInput>> read_reply(const FrameDeadline& frame) {
  return read_frame<Reply>(frame, kReplyBound);
}

}  // namespace vorlith_machine::process_runtime

namespace vorlith_core::record {

using vorlith_machine::process_runtime::ReplyResult;

Status Codec<ReplyResult>::read_text(TextReader& r, ReplyResult& out) {
  if (r.peek() != '{') return std::unexpected(r.invalid_type_here("enum ReplyResult"));
  int members = 0;
  return r.nested([&]() -> Status {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      // No key means the closing brace was reached.
      if (!*key) break;
      std::string name(**key);
      if (auto s = r.object_colon(); !s) return s;
      // Members are counted while reading because a JSON object would merge repeated names:
      // {"Ok":1,"Ok":2} would look like a single member. The second key is refused before its
      // value is parsed.
      if (++members > 1) return std::unexpected(r.error("invalid value: expected enum ReplyResult with one member"));
      nlohmann::json value;
      if (auto s = r.parse_value(value); !s) return s;
      // Wrapping the member as an object of its own lets read_value judge names and types, so both
      // ways of reading follow the same rules.
      nlohmann::json one = nlohmann::json::object();
      one[name] = std::move(value);
      if (auto s = read_value(one, out); !s) return std::unexpected(r.error(s.error().message));
    }
    // Catches the empty object {}, for which the loop ends without having set a result.
    if (members == 0) return std::unexpected(r.error("invalid value: expected enum ReplyResult with one member"));
    return {};
  });
}

Status Codec<ReplyResult>::read_value(const nlohmann::json& v, ReplyResult& out) {
  if (!v.is_object() || v.size() != 1)
    return std::unexpected(json::Error{"invalid type: expected enum ReplyResult with one member \"Ok\" or \"Err\"", {}});
  auto it = v.begin();
  if (it.key() == "Ok") {
    // Any JSON value is accepted under Ok, null included: {"Ok":null} is what an operation without
    // a result yields. Err is narrower and must hold a string.
    out.value = *it;
    return {};
  }
  if (it.key() == "Err") {
    if (!it->is_string()) return std::unexpected(json::Error{"invalid type: expected a string", {}});
    out.value = it->get<std::string>();
    return {};
  }
  return std::unexpected(json::Error{fmt::format("unknown variant `{}`, expected `Ok` or `Err`", it.key()), {}});
}

void Codec<ReplyResult>::write(json::Writer& w, const ReplyResult& v) {
  w.begin_object();
  // The variant's position decides the name: index 0 holds the JSON result and index 1 the error
  // text. Keep that order in step with the type, as it is what read_value fills.
  if (v.value.index() == 0) {
    w.key("Ok");
    w.value(std::get<0>(v.value));
  } else {
    w.key("Err");
    w.string(std::get<1>(v.value));
  }
  w.end_object();
}

}  // namespace vorlith_core::record
