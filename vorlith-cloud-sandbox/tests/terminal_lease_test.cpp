// A project's cloud terminal lease and workspace against a loopback TLS
// stand-in for the agent-sessions API and envd: reuse by age, re-lease,
// adoption and creation; the workspace scripts run for real with bash and
// git under bubblewrap, with uploads landing in the sandbox's directories.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent_session_fixture.hpp"
#include "sandboxed_envd.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/terminal_lease.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorlith_cloud_sandbox::cloud_pty;
using cloud_sandbox_tests::FakeAgentSessions;
using vorlith_testkit::http::Exchange;

constexpr const char* kLeaseReply = R"({"sandboxId":"sbx-1","envdAccessToken":"envd-token","domain":""})";

template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context context(1);
  auto done = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return done.get();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string envelope(std::string_view payload) {
  std::string out(1, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}
std::string data_message(const nlohmann::json& event) { return envelope(nlohmann::json{{"event", event}}.dump()); }

// A command's whole reply stream.
std::string command_reply(std::string_view out, std::string_view err, int code) {
  std::string body = data_message({{"start", {{"pid", 41}}}});
  if (!out.empty()) body += data_message({{"data", {{"stdout", vorlith_core::base64::encode(out)}}}});
  if (!err.empty()) body += data_message({{"data", {{"stderr", vorlith_core::base64::encode(err)}}}});
  return body + data_message({{"end", {{"exitCode", code}, {"exited", true}}}});
}

void reply_stream(Exchange& exchange, const std::string& body) {
  exchange.start_stream(200, "application/connect+json");
  exchange.send_chunk(body);
  exchange.end_stream();
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// envd for real: uploads land in the sandbox's directories and scripts run
// with bash under bubblewrap, /workspace, /home/workspace-agent and /tmp
// bound to directories of the test.
class SandboxedEnvd {
 public:
  explicit SandboxedEnvd(const fs::path& root) : ws_(root / "ws"), home_(root / "home"), tmp_(root / "tmp") {
    for (const auto& d : {ws_, home_, tmp_}) fs::create_directories(d);
  }
  const fs::path& workspace() const { return ws_; }
  const fs::path& home() const { return home_; }
  const fs::path& tmp() const { return tmp_; }
  std::vector<std::string> uploads;

  void upload(Exchange& exchange) {
    const std::string& target = exchange.request().target;
    auto from = target.find("path=") + 5;
    std::string path = percent_decoded(target.substr(from, target.find('&', from) - from));
    uploads.push_back(path);
    fs::path local;
    if (path.starts_with("/tmp/")) local = tmp_ / path.substr(5);
    else if (path.starts_with("/home/workspace-agent/")) local = home_ / path.substr(22);
    else {
      exchange.respond(400, "text/plain", "outside the sandbox");
      return;
    }
    std::ofstream(local, std::ios::binary) << exchange.request().body;
    exchange.respond(200, "application/json", "[]");
  }

  void start(Exchange& exchange) const {
    auto request = nlohmann::json::parse(exchange.request().body.substr(5));
    auto result = cloud_sandbox_test::run_envd_process(request.at("process"), {ws_, home_, tmp_, "/"});
    if (!result) {
      exchange.respond(500, "text/plain", "bwrap failed");
      return;
    }
    reply_stream(exchange, command_reply(result->out, result->err, result->status));
  }

 private:
  fs::path ws_, home_, tmp_;
};

class TerminalLeaseTest : public ::testing::Test {
 protected:
  TerminalLeaseTest() {
    vorlith_cloud_session::test_seams::set_deployment(
        {"https://api.cloud.test", "https://relay.cloud.test", "sandbox.test"});
    vorlith_http::test_seams::set_connect_to("sandbox.test", "127.0.0.1", fake_.cloud().port());
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake_.cloud().port());
  }
  ~TerminalLeaseTest() override {
    vorlith_http::test_seams::clear_connect_to();
    vorlith_cloud_session::test_seams::reset_deployment();
  }

  static vorlith_http::Client client() {
    vorlith_http::ClientOptions options;
    options.connect_timeout = 15s;
    auto built = vorlith_http::Client::build(options);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  static PtyLease cached_lease(std::chrono::steady_clock::time_point at) {
    PtyLease lease;
    lease.agent_session_id = "sid-1";
    lease.sandbox_id = "sbx-1";
    lease.envd_access_token = "envd-token";
    lease.obtained_at = at;
    return lease;
  }

  std::expected<PtyLease, std::string> ensure(CloudSandboxFields& record, bool force = false,
                                              OutputSink sink = {},
                                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    return run_task(ensure_cloud_terminal_lease(record, std::string("https://api.cloud.test"), std::string("cloud-key"),
                                                client(), force, std::move(sink), now));
  }

  void route_envd(SandboxedEnvd& envd) {
    fake_.cloud().route("POST", "/files", [&envd](Exchange& e) { envd.upload(e); });
    fake_.cloud().route("POST", "/process.Process/Start", [&envd](Exchange& e) { envd.start(e); });
  }

  FakeAgentSessions fake_{{"127.0.0.1", "api.cloud.test", "*.sandbox.test"}};
  vorlith_testkit::ScopedEnv no_base_{"VORLITH_CLOUD_BASE_URL", std::nullopt};
};

TEST(CloudAuthModeScript, TextsAreExact) {
  EXPECT_EQ(cloud_auth_mode_script(true).size(), 122u);
  EXPECT_EQ(cloud_auth_mode_script(false).size(), 332u);
  EXPECT_TRUE(cloud_auth_mode_script(true).starts_with("export VORLITH_AUTH_MODE=\"vorlith-gateway\"\n"));
  EXPECT_NE(cloud_auth_mode_script(false).find("= \"http://127.0.0.1:18193/v1\" ]; then\n"), std::string_view::npos);
  EXPECT_EQ(cloud_terminal_label("/p/my proj"), "cloud-pty:my proj");
  EXPECT_EQ(cloud_terminal_label("/p/proj/"), "cloud-pty:proj");
  EXPECT_EQ(cloud_terminal_label("/"), "cloud-pty:workspace");
  EXPECT_EQ(cloud_terminal_label(std::string("/p/\xff")), "cloud-pty:workspace");
}

TEST_F(TerminalLeaseTest, RecentLeaseOnASyncedRecordIsReusedUntil120Seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  CloudSandboxFields record;
  record.project_path = "/p/proj";
  record.synced = true;
  record.lease = cached_lease(t0);
  record.status = "paused";
  fake_.cloud().reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 200, kLeaseReply);

  auto reused = ensure(record, false, {}, t0 + 119s + 999ms);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->obtained_at, t0);
  EXPECT_EQ(record.status, "connected");
  EXPECT_TRUE(fake_.cloud().requests().empty());

  auto forced = ensure(record, true, {}, t0 + 1s);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(fake_.count("POST", "/v1/agent-sessions/sid-1/pty-lease"), 1u);

  record.lease = cached_lease(t0);
  auto stale = ensure(record, false, {}, t0 + 120s);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(fake_.count("POST", "/v1/agent-sessions/sid-1/pty-lease"), 2u);
  EXPECT_NE(record.lease->obtained_at, t0);
  EXPECT_EQ(record.status, "connected");
  EXPECT_EQ(fake_.count("GET", "/v1/agent-sessions"), 0u);
}

TEST_F(TerminalLeaseTest, ReleaseFailureIsKeptAsLastErrorAndLeavesProvisioning) {
  CloudSandboxFields record;
  record.project_path = "/p/proj";
  record.lease = cached_lease(std::chrono::steady_clock::now());
  fake_.cloud().reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 500, R"({"message":"busy"})");
  auto got = ensure(record);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "busy (HTTP 500)");
  EXPECT_EQ(record.last_error, "busy (HTTP 500)");
  EXPECT_EQ(record.status, "provisioning");
}

TEST_F(TerminalLeaseTest, GoneSessionIsReplacedByTheProjectsActiveContainer) {
  CloudSandboxFields record;
  record.project_path = "/p/proj";
  record.synced = true;
  record.lease = cached_lease(std::chrono::steady_clock::now() - 300s);
  fake_.cloud().reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 404, "{}");
  nlohmann::json sessions = nlohmann::json::array({
      {{"sid", "s-paused"}, {"kind", "container"}, {"state", "paused"}, {"label", "cloud-pty:proj"}},
      {{"sid", "s-other"}, {"kind", "container"}, {"state", "active"}, {"label", "cloud-pty:other"}},
      {{"sid", "s-driver"}, {"kind", "container"}, {"state", "active"}, {"label", "cloud-pty:proj"},
       {"runtime", {{"driver", "firecracker"}}}},
      {{"sid", "s-chat"}, {"kind", "chat"}, {"state", "active"}, {"label", "cloud-pty:proj"}},
      {{"sid", "s-ok"}, {"kind", "container"}, {"state", "active"}, {"label", "cloud-pty:proj"},
       {"runtime", {{"driver", ""}}}},
  });
  fake_.cloud().reply("GET", "/v1/agent-sessions", 200, nlohmann::json{{"sessions", sessions}}.dump());
  fake_.cloud().reply("POST", "/v1/agent-sessions/s-ok/pty-lease", 200, kLeaseReply);
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  std::string probe;
  fake_.cloud().route("POST", "/process.Process/Start", [&](Exchange& e) {
    probe = nlohmann::json::parse(e.request().body.substr(5))["process"]["args"][1].get<std::string>();
    reply_stream(e, command_reply(head + "\n", "", 0));
  });

  auto got = ensure(record);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->agent_session_id, "s-ok");
  EXPECT_EQ(probe, "if [ -d /workspace/.git ]; then git -C /workspace rev-parse HEAD 2>/dev/null; fi");
  EXPECT_TRUE(record.synced);
  EXPECT_EQ(record.base_oid, head);
  EXPECT_EQ(record.status, "connected");
  EXPECT_EQ(fake_.count("POST", "/v1/agent-sessions"), 0u);
  EXPECT_EQ(fake_.count("POST", "/files"), 0u);  // not re-initialised
  auto list = fake_.cloud().requests();
  auto listed = std::find_if(list.begin(), list.end(), [](auto& r) { return r.method == "GET"; });
  ASSERT_NE(listed, list.end());
  EXPECT_EQ(listed->target, "/v1/agent-sessions?limit=20");
  EXPECT_EQ(listed->header("Authorization"), "Bearer cloud-key");
}

TEST_F(TerminalLeaseTest, AdoptedSandboxKeepsAKnownBaseAndWithoutHeadIsNotSynced) {
  fake_.cloud().reply("GET", "/v1/agent-sessions", 200,
                      R"({"sessions":[{"sid":"s-ok","kind":"container","state":"active","label":"cloud-pty:proj"}]})");
  fake_.cloud().reply("POST", "/v1/agent-sessions/s-ok/pty-lease", 200, kLeaseReply);
  fake_.cloud().route("POST", "/process.Process/Start",
                      [](Exchange& e) { reply_stream(e, command_reply("abcdef0123\n", "", 0)); });
  CloudSandboxFields record;
  record.project_path = "/p/proj";
  record.base_oid = "1111111";
  auto got = ensure(record);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(record.synced);
  EXPECT_EQ(record.base_oid, "1111111");

  // A probe that finds no repository leaves the record unsynced, so the
  // workspace is initialised (here the script itself fails).
  fake_.cloud().route("POST", "/process.Process/Start",
                      [](Exchange& e) { reply_stream(e, command_reply("", "no tar", 1)); });
  fake_.cloud().reply("POST", "/files", 200, "[]");
  CloudSandboxFields fresh;
  fresh.project_path = "/p/proj";
  auto failed = ensure(fresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sandbox workspace initialization failed (exit 1): no tar");
  EXPECT_FALSE(fresh.synced);
  EXPECT_EQ(fresh.status, "provisioning");
}

TEST_F(TerminalLeaseTest, CreateSendsTheLabelledContainerAndReadsItsId) {
  struct Case {
    int list_status;
    int status;
    std::string reply;
    std::string leased;  // the session then leased (answered 410), or "" when none
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {500, 200, R"({"session":{"id":"s"}})", "s", "newly provisioned E2B sandbox expired immediately"},
           {200, 200, R"({"sid":"","id":"x"})", "", "missing sid in agent-sessions response"},
           {200, 200, R"({"sid":"top","session":{"sid":"inner"}})", "top",
            "newly provisioned E2B sandbox expired immediately"},
           {200, 503, R"({"error":"no capacity"})", "", "no capacity (HTTP 503)"},
           {200, 400, R"({"message":7,"error":"x"})", "", "failed to allocate E2B cloud sandbox (HTTP 400)"},
       }) {
    SCOPED_TRACE(c.reply);
    fake_.cloud().reply("GET", "/v1/agent-sessions", c.list_status, R"({"sessions":[]})");
    fake_.cloud().reply("POST", "/v1/agent-sessions", c.status, c.reply);
    if (!c.leased.empty()) fake_.cloud().reply("POST", "/v1/agent-sessions/" + c.leased + "/pty-lease", 410, "{}");
    CloudSandboxFields record;
    record.project_path = "/p/proj";
    auto got = ensure(record);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(record.status, "provisioning");
    if (!c.leased.empty()) {
      EXPECT_EQ(fake_.count("POST", "/v1/agent-sessions/" + c.leased + "/pty-lease"), 1u);
    }
  }
  auto requests = fake_.cloud().requests();
  auto create = std::find_if(requests.begin(), requests.end(),
                             [](auto& r) { return r.method == "POST" && r.target == "/v1/agent-sessions"; });
  ASSERT_NE(create, requests.end());
  EXPECT_EQ(create->body, R"({"driver":"e2b-sandbox","kind":"container","label":"cloud-pty:proj","size":"standard"})");
}

TEST_F(TerminalLeaseTest, NewSandboxIsInitialisedFromTheProject) {
  vorlith_testkit::TempDir root;
  SandboxedEnvd envd(root.path() / "sandbox");
  route_envd(envd);
  std::string project = root / "proj";
  vorlith_testkit::init_git_repo(project);
  vorlith_testkit::write_file(project + "/README", "hello\n");
  vorlith_testkit::write_file(project + "/src/a.c", "int a;\n");
  vorlith_testkit::commit_all(project, "first");
  fake_.cloud().reply("GET", "/v1/agent-sessions", 200, R"({"sessions":[]})");
  fake_.cloud().reply("POST", "/v1/agent-sessions", 200, R"({"sid":"new"})");
  fake_.cloud().reply("POST", "/v1/agent-sessions/new/pty-lease", 200, kLeaseReply);

  CloudSandboxFields record;
  record.project_path = project;
  record.last_error = "earlier";
  record.insertions = 5;
  record.changed_files.push_back("x");
  std::string shown;
  auto got = ensure(record, false, [&shown](std::string_view bytes) { shown += bytes; });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(shown, "\x1b[90m[cloud] 正在同步当前工作区快照至云端 /workspace...\x1b[0m\r\n");
  EXPECT_EQ(envd.uploads,
            (std::vector<std::string>{"/tmp/vorlith-sync.tar.gz", "/home/workspace-agent/.vorlith-auth.env"}));
  EXPECT_EQ(slurp(envd.home() / ".vorlith-auth.env"), cloud_auth_mode_script(true));
  EXPECT_EQ(slurp(envd.workspace() / "src/a.c"), "int a;\n");
  EXPECT_FALSE(fs::exists(envd.tmp() / "vorlith-sync.tar.gz"));
  EXPECT_EQ(slurp(envd.workspace() / ".git/info/exclude"),
            "node_modules/\ntarget/\n.next/\ndist/\nout/\n.venv/\n__pycache__/\n");
  vorlith_platform::ProcessSpec log;
  log.program = "git";
  log.search_path = true;
  log.argv = {"git", "-C", envd.workspace().string(), "log", "--format=%s %ae"};
  auto logged = vorlith_testkit::run_fixture_process(log);
  ASSERT_TRUE(logged && logged->status == 0);
  EXPECT_EQ(logged->out, "vorlith-baseline cloud-agent@vorlith.dev\n");

  EXPECT_TRUE(record.synced);
  EXPECT_EQ(record.status, "connected");
  EXPECT_FALSE(record.last_error.has_value());
  EXPECT_EQ(record.base_oid, git_head_oid(project));
  EXPECT_GT(record.synced_at_ms, 0u);
  EXPECT_EQ(record.insertions, 0u);
  EXPECT_TRUE(record.changed_files.empty());
  ASSERT_TRUE(record.lease.has_value());
  EXPECT_EQ(record.lease->agent_session_id, "new");

  // A change in the sandbox comes back as a patch the project takes.
  vorlith_testkit::write_file((envd.workspace() / "src/a.c").string(), "int a = 1;\n");
  vorlith_testkit::write_file((envd.workspace() / "bin.dat").string(), std::string("\0\1\2", 3));
  auto diff = run_task(cloud_terminal_get_diff(client(), *got));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_NE(diff->find("GIT binary patch"), std::string::npos);
  vorlith_testkit::write_file(project + "/change.patch", *diff);
  vorlith_testkit::git_in(project, {"apply", "--binary", "change.patch"});
  EXPECT_EQ(slurp(project + "/src/a.c"), "int a = 1;\n");
  EXPECT_EQ(slurp(project + "/bin.dat"), std::string("\0\1\2", 3));
}

TEST_F(TerminalLeaseTest, ResyncKeepsTheSandboxRepositoryAndHeavyDirectories) {
  vorlith_testkit::TempDir root;
  SandboxedEnvd envd(root.path() / "sandbox");
  route_envd(envd);
  std::string project = root / "proj";
  vorlith_testkit::write_file(project + "/a.txt", "local\n");
  auto lease = cached_lease(std::chrono::steady_clock::now());

  auto fresh = run_task(cloud_terminal_sync_workspace(client(), lease, project, false, false));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(slurp(envd.home() / ".vorlith-auth.env"), cloud_auth_mode_script(false));
  for (const char* kept : {"node_modules/m", "target/t", ".venv/v"})
    vorlith_testkit::write_file((envd.workspace() / kept).string(), "heavy");
  vorlith_testkit::write_file((envd.workspace() / "stray.txt").string(), "gone after resync");
  vorlith_testkit::write_file(project + "/b.txt", "new\n");

  auto resync = run_task(cloud_terminal_sync_workspace(client(), lease, project, true, true));
  ASSERT_TRUE(resync) << resync.error();
  for (const char* kept : {"node_modules/m", "target/t", ".venv/v", "a.txt", "b.txt", ".git/HEAD"})
    EXPECT_TRUE(fs::exists(envd.workspace() / kept)) << kept;
  EXPECT_FALSE(fs::exists(envd.workspace() / "stray.txt"));

  // No /workspace repository: an empty patch.
  fs::remove_all(envd.workspace() / ".git");
  auto diff = run_task(cloud_terminal_get_diff(client(), lease));
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ(*diff, "");
}

TEST_F(TerminalLeaseTest, NothingToUploadStillWritesAuthAndRunsTheScript) {
  vorlith_testkit::TempDir root;
  SandboxedEnvd envd(root.path() / "sandbox");
  route_envd(envd);
  std::string project = root / "proj";
  vorlith_testkit::write_file(project + "/node_modules/x", "x");
  auto done = run_task(cloud_terminal_sync_workspace(client(), cached_lease({}), project, true, false));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(envd.uploads, (std::vector<std::string>{"/home/workspace-agent/.vorlith-auth.env"}));
  EXPECT_TRUE(fs::exists(envd.workspace() / ".git/HEAD"));

  // A failing script reports its exit code and error output.
  fake_.cloud().route("POST", "/process.Process/Start",
                      [](Exchange& e) { reply_stream(e, command_reply("", "  tar: broken  \n", 2)); });
  auto failed = run_task(cloud_terminal_sync_workspace(client(), cached_lease({}), project, true, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sandbox workspace initialization failed (exit 2): tar: broken");
  auto diff = run_task(cloud_terminal_get_diff(client(), cached_lease({})));
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error(), "failed to export diff from cloud workspace: tar: broken");
}

}  // namespace
