#pragma once
// What the machine benchmarks that drive a native turn over the fake
// app-server share: the running attempt they start from, a copy of the
// database to start each round from, and the I/O thread the client's
// coroutines run on.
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
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/server_requests.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch_requirements.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

namespace bench_support {

inline constexpr std::string_view kMachineGeneration = "machine-host-6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";

// A running run "r" of one codex fork whose attempt "d0" of the generation
// runs turn "tu" on thread "th" in the worktree "/wt/f0", its launch job
// still leased.
inline void seed_running_machine_turn(const vorlith_persistence::session_db::SessionDb& sdb) {
  auto launch = seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  batch(db, "BEGIN IMMEDIATE; UPDATE ensemble_runs SET status='running'");
  seed_dispatched_attempt(db, kMachineGeneration, launch, "running", std::string_view("th"), std::string_view("tu"));
  run(db, "INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,created_at) VALUES('d0','th','tu',3000)");
  batch(db, "COMMIT");
}

// The whole database copied into memory, and copied back before each
// round, so that every round writes the same rows from the same state. A
// copy changes the schema's version: every statement kept prepared is
// prepared again at its next use.
class DatabaseCopy {
 public:
  explicit DatabaseCopy(const vorlith_persistence::session_db::SessionDb& sdb) : sdb_(sdb) {
    if (sqlite3_open(":memory:", &copy_) != SQLITE_OK) throw std::runtime_error("no memory database");
    auto locked = sdb_.lock_connection();
    copy(locked.db(), copy_);
  }
  ~DatabaseCopy() { sqlite3_close(copy_); }
  DatabaseCopy(const DatabaseCopy&) = delete;
  DatabaseCopy& operator=(const DatabaseCopy&) = delete;

  void restore() const {
    auto locked = sdb_.lock_connection();
    copy(copy_, locked.db());
  }

 private:
  static void copy(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) throw std::runtime_error(std::string("backup: ") + sqlite3_errmsg(to));
    const int step = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) throw std::runtime_error(std::string("backup step: ") + sqlite3_errstr(step));
  }

  const vorlith_persistence::session_db::SessionDb& sdb_;
  sqlite3* copy_ = nullptr;
};

// One I/O thread for the client; `run` awaits a coroutine on it.
class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(io_)) {
    auto thread = vorlith_platform::spawn_named_thread("vorlith-bench-io", [this] { io_.run(); });
    if (!thread) throw std::runtime_error("no thread");
    thread_ = std::move(*thread);
  }
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  template <class Awaitable>
  auto run(Awaitable awaitable) {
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

  double bare_requests(vorlith_codex::app_server::CodexController& c, const SentRequests& requests) {
    return timed_ms([&] {
      if (!run(send_bare(c, requests))) throw std::runtime_error("a bare request failed");
    });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  vorlith_platform::ThreadHandle thread_;
};

inline double bare_statements(const vorlith_persistence::session_db::SessionDb& sdb,
                              const std::vector<std::string>& statements) {
  return timed_ms([&] {
    auto locked = sdb.lock_connection();
    if (run_bare(locked.db(), statements) == 0) throw std::runtime_error("nothing ran");
  });
}

}  // namespace bench_support
