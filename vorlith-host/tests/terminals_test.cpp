// The terminal methods through the built host: real PTYs running the user's
// shell, and real tmux on a socket directory of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_methods_support.hpp"
#include "vorlith_core/base64.hpp"
#include "platform/process.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_core/hex.hpp"

namespace {

using nlohmann::json;
using host_methods_test::kContract;
using namespace std::chrono_literals;
using testkit::HostProcess;
using testkit::kLongWait;
using testkit::ProfileHost;

json invalid(const char* message) { return {{"code", "invalid_params"}, {"message", message}, {"retryable", false}}; }

json pty_error(const char* operation) {
  return {{"code", "pty_error"},
          {"message", "PTY operation failed"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

json create_params(const std::string& id, std::optional<std::string> tmux = std::nullopt) {
  json p = {{"id", id}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}};
  if (tmux) p["tmuxSessionName"] = *tmux;
  return p;
}

// A host whose PATH has no tmux (and no `which`), so its terminals are raw
// PTYs running the user's shell.
testkit::HostOptions raw_options() {
  auto o = testkit::host_options({{"PATH", "/nonexistent"}});
  o.unset_env = {"TMUX"};
  return o;
}

// A host that uses tmux on the test's own socket directory.
testkit::HostOptions tmux_options(const std::string& tmux_dir) {
  auto o = testkit::host_options({{"TMUX_TMPDIR", tmux_dir}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  o.unset_env = {"TMUX"};
  return o;
}

std::string decode_base64(const std::string& text) { return vorlith_core::base64::decode(text).value_or(""); }

struct Output {
  std::string text;
  std::vector<std::uint64_t> seqs;
};

// The decoded "pty.output" of `stream` until it holds `needle` (events kept
// aside by earlier calls first).
Output read_output_until(HostProcess& p, const std::string& stream, const std::string& needle,
                         std::chrono::milliseconds limit = kLongWait) {
  Output got;
  auto take = [&](const testkit::Frame& f) {
    if (f.json.value("streamId", "") != stream) return;
    got.seqs.push_back(f.json["seq"].get<std::uint64_t>());
    if (f.json.value("kind", "") == "pty.output") got.text += decode_base64(f.json["payload"]["data"]);
  };
  for (const auto& f : p.events()) take(f);
  p.events().clear();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.text.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto f = p.read_frame(left);
    if (!f) break;
    if (f->is_response()) continue;
    take(*f);
  }
  return got;
}

// tmux on the test's socket directory; the server is ended with the test.
using testkit::PrivateTmux;

std::string expected_token(const std::string& kind, const std::string& identity) {
  std::string input = "vorlith-terminal-generation-v1";
  input += '\0';
  input += kind;
  input += '\0';
  input += identity;
  return "tg1_" + vorlith_core::sha256_hex(input);
}

TEST(Terminals, ParamsAreCheckedWithTheirOwnMessages) {
  ProfileHost h(raw_options());
  ASSERT_TRUE(h.handshaken());
  const std::string long_id(129, 'a');
  struct Case {
    const char* name;
    const char* method;
    json params;
    json error;
  };
  json nine = json::array({"t", "/", 80, 24, nullptr, nullptr, nullptr, nullptr, nullptr});
  json extra = create_params("t");
  extra["shell"] = "/bin/sh";
  const json dimensions = invalid("PTY dimensions must be between 1 and 1000");
  json limit = invalid("PTY input exceeds the per-request limit");
  limit["details"] = {{"maximumBytes", 262144}};
  const std::vector<Case> cases = {
      {"cols 1001", "pty_create", {{"id", "t"}, {"cols", 1001}, {"rows", 24}}, dimensions},
      {"rows 0", "pty_create", {{"id", "t"}, {"cols", 80}, {"rows", 0}}, dimensions},
      {"resize 1001", "pty_resize", {{"id", "t"}, {"cols", 1001}, {"rows", 24}}, dimensions},
      {"cols 70000", "pty_create", {{"id", "t"}, {"cols", 70000}, {"rows", 24}}, kContract},
      {"cols -1", "pty_create", {{"id", "t"}, {"cols", -1}, {"rows", 24}}, kContract},
      {"nine elements", "pty_create", nine, kContract},
      // The array form takes id, cwd, cols, rows, then the optional texts.
      {"array with cols second", "pty_create",
       json::array({"t", 80, 24, "/", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), kContract},
      {"extra key", "pty_create", extra, kContract},
      {"detach_all null", "pty_detach_all", nullptr, kContract},
      {"id ..", "pty_create", create_params(".."), invalid("PTY session id is invalid")},
      {"id 129 bytes", "pty_write", {{"id", long_id}, {"data", "x"}}, invalid("PTY session id is invalid")},
      {"id with slash", "pty_kill", {{"id", "a/b"}}, invalid("PTY session id is invalid")},
      {"id with control", "pty_get_pid", {{"id", "a\tb"}}, invalid("PTY session id is invalid")},
      {"empty cwd", "pty_create", {{"id", "t"}, {"cols", 80}, {"rows", 24}, {"cwd", ""}},
       invalid("PTY working directory is empty")},
      {"both inputs", "pty_write", {{"id", "t"}, {"data", "x"}, {"dataBase64", "eA=="}},
       invalid("Provide exactly one of data or dataBase64")},
      {"no input", "pty_write", {{"id", "t"}}, invalid("Provide exactly one of data or dataBase64")},
      {"unpadded base64", "pty_write", {{"id", "t"}, {"dataBase64", "eAb"}}, invalid("PTY Base64 input is invalid")},
      {"base64 outside alphabet", "pty_write", {{"id", "t"}, {"dataBase64", "e-A="}},
       invalid("PTY Base64 input is invalid")},
      // The limit is checked before the generation.
      {"262145 bytes", "pty_write", {{"id", "t"}, {"data", std::string(262145, 'a')}, {"expectedGeneration", "x"}},
       limit},
      {"262144 bytes reach the terminal", "pty_write", {{"id", "t"}, {"data", std::string(262144, 'a')}},
       pty_error("pty_write")},
      {"write to a changed terminal", "pty_write", {{"id", "t"}, {"data", "x"}, {"expectedGeneration", "tg1_x"}},
       {{"code", "terminal_generation_changed"}, {"message", "Terminal changed before command delivery"},
        {"retryable", false}}},
      {"kill of a changed terminal", "pty_kill", {{"id", "t"}, {"expectedGeneration", "tg1_x"}},
       {{"code", "terminal_generation_changed"}, {"message", "Terminal changed before termination"},
        {"retryable", false}}},
      {"resize of no terminal", "pty_resize", {{"id", "t"}, {"cols", 80}, {"rows", 24}}, pty_error("pty_resize")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.call(c.method, c.params);
    EXPECT_EQ(r.value("ok", true), false);
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_TRUE(h.p.wait_for_stderr("pty_write failed: Session t not found"));
  // A well-formed id of no terminal has no pid and no generation.
  for (const char* method : {"pty_get_pid", "pty_get_generation", "pty_get_agent_kind"}) {
    auto r = h.call(method, {{"id", "."}});
    EXPECT_EQ(r["ok"], true) << method;
    EXPECT_TRUE(r.contains("result") && r["result"].is_null()) << method << r.dump();
  }
}

TEST(Terminals, RawTerminalRunsTheShellAndRestartsItsStreamAfterKill) {
  ProfileHost h(raw_options());
  ASSERT_TRUE(h.handshaken());
  ASSERT_EQ(h.call("pty_create", create_params("t1"))["result"], json());
  EXPECT_EQ(h.call("host_status")["result"]["routedPtySessions"], 1);
  auto pid = h.call("pty_get_pid", {{"id", "t1"}})["result"];
  ASSERT_TRUE(pid.is_number_unsigned()) << pid;
  EXPECT_EQ(h.call("pty_get_agent_kind", {{"id", "t1"}})["result"], json());

  auto token = h.call("pty_get_generation", {{"id", "t1"}})["result"];
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(token.get<std::string>().size(), 68u);
  EXPECT_EQ(token.get<std::string>().rfind("tg1_", 0), 0u);
  // Created again while it runs, with another cwd: only resized, the same
  // child goes on.
  json elsewhere = create_params("t1");
  elsewhere["cwd"] = "/tmp";
  elsewhere["cols"] = 100;
  ASSERT_EQ(h.call("pty_create", elsewhere)["result"], json());
  EXPECT_EQ(h.call("pty_get_pid", {{"id", "t1"}})["result"], pid);
  EXPECT_EQ(h.call("pty_get_generation", {{"id", "t1"}})["result"], token);

  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", "echo hi\n"}, {"expectedGeneration", token}})["ok"], true);
  auto first = read_output_until(h.p, "pty:t1", "hi");
  ASSERT_NE(first.text.find("hi"), std::string::npos) << first.text;
  ASSERT_FALSE(first.seqs.empty());
  for (std::size_t i = 0; i < first.seqs.size(); ++i) EXPECT_EQ(first.seqs[i], i + 1);

  // Base64 input is decoded before it is typed.
  // echo b64-""yes
  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"dataBase64", "ZWNobyBiNjQtIiJ5ZXMK"}})["ok"], true);
  // Only the command's output holds the word whole.
  auto more = read_output_until(h.p, "pty:t1", "b64-yes");
  ASSERT_NE(more.text.find("b64-yes"), std::string::npos) << more.text;
  EXPECT_GT(more.seqs.front(), first.seqs.back());

  EXPECT_EQ(h.call("pty_kill", {{"id", "t1"}, {"expectedGeneration", "tg1_other"}})["error"]["code"],
            "terminal_generation_changed");
  ASSERT_EQ(h.call("pty_kill", {{"id", "t1"}, {"expectedGeneration", token}})["result"], json());
  EXPECT_EQ(h.call("host_status")["result"]["routedPtySessions"], 0);
  EXPECT_EQ(h.call("pty_get_generation", {{"id", "t1"}})["result"], json());
  // Everything the killed terminal wrote came before the kill's answer.
  h.p.events().clear();

  // A new terminal behind the same id: a new child, a new token, and its
  // stream numbered from 1 again.
  ASSERT_EQ(h.call("pty_create", create_params("t1"))["result"], json());
  auto second_token = h.call("pty_get_generation", {{"id", "t1"}})["result"];
  ASSERT_TRUE(second_token.is_string());
  EXPECT_NE(second_token, token);
  EXPECT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", "x"}, {"expectedGeneration", token}})["error"]["message"],
            "Terminal changed before command delivery");
  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", "echo ag\"\"ain\n"}})["ok"], true);
  auto after_kill = read_output_until(h.p, "pty:t1", "again");
  ASSERT_FALSE(after_kill.seqs.empty());
  EXPECT_EQ(after_kill.seqs.front(), 1u);

  // Detaching keeps the numbering going.
  ASSERT_EQ(h.call("pty_detach", {{"id", "t1"}})["result"], json());
  EXPECT_EQ(h.call("host_status")["result"]["routedPtySessions"], 0);
  ASSERT_EQ(h.call("pty_create", create_params("t1"))["result"], json());
  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", "echo de\"\"tached\n"}})["ok"], true);
  auto after_detach = read_output_until(h.p, "pty:t1", "detached");
  ASSERT_FALSE(after_detach.seqs.empty());
  EXPECT_GT(after_detach.seqs.front(), after_kill.seqs.back());
}

// A program that stops reading its input cannot hold the protocol thread:
// the write gives up and the host goes on answering.
TEST(Terminals, WriteToATerminalThatReadsNothingGivesUp) {
  ProfileHost h(raw_options());
  ASSERT_TRUE(h.handshaken());
  ASSERT_EQ(h.call("pty_create", create_params("t1"))["result"], json());
  const std::string stop_reading = "/bin/stty raw -echo; echo ready; exec /bin/sleep 600\n";
  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", stop_reading}})["ok"], true);
  // Raw mode: the line ends without a carriage return.
  ASSERT_NE(read_output_until(h.p, "pty:t1", "ready\n").text.find("ready\n"), std::string::npos);
  auto r = h.p.call("pty_write", {{"id", "t1"}, {"data", std::string(262144, 'a')}}, 60'000);
  EXPECT_EQ(r["error"], pty_error("pty_write"));
  EXPECT_TRUE(h.p.wait_for_stderr("pty_write failed: Failed to write to PTY: timed out"));
  EXPECT_EQ(h.call("host_status")["ok"], true);
  EXPECT_EQ(h.call("pty_kill", {{"id", "t1"}})["result"], json());
}

TEST(Terminals, TmuxTerminalKeepsItsSessionAndTokenAcrossDetachAndRestart) {
  PrivateTmux tmux;
  std::string token;
  std::string session_id;
  {
    ProfileHost h(tmux_options(tmux.dir()));
    ASSERT_TRUE(h.handshaken());
    ASSERT_EQ(h.call("pty_create", create_params("t1", "t1"))["result"], json());
    auto incarnation = tmux.run({"display-message", "-p", "-t", "=t1:", "#{@vorlith_incarnation}"});
    ASSERT_TRUE(incarnation);
    ASSERT_EQ(incarnation->size(), 36u);
    auto got = h.call("pty_get_generation", {{"id", "t1"}})["result"];
    ASSERT_TRUE(got.is_string());
    token = got.get<std::string>();
    EXPECT_EQ(token, expected_token("tmux", *incarnation));
    session_id = tmux.run({"display-message", "-p", "-t", "=t1:", "#{session_id}"}).value_or("");
    ASSERT_FALSE(session_id.empty());

    // Typed only once the client has drawn the session and the shell has
    // replaced the gate in the pane, as a person would; tmux draws the
    // screen with cursor moves, so the output is looked for as a run of
    // text the typed line itself does not contain.
    auto drawn = read_output_until(h.p, "pty:t1", "\x1b[");
    ASSERT_FALSE(drawn.seqs.empty());
    EXPECT_EQ(drawn.seqs.front(), 1u);
    const auto shell_deadline = std::chrono::steady_clock::now() + kLongWait;
    while (tmux.run({"display-message", "-p", "-t", "=t1:", "#{pane_current_command}"}).value_or("vorlith-host") ==
               "vorlith-host" &&
           std::chrono::steady_clock::now() < shell_deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", "echo vorlith-h''i\n"}, {"expectedGeneration", token}})["ok"],
              true);
    auto out = read_output_until(h.p, "pty:t1", "vorlith-hi");
    EXPECT_NE(out.text.find("vorlith-hi"), std::string::npos) << out.text;

    // Another tmux name than the tile's is refused before anything happens.
    EXPECT_EQ(h.call("pty_create", create_params("t1", "t2"))["error"], pty_error("pty_create"));
    EXPECT_TRUE(h.p.wait_for_stderr("pty_create failed: Host terminal tmux session must equal its canonical tile id"));
    EXPECT_EQ(h.call("pty_get_generation", {{"id", "t1"}})["result"], token);
    EXPECT_TRUE(tmux.run({"has-session", "-t", "=t1"}));
    EXPECT_EQ(h.call("pty_kill", {{"id", "t1"}, {"expectedGeneration", "tg1_x"}})["error"]["message"],
              "Terminal changed before termination");

    // Detached, the tmux session runs on; creating the tile again attaches
    // to it.
    ASSERT_EQ(h.call("pty_detach", {{"id", "t1"}})["result"], json());
    EXPECT_EQ(h.call("pty_get_generation", {{"id", "t1"}})["result"], json());
    EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "=t1:", "#{session_id}"}), session_id);
    ASSERT_EQ(h.call("pty_create", create_params("t1", "t1"))["result"], json());
    EXPECT_EQ(h.call("pty_get_generation", {{"id", "t1"}})["result"], token);
    EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "=t1:", "#{session_id}"}), session_id);
    EXPECT_EQ(h.call("pty_detach_all")["result"], json());
    EXPECT_EQ(h.call("host_status")["result"]["routedPtySessions"], 0);
    EXPECT_EQ(h.call("pty_create", create_params("t1", "t1"))["result"], json());
    // A session of the tile's name that carries no incarnation is attached
    // as it is: it gets none, so the terminal has no generation.
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "t3"})) << tmux.last_error();
    ASSERT_EQ(h.call("pty_create", create_params("t3", "t3"))["result"], json());
    EXPECT_EQ(h.call("pty_get_generation", {{"id", "t3"}})["result"], json());
    EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "=t3:", "#{@vorlith_incarnation}"}), "");
    EXPECT_EQ(h.call("pty_kill", {{"id", "t3"}})["result"], json());
    // The front end goes away: the terminals are detached, tmux keeps them.
    h.p.close_stdin();
    EXPECT_EQ(h.p.wait_exit(), 0);
  }
  ASSERT_EQ(tmux.run({"display-message", "-p", "-t", "=t1:", "#{session_id}"}), session_id) << tmux.last_error();
  {
    ProfileHost h(tmux_options(tmux.dir()));
    ASSERT_TRUE(h.handshaken());
    ASSERT_EQ(h.call("pty_create", create_params("t1", "t1"))["result"], json());
    EXPECT_EQ(h.call("pty_get_generation", {{"id", "t1"}})["result"], token);
    EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "=t1:", "#{session_id}"}), session_id);
    ASSERT_EQ(h.call("pty_kill", {{"id", "t1"}, {"expectedGeneration", token}})["result"], json());
    EXPECT_FALSE(tmux.run({"has-session", "-t", "=t1"}));
  }
}

// A cloud terminal is created and then fails on its own while the cloud is
// unavailable; its credentials never reach the log.
TEST(Terminals, CloudTerminalWithoutTheCloudEndsAndKeepsItsTokenOutOfTheLog) {
  ProfileHost h(raw_options());
  ASSERT_TRUE(h.handshaken());
  const std::string secret = "vorlith-test-access-token-5e1f";
  json params = create_params("c1");
  params["runtime"] = "cloud";
  params["cloudAccessToken"] = secret;
  params["cloudBaseUrl"] = "https://127.0.0.1:9";
  params["agentType"] = "codex";
  ASSERT_EQ(h.call("pty_create", params)["result"], json());
  EXPECT_EQ(h.call("pty_get_agent_kind", {{"id", "c1"}})["result"], "codex");
  EXPECT_EQ(h.call("pty_get_pid", {{"id", "c1"}})["result"], json());
  EXPECT_TRUE(h.call("pty_get_generation", {{"id", "c1"}})["result"].is_string());
  // The task cannot reach the cloud and ends the terminal.
  auto exited = [&] {
    for (const auto& e : h.p.events())
      if (e.json.value("streamId", "") == "pty:c1" && e.json.value("kind", "") == "pty.exit") return true;
    return false;
  };
  while (!exited()) {
    auto frame = h.p.read_frame();
    ASSERT_TRUE(frame);
    if (frame->json.value("streamId", "") == "pty:c1" && frame->json.value("kind", "") == "pty.exit") break;
  }
  // The task has gone: input has nowhere to go.
  EXPECT_EQ(h.call("pty_write", {{"id", "c1"}, {"data", "ls\n"}})["error"], pty_error("pty_write"));
  EXPECT_TRUE(h.p.wait_for_stderr("pty_write failed: Cloud PTY session closed: c1"));
  EXPECT_EQ(h.call("pty_resize", {{"id", "c1"}, {"cols", 1}, {"rows", 1}})["result"], json());

  params["cwd"] = "relative/dir";
  EXPECT_EQ(h.call("pty_create", params)["error"], pty_error("pty_create"));
  EXPECT_TRUE(h.p.wait_for_stderr("pty_create failed: cwd must be an absolute workspace path"));
  EXPECT_EQ(h.call("pty_kill", {{"id", "c1"}})["result"], json());
  EXPECT_EQ(h.call("pty_get_generation", {{"id", "c1"}})["result"], json());
  EXPECT_EQ(h.p.stderr_text().find(secret), std::string::npos);
}

TEST(Terminals, DetachAllNeedsTheSessionDatabase) {
  testkit::TestProfile profile;
  std::filesystem::create_directory(profile.root + "/sessions.db");
  HostProcess p(raw_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  for (const char* method : {"pty_detach_all", "pty_cancel_all_supervised"}) {
    EXPECT_EQ(p.call(method)["error"], (json{{"code", "pty_supervision_unavailable"},
                                             {"message", "Durable terminal supervision database is unavailable"},
                                             {"retryable", true},
                                             {"details", {{"operation", method}}}}));
  }
}

TEST(Terminals, DetachAllAndCancelAllSupervisedWithTheDatabase) {
  ProfileHost h(raw_options());
  ASSERT_TRUE(h.handshaken());
  ASSERT_EQ(h.call("pty_create", create_params("t1"))["result"], json());
  ASSERT_EQ(h.call("pty_create", json::array({"t2", "/", 80, 24, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}))
                ["result"],
            json());
  EXPECT_EQ(h.call("host_status")["result"]["routedPtySessions"], 2);
  EXPECT_EQ(h.call("pty_cancel_all_supervised", json::array())["result"], json());
  // No supervised task recorded a generation, so both terminals live on.
  EXPECT_TRUE(h.call("pty_get_pid", {{"id", "t2"}})["result"].is_number());
  EXPECT_EQ(h.call("pty_detach_all")["result"], json());
  EXPECT_EQ(h.call("host_status")["result"]["routedPtySessions"], 0);
  EXPECT_EQ(h.call("pty_get_pid", {{"id", "t1"}})["result"], json());
}

// The agent in a raw terminal is found below its shell by the name of the
// program running there.
TEST(Terminals, AgentKindIsTheAgentRunningBelowTheShell) {
  testkit::TempDir bin;
  // pgrep and ps but no tmux (and no `which`): raw terminals.
  std::filesystem::create_symlink("/usr/bin/pgrep", bin.path() + "/pgrep");
  std::filesystem::create_symlink("/usr/bin/ps", bin.path() + "/ps");
  std::filesystem::create_symlink("/bin/sleep", bin.path() + "/codex");
  auto options = testkit::host_options({{"PATH", bin.path()}});
  options.unset_env = {"TMUX"};
  ProfileHost h(options);
  ASSERT_TRUE(h.handshaken());
  ASSERT_EQ(h.call("pty_create", create_params("t1"))["result"], json());
  EXPECT_EQ(h.call("pty_get_agent_kind", {{"id", "t1"}})["result"], json());
  const std::string run_agent = "echo st\"\"arted; " + bin.path() + "/codex 600\n";
  ASSERT_EQ(h.call("pty_write", {{"id", "t1"}, {"data", run_agent}})["ok"], true);
  ASSERT_NE(read_output_until(h.p, "pty:t1", "started").text.find("started"), std::string::npos);
  // The program starts just after its line is echoed; each answer is a
  // fresh look at the process tree.
  json kind;
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (kind != "codex" && std::chrono::steady_clock::now() < deadline)
    kind = h.call("pty_get_agent_kind", {{"id", "t1"}})["result"];
  EXPECT_EQ(kind, "codex");
  EXPECT_EQ(h.call("pty_kill", {{"id", "t1"}})["result"], json());
}

}  // namespace
