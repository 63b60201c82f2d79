#include "vorlith_pty/process_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "process_detail.hpp"

namespace vorlith_pty {

namespace {

constexpr std::string_view kOwnershipUnconfirmed =
    "cannot confirm PTY process-group ownership during cancellation replay";
constexpr auto kReapPoll = std::chrono::milliseconds(25);

// Such ids are refused, never passed on.
using detail::is_addressable_group;

bool matches_record(const ProcessIdentity& member, const PtyProcessIdentity& record) {
  if (member.pid == record.pid && member.process_start == record.process_start) return true;
  return std::any_of(record.descendants.begin(), record.descendants.end(), [&](const PtyDescendant& d) {
    return d.pid == member.pid && d.process_start == member.process_start;
  });
}

}  // namespace

namespace {

// The signal test also counts zombies, which can run nothing and which only
// their parent (for an orphan: whatever reaper the system has, which may be
// slow or absent in a container) can remove; a group of zombies is gone, as
// a zombie is an absent process everywhere else. When /proc cannot be read
// the signal test's answer stands.
bool has_live_member(std::uint32_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool live = false;
  while (dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    auto identity = inspect_process_identity(pid);
    if (!identity || (*identity && (*identity)->pgid == group)) {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

}  // namespace

std::expected<bool, std::string> process_group_exists(std::uint32_t group) {
  if (!is_addressable_group(group)) {
    return std::unexpected(fmt::format("failed to inspect PTY process group: {}", detail::os_error_text(EINVAL)));
  }
  if (::kill(-static_cast<pid_t>(group), 0) == 0 || errno == EPERM) return has_live_member(group);
  if (errno == ESRCH) return false;
  return std::unexpected(fmt::format("failed to inspect PTY process group: {}", detail::os_error_text(errno)));
}

std::expected<std::vector<ProcessIdentity>, std::string> list_process_group(std::uint32_t group) {
  auto rows = detail::list_processes("pid=,pgid=", "failed to list PTY process group: ");
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProcessIdentity> members;
  for (const auto& [pid, pgid] : *rows) {
    if (pgid != group) continue;
    auto member = inspect_process_identity(pid);
    if (!member) return std::unexpected(member.error());
    // Gone since the listing, or moved to another group: not a member now.
    if (!*member || (*member)->pgid != group) continue;
    members.push_back(std::move(**member));
  }
  return members;
}

std::expected<bool, std::string> is_recorded_process(std::uint32_t pid, const PtyProcessIdentity& record) {
  auto current = inspect_process_identity(pid);
  if (!current) return std::unexpected(current.error());
  if (!*current) return false;
  return matches_record(**current, record);
}

std::expected<void, std::string> verify_group_ownership(std::uint32_t group, const PtyProcessIdentity& record) {
  auto members = list_process_group(group);
  if (!members) return std::unexpected(members.error());
  bool still_recorded = false;
  for (const auto& member : *members) {
    auto recorded = is_recorded_process(member.pid, record);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) {
      still_recorded = true;
      break;
    }
  }
  if (members->empty() || !still_recorded) return std::unexpected(std::string(kOwnershipUnconfirmed));
  for (const auto& member : *members) {
    if (!matches_record(member, record)) return std::unexpected(std::string(kOwnershipUnconfirmed));
  }
  return {};
}

std::expected<bool, std::string> reap_process_group(std::uint32_t group, std::uint32_t limit_seconds) {
  if (!is_addressable_group(group)) {
    return std::unexpected(fmt::format("failed to reap PTY process group: {}", detail::os_error_text(EINVAL)));
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Members that are our own children linger as zombies, and keep the
    // group alive for signal 0, until they are reaped.
    for (;;) {
      int status = 0;
      pid_t reaped = vorlith_platform::retry_eintr(
          [&] { return ::waitpid(-static_cast<pid_t>(group), &status, WNOHANG); });
      if (reaped > 0) continue;
      if (reaped == 0 || errno == ECHILD) break;
      return std::unexpected(fmt::format("failed to reap PTY process group: {}", detail::os_error_text(errno)));
    }
    auto exists = process_group_exists(group);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return true;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= static_cast<std::int64_t>(limit_seconds)) return false;
    // sleep_for waits on the steady clock and resumes after a signal.
    std::this_thread::sleep_for(kReapPoll);
  }
}

}  // namespace vorlith_pty
