// A cloud terminal through the built host: pty_create with the runtime
// "cloud" provisions a sandbox at a loopback TLS stand-in for the
// agent-sessions API and envd (the test build's deployment file points the
// host there), uploads the project, attaches, and streams the attach
// process's output as pty.output frames; input, kill and the end of the
// host reach envd.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::FakeCloud;

const std::string kBase = "https://api.cloud.test";
const std::string kKey = "cloud-key-5b2c";
const std::string kConnecting = "\x1b[90m[cloud] 正在连接云端沙盒 (4 vCPU · 4 GB · Ubuntu 22.04)...\x1b[0m\r\n";
const std::string kSyncBanner = "\x1b[90m[cloud] 正在同步当前工作区快照至云端 /workspace...\x1b[0m\r\n";
const std::string kClear = "\x1b[2J\x1b[H";

std::string envelope(std::string_view payload) {
  std::string out(1, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}
std::string event_message(const json& event) { return envelope(json{{"event", event}}.dump()); }

fs::path made_dir(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

// envd calls as the stand-in saw them, in order, with a wait on their count.
class EnvdLog {
 public:
  void add(std::string kind, json body) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::move(kind), std::move(body));
    changed_.notify_all();
  }
  bool wait(const std::string& kind, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testkit::kLongWait, [&] { return of(kind).size() >= count; });
  }
  std::vector<json> bodies(const std::string& kind) {
    std::lock_guard lock(mutex_);
    return of(kind);
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }

 private:
  std::vector<json> of(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& c : calls_)
      if (c.first == kind) out.push_back(c.second);
    return out;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> calls_;
};

class CloudTerminal : public ::testing::Test {
 protected:
  CloudTerminal() {
    vorlith_testkit::init_git_repo(work_.string());
    vorlith_testkit::write_file((work_ / "a.txt").string(), "one\n");
    vorlith_testkit::commit_all(work_.string(), "first");
    cloud_.reply("GET", "/v1/agent-sessions", 200, R"({"sessions":[]})");
    cloud_.reply("POST", "/v1/agent-sessions", 201, R"({"sid":"sid-1"})");
    cloud_.reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 200,
                 R"({"sandboxId":"sbx-1","envdAccessToken":"envd-token"})");
    cloud_.reply("POST", "/files", 200, "[]");
    cloud_.route("POST", "/process.Process/Start", [this](Exchange& e) { start(e); });
    for (const char* call : {"SendInput", "Update", "SendSignal"}) {
      cloud_.route("POST", std::string("/process.Process/") + call, [this, kind = std::string(call)](Exchange& e) {
        log_->add(kind, json::parse(e.request().body));
        e.respond(200, "application/json", "{}");
      });
    }
    cloud_.write_deployment(dir_.path() / "deployment.json", kBase, ca_);
    // The envd calls get wider limits: a loaded machine can take seconds
    // over one TLS handshake, and those limits are not what is tested here.
    options_ = testkit::host_options({{"VORLITH_TEST_CLOUD_DEPLOYMENT", (dir_.path() / "deployment.json").string()},
                                      {"VORLITH_TEST_ENVD_TIMEOUT_SCALE", "12"}});
    options_.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                         "no_proxy",   "NO_PROXY",    "VORLITH_CLOUD_BASE_URL", "VORLITH_CLOUD_API_KEY"};
    host_ = std::make_unique<testkit::ProfileHost>(options_);
  }
  void SetUp() override { ASSERT_TRUE(host_->handshaken()); }

  // The attach process starts, prints its prompt and runs until the host
  // lets go of the stream; commands end at once.
  void start(Exchange& exchange) {
    auto body = json::parse(exchange.request().body.substr(5));
    exchange.start_stream(200, "application/connect+json");
    if (!body.contains("pty")) {
      log_->add("command", body);
      exchange.send_chunk(event_message({{"start", {{"pid", 90}}}}) + event_message({{"end", {{"exitCode", 0}}}}));
      exchange.end_stream();
      return;
    }
    log_->add("pty", body);
    exchange.send_chunk(event_message({{"start", {{"pid", 7}}}}) +
                        event_message({{"data", {{"pty", vorlith_core::base64::encode("hello$ ")}}}}));
    (void)exchange.wait_for_close(testkit::kLongWait);
  }

  json create_params() const {
    // The sandbox's tmux session is named after the tile, reduced to a
    // shell-safe word.
    return {{"id", "c.1"},        {"cols", 80},            {"rows", 24},
            {"cwd", work_.string()}, {"runtime", "cloud"}, {"cloudBaseUrl", kBase},
            {"cloudAccessToken", kKey}};
  }

  // The decoded output of c1 until it holds `needle`.
  std::string output_until(const std::string& needle) {
    std::string out;
    auto take = [&](const auto& f) {
      const json& j = f.json;
      if (j.value("streamId", "") == "pty:c.1" && j.value("kind", "") == "pty.output") {
        const std::string data = j.at("payload").at("data").get<std::string>();
        out += vorlith_core::base64::decode(data).value();
        data_frames_.push_back(data);
      }
      if (j.value("kind", "") == "pty.exit") exits_++;
    };
    for (const auto& f : host_->p.events()) take(f);
    while (out.find(needle) == std::string::npos) {
      auto frame = host_->p.read_frame();
      if (!frame) return out;
      take(*frame);
    }
    return out;
  }

  vorlith_testkit::TempDir dir_{"cloud-terminal"};
  fs::path work_ = dir_.path() / "work";
  vorlith_testkit::http::TestCertificateAuthority ca_{made_dir(dir_.path() / "ca")};
  std::shared_ptr<EnvdLog> log_ = std::make_shared<EnvdLog>();
  FakeCloud cloud_{ca_, {"api.cloud.test", "*.sb.cloud.test"}};
  testkit::HostOptions options_;
  std::unique_ptr<testkit::ProfileHost> host_;
  std::vector<std::string> data_frames_;
  int exits_ = 0;
};

TEST_F(CloudTerminal, StreamsTheSandboxShellAndKillEndsItsTmuxSession) {
  ASSERT_FALSE(host_->call("pty_create", create_params()).contains("error"));
  EXPECT_EQ(output_until("hello$ "), kConnecting + kSyncBanner + kClear + "hello$ ");
  EXPECT_EQ(data_frames_.back(), vorlith_core::base64::encode("hello$ "));  // as envd sent it
  auto start = log_->bodies("pty").at(0);
  EXPECT_EQ(start.at("tag"), "pty:c_1");
  EXPECT_EQ(start.at("pty"), (json{{"size", {{"cols", 80}, {"rows", 24}}}}));
  EXPECT_EQ(host_->call("pty_get_pid", {{"id", "c.1"}})["result"], 7);

  ASSERT_EQ(host_->call("pty_write", {{"id", "c.1"}, {"data", "ls\r"}})["result"], json());
  ASSERT_TRUE(log_->wait("SendInput", 1));
  EXPECT_EQ(vorlith_core::base64::decode(log_->bodies("SendInput")[0]["input"]["pty"].get<std::string>()).value(),
            "ls\r");

  ASSERT_EQ(host_->call("pty_kill", {{"id", "c.1"}})["result"], json());
  ASSERT_TRUE(log_->wait("command", 2));
  EXPECT_EQ(log_->bodies("command")[1]["process"]["args"][1],
            "tmux kill-session -t 'c_1' >/dev/null 2>&1 || true");
  EXPECT_EQ(log_->kinds(), (std::vector<std::string>{"command", "pty", "SendInput", "SendSignal", "command"}));
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(host_->p.stderr_text().find(kKey), std::string::npos);
  EXPECT_EQ(host_->p.stderr_text().find("envd-token"), std::string::npos);
}

TEST_F(CloudTerminal, DetachLeavesTheTmuxSessionRunning) {
  ASSERT_FALSE(host_->call("pty_create", create_params()).contains("error"));
  output_until("hello$ ");
  ASSERT_EQ(host_->call("pty_detach", {{"id", "c.1"}})["result"], json());
  ASSERT_TRUE(log_->wait("SendSignal", 1));
  EXPECT_EQ(log_->bodies("SendSignal")[0], (json{{"process", {{"pid", 7}}}, {"signal", "SIGNAL_SIGKILL"}}));
  // A second terminal of the project reuses the synced sandbox without a banner.
  json again = create_params();
  again["id"] = "c.2";
  ASSERT_FALSE(host_->call("pty_create", again).contains("error"));
  ASSERT_TRUE(log_->wait("pty", 2));
  EXPECT_EQ(log_->bodies("pty")[1].at("tag"), "pty:c_2");
  EXPECT_EQ(log_->bodies("command").size(), 1u);  // no second upload, no kill-session
}

TEST_F(CloudTerminal, WithoutACredentialTheTerminalEndsBeforeAnyRequest) {
  json params = create_params();
  params.erase("cloudAccessToken");
  ASSERT_FALSE(host_->call("pty_create", params).contains("error"));
  const std::string failure =
      "\r\n\x1b[31m[cloud] 云端沙盒连接失败:\x1b[0m Vorlith Cloud session token is required for E2B sandbox "
      "execution\r\n";
  EXPECT_EQ(output_until(failure), kConnecting + failure);
  while (exits_ == 0) {
    auto frame = host_->p.read_frame();
    ASSERT_TRUE(frame);
    if (frame->json.value("streamId", "") == "pty:c.1" && frame->json.value("kind", "") == "pty.exit") ++exits_;
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

// The host's input ends while the terminal streams: the terminal lets go of
// its attach process only, and the next host's terminal of that name
// attaches to the same tmux session.
TEST_F(CloudTerminal, AClosedHostLetsGoAndTheNextHostAttachesAgain) {
  ASSERT_FALSE(host_->call("pty_create", create_params()).contains("error"));
  output_until("hello$ ");
  host_->p.close_stdin();
  ASSERT_TRUE(log_->wait("SendSignal", 1));
  EXPECT_TRUE(host_->p.wait_exit());
  EXPECT_EQ(log_->kinds(), (std::vector<std::string>{"command", "pty", "SendSignal"}));

  host_ = std::make_unique<testkit::ProfileHost>(options_);
  ASSERT_TRUE(host_->handshaken());
  data_frames_.clear();
  ASSERT_FALSE(host_->call("pty_create", create_params()).contains("error"));
  EXPECT_NE(output_until("hello$ ").find("hello$ "), std::string::npos);
  auto starts = log_->bodies("pty");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].at("tag"), "pty:c_1");
  EXPECT_EQ(starts[1]["process"]["args"][2], starts[0]["process"]["args"][2]);
}

}  // namespace
