#pragma once
// What the tests of a dispatch's own app-server share: the scripted fake
// app-server first on PATH as `codex` (its script, transcript and start
// record in the fixture's folder), a real session database holding an
// admitted attempt, the launcher called as a dispatch task calls it, and a
// tear-down that ends every server a test started and removes the private
// directories the launcher made.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "machine_support.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/dispatch.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/waits.hpp"

namespace native_launch_test {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using nlohmann::json;
namespace nc = vorlith_machine::machine_runtime::native_connection;
namespace fs = std::filesystem;

inline std::vector<json> read_lines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;
    auto value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
  }
  return lines;
}

inline std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool gone(pid_t pid) {
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(pid));
  return identity && !identity->has_value();
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class NativeLaunch : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    fs::create_directories(bin());
    fs::create_symlink(vorlith_testkit::FakeAppServer::binary(), bin() / "codex");
    fs::create_directories(work());
    const char* old_path = ::getenv("PATH");
    path_.emplace("PATH", bin().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    script_env_.emplace("VORLITH_FAKE_APP_SERVER_SCRIPT", (dir.path() / "script.json").string());
    transcript_env_.emplace("VORLITH_FAKE_APP_SERVER_TRANSCRIPT", transcript().string());
    record_env_.emplace("VORLITH_FAKE_APP_SERVER_START_RECORD", record().string());
    // A server that answers initialize.
    script(json::array({{{"model", {{"threads", json::array()}}}}}));
  }

  void TearDown() override {
    nc::set_after_spawn_for_tests({});
    // Every server a test started ends with it; its reaper collects it.
    std::set<pid_t> pids;
    for (const auto& line : read_lines(record())) pids.insert(line.at("pid").get<pid_t>());
    for (pid_t pid : pids) {
      if (!gone(pid)) ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) {
      EXPECT_TRUE(vorlith_testkit::wait_until([&] { return gone(pid); })) << "server " << pid << " still runs";
    }
    // Only the private directories the launcher made: a socket the test
    // recorded by hand names no directory of ours. A server whose opening
    // ended before the journal is known by its command line alone.
    const std::regex ours("/tmp/mhc-" + std::to_string(::geteuid()) + "-[0-9a-f]{32}");
    std::vector<std::string> sockets = rows(*db,
                                            "SELECT json_extract(payload_json,'$.details.socket') FROM "
                                            "supervisor_events WHERE kind='machine_socket_bound'");
    for (const auto& start : starts()) {
      const std::string listen = start["argv"].back().get<std::string>();
      if (listen.starts_with("unix://")) sockets.push_back(listen.substr(7));
    }
    for (const auto& socket : sockets) {
      const std::string parent = fs::path(socket).parent_path().string();
      if (!std::regex_match(parent, ours)) continue;
      std::error_code ignored;
      fs::remove_all(parent, ignored);
    }
  }

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path work() const { return dir.path() / "work"; }
  fs::path transcript() const { return dir.path() / "transcript.jsonl"; }
  fs::path record() const { return dir.path() / "starts.jsonl"; }

  void script(const json& value) {
    std::ofstream out(dir.path() / "script.json");
    out << value.dump();
  }

  std::vector<json> starts() {
    std::vector<json> out;
    for (auto& line : read_lines(record()))
      if (line.contains("argv")) out.push_back(line);
    return out;
  }
  bool got_sigterm(pid_t pid) {
    for (auto& line : read_lines(record()))
      if (line.value("pid", 0) == pid && line.value("signal", 0) == SIGTERM) return true;
    return false;
  }

  vorlith_machine::machine_attempts::MachineAttempt attempt(const std::string& dispatch_id = "d0") {
    auto loaded = vorlith_machine::machine_attempts::load_machine_attempt(*db, dispatch_id);
    EXPECT_TRUE(loaded) << outcome(loaded);
    return *loaded;
  }

  // The dispatch's two observers, bound to the journal as a dispatch binds them.
  NativeCommandObserver command_observer(const std::string& dispatch_id = "d0") {
    return command_owner_recorder(*db, dispatch_id, std::string(kGeneration));
  }
  NativeDescendantObserver descendant_observer(const std::string& dispatch_id = "d0") {
    return descendant_recorder(*db, dispatch_id, std::string(kGeneration));
  }

  // The launcher called on the Asio thread (as a dispatch task calls it on
  // its worker), its result in a future.
  std::future<std::optional<NativeServerResult>> launch(const std::string& dispatch_id = "d0",
                                                        std::optional<std::string> cwd = std::nullopt) {
    auto launcher = std::make_shared<const NativeServerLauncher>(NativeServerLauncher{*db, hidden_paths});
    return boost::asio::co_spawn(
        asio.io(),
        [launcher, settings = NativeLaunchSettings{cwd.value_or(work().string())},
         commands = command_observer(dispatch_id), descendants = descendant_observer(dispatch_id),
         launch = attempt(dispatch_id)]() -> boost::asio::awaitable<std::optional<NativeServerResult>> {
          co_return co_await (*launcher)(settings, commands, descendants, launch);
        },
        boost::asio::use_future);
  }
  NativeServerResult open(const std::string& dispatch_id = "d0", std::optional<std::string> cwd = std::nullopt) {
    auto done = launch(dispatch_id, std::move(cwd));
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) throw std::runtime_error("launch hung");
    return std::move(*done.get());
  }

  // kind details, in order
  std::vector<std::string> events() {
    return rows(*db,
                "SELECT kind||' '||json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind LIKE "
                "'machine_%' AND kind<>'machine_launch_admitted' ORDER BY seq");
  }

  // The attempt's phase, turn and stop flag in one step (the table's
  // checks hold for the row as a whole).
  void set_state(std::string_view phase, std::optional<std::string_view> thread, std::optional<std::string_view> turn,
                 bool stopped = false) {
    run("UPDATE machine_attempts SET phase=?1,thread_id=?2,turn_id=?3,processes_stopped=?4 WHERE dispatch_id='d0'",
        phase, thread, turn, stopped ? 1 : 0);
  }
  // Keeps a server of the dispatch after its handle goes: a turn has run.
  void keep_server() { set_state("running", "th-d0", "tu"); }

  // What the launcher hides from the threads of the servers it opens.
  std::vector<std::string> hidden_paths;
  std::optional<vorlith_testkit::ScopedEnv> path_, script_env_, transcript_env_, record_env_;
  vorlith_codex_test::AsioThread asio;
};

}  // namespace native_launch_test
