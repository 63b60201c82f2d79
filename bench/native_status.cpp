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

#include "bench_frames.hpp"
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

using bench_support::fail;

using bench_frames::address_of;
using bench_frames::connect_to;
using bench_frames::framed;
using bench_frames::listen_at;
using bench_frames::read_frame;
using bench_frames::write_exactly;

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
