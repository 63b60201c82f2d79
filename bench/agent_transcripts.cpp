// The outside agents' transcripts and processes, each beside its floor in
// the same run, rounds alternating so both sides see the same machine:
// - the Claude reply reader on a 64 MiB transcript that grows 1 KiB per
//   call (a prompt and its answer), beside pread of the same new bytes and nlohmann parsing of each
//   new line (target: within 1.5x);
// - a reply read of an unchanged transcript (a cache hit), beside a bare
//   stat (target: within 3x);
// - one observation of a Codex agent in a tmux session (tmux once, ps
//   twice, lsof once, then the transcript), beside the same four commands
//   spawned bare (target: within 1.2x), in milliseconds per observation.
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_agents.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_cli_agents/jsonl.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace jsonl = vorlith_cli_agents::jsonl;
using bench_support::alternate;
using bench_support::timed_ms;

std::string assistant_line(std::size_t bytes, int n) {
  nlohmann::json record = {
      {"type", "assistant"},
      {"uuid", "u-" + std::to_string(n)},
      {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", std::string(bytes, 'x')}}}}}}};
  std::string line = record.dump();
  // Pad the text so the line is exactly `bytes` long with its "\n".
  const std::size_t pad = bytes - 1 - (line.size() - bytes);
  record["message"]["content"][0]["text"] = std::string(pad, 'x');
  return record.dump() + "\n";
}

std::string user_line(int n) {
  return nlohmann::json{{"type", "user"}, {"uuid", "q-" + std::to_string(n)},
                        {"message", {{"role", "user"}, {"content", std::string(400, 'q')}}}}
             .dump() +
         "\n";
}

// One turn of exactly 1 KiB: a prompt and its answer.
std::string turn(int n) {
  std::string user = user_line(n);
  return user + assistant_line(1024 - user.size(), n);
}

void append(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// The floor of one command: spawn it through PATH, read its output, reap it.
std::size_t bare(std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return total;
}

void reader_benchmark(const fs::path& root) {
  const std::string path = (root / "claude.jsonl").string();
  {
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (int n = 0; block.size() < (1u << 20); ++n) block += turn(n);
    for (std::size_t written = 0; written < (64u << 20); written += block.size()) out << block;
  }
  const std::string floor_path = (root / "floor.jsonl").string();
  std::ofstream(floor_path, std::ios::binary) << "";
  if (!jsonl::read_claude_last_response(path)) std::abort();  // the first, full read is not measured
  const int floor_fd = ::open(floor_path.c_str(), O_RDONLY | O_CLOEXEC);
  off_t floor_offset = 0;
  std::vector<char> buffer(1 << 16);
  int round = 0;
  std::size_t sink = 0;

  auto ours = [&] {
    append(path, turn(++round));
    return timed_ms([&] { sink += jsonl::read_claude_last_response(path)->size(); });
  };
  auto floor = [&] {
    append(floor_path, turn(++round));
    return timed_ms([&] {
      ssize_t n = ::pread(floor_fd, buffer.data(), buffer.size(), floor_offset);
      if (n <= 0) std::abort();
      std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
      while (!bytes.empty()) {
        auto end = bytes.find('\n');
        if (end == std::string_view::npos) break;
        auto record = nlohmann::json::parse(bytes.substr(0, end), nullptr, false);
        sink += record.size();
        bytes.remove_prefix(end + 1);
        floor_offset += static_cast<off_t>(end + 1);
      }
    });
  };
  const auto grow = alternate(400, ours, floor, 5);
  bench_support::report_us("agent_transcripts.claude_reply_growing", "pread_and_parse_new_lines", grow, 1.5,
                           "\"transcript_mib\":64,\"append_bytes\":1024,\"rounds\":400,");

  constexpr int kBatch = 1000;
  auto hits = [&] {
    return timed_ms([&] {
      for (int i = 0; i < kBatch; ++i) sink += jsonl::read_claude_last_response(path)->size();
    });
  };
  auto stats = [&] {
    return timed_ms([&] {
      for (int i = 0; i < kBatch; ++i) {
        struct stat info {};
        sink += ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size & 1) : 0;
      }
    });
  };
  const auto hit = alternate(100, hits, stats, 3);
  bench_support::report_us("agent_transcripts.claude_reply_cache_hit", "bare_stat",
                           {hit.ours / kBatch, hit.baseline / kBatch}, 3.0,
                           "\"rounds\":100," + bench_support::field("batch", kBatch, "%.0f"));
  ::close(floor_fd);
  if (sink == 42) std::puts("");
}

void observation_benchmark(const fs::path& root) {
  bench_support::FakeCodex agent(root);
  std::ofstream(agent.transcript(), std::ios::binary)
      << R"({"type":"event_msg","payload":{"type":"task_started"}})" << "\n"
      << R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"done"}})" << "\n";
  if (!agent.start("bench-agent")) {
    std::fprintf(stderr, "tmux new-session failed\n");
    return;
  }
  auto first = jsonl::observe_agent_transcript("bench-agent");
  if (!first) {
    std::fprintf(stderr, "observation failed: %s\n", first.error().display().c_str());
    return;
  }
  const std::string pid = std::to_string(*vorlith_cli_agents::resolve_agent_pid("bench-agent"));
  std::size_t sink = 0;
  auto ours = [&] {
    return timed_ms([&] { sink += jsonl::observe_agent_transcript("bench-agent")->revision; });
  };
  auto floor = [&] {
    return timed_ms([&] {
      sink += bare({"tmux", "list-panes", "-t", "bench-agent", "-F", "#{pane_pid}"});
      sink += bare({"ps", "-eo", "pid=,ppid=,comm="});
      sink += bare({"ps", "-eo", "pid=,ppid=,comm="});
      sink += bare({"lsof", "-p", pid, "-Fn"});
    });
  };
  const auto observed = alternate(40, ours, floor, 2);
  bench_support::report_ratio_ms("agent_transcripts.observation", "bare_transcript_chain", observed, 1.2,
                                 "\"rounds\":40,");
  if (sink == 42) std::puts("");
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vorlith-bench-transcripts-XXXXXX";
  if (!::mkdtemp(pattern)) bench_support::fail("no scratch directory");
  const fs::path root = fs::canonical(pattern);
  reader_benchmark(root);
  observation_benchmark(root);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
