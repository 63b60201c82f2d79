// Opening a dispatch's fresh app-server through the launcher (private
// directory, spawn, start confirmation, journal rows, connect, observers,
// scratch binding) with the fake app-server first on PATH as `codex`,
// beside the bare floor: spawning the same fake in a private directory and
// connecting once it listens (connect_unix, with its WebSocket handshake),
// retried at the same 50 ms pause, and retried at once. Target: within
// 1.3x of the floor. Alternating rounds, medians; one JSON line each.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace runtime = vorlith_machine::machine_runtime;
namespace attempts = vorlith_machine::machine_attempts;
using vorlith_persistence::session_db::SessionDb;

constexpr int kRounds = 21;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;

using bench_support::fail;

bool gone(pid_t pid) {
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(pid));
  return identity && !identity->has_value();
}

void wait_gone(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > end) fail("a server did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A run of one codex fork whose launch is leased to the generation, and
// its attempt in phase preparing.
void seed(const SessionDb& sdb) {
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  bench_support::seed_dispatched_attempt(locked.db(), kGeneration, launch, "preparing", std::nullopt, std::nullopt);
}

class AsioThread {
 public:
  AsioThread() : work_(io_.get_executor()) {
    auto thread = vorlith_platform::spawn_named_thread("bench-asio", [this] { io_.run(); });
    if (!thread) fail("no Asio thread");
    thread_ = std::move(*thread);
  }
  ~AsioThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  vorlith_platform::ThreadHandle thread_;
};

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-native-open");
  const fs::path bin = scratch.base / "bin";
  const fs::path work = scratch.base / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_symlink(vorlith_testkit::FakeAppServer::binary(), bin / "codex");
  const fs::path script = scratch.base / "script.json";
  std::ofstream(script) << R"([{"model":{"threads":[]}}])";
  const char* old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("VORLITH_FAKE_APP_SERVER_SCRIPT", script.c_str(), 1);

  auto opened = SessionDb::open(scratch.base / "data" / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = std::move(*opened);
  seed(sdb);
  auto launch = attempts::load_machine_attempt(sdb, "d0");
  if (!launch) fail(launch.error().display());
  const auto launcher = std::make_shared<const runtime::NativeServerLauncher>(runtime::NativeServerLauncher{sdb});
  AsioThread asio;

  // Ours: the launcher's whole opening. Untimed after it: the lease's drop
  // ends the server, whose end is journalled so the next round starts anew.
  auto ours = [&] {
    std::optional<runtime::NativeServerResult> result;
    const double ms = bench_support::timed_ms([&] {
      auto done = asio::co_spawn(
          asio.io(),
          [&]() -> asio::awaitable<std::optional<runtime::NativeServerResult>> {
            runtime::NativeCommandObserver commands =
                [](const std::string&, const std::string&, const std::string&) -> std::expected<void, std::string> {
              return {};
            };
            runtime::NativeDescendantObserver descendants =
                [](const std::string&, const nlohmann::json&) -> std::expected<void, std::string> { return {}; };
            // Named: g++ 12 frees a braced temporary inside a co_await twice.
            runtime::NativeLaunchSettings settings{work.string()};
            co_return co_await (*launcher)(settings, commands, descendants, *launch);
          },
          asio::use_future);
      result = std::move(*done.get());
    });
    if (!*result) fail(result->error());
    const auto connection = (*result)->lease.connection;
    const fs::path dir = fs::path((*result)->lease.socket).parent_path();
    result.reset();
    wait_gone(connection.pid);
    if (auto ok = attempts::record_native_leader_exit(sdb, "d0", kGeneration, connection, "kernel_absence",
                                                      std::nullopt);
        !ok)
      fail(ok.error().display());
    fs::remove_all(dir);
    return ms;
  };

  // The floor: the same fake spawned in a private directory of its own,
  // connected once it listens; `pause` between attempts.
  auto floor = [&](std::chrono::milliseconds pause) {
    return [&, pause] {
      char pattern[] = "/tmp/vorlith-bench-floor-XXXXXX";
      if (!::mkdtemp(pattern)) fail("mkdtemp");
      const std::string dir = pattern;
      const std::string socket = dir + "/server.sock";
      vorlith_platform::ChildProcess child;
      const double ms = bench_support::timed_ms([&] {
        vorlith_platform::ProcessSpec spec;
        spec.program = "codex";
        spec.search_path = true;
        spec.argv = {"codex", "app-server", "--listen", "unix://" + socket};
        spec.new_process_group = false;
        auto spawned = vorlith_platform::spawn_process(
            spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null});
        if (!spawned) fail(spawned.error().message());
        child = std::move(*spawned);
        const auto pid = child.pid();
        auto done = asio::co_spawn(
            asio.io(),
            [&, pid]() -> asio::awaitable<bool> {
              asio::steady_timer timer(co_await asio::this_coro::executor);
              for (int i = 0; i < 100'000; ++i) {
                auto connection = co_await vorlith_codex::app_server::connect_unix(socket, pid);
                if (connection) co_return true;
                timer.expires_after(pause);
                co_await timer.async_wait(asio::use_awaitable);
              }
              co_return false;
            },
            asio::use_future);
        if (!done.get()) fail("the floor never connected");
      });
      child.kill(SIGKILL);
      child.wait();
      fs::remove_all(dir);
      return ms;
    };
  };

  const auto same_pause = bench_support::alternate(kRounds, ours, floor(std::chrono::milliseconds(50)));
  bool ok = bench_support::report_us("native_server_open", "spawn_and_connect_50ms_pause", same_pause, 1.3);
  const auto tight = bench_support::alternate(kRounds, ours, floor(std::chrono::milliseconds(0)));
  ok = bench_support::report_us("native_server_open", "spawn_and_connect_no_pause", tight, 1.3) && ok;
  return ok ? 0 : 1;
}
