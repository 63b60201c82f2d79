// The terminal read family through the built host: listening ports of real
// terminals with real listeners, and scrollback search over tmux sessions
// on a socket directory of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_core/base64.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testkit::HostProcess;
using testkit::kLongWait;
using testkit::ProfileHost;
namespace fs = std::filesystem;

json read_error(const char* code, const char* operation, bool retryable) {
  return {{"code", code},
          {"message", "Terminal read operation failed"},
          {"retryable", retryable},
          {"details", {{"operation", operation}}}};
}

json unavailable(const char* reason) { return {{"reason", reason}, {"status", "unavailable"}}; }

json ports_of(json by_tile) { return {{"portsByTile", std::move(by_tile)}, {"status", "available"}}; }

// A host without tmux on its PATH: its terminals are raw PTYs.
testkit::HostOptions raw_options(std::map<std::string, std::string> env = {}) {
  env["PATH"] = "/nonexistent";
  auto o = testkit::host_options(std::move(env));
  o.unset_env = {"TMUX"};
  return o;
}

testkit::HostOptions tmux_options(const std::string& tmux_dir, std::map<std::string, std::string> env = {}) {
  env["TMUX_TMPDIR"] = tmux_dir;
  env["PATH"] = "/usr/bin:/bin";
  auto o = testkit::host_options(std::move(env));
  o.unset_env = {"TMUX"};
  return o;
}

json create_params(const std::string& id, bool tmux = false) {
  json p = {{"id", id}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}};
  if (tmux) p["tmuxSessionName"] = id;
  return p;
}

// The decoded output of tile `id` until `done` holds for it.
std::string output_until(HostProcess& p, const std::string& id, const std::function<bool(const std::string&)>& done) {
  std::string text;
  auto take = [&](const testkit::Frame& f) {
    if (f.json.value("streamId", "") == "pty:" + id && f.json.value("kind", "") == "pty.output")
      text += vorlith_core::base64::decode(f.json["payload"]["data"].get<std::string>()).value_or("");
  };
  for (const auto& f : p.events()) take(f);
  p.events().clear();
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto f = p.read_frame(left);
    if (!f) break;
    if (!f->is_response()) take(*f);
  }
  return text;
}

std::string output_until(HostProcess& p, const std::string& id, const std::string& needle) {
  return output_until(p, id, [&](const std::string& text) { return text.find(needle) != std::string::npos; });
}

// Types a command into the tile and returns its output up to `needle`.
std::string run_in(ProfileHost& h, const std::string& id, const std::string& command, const std::string& needle) {
  EXPECT_TRUE(h.call("pty_write", {{"id", id}, {"data", command + "\n"}})["ok"].get<bool>());
  return output_until(h.p, id, needle);
}

// The port of "listening {port}" in the text once something follows its
// digits (a line end, or the escape sequences tmux draws with).
std::optional<std::uint16_t> listening_port(const std::string& text) {
  const std::string marker = "listening ";
  auto at = text.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto digits = at + marker.size();
  auto end = text.find_first_not_of("0123456789", digits);
  if (end == std::string::npos || end == digits) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(text.substr(digits, end - digits)));
}

// Starts the listener in the tile (after `prefix`, before `suffix`) and
// returns its port.
std::uint16_t start_listener(ProfileHost& h, const std::string& id, const std::string& prefix,
                             const std::string& suffix = "") {
  const std::string command = prefix + VORLITH_PORT_LISTENER + suffix + "\n";
  EXPECT_TRUE(h.call("pty_write", {{"id", id}, {"data", command}})["ok"].get<bool>());
  auto text = output_until(h.p, id, [](const std::string& t) { return listening_port(t).has_value(); });
  auto port = listening_port(text);
  EXPECT_TRUE(port) << text;
  return port.value_or(0);
}

std::string write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
  return path.string();
}

TEST(TerminalRead, ParamsAndAnswersWithoutAWorker) {
  testkit::TempDir tmux_dir;
  // Any worker would wait at the latch: every answer here comes without one.
  ProfileHost h(tmux_options(tmux_dir.path(), {{"VORLITH_TEST_TERMINAL_READ_LATCH", "1"}}));
  ASSERT_TRUE(h.handshaken());
  const json contract = {{"code", "invalid_params"},
                         {"message", "Request parameters do not match the method contract"},
                         {"retryable", false}};
  std::vector<std::string> many(129);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "t" + std::to_string(i);
  struct Case {
    const char* name;
    const char* method;
    json params;
    json expected;  // the result, or the error when it has a code
  };
  const json search_invalid = read_error("invalid_params", "search_scrollback", false);
  const json detect_invalid = read_error("invalid_params", "detect_ports", false);
  const std::vector<Case> cases{
      {"blank query", "terminal_search_scrollback", {{"query", " \u3000 "}, {"tileIds", {"a"}}},
       {{"matches", json::array()}, {"status", "available"}}},
      {"array form", "terminal_search_scrollback", json::array({"q", json::array()}),
       unavailable("no-host-owned-tmux")},
      {"no tiles", "terminal_detect_ports", {{"tileIds", json::array()}}, unavailable("no-live-terminals")},
      {"unknown tiles", "terminal_detect_ports", {{"tileIds", {"x", "y"}}}, unavailable("no-live-terminals")},
      {"4096-byte query", "terminal_search_scrollback", {{"query", std::string(4096, 'q')}, {"tileIds", {"x"}}},
       unavailable("no-host-owned-tmux")},
      {"4097-byte query", "terminal_search_scrollback", {{"query", std::string(4097, 'q')}, {"tileIds", {"x"}}},
       search_invalid},
      {"tab in query", "terminal_search_scrollback", {{"query", "a\tb"}, {"tileIds", {"x"}}}, search_invalid},
      {"DEL in query", "terminal_search_scrollback", {{"query", "a\x7f"}, {"tileIds", {"x"}}}, search_invalid},
      {"129 tiles", "terminal_search_scrollback", {{"query", "q"}, {"tileIds", many}}, search_invalid},
      {"769-byte id", "terminal_search_scrollback", {{"query", "q"}, {"tileIds", {std::string(769, 'i')}}},
       search_invalid},
      {"empty id", "terminal_detect_ports", {{"tileIds", {""}}}, detect_invalid},
      {"duplicate id", "terminal_detect_ports", {{"tileIds", {"a", "b", "a"}}}, detect_invalid},
      {"newline in id", "terminal_detect_ports", {{"tileIds", {"a\nb"}}}, detect_invalid},
      {"129 tiles", "terminal_detect_ports", {{"tileIds", many}}, detect_invalid},
      {"768-byte id", "terminal_detect_ports", {{"tileIds", {std::string(768, 'i')}}},
       unavailable("no-live-terminals")},
      {"unknown key", "terminal_detect_ports", {{"tileIds", json::array()}, {"x", 1}}, contract},
      {"missing query", "terminal_search_scrollback", {{"tileIds", json::array()}}, contract},
      {"ids not an array", "terminal_detect_ports", {{"tileIds", "a"}}, contract},
      {"array of two for one field", "terminal_detect_ports", json::array({json::array(), 1}), contract},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.method, c.params);
    if (c.expected.contains("code"))
      EXPECT_EQ(r["error"], c.expected) << c.name;
    else
      EXPECT_EQ(r["result"], c.expected) << c.name << " " << r.dump();
  }
}

// A loaded machine can make one listing miss the two-second read deadline,
// which answers "terminal-read-unavailable"; tests that need a listing to
// succeed allow a few tries, and any other answer ends them at once.
json detect_ports_retrying_misses(ProfileHost& host, const json& params) {
  json answer;
  for (int attempt = 0; attempt < 5; ++attempt) {
    answer = host.p.call("terminal_detect_ports", params, 60'000);
    if (answer["result"] != unavailable("terminal-read-unavailable")) break;
  }
  return answer;
}

class TerminalReadPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    h.emplace(raw_options(env));
    ASSERT_TRUE(h->handshaken());
  }
  std::map<std::string, std::string> env;
  std::optional<ProfileHost> h;
};

TEST_F(TerminalReadPorts, ListenersOfATerminalsSessionOnly) {
  for (const char* id : {"t1", "t2"})
    ASSERT_TRUE(h->call("pty_create", create_params(id))["ok"].get<bool>()) << id;
  // A job of the shell stays in the terminal's session; setsid leaves it.
  auto p = start_listener(*h, "t1", "", " &");
  auto q = start_listener(*h, "t1", "/usr/bin/setsid -f ");
  ASSERT_NE(p, 0);
  ASSERT_NE(q, 0);
  ASSERT_NE(p, q);
  auto r = detect_ports_retrying_misses(*h, {{"tileIds", {"t1", "t2", "cloud-or-unknown"}}});
  EXPECT_EQ(r["result"], ports_of({{"t1", {p}}, {"t2", json::array()}})) << r.dump();
  ASSERT_TRUE(h->call("pty_kill", {{"id", "t1"}})["ok"].get<bool>());
  EXPECT_EQ(h->call("terminal_detect_ports", {{"tileIds", {"t1"}}})["result"], unavailable("no-live-terminals"));
}

// Its workers wait at the test latch until released.
class TerminalReadLatched : public TerminalReadPorts {
 protected:
  void SetUp() override {
    env["VORLITH_TEST_TERMINAL_READ_LATCH"] = "1";
    TerminalReadPorts::SetUp();
  }
};

TEST_F(TerminalReadLatched, AThirdReadIsBusy) {
  ASSERT_TRUE(h->call("pty_create", create_params("t1"))["ok"].get<bool>());
  const json params = {{"tileIds", {"t1"}}};
  auto first = h->p.send_request("terminal_detect_ports", params);
  auto second = h->p.send_request("terminal_detect_ports", params);
  EXPECT_EQ(h->call("test_latch_entered", {{"count", 2}})["result"]["entered"], true);
  auto third = h->call("terminal_detect_ports", params);
  EXPECT_EQ(third["error"], read_error("terminal_read_busy", "detect_ports", true));
  auto search = h->call("terminal_search_scrollback", {{"query", "q"}, {"tileIds", {"t1"}}});
  EXPECT_EQ(search["result"], unavailable("no-host-owned-tmux")) << "answered before admission";
  h->call("test_latch_release");
  // Held since dispatch, a worker may have little of its two seconds left:
  // it answers the ports, finds its deadline passed (unavailable), or meets
  // a probe run that fails, as one does when the new shell is still starting
  // processes of its own between the probes (the read error). The busy
  // refusal above is what this test is about; each held read is answered.
  for (const auto& id : {first, second}) {
    auto answer = h->p.response_for(id);
    ASSERT_TRUE(answer);
    const auto& result = answer->json["result"];
    const bool late = answer->json["error"] == read_error("terminal_read_error", "detect_ports", true);
    EXPECT_TRUE(result == ports_of({{"t1", json::array()}}) || result == unavailable("terminal-read-unavailable") ||
                late)
        << answer->json.dump();
  }
}

// Detaching every terminal stops the family first: a worker that is still
// waiting finds its cancel flag set and answers that the terminals could not
// be read, before the terminals go.
TEST_F(TerminalReadLatched, DetachAllCancelsRunningReads) {
  ASSERT_TRUE(h->call("pty_create", create_params("t1"))["ok"].get<bool>());
  auto id = h->p.send_request("terminal_detect_ports", {{"tileIds", {"t1"}}});
  EXPECT_EQ(h->call("test_latch_entered", {{"count", 1}})["result"]["entered"], true);
  EXPECT_EQ(h->call("pty_detach_all")["result"], json());
  auto answer = h->p.response_for(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json["result"], unavailable("terminal-read-unavailable")) << answer->json.dump();
  EXPECT_TRUE(h->p.wait_for_stderr("terminal process probe cancelled or expired"));
}

// ps copies stand in for the fixed probe, so they can hang or be changed.
class TerminalReadProbes : public TerminalReadPorts {
 protected:
  void SetUp() override {}
  void start(const std::string& ps) {
    env["VORLITH_TEST_PS_PROBE"] = ps;
    TerminalReadPorts::SetUp();
    ASSERT_TRUE(h->call("pty_create", create_params("t1"))["ok"].get<bool>());
  }
  testkit::TempDir dir;
};

TEST_F(TerminalReadProbes, ALongDeadlineStillEndsTheWorkerAtTwoSeconds) {
  start(write_file(fs::path(dir.path()) / "ps", "#!/bin/sh\nexec sleep 600\n", 0755));
  // Were the worker given the request's eleven minutes, no answer would come
  // within the minute the test waits.
  auto id = h->p.send_request("terminal_detect_ports", {{"tileIds", {"t1"}}}, 660'000);
  auto answer = h->p.response_for(id, kLongWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json["result"], unavailable("terminal-read-unavailable"));
  EXPECT_TRUE(h->p.wait_for_stderr("terminal process probe deadline exceeded"));
}

TEST_F(TerminalReadProbes, AProbeChangedAfterStartFailsTheRead) {
  const fs::path ps = fs::path(dir.path()) / "ps";
  fs::copy_file("/usr/bin/ps", ps);
  ::chmod(ps.c_str(), 0755);
  start(ps.string());
  const json params = {{"tileIds", {"t1"}}};
  // The copy works while it is unchanged. A loaded machine can make one
  // listing miss the two-second read deadline, so a few tries are allowed.
  json first = detect_ports_retrying_misses(*h, params);
  EXPECT_EQ(first["result"], ports_of({{"t1", json::array()}})) << first.dump();

  ::chmod(ps.c_str(), 0775);
  EXPECT_EQ(h->call("terminal_detect_ports", params)["error"], read_error("terminal_read_error", "detect_ports", true));
  EXPECT_TRUE(h->p.wait_for_stderr("terminal read detect_ports failed: fixed terminal probe executable is unsafe"));

  fs::copy_file("/usr/bin/ps", fs::path(dir.path()) / "ps.new");
  ::chmod((fs::path(dir.path()) / "ps.new").c_str(), 0755);
  fs::rename(fs::path(dir.path()) / "ps.new", ps);
  EXPECT_EQ(h->call("terminal_detect_ports", params)["error"], read_error("terminal_read_error", "detect_ports", true));
  EXPECT_TRUE(h->p.wait_for_stderr("fixed terminal probe executable identity changed"));
}

TEST_F(TerminalReadProbes, AnUnsafeProbeAtStartLeavesDetectionUnavailable) {
  start(write_file(fs::path(dir.path()) / "ps", "#!/bin/sh\nexit 0\n", 0775));
  EXPECT_EQ(h->call("terminal_detect_ports", {{"tileIds", {"t1"}}})["result"],
            unavailable("terminal-read-unavailable"));
}

// Tmux terminals on a private server; the files they print are the test's.
class TerminalReadTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    h.emplace(tmux_options(tmux_dir.path()));
    ASSERT_TRUE(h->handshaken());
  }
  void TearDown() override {
    h.reset();
    vorlith_platform::ProcessSpec kill{.program = "/usr/bin/tmux", .argv = {"tmux", "kill-server"}};
    kill.env = std::vector<std::string>{"TMUX_TMPDIR=" + tmux_dir.path(), "PATH=/usr/bin:/bin"};
    (void)vorlith_platform::run_process(kill, {.timeout = kLongWait});
  }
  // A tmux tile that has printed `file`; `done` is its last line.
  void tile_printing(const std::string& id, const std::string& file, const std::string& done) {
    ASSERT_TRUE(h->call("pty_create", create_params(id, true))["ok"].get<bool>()) << id;
    auto text = run_in(*h, id, "cat " + file, done);
    ASSERT_NE(text.find(done), std::string::npos) << text;
  }
  testkit::TempDir tmux_dir;
  testkit::TempDir files;
  std::optional<ProfileHost> h;
};

TEST_F(TerminalReadTmux, SearchFindsAtMostFiveLinesPerTileInOrder) {
  const fs::path dir = files.path();
  std::string first = "   NEEDLE " + std::string(240, 'x') + "\n";  // 250 characters, trimmed to 247
  for (int i = 1; i <= 9; ++i) first += "a needle " + std::to_string(i) + "\n";
  first += "end of one\n";
  const std::string exact = "needle" + std::string(194, 'y');  // 200 characters
  std::string second = "ΣΊΣΥΦΟΣ Needle\n" + exact + "\nend of two\n";
  tile_printing("s1", write_file(dir / "one.txt", first), "end of one");
  tile_printing("s2", write_file(dir / "two.txt", second), "end of two");

  auto r = h->call("terminal_search_scrollback", {{"query", " NEEDLE "}, {"tileIds", {"s2", "raw", "s1"}}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const auto& matches = r["result"]["matches"];
  std::vector<std::string> texts;
  for (const auto& m : matches) texts.push_back(m["tileId"].get<std::string>() + ":" + m["text"].get<std::string>());
  const std::vector<std::string> expected{
      "s2:ΣΊΣΥΦΟΣ Needle",
      "s2:" + exact,
      "s1:NEEDLE " + std::string(193, 'x') + "…",
      "s1:a needle 1",
      "s1:a needle 2",
      "s1:a needle 3",
      "s1:a needle 4",
  };
  EXPECT_EQ(texts, expected);
  ASSERT_EQ(matches.size(), expected.size());
  EXPECT_EQ(matches[3]["line"].get<std::uint64_t>(), matches[2]["line"].get<std::uint64_t>() + 1);
  EXPECT_EQ(matches[1]["line"].get<std::uint64_t>(), matches[0]["line"].get<std::uint64_t>() + 1);
  EXPECT_EQ(r["result"]["status"], "available");

  // Full lower-casing: a final capital sigma becomes ς, so "σίσυφος" is
  // found where a letter-by-letter mapping would give "σίσυφοσ".
  r = h->call("terminal_search_scrollback", {{"query", "σίσυφος"}, {"tileIds", {"s1", "s2"}}});
  ASSERT_EQ(r["result"]["matches"].size(), 1u) << r.dump();
  EXPECT_EQ(r["result"]["matches"][0]["text"], "ΣΊΣΥΦΟΣ Needle");

  // A session recreated under the same name by someone else is skipped.
  vorlith_platform::ProcessSpec tmux{.program = "/usr/bin/tmux"};
  tmux.env = std::vector<std::string>{"TMUX_TMPDIR=" + tmux_dir.path(), "PATH=/usr/bin:/bin", "HOME=/"};
  tmux.argv = {"tmux", "set-option", "-t", "=s1:", "@vorlith_incarnation", "00000000-0000-4000-8000-000000000000"};
  ASSERT_EQ(vorlith_platform::run_process(tmux, {.timeout = kLongWait})->status, 0);
  r = h->call("terminal_search_scrollback", {{"query", "needle"}, {"tileIds", {"s1"}}});
  EXPECT_EQ(r["result"], (json{{"matches", json::array()}, {"status", "available"}})) << r.dump();
  // ... and fails a port detection.
  r = h->call("terminal_detect_ports", {{"tileIds", {"s1"}}});
  EXPECT_EQ(r["error"], read_error("terminal_read_error", "detect_ports", true)) << r.dump();
  EXPECT_TRUE(h->p.wait_for_stderr("Host-owned tmux port roots are unavailable"));
}

TEST_F(TerminalReadTmux, AnOverlongLineFailsTheWholeSearch) {
  const fs::path dir = files.path();
  tile_printing("s1", write_file(dir / "one.txt", "needle\nend of one\n"), "end of one");
  tile_printing("s2", write_file(dir / "long.txt", std::string(16'385, 'x') + "\nend of long\n"), "end of long");
  auto r = h->call("terminal_search_scrollback", {{"query", "needle"}, {"tileIds", {"s1", "s2"}}});
  EXPECT_EQ(r["error"], read_error("terminal_read_error", "search_scrollback", true)) << r.dump();
  EXPECT_TRUE(h->p.wait_for_stderr("terminal scrollback line exceeds the safety limit"));
}

TEST_F(TerminalReadTmux, PortsOfEveryPaneOfATmuxTerminal) {
  ASSERT_TRUE(h->call("pty_create", create_params("s1", true))["ok"].get<bool>());
  auto p = start_listener(*h, "s1", "");
  ASSERT_NE(p, 0);
  // A read that outlives the family's two seconds on a loaded machine is
  // answered unavailable; the front end asks again on its next refresh.
  auto r = h->call("terminal_detect_ports", {{"tileIds", {"s1"}}});
  for (auto until = std::chrono::steady_clock::now() + kLongWait;
       r["result"] == unavailable("terminal-read-unavailable") && std::chrono::steady_clock::now() < until;)
    r = h->call("terminal_detect_ports", {{"tileIds", {"s1"}}});
  EXPECT_EQ(r["result"], ports_of({{"s1", {p}}})) << r.dump();
}

}  // namespace
