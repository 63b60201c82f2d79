// Start-up and exit of the real host binary. First answer: the time from
// spawning the process to the answer of a host_status sent at once (before
// any handshake the host answers handshake_required, which is an answer),
// beside a trivial program linking the same libraries that answers one
// frame (this program started with --answer-one) and beside the batched
// echo floor of bench-protocol_roundtrip. Exit: the time from closing the
// host's standard input to its exit being observed, before and after a
// handshake. Rounds alternate between the programs; medians are reported.
// Exiting after a handshake into a new profile closes a session database
// whose write-ahead log holds the whole freshly migrated schema: the close
// copies it into the file and syncs both, and that close alone, timed on
// the same kind of database in this process, is printed as its floor.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "platform/io.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;

const std::string kStatus =
    "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"host_status\",\"deadlineMs\":1000,"
    "\"params\":{}}";

// The trivial program: reads one frame, answers it with a fixed refusal of
// the host's shape, and exits at the end of its input.
int answer_one_main() {
  char len[4];
  auto got = vorlith_platform::read_up_to(0, std::span<char>(len, 4));
  if (!got || *got < 4) return 1;
  auto u = [&](int i) { return static_cast<std::size_t>(static_cast<unsigned char>(len[i])); };
  std::string request((u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3), '\0');
  got = vorlith_platform::read_up_to(0, std::span<char>(request.data(), request.size()));
  if (!got || *got < request.size()) return 1;
  if (vorlith_platform::write_all(
          1, client::frame("{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"ok\":false,\"error\":{\"code\":"
                           "\"handshake_required\",\"message\":\"The first request must complete the host "
                           "handshake\",\"retryable\":false}}")))
    return 1;
  char rest[256];
  while (true) {
    auto n = vorlith_platform::read_some(0, std::span<char>(rest, sizeof rest));
    if (!n || *n == 0) return 0;
  }
}

std::string handshake(const std::string& root) {
  return "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174001\",\"method\":\"handshake\",\"deadlineMs\":10000,"
         "\"params\":{\"protocolVersion\":3,\"appVersion\":\"bench\",\"profileKind\":\"primary\",\"profileId\":"
         "\"electron-primary-v1\",\"dataRoot\":\"" + root + "\"}}";
}

struct Times {
  double first_answer_us;
  double exit_us;
};

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// Spawns `program`, sends host_status at once and times its answer; then,
// after a handshake into `profile_root` when one is given, times the exit
// that closing standard input brings.
Times run(const std::string& program, std::vector<std::string> args, bool is_host,
          const std::string& profile_root = {}) {
  client::ClientOptions options;
  options.binary = program;
  options.args = std::move(args);
  options.stderr_mode = client::StderrMode::Discard;
  auto t0 = Clock::now();
  auto started = client::HostClient::start(options);
  if (!started) bench_support::fail(program + " did not start");
  client::HostClient& peer = *started;
  if (peer.write_frame(kStatus)) bench_support::fail("host_status could not be written to " + program);
  auto answer = peer.read_payload(std::chrono::seconds(30));
  if (!answer) bench_support::fail(program + " did not answer host_status");
  double first = us_since(t0);
  if (is_host && answer->find("\"handshake_required\"") == std::string_view::npos)
    bench_support::fail("unexpected first answer: " + std::string(*answer));
  if (!profile_root.empty()) {
    if (peer.write_frame(handshake(profile_root))) bench_support::fail("the handshake could not be written");
    auto shaken = peer.read_payload(std::chrono::seconds(30));
    if (!shaken || shaken->find("\"ok\":true") == std::string_view::npos) bench_support::fail("handshake failed");
  }
  auto t1 = Clock::now();
  peer.close_stdin();
  auto status = peer.wait_exit(std::chrono::seconds(30));
  double exit_us = us_since(t1);
  if (!status || *status != 0) bench_support::fail(program + " did not exit cleanly");
  return {first, exit_us};
}

using bench_support::median;

// Opens a new session database at `path` (its migrations run as at a first
// handshake) and times its close alone.
double session_db_close_us(const std::filesystem::path& path) {
  auto db = vorlith_persistence::session_db::SessionDb::open(path);
  if (!db) bench_support::fail("the session database did not open: " + db.error().display());
  auto t0 = Clock::now();
  {
    auto opened = std::move(*db);
    if (auto closed = opened.close(Clock::now() + std::chrono::seconds(30)); !closed)
      bench_support::fail("the session database did not close: " + closed.error().display());
  }
  return us_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--answer-one") == 0) return answer_one_main();
  std::string host_binary = argc > 2 && std::strcmp(argv[1], "--host") == 0 ? argv[2] : VORLITH_HOST_BINARY;
  char self_buf[4096];
  ssize_t len = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (len <= 0) bench_support::fail("its own path is unreadable");
  self_buf[len] = '\0';
  std::filesystem::path self(self_buf);
  std::string echo = (self.parent_path() / "bench-protocol_roundtrip").string();
  std::string base = (std::filesystem::temp_directory_path() / "vorlith-bench-startup").string();
  std::filesystem::remove_all(base);

  const int runs = 30;
  std::vector<double> host_first, host_exit, shaken_exit, trivial_first, trivial_exit, echo_first, echo_exit,
      db_close;
  for (int i = 0; i < runs; ++i) {
    auto h = run(host_binary, {}, true);
    host_first.push_back(h.first_answer_us);
    host_exit.push_back(h.exit_us);
    auto t = run(self.string(), {"--answer-one"}, false);
    trivial_first.push_back(t.first_answer_us);
    trivial_exit.push_back(t.exit_us);
    auto e = run(echo, {"--echo-batched"}, false);
    echo_first.push_back(e.first_answer_us);
    echo_exit.push_back(e.exit_us);
    std::string root = base + "/run" + std::to_string(i) + "/profile";
    std::filesystem::create_directories(std::filesystem::path(root).parent_path());
    shaken_exit.push_back(run(host_binary, {}, true, root).exit_us);
    db_close.push_back(session_db_close_us(base + "/run" + std::to_string(i) + "/bare/sessions.db"));
  }
  std::filesystem::remove_all(base);

  struct Line {
    const char* program;
    const char* state;
    double first, exit;
  };
  const Line lines[] = {
      {"vorlith-host", "before_handshake", median(host_first), median(host_exit)},
      {"vorlith-host", "after_handshake", -1, median(shaken_exit)},
      {"trivial-answer-one", "before_handshake", median(trivial_first), median(trivial_exit)},
      {"echo-batched", "before_handshake", median(echo_first), median(echo_exit)},
  };
  // Each program's exit shown, with its first answer where one was timed.
  for (const auto& l : lines) {
    std::string fields = bench_support::field("program", l.program) + bench_support::field("state", l.state) +
                         bench_support::field("runs", runs, "%.0f");
    if (l.first >= 0) fields += bench_support::field("median_first_answer_us", l.first, "%.0f");
    bench_support::report_untargeted("startup_exit", l.exit, "us", "", 0, std::move(fields));
  }
  // The host's first answer against the trivial program's, and its slower
  // exit against the bound.
  bench_support::print_result({.benchmark = "host_vs_trivial_first_answer",
                               .figure = lines[0].first,
                               .unit = "us",
                               .target = bench_support::Target::ratio_at_most(1.5),
                               .floor = "trivial-answer-one",
                               .floor_figure = lines[2].first,
                               .fields = ""});
  bench_support::print_result({.benchmark = "host_exit_after_end_of_input",
                               .figure = std::max(lines[0].exit, lines[1].exit) / 1000,
                               .unit = "ms",
                               .target = bench_support::Target::at_most(5.0),
                               .floor = "",
                               .floor_figure = 0,
                               .fields = ""});
  // What the exit after a handshake cannot go below on this machine.
  bench_support::report_untargeted("startup_exit", median(db_close) / 1000, "ms", "", 0,
                                   bench_support::field("program", "session-db-close") +
                                       bench_support::field("state", "after_first_migration") +
                                       bench_support::field("runs", runs, "%.0f"));
  return 0;
}
