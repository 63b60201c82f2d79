// Profile storage costs, each beside a plain baseline measured in the same
// run: the private atomic write of 4 KiB and 1 MiB documents (two full
// syncs: the file, then its directory) beside a plain write + fsync +
// rename, and the anchored listing of a granted folder of 4,096 entries
// beside a plain readdir + lstat + sort.
//
// Sync latency on a shared disk drifts, so the two sides are interleaved
// operation by operation (alternating which goes first) and compared by
// their medians. One JSON line per pair; the target ratio is at most 1.5.
// The plain sequence with the directory sync is reported as well: it is
// what the second, required sync costs by itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::profile;
using Clock = std::chrono::steady_clock;

struct Scratch : bench_support::ScratchDir {
  Scratch() : data_root(base / "home" / "app" / "data"), plain(base / "plain"), listed(base / "work" / "listed") {
    fs::create_directories(plain);
    fs::create_directories(listed);
    for (int i = 0; i < 4096; ++i) {
      // Short names keep 4,096 entries within the listing's text budget.
      auto p = listed / fmt::format("{}{:04}", i % 3 == 0 ? "A" : "b", i);
      ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
  }
  fs::path data_root, plain, listed;
};

using bench_support::fail;

void plain_write(const fs::path& dir, const std::string& payload, bool sync_directory) {
  const auto target = dir / "document.json";
  const auto temporary = dir / ".document.json.tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
    fail("plain write failed");
  if (sync_directory) {
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || ::fsync(d) != 0) fail("directory sync failed");
    ::close(d);
  }
}

std::size_t plain_list(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) fail("opendir failed");
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  return entries.size();
}

using bench_support::median;

double time_us(const std::function<void()>& op) {
  auto start = Clock::now();
  op();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Runs the two sides interleaved and prints their medians and ratio.
bool compare(const char* operation, int rounds, const std::function<void()>& ours,
             const std::function<void()>& baseline, const char* baseline_name) {
  for (int i = 0; i < 3; ++i) ours(), baseline();  // warm caches and directories
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      a.push_back(time_us(ours));
      b.push_back(time_us(baseline));
    } else {
      b.push_back(time_us(baseline));
      a.push_back(time_us(ours));
    }
  }
  double ours_us = median(a), base_us = median(b), ratio = ours_us / base_us;
  bool ok = ratio <= 1.5;
  bench_support::report_us(operation, baseline_name, {ours_us / 1000, base_us / 1000}, 1.5);
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main() {
  Scratch scratch;
  auto layout = ProfileLayout::primary(scratch.data_root);
  auto lock = acquire_runtime_lock(layout);
  if (!lock) fail("runtime lock failed");
  auto authority = load_workspace_grants(layout, **lock);
  if (!authority) fail("grant registry failed");
  if (!grant_directory(*authority, **lock, scratch.listed.string())) fail("grant failed");
  const auto& g = authority->grants().front();
  const GrantedRoot root{g.path, "", g.path, g.anchor_device, g.anchor_inode};

  bool ok = true;
  for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20}) {
    std::string payload(size, 'x');
    auto ours = [&] {
      if (!write_private_file(layout, "bench/document.json", payload)) fail("write_private_file failed");
    };
    const char* label = size == 4096 ? "write_private_file 4 KiB" : "write_private_file 1 MiB";
    int rounds = size == 4096 ? 400 : 150;
    ok &= compare(label, rounds, ours, [&] { plain_write(scratch.plain, payload, false); }, "write+fsync+rename");
    compare(label, rounds, ours, [&] { plain_write(scratch.plain, payload, true); },
            "write+fsync+rename+directory fsync (informational)");
  }
  ok &= compare(
      "list_granted_root_directory 4096 entries", 60,
      [&] {
        auto entries = list_granted_root_directory(root, "");
        if (!entries || entries->size() != 4096) fail("list_granted_root_directory failed");
      },
      [&] {
        if (plain_list(scratch.listed) != 4096) fail("plain listing failed");
      },
      "readdir+lstat+sort");
  return ok ? 0 : 1;
}
