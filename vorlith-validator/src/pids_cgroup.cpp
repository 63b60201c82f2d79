#include "vorlith_validator/pids_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/io.hpp"

namespace vorlith_validator {

namespace {

std::string errno_text() { return vorlith_platform::describe_os_error(std::error_code(errno, std::generic_category())); }

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool has_word(std::string_view list, std::string_view word, char separator) {
  for (const auto& part : split(list, separator))
    if (part == word) return true;
  return false;
}

struct Hierarchy {
  std::string mount_point;
  std::string mount_root;
};

// The mount of the v1 hierarchy that carries the pids controller, or of
// the v2 tree (`v2`).
std::optional<Hierarchy> find_mount(bool v2) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto before = split(std::string_view(line).substr(0, dash), ' ');
    auto after = split(std::string_view(line).substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    if (v2 ? after[0] != "cgroup2" : (after[0] != "cgroup" || !has_word(after[2], "pids", ','))) continue;
    return Hierarchy{before[4], before[3]};
  }
  return std::nullopt;
}

// This process's group in the hierarchy whose controller list holds
// `controller` ("" for the v2 line).
std::optional<std::string> own_group(std::string_view controller) {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    if (controller.empty() ? controllers.empty() : has_word(controllers, controller, ','))
      return line.substr(second + 1);
  }
  return std::nullopt;
}

std::optional<std::string> group_directory(bool v2) {
  auto mount = find_mount(v2);
  auto own = own_group(v2 ? "" : "pids");
  if (!mount || !own) return std::nullopt;
  std::string_view relative = *own;
  if (mount->mount_root != "/") {
    if (!relative.starts_with(mount->mount_root)) return std::nullopt;
    relative.remove_prefix(mount->mount_root.size());
  }
  std::string dir = mount->mount_point;
  if (!relative.empty() && relative != "/") dir += relative;
  return dir;
}

std::string read_small(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::atomic<std::uint64_t> g_sequence{0};

}  // namespace

std::expected<PidsCgroup, std::string> PidsCgroup::create(std::uint32_t max_pids) {
  std::optional<std::string> parent = group_directory(false);
  if (!parent) {
    // A v2 group may only hand the controller to children it has no
    // processes of its own beside.
    auto v2 = group_directory(true);
    if (v2) {
      std::string delegated = read_small(*v2 + "/cgroup.subtree_control");
      for (char& c : delegated)
        if (c == '\n') c = ' ';
      if (has_word(delegated, "pids", ' ')) parent = v2;
    }
  }
  if (!parent) return std::unexpected(std::string("no pids control group available"));
  std::string path = fmt::format("{}/vorlith-validator-{}-{}", *parent, ::getpid(), g_sequence.fetch_add(1));
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(fmt::format("create {}: {}", path, errno_text()));
  auto fail = [&](std::string message) {
    ::rmdir(path.c_str());
    return std::unexpected(std::move(message));
  };
  {
    vorlith_platform::UniqueFd limit(::open((path + "/pids.max").c_str(), O_WRONLY | O_CLOEXEC));
    if (!limit) return fail(fmt::format("open pids.max: {}", errno_text()));
    if (auto error = vorlith_platform::write_all(limit.get(), std::to_string(max_pids)))
      return fail(fmt::format("write pids.max: {}", vorlith_platform::describe_os_error(error)));
  }
  vorlith_platform::UniqueFd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!procs) return fail(fmt::format("open cgroup.procs: {}", errno_text()));
  return PidsCgroup(std::move(path), std::move(procs));
}

PidsCgroup& PidsCgroup::operator=(PidsCgroup&& other) noexcept {
  if (this != &other) {
    remove(1);
    path_ = std::exchange(other.path_, std::string());
    procs_ = std::move(other.procs_);
  }
  return *this;
}

PidsCgroup::~PidsCgroup() { remove(1); }

bool PidsCgroup::remove(int attempts) {
  if (path_.empty()) return true;
  procs_.reset();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) {
      path_.clear();
      return true;
    }
    if (errno != EBUSY) break;
  }
  return false;
}

}  // namespace vorlith_validator
