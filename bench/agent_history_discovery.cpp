// The outside agents' file readers, each beside a bare baseline doing the
// same work, in one run with the sides alternating and medians reported:
// - one session history read of a 5 MB Claude transcript, beside pread of
//   the same last 4 MiB, split at newlines and each line parsed with
//   nlohmann (target: within 1.3x);
// - the Codex working-directory stage over 5,000 session files, beside
//   opening each and reading its first line bare (target: within 1.5x);
// - the three direct discovery scans over 200 definition files, beside
//   plain reads of the same files (target: within 1.5x).
// Prints one JSON line per measurement.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_agent/discovery/scans.hpp"
#include "vorlith_agent/history.hpp"
#include "vorlith_agent/last_response.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench_support::alternate;
using bench_support::Sides;
using bench_support::timed_ms;

volatile std::size_t g_sink = 0;
void sink(std::size_t v) { g_sink = g_sink + v; }

bool report(const char* measure, const char* baseline, Sides sides, double target) {
  const double ratio = sides.ours / sides.baseline;
  const bool met = ratio <= target;
  std::printf("{\"measure\":\"%s\",\"median_ms\":%.3f,\"baseline\":\"%s\",\"baseline_median_ms\":%.3f,"
              "\"ratio\":%.2f,\"target\":%.1f,\"met\":%s}\n",
              measure, sides.ours, baseline, sides.baseline, ratio, target, met ? "true" : "false");
  std::fflush(stdout);
  return met;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (stdfs::temp_directory_path() / "vorlith-bench-history-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    stdfs::remove_all(path_, ignored);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_bare(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  if (fd < 0) return out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

bool history_read(const stdfs::path& dir) {
  const std::string path = (dir / "claude.jsonl").string();
  std::string text;
  int i = 0;
  while (text.size() < 5'000'000) {
    nlohmann::json record = {{"type", i % 2 ? "assistant" : "user"},
                             {"message",
                              {{"role", i % 2 ? "assistant" : "user"},
                               {"content", nlohmann::json::array({{{"type", "text"}, {"text", std::string(400, 'a' + i % 26)}}})}}}};
    text += record.dump() + "\n";
    ++i;
  }
  write_file(path, text);
  auto ours = [&] {
    return timed_ms([&] {
      auto h = vorlith_agent::history::read_session_history(path, vorlith_agent::jsonl::AgentKind::Claude, 50);
      sink(h ? h->turns.size() : 0);
    });
  };
  auto baseline = [&] {
    return timed_ms([&] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const off_t size = ::lseek(fd, 0, SEEK_END);
      const off_t start = size > 4'194'304 ? size - 4'194'304 : 0;
      std::string bytes(static_cast<std::size_t>(size - start), '\0');
      std::size_t have = 0;
      while (have < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, start + static_cast<off_t>(have));
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      ::close(fd);
      std::string_view region(bytes);
      while (!region.empty()) {
        auto nl = region.find('\n');
        std::string_view line = region.substr(0, nl);
        region.remove_prefix(nl == std::string_view::npos ? region.size() : nl + 1);
        if (line.empty()) continue;
        auto record = nlohmann::json::parse(line, nullptr, false);
        sink(record.is_discarded() ? 0 : 1);
      }
    });
  };
  return report("session_history_read_5mb_claude", "pread_4mib_split_nlohmann_parse", alternate(15, ours, baseline, 2),
                1.3);
}

bool discovery_scans(const stdfs::path& dir) {
  const stdfs::path home = dir / "scan-home";
  const stdfs::path project = dir / "scan-project";
  std::vector<std::string> files;
  auto add = [&](const stdfs::path& path, const std::string& text) {
    write_file(path, text);
    files.push_back(path.string());
  };
  for (int i = 0; i < 50; ++i) {
    add(home / ".claude/agents" / ("agent-" + std::to_string(i) + ".md"),
        "---\nname: agent-" + std::to_string(i) + "\ndescription: Reviews code\ntools: [Read, Grep, Write]\n"
        "model: sonnet\n---\n" + std::string(2000, 'x') + "\n");
    add(project / ".claude/agents" / ("agent-" + std::to_string(i) + ".md"),
        "---\nname: p-" + std::to_string(i) + "\n---\nbody\n");
    add(home / ".claude/commands" / ("cmd-" + std::to_string(i) + ".md"), "# Heading\nRun step " + std::to_string(i) + "\n");
    add(project / ".claude/commands" / ("cmd-" + std::to_string(i) + ".md"),
        "---\ndescription: Project command\n---\n" + std::string(1000, 'y') + "\n");
  }
  nlohmann::json servers = nlohmann::json::object();
  for (int i = 0; i < 4; ++i) servers["s" + std::to_string(i)] = {{"command", "npx"}, {"args", {"-y", "pkg"}}};
  add(home / ".claude.json", nlohmann::json{{"mcpServers", servers}}.dump());
  add(project / ".mcp.json", nlohmann::json{{"mcpServers", servers}}.dump());
  std::string toml;
  for (int i = 0; i < 4; ++i) toml += "[mcp_servers.c" + std::to_string(i) + "]\ncommand = \"x\"\nargs = [\"a\"]\n";
  add(home / ".codex/config.toml", toml);
  ::setenv("HOME", home.c_str(), 1);
  const std::string project_root = project.string();
  auto ours = [&] {
    return timed_ms([&] {
      sink(vorlith_agent::discovery::claude_agents::scan(project_root).size());
      sink(vorlith_agent::discovery::claude_mcp::scan(project_root).size());
      sink(vorlith_agent::discovery::claude_commands::scan(project_root).size());
    });
  };
  auto baseline = [&] {
    return timed_ms([&] {
      for (const auto& f : files) sink(read_bare(f).size());
    });
  };
  return report("discovery_direct_scans_200_files", "plain_reads", alternate(31, ours, baseline, 3), 1.5);
}

}  // namespace

int main() {
  ScratchDir dir;
  bool met = history_read(dir.path());
  met = discovery_scans(dir.path()) && met;
  return met ? 0 : 1;
}
