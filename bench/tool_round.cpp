// One tool round of 16 read_file calls (read-only: run together on the
// background executor) and one of 16 write_file calls (run one after
// another on the turn's task), each beside the same file operations done
// bare on as many threads: 16 threads that each open, read and validate one
// file, and one thread that writes 16 files the way write_file does (read
// the old text, write a temporary, flush it, rename it, flush the
// directory). No hooks.json and no session database, as in a profile
// without them. One run, the sides alternating, medians reported in
// microseconds per call (target: within 1.3x).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorlith_testkit/temp_dir.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "vorlith_agent/runtime/tool_round.hpp"
#include "vorlith_core/utf8.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace agent_loop = vorlith_agent::runtime::agent_loop;
using bench_support::Sides;
using vorlith_providers::ToolCall;

constexpr int kCalls = 16;
constexpr int kRounds = 41;
constexpr std::size_t kFileBytes = 4096;

volatile std::size_t g_sink = 0;

// Each benchmark's scratch files live in one private temporary directory.
class ScratchDir : public vorlith_testkit::TempDir {
 public:
  ScratchDir() : TempDir("vorlith-bench-round") {}
};

double run_round(const std::vector<ToolCall>& calls) {
  return bench_support::timed_ms([&] {
    boost::asio::io_context io;
    agent_loop::TurnToolContext turn;
    const auto rows = agent_loop::find_call_rows(calls);
    boost::asio::co_spawn(io, agent_loop::execute_tool_round(calls, rows, 1, turn),
                          [&](std::exception_ptr e, agent_loop::ToolRoundOutcome outcome) {
                            if (e) std::abort();
                            for (auto& [result, call] : outcome.results) {
                              if (result.is_error) {
                                std::fprintf(stderr, "%s failed: %s\n", call.name.c_str(), result.content.c_str());
                                std::abort();
                              }
                              g_sink = g_sink + result.content.size();
                            }
                          });
    io.run();
  });
}

std::string read_all(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

void bare_write(const std::string& path, const std::string& content, int index) {
  g_sink = g_sink + read_all(path).size();
  const std::string temp = path + ".tmp" + std::to_string(index);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) std::abort();
  int dir = ::open(stdfs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

void report(const char* measure, const char* baseline, Sides sides) {
  const double ours_us = sides.ours * 1000.0 / kCalls;
  const double base_us = sides.baseline * 1000.0 / kCalls;
  bench_support::print_result({.benchmark = measure,
                               .figure = ours_us,
                               .unit = "us_per_call",
                               .target = bench_support::Target::ratio_at_most(1.3),
                               .floor = baseline,
                               .floor_figure = base_us,
                               .fields = bench_support::field("calls", kCalls, "%.0f")});
  std::fflush(stdout);
}

}  // namespace

int main() {
  ScratchDir dir;
  const std::string text(kFileBytes, 'r');
  std::vector<std::string> paths;
  std::vector<ToolCall> reads, writes;
  for (int i = 0; i < kCalls; ++i) {
    paths.push_back((dir.path() / ("file-" + std::to_string(i) + ".txt")).string());
    std::ofstream(paths.back()) << text;
    reads.push_back({std::to_string(i), "read_file", {{"path", paths.back()}}});
    writes.push_back({std::to_string(i), "write_file", {{"path", paths.back()}, {"content", text}}});
  }

  auto bare_reads = [&] {
    return bench_support::timed_ms([&] {
      std::vector<vorlith_platform::ThreadHandle> threads;
      for (int i = 0; i < kCalls; ++i) {
        auto thread = vorlith_platform::spawn_named_thread("bench-read", [&, i] {
          auto bytes = read_all(paths[i]);
          if (!vorlith_core::utf8::is_valid(bytes)) std::abort();
          g_sink = g_sink + bytes.size();
        });
        if (!thread) std::abort();
        threads.push_back(std::move(*thread));
      }
      for (auto& thread : threads) thread.join();
    });
  };
  report("tool_round_read_only", "16 threads reading the files bare",
         bench_support::alternate(kRounds, [&] { return run_round(reads); }, bare_reads, 3));

  auto bare_writes = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kCalls; ++i) bare_write(paths[i], text, i);
    });
  };
  report("tool_round_sequential_writes", "one thread writing the files bare",
         bench_support::alternate(kRounds, [&] { return run_round(writes); }, bare_writes, 3));
  return 0;
}
