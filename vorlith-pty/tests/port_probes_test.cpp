// Listening-port detection against real processes, real sockets and copies
// of the system utilities (or small scripts standing in for them), owned
// and permitted as each case needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "pty_test_support.hpp"
#include "vorlith_pty/port_probes.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_testkit/proc.hpp"

namespace {

using namespace std::chrono_literals;
using vorlith_pty::FixedProbeExecutable;
using vorlith_pty::FixedProbes;
using vorlith_pty::ProcessDomainSnapshot;
using vorlith_pty::ProcessStartIdentity;
using vorlith_pty::test::start_script;

namespace fs = std::filesystem;

const std::string kUnsafe = "fixed terminal probe executable is unsafe";

// A deadline for the probes; the long wait unless the deadline is what a
// test checks.
auto soon(std::chrono::milliseconds ms = pty_test::kLongWait) { return vorlith_pty::ProbeClock::now() + ms; }

// A probe's error as a test compares it: a cut-short one says so first.
std::string text_of(const std::string& error) { return error; }
std::string text_of(const vorlith_pty::ProbeError& error) {
  return error.cut_short() ? "cut short: " + error.text : error.text;
}

std::string error_of(const auto& outcome) { return outcome ? std::string("<success>") : text_of(outcome.error()); }

std::string copy_of(const fs::path& from, const fs::path& to, mode_t mode = 0755) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  EXPECT_EQ(::chmod(to.c_str(), mode), 0);
  return to.string();
}

std::string script(const fs::path& path, const std::string& body, mode_t mode = 0755) {
  pty_test::write_file(path, "#!/bin/sh\n" + body + "\n", mode);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path.string();
}

FixedProbeExecutable pinned(const std::string& path) {
  auto probe = vorlith_pty::check_fixed_probe_executable(path);
  EXPECT_TRUE(probe) << error_of(probe);
  return probe ? *probe : FixedProbeExecutable{};
}

ProcessStartIdentity root_of(std::uint32_t pid) {
  auto identity = vorlith_pty::process_start_identity(pid);
  EXPECT_TRUE(identity && *identity) << pid;
  return identity && *identity ? **identity : ProcessStartIdentity{};
}

std::uint16_t port_of(const std::string& line) {
  EXPECT_TRUE(line.starts_with("listening ")) << line;
  return static_cast<std::uint16_t>(std::stoul(line.substr(std::string("listening ").size())));
}

TEST(PortProbes, ExecutablesMustBeRootOwnedAndUnsharedRegularFiles) {
  ASSERT_EQ(::geteuid(), 0u) << "the ownership cases need to chown";
  pty_test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string ok = copy_of(vorlith_pty::kFixedPsPath, dir / "ps");
  fs::create_symlink(ok, dir / "link");
  fs::create_directory(dir / "dir");
  const std::string foreign = copy_of(vorlith_pty::kFixedPsPath, dir / "foreign");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 0), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {ok, ""},
      {copy_of(ok, dir / "owner-only", 0700), ""},
      {(dir / "missing").string(), "inspect fixed terminal probe executable: No such file or directory (os error 2)"},
      {(dir / "link").string(), kUnsafe},
      {(dir / "dir").string(), kUnsafe},
      {foreign, kUnsafe},
      {copy_of(ok, dir / "not-executable", 0644), kUnsafe},
      {copy_of(ok, dir / "group-writable", 0775), kUnsafe},
      {copy_of(ok, dir / "other-writable", 0757), kUnsafe},
  };
  for (const auto& c : cases) {
    auto checked = vorlith_pty::check_fixed_probe_executable(c.path);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.path;
  }
  auto found = vorlith_pty::check_fixed_probe_executable(ok);
  ASSERT_TRUE(found);
  struct stat st {};
  ASSERT_EQ(::lstat(ok.c_str(), &st), 0);
  EXPECT_EQ(found->inode, st.st_ino);
  EXPECT_EQ(found->mode, 0100755u);
  // ps is checked first.
  EXPECT_EQ(error_of(vorlith_pty::pin_fixed_probes((dir / "missing").string(), (dir / "link").string())),
            "inspect fixed terminal probe executable: No such file or directory (os error 2)");
}

TEST(PortProbes, EveryRunProvesTheExecutableUnchanged) {
  pty_test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::array<std::string_view, 2> args{"-axo", "pid="};

  auto probe = pinned(copy_of(vorlith_pty::kFixedPsPath, dir / "ps"));
  auto listing = vorlith_pty::run_fixed_terminal_probe(probe, args, soon(), nullptr);
  ASSERT_TRUE(listing) << text_of(listing.error());
  EXPECT_EQ(listing->exit_status, 0);
  EXPECT_NE(listing->stdout_bytes.find(std::to_string(::getpid()) + "\n"), std::string::npos);

  // The same name, another file.
  copy_of(vorlith_pty::kFixedPsPath, dir / "ps.new");
  fs::rename(dir / "ps.new", dir / "ps");
  EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(probe, args, soon(), nullptr)),
            "fixed terminal probe executable identity changed");

  probe = pinned((dir / "ps").string());
  ASSERT_EQ(::chmod((dir / "ps").c_str(), 0775), 0);
  EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(probe, args, soon(), nullptr)), kUnsafe);
  ASSERT_EQ(::chmod((dir / "ps").c_str(), 0700), 0);
  EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(probe, args, soon(), nullptr)),
            "fixed terminal probe executable identity changed");
}

// Members of the process group that still run (zombies left to a
// subreaper do not count).
int running_in_group(pid_t group) {
  int running = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile is not running.
    const auto read = vorlith_testkit::read_proc_path((entry.path() / "stat").string());
    if (!read) continue;
    const std::string& stat = *read;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++running;
  }
  return running;
}

TEST(PortProbes, ProbeRunsAreBoundedAndStoppable) {
  pty_test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::array<std::string_view, 0> none{};
  // The script says it runs by writing its pid into the FIFO, which blocks
  // until the test reads it.
  const std::string started = (dir / "started").string();
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  auto hangs = pinned(script(dir / "hangs", "echo $$ > " + started + "; sleep 30 & exec sleep 30"));
  auto env = pinned(script(dir / "env", "env; echo \"args:$*\"; exit 3"));
  auto floods = pinned(script(dir / "floods", "head -c 1048577 /dev/zero"));
  auto err_floods = pinned(script(dir / "err-floods", "head -c 65537 /dev/zero >&2"));
  auto exact = pinned(script(dir / "exact", "head -c 1048576 /dev/zero; head -c 65536 /dev/zero >&2"));

  // A probe still running at the deadline is killed with its whole group.
  // On a loaded machine the deadline may pass before the script has started
  // at all: the reader waiting for it is then let go and the run tried again
  // with twice the time.
  pid_t pid = 0;
  for (auto deadline = 300ms; pid == 0 && deadline <= pty_test::kLongWait; deadline *= 2) {
    std::string said;
    std::atomic<bool> read{false};
    std::thread reader([&] {
      said = pty_test::read_file(started);
      read = true;
    });
    EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(hangs, none, soon(deadline), nullptr)),
              "cut short: terminal process probe deadline exceeded");
    // A writer of our own that writes nothing ends a read still waiting; it
    // can only open once the reader has.
    while (!read) {
      if (int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
      std::this_thread::sleep_for(1ms);
    }
    reader.join();
    if (!said.empty()) pid = std::stoi(said);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(running_in_group(pid), 0);

  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(hangs, none, soon(), cancel)),
            "cut short: terminal process probe cancelled or expired");
  EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(hangs, none, vorlith_pty::ProbeClock::now(), nullptr)),
            "cut short: terminal process probe cancelled or expired");
  cancel->store(false);
  std::thread canceller([&] {
    (void)pty_test::read_file(started);
    cancel->store(true);
  });
  EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(hangs, none, soon(), cancel)),
            "cut short: terminal process probe cancelled");
  canceller.join();

  auto ran = vorlith_pty::run_fixed_terminal_probe(env, std::array<std::string_view, 2>{"a b", "-c"}, soon(), nullptr);
  ASSERT_TRUE(ran) << text_of(ran.error());
  EXPECT_EQ(ran->exit_status, 3 << 8);
  EXPECT_NE(ran->stdout_bytes.find("LC_ALL=C\n"), std::string::npos) << ran->stdout_bytes;
  EXPECT_EQ(ran->stdout_bytes.find("HOME="), std::string::npos) << ran->stdout_bytes;
  EXPECT_NE(ran->stdout_bytes.find("args:a b -c\n"), std::string::npos);

  for (const auto* over : {&floods, &err_floods})
    EXPECT_EQ(error_of(vorlith_pty::run_fixed_terminal_probe(*over, none, soon(), nullptr)),
              "terminal process probe output exceeds the safety limit")
        << over->path;
  auto full = vorlith_pty::run_fixed_terminal_probe(exact, none, soon(), nullptr);
  ASSERT_TRUE(full) << text_of(full.error());
  EXPECT_EQ(full->stdout_bytes.size(), vorlith_pty::kProbeStdoutLimit);
}

ProcessDomainSnapshot snapshot_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> member_roots) {
  ProcessDomainSnapshot s;
  for (auto [member, root] : member_roots) s.member_roots[member] = root;
  return s;
}

TEST(PortProbes, ListingParsing) {
  const auto snapshot = snapshot_of({{10, 10}, {11, 10}, {20, 20}});
  std::string many = "p20\n";
  for (int port = 1; port <= 256; ++port) many += "n*:" + std::to_string(port) + "\n";
  struct Case {
    const char* name;
    std::string output;
    std::string expected;  // the ports as "root:p,p;..." or the error
  };
  const std::vector<Case> cases{
      {"one port on three addresses", "p10\nf3\nn*:3000\nf4\nn127.0.0.1:3000\nn[::1]:3000\n", "10:3000"},
      {"members map to their roots", "p11\r\nn*:80\r\np10\nn*:443\np20\nn[::1]:+22\n", "10:80,443;20:22"},
      {"n before any p, bad p, non-members", "n*:1\npx\nn*:2\np99\nn*:3\np10\nnnoport\nn*:70000\n", ""},
      {"no colon takes the whole rest", "p10\nn8080\n", "10:8080"},
      {"256 ports, repeats not counted", many + "n*:256\n", "<256>"},
      {"the 257th port", many + "n*:257\n", "terminal listening ports exceed the safety limit"},
      {"invalid UTF-8", "p10\nn*:\xff\n", "listening-port probe returned invalid UTF-8"},
      {"long line", "p10\nn" + std::string(1024, '1') + "\n", "listening-port output exceeds the safety limit"},
      {"1024-byte line", "p10\nn" + std::string(1021, 'x') + ":1\n", "10:1"},
  };
  for (const auto& c : cases) {
    auto parsed = vorlith_pty::parse_listening_ports(c.output, snapshot);
    std::string got;
    if (!parsed) {
      got = parsed.error();
    } else if (parsed->size() == 1 && parsed->begin()->second.size() == 256) {
      got = "<256>";
    } else {
      for (const auto& [root, ports] : *parsed) {
        if (!got.empty()) got += ";";
        got += std::to_string(root) + ":";
        for (std::size_t i = 0; i < ports.size(); ++i) got += (i ? "," : "") + std::to_string(ports[i]);
      }
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  std::string lines;
  for (int i = 0; i < 65'537; ++i) lines += "f1\n";
  EXPECT_EQ(error_of(vorlith_pty::parse_listening_ports(lines, snapshot)),
            "listening-port output exceeds the safety limit");
}

TEST(PortProbes, FreezesTheSessionsOfTheRoots) {
  auto a = start_script("echo ready; exec cat", true);
  auto b = start_script("sleep 30 & echo ready; wait", true);
  auto outsider = start_script("echo ready; exec cat", true);
  const std::vector<ProcessStartIdentity> roots{root_of(a.pid()), root_of(b.pid())};
  const std::string listing = "  PID\n" + std::to_string(outsider.pid()) + "\n+" + std::to_string(b.pid()) +
                              "\n0\n\n" + std::to_string(a.pid()) + "\r\n999999999\n";
  // b's background cat, found through the full listing.
  auto full = vorlith_pty::run_fixed_terminal_probe(pinned(std::string(vorlith_pty::kFixedPsPath)),
                                                    std::array<std::string_view, 2>{"-axo", "pid="}, soon(), nullptr);
  ASSERT_TRUE(full);
  auto frozen = vorlith_pty::freeze_process_domains(full->stdout_bytes, roots, soon(), nullptr);
  ASSERT_TRUE(frozen) << text_of(frozen.error());
  EXPECT_EQ(frozen->members.size(), 3u);
  EXPECT_TRUE(std::is_sorted(frozen->members.begin(), frozen->members.end(),
                             [](const auto& x, const auto& y) { return x.pid < y.pid; }));
  EXPECT_EQ(frozen->member_roots.at(a.pid()), a.pid());
  EXPECT_EQ(frozen->member_roots.at(b.pid()), b.pid());
  EXPECT_FALSE(frozen->member_roots.contains(outsider.pid()));
  auto again = vorlith_pty::freeze_process_domains(full->stdout_bytes, roots, soon(), nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(vorlith_pty::compare_process_domains(*frozen, *again));
  auto fewer = *again;
  fewer.members.pop_back();
  EXPECT_EQ(error_of(vorlith_pty::compare_process_domains(*frozen, fewer)),
            "terminal process-domain identity changed during port detection");

  auto cancel = std::make_shared<std::atomic<bool>>(true);
  struct Case {
    const char* name;
    std::string listing;
    std::vector<ProcessStartIdentity> roots;
    std::string expected;
  };
  auto twin = roots[0];
  twin.pid = b.pid();
  const std::vector<Case> cases{
      {"headers, zero, blank lines and strangers are skipped", listing, roots, "<ok>"},
      {"a second field", "1 2\n", roots, "process-domain output is invalid"},
      {"a long line", std::string(129, '1') + "\n", roots, "process-domain output exceeds the safety limit"},
      {"too many lines", std::string(32'769, '\n'), roots,
       "process-domain output exceeds the safety limit"},
      {"invalid UTF-8", "\xc3\n", roots, "process-domain probe returned invalid UTF-8"},
      {"shared session", listing, {roots[0], twin}, "terminal process domains overlap"},
      {"a root not listed", std::to_string(a.pid()) + "\n", roots,
       "terminal process root left its frozen process domain"},
  };
  for (const auto& c : cases) {
    auto got = vorlith_pty::freeze_process_domains(c.listing, c.roots, soon(), nullptr);
    EXPECT_EQ(got ? "<ok>" : text_of(got.error()), c.expected) << c.name;
  }
  EXPECT_EQ(error_of(vorlith_pty::freeze_process_domains(listing, roots, soon(), cancel)),
            "cut short: terminal process-domain freeze cancelled or expired");
}

class PortDetection : public ::testing::Test {
 protected:
  FixedProbes probes(const std::string& ps, const std::string& lsof) { return FixedProbes{pinned(ps), pinned(lsof)}; }
  FixedProbes system() {
    return probes(std::string(vorlith_pty::kFixedPsPath), std::string(vorlith_pty::kFixedLsofPath));
  }
  pty_test::TempDir tmp;
};

TEST_F(PortDetection, ListenersInARootsSessionOnly) {
  // a listens itself; b's listener is a child in its session; c listens on
  // nothing; the outsider listens in a session of its own.
  auto a = start_script("exec " VORLITH_PORT_LISTENER, true);
  auto b = start_script(VORLITH_PORT_LISTENER " & wait", true);
  auto c = start_script("echo ready; exec cat", true);
  auto outsider = start_script("exec " VORLITH_PORT_LISTENER, true);
  const auto pa = port_of(a.first_line), pb = port_of(b.first_line);
  port_of(outsider.first_line);
  const std::vector<ProcessStartIdentity> roots{root_of(a.pid()), root_of(b.pid()), root_of(c.pid())};

  auto ports = vorlith_pty::detect_listening_ports(system(), roots, soon(), nullptr);
  ASSERT_TRUE(ports) << text_of(ports.error());
  vorlith_pty::ListeningPorts expected{{a.pid(), {pa}}, {b.pid(), {pb}}};
  EXPECT_EQ(*ports, expected);

  auto zero = roots;
  zero[2].pid = 0;
  auto reused = roots;
  reused[1].process_start = "0:0:0";
  for (const auto& bad : {zero, reused})
    EXPECT_EQ(error_of(vorlith_pty::detect_listening_ports(system(), bad, soon(), nullptr)),
              "Host-owned terminal process identity changed");
  EXPECT_EQ(error_of(vorlith_pty::detect_listening_ports(
                system(), std::vector<ProcessStartIdentity>(257, roots[0]), soon(), nullptr)),
            "terminal port roots exceed the safety limit");
  // Stopped or past its deadline, the detection says so by its kind.
  auto stopped = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(error_of(vorlith_pty::detect_listening_ports(system(), roots, soon(), stopped)),
            "cut short: terminal process probe cancelled or expired");
  EXPECT_EQ(error_of(vorlith_pty::detect_listening_ports(system(), roots, vorlith_pty::ProbeClock::now(), nullptr)),
            "cut short: terminal process probe cancelled or expired");
}

TEST_F(PortDetection, ExitStatusesOfTheUtilities) {
  auto c = start_script("echo ready; exec cat", true);
  const std::vector<ProcessStartIdentity> roots{root_of(c.pid())};
  const fs::path dir = tmp.path();
  const std::string ps = std::string(vorlith_pty::kFixedPsPath);
  struct Case {
    const char* name;
    std::string ps, lsof;
    std::string expected;  // empty: an empty map
  };
  const std::vector<Case> cases{
      {"lsof finds nothing", ps, script(dir / "lsof1", "exit 1"), ""},
      {"lsof fails", ps, script(dir / "lsof2", "exit 2"), "fixed listening-port probe failed"},
      {"lsof killed", ps, script(dir / "lsof9", "kill -9 $$"), "fixed listening-port probe failed"},
      {"ps fails", script(dir / "ps1", "exit 1"), script(dir / "lsof0", "exit 0"),
       "fixed process-domain probe failed"},
  };
  for (const auto& k : cases) {
    auto got = vorlith_pty::detect_listening_ports(probes(k.ps, k.lsof), roots, soon(), nullptr);
    EXPECT_EQ(got ? (got->empty() ? "" : "<ports>") : text_of(got.error()), k.expected) << k.name;
  }
  // A ps that answers once and then fails.
  const std::string count = (dir / "count").string();
  auto flaky = script(dir / "ps-flaky",
                      "if [ -e " + count + " ]; then exit 1; fi; : > " + count + "; exec " + ps + " \"$@\"");
  EXPECT_EQ(error_of(vorlith_pty::detect_listening_ports(probes(flaky, script(dir / "l", "exit 1")), roots, soon(),
                                                         nullptr)),
            "fixed process-domain verification probe failed");
}

TEST_F(PortDetection, ANewMemberBetweenListingsFailsTheDetection) {
  // The root runs every line it reads in its own session. The first ps run
  // lists the processes, then has the root start one more and waits until
  // it runs; so the second listing has a member the first did not.
  auto root = start_script("echo ready; while read line; do sh -c \"$line\" & done", true);
  const std::vector<ProcessStartIdentity> roots{root_of(root.pid())};
  const fs::path dir = tmp.path();
  const std::string go = (dir / "go").string(), ack = (dir / "ack").string(), once = (dir / "once").string();
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(ack.c_str(), 0600), 0);
  auto ps = script(dir / "ps", "/usr/bin/ps \"$@\"; if [ ! -e " + once + " ]; then : > " + once + "; echo go > " +
                                   go + "; read x < " + ack + "; fi");
  std::thread feeder([&] {
    (void)pty_test::read_file(go);
    std::string line = "echo up > " + ack + "; exec sleep 30\n";
    (void)vorlith_platform::write_all(root.process.stdin_fd().get(), line);
  });
  auto got = vorlith_pty::detect_listening_ports(probes(ps, script(dir / "lsof", "exit 1")), roots, soon(), nullptr);
  feeder.join();
  EXPECT_EQ(error_of(got), "terminal process-domain identity changed during port detection");
}

}  // namespace
