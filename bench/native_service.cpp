// The host's hold on its native execution service, against the built host
// running as that service:
// - one status call through the host's own call (the service's identity
//   read, connect on the IPC runtime, peer credentials, the identity read
//   again, one frame each way; on the service's side its accept loop, a
//   client thread, the peer and instance checks and the status operation),
//   beside the same work bare: two identity reads, a plain connect, the
//   peer query and one frame of the same size each way against an echo
//   server. Target: within 1.3x. The service serves each connection on a
//   thread of its own, so the same bare work is also held against an echo
//   that does so, in this process and in one of its own: that floor shows
//   what the thread's start and end and the other process add.
// - a service start, from its spawn until its status answers "accepting",
//   beside spawning the same binary in its failing-argument mode (it ends
//   at once) plus one SessionDb::open of the same database file. Target:
//   within 2x; in milliseconds. Also beside the same plus a SHA-256 of the
//   host binary, which the service digests for its owner record.
// Sides alternate, medians compared; one JSON line each.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_frames.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_machine/process_runtime/owner.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"
#include "vorlith_machine/process_runtime/service_owner.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = vorlith_machine::process_runtime;
using vorlith_persistence::profile::ProfileLayout;
using vorlith_persistence::session_db::SessionDb;

constexpr int kCallRounds = 301;
constexpr int kStartRounds = 21;

using bench_support::fail;

using bench_frames::address_of;
using bench_frames::framed;
using bench_frames::listen_at;
using bench_frames::read_frame;
using bench_frames::write_exactly;

// The echo server: accept, the peer query, one frame in, the reply out.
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

// The same echo with each connection served on a thread of its own, as
// the service serves its clients: the floor of the service's per-client
// thread, its start and its end, against the same bare client.
void threaded_echo(int listener, int count, const std::string& reply) {
  std::vector<vorlith_platform::ThreadHandle> threads;
  for (int i = 0; i < count; ++i) {
    for (auto& t : threads) (void)t.try_join();
    std::erase_if(threads, [](const auto& t) { return !t.joinable(); });
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("accept");
    auto thread = vorlith_platform::spawn_named_thread("", [fd, &reply] {
      ucred creds{};
      socklen_t size = sizeof creds;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &creds, &size) != 0) fail("peer");
      (void)read_frame(fd);
      write_exactly(fd, reply);
      ::close(fd);
    });
    if (!thread) fail("no echo thread");
    threads.push_back(std::move(*thread));
  }
  for (auto& t : threads) t.join();
}

bool accepting(const pr::CallOutcome& status) {
  return status && status->is_object() && status->value("accepting", false);
}

// The service of the profile as its owner record names it, once that
// record names `pid` (any pid when 0).
std::optional<pr::NativeEndpoint> endpoint_of(const ProfileLayout& layout, pid_t pid) {
  auto owner = pr::read_owner(layout);
  if (!owner || !*owner || (pid != 0 && (*owner)->pid != pid)) return std::nullopt;
  const pr::Owner& o = **owner;
  return pr::NativeEndpoint{layout,        o.instance, o.executable_sha256, o.process_start,
                            fs::path(o.socket), static_cast<std::uint32_t>(o.pid)};
}

vorlith_platform::ChildProcess spawn_host(const std::vector<std::string>& args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = VORLITH_HOST_BINARY;
  spec.argv = {VORLITH_HOST_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // As the host starts it: in our group, no streams.
  spec.new_process_group = false;
  auto child = vorlith_platform::spawn_process(
      spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null});
  if (!child) fail("spawn: " + child.error().message());
  return std::move(*child);
}

// A service started for `root`, answering; its endpoint.
pr::NativeEndpoint await_accepting(const ProfileLayout& layout, vorlith_platform::ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (auto endpoint = endpoint_of(layout, child.pid()))
      if (accepting(pr::call(*endpoint, pr::Operation{pr::Operation::Status{}}))) return *endpoint;
    if (child.has_exited()) fail("the service ended during its start");
    if (std::chrono::steady_clock::now() >= deadline) fail("the service did not start");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Asks the service to stop and reaps it once it has ended.
void stop(const pr::NativeEndpoint& endpoint, vorlith_platform::ChildProcess& child) {
  (void)pr::call(endpoint, pr::Operation{pr::Operation::Shutdown{}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!child.has_exited()) {
    if (std::chrono::steady_clock::now() >= deadline) fail("the service did not stop");
    (void)pr::call(endpoint, pr::Operation{pr::Operation::Status{}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (child.wait() != 0) fail("the service did not end in order");
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-native-service");
  // Three components at least: the service refuses a broader root.
  const fs::path root = dir.base / "data" / "profile";
  fs::create_directories(root);
  const ProfileLayout layout = ProfileLayout::primary(root);
  const std::vector<std::string> service_args{"--machine-runtime", root.string(), ""};

  bool ok = true;
  std::size_t sink = 0;

  // ---- one status call
  {
    auto child = spawn_host(service_args);
    const auto endpoint = await_accepting(layout, child);

    const std::string request_text =
        vorlith_core::record::to_text(pr::Request{endpoint.instance, pr::Operation{pr::Operation::Status{}}});
    const std::string reply_text = vorlith_core::record::to_text(pr::Reply{
        endpoint.instance, pr::ReplyResult::ok(nlohmann::json{{"accepting", true}, {"stopped", false}})});
    // The threaded echo once more in a process of its own, as the service
    // is: forked while this process has no other thread yet.
    const auto process_path = dir.base / "echo-process.sock";
    int process_listener = listen_at(process_path);
    const sockaddr_un process_address = address_of(process_path);
    if (std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()) != 1)
      fail("a thread runs before the echo process is forked");
    const pid_t echo_process = ::fork();
    if (echo_process < 0) fail("fork");
    if (echo_process == 0) {
      threaded_echo(process_listener, kCallRounds + 1, framed(reply_text));
      ::_exit(0);
    }
    ::close(process_listener);
    const auto echo_path = dir.base / "echo.sock";
    int listener = listen_at(echo_path);
    const sockaddr_un echo_address = address_of(echo_path);
    // Each echo answers the rounds and the warm-up round.
    std::thread echoes([&] { echo(listener, kCallRounds + 1, framed(reply_text)); });
    const auto threaded_path = dir.base / "echo-threaded.sock";
    int threaded_listener = listen_at(threaded_path);
    const sockaddr_un threaded_address = address_of(threaded_path);
    std::thread threaded_echoes([&] { threaded_echo(threaded_listener, kCallRounds + 1, framed(reply_text)); });
    const auto own_pid = static_cast<std::uint32_t>(::getpid());

    const auto bare = [&](const sockaddr_un& address) {
      return bench_support::timed_ms([&] {
        auto before = vorlith_pty::inspect_process_identity(own_pid);
        if (!before || !*before) fail("identity");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
          fail("connect: " + std::string(std::strerror(errno)));
        ucred creds{};
        socklen_t size = sizeof creds;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &creds, &size) != 0) fail("peer");
        auto after = vorlith_pty::inspect_process_identity(own_pid);
        if (!after || !*after) fail("identity");
        write_exactly(fd, framed(request_text));
        sink += read_frame(fd).size();
        ::close(fd);
      });
    };
    const auto medians = bench_support::rotate(
        kCallRounds, {[&] {
                        return bench_support::timed_ms([&] {
                          auto status = pr::call(endpoint, pr::Operation{pr::Operation::Status{}});
                          if (!accepting(status)) fail("no status: " + (status ? status->dump() : status.error()));
                          sink += status->size();
                        });
                      },
                      [&] { return bare(echo_address); }, [&] { return bare(threaded_address); },
                      [&] { return bare(process_address); }});
    int echo_status = 0;
    if (::waitpid(echo_process, &echo_status, 0) != echo_process || echo_status != 0) fail("the echo process failed");
    echoes.join();
    threaded_echoes.join();
    ::close(listener);
    ::close(threaded_listener);
    stop(endpoint, child);
    const char* operation =
        "native status call through the host's handle (identity twice, connect, peer, frames, the service's client "
        "thread and status)";
    ok &= bench_support::report_us(operation, "same work bare: identity twice, connect, peer, one frame each way, echo",
                                   {medians[0], medians[1]}, 1.3);
    bench_support::report_us(operation,
                             "the same bare work against an echo serving each connection on a thread of its own",
                             {medians[0], medians[2]}, 1.3);
    bench_support::report_us(operation,
                             "the same bare work against that echo in a process of its own",
                             {medians[0], medians[3]}, 1.3);
  }

  // ---- a service start
  {
    const fs::path db_path = root / "sessions.db";
    const auto failing_spawn_and_open = [&] {
      auto child = spawn_host({"--machine-runtime"});
      if (child.wait() != 1) fail("the failing-argument mode did not fail");
      auto db = SessionDb::open(db_path);
      if (!db) fail(db.error().display());
      sink += 1;
    };
    const auto medians = bench_support::rotate(
        kStartRounds,
        {[&] {
           std::optional<vorlith_platform::ChildProcess> child;
           std::optional<pr::NativeEndpoint> endpoint;
           const double ms = bench_support::timed_ms([&] {
             child.emplace(spawn_host(service_args));
             endpoint.emplace(await_accepting(layout, *child));
           });
           stop(*endpoint, *child);
           return ms;
         },
         [&] { return bench_support::timed_ms(failing_spawn_and_open); },
         // The service digests its own executable for its owner record: the
         // same bytes read and hashed once more.
         [&] {
           return bench_support::timed_ms([&] {
             failing_spawn_and_open();
             std::string image(fs::file_size(VORLITH_HOST_BINARY), '\0');
             std::ifstream in(VORLITH_HOST_BINARY, std::ios::binary);
             if (image.empty() || !in.read(image.data(), static_cast<std::streamsize>(image.size())))
               fail("the host binary does not read");
             sink += vorlith_core::sha256_hex(image).size();
           });
         }});
    const auto print = [&](const char* baseline, double baseline_ms) {
      return bench_support::report_ratio_ms("native execution service start, spawn to accepting", baseline,
                                            {medians[0], baseline_ms}, 2.0);
    };
    ok &= print("the binary spawned in its failing-argument mode plus one SessionDb::open", medians[1]);
    print("the same plus a SHA-256 of the host binary", medians[2]);
  }
  if (sink == 0) fail("nothing exchanged");
  return ok ? 0 : 1;
}
