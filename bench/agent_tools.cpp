// The agent's file, shell and content-search tools, each beside a bare
// baseline doing the same work, in one run with the sides alternating and
// medians reported:
// - read_file pages of 4 KiB through a 100 MB UTF-8 file, as its handler
//   reads them (the profile check included), beside pread of the same pages
//   on a descriptor opened once plus UTF-8 validation (target: within
//   1.5x); its floor, the same calls made bare for each page, is reported
//   beside it;
// - run_shell_command "true", beside posix_spawn and waitpid of sh -c true
//   (target: within 1.2x);
// - search_content over 20,000 files, beside a bare walk that reads every
//   file and searches its lower-cased text (target: within 2x);
// - search_files' name walk over a link-free tree of 100,000 entries, which
//   keeps a set of the directories it has read and watches a cancel flag,
//   beside the same walk without either (target: within 1.1x).
// - read_file of a small file as its handler runs it, with the check that
//   keeps the tools out of the process environment files and the host's
//   profile, beside the same read without the check (target: within 1.05x);
//   the cost of the check's one system call is reported beside it, with the
//   ratio that call alone sets.
// Prints one JSON line per measurement.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_testkit/temp_dir.hpp"
#include "bench_support.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_agent/tools/builtin/shell.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/unicode_text.hpp"

extern char** environ;

namespace {

namespace fs = vorlith_agent::tools::builtin::fs;
namespace stdfs = std::filesystem;
using bench_support::alternate;
using bench_support::Sides;
using Clock = std::chrono::steady_clock;

volatile std::size_t g_sink = 0;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool report(const char* measure, const char* unit, const char* baseline, Sides sides, double target,
            const std::string& extra) {
  const bool met = bench_support::print_result({.benchmark = measure,
                                                .figure = sides.ours,
                                                .unit = unit,
                                                .target = bench_support::Target::ratio_at_most(target),
                                                .floor = baseline,
                                                .floor_figure = sides.baseline,
                                                .fields = extra});
  std::fflush(stdout);
  return met;
}

// Each benchmark's scratch files live in one private temporary directory.
class ScratchDir : public vorlith_testkit::TempDir {
 public:
  ScratchDir() : TempDir("vorlith-bench-tools") {}
};

// The next_byte_offset of a page answer, or 0 at the end.
std::uint64_t next_offset(std::string_view answer) {
  constexpr std::string_view key = "\"next_byte_offset\":";
  auto at = answer.find(key);
  if (at == std::string_view::npos) return 0;
  return std::strtoull(answer.data() + at + key.size(), nullptr, 10);
}

bool pages(const stdfs::path& dir) {
  // Text with two- and three-byte characters, so pages end inside some.
  const std::string file = (dir / "big.txt").string();
  {
    std::string line;
    for (int i = 0; i < 9; ++i) line += "some words caf\xC3\xA9 \xE2\x82\xAC ";
    line += "\n";
    std::ofstream out(file, std::ios::binary);
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    for (int i = 0; i < 100; ++i) out << block;
  }
  const std::uint64_t size = stdfs::file_size(file);
  // The pages the tool yields, for the baseline to read the same.
  std::vector<std::pair<std::uint64_t, std::size_t>> spans;
  for (std::uint64_t offset = 0;;) {
    auto answer = fs::read_page(file, offset, 4096, "b").content;
    std::uint64_t next = next_offset(answer);
    spans.emplace_back(offset, static_cast<std::size_t>((next == 0 ? size : next) - offset));
    if (next == 0) break;
    offset = next;
  }
  auto ours = [&] {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (std::uint64_t offset = 0;;) {
      auto answer = fs::read_page(file, offset, 4096, "b", fs::ReadCheck::HostPrivate);
      bytes += answer.content.size();
      std::uint64_t next = next_offset(answer.content);
      if (next == 0) break;
      offset = next;
    }
    g_sink = g_sink + bytes;
    return elapsed_ms(start);
  };
  auto baseline = [&] {
    const auto start = Clock::now();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[8192];
    std::size_t valid = 0;
    for (auto [offset, length] : spans) {
      ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
      valid += n > 0 && vorlith_core::utf8::is_valid(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    g_sink = g_sink + valid;
    return elapsed_ms(start);
  };
  // What any read of one page per call costs at least: the file found,
  // opened, named by the kernel for the check, sized, read, checked for
  // change and closed again, page by page.
  auto floor = [&] {
    const auto start = Clock::now();
    char buffer[8192];
    char target[4096];
    std::size_t valid = 0;
    for (auto [offset, length] : spans) {
      struct stat st{};
      ::stat(file.c_str(), &st);
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      g_sink = g_sink + static_cast<std::size_t>(::readlink(link.c_str(), target, sizeof target));
      ::fstat(fd, &st);
      ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
      ::fstat(fd, &st);
      ::close(fd);
      valid += n > 0 && vorlith_core::utf8::is_valid(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    g_sink = g_sink + valid;
    return elapsed_ms(start);
  };
  auto sides = alternate(9, ours, baseline);
  auto floor_sides = alternate(9, floor, baseline);
  char extra[160];
  std::snprintf(extra, sizeof extra,
                "\"pages\":%zu,\"floor\":\"stat_open_readlink_fstat_pread_fstat_close_per_page\",\"floor_ratio\":%.2f,",
                spans.size(), floor_sides.ours / floor_sides.baseline);
  return report("read_file_pages", "ms_per_100mb", "pread_and_validate", sides, 1.5, extra);
}

bool shell() {
  constexpr int kRuns = 40;
  auto ours = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      auto result = vorlith_agent::tools::builtin::shell::run_shell_command("true", ".", "b", nullptr);
      g_sink = g_sink + result.is_error;
    }
    return elapsed_ms(start) / kRuns;
  };
  auto baseline = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      char sh[] = "sh", c[] = "-c", cmd[] = "true";
      char* argv[] = {sh, c, cmd, nullptr};
      pid_t pid = 0;
      ::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ);
      int status = 0;
      ::waitpid(pid, &status, 0);
      g_sink = g_sink + static_cast<std::size_t>(status);
    }
    return elapsed_ms(start) / kRuns;
  };
  auto sides = alternate(15, ours, baseline);
  return report("run_shell_command_true", "ms_per_run", "posix_spawn_waitpid", sides, 1.2, "");
}

void bare_walk(const stdfs::path& dir, std::string_view query, std::size_t& hits) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    const stdfs::path child = dir / name;
    if (entry->d_type == DT_DIR) {
      bare_walk(child, query, hits);
      continue;
    }
    int fd = ::open(child.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    hits += vorlith_persistence::unicode_text::to_lower(text).find(query) != std::string::npos;
  }
  ::closedir(d);
}

bool content_search(const stdfs::path& dir) {
  const stdfs::path root = dir / "tree";
  std::string body;
  for (int line = 0; line < 40; ++line) body += "    let value_" + std::to_string(line) + " = compute(input, Options::default());\n";
  for (int d = 0; d < 100; ++d) {
    const stdfs::path sub = root / ("module" + std::to_string(d));
    stdfs::create_directories(sub);
    for (int f = 0; f < 200; ++f) {
      std::ofstream out(sub / ("file" + std::to_string(f) + ".rs"), std::ios::binary);
      out << body;
      if (f % 50 == 0) out << "// NEEDLE here\n";
    }
  }
  const std::string query = "needle";
  std::size_t found = 0;
  auto ours = [&] {
    const auto start = Clock::now();
    nlohmann::json matches = nlohmann::json::array();
    fs::SearchWalk walk;
    fs::content_search(root, query, matches, 1'000'000, 0, walk);
    found = matches.size();
    return elapsed_ms(start);
  };
  auto baseline = [&] {
    const auto start = Clock::now();
    std::size_t hits = 0;
    bare_walk(root, query, hits);
    g_sink = g_sink + hits;
    return elapsed_ms(start);
  };
  auto sides = alternate(9, ours, baseline);
  return report("search_content", "ms_per_walk", "bare_walk_read_lowercase_find", sides, 2.0,
                "\"files\":20000,\"matches\":" + std::to_string(found) + ",");
}

// The name walk as it was before it kept its set of directories read and
// watched a cancel flag: the floor the walk's own bookkeeping is held to.
void unguarded_name_walk(const stdfs::path& directory, std::string_view lower_pattern,
                         std::vector<std::string>& matches, std::size_t max_results, unsigned depth) {
  if (depth > 5 || matches.size() >= max_results) return;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (matches.size() >= max_results) break;
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = vorlith_persistence::unicode_text::to_lower(vorlith_core::utf8::decode_lossy(raw));
    if (name.starts_with('.') || name == "target" || name == "node_modules") continue;
    const stdfs::path child = directory / raw;
    if (lower_pattern.empty() || name.find(lower_pattern) != std::string::npos)
      matches.push_back(vorlith_core::utf8::decode_lossy(child.native()));
    struct stat st{};
    if (::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      unguarded_name_walk(child, lower_pattern, matches, max_results, depth + 1);
  }
  ::closedir(dir);
}

std::string numbered(std::string_view prefix, int n) {
  std::string name(prefix);
  name += std::to_string(n);
  return name;
}

bool name_walk(const stdfs::path& dir) {
  // 10 x 10 x 10 folders, each of the last level with 99 files, one of them
  // a match: 100,110 entries.
  const stdfs::path root = dir / "names";
  std::size_t entries = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        const stdfs::path leaf = root / numbered("a", a) / numbered("b", b) / numbered("c", c);
        stdfs::create_directories(leaf);
        for (int f = 0; f < 99; ++f) {
          const std::string name = numbered(f == 0 ? "needle_" : "file_", f) + ".rs";
          ::close(::open((leaf / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
      }
    }
  }
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it)
    ++entries;
  const std::string pattern = "needle";
  std::size_t found = 0;
  auto ours = [&] {
    const auto start = Clock::now();
    std::vector<std::string> matches;
    std::atomic<bool> cancel{false};
    fs::SearchWalk walk(&cancel);
    fs::collect_name_matches(root, pattern, matches, 1'000'000, 0, walk);
    found = matches.size();
    return elapsed_ms(start);
  };
  auto floor = [&] {
    const auto start = Clock::now();
    std::vector<std::string> matches;
    unguarded_name_walk(root, pattern, matches, 1'000'000, 0);
    g_sink = g_sink + matches.size();
    return elapsed_ms(start);
  };
  auto sides = alternate(15, ours, floor);
  return report("search_files_name_walk", "ms_per_walk", "same_walk_without_visited_set_or_cancel", sides, 1.1,
                "\"entries\":" + std::to_string(entries) + ",\"matches\":" + std::to_string(found) + ",");
}

bool profile_check(const stdfs::path& dir) {
  const stdfs::path profile = dir / "data" / "profile";
  stdfs::create_directories(profile);
  if (!vorlith_persistence::profile::set_process_data_root(profile.string())) return false;
  const std::string file = (dir / "work" / "notes.txt").string();
  stdfs::create_directories(dir / "work");
  {
    std::ofstream out(file, std::ios::binary);
    for (int line = 0; line < 40; ++line) out << "line " << line << " of the notes the model reads\n";
  }
  constexpr int kCalls = 2000;
  auto ours = [&] {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < kCalls; ++i) bytes += fs::read_lines(file, 200, "b", fs::ReadCheck::HostPrivate).content.size();
    g_sink = g_sink + bytes;
    return elapsed_ms(start) * 1000.0 / kCalls;
  };
  auto baseline = [&] {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < kCalls; ++i) bytes += fs::read_lines(file, 200, "b").content.size();
    g_sink = g_sink + bytes;
    return elapsed_ms(start) * 1000.0 / kCalls;
  };
  // The check's one system call: the kernel's name of the opened file.
  auto floor = [&] {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) g_sink = g_sink + static_cast<std::size_t>(::readlink(link.c_str(), target, sizeof target));
    const double us = elapsed_ms(start) * 1000.0 / kCalls;
    ::close(fd);
    return us;
  };
  auto sides = alternate(21, ours, baseline);
  std::vector<double> floors;
  for (int i = 0; i < 21; ++i) floors.push_back(floor());
  // The unchecked read with the check's system call added: no check can come
  // closer to the unchecked read than that.
  const double floor_us = bench_support::median(floors);
  char extra[128];
  std::snprintf(extra, sizeof extra, "\"floor\":\"one_readlink\",\"floor_us\":%.3f,\"floor_ratio\":%.2f,", floor_us,
                (sides.baseline + floor_us) / sides.baseline);
  return report("read_file_profile_check", "us_per_call", "read_file_unchecked", sides, 1.05, extra);
}

}  // namespace

int main() {
  ScratchDir scratch;
  bool met = pages(scratch.path());
  met = shell() && met;
  met = content_search(scratch.path()) && met;
  met = name_walk(scratch.path()) && met;
  met = profile_check(scratch.path()) && met;
  return met ? 0 : 1;
}
