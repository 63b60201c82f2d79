/*
 * A caller's thread hands a coroutine to the single I/O thread and blocks on a future until it
 * finishes, so asynchronous client calls read as plain sequential steps. The same path connects
 * and initializes a controller and times a batch of bare requests on it. Failures surface as
 * exceptions on the calling thread.
 */
#pragma once
// What the machine benchmarks that drive a native turn over the fake
// app-server share beside the store's (bench_machine_store.hpp): the I/O
// thread the client's coroutines run on.
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_app_server.hpp"
#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace bench_support {

// One I/O thread for the client; `run` awaits a coroutine on it.
class IoThread {
 public:
  // Without the work guard, io_.run() would return at once for lack of work, and a coroutine
  // spawned later would never run.
  IoThread() : work_(boost::asio::make_work_guard(io_)) {
    auto thread = vorlith_platform::spawn_named_thread("vorlith-bench-io", [this] { io_.run(); });
    if (!thread) throw std::runtime_error("no thread");
    thread_ = std::move(*thread);
  }
  ~IoThread() {
    // Dropping the guard alone would let run() go on until pending operations end; stop() makes it
    // return without waiting for them. The join must come before io_ is destroyed, since the
    // thread still uses it.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The thread's lambda holds `this`, so the object must stay where it was built.
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  template <class Awaitable>
  auto run(Awaitable awaitable) {
    // get() rethrows what the coroutine threw. Calling this from the I/O thread itself would
    // deadlock, as that thread would wait for work only it can run.
    return boost::asio::co_spawn(io_, std::move(awaitable), boost::asio::use_future).get();
  }

  // An initialized controller of the fake, owning its server requests.
  vorlith_codex::app_server::CodexController serve(vorlith_testkit::FakeAppServer& fake) {
    namespace app_server = vorlith_codex::app_server;
    auto connection = run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) throw std::runtime_error(connection.error());
    auto taken = app_server::take_server_requests(std::move(*connection));
    if (!taken) throw std::runtime_error(taken.error().display());
    if (auto done = run(taken->initialize()); !done) throw std::runtime_error(done.error().display());
    return std::move(*taken);
  }

  // The time includes the hop to the I/O thread and back, once for the whole batch, not once per
  // request.
  double bare_requests(vorlith_codex::app_server::CodexController& c, const SentRequests& requests) {
    return timed_ms([&] {
      if (!run(send_bare(c, requests))) throw std::runtime_error("a bare request failed");
    });
  }

 private:
  // Declared first because work_ is built from it, and so that it is destroyed last.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  vorlith_platform::ThreadHandle thread_;
};

}  // namespace bench_support
