// The host's hold on its native execution service: started or adopted at
// the handshake, reported by host_status, stopped by prepare_shutdown,
// brought back by the recovery command, and reached by the backend
// commands that admit launches and list or answer interactions.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "backend_invoke_support.hpp"
#include "native_service_support.hpp"
#include "support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace native_test;
using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using nlohmann::json;
using testkit::HostProcess;
using testkit::ProfileHost;
namespace sdb = vorlith_persistence::session_db;

bool ready(ProfileHost& host) { return host.call("host_status")["result"]["ready"].get<bool>(); }

// The service once it answers: the handshake does not wait for it.
json owner_of(ProfileHost& host) { return wait_accepting(host.profile.root); }

// A host of its own on `root`, handshaken.
struct SecondHost {
  HostProcess p;
  json handshake;
  SecondHost(const std::string& root, testkit::HostOptions o = testkit::host_options())
      : p(std::move(o)), handshake(p.call("handshake", testkit::handshake_params(root))) {}
};

void kill_service(const json& owner) {
  const auto pid = owner["pid"].get<pid_t>();
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST(NativeExecutionHost, TheHandshakeStartsTheServiceAndHostStatusFollowsIt) {
  ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  auto owner = owner_of(host);
  ASSERT_TRUE(owner.contains("pid"));
  EXPECT_NE(owner["pid"].get<pid_t>(), host.p.pid());
  EXPECT_TRUE(alive(owner["pid"].get<pid_t>()));
  // The host's own confirmation may come a moment after the service
  // answered us.
  EXPECT_TRUE(eventually([&] { return ready(host); }));

  kill_service(owner);
  // The host learns of the exit from the kernel, not by asking per request.
  EXPECT_TRUE(eventually([&] { return !ready(host); }));

  auto resumed = invoke(host, "supervisor_resume_after_shutdown", json::object());
  EXPECT_EQ(resumed["result"], true) << resumed.dump();
  auto next = owner_of(host);
  EXPECT_NE(next["pid"], owner["pid"]);
  EXPECT_TRUE(alive(next["pid"].get<pid_t>()));
  EXPECT_TRUE(ready(host));
}

// host_status polled as a front end does from right after the handshake:
// ready only once the host has the service up, never while its start is
// still under way or has failed.
TEST(NativeExecutionHost, HostStatusIsReadyOnlyOnceTheServiceIsUp) {
  using Clock = std::chrono::steady_clock;
  // Status replies are held, so the host cannot confirm its service before
  // this long has passed since the handshake.
  constexpr auto kHeld = 1500ms;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool comes_up;
  };
  const std::vector<Case> cases{
      {"fresh", {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "status"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "1500"}}, true},
      {"cannot start", {{"VORLITH_TEST_NATIVE_EXIT_AT", "listen"}, {"VORLITH_TEST_NATIVE_RETRY_MS", "600000"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestProfile profile;
    HostProcess host(testkit::host_options(c.env));
    ServiceGuard guard{profile.root};
    const auto shaken = Clock::now();
    ASSERT_TRUE(host.call("handshake", testkit::handshake_params(profile.root)).value("ok", false));
    auto ready_now = [&] { return host.call("host_status")["result"]["ready"].get<bool>(); };
    std::size_t answers = 0;
    std::size_t after_failure = 0;
    bool seen_ready = false;
    ASSERT_TRUE(eventually([&] {
      ++answers;
      if (ready_now()) return seen_ready = true;
      if (!c.comes_up && host.stderr_text().find("Machine service initialization failed") != std::string::npos)
        return ++after_failure > 20;
      return false;
    }));
    if (!c.comes_up) {
      EXPECT_FALSE(seen_ready);
      continue;
    }
    EXPECT_GE(Clock::now() - shaken, kHeld) << "ready before the service could be confirmed";
    EXPECT_GT(answers, 1u);
    auto owner = read_owner(profile.root);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(alive((*owner)["pid"].get<pid_t>()));
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(ready_now());
  }
}

TEST(NativeExecutionHost, PrepareShutdownWaitsForTheServiceToEnd) {
  // Status replies come late, so a check of the service's exit that asks
  // it finds it still there.
  ProfileHost host(testkit::host_options(
      {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "status"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "100"}}));
  ASSERT_TRUE(host.handshaken());
  auto owner = owner_of(host);
  // The host waits a moment for a service that took its shutdown, so the
  // first answer may already be the end; until then each answer says the
  // service is still pausing, and none says prepared while it runs.
  json last = host.p.call("prepare_shutdown", json::object(), 60'000);
  EXPECT_TRUE(eventually([&] {
    if (last.value("ok", false)) return true;
    EXPECT_EQ(last["error"]["code"], "machine_shutdown_pending") << last.dump();
    EXPECT_EQ(last["error"]["message"], "Agent execution is still pausing");
    EXPECT_EQ(last["error"]["retryable"], true);
    last = host.p.call("prepare_shutdown", json::object(), 60'000);
    return false;
  }));
  EXPECT_EQ(last["result"]["prepared"], true) << last.dump();
  // It took the shutdown; its exit follows, on a busy machine a moment later.
  EXPECT_TRUE(eventually([&] { return !alive(owner["pid"].get<pid_t>()); }));
}

TEST(NativeExecutionHost, ANewHostAdoptsTheRunningServiceOfItsBuild) {
  testkit::TestProfile profile;
  json owner;
  {
    SecondHost first(profile.root);
    ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
    owner = wait_accepting(profile.root);
    first.p.kill(SIGKILL);
    ASSERT_TRUE(first.p.wait_exit());
  }
  ASSERT_TRUE(alive(owner["pid"].get<pid_t>()));
  SecondHost second(profile.root);
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  // Adopted: the machine commands reach it, and the record stays its own.
  EXPECT_EQ(second.p.call("backend_invoke", json{{"command", "machine_list_interactions"}, {"args", json::object()}})
                ["result"],
            json::array());
  EXPECT_EQ(*read_owner(profile.root), owner);
  auto status = second.p.call("host_status");
  EXPECT_EQ(status["result"]["ready"], true);
}

TEST(NativeExecutionHost, AServiceOfAnotherBuildIsStoppedAndReplaced) {
  testkit::TestProfile profile;
  // The same program with one byte more: another digest.
  const std::string copy = profile.tmp.path() + "/other-build";
  std::filesystem::copy_file(testkit::host_options().binary, copy);
  { std::ofstream(copy, std::ios::app) << '\n'; }
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto o = service_options(profile.root);
  o.binary = copy;
  HostProcess other(o);
  ServiceGuard guard{profile.root};
  auto old = wait_accepting(profile.root);
  ASSERT_TRUE(old.is_object());

  SecondHost host(profile.root);
  ASSERT_TRUE(host.handshake.value("ok", false)) << host.handshake.dump();
  EXPECT_EQ(other.wait_exit(), 0);
  auto now = wait_accepting(profile.root);
  EXPECT_NE(now["pid"], old["pid"]);
  EXPECT_NE(now["executable_sha256"], old["executable_sha256"]);
  EXPECT_TRUE(alive(now["pid"].get<pid_t>()));
}

TEST(NativeExecutionHost, ARecordWhosePidIsAnotherProcessLeadsToASpawn) {
  testkit::TestProfile profile;
  std::filesystem::create_directories(profile.root + "/native-runtime");
  // This test's own pid, under a start identity it never had.
  json stale = {{"version", 1},
                {"instance", "00000000-0000-4000-8000-000000000000"},
                {"executable_sha256", std::string(64, 'a')},
                {"pid", ::getpid()},
                {"process_start", "boot:1:2"},
                {"socket", ""}};
  SecondHost probe(profile.root);
  ASSERT_TRUE(probe.handshake.value("ok", false));
  auto real = wait_accepting(profile.root);
  stale["socket"] = real["socket"];
  probe.p.close_stdin();
  ASSERT_TRUE(probe.p.wait_exit());
  ASSERT_TRUE(eventually([&] { return !alive(real["pid"].get<pid_t>()); }));
  testkit::write_file(owner_path(profile.root), stale.dump());
  ::chmod(owner_path(profile.root).c_str(), 0600);

  SecondHost host(profile.root);
  ASSERT_TRUE(host.handshake.value("ok", false)) << host.handshake.dump();
  auto now = wait_accepting(profile.root);
  EXPECT_NE(now["pid"].get<pid_t>(), ::getpid());
  EXPECT_TRUE(alive(now["pid"].get<pid_t>()));
}

TEST(NativeExecutionHost, CallsFailWithTheirOwnTexts) {
  ProfileHost host(testkit::host_options(
      {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "interaction"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "3000"}}));
  ASSERT_TRUE(host.handshaken());
  auto held = invoke(host, "machine_list_interactions", json::object());
  EXPECT_EQ(held["error"]["message"], "native response read failed (TimedOut); inspect its receipt before retrying")
      << held.dump();

  kill_service(owner_of(host));
  auto gone = invoke(host, "machine_list_interactions", json::object());
  EXPECT_EQ(gone["error"]["message"], "native execution process exited; inspect the task journal") << gone.dump();
}

TEST(NativeExecutionHost, InteractionCommandsForwardTheirArgumentsUnchanged) {
  ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  EXPECT_EQ(invoke(host, "machine_list_interactions", json::object())["result"], json::array());
  EXPECT_EQ(invoke(host, "machine_list_interactions", json{{"workspace_id", nullptr}})["result"], json::array());
  auto unread = invoke(host, "machine_list_interactions", json{{"x", 1}});
  EXPECT_EQ(unread["error"]["message"], "Invalid interaction query") << unread.dump();
  json big = {{"workspace_id", "ws"}, {"id", "i"}, {"request_sha256", std::string(131'073, 'a')}, {"nonce", "n"}};
  auto large = invoke(host, "machine_answer_interaction", big);
  EXPECT_EQ(large["error"]["message"], "Interaction answer is too large") << large.dump().substr(0, 300);
  auto bad = invoke(host, "supervisor_start_machine_launch", json{{"lease_owner", "x"}});
  EXPECT_EQ(bad["error"]["message"], "invalid backend arguments: missing field `job_id`") << bad.dump();
}

TEST(NativeExecutionHost, ACorruptOwnerRecordIsSetAsideAndTheProfileServes) {
  for (const std::string& bytes : {std::string(), std::string("{\"version\":1,\"inst"), std::string("not json")}) {
    SCOPED_TRACE(bytes);
    testkit::TestProfile profile;
    std::filesystem::create_directories(profile.root + "/native-runtime");
    testkit::write_file(owner_path(profile.root), bytes);
    ::chmod(owner_path(profile.root).c_str(), 0600);
    SecondHost host(profile.root);
    ASSERT_TRUE(host.handshake.value("ok", false)) << host.handshake.dump();
    EXPECT_EQ(host.p.call("backend_invoke", json{{"command", "machine_list_interactions"}, {"args", json::object()}})
                  ["result"],
              json::array());
    auto owner = wait_accepting(profile.root);
    EXPECT_TRUE(alive(owner["pid"].get<pid_t>()));
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(profile.root + "/native-runtime"))
      kept = kept || entry.path().filename().string().starts_with("owner.json.corrupt.");
    EXPECT_TRUE(kept) << "the record was not set aside";
    EXPECT_TRUE(host.p.wait_for_stderr("native owner record set aside: "));
  }
}

// What another process (or a crash) may leave in the way of the service:
// each is set aside or repaired, and the next host's service serves.
TEST(NativeExecutionHost, WhatIsPlantedInTheServicesWayIsSetAsideOrRepaired) {
  struct Case {
    std::string name;
    std::function<void(const std::string& owner, const std::string& socket)> plant;
    // The entry a set-aside leaves "<name>.corrupt.<hex>" of, if any.
    std::string aside_of;
  };
  const std::vector<Case> cases{
      {"owner record a link",
       [](const std::string& owner, const std::string&) {
         std::filesystem::remove(owner);
         std::filesystem::create_symlink("/etc/hostname", owner);
       },
       "owner.json"},
      {"owner record a FIFO",
       [](const std::string& owner, const std::string&) {
         std::filesystem::remove(owner);
         ASSERT_EQ(::mkfifo(owner.c_str(), 0600), 0);
       },
       "owner.json"},
      {"owner record a directory",
       [](const std::string& owner, const std::string&) {
         std::filesystem::remove(owner);
         std::filesystem::create_directory(owner);
       },
       "owner.json"},
      {"a file at the socket path",
       [](const std::string&, const std::string& socket) { testkit::write_file(socket, "x"); }, "service.sock"},
      {"a loose socket directory",
       [](const std::string&, const std::string& socket) {
         ASSERT_EQ(::chmod(std::filesystem::path(socket).parent_path().c_str(), 0755), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestProfile profile;
    ServiceGuard guard{profile.root};
    std::string socket;
    {
      SecondHost first(profile.root);
      ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
      auto owner = wait_accepting(profile.root);
      socket = owner["socket"];
      first.p.close_stdin();
      ASSERT_EQ(first.p.wait_exit(), 0);
      ASSERT_TRUE(eventually([&] { return !alive(owner["pid"].get<pid_t>()); }));
    }
    c.plant(owner_path(profile.root), socket);

    SecondHost next(profile.root);
    ASSERT_TRUE(next.handshake.value("ok", false)) << next.handshake.dump();
    EXPECT_TRUE(eventually([&] { return next.p.call("host_status")["result"]["ready"] == true; }))
        << next.p.stderr_text();
    auto owner = wait_accepting(profile.root);
    EXPECT_TRUE(alive(owner["pid"].get<pid_t>()));
    EXPECT_EQ(next.p.call("backend_invoke", json{{"command", "machine_list_interactions"}, {"args", json::object()}})
                  ["result"],
              json::array());
    const auto directory = std::filesystem::path(socket).parent_path();
    struct stat st {};
    ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (c.aside_of.empty()) continue;
    const auto where = c.aside_of == "owner.json" ? std::filesystem::path(owner_path(profile.root)).parent_path() : directory;
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(where))
      kept = kept || entry.path().filename().string().starts_with(c.aside_of + ".corrupt.");
    EXPECT_TRUE(kept) << "nothing was set aside in " << where;
  }
}

TEST(NativeExecutionHost, ARequestTheServiceHadNoRoomForIsToldApartFromOneItMayHaveRead) {
  ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  auto owner = owner_of(host);
  const std::string socket = owner["socket"];
  // Eight silent connections take every place; the host's comes ninth. A
  // place freed meanwhile (a silent connection times out) lets the command
  // through: it is tried again then.
  json answer;
  ASSERT_TRUE(eventually([&] {
    std::vector<UniqueFd> silent;
    for (int k = 0; k < 8; ++k) silent.push_back(connect_to(socket));
    answer = invoke(host, "machine_list_interactions", json::object());
    // A success carries a null error.
    if (answer.value("ok", false)) return false;
    EXPECT_TRUE(answer["error"].is_object()) << answer.dump();
    if (!answer["error"].is_object()) return true;
    EXPECT_EQ(answer["error"].value("message", "").find("inspect its receipt"), std::string::npos) << answer.dump();
    return true;
  }));
  EXPECT_EQ(answer["error"]["message"],
            "native execution service did not read the request; it is busy or stopping, retry later")
      << answer.dump();
}

TEST(NativeExecutionHost, AHostExitDoesNotWaitLongForAHungService) {
  // The service holds its answer to the shutdown far longer than any host
  // may take to leave.
  testkit::TestProfile profile;
  auto options = testkit::host_options(
      {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "shutdown"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "120000"}});
  HostProcess host(options);
  ServiceGuard guard{profile.root};
  ASSERT_TRUE(host.call("handshake", testkit::handshake_params(profile.root)).value("ok", false));
  auto owner = wait_accepting(profile.root);
  const auto closed = std::chrono::steady_clock::now();
  host.close_stdin();
  ASSERT_TRUE(host.wait_exit());
  // Well short of the service's hold and of the old 22-second wait.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 15s);
  EXPECT_TRUE(alive(owner["pid"].get<pid_t>())) << "the service is left to itself, never killed";
}

TEST(NativeExecutionHost, ANormalHostExitStopsTheServiceAndSaysSoAsNormal) {
  testkit::TestProfile profile;
  HostProcess host(testkit::host_options());
  ASSERT_TRUE(host.call("handshake", testkit::handshake_params(profile.root)).value("ok", false));
  auto owner = wait_accepting(profile.root);
  host.close_stdin();
  ASSERT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(eventually([&] { return !alive(owner["pid"].get<pid_t>()); }));
  const std::string err = host.stderr_text();
  EXPECT_EQ(err.find("[WARN] native execution shutdown pending"), std::string::npos) << err;
  EXPECT_EQ(err.find("ConnectionReset"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(owner["socket"].get<std::string>()));
}

TEST(NativeExecutionHost, WithoutAServiceTheCommandsSaySo) {
  // No session database: the handshake starts no service.
  testkit::TestProfile profile;
  std::filesystem::create_directories(profile.root + "/sessions.db");
  SecondHost host(profile.root);
  ASSERT_TRUE(host.handshake.value("ok", false)) << host.handshake.dump();
  EXPECT_FALSE(read_owner(profile.root));
  auto call = [&](std::string_view command, const json& args) {
    return host.p.call("backend_invoke", json{{"command", command}, {"args", args}});
  };
  EXPECT_EQ(call("supervisor_start_machine_launch", json::object())["error"]["message"],
            "invalid backend arguments: missing field `job_id`");
  for (auto command : {"supervisor_start_machine_launch", "machine_list_interactions", "machine_answer_interaction"})
    EXPECT_EQ(call(command, json{{"job_id", "j"}, {"lease_owner", "o"}})["error"]["message"],
              "Machine execution service is unavailable")
        << command;
  auto resume = call("supervisor_resume_after_shutdown", json::object());
  EXPECT_EQ(resume["error"]["code"], "profile_unavailable");
  EXPECT_EQ(resume["error"]["message"], "Agent execution service is unavailable");
  EXPECT_EQ(host.p.call("host_status")["result"]["ready"], true);
}

// ---- the scripted fake app-server, found as `codex` on the service's
// search path

constexpr std::string_view kApproval = "item/commandExecution/requestApproval";

json rule(std::string method, json reply, json then = json::array()) {
  return {{"on", std::move(method)}, {"reply", std::move(reply)}, {"then", std::move(then)}};
}
json agent_item(std::string id, std::string text) {
  return {{"type", "agentMessage"}, {"id", std::move(id)}, {"text", std::move(text)}};
}
json turn_of(std::string id, std::string status, json items = json::array()) {
  return {{"id", std::move(id)}, {"status", std::move(status)}, {"items", std::move(items)}};
}
json turn_completed(const std::string& thread_id, const std::string& turn_id) {
  return {{"send",
           {{"method", "turn/completed"},
            {"params", {{"threadId", thread_id}, {"turn", turn_of(turn_id, "completed")}}}}}};
}

// The fake on the search path, its script, transcript and start record in
// a folder of the test's own, and the project the fork works in.
struct FakeCodex {
  vorlith_testkit::TempDir dir{"vorlith-codex-path"};
  vorlith_testkit::TempDir project_dir{"vorlith-project"};
  std::string project = std::filesystem::canonical(project_dir.path()).string();
  std::string bin = (dir.path() / "bin").string();
  std::string script = (dir.path() / "script.json").string();
  std::string transcript = (dir.path() / "transcript.jsonl").string();
  std::string starts = (dir.path() / "starts.jsonl").string();

  FakeCodex() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(vorlith_testkit::FakeAppServer::binary(), bin + "/codex");
  }
  // A server outliving every service that knew it ends with the test, and
  // the private directory of one whose end nobody journalled goes with it.
  ~FakeCodex() {
    const std::regex ours("/tmp/mhc-" + std::to_string(::geteuid()) + "-[0-9a-f]{32}");
    for (const auto& start : started()) {
      const auto pid = start["pid"].get<pid_t>();
      const std::string command = vorlith_testkit::read_proc(pid, "cmdline").value_or("");
      if (alive(pid) && command.find("app-server") != std::string::npos) ::kill(pid, SIGKILL);
      if (!eventually([&] { return !alive(pid); })) continue;
      const std::string listen = start["argv"].back().get<std::string>();
      if (!listen.starts_with("unix://")) continue;
      const std::string parent = std::filesystem::path(listen.substr(7)).parent_path().string();
      std::error_code ignored;
      if (std::regex_match(parent, ours)) std::filesystem::remove_all(parent, ignored);
    }
  }

  // The acknowledgement of thread/start (and thread/resume) of `thread_id`
  // in the project.
  json thread_ack(const std::string& thread_id = "th-1") const {
    json sandbox = {{"type", "workspaceWrite"},
                    {"networkAccess", false},
                    {"excludeSlashTmp", true},
                    {"excludeTmpdirEnvVar", true},
                    {"writableRoots", {project, "{{scratch}}"}}};
    return {{"thread", {{"id", thread_id}, {"cwd", project}, {"turns", json::array()}}},
            {"model", "m"},
            {"modelProvider", "p"},
            {"approvalPolicy", "on-request"},
            {"sandbox", sandbox},
            {"activePermissionProfile", {{"id", "vorlith-branch"}}}};
  }

  // Answers thread/start for "th-1" in the project and turn/start with
  // "tu-1" running, then does `after_turn`; the model holds the thread
  // with `turn`.
  void serve(json after_turn, json turn, json rules = json::array()) {
    rules.push_back(rule("thread/start", {{"result", thread_ack()}}));
    rules.push_back(rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}}, std::move(after_turn)));
    rules.push_back(
        {{"model",
          {{"threads", json::array({{{"id", "th-1"}, {"cwd", project}, {"turns", json::array({std::move(turn)})}}})}}}});
    std::ofstream(script) << rules.dump();
  }

  // A host whose services find the fake, with `more` in its environment.
  testkit::HostOptions options(std::map<std::string, std::string> more = {}) const {
    more.insert({{"PATH", bin + ":/usr/bin:/bin"},
                 {"VORLITH_FAKE_APP_SERVER_SCRIPT", script},
                 {"VORLITH_FAKE_APP_SERVER_TRANSCRIPT", transcript},
                 {"VORLITH_FAKE_APP_SERVER_START_RECORD", starts}});
    return testkit::host_options(std::move(more));
  }

  static std::vector<json> lines(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
  }
  // Every text the fake received, parsed.
  std::vector<json> received() const {
    std::vector<json> out;
    for (const auto& line : lines(transcript))
      if (line.contains("text")) out.push_back(json::parse(line["text"].get<std::string>(), nullptr, false));
    return out;
  }
  // The params of every request of `method`.
  std::vector<json> sent(std::string_view method) const {
    std::vector<json> out;
    for (const auto& text : received())
      if (text.is_object() && text.value("method", "") == method && text.contains("id")) out.push_back(text["params"]);
    return out;
  }
  // How each fake process started: {"pid", "argv", ...}.
  std::vector<json> started() const {
    std::vector<json> out;
    for (const auto& line : lines(starts))
      if (line.contains("argv")) out.push_back(line);
    return out;
  }
};

// A fake that never makes its socket: the launch waits for it.
void serve_silent(FakeCodex& codex) { std::ofstream(codex.script) << json::array({{{"start", "silent"}}}).dump(); }

// The pid of the one fake started, once it has started.
pid_t started_pid(const FakeCodex& codex) {
  std::vector<json> started;
  EXPECT_TRUE(eventually([&] { return !(started = codex.started()).empty(); })) << "no app-server started";
  return started.empty() ? 0 : started[0]["pid"].get<pid_t>();
}

// ---- launches

constexpr std::string_view kClaimant = "claim-1";

// A codex launch job of run "r", leased to kClaimant, as a claim leaves it,
// its fork working in `cwd`.
void lease_launch(const std::string& root, const std::string& cwd = "/wt/f0") {
  auto db = sdb::SessionDb::open(root + "/sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  supervisor_test::exec(*db, supervisor_test::kParentSeed);
  auto created =
      vorlith_supervisor::create_supervised_run(*db, supervisor_test::supervised_run_request("r", 1), 1000);
  ASSERT_TRUE(created) << created.error().display();
  supervisor_test::run_bound(*db,
                             "UPDATE ensemble_forks SET cwd=?2,source_cwd='/src',base_oid=?1,"
                             "git_common_dir='/src/.git',worktree_materialized_at=1500,status='running' "
                             "WHERE dispatch_id='d0'",
                             std::string_view("0123456789abcdef0123456789abcdef01234567"), cwd);
  auto payload = supervisor_test::rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'");
  ASSERT_EQ(payload.size(), 1u);
  auto launch = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(payload[0]);
  ASSERT_TRUE(launch);
  launch->cwd = cwd;
  supervisor_test::run_bound(*db,
                             "UPDATE supervisor_jobs SET payload_json=?1,status='leased',lease_owner=?2,"
                             "lease_until=?3,dispatch_started_at=NULL,attempts=1 WHERE id='job-d0'",
                             vorlith_supervisor::encode_launch_branch_payload(*launch), kClaimant,
                             sdb::unix_time_ms() + 600'000);
}

std::vector<std::string> db_rows(const std::string& root, const std::string& sql) {
  auto db = sdb::SessionDb::open(root + "/sessions.db");
  EXPECT_TRUE(db);
  return supervisor_test::rows(*db, sql);
}

json launch_args() { return {{"job_id", "job-d0"}, {"lease_owner", kClaimant}}; }

TEST(NativeExecutionHost, ALeasedLaunchIsAdmittedOnce) {
  ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  lease_launch(host.profile.root);
  auto first = invoke(host, "supervisor_start_machine_launch", launch_args());
  EXPECT_EQ(first["result"], (json{{"dispatch_id", "d0"}, {"phase", "preparing"}})) << first.dump();
  // The same attempt, as its dispatch has left it by now (no app-server
  // can start here).
  auto again = invoke(host, "supervisor_start_machine_launch", launch_args());
  EXPECT_EQ(again["result"]["dispatch_id"], "d0") << again.dump();
  EXPECT_EQ(db_rows(host.profile.root, "SELECT count(*) FROM machine_attempts"), std::vector<std::string>{"1"});
}

// The service admitted the launch but its reply missed the exchange's 2 s
// (a loaded machine): the answer is the journal's receipt, not a timeout.
TEST(NativeExecutionHost, ALaunchWhoseReplyMissedTheExchangeIsAnsweredFromTheJournal) {
  ProfileHost host(testkit::host_options(
      {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "launch"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "2500"}}));
  ASSERT_TRUE(host.handshaken());
  ASSERT_TRUE(owner_of(host).is_object());
  lease_launch(host.profile.root);
  auto answer = invoke(host, "supervisor_start_machine_launch", launch_args());
  EXPECT_EQ(answer["result"]["dispatch_id"], "d0") << answer.dump();
  EXPECT_TRUE(answer["result"]["phase"].is_string()) << answer.dump();
  EXPECT_EQ(db_rows(host.profile.root, "SELECT count(*) FROM machine_attempts"), std::vector<std::string>{"1"});
}

TEST(NativeExecutionHost, ALaunchPastItsDeadlineIsAnsweredOnceTheExchangeEnds) {
  ProfileHost host(testkit::host_options(
      {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "launch"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "1500"}}));
  ASSERT_TRUE(host.handshaken());
  // Up before the short deadline starts to count.
  ASSERT_TRUE(owner_of(host).is_object());
  lease_launch(host.profile.root);
  const auto sent = std::chrono::steady_clock::now();
  auto id = send_invoke(host, "supervisor_start_machine_launch", launch_args(), 500);
  auto answer = host.p.response_for(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json["error"]["message"], "backend operation deadline exceeded") << answer->json.dump();
  // Not before the held reply came back.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1400ms);
  // The worker's place is free again: the next command runs.
  EXPECT_EQ(invoke(host, "machine_list_interactions", json::object())["result"], json::array());
  EXPECT_EQ(db_rows(host.profile.root, "SELECT count(*) FROM machine_attempts"), std::vector<std::string>{"1"});
}

}  // namespace

namespace {

// ---- crashes: nothing lost, nothing run twice

TEST(NativeExecutionCrash, AHostKilledWhileItsLaunchReplyIsHeldLeavesOneAttempt) {
  testkit::TestProfile profile;
  auto held = testkit::host_options(
      {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "launch"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "1500"}});
  json owner;
  {
    SecondHost first(profile.root, held);
    ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
    owner = wait_accepting(profile.root);
    lease_launch(profile.root);
    first.p.send_request("backend_invoke", json{{"command", "supervisor_start_machine_launch"}, {"args", launch_args()}});
    ASSERT_TRUE(eventually([&] {
      return db_rows(profile.root, "SELECT count(*) FROM machine_attempts") == std::vector<std::string>{"1"};
    }));
    first.p.kill(SIGKILL);
    ASSERT_TRUE(first.p.wait_exit());
  }
  ASSERT_TRUE(alive(owner["pid"].get<pid_t>()));
  SecondHost second(profile.root);
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  auto again = second.p.call("backend_invoke",
                             json{{"command", "supervisor_start_machine_launch"}, {"args", launch_args()}});
  // The resend is answered with the one attempt as its dispatch has left
  // it by now (no app-server can start here, so not 'preparing' for long).
  EXPECT_EQ(again["result"]["dispatch_id"], "d0") << again.dump();
  EXPECT_EQ(*read_owner(profile.root), owner);
  EXPECT_EQ(db_rows(profile.root, "SELECT count(*) FROM machine_attempts"), std::vector<std::string>{"1"});
  EXPECT_EQ(db_rows(profile.root, "SELECT count(*) FROM supervisor_events WHERE kind='machine_launch_admitted'"),
            std::vector<std::string>{"1"});
}

TEST(NativeExecutionCrash, AServiceWhoseHostDiedBeforeConfirmingItIsAdoptedNext) {
  testkit::TestProfile profile;
  // The confirmation's status reply is held, so the host is killed while
  // it waits for it.
  auto held = testkit::host_options(
      {{"VORLITH_TEST_NATIVE_HOLD_OPERATION", "status"}, {"VORLITH_TEST_NATIVE_HOLD_MS", "1500"}});
  json owner;
  {
    HostProcess first(held);
    first.send_request("handshake", testkit::handshake_params(profile.root));
    ASSERT_TRUE(eventually([&] {
      auto read = read_owner(profile.root);
      return read && alive((*read)["pid"].get<pid_t>());
    }));
    owner = *read_owner(profile.root);
    first.kill(SIGKILL);
    ASSERT_TRUE(first.wait_exit());
  }
  SecondHost second(profile.root);
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  EXPECT_EQ(wait_accepting(profile.root), owner);
  EXPECT_TRUE(alive(owner["pid"].get<pid_t>()));
}

TEST(NativeExecutionCrash, AServiceEndingAtAStartSeamLeavesTheProfileUsableAndTheNextStartServes) {
  for (std::string seam : {"listen", "owner"}) {
    SCOPED_TRACE(seam);
    testkit::TestProfile profile;
    {
      SecondHost failing(profile.root, testkit::host_options({{"VORLITH_TEST_NATIVE_EXIT_AT", seam},
                                                              {"VORLITH_TEST_NATIVE_RETRY_MS", "600000"}}));
      ASSERT_TRUE(failing.handshake.value("ok", false)) << failing.handshake.dump();
      EXPECT_TRUE(failing.p.wait_for_stderr(
          "Machine service initialization failed: native execution process exited during startup"));
      auto refused = failing.p.call("backend_invoke",
                                    json{{"command", "machine_list_interactions"}, {"args", json::object()}});
      EXPECT_EQ(refused["error"]["message"],
                "Machine execution service is unavailable: native execution process exited during startup")
          << refused.dump();
      EXPECT_EQ(failing.p.call("host_status")["result"]["ready"], false);
      // The rest of the profile serves as ever.
      EXPECT_TRUE(failing.p.call("cli_discovery_enabled").value("ok", false));
    }
    SecondHost next(profile.root);
    ASSERT_TRUE(next.handshake.value("ok", false)) << next.handshake.dump();
    auto owner = wait_accepting(profile.root);
    EXPECT_TRUE(alive(owner["pid"].get<pid_t>()));
  }
}

// The exit status of a service ended at one of the machine runtime's crash
// seams (VORLITH_TEST_MACHINE_EXIT_AT).
constexpr int kMachineSeamExit = 86;

json launch_command() { return {{"command", "supervisor_start_machine_launch"}, {"args", launch_args()}}; }

// The generation and phase of d0's attempt.
std::string attempt_of(const std::string& root) {
  auto found = db_rows(root, "SELECT host_generation||' '||phase FROM machine_attempts WHERE dispatch_id='d0'");
  return found.empty() ? "absent" : found[0];
}

// "<previous generation> <previous phase>" of each machine_recovery_required,
// in order.
std::vector<std::string> recoveries(const std::string& root) {
  return db_rows(root,
                 "SELECT json_extract(payload_json,'$.details.previous_host_generation')||' '||"
                 "json_extract(payload_json,'$.details.previous_phase') FROM supervisor_events WHERE "
                 "kind='machine_recovery_required' ORDER BY seq");
}

TEST(NativeExecutionCrash, AServiceEndingAfterItsTakeoverLeavesTheAttemptsToTheNextStart) {
  testkit::TestProfile profile;
  // An attempt its service admitted and never finished: service and host
  // are killed.
  // Its app-server never listens, so the dispatch is still preparing when
  // the service dies; the server dies with it.
  {
    FakeCodex codex;
    serve_silent(codex);
    SecondHost first(profile.root, codex.options());
    ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
    lease_launch(profile.root, codex.project);
    auto admitted = first.p.call("backend_invoke", launch_command());
    ASSERT_EQ(admitted["result"], (json{{"dispatch_id", "d0"}, {"phase", "preparing"}})) << admitted.dump();
    const pid_t server = started_pid(codex);
    kill_service(wait_accepting(profile.root));
    if (server > 0) ::kill(server, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(server); }));
    first.p.kill(SIGKILL);
    ASSERT_TRUE(first.p.wait_exit());
  }
  const std::string admitted = attempt_of(profile.root);
  ASSERT_TRUE(admitted.ends_with(" preparing")) << admitted;
  const std::string g0 = admitted.substr(0, admitted.find(' '));

  // The next service commits its takeover and ends before its actor runs.
  {
    SecondHost failing(profile.root, testkit::host_options({{"VORLITH_TEST_MACHINE_EXIT_AT", "service.after_takeover"},
                                                            {"VORLITH_TEST_NATIVE_RETRY_MS", "600000"}}));
    EXPECT_TRUE(failing.handshake.value("ok", false)) << failing.handshake.dump();
    EXPECT_TRUE(failing.p.wait_for_stderr(
        "Machine service initialization failed: native execution process exited during startup"));
  }
  const std::string taken = attempt_of(profile.root);
  ASSERT_TRUE(taken.ends_with(" uncertain")) << taken;
  const std::string g1 = taken.substr(0, taken.find(' '));
  EXPECT_NE(g1, g0);
  EXPECT_EQ(recoveries(profile.root), std::vector<std::string>{g0 + " preparing"});

  // The start after it takes the same attempt over again, serves, and
  // closes the attempt, which never sent a turn, before its start.
  SecondHost next(profile.root);
  ASSERT_TRUE(next.handshake.value("ok", false)) << next.handshake.dump();
  std::string again;
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    again = attempt_of(profile.root);
    return again.ends_with(" paused_before_start");
  })) << again;
  const std::string g2 = again.substr(0, again.find(' '));
  EXPECT_NE(g2, g1);
  EXPECT_NE(g2, g0);
  EXPECT_EQ(recoveries(profile.root), (std::vector<std::string>{g0 + " preparing", g1 + " uncertain"}));
  // The host marks its service up once its own start of it completes,
  // which may come after the service has closed the attempt.
  EXPECT_TRUE(vorlith_testkit::wait_until([&] { return next.p.call("host_status")["result"]["ready"] == true; }));
}

TEST(NativeExecutionCrash, AServiceEndingInsideAnAdmissionAdmitsNothingAndTheResendAdmitsOnce) {
  testkit::TestProfile profile;
  // A service that ends inside its first admission, before the commit,
  // adopted by the host.
  HostProcess service(service_options(profile.root, {{"VORLITH_TEST_MACHINE_EXIT_AT", "admission.after_insert"}}));
  auto owner = wait_accepting(profile.root);
  ASSERT_TRUE(owner.is_object());
  SecondHost host(profile.root);
  ASSERT_TRUE(host.handshake.value("ok", false)) << host.handshake.dump();
  ASSERT_EQ(*read_owner(profile.root), owner);
  lease_launch(profile.root);

  auto lost = host.p.call("backend_invoke", launch_command());
  EXPECT_EQ(lost["error"]["message"], "native response closed; inspect its receipt before retrying") << lost.dump();
  EXPECT_EQ(service.wait_exit(), kMachineSeamExit);
  // Nothing of the admission stayed: no attempt, no event, the claim's lease.
  EXPECT_EQ(attempt_of(profile.root), "absent");
  EXPECT_EQ(db_rows(profile.root, "SELECT count(*) FROM supervisor_events WHERE kind='machine_launch_admitted'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(db_rows(profile.root, "SELECT status||' '||lease_owner FROM supervisor_jobs WHERE id='job-d0'"),
            std::vector<std::string>{"leased " + std::string(kClaimant)});

  auto resumed =
      host.p.call("backend_invoke", json{{"command", "supervisor_resume_after_shutdown"}, {"args", json::object()}});
  EXPECT_EQ(resumed["result"], true) << resumed.dump();
  auto next = wait_accepting(profile.root);
  EXPECT_NE(next["pid"], owner["pid"]);
  EXPECT_TRUE(alive(next["pid"].get<pid_t>()));

  // The resend is admitted once, and again answers the same attempt.
  auto admitted = host.p.call("backend_invoke", launch_command());
  EXPECT_EQ(admitted["result"], (json{{"dispatch_id", "d0"}, {"phase", "preparing"}})) << admitted.dump();
  // The repeat answers the same attempt as its dispatch has left it by
  // now (no app-server can start here).
  auto repeated = host.p.call("backend_invoke", launch_command());
  EXPECT_EQ(repeated["result"]["dispatch_id"], "d0") << repeated.dump();
  EXPECT_EQ(db_rows(profile.root, "SELECT count(*) FROM machine_attempts"), std::vector<std::string>{"1"});
  EXPECT_EQ(db_rows(profile.root, "SELECT count(*) FROM supervisor_events WHERE kind='machine_launch_admitted'"),
            std::vector<std::string>{"1"});
}

}  // namespace

namespace {

// ---- dispatches: the service drives a launch on the app-server it finds
// as `codex` on its search path (the scripted fake; see above).

// phase|turn_status|processes_stopped of d0.
std::string attempt_state(const std::string& root) {
  auto found = db_rows(root,
                       "SELECT phase||'|'||COALESCE(turn_status,'-')||'|'||processes_stopped FROM machine_attempts "
                       "WHERE dispatch_id='d0'");
  return found.empty() ? std::string("none") : found[0];
}

// A launch through `host` on `root`, once its turn runs on the fake; the
// owner record of the service that runs it.
json launch_until_running(SecondHost& host, const std::string& root, const FakeCodex& codex) {
  json owner = wait_accepting(root);
  lease_launch(root, codex.project);
  EXPECT_TRUE(host.p.call("backend_invoke", launch_command()).contains("result"));
  EXPECT_TRUE(eventually([&] { return attempt_state(root) == "running|-|0"; })) << attempt_state(root);
  return owner;
}

TEST(NativeDispatchHost, ALaunchRunsItsFirstTurnToTheEndAndRetiresItsServer) {
  FakeCodex codex;
  codex.serve(json::array({turn_completed("th-1", "tu-1")}),
              turn_of("tu-1", "completed", json::array({agent_item("a1", "done")})));
  ProfileHost host(codex.options());
  ServiceGuard guard{host.profile.root};
  ASSERT_TRUE(host.handshaken());
  lease_launch(host.profile.root, codex.project);
  auto admitted = invoke(host, "supervisor_start_machine_launch", launch_args());
  EXPECT_EQ(admitted["result"], (json{{"dispatch_id", "d0"}, {"phase", "preparing"}})) << admitted.dump();

  ASSERT_TRUE(eventually([&] { return attempt_state(host.profile.root) == "terminal|completed|1"; }))
      << attempt_state(host.profile.root);
  // The idle server is shut down and its private directory removed.
  auto started = codex.started();
  ASSERT_EQ(started.size(), 1u);
  const auto pid = started[0]["pid"].get<pid_t>();
  const std::string listen = started[0]["argv"][3].get<std::string>();
  const auto directory = std::filesystem::path(listen.substr(std::string_view("unix://").size())).parent_path();
  EXPECT_TRUE(eventually([&] { return !alive(pid) && !std::filesystem::exists(directory); })) << directory;

  const auto received = codex.received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const json& t) { return t.is_object() && t.value("method", "") == "initialize"; }),
            1);
  auto threads = codex.sent("thread/start");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["ephemeral"], false);
  auto turns = codex.sent("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  const auto attempt =
      db_rows(host.profile.root,
              "SELECT client_message_id||'|'||json_extract(payload_json,'$.prompt') FROM machine_attempts").at(0);
  const auto bar = attempt.find('|');
  EXPECT_EQ(turns[0]["clientUserMessageId"], attempt.substr(0, bar));
  EXPECT_NE(turns[0]["input"].dump().find(json(attempt.substr(bar + 1)).dump()), std::string::npos);

  const std::vector<std::string> order = {
      "machine_launch_admitted", "machine_connection_opened",    "machine_socket_bound",
      "machine_thread_bound",    "machine_turn_dispatch_started", "machine_turn_acknowledged",
      "machine_processes_stopped", "machine_turn_finished"};
  auto kinds = db_rows(host.profile.root,
                       "SELECT kind FROM supervisor_events WHERE kind LIKE 'machine_%' AND "
                       "json_extract(payload_json,'$.dispatch_id')='d0' ORDER BY rowid");
  std::vector<std::string> expected_seen;
  for (const auto& kind : kinds)
    if (std::find(order.begin(), order.end(), kind) != order.end()) expected_seen.push_back(kind);
  EXPECT_EQ(expected_seen, order) << testing::PrintToString(kinds);

  EXPECT_EQ(db_rows(host.profile.root, "SELECT status FROM ensemble_forks WHERE dispatch_id='d0'"),
            std::vector<std::string>{"validating"});
  EXPECT_EQ(db_rows(host.profile.root, "SELECT count(*) FROM supervisor_jobs WHERE id='validate-d0'"),
            std::vector<std::string>{"1"});
}

// The frames follow the real server's order around a command approval: the
// command item starts, the approval is asked, the answer resolves it, the
// command completes and then the turn, whose saved copy holds the command.
// A saved turn still in progress after its completion was announced is no
// server's: the stop would interrupt it and be told a second ending.
TEST(NativeDispatchHost, AnApprovalIsListedItsAnswerReachesTheServerExactlyAndTheTurnEnds) {
  FakeCodex codex;
  const json command = {{"type", "commandExecution"}, {"id", "c1"}, {"command", "make"}, {"status", "inProgress"}};
  json ran = command;
  ran["status"] = "completed";
  ran["exitCode"] = 0;
  const auto item_note = [](const char* method, const json& item) {
    return json{{"send", {{"method", method}, {"params", {{"threadId", "th-1"}, {"turnId", "tu-1"}, {"item", item}}}}}};
  };
  json ask = {{"send",
               {{"id", 42},
                {"method", kApproval},
                {"params", {{"threadId", "th-1"}, {"turnId", "tu-1"}, {"itemId", "c1"}, {"command", "make"}}}}}};
  const json done = json::array({ran, agent_item("a1", "made")});
  json completed = turn_completed("th-1", "tu-1");
  completed["send"]["params"]["turn"]["items"] = done;
  codex.serve(json::array({item_note("item/started", command), ask}), turn_of("tu-1", "completed", done),
              json::array({{{"on", "response"},
                            {"params", {{"id", 42}}},
                            {"then", json::array({{{"send",
                                                    {{"method", "serverRequest/resolved"},
                                                     {"params", {{"threadId", "th-1"}, {"requestId", 42}}}}}},
                                                  item_note("item/completed", ran),
                                                  item_note("item/completed", agent_item("a1", "made")), completed})}}}));
  ProfileHost host(codex.options());
  ServiceGuard guard{host.profile.root};
  ASSERT_TRUE(host.handshaken());
  lease_launch(host.profile.root, codex.project);
  ASSERT_TRUE(invoke(host, "supervisor_start_machine_launch", launch_args()).contains("result"));

  json listed;
  ASSERT_TRUE(eventually([&] {
    listed = invoke(host, "machine_list_interactions", json::object())["result"];
    return listed.is_array() && listed.size() == 1;
  })) << listed.dump();
  std::vector<std::string> choices;
  for (const auto& choice : listed[0]["prompt"]["choices"]) choices.push_back(choice["id"]);
  EXPECT_EQ(choices, (std::vector<std::string>{"0", "1", "2", "3"})) << listed.dump();

  json answer = {{"workspace_id", listed[0]["workspace_id"]},
                 {"id", listed[0]["id"]},
                 {"request_sha256", listed[0]["request_sha256"]},
                 {"nonce", "n-1"},
                 {"answer", {{"kind", "choice"}, {"id", "0"}}}};
  auto answered = invoke(host, "machine_answer_interaction", answer);
  EXPECT_EQ(answered["result"], nullptr) << answered.dump();
  const json expected = {{"id", 42}, {"result", {{"decision", "accept"}}}};
  EXPECT_TRUE(eventually([&] {
    auto all = codex.received();
    return std::count(all.begin(), all.end(), expected) == 1;
  })) << testing::PrintToString(codex.received());
  // The stop accounts for the approved command as the turn's own.
  EXPECT_TRUE(eventually([&] { return attempt_state(host.profile.root) == "terminal|completed|1"; }))
      << attempt_state(host.profile.root) << " "
      << testing::PrintToString(db_rows(host.profile.root, "SELECT COALESCE(error_text,'') FROM machine_attempts"));
  EXPECT_EQ(db_rows(host.profile.root, "SELECT thread_id||'|'||turn_id||'|'||item_id FROM machine_command_owners"),
            std::vector<std::string>{"th-1|tu-1|c1"});
  EXPECT_EQ(db_rows(host.profile.root, "SELECT summary_text FROM ensemble_forks WHERE dispatch_id='d0'"),
            std::vector<std::string>{"made"});
}

TEST(NativeDispatchHost, ACancelWhileTheServerStartsAbortsTheAttemptAndStopsTheServer) {
  FakeCodex codex;
  serve_silent(codex);
  ProfileHost host(codex.options());
  ServiceGuard guard{host.profile.root};
  ASSERT_TRUE(host.handshaken());
  lease_launch(host.profile.root, codex.project);
  ASSERT_TRUE(invoke(host, "supervisor_start_machine_launch", launch_args()).contains("result"));
  const pid_t pid = started_pid(codex);
  {
    auto db = sdb::SessionDb::open(host.profile.root + "/sessions.db");
    ASSERT_TRUE(db) << db.error().display();
    supervisor_test::run_bound(
        *db,
        "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES('cx','r','f0','cancel_branch','cx',?1,'pending',0,1000,1000,1000)",
        vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  }
  EXPECT_TRUE(eventually([&] { return attempt_state(host.profile.root) == "aborted|-|1"; }))
      << attempt_state(host.profile.root);
  EXPECT_EQ(db_rows(host.profile.root, "SELECT status||'|'||error_text FROM supervisor_jobs WHERE id='job-d0'"),
            std::vector<std::string>{"failed|cancelled by supervisor"});
  EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the starting server was left running";
  EXPECT_TRUE(codex.sent("thread/start").empty());
}

TEST(NativeDispatchHost, AServiceStoppingWhileAFreshServerStartsPausesTheAttemptBeforeItsStart) {
  FakeCodex codex;
  serve_silent(codex);
  ProfileHost host(codex.options());
  ServiceGuard guard{host.profile.root};
  ASSERT_TRUE(host.handshaken());
  lease_launch(host.profile.root, codex.project);
  ASSERT_TRUE(invoke(host, "supervisor_start_machine_launch", launch_args()).contains("result"));
  const pid_t pid = started_pid(codex);
  EXPECT_TRUE(eventually([&] { return host.p.call("prepare_shutdown", json::object(), 60'000).value("ok", false); }));
  EXPECT_EQ(attempt_state(host.profile.root), "paused_before_start|-|1");
  EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the starting server was left running";
}

// A server that stops answering mid-turn (stopped by a signal), or whose
// connection drops, would keep the service from ever stopping and so every
// later host from its native work. It is ended with what it started; with
// it gone the turn is over and fails with the reason, the branch with it.
// The service stops at the host's exit and the next host recovers at once.
TEST(NativeDispatchHost, AServerThatStopsAnsweringOrIsLostNeverKeepsTheProfileDown) {
  for (const bool stop_it : {true, false}) {
    SCOPED_TRACE(stop_it ? "stopped" : "disconnected");
    FakeCodex codex;
    const std::string go = (codex.dir.path() / "go").string();
    json after_turn = json::array();
    if (!stop_it) after_turn = json::array({{{"wait_file", go}}, {{"drop", nullptr}}});
    codex.serve(after_turn, turn_of("tu-1", "inProgress"));
    testkit::TestProfile profile;
    ServiceGuard guard{profile.root};
    const auto options = codex.options(
        {{"VORLITH_TEST_NATIVE_STOP_ANSWER_MS", "1000"}, {"VORLITH_TEST_NATIVE_ANSWER_MS", "1000"}});
    json owner;
    pid_t server = 0;
    {
      SecondHost first(profile.root, options);
      ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
      owner = launch_until_running(first, profile.root, codex);
      server = started_pid(codex);
      if (stop_it)
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
      else
        testkit::write_file(go, "");
      first.p.close_stdin();
      ASSERT_EQ(first.p.wait_exit(), 0) << first.p.stderr_text();
    }
    EXPECT_TRUE(eventually([&] { return !alive(server); })) << "the server was left running";
    EXPECT_TRUE(eventually([&] { return !alive(owner["pid"].get<pid_t>()); })) << "the service never stopped";
    EXPECT_EQ(db_rows(profile.root, "SELECT a.phase||'|'||a.turn_status||'|'||a.processes_stopped||'|'||f.status "
                                    "FROM machine_attempts a JOIN ensemble_forks f ON f.dispatch_id=a.dispatch_id "
                                    "WHERE a.dispatch_id='d0'"),
              std::vector<std::string>{"terminal|failed|1|failed"});

    SecondHost next(profile.root, options);
    ASSERT_TRUE(next.handshake.value("ok", false)) << next.handshake.dump();
    auto resumed = next.p.call("backend_invoke", json{{"command", "supervisor_resume_after_shutdown"}, {"args", json::object()}},
                               120'000);
    EXPECT_EQ(resumed["result"], true) << resumed.dump();
    EXPECT_TRUE(eventually([&] { return next.p.call("host_status")["result"]["ready"] == true; }));
  }
}

// A previous service that was asked to stop and is still pausing (its
// server holds the interrupt of the turn) is ended once its time is up, and
// the next host starts a service of its own instead of being refused.
TEST(NativeDispatchHost, APreviousServiceThatDoesNotFinishPausingIsEndedAndReplaced) {
  FakeCodex codex;
  json held = rule("turn/interrupt", {{"result", json::object()}});
  held["delay_ms"] = 600'000;
  codex.serve(json::array(), turn_of("tu-1", "inProgress"), json::array({held}));
  testkit::TestProfile profile;
  ServiceGuard guard{profile.root};
  json owner;
  {
    SecondHost first(profile.root, codex.options());
    ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
    owner = launch_until_running(first, profile.root, codex);
    first.p.close_stdin();
    ASSERT_EQ(first.p.wait_exit(), 0) << first.p.stderr_text();
  }
  // Still there, pausing: the interrupt is never answered.
  ASSERT_TRUE(eventually([&] { return !codex.sent("turn/interrupt").empty(); }));
  ASSERT_TRUE(alive(owner["pid"].get<pid_t>()));

  SecondHost next(profile.root, codex.options({{"VORLITH_TEST_NATIVE_SERVICE_EXIT_MS", "1000"}}));
  ASSERT_TRUE(next.handshake.value("ok", false)) << next.handshake.dump();
  EXPECT_TRUE(eventually([&] { return next.p.call("host_status")["result"]["ready"] == true; }, 120s))
      << next.p.stderr_text();
  EXPECT_FALSE(alive(owner["pid"].get<pid_t>()));
  EXPECT_NE((*read_owner(profile.root))["pid"], owner["pid"]);
  auto resumed = next.p.call(
      "backend_invoke", json{{"command", "supervisor_resume_after_shutdown"}, {"args", json::object()}}, 120'000);
  EXPECT_EQ(resumed["result"], true) << resumed.dump();
  EXPECT_TRUE(next.p.wait_for_stderr("did not stop in time; sending SIGTERM"));
}

}  // namespace

namespace {

// ---- a host killed mid-turn: the service it leaves behind finishes the turn

TEST(NativeExecutionCrash, AHostKilledMidTurnLeavesTheTurnToItsServiceWhichTheNextHostAdopts) {
  // The turn starts and its server holds it until the test makes `go`,
  // which it does only once the first host is dead and the second one up.
  FakeCodex codex;
  const std::string go = (codex.dir.path() / "go").string();
  codex.serve(json::array({{{"wait_file", go}}, turn_completed("th-1", "tu-1")}),
              turn_of("tu-1", "completed", json::array({agent_item("a1", "done")})));
  testkit::TestProfile profile;
  ServiceGuard guard{profile.root};
  json owner;
  {
    SecondHost first(profile.root, codex.options());
    ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
    owner = launch_until_running(first, profile.root, codex);
    first.p.kill(SIGKILL);
    ASSERT_TRUE(first.p.wait_exit());
  }
  ASSERT_TRUE(alive(owner["pid"].get<pid_t>()));

  SecondHost second(profile.root, codex.options());
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  // A machine command waits for the adoption.
  EXPECT_EQ(second.p.call("backend_invoke", json{{"command", "machine_list_interactions"}, {"args", json::object()}})
                ["result"],
            json::array());
  EXPECT_EQ(*read_owner(profile.root), owner);
  // Still mid-turn when the second host has adopted the service.
  EXPECT_EQ(attempt_state(profile.root), "running|-|0");
  testkit::write_file(go, "");

  EXPECT_TRUE(eventually([&] { return attempt_state(profile.root) == "terminal|completed|1"; }))
      << attempt_state(profile.root) << " "
      << testing::PrintToString(db_rows(profile.root, "SELECT COALESCE(error_text,'-') FROM machine_attempts"));
  EXPECT_EQ(*read_owner(profile.root), owner);
  EXPECT_TRUE(alive(owner["pid"].get<pid_t>()));
  EXPECT_EQ(codex.sent("turn/start").size(), 1u);
  EXPECT_EQ(codex.started().size(), 1u);
  EXPECT_EQ(db_rows(profile.root, "SELECT count(*) FROM machine_attempts"), std::vector<std::string>{"1"});
  EXPECT_EQ(db_rows(profile.root, "SELECT count(*) FROM supervisor_events WHERE kind='machine_turn_finished'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(second.p.call("host_status")["result"]["ready"], true);
}

}  // namespace

namespace {

// ---- the restart story: a service ended at a point of its dispatch (by
// its own crash seam, or SIGKILL to the pid its owner record names), and a
// new host whose service takes the attempt over. Nothing may be lost and
// nothing sent twice, as the fake's transcript and the journal tell.

// A source checkout and, beside it, the worktree of the launch's attempt
// of fork "f0" of run "r" on that attempt's branch, where materialisation
// put it; the fake serves in the worktree.
struct ForkCheckout {
  std::string source;
  std::string worktree;

  explicit ForkCheckout(FakeCodex& codex) {
    const auto base = std::filesystem::canonical(codex.dir.path());
    source = (base / "src").string();
    worktree = (base / "wt").string();
    codex.project = worktree;
  }

  // The launch leased in the worktree, the fork's columns as
  // materialisation leaves them.
  void lease(const std::string& root) {
    lease_launch(root, worktree);
    const auto attempt =
        db_rows(root, "SELECT json_extract(payload_json,'$.attempt') FROM supervisor_jobs WHERE id='job-d0'");
    ASSERT_EQ(attempt.size(), 1u);
    vorlith_testkit::init_git_repo(source);
    vorlith_testkit::write_file(source + "/a.txt", "a");
    vorlith_testkit::commit_all(source);
    vorlith_testkit::git_in(source,
                            {"worktree", "add", "-q", "-b", "vorlith/ensemble/r/f0/attempt-" + attempt[0], worktree});
    auto db = sdb::SessionDb::open(root + "/sessions.db");
    ASSERT_TRUE(db) << db.error().display();
    supervisor_test::run_bound(*db,
                               "UPDATE ensemble_forks SET source_cwd=?1,git_common_dir=?2 WHERE dispatch_id='d0'",
                               source, std::filesystem::canonical(source + "/.git").string());
  }
};

// Long enough for a recovery or retirement that failed on a busy machine
// to be tried again after its 30 s cooldown.
constexpr std::chrono::milliseconds kThroughARetry = std::chrono::minutes(2);

// The details of d0's events of `kind`, in order.
std::vector<json> details(const std::string& root, const std::string& kind) {
  std::vector<json> out;
  const std::string sql =
      "SELECT json(json_extract(payload_json,'$.details')) FROM supervisor_events WHERE kind='" + kind +
      "' AND json_extract(payload_json,'$.dispatch_id')='d0' ORDER BY seq";
  for (const auto& text : db_rows(root, sql)) out.push_back(json::parse(text));
  return out;
}

// Every event kind of run "r", in order.
std::vector<std::string> run_events(const std::string& root) {
  return db_rows(root, "SELECT kind FROM supervisor_events WHERE run_id='r' ORDER BY seq");
}

// The generation d0's attempt is under now.
std::string generation_of(const std::string& root) {
  const std::string attempt = attempt_of(root);
  return attempt.substr(0, attempt.find(' '));
}

// A first host, its service started with `seam` as its crash seam, admits
// the launch; once the service has ended at the seam the host is killed.
void end_first_service_at(const std::string& root, FakeCodex& codex, const std::function<void()>& lease,
                          const std::string& seam) {
  SecondHost first(root, codex.options({{"VORLITH_TEST_MACHINE_EXIT_AT", seam}}));
  ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
  const auto service = wait_accepting(root).value("pid", pid_t{0});
  ASSERT_GT(service, 0);
  lease();
  // The answer may be lost with the service when the seam comes first.
  first.p.send_request("backend_invoke", launch_command());
  ASSERT_TRUE(eventually([&] { return !alive(service); }, vorlith_testkit::kLongWait))
      << "the service did not end at " << seam;
  first.p.kill(SIGKILL);
  ASSERT_TRUE(first.p.wait_exit());
}

TEST(NativeRestartStory, AHostAndItsServiceKilledMidTurnLeaveTheTurnToTheNextHostsNewService) {
  FakeCodex codex;
  ForkCheckout fork(codex);
  // The first service's connection is served straight away; the next
  // one's initialize is answered and nothing more is read on it until the
  // test makes `go`, so the attempt is seen as the takeover left it.
  const std::string go = (codex.dir.path() / "go").string();
  const json running = turn_of("tu-1", "inProgress");
  const json completed = turn_of("tu-1", "completed", json::array({agent_item("a1", "all done")}));
  const json script = json::array(
      {{{"on", "initialize"}, {"reply", {{"result", json::object()}}}, {"times", 1}},
       rule("initialize", {{"result", json::object()}}, json::array({{{"wait_file", go}}})),
       rule("thread/start", {{"result", codex.thread_ack()}}),
       rule("turn/start", {{"result", {{"turn", running}}}}),
       rule("thread/resume", {{"result", codex.thread_ack()}},
            json::array({{{"sleep_ms", 300}}, turn_completed("th-1", "tu-1")})),
       {{"model",
         {{"threads", json::array({{{"id", "th-1"}, {"cwd", codex.project}, {"turns", json::array({running})}}})},
          {"mutate", json::array({{{"after", 1},
                                   {"method", "thread/resume"},
                                   {"thread", "th-1"},
                                   {"set", {{"turns", json::array({completed})}}}}})}}}}});
  std::ofstream(codex.script) << script.dump();
  testkit::TestProfile profile;
  const std::string& root = profile.root;

  json owner;
  {
    SecondHost first(root, codex.options());
    ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
    owner = wait_accepting(root);
    fork.lease(root);
    // Its answer is of no interest: the turn it starts is.
    first.p.send_request("backend_invoke", launch_command());
    ASSERT_TRUE(eventually([&] {
      return attempt_state(root) == "running|-|0" && codex.sent("turn/start").size() == 1;
    })) << attempt_state(root);
    first.p.kill(SIGKILL);
    ASSERT_TRUE(first.p.wait_exit());
    kill_service(owner);
  }
  const pid_t server = started_pid(codex);
  ASSERT_TRUE(alive(server)) << "the server did not outlive its service";
  const std::string g0 = generation_of(root);

  SecondHost second(root, codex.options());
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  json next;
  ASSERT_TRUE(eventually([&] {
    next = wait_accepting(root);
    return next["pid"] != owner["pid"];
  }));
  EXPECT_TRUE(alive(next["pid"].get<pid_t>()));
  EXPECT_EQ(recoveries(root), std::vector<std::string>{g0 + " running"});
  // Re-attached to the same server, and held before the saved thread is read.
  ASSERT_TRUE(eventually([&] { return details(root, "machine_socket_attached").size() == 1; }, kThroughARetry));
  EXPECT_EQ(db_rows(root, "SELECT phase||'|'||COALESCE(error_text,'-') FROM machine_attempts"),
            std::vector<std::string>{"uncertain|Host stopped; inspect saved thread before further execution"});
  testkit::write_file(go, "");

  EXPECT_TRUE(eventually([&] { return attempt_state(root) == "terminal|completed|1"; }, kThroughARetry))
      << attempt_state(root) << " "
      << testing::PrintToString(db_rows(root, "SELECT COALESCE(error_text,'-') FROM machine_attempts"));
  EXPECT_NE(generation_of(root), g0);
  const auto opened = details(root, "machine_connection_opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(details(root, "machine_connection_reconciled"),
            (std::vector<json>{{{"connection_id", opened[0]["connection_id"]}, {"phase", "running"}}}));
  EXPECT_EQ(details(root, "machine_socket_attached").size(), 1u);
  // One server, one thread, one turn.
  EXPECT_EQ(codex.started().size(), 1u);
  EXPECT_EQ(codex.sent("thread/start").size(), 1u);
  EXPECT_EQ(codex.sent("turn/start").size(), 1u);
  EXPECT_EQ(codex.sent("turn/steer").size(), 0u);
  EXPECT_EQ(details(root, "machine_turn_finished").size(), 1u);
  EXPECT_EQ(second.p.call("host_status")["result"]["ready"], true);
}

TEST(NativeRestartStory, AServerSpawnedButNotJournalledIsLeftUnusedAndTheAttemptStartsAgainOnANewOne) {
  FakeCodex codex;
  ForkCheckout fork(codex);
  codex.serve(json::array({turn_completed("th-1", "tu-1")}),
              turn_of("tu-1", "completed", json::array({agent_item("a1", "done")})));
  testkit::TestProfile profile;
  const std::string& root = profile.root;
  end_first_service_at(root, codex, [&] { fork.lease(root); }, "native.after_spawn");
  if (HasFatalFailure()) return;
  const pid_t stray = started_pid(codex);
  ASSERT_TRUE(alive(stray));
  ASSERT_TRUE(attempt_of(root).ends_with(" preparing")) << attempt_of(root);
  const std::string g0 = generation_of(root);
  EXPECT_TRUE(details(root, "machine_connection_opened").empty());
  // The next servers write a transcript of their own.
  const std::string stray_transcript = codex.transcript;
  codex.transcript = (codex.dir.path() / "transcript-next.jsonl").string();

  SecondHost second(root, codex.options());
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  EXPECT_TRUE(eventually([&] { return attempt_state(root) == "terminal|completed|1"; }, kThroughARetry))
      << attempt_state(root) << " "
      << testing::PrintToString(db_rows(root, "SELECT COALESCE(error_text,'-') FROM machine_attempts"));
  EXPECT_EQ(recoveries(root), std::vector<std::string>{g0 + " preparing"});
  // Closed before its start, then resumed under a new generation.
  const std::vector<std::string> story = {"machine_recovery_required",          "machine_prestart_reconciled",
                                          "machine_launch_paused_before_start", "machine_recovery_inspecting",
                                          "machine_connection_opened",          "machine_socket_bound",
                                          "machine_turn_finished"};
  std::vector<std::string> seen;
  for (const auto& kind : run_events(root))
    if (std::find(story.begin(), story.end(), kind) != story.end()) seen.push_back(kind);
  EXPECT_EQ(seen, story);
  EXPECT_NE(generation_of(root), g0);

  // A new server ran the attempt; the stray one was never even connected to.
  const auto starts = codex.started();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["pid"].get<pid_t>(), stray);
  EXPECT_NE(starts[1]["pid"].get<pid_t>(), stray);
  EXPECT_EQ(details(root, "machine_socket_bound").at(0)["socket"],
            starts[1]["argv"][3].get<std::string>().substr(std::string_view("unix://").size()));
  EXPECT_TRUE(FakeCodex::lines(stray_transcript).empty());
  EXPECT_EQ(codex.sent("thread/start").size(), 1u);
  EXPECT_EQ(codex.sent("turn/start").size(), 1u);
}

TEST(NativeRestartStory, AServerBoundButNeverConnectedToIsReattachedAndRunsTheAttemptOnce) {
  FakeCodex codex;
  ForkCheckout fork(codex);
  codex.serve(json::array({turn_completed("th-1", "tu-1")}),
              turn_of("tu-1", "completed", json::array({agent_item("a1", "done")})));
  testkit::TestProfile profile;
  const std::string& root = profile.root;
  end_first_service_at(root, codex, [&] { fork.lease(root); }, "native.after_socket_bound");
  if (HasFatalFailure()) return;
  const pid_t server = started_pid(codex);
  ASSERT_TRUE(alive(server));
  ASSERT_EQ(attempt_state(root), "preparing|-|0");
  const std::string g0 = generation_of(root);
  const auto opened = details(root, "machine_connection_opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(FakeCodex::lines(codex.transcript).empty());

  SecondHost second(root, codex.options());
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  EXPECT_TRUE(eventually([&] { return attempt_state(root) == "terminal|completed|1"; }, kThroughARetry))
      << attempt_state(root) << " "
      << testing::PrintToString(db_rows(root, "SELECT COALESCE(error_text,'-') FROM machine_attempts"));
  EXPECT_EQ(recoveries(root), std::vector<std::string>{g0 + " preparing"});
  // The same process, reconnected: no second server, no second opening.
  const auto starts = codex.started();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["pid"].get<pid_t>(), server);
  EXPECT_EQ(details(root, "machine_connection_opened").size(), 1u);
  EXPECT_EQ(details(root, "machine_socket_attached").size(), 1u);
  EXPECT_EQ(details(root, "machine_connection_reconciled"),
            (std::vector<json>{{{"connection_id", opened[0]["connection_id"]}, {"phase", "preparing"}}}));
  EXPECT_EQ(codex.sent("thread/start").size(), 1u);
  EXPECT_EQ(codex.sent("turn/start").size(), 1u);
}

TEST(NativeRestartStory, AServiceEndingAfterItsRetentionTerminatedTheServerLeavesTheNextRetirementOnlyTheRecord) {
  FakeCodex codex;
  codex.serve(json::array({turn_completed("th-1", "tu-1")}),
              turn_of("tu-1", "completed", json::array({agent_item("a1", "done")})));
  testkit::TestProfile profile;
  const std::string& root = profile.root;
  end_first_service_at(root, codex, [&] { lease_launch(root, codex.project); }, "retention.before_leader_exit");
  if (HasFatalFailure()) return;
  // The turn ran to its end and the idle server was terminated; its end
  // was never journalled.
  const pid_t server = started_pid(codex);
  EXPECT_TRUE(eventually([&] { return !alive(server); }));
  ASSERT_EQ(attempt_state(root), "terminal|completed|1");
  ASSERT_TRUE(details(root, "machine_connection_leader_exited").empty());
  const auto opened = details(root, "machine_connection_opened");
  ASSERT_EQ(opened.size(), 1u);
  const auto before = run_events(root);
  const auto transcript = FakeCodex::lines(codex.transcript).size();

  SecondHost second(root, codex.options());
  ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
  ASSERT_TRUE(
      eventually([&] { return !details(root, "machine_connection_leader_exited").empty(); }, kThroughARetry));
  const json exited = {
      {"connection_id", opened[0]["connection_id"]}, {"io_drained", nullptr}, {"source", "kernel_absence"}};
  EXPECT_EQ(details(root, "machine_connection_leader_exited"), std::vector<json>{exited});
  // A few sweeps later that is still all: no server started, nothing sent,
  // nothing else journalled.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto expected = before;
  expected.push_back("machine_connection_leader_exited");
  EXPECT_EQ(run_events(root), expected);
  EXPECT_EQ(codex.started().size(), 1u);
  EXPECT_EQ(FakeCodex::lines(codex.transcript).size(), transcript);
  EXPECT_EQ(attempt_state(root), "terminal|completed|1");
}

}  // namespace

namespace {

// ---- a retained server that stops answering

// A finished turn whose server is kept (it shows a background command once
// the turn's own inspection is over). Nothing of the attempt runs there any
// more: the service stops at its host's exit without waiting on the server,
// so no host finds a previous service to wait for or to end. The server is
// then stopped by a signal: the next service's first retirement ends it
// and journals its end once, and the host after that finds nothing left to
// reach.
TEST(NativeRestartStory, ARetainedServerThatStopsAnsweringIsEndedOnceAndCostsNoLaterHost) {
  FakeCodex codex;
  {
    json rules = json::array();
    rules.push_back(rule("thread/start", {{"result", codex.thread_ack()}}));
    rules.push_back(rule("turn/start", {{"result", {{"turn", turn_of("tu-1", "inProgress")}}}},
                         json::array({turn_completed("th-1", "tu-1")})));
    const json thread = {{"id", "th-1"},
                         {"cwd", codex.project},
                         {"turns", json::array({turn_of("tu-1", "completed", json::array({agent_item("a1", "done")}))})}};
    // After the turn's own idle proof (a descendant listing, then the three
    // listings of its two passes), the thread shows a background command.
    const json mutate = json::array({{{"after", 4},
                                      {"method", "thread/loaded/list"},
                                      {"thread", "th-1"},
                                      {"set", {{"terminals", json::array({{{"itemId", "i"}, {"processId", "p"}}})}}}}});
    rules.push_back({{"model", {{"threads", json::array({thread})}, {"mutate", mutate}}}});
    std::ofstream(codex.script) << rules.dump();
  }
  testkit::TestProfile profile;
  const std::string& root = profile.root;
  ServiceGuard guard{root};
  // The product's bounds of the server's answers, which this test is about.
  const auto options = codex.options(
      {{"VORLITH_TEST_NATIVE_REATTACH_MS", "3000"}, {"VORLITH_TEST_NATIVE_ANSWER_MS", "5000"}});
  // A host's exit: its service ends by itself, and the next host finds no
  // previous service it would have to wait for or end.
  const auto exits_with_its_service = [&](SecondHost& host) {
    const json owner = wait_accepting(root);
    host.p.close_stdin();
    EXPECT_EQ(host.p.wait_exit(), 0) << host.p.stderr_text();
    EXPECT_TRUE(eventually([&] { return !alive(owner["pid"].get<pid_t>()); })) << "the service outlived its host";
  };
  const auto paid_nothing = [](SecondHost& host) {
    EXPECT_TRUE(eventually([&] { return host.p.call("host_status")["result"]["ready"] == true; }));
    EXPECT_EQ(host.p.stderr_text().find("did not stop in time"), std::string::npos) << host.p.stderr_text();
  };

  pid_t server = 0;
  {
    SecondHost first(root, options);
    ASSERT_TRUE(first.handshake.value("ok", false)) << first.handshake.dump();
    wait_accepting(root);
    lease_launch(root, codex.project);
    ASSERT_TRUE(first.p.call("backend_invoke", launch_command()).contains("result"));
    ASSERT_TRUE(eventually([&] { return attempt_state(root) == "terminal|completed|1"; })) << attempt_state(root);
    server = started_pid(codex);
    // Kept by the dispatch and by the first retirement, which reattached.
    ASSERT_TRUE(eventually([&] {
      return details(root, "machine_socket_attached").size() == 1 && codex.sent("thread/loaded/list").size() >= 8;
    })) << codex.sent("thread/loaded/list").size();
    ASSERT_TRUE(details(root, "machine_connection_leader_exited").empty());
    exits_with_its_service(first);
  }
  // Stopped once no service holds it (stopped before, it would be ended by
  // the hang-up its group gets when its service goes).
  ASSERT_TRUE(alive(server));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);

  {
    SecondHost second(root, options);
    ASSERT_TRUE(second.handshake.value("ok", false)) << second.handshake.dump();
    paid_nothing(second);
    EXPECT_TRUE(eventually([&] { return !alive(server); })) << "the stopped server was left running";
    EXPECT_TRUE(eventually([&] { return details(root, "machine_connection_leader_exited").size() == 1; }));
    exits_with_its_service(second);
  }
  const auto after_second = run_events(root);

  {
    SecondHost third(root, options);
    ASSERT_TRUE(third.handshake.value("ok", false)) << third.handshake.dump();
    paid_nothing(third);
    exits_with_its_service(third);
  }
  // The third host reached for nothing: no server was started or
  // reattached, and nothing of the dispatch was journalled.
  EXPECT_EQ(run_events(root), after_second);
  EXPECT_EQ(codex.started().size(), 1u);
  EXPECT_EQ(attempt_state(root), "terminal|completed|1");
}

}  // namespace
