#include "vorlith_build/seams.hpp"
#include "vorlith_pty/process_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "process_detail.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_pty {

namespace {

namespace utf8 = vorlith_core::utf8;
using detail::is_addressable_id;
using detail::os_error_text;

constexpr std::string_view kInspectFailed = "failed to inspect PTY process identity";
constexpr std::string_view kMembershipChanged = "PTY process-session membership changed while capturing identity";
constexpr std::string_view kIdentityChanged = "PTY process-session identity changed while capturing identity";
constexpr int kStabilizeRounds = 200;
// Far deeper than any launcher chain; a longer one is not taken for a
// descendant.
constexpr int kMaxAncestry = 64;
constexpr auto kStabilizeRetry = std::chrono::milliseconds(10);
constexpr auto kListingTimeout = std::chrono::seconds(10);
// Far above any real listing; a listing cut short would silently drop
// processes, so one that reaches this is refused instead.
constexpr std::size_t kListingCap = 16u << 20;

// /proc/sys/kernel/random/boot_id is a random UUID drawn at each boot. The
// boot time of /proc/stat is not used: it is derived from the wall clock,
// so stepping the clock would change the identity of a running process.
#if defined(VORLITH_TEST_SEAMS)
std::string& boot_id_path() {
  static std::string path = "/proc/sys/kernel/random/boot_id";
  return path;
}
#else
std::string boot_id_path() { return "/proc/sys/kernel/random/boot_id"; }
#endif

int open_read_only(const std::string& path) {
  return vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
}

enum class ReadFailure { gone, unreadable };

// The whole of a small /proc file. A record that vanishes while it is read
// (ENOENT, ESRCH) belongs to a process that is gone.
std::expected<std::string, ReadFailure> read_proc_file(const std::string& path) {
  vorlith_platform::UniqueFd fd(open_read_only(path));
  if (!fd) return std::unexpected(errno == ENOENT || errno == ESRCH ? ReadFailure::gone : ReadFailure::unreadable);
  // A stat record is well under 1 KiB; one that fills the buffer is not one.
  std::string text(4096, '\0');
  auto got = vorlith_platform::read_up_to(fd.get(), text);
  if (!got) {
    int e = got.error().value();
    return std::unexpected(e == ENOENT || e == ESRCH ? ReadFailure::gone : ReadFailure::unreadable);
  }
  if (*got == text.size()) return std::unexpected(ReadFailure::unreadable);
  text.resize(*got);
  return text;
}

template <class T>
std::optional<T> parse_decimal(std::string_view field) {
  T value{};
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

struct StatRecord {
  char state = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgrp = 0;
  std::uint64_t start_ticks = 0;
};

// The fields of /proc/<pid>/stat that follow the command name. The name is
// in parentheses and may itself hold spaces and parentheses, so the fields
// start after the last ')'.
std::optional<StatRecord> parse_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // Fields 3 (state), 4 (ppid), 5 (pgrp) and 22 (starttime), counted from
  // the pid.
  constexpr std::size_t kState = 0, kPpid = 1, kPgrp = 2, kStartTime = 19;
  StatRecord record;
  std::size_t index = 0;
  while (index <= kStartTime) {
    auto begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin);
    auto field = text.substr(0, text.find_first_of(" \n"));
    text.remove_prefix(field.size());
    if (index == kState) {
      if (field.size() != 1) return std::nullopt;
      record.state = field[0];
    } else if (index == kPpid) {
      auto ppid = parse_decimal<std::uint32_t>(field);
      if (!ppid) return std::nullopt;
      record.ppid = *ppid;
    } else if (index == kPgrp) {
      auto pgrp = parse_decimal<std::uint32_t>(field);
      if (!pgrp) return std::nullopt;
      record.pgrp = *pgrp;
    } else if (index == kStartTime) {
      auto ticks = parse_decimal<std::uint64_t>(field);
      if (!ticks) return std::nullopt;
      record.start_ticks = *ticks;
    }
    ++index;
  }
  return record;
}

// Exited ('Z' zombie, 'X' or the older 'x' dead): nothing of it runs any more.
bool has_exited(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

enum class StatOutcome { live, gone, unreadable };

StatOutcome read_stat(std::uint32_t pid, StatRecord& record) {
  auto text = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return text.error() == ReadFailure::gone ? StatOutcome::gone : StatOutcome::unreadable;
  auto parsed = parse_stat(*text);
  if (!parsed) return StatOutcome::unreadable;
  record = *parsed;
  return has_exited(record.state) ? StatOutcome::gone : StatOutcome::live;
}

long clock_ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

std::expected<std::string, std::string> read_boot_identity() {
  auto path = boot_id_path();
  vorlith_platform::UniqueFd fd(open_read_only(path));
  if (!fd) return std::unexpected(fmt::format("failed to inspect OS boot identity: {}", os_error_text(errno)));
  std::string text(256, '\0');
  auto got = vorlith_platform::read_up_to(fd.get(), text);
  if (!got) {
    return std::unexpected(
        fmt::format("failed to inspect OS boot identity: {}", vorlith_platform::describe_os_error(got.error())));
  }
  text.resize(*got);
  return std::string(utf8::trim_white_space(utf8::decode_lossy(text)));
}

// Each field at Unicode white space, as the listing's lines are split.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    auto decoded = utf8::decode(line.substr(i));
    std::size_t length = decoded ? decoded->length : decoded.error().length;
    bool space = decoded && utf8::is_white_space(decoded->value);
    if (space && start != std::string_view::npos) {
      fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

std::optional<std::uint32_t> parse_listing_field(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  // from_chars takes neither sign; a field that was only "+" is empty now.
  return parse_decimal<std::uint32_t>(field);
}

}  // namespace

namespace detail {

std::string os_error_text(int error_number) {
  return vorlith_platform::describe_os_error(std::error_code(error_number, std::system_category()));
}

bool is_live_process(std::uint32_t pid) {
  StatRecord record;
  return is_addressable_id(pid) && read_stat(pid, record) == StatOutcome::live;
}

std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> list_processes(
    const char* columns, std::string_view failure_prefix) {
  auto fail = [&](std::string_view cause) { return std::unexpected(fmt::format("{}{}", failure_prefix, cause)); };
  vorlith_platform::ProcessSpec launch{.program = "ps", .argv = {"ps", "-axo", columns}, .search_path = true};
  vorlith_platform::RunLimits limits;
  limits.timeout = kListingTimeout;
  limits.max_stdout = kListingCap;
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) return fail(vorlith_platform::describe_os_error(run.error()));
  if (run->timed_out) return fail(fmt::format("ps did not finish within {} seconds", kListingTimeout.count()));
  if (run->status != 0) return fail(utf8::trim_white_space(utf8::decode_lossy(run->err)));
  if (run->out_truncated) return fail(fmt::format("the process listing exceeded {} bytes", kListingCap));

  const std::string out = utf8::decode_lossy(run->out);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  std::string_view rest = out;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_listing_line(line)) rows.push_back(*row);
  }
  return rows;
}

std::expected<PtyProcessIdentity, std::string> stabilize_session_round(const PtyProcessIdentity& record) {
  const std::uint32_t leader = record.pid;
  auto in_session = [&](std::int32_t session_id) {
    return session_id > 0 && static_cast<std::uint32_t>(session_id) == leader;
  };

  auto current = inspect_process_identity(leader);
  if (!current) return std::unexpected(current.error());
  if (*current && (*current)->process_start != record.process_start && in_session((*current)->session_id)) {
    return std::unexpected("PTY leader PID was reused by another process session");
  }

  PtyProcessIdentity merged = record;
  auto members_of = [&](const std::vector<ProcessListingEntry>& entries) {
    std::set<std::uint32_t> members;
    for (const auto& entry : entries) {
      if (in_session(entry.session_id)) members.insert(entry.pid);
    }
    return members;
  };

  auto first_listing = list_pty_descendants();
  if (!first_listing) return std::unexpected(first_listing.error());
  const auto first = members_of(*first_listing);
  // Ascending by pid, since the set is.
  std::vector<ProcessIdentity> kept;
  for (std::uint32_t pid : first) {
    auto member = inspect_process_identity(pid);
    if (!member) return std::unexpected(member.error());
    if (!*member) return std::unexpected(std::string(kMembershipChanged));
    if (!in_session((*member)->session_id)) return std::unexpected(std::string(kIdentityChanged));
    kept.push_back(**member);
  }

  auto second_listing = list_pty_descendants();
  if (!second_listing) return std::unexpected(second_listing.error());
  if (members_of(*second_listing) != first) return std::unexpected(std::string(kMembershipChanged));

  for (const auto& member : kept) {
    auto again = inspect_process_identity(member.pid);
    if (!again) return std::unexpected(again.error());
    if (!*again || **again != member) return std::unexpected(std::string(kIdentityChanged));
  }

  for (const auto& member : kept) {
    if (member.pid == leader && member.process_start == record.process_start) continue;
    auto known = std::find_if(merged.descendants.begin(), merged.descendants.end(),
                              [&](const PtyDescendant& d) { return d.pid == member.pid; });
    if (known != merged.descendants.end()) {
      if (known->process_start != member.process_start) {
        return std::unexpected(fmt::format("PTY descendant PID {} was reused during identity enrichment", member.pid));
      }
      continue;
    }
    merged.descendants.push_back(PtyDescendant{member.process_start, member.pid});
  }
  return merged;
}

}  // namespace detail

#if defined(VORLITH_TEST_SEAMS)
void set_boot_identity_path_for_tests(std::string path) { boot_id_path() = std::move(path); }
#endif

std::expected<std::string, std::string> boot_identity() {
  // Static initialisation runs once; concurrent first callers wait for it.
  static const std::expected<std::string, std::string> identity = read_boot_identity();
  return identity;
}

std::expected<std::optional<ProcessIdentity>, std::string> inspect_process_identity(std::uint32_t pid) {
  // No process has such a pid, and getsid would read 0 as this process.
  if (!is_addressable_id(pid)) return std::nullopt;
  StatRecord stat;
  switch (read_stat(pid, stat)) {
    case StatOutcome::gone: return std::nullopt;
    case StatOutcome::unreadable: return std::unexpected(std::string(kInspectFailed));
    case StatOutcome::live: break;
  }
  errno = 0;
  pid_t session = ::getsid(static_cast<pid_t>(pid));
  if (session < 0) {
    if (errno == ESRCH) return std::nullopt;
    return std::unexpected(fmt::format("failed to inspect PTY session identity: {}", os_error_text(errno)));
  }
  // Only now, so that a missing process is absent even while this fails.
  auto boot = boot_identity();
  if (!boot) return std::unexpected(boot.error());
  const long hz = clock_ticks_per_second();
  if (hz <= 0) return std::unexpected(std::string(kInspectFailed));
  const auto ticks_per_second = static_cast<std::uint64_t>(hz);
  const std::uint64_t seconds = stat.start_ticks / ticks_per_second;
  const std::uint64_t microseconds = stat.start_ticks % ticks_per_second * 1'000'000 / ticks_per_second;
  return ProcessIdentity{
      .process_start = fmt::format("{}:{}:{}", *boot, seconds, microseconds),
      .pid = pid,
      .pgid = stat.pgrp,
      .session_id = static_cast<std::int32_t>(session),
  };
}

std::expected<bool, std::string> descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  if (!is_addressable_id(pid) || !is_addressable_id(ancestor)) return false;
  std::uint32_t current = pid;
  for (int step = 0; step <= kMaxAncestry; ++step) {
    if (current == ancestor) return true;
    // Init and the kernel's own threads end every chain.
    if (current <= 1) return false;
    StatRecord stat;
    switch (read_stat(current, stat)) {
      case StatOutcome::gone: return false;
      case StatOutcome::unreadable: return std::unexpected(std::string(kInspectFailed));
      case StatOutcome::live: break;
    }
    current = stat.ppid;
  }
  return false;
}

std::expected<std::optional<ProcessStartIdentity>, std::string> process_start_identity(std::uint32_t pid) {
  auto identity = inspect_process_identity(pid);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return std::nullopt;
  return ProcessStartIdentity{
      .process_start = std::move((*identity)->process_start),
      .pid = (*identity)->pid,
      .session_id = (*identity)->session_id,
  };
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_listing_line(std::string_view line) {
  auto fields = split_white_space(line);
  if (fields.size() < 2) return std::nullopt;
  auto first = parse_listing_field(fields[0]);
  auto second = parse_listing_field(fields[1]);
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

std::expected<std::vector<ProcessListingEntry>, std::string> list_pty_descendants() {
  auto rows = detail::list_processes("pid=,ppid=", "failed to list PTY descendants: ");
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProcessListingEntry> entries;
  entries.reserve(rows->size());
  for (const auto& [pid, parent] : *rows) {
    // Gone, exited or not inspectable: such a line is skipped.
    if (!detail::is_live_process(pid)) continue;
    pid_t session = ::getsid(static_cast<pid_t>(pid));
    if (session < 0) continue;
    entries.push_back(ProcessListingEntry{pid, parent, static_cast<std::int32_t>(session)});
  }
  return entries;
}

std::expected<PtyProcessIdentity, std::string> stabilize_session_identity(const PtyProcessIdentity& record) {
  std::string last_failure;
  for (int round = 0; round < kStabilizeRounds; ++round) {
    auto stable = detail::stabilize_session_round(record);
    if (stable) return stable;
    last_failure = std::move(stable.error());
    // sleep_for waits on the steady clock and resumes after a signal.
    std::this_thread::sleep_for(kStabilizeRetry);
  }
  if (last_failure.empty()) return std::unexpected("PTY process session did not stabilize");
  return std::unexpected(std::move(last_failure));
}

}  // namespace vorlith_pty
