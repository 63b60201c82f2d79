#include "vorlith_validator/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/io.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_validator {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPhase{2000};
constexpr milliseconds kPoll{20};
constexpr milliseconds kReapLimit{1000};
constexpr milliseconds kReapPoll{10};
constexpr milliseconds kReaperPoll{100};

std::string os_error_text(int error) {
  return vorlith_platform::describe_os_error(std::error_code(error, std::generic_category()));
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct StatFields {
  char state = '?';
  pid_t pgrp = 0;
};

// State and process group of /proc/<pid>/stat; none when the process is
// gone or the record unreadable. The command name may hold anything, so
// the fields are counted from its closing parenthesis.
std::optional<StatFields> read_stat(std::string_view pid) {
  char path[64];
  auto written = fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid);
  *written.out = '\0';
  vorlith_platform::UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  std::array<char, 1024> buffer{};
  auto got = vorlith_platform::read_up_to(fd.get(), buffer);
  if (!got) return std::nullopt;
  std::string_view text(buffer.data(), *got);
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // " S ppid pgrp ..."
  std::array<std::string_view, 3> fields;
  for (auto& field : fields) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto end = text.find(' ');
    if (end == std::string_view::npos) return std::nullopt;
    field = text.substr(0, end);
    text.remove_prefix(end);
  }
  auto pgrp = parse_number<pid_t>(fields[2]);
  if (fields[0].size() != 1 || !pgrp) return std::nullopt;
  return StatFields{fields[0][0], *pgrp};
}

bool only_leader(const std::vector<pid_t>& members, pid_t group) {
  return std::all_of(members.begin(), members.end(), [&](pid_t pid) { return pid == group; });
}

bool only_leader_left(pid_t group) {
  auto members = snapshot_validator_group(group);
  return members && only_leader(*members, group);
}

// One poll interval, ended early when a member other than the leader
// exits: the launcher reports its program's end while the sandbox's own
// init may still be on its way out, and a check should not pay a whole
// interval for that. Members seen in the last snapshot only; at most a
// few are watched, past that the interval is simply slept.
void pause_for_members(pid_t group, const std::vector<pid_t>& members, milliseconds interval) {
  constexpr std::size_t kWatched = 16;
  std::vector<vorlith_platform::UniqueFd> watched;
  std::vector<pollfd> polled;
  for (pid_t pid : members) {
    if (pid == group) continue;
    if (watched.size() == kWatched) {
      watched.clear();
      break;
    }
    vorlith_platform::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (!fd) continue;  // already gone, or no pidfd: the next look decides
    polled.push_back(pollfd{fd.get(), POLLIN, 0});
    watched.push_back(std::move(fd));
  }
  if (watched.empty()) {
    std::this_thread::sleep_for(interval);
    return;
  }
  const auto end = Clock::now() + interval;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(end - Clock::now());
    if (left <= milliseconds::zero()) return;
    const int rc = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
    if (rc != 0 && !(rc < 0 && errno == EINTR)) return;
  }
}

// Whether the leader has exited. Linux keeps answering getsid for an
// exited leader until it is reaped, so where we hold the leader its exit
// is asked of the child itself without reaping it.
bool leader_gone(pid_t group, ValidatorChild* leader) {
  if (leader != nullptr) {
    if (leader->wait_status) return true;
    auto exited = leader->process.check_exited();
    return exited ? *exited : exited.error() == std::errc::no_child_process;
  }
  return ::getsid(group) < 0 && errno == ESRCH;
}

// ------------------------------------------------------------------ reaper

struct HandOver {
  ValidatorChild child;
  pid_t group = 0;
  bool kill = false;
};

struct ReaperChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<HandOver> queue;
  bool has_receiver = false;
  std::once_flag started;
};

// Lives as long as the process: the reaper thread is never joined.
ReaperChannel& reaper_channel() {
  static auto* channel = new ReaperChannel();
  return *channel;
}

void reap_handed_over(HandOver message) {
  ValidatorChild& child = message.child;
  if (message.kill) {
    for (;;) {
      if (leader_gone(message.group, &child) && only_leader_left(message.group)) break;
      if (message.group > 0) ::kill(-message.group, SIGKILL);
      std::this_thread::sleep_for(kReaperPoll);
    }
  }
  child.process.stdin_fd().reset();
  if (!child.wait_status) (void)child.process.reap_raw();
  child.process.stdout_fd().reset();
  child.process.stderr_fd().reset();
  if (child.cgroup) child.cgroup->remove();
}

void run_reaper(ReaperChannel& channel) {
  for (;;) {
    HandOver message;
    {
      std::unique_lock lock(channel.mutex);
      channel.ready.wait(lock, [&] { return !channel.queue.empty(); });
      message = std::move(channel.queue.front());
      channel.queue.pop_front();
    }
    reap_handed_over(std::move(message));
  }
}

bool spawn_validator_reaper(ReaperChannel& channel) {
  // The handle is dropped at once: the thread runs as long as the process.
  auto started = vorlith_platform::spawn_named_thread(kValidatorReaperThreadName, [&channel] { run_reaper(channel); });
  return started.has_value();
}

}  // namespace

std::expected<std::vector<pid_t>, std::string> snapshot_validator_group(pid_t group) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::unexpected(os_error_text(errno));
  std::vector<pid_t> members;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    auto pid = parse_number<pid_t>(name);
    if (!pid || *pid <= 0) continue;
    // The kernel formats a whole stat record on every read, which across
    // every process of the machine costs a check several milliseconds;
    // asking for the group is one cheap call, so only the group's own
    // members are read for their state.
    if (::getpgid(*pid) != group) continue;
    auto stat = read_stat(name);
    if (!stat || stat->pgrp != group) continue;
    // A member that has exited holds nothing any more; only the leader's
    // own exit matters, and it is asked of the leader.
    if ((stat->state == 'Z' || stat->state == 'X') && *pid != group) continue;
    if (members.size() == kMaxGroupSnapshotIds)
      return std::unexpected(std::string("validator process snapshot exceeded bounded capacity"));
    members.push_back(*pid);
  }
  return members;
}

std::expected<void, std::string> signal_validator_group(pid_t group, int signal) {
  if (group <= 0) return std::unexpected(std::string("invalid validator process group"));
  if (::kill(-group, signal) == 0 || errno == ESRCH) return {};
  return std::unexpected(os_error_text(errno));
}

std::expected<void, std::string> kill_validator_group(pid_t group, bool leader_exited, ValidatorChild* leader) {
  std::vector<pid_t> first_members;
  if (leader_exited) {
    auto members = snapshot_validator_group(group);
    if (!members) return std::unexpected(members.error());
    if (only_leader(*members, group)) return {};
    first_members = std::move(*members);
  }
  std::optional<std::string> failure;
  auto remember = [&](std::expected<void, std::string> sent) {
    if (!sent && !failure) failure = std::move(sent.error());
  };
  std::vector<pid_t> last_members = std::move(first_members);
  auto gone = [&] {
    if (!leader_exited && !leader_gone(group, leader)) return false;
    auto members = snapshot_validator_group(group);
    if (!members) return false;
    last_members = std::move(*members);
    return only_leader(last_members, group);
  };
  auto finish = [&]() -> std::expected<void, std::string> {
    if (failure) return std::unexpected(*failure);
    return {};
  };

  remember(signal_validator_group(group, SIGTERM));
  for (auto end = Clock::now() + kPhase; Clock::now() < end;) {
    pause_for_members(group, last_members, kPoll);
    if (gone()) return finish();
  }

  remember(signal_validator_group(group, SIGKILL));
  for (auto end = Clock::now() + kPhase; Clock::now() < end;) {
    pause_for_members(group, last_members, kPoll);
    auto members = snapshot_validator_group(group);
    if (!members) {
      if (!failure) failure = members.error();
      continue;
    }
    last_members = std::move(*members);
    if (!only_leader(last_members, group)) continue;
    if (leader_exited || leader_gone(group, leader)) return finish();
  }
  if (failure) return std::unexpected(*failure);
  return std::unexpected(std::string("anchored validator group did not exit after SIGKILL"));
}

std::expected<int, std::string> reap_validator_leader(ValidatorChild& child, pid_t group) {
  const auto deadline = Clock::now() + kReapLimit;
  while (!child.wait_status) {
    auto exited = child.process.check_exited();
    if (exited && *exited) {
      auto raw = child.process.reap_raw();
      if (raw) {
        child.wait_status = *raw;
        break;
      }
      exited = std::unexpected(raw.error());
    }
    if (!exited) {
      auto message = fmt::format("leader reap failed: {}; ownership deferred",
                                 vorlith_platform::describe_os_error(exited.error()));
      hand_over_to_reaper(std::move(child), group, false);
      return std::unexpected(std::move(message));
    }
    if (Clock::now() >= deadline) {
      hand_over_to_reaper(std::move(child), group, false);
      return std::unexpected(std::string("leader reap exceeded bounded deadline; ownership deferred"));
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  child.process.stdin_fd().reset();
  child.process.stdout_fd().reset();
  child.process.stderr_fd().reset();
  return *child.wait_status;
}

std::string cleanup_validator_group(ValidatorChild& child, pid_t group) {
  auto killed = kill_validator_group(group, false, &child);
  if (!killed) {
    auto message = fmt::format("group cleanup failed ({}); ownership deferred", killed.error());
    hand_over_to_reaper(std::move(child), group, true);
    return message;
  }
  auto reaped = reap_validator_leader(child, group);
  return reaped ? std::string("child cleanup completed") : reaped.error();
}

void hand_over_to_reaper(ValidatorChild child, pid_t group, bool kill) {
  ReaperChannel& channel = reaper_channel();
  std::call_once(channel.started, [&] { channel.has_receiver = spawn_validator_reaper(channel); });
  if (!channel.has_receiver) {
    // Nobody will wait for it: its descriptors close and it is let go.
    child.process.disown();
    return;
  }
  {
    std::lock_guard lock(channel.mutex);
    channel.queue.push_back(HandOver{std::move(child), group, kill});
  }
  channel.ready.notify_one();
}

}  // namespace vorlith_validator
