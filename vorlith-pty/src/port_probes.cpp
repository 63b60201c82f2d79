/*
 * Finds which TCP ports the processes of given terminal sessions listen on, by running pinned `ps`
 * and `lsof` executables under one deadline and cancel flag. A detection takes two matching
 * snapshots of the sessions' members, reads the `lsof` listing, then takes a third snapshot that
 * must equal the first, so ports are reported against a membership that looked the same before and
 * after. A probe runs in its own process group with two reader threads that cap its output, while
 * the calling thread watches for exit, cancellation or expiry. Unexpected changes and malformed
 * listings end the detection with an error rather than a partial answer.
 */
#include "vorlith_pty/port_probes.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "process_detail.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_pty {
namespace {

using namespace std::chrono_literals;

// Keeps the top bit and the low twelve bits of a 16-bit mode. A regular file with permissions 0755
// has mode 0x81ed, which passes through unchanged into the recorded identity.
constexpr std::uint32_t kProbeModeMask = 0x8fff;
// Pause between exit checks, and so roughly how late an exit, a cancellation or an expired
// deadline may be noticed.
constexpr auto kWatchPeriod = 2ms;
constexpr std::size_t kPsLineLimit = 128;
constexpr std::size_t kPsLinesLimit = 32'768;
constexpr std::size_t kMaxDomainMembers = 32'768;
// The cancel flag and clock are consulted at list positions 0, 32, 64 and so on, which keeps a
// long freeze interruptible without a clock read per process.
constexpr std::size_t kFreezeCheckEvery = 32;
constexpr std::size_t kLsofLineLimit = 1'024;
constexpr std::size_t kLsofLinesLimit = 65'536;

// The trailing `=` gives the column an empty title, so `ps` prints no header and a line holds one
// pid.
constexpr std::array<std::string_view, 2> kPsArgs{"-axo", "pid="};
// `-F pn` prints one field per line, marked by its first letter, and `-P` keeps ports numeric. A
// service name in place of a number would fail to parse and its port would be dropped.
constexpr std::array<std::string_view, 5> kLsofArgs{"-iTCP", "-sTCP:LISTEN", "-nP", "-F", "pn"};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
// Marks a run ended by cancellation or the deadline, so a caller can tell it from a probe that
// failed by itself.
std::unexpected<ProbeError> cut_short(std::string text) {
  return std::unexpected(ProbeError(ProbeError::Kind::CutShort, std::move(text)));
}

std::string os_error(int error_number) { return detail::os_error_text(error_number); }

// A null flag means the caller offers no cancellation, and the work then ends by itself or by the
// deadline.
bool cancelled(const ProbeCancel& cancel) { return cancel && cancel->load(std::memory_order_acquire); }
bool expired(ProbeClock::time_point deadline) { return ProbeClock::now() >= deadline; }

// A decimal of type T with an optional leading "+" and nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One sign at most is removed: "+80" gives 80, while "++80" fails because from_chars accepts no
  // plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects overflow as well as leftover text: as a 16-bit value "65535" parses, "65536" is out of
  // range and "80x" stops before the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of a listing: a line feed ends a line and a carriage return
// before it is dropped; text after the last line feed is a last line. None
// when a line or the count passes its limit.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t line_limit,
                                                         std::size_t count_limit) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // "7\r\n8\r" gives "7" and "8\r", since the last piece has no line feed.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The length is tested after the carriage return is dropped. The count is tested before the
    // push, so exactly `count_limit` lines are accepted and one more fails the whole listing.
    if (line.size() > line_limit || lines.size() == count_limit) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The white-space separated fields of a line, at most `most` + 1 of them.
std::vector<std::string_view> fields(std::string_view line, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Stopping one field past `most` lets the caller see that there were too many without splitting
  // the rest: with `most` 1, "12 34 56" yields "12" and "34".
  while (i < line.size() && out.size() <= most) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing white space leaves `start` at the end of the line, and this test keeps that from
    // becoming an empty field. A blank line therefore yields no fields.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// What a bounded reader of one probe pipe found.
struct ReaderResult {
  // Holds at most one byte more than the reader's limit.
  std::string bytes;
  bool exceeded = false;
  std::optional<std::string> error;
};

// Each reader writes its own result, and the watching thread reads both after joining the threads,
// so `stop` is the one member that needs to be atomic.
struct ReaderShared {
  std::atomic<bool> stop{false};
  ReaderResult out, err;
};

// Reads until end of input or one byte past `limit`; closes the pipe when
// it stops, so a probe that keeps writing gets SIGPIPE.
void read_bounded(vorlith_platform::UniqueFd fd, std::size_t limit, ReaderResult& result, std::atomic<bool>& stop) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto got = vorlith_platform::read_some(fd.get(), std::span<char>(buffer));
    if (!got) {
      result.error = "read bounded terminal probe output: " + vorlith_platform::describe_os_error(got.error());
      return;
    }
    // A zero-length read is end of input, which comes once the last holder of the pipe's write end
    // has closed it.
    if (*got == 0) return;
    // At this point no more than `limit` bytes are held, so the subtraction cannot wrap. With a
    // limit of 100, 90 bytes held and 50 read, the room is 11; the total becomes 101 and counts as
    // exceeded.
    std::size_t room = limit + 1 - result.bytes.size();
    result.bytes.append(buffer.data(), std::min(*got, room));
    if (result.bytes.size() > limit) {
      result.exceeded = true;
      // Ends the watch loop in run_fixed_terminal_probe, which then kills the probe instead of
      // waiting for its exit or the deadline.
      stop.store(true, std::memory_order_seq_cst);
      return;
    }
  }
}

std::expected<ProbeOutput, ProbeError> run_probe(const FixedProbes& probes, bool lsof,
                                                  ProbeClock::time_point deadline, const ProbeCancel& cancel) {
  if (lsof) return run_fixed_terminal_probe(probes.lsof, kLsofArgs, deadline, cancel);
  return run_fixed_terminal_probe(probes.ps, kPsArgs, deadline, cancel);
}

// The ps run and the freeze of one round; `failure` is the text of a ps
// that exits unsuccessfully.
std::expected<ProcessDomainSnapshot, ProbeError> freeze_round(const FixedProbes& probes,
                                                               std::span<const ProcessStartIdentity> roots,
                                                               std::string_view failure,
                                                               ProbeClock::time_point deadline,
                                                               const ProbeCancel& cancel) {
  auto listing = run_probe(probes, false, deadline, cancel);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // The status is the raw wait status, so this refuses a death by signal as well as a nonzero exit
  // code.
  if (listing->exit_status != 0) return fail(std::string(failure));
  return freeze_process_domains(listing->stdout_bytes, roots, deadline, cancel);
}

// Runs at both ends of a detection. A root that is gone or replaced gives the same error as pid 0,
// while a failed inspection passes on its own text.
std::expected<void, std::string> check_roots(std::span<const ProcessStartIdentity> roots) {
  for (const auto& root : roots) {
    if (root.pid == 0) return fail("Host-owned terminal process identity changed");
    auto same = root_identity_unchanged(root);
    if (!same) return fail(std::move(same.error()));
    if (!*same) return fail("Host-owned terminal process identity changed");
  }
  return {};
}

}  // namespace

std::expected<FixedProbeExecutable, std::string> check_fixed_probe_executable(std::string_view path) {
  std::string owned(path);
  // c_str() would end at the embedded NUL, so lstat would examine a shorter path than the one
  // recorded.
  if (owned.find('\0') != std::string::npos)
    return fail("inspect fixed terminal probe executable: " + os_error(EINVAL));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the regular-file test
  // below even if its target would pass.
  if (::lstat(owned.c_str(), &st) != 0) return fail("inspect fixed terminal probe executable: " + os_error(errno));
  const auto mode = static_cast<std::uint32_t>(st.st_mode);
  // Requires root ownership, at least one execute bit, and no write bit for group or others. Mode
  // 0755 passes; 0775 fails because 0775 & 022 is 020.
  bool safe = S_ISREG(st.st_mode) && st.st_uid == 0 && (mode & 0111) != 0 && (mode & 022) == 0;
  if (!safe) return fail("fixed terminal probe executable is unsafe");
  return FixedProbeExecutable{std::move(owned), static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino), mode & kProbeModeMask};
}

// Records what both executables look like now; every later run compares the file at the path with
// this record.
std::expected<FixedProbes, std::string> pin_fixed_probes(std::string_view ps, std::string_view lsof) {
  auto ps_probe = check_fixed_probe_executable(ps);
  if (!ps_probe) return fail(std::move(ps_probe.error()));
  auto lsof_probe = check_fixed_probe_executable(lsof);
  if (!lsof_probe) return fail(std::move(lsof_probe.error()));
  return FixedProbes{std::move(*ps_probe), std::move(*lsof_probe)};
}

std::expected<ProbeOutput, ProbeError> run_fixed_terminal_probe(const FixedProbeExecutable& probe,
                                                                 std::span<const std::string_view> args,
                                                                 ProbeClock::time_point deadline,
                                                                 const ProbeCancel& cancel) {
  // The inspection is repeated for each run, so an executable replaced since pinning, even by one
  // that meets the same ownership and mode rules, is refused when its device or inode differs.
  auto current = check_fixed_probe_executable(probe.path);
  if (!current) return fail(std::move(current.error()));
  if (*current != probe) return fail("fixed terminal probe executable identity changed");
  if (cancelled(cancel) || expired(deadline)) return cut_short("terminal process probe cancelled or expired");

  vorlith_platform::ProcessSpec launch;
  launch.program = probe.path;
  launch.argv.emplace_back(probe.path);
  for (auto arg : args) launch.argv.emplace_back(arg);
  // Asks for the C locale, so the text to be parsed does not vary with the user's language
  // settings.
  launch.env = std::vector<std::string>{"LC_ALL=C"};
  // A group of its own lets the probe be killed together with whatever it started, without
  // touching the caller's group.
  launch.new_process_group = true;
  auto spawned = vorlith_platform::spawn_process(
      launch, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Pipe});
  if (!spawned)
    return fail("spawn fixed terminal process probe: " + vorlith_platform::describe_os_error(spawned.error()));
  auto& child = *spawned;
  if (!child.stdout_fd().valid()) return fail("terminal probe stdout unavailable");
  if (!child.stderr_fd().valid()) return fail("terminal probe stderr unavailable");

  // The readers may outlive this frame only if a thread cannot be joined;
  // what they share lives as long as the last of them.
  auto shared = std::make_shared<ReaderShared>();
  // Holding the descriptor through a shared_ptr keeps the closure copyable; the thread then moves
  // it out, so read_bounded owns it and closes it on return.
  auto start_reader = [&](vorlith_platform::UniqueFd fd, std::size_t limit, bool out) {
    return vorlith_platform::spawn_named_thread(
        out ? "vorlith-probe-out" : "vorlith-probe-err", [shared, fd = std::make_shared<vorlith_platform::UniqueFd>(
                                                              std::move(fd)), limit, out]() mutable {
          read_bounded(std::move(*fd), limit, out ? shared->out : shared->err, shared->stop);
        },
        [](std::string_view, std::string_view) {});
  };
  // Both pipes are drained at the same time. Reading them in turn could leave the probe blocked on
  // a full stderr pipe while stdout was still awaited.
  auto out_reader = start_reader(std::move(child.stdout_fd()), kProbeStdoutLimit, true);
  if (!out_reader)
    return fail("spawn fixed terminal process probe: " + vorlith_platform::describe_os_error(out_reader.error()));
  auto err_reader = start_reader(std::move(child.stderr_fd()), kProbeStderrLimit, false);
  if (!err_reader) {
    (void)child.kill(SIGKILL);
    (void)child.wait();
    // Joined after the kill, because the reader ends at end of input and could otherwise block for
    // as long as the probe stays alive.
    out_reader->join();
    return fail("spawn fixed terminal process probe: " + vorlith_platform::describe_os_error(err_reader.error()));
  }

  const auto pid = child.pid();
  // Yields the raw wait status, not the exit code; callers decode it with the wait macros.
  auto reap = [&]() -> std::expected<int, std::string> {
    auto raw = child.reap_raw();
    if (!raw) return fail("reap terminal probe: " + vorlith_platform::describe_os_error(raw.error()));
    return *raw;
  };
  bool timed_out = false;
  bool exited = false;
  std::optional<std::string> failure;
  int status = 0;
  while (!shared->stop.load(std::memory_order_acquire) && !cancelled(cancel)) {
    if (expired(deadline)) break;
    // Looks for an exit without reaping, which keeps the pid reserved until the group has been
    // killed.
    auto ended = child.check_exited();
    if (!ended) {
      failure = "observe terminal probe: " + vorlith_platform::describe_os_error(ended.error());
      break;
    }
    if (*ended) {
      // The leader is still unreaped, so its group id cannot have been
      // reused: whatever it left behind is killed with it.
      (void)child.kill(SIGKILL);
      auto reaped = reap();
      if (reaped) status = *reaped;
      else failure = std::move(reaped.error());
      // Set even when reaping failed, so the block below does not signal or reap this pid a second
      // time.
      exited = true;
      break;
    }
    std::this_thread::sleep_for(kWatchPeriod);
  }
  if (!exited) {
    // Also when the exit could not be observed: nothing is left running.
    timed_out = expired(deadline);
    (void)child.kill(SIGKILL);
    ::kill(pid, SIGKILL);
    // An earlier observation error is kept in preference to a reaping error.
    if (auto reaped = reap(); !reaped && !failure) failure = std::move(reaped.error());
  }
  // With the group killed the pipes close and both readers end.
  out_reader->join();
  err_reader->join();
  // Errors of the run itself are reported before cancellation, expiry and excess output, in that
  // order.
  if (failure) return fail(std::move(*failure));
  if (out_reader->panicked()) return fail("terminal probe stdout reader panicked");
  if (shared->out.error) return fail(std::move(*shared->out.error));
  if (err_reader->panicked()) return fail("terminal probe stderr reader panicked");
  if (shared->err.error) return fail(std::move(*shared->err.error));

  // Tested again after the probe has ended, so a complete listing is also discarded if the flag
  // was set meanwhile.
  if (cancelled(cancel)) return cut_short("terminal process probe cancelled");
  // Set only when the probe had to be killed; a probe seen to exit in time is not reported as late
  // because joining took longer.
  if (timed_out) return cut_short("terminal process probe deadline exceeded");
  if (shared->out.exceeded || shared->err.exceeded)
    return fail("terminal process probe output exceeds the safety limit");
  // stderr is collected so that it can be drained and limited, but it is not returned. A nonzero
  // status is not an error here; the caller decides what it means.
  return ProbeOutput{std::move(shared->out.bytes), status};
}

// Uses the listing only as a set of candidate pids. Session membership comes from getsid, is
// confirmed by a full identity inspection, and is inspected once more after all members are known.
std::expected<ProcessDomainSnapshot, ProbeError> freeze_process_domains(std::string_view ps_output,
                                                                         std::span<const ProcessStartIdentity> roots,
                                                                         ProbeClock::time_point deadline,
                                                                         const ProbeCancel& cancel) {
  if (!vorlith_core::utf8::is_valid(ps_output)) return fail("process-domain probe returned invalid UTF-8");
  auto lines = split_lines(ps_output, kPsLineLimit, kPsLinesLimit);
  if (!lines) return fail("process-domain output exceeds the safety limit");
  std::vector<std::uint32_t> pids;
  pids.reserve(lines->size());
  for (auto line : *lines) {
    auto parts = fields(line, 1);
    // Two fields on a line mean the output is not the requested single column, so the listing is
    // refused. A lone field that is not a nonzero number is merely skipped below.
    if (parts.size() > 1) return fail("process-domain output is invalid");
    if (parts.empty()) continue;
    auto pid = parse_unsigned<std::uint32_t>(parts.front());
    if (pid && *pid != 0) pids.push_back(*pid);
  }

  std::unordered_map<std::int32_t, std::uint32_t> root_of_session;
  // Each session must map to one root, or a member could not be assigned. Two roots in one
  // session, or the same root given twice, are refused.
  for (const auto& root : roots)
    if (!root_of_session.emplace(root.session_id, root.pid).second) return fail("terminal process domains overlap");

  ProcessDomainSnapshot snapshot;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i % kFreezeCheckEvery == 0 && (cancelled(cancel) || expired(deadline)))
      return cut_short("terminal process-domain freeze cancelled or expired");
    const std::uint32_t pid = pids[i];
    // getsid(0) would answer for the calling process, and a value above 0x7fffffff would not fit
    // pid_t, so neither is passed on.
    if (!detail::is_addressable_id(pid)) continue;
    pid_t session = ::getsid(static_cast<pid_t>(pid));
    if (session < 0) {
      // An exit before the session is known is ordinary churn and is skipped. Once a process is
      // known to belong to a root's session, its disappearance fails the freeze.
      if (errno == ESRCH) continue;
      return fail("failed to inspect process session id: " + os_error(errno));
    }
    auto root = root_of_session.find(static_cast<std::int32_t>(session));
    if (root == root_of_session.end()) continue;
    auto identity = inspect_process_identity(pid);
    if (!identity) return fail(std::move(identity.error()));
    if (!*identity) return fail("terminal process-domain member disappeared during identity freeze");
    // The process may have started a new session, or its pid may have been reused, between getsid
    // and the inspection.
    if ((*identity)->session_id != static_cast<std::int32_t>(session))
      return fail("terminal process changed domain during identity freeze");
    if (snapshot.members.size() == kMaxDomainMembers) return fail("terminal process domains exceed the safety limit");
    snapshot.member_roots[pid] = root->second;
    snapshot.members.push_back(ProcessStartIdentity{(*identity)->process_start, pid, (*identity)->session_id});
  }

  // A root must appear in the listing and map to itself. This catches one that exited, moved to
  // another session, or now sits in another root's session.
  for (const auto& root : roots) {
    auto found = snapshot.member_roots.find(root.pid);
    if (found == snapshot.member_roots.end() || found->second != root.pid)
      return fail("terminal process root left its frozen process domain");
  }

  // Puts members in pid order, because compare_process_domains compares the vectors element by
  // element and `ps` need not list processes in the same order twice.
  std::sort(snapshot.members.begin(), snapshot.members.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  for (const auto& member : snapshot.members) {
    auto again = inspect_process_identity(member.pid);
    if (!again) return fail(std::move(again.error()));
    // A matching pid is not enough, since it can be reused; the start value tells the new process
    // from the old one.
    if (!*again || (*again)->pid != member.pid || (*again)->process_start != member.process_start ||
        (*again)->session_id != member.session_id)
      return fail("terminal process-domain identity changed while freezing");
  }
  return snapshot;
}

std::expected<void, std::string> compare_process_domains(const ProcessDomainSnapshot& first,
                                                         const ProcessDomainSnapshot& second) {
  // Equality is exact, so a process that joined a session between snapshots fails the comparison
  // just as one that left does.
  if (first.member_roots != second.member_roots || first.members != second.members)
    return fail("terminal process-domain identity changed during port detection");
  return {};
}

std::expected<ListeningPorts, std::string> parse_listening_ports(std::string_view lsof_output,
                                                                 const ProcessDomainSnapshot& snapshot) {
  if (!vorlith_core::utf8::is_valid(lsof_output)) return fail("listening-port probe returned invalid UTF-8");
  auto lines = split_lines(lsof_output, kLsofLineLimit, kLsofLinesLimit);
  if (!lines) return fail("listening-port output exceeds the safety limit");
  std::map<std::uint32_t, std::set<std::uint16_t>> ports;
  // Carries the pid of the latest `p` line to the `n` lines after it. A `p` line that does not
  // parse clears it, so its addresses are not credited to the previous process.
  std::optional<std::uint32_t> current;
  for (auto line : *lines) {
    if (line.empty()) continue;
    if (line.front() == 'p') {
      current = parse_unsigned<std::uint32_t>(line.substr(1));
      continue;
    }
    if (line.front() != 'n' || !current) continue;
    auto member = snapshot.member_roots.find(*current);
    // The listing covers the whole system; processes outside the frozen sessions are passed over.
    if (member == snapshot.member_roots.end()) continue;
    auto address = line.substr(1);
    auto colon = address.rfind(':');
    // The last colon is used because IPv6 addresses contain colons themselves: "[::1]:3000" gives
    // 3000. A "*" in place of the port does not parse and is skipped.
    auto port = parse_unsigned<std::uint16_t>(colon == std::string_view::npos ? address : address.substr(colon + 1));
    if (!port) continue;
    // Ports are gathered under the session's root, so a server started from a shell counts for
    // that shell when the shell is the root.
    auto& set = ports[member->second];
    // A full set still accepts a port it already holds, such as one listed for both IPv4 and IPv6;
    // only a new distinct port exceeds the limit.
    if (set.size() == kMaxPortsPerRoot && !set.contains(*port))
      return fail("terminal listening ports exceed the safety limit");
    set.insert(*port);
  }
  ListeningPorts out;
  // The ports come out ascending and without duplicates. A root with no listening port has no
  // entry, so callers must treat absence as none.
  for (auto& [root, set] : ports) out.emplace(root, std::vector<std::uint16_t>(set.begin(), set.end()));
  return out;
}

std::expected<bool, std::string> root_identity_unchanged(const ProcessStartIdentity& root) {
  auto now = inspect_process_identity(root.pid);
  if (!now) return fail(std::move(now.error()));
  // A vanished process is the answer false, not an error; an error means the inspection itself
  // failed.
  if (!*now) return false;
  return (*now)->pid == root.pid && (*now)->process_start == root.process_start &&
         (*now)->session_id == root.session_id;
}

// A successful detection runs `ps` three times and `lsof` once, all against the same deadline.
// With no roots these still run, and the result is empty.
std::expected<ListeningPorts, ProbeError> detect_listening_ports(const FixedProbes& probes,
                                                                  std::span<const ProcessStartIdentity> roots,
                                                                  ProbeClock::time_point deadline,
                                                                  const ProbeCancel& cancel) {
  if (roots.size() > kMaxPortRoots) return fail("terminal port roots exceed the safety limit");
  if (auto ok = check_roots(roots); !ok) return fail(std::move(ok.error()));

  auto first = freeze_round(probes, roots, "fixed process-domain probe failed", deadline, cancel);
  if (!first) return std::unexpected(std::move(first.error()));
  // A second freeze must match the first before `lsof` is started, so sessions already in flux
  // fail early.
  auto second = freeze_round(probes, roots, "fixed process-domain verification probe failed", deadline, cancel);
  if (!second) return std::unexpected(std::move(second.error()));
  if (auto same = compare_process_domains(*first, *second); !same) return fail(std::move(same.error()));

  auto listing = run_probe(probes, true, deadline, cancel);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // Exit code 1 is the utility's answer when nothing listens; the core-dump
  // bit does not make a signal acceptable.
  const int status = listing->exit_status & ~WCOREFLAG;
  // An exit code of 1 passes, while a probe ended by a signal fails WIFEXITED.
  if (status != 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 1))
    return fail("fixed listening-port probe failed");
  auto ports = parse_listening_ports(listing->stdout_bytes, *first);
  if (!ports) return fail(std::move(ports.error()));

  auto third =
      freeze_round(probes, roots, "fixed process-domain final verification probe failed", deadline, cancel);
  if (!third) return std::unexpected(std::move(third.error()));
  // Compared with the first snapshot, the one used to assign the ports, so the membership is
  // checked on both sides of the `lsof` run.
  if (auto same = compare_process_domains(*first, *third); !same) return fail(std::move(same.error()));

  // Catches a root that ended or was replaced after its last inspection in the third freeze.
  if (auto ok = check_roots(roots); !ok) return fail(std::move(ok.error()));
  return ports;
}

}  // namespace vorlith_pty
