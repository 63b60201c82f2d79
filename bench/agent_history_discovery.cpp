// The outside agents' file readers, each beside a bare baseline doing the
// same work, in one run with the sides alternating and medians reported:
// - one session history read of a 5 MB Claude transcript, beside pread of
//   the same last 4 MiB, split at newlines and each line parsed with
//   nlohmann (target: within 1.3x);
// - the Codex working-directory stage over 5,000 session files (through the
//   whole directory resolution, whose other stages find nothing), beside
//   opening each and reading its first line bare (target: within 1.5x);
// - the three direct discovery scans over 200 definition files, beside
//   plain reads of the same files (target: within 1.5x).
// The last two also show a floor: the work the code cannot skip beyond the
// baseline's (listing the directories, the checks on each opened file, the
// parse of what the answer is made of), done bare.
// Prints one JSON line per measurement.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "vorlith_testkit/temp_dir.hpp"
#include "bench_support.hpp"
#include "vorlith_cli_agents/discovery/scans.hpp"
#include "vorlith_cli_agents/history.hpp"
#include "vorlith_cli_agents/last_response.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench_support::alternate;
using bench_support::Sides;
using bench_support::timed_ms;

volatile std::size_t g_sink = 0;
void sink(std::size_t v) { g_sink = g_sink + v; }

// With a floor: the same measure beside the work it cannot do without,
// timed in its own alternation, shown next to the target's comparison.
struct Floor {
  const char* name;
  Sides sides;
};

bool report(const char* measure, const char* baseline, Sides sides, double target,
            std::optional<Floor> floor = std::nullopt) {
  std::string fields;
  if (floor)
    fields = bench_support::field("work_floor", floor->name) +
             bench_support::field("work_floor_ms", floor->sides.baseline) +
             bench_support::field("work_floor_ratio", floor->sides.ours / floor->sides.baseline, "%.2f");
  const bool met = bench_support::report_ratio_ms(measure, baseline, sides, target, std::move(fields));
  std::fflush(stdout);
  return met;
}

// Each benchmark's scratch files live in one private temporary directory.
class ScratchDir : public vorlith_testkit::TempDir {
 public:
  ScratchDir() : TempDir("vorlith-bench-history") {}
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
      auto h = vorlith_cli_agents::history::read_session_history(path, vorlith_cli_agents::jsonl::AgentKind::Claude, 50);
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

// The files below `dir`, directories entered by the listing's type.
void list_tree(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + e->d_name;
    if (e->d_type == DT_DIR) list_tree(path, out);
    else out.push_back(std::move(path));
  }
  ::closedir(d);
}

// First line up to and including its line feed, read bare.
std::size_t first_line_bare(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string out;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    out.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (nl != std::string_view::npos) break;
  }
  ::close(fd);
  return out.size();
}

bool codex_stage(const stdfs::path& dir) {
  const stdfs::path home = dir / "codex-home";
  std::vector<std::string> files;
  for (int i = 0; i < 5000; ++i) {
    const stdfs::path path = home / ".codex/sessions/2026" / std::to_string(i / 100) /
                             ("rollout-" + std::to_string(i) + ".jsonl");
    // One session belongs to the directory asked about; the rest to others.
    const std::string cwd = i == 4999 ? "/w/app" : "/w/other-" + std::to_string(i);
    nlohmann::json meta = {{"type", "session_meta"},
                           {"payload",
                            {{"id", "0199-" + std::to_string(i)},
                             {"timestamp", "2026-01-02T03:04:05.678Z"},
                             {"cwd", cwd},
                             {"originator", "codex_cli_rs"},
                             {"cli_version", "0.50.0"},
                             {"instructions", std::string(600, 'i')}}}};
    nlohmann::json reply = {{"type", "event_msg"}, {"payload", {{"type", "agent_message"}, {"message", "done " + std::to_string(i)}}}};
    write_file(path, meta.dump() + "\n" + reply.dump() + "\n");
    files.push_back(path.string());
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("CODEX_HOME");
  ::setenv("OPENCODE_DB_PATH", (dir / "no-opencode.db").c_str(), 1);
  auto ours = [&] {
    return timed_ms([&] {
      auto reply = vorlith_cli_agents::resolve_agent_last_response("/w/app/src", std::nullopt, std::nullopt);
      sink(reply ? reply->size() : 0);
    });
  };
  auto baseline = [&] {
    return timed_ms([&] {
      for (const auto& f : files) sink(first_line_bare(f));
    });
  };
  // What the stage cannot skip: listing the session tree (the baseline is
  // handed the names), the regular-file check on each opened file, and
  // reading each first line through with the strict tokenizer.
  auto floor = [&] {
    return timed_ms([&] {
      std::vector<std::string> listed;
      list_tree((home / ".codex/sessions").string(), listed);
      for (const auto& f : listed) {
        int fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
        char buffer[8192];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        std::string_view chunk(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        vorlith_core::json::TextReader r(chunk.substr(0, chunk.find('\n') + 1));
        sink(r.skip_value() ? 1 : 0);
      }
    });
  };
  auto sides = alternate(11, ours, baseline, 2);
  return report("codex_cwd_stage_5000_sessions", "open_and_read_first_line", sides, 1.5,
                Floor{"list_open_fstat_read_tokenize", alternate(11, ours, floor, 2)});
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
      sink(vorlith_cli_agents::discovery::claude_agents::scan(project_root).size());
      sink(vorlith_cli_agents::discovery::claude_mcp::scan(project_root).size());
      sink(vorlith_cli_agents::discovery::claude_commands::scan(project_root).size());
    });
  };
  auto baseline = [&] {
    return timed_ms([&] {
      for (const auto& f : files) sink(read_bare(f).size());
    });
  };
  // What the scans cannot skip: listing the four definition directories
  // (the baseline is handed the names), the regular-file and size check on
  // each opened file, the UTF-8 check of its text, and parsing the two JSON
  // documents and the TOML one.
  const std::vector<std::string> dirs = {(home / ".claude/agents").string(), (project / ".claude/agents").string(),
                                         (home / ".claude/commands").string(), (project / ".claude/commands").string()};
  const std::vector<std::string> configs(files.end() - 3, files.end());
  auto floor = [&] {
    return timed_ms([&] {
      auto read_checked = [](int dir_fd, const char* name) {
        int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        if (::read(fd, text.data(), text.size()) != st.st_size) std::abort();
        ::close(fd);
        if (!vorlith_core::utf8::is_valid(text)) std::abort();
        return text;
      };
      for (const auto& dir : dirs) {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.c_str());
        while (const dirent* e = ::readdir(d))
          if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        for (const auto& name : names) sink(read_checked(::dirfd(d), name.c_str()).size());
        ::closedir(d);
      }
      for (const auto& path : configs) {
        std::string text = read_checked(AT_FDCWD, path.c_str());
        if (path.ends_with(".toml")) sink(toml::parse(text).size());
        else sink(nlohmann::json::parse(text).size());
      }
    });
  };
  auto sides = alternate(31, ours, baseline, 3);
  return report("discovery_direct_scans_200_files", "plain_reads", sides, 1.5,
                Floor{"list_open_fstat_read_utf8_parse_configs", alternate(31, ours, floor, 3)});
}

}  // namespace

int main() {
  ScratchDir dir;
  bool met = history_read(dir.path());
  met = codex_stage(dir.path()) && met;
  met = discovery_scans(dir.path()) && met;
  return met ? 0 : 1;
}
