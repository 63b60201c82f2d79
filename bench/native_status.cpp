// One status exchange with the native execution service over a real Unix
// socket: the client connects, writes its request frame and reads the
// reply; the service accepts, asks the kernel for the peer's identity,
// reads the request, answers it from the service state (a running machine
// actor over a session database) and writes the reply. Beside it the same
// socket work bare against an echo server: connect, the peer query, one
// frame of the same size each way, read and written directly. Target: at
// most 1.3x. Sides alternate, medians compared; one JSON line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_machine/process_runtime/operations.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

namespace pr = vorlith_machine::process_runtime;
using vorlith_machine::machine_runtime::MachineService;
using vorlith_persistence::session_db::SessionDb;

constexpr int kRounds = 301;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench-native_status: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) fail("socket path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int listen_at(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
    fail("listen: " + std::string(std::strerror(errno)));
  return fd;
}

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail("connect: " + std::string(std::strerror(errno)));
  return fd;
}

void write_exactly(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
}

std::string read_exactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n <= 0) fail("read");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

std::string read_frame(int fd) {
  const std::string length = read_exactly(fd, 4);
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(length[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(length[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(length[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(length[3])};
  return read_exactly(fd, n);
}

// The service's side of `count` connections.
void serve(int listener, int count, pr::NativeServiceState& state, std::atomic<bool>& exit, const SessionDb& db) {
  for (int i = 0; i < count; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept");
    if (auto peer = pr::peer_identity(fd); !peer) fail(peer.error());
    auto frame = pr::FrameDeadline::start(fd);
    if (!frame) fail("frame deadline");
    auto request = pr::read_request(*frame);
    if (!request || !std::holds_alternative<pr::Request>(*request)) fail("request does not read");
    auto& read = std::get<pr::Request>(*request);
    auto out = pr::handle_operation({std::move(read.operation), state, exit, db, frame->deadline()});
    pr::Reply reply{read.instance, out ? pr::ReplyResult::ok(std::move(*out)) : pr::ReplyResult::err(out.error())};
    if (!pr::write_reply(*frame, reply)) fail("reply not written");
    ::close(fd);
  }
}

// The echo server's side: the same accept, peer query and frames.
void echo(int listener, int count, const std::string& reply) {
  for (int i = 0; i < count; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept");
    ucred creds{};
    socklen_t size = sizeof creds;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &creds, &size) != 0) fail("peer");
    (void)read_frame(fd);
    write_exactly(fd, reply);
    ::close(fd);
  }
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-native-status");
  auto opened = SessionDb::open(dir.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  auto started = MachineService::start(db, nullptr);
  if (!started) fail(started.error());
  pr::NativeServiceState state(std::move(*started));
  std::atomic<bool> exit{false};

  const pr::Request request{"instance-1", pr::Operation{pr::Operation::Status{}}};
  const std::string request_text = vorlith_core::record::to_text(request);
  const std::string reply_text = vorlith_core::record::to_text(
      pr::Reply{"instance-1", pr::ReplyResult::ok(nlohmann::json{{"accepting", true}, {"stopped", false}})});

  const int exchanges = kRounds + 1;  // with the warm-up
  const auto ours_path = dir.base / "service.sock";
  const auto bare_path = dir.base / "echo.sock";
  int ours_listener = listen_at(ours_path);
  int bare_listener = listen_at(bare_path);
  std::thread service([&] { serve(ours_listener, exchanges, state, exit, db); });
  std::thread echoes([&] { echo(bare_listener, exchanges, framed(reply_text)); });

  std::size_t sink = 0;
  const auto sides = bench_support::alternate(
      kRounds,
      [&] {
        return bench_support::timed_ms([&] {
          int fd = connect_to(ours_path);
          auto frame = pr::FrameDeadline::start(fd);
          if (!frame || !pr::write_request(*frame, request)) fail("request not written");
          auto reply = pr::read_reply(*frame);
          if (!reply || !std::holds_alternative<pr::Reply>(*reply) || !std::get<pr::Reply>(*reply).result.is_ok())
            fail("no status");
          sink += std::get<pr::Reply>(*reply).instance.size();
          ::close(fd);
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          int fd = connect_to(bare_path);
          write_exactly(fd, framed(request_text));
          sink += read_frame(fd).size();
          ::close(fd);
        });
      });
  service.join();
  echoes.join();
  ::close(ours_listener);
  ::close(bare_listener);
  (*state.service.lock())->release();
  const bool ok =
      bench_support::report_us("native status exchange (connect, peer, frames, status)", "same socket work bare, echo",
                               sides, 1.3);
  if (sink == 0) fail("nothing exchanged");
  return ok ? 0 : 1;
}
