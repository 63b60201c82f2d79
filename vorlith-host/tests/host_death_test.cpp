// A host that dies without warning (SIGKILL, as a crash or the system's
// out-of-memory killer ends it) must not leave its helpers behind: the tmux
// control clients that watch its terminals would keep the user's tmux
// server busy for ever, and its launch-gate directory would stay in the
// temporary directory. The next host cleans up what it can.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/host_fixture.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_pty/process_identity.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json tmux_terminal(const std::string& id) {
  return {{"id", id}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}, {"tmuxSessionName", id}};
}

// tmux on the test's server, and a temporary directory of the test's own:
// both hosts of a test see the same ones. XDG_RUNTIME_DIR is removed so the
// gates live in that temporary directory, where the test can look.
testkit::HostOptions options(const std::string& tmux_dir, const std::string& tmpdir) {
  auto o = testkit::host_options(
      {{"TMUX_TMPDIR", tmux_dir}, {"TMPDIR", tmpdir}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  o.unset_env = {"TMUX", "XDG_RUNTIME_DIR"};
  return o;
}

std::string decoded(const testkit::Frame& f) {
  return vorlith_core::base64::decode(f.json["payload"].value("data", "")).value_or("");
}

// Waits until the terminal's stream has carried output holding `needle`
// (any output when it is empty). The reader starts the status observer
// before it reports its first output, so by then the observer's control
// client has been started (or given up on).
bool saw_output(testkit::HostProcess& p, const std::string& tile, const std::string& needle = "") {
  const std::string stream = "pty:" + tile;
  std::string text;
  auto take = [&](const testkit::Frame& f) {
    if (f.json.value("streamId", "") != stream || f.json.value("kind", "") != "pty.output") return false;
    text += decoded(f);
    return text.find(needle) != std::string::npos;
  };
  bool seen = false;
  for (const auto& f : p.events()) seen = take(f) || seen;
  p.events().clear();
  const auto deadline = Clock::now() + 1min;
  while (!seen && Clock::now() < deadline) {
    auto f = p.read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!f) return false;
    if (!f->is_response()) seen = take(*f);
  }
  return seen;
}

// The pids of the control-mode clients of the test's tmux server.
std::vector<std::string> control_clients(const testkit::PrivateTmux& tmux) {
  std::vector<std::string> pids;
  auto listed = tmux.run({"list-clients", "-F", "#{client_control_mode} #{client_pid}"});
  std::istringstream lines(listed.value_or(""));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("1 ")) pids.push_back(line.substr(2));
  return pids;
}

// A process as it was seen: its pid is only the same process while its
// start is the same.
struct SeenProcess {
  std::uint32_t pid = 0;
  std::string start;
};

std::vector<SeenProcess> children_of(pid_t parent) {
  std::vector<SeenProcess> seen;
  auto listed = vorlith_pty::list_pty_descendants();
  EXPECT_TRUE(listed) << listed.error();
  if (!listed) return seen;
  for (const auto& entry : *listed) {
    if (entry.parent_pid != static_cast<std::uint32_t>(parent)) continue;
    auto identity = vorlith_pty::inspect_process_identity(entry.pid);
    if (identity && *identity) seen.push_back({entry.pid, (*identity)->process_start});
  }
  return seen;
}

bool still_running(const SeenProcess& p) {
  auto identity = vorlith_pty::inspect_process_identity(p.pid);
  return !identity || (*identity && (*identity)->process_start == p.start);
}

// The gate directories in `dir` named for `pid`.
std::vector<std::string> gate_directories_of(const std::string& dir, pid_t pid) {
  const std::string prefix = "vorlith-pty-gates-" + std::to_string(pid) + "-";
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
  return found;
}

TEST(HostDeath, AKilledHostLeavesNoControlClientAndTheNextHostRemovesItsGateDirectory) {
  testkit::PrivateTmux tmux;
  testkit::TempDir tmp;
  pid_t dead = -1;
  std::vector<SeenProcess> children;
  {
    testkit::ProfileHost h(options(tmux.dir(), tmp.path()));
    ASSERT_TRUE(h.handshaken());
    dead = h.p.pid();
    for (const char* tile : {"t1", "t2"}) {
      ASSERT_EQ(h.call("pty_create", tmux_terminal(tile))["result"], json()) << tile;
      ASSERT_TRUE(saw_output(h.p, tile)) << tile << "; stderr: " << h.p.stderr_text();
    }
    // The panes keep writing, so the control clients have output on its way
    // when the host dies: a client whose host is gone while tmux still has
    // output for it is the one tmux never lets go of.
    for (const char* tile : {"t1", "t2"}) {
      const std::string target = "=" + std::string(tile) + ":";
      ASSERT_TRUE(vorlith_testkit::wait_until([&] {
        return tmux.run({"display-message", "-p", "-t", target, "#{pane_current_command}"}).value_or("vorlith-host") !=
               "vorlith-host";
      })) << "the shell never replaced the gate in " << tile;
      ASSERT_EQ(h.call("pty_write", {{"id", tile}, {"data", "yes vorlith-b''usy\n"}})["ok"], true);
      ASSERT_TRUE(saw_output(h.p, tile, "vorlith-busy")) << tile;
    }
    // And a raw terminal, whose shell is the host's own child.
    ASSERT_EQ(h.call("pty_create", {{"id", "r1"}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}})["result"], json());
    ASSERT_TRUE(saw_output(h.p, "r1")) << "stderr: " << h.p.stderr_text();
    // What a dead host could leave behind is all there while it lives.
    ASSERT_EQ(control_clients(tmux).size(), 2u) << tmux.last_error();
    ASSERT_EQ(gate_directories_of(tmp.path(), dead).size(), 1u);
    children = children_of(dead);
    ASSERT_GE(children.size(), 5u) << "a tmux client and a control client for each tmux terminal, and a shell";

    h.p.kill(SIGKILL);
    ASSERT_EQ(h.p.wait_exit(1min), -SIGKILL);
  }

  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return control_clients(tmux).empty(); }))
      << "control clients left: " << control_clients(tmux).size();
  for (const auto& child : children)
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return !still_running(child); })) << "child " << child.pid << " outlived the host";
  // The terminals' tmux sessions are meant to outlive the host.
  EXPECT_TRUE(tmux.run({"has-session", "-t", "=t1"}));
  EXPECT_TRUE(tmux.run({"has-session", "-t", "=t2"}));
  ASSERT_EQ(gate_directories_of(tmp.path(), dead).size(), 1u) << "nothing has swept it yet";

  testkit::ProfileHost next(options(tmux.dir(), tmp.path()));
  ASSERT_TRUE(next.handshaken());
  // Its first gate makes its own gate directory, and it sweeps the dead
  // host's on the way.
  ASSERT_EQ(next.call("pty_create", tmux_terminal("t3"))["result"], json());
  EXPECT_EQ(gate_directories_of(tmp.path(), next.p.pid()).size(), 1u);
  EXPECT_TRUE(gate_directories_of(tmp.path(), dead).empty());
}

}  // namespace
