// A cloud terminal's session against a loopback TLS stand-in for the
// agent-sessions API and envd: the attach process's Start stream is scripted
// per test (start pid, data frames, drops, exits), every envd call is
// recorded, and the test waits on what the stand-in has seen, never on time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent_session_fixture.hpp"
#include "vorlith_cloud_sandbox/pty_session.hpp"
#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/gate.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorlith_cloud_sandbox::cloud_pty;
using cloud_sandbox_tests::FakeAgentSessions;
using vorlith_terminal::CloudPtyCommand;
using vorlith_testkit::http::Exchange;

constexpr const char* kLeaseReply = R"({"sandboxId":"sbx-1","envdAccessToken":"envd-token","domain":""})";
const std::string kConnecting =
    "\x1b[90m[cloud] 正在连接云端沙盒 (4 vCPU · 4 GB · Ubuntu 22.04)...\x1b[0m\r\n";
const std::string kSyncBanner = "\x1b[90m[cloud] 正在同步当前工作区快照至云端 /workspace...\x1b[0m\r\n";
const std::string kClear = "\x1b[2J\x1b[H";
const std::string kSleeping = "\r\n\x1b[90m[cloud] 云端沙盒已休眠，按任意键自动唤醒并恢复会话...\x1b[0m\r\n";

std::string envelope(std::uint8_t flags, std::string_view payload) {
  std::string out(1, static_cast<char>(flags));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}
std::string event_message(const nlohmann::json& event) { return envelope(0, nlohmann::json{{"event", event}}.dump()); }
std::string started(std::uint32_t pid) { return event_message({{"start", {{"pid", pid}}}}); }
std::string pty_data(std::string_view base64) { return event_message({{"data", {{"pty", std::string(base64)}}}}); }
std::string exited(int code) { return event_message({{"end", {{"exitCode", code}, {"exited", true}}}}); }

// Records every event; waits are on what was recorded.
class RecordingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }
  struct Event {
    std::string name;
    std::optional<std::string> payload;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every output, decoded and joined.
  std::string output() const {
    std::string out;
    for (const auto& e : events())
      if (e.name == "pty-output-t1") out += vorlith_core::base64::decode(e.payload.value()).value();
    return out;
  }
  bool exited() const {
    for (const auto& e : events())
      if (e.name == "pty-exit-t1") return true;
    return false;
  }
  template <class P>
  bool wait_for(P holds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vorlith_testkit::kLongWait, [&] {
      lock.unlock();
      bool ok = holds();
      lock.lock();
      return ok;
    });
  }
  bool wait_output(const std::string& text) {
    return wait_for([&] { return output().find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// envd: the attach process's Start streams, scripted by the test; commands
// (kill-session, workspace scripts) end at once with exit 0; the unary
// process calls answer 200. Every call is recorded.
class FakeEnvd {
 public:
  struct Call {
    std::string path;
    nlohmann::json body;
  };

  void start(Exchange& exchange) {
    auto body = nlohmann::json::parse(exchange.request().body.substr(5));
    if (!body.contains("pty")) {
      record("command", body);
      exchange.start_stream(200, "application/connect+json");
      exchange.send_chunk(started(90) + exited(0));
      exchange.end_stream();
      return;
    }
    std::size_t index = record("pty", body);
    if (index < failing_starts) {
      exchange.respond(500, "text/plain", "no sandbox");
      return;
    }
    exchange.start_stream(200, "application/connect+json");
    while (true) {
      std::string chunk;
      bool end = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_ || !scripts_[index].empty(); });
        if (scripts_[index].empty()) return;  // released: the client has gone
        chunk = std::move(scripts_[index].front());
        scripts_[index].pop_front();
        end = chunk.empty();
      }
      if (end) {
        exchange.end_stream();
        return;
      }
      exchange.send_chunk(chunk);
    }
  }

  void unary(Exchange& exchange, const std::string& path) {
    std::size_t index = record(path, nlohmann::json::parse(exchange.request().body));
    if (path == "SendInput" && static_cast<long>(index) == hold_input.load()) hold.arrive_and_wait();
    exchange.respond(200, "application/json", "{}");
  }

  // Sends `chunk` on the `index`th attach stream (from 0); an empty chunk
  // ends the stream without an end-of-stream message (a dropped stream).
  void send(std::size_t index, std::string chunk) {
    std::lock_guard lock(mutex_);
    scripts_[index].push_back(std::move(chunk));
    changed_.notify_all();
  }
  void drop(std::size_t index) { send(index, ""); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::vector<Call> calls(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.path == path) out.push_back(c);
    return out;
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.path);
    return out;
  }
  bool wait_calls(const std::string& path, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vorlith_testkit::kLongWait, [&] { return counts_[path] >= count; });
  }
  // The text typed with each SendInput, in order.
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    for (const auto& c : calls("SendInput"))
      out.push_back(vorlith_core::base64::decode(c.body.at("input").at("pty").get<std::string>()).value());
    return out;
  }

  std::atomic<std::size_t> failing_starts{0};
  // The SendInput (from 0) held until `hold` opens; none when negative.
  std::atomic<long> hold_input{-1};
  vorlith_testkit::Gate hold;

 private:
  std::size_t record(const std::string& path, nlohmann::json body) {
    std::lock_guard lock(mutex_);
    calls_.push_back({path, std::move(body)});
    changed_.notify_all();
    return counts_[path]++;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::size_t, std::deque<std::string>> scripts_;
  bool released_ = false;
};

class PtySessionTest : public ::testing::Test {
 protected:
  PtySessionTest() {
    // A loaded machine can take seconds over one TLS handshake; the calls'
    // own limits are not what these tests look at.
    vorlith_cloud_sandbox::cloud_pty::test_seams::scale_envd_unary_timeouts(12);
    vorlith_cloud_session::test_seams::set_deployment(
        {"https://api.cloud.test", "https://relay.cloud.test", "sandbox.test"});
    vorlith_http::test_seams::set_connect_to("sandbox.test", "127.0.0.1", fake_.cloud().port());
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake_.cloud().port());
    fake_.cloud().route("POST", "/process.Process/Start", [this](Exchange& e) { envd_.start(e); });
    for (const char* call : {"SendInput", "Update", "SendSignal"}) {
      fake_.cloud().route("POST", std::string("/process.Process/") + call,
                          [this, path = std::string(call)](Exchange& e) { envd_.unary(e, path); });
    }
    fake_.cloud().reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 200, kLeaseReply);
    fs::create_directories(project_);
    project_ = fs::canonical(project_);
  }
  ~PtySessionTest() override {
    if (done_.valid() && done_.wait_for(0s) != std::future_status::ready) {
      detach();
      (void)ended();
    }
    envd_.release();
    envd_.hold.open();
    for (auto& t : threads_) t.join();
    vorlith_http::test_seams::clear_connect_to();
    vorlith_cloud_session::test_seams::reset_deployment();
    vorlith_cloud_sandbox::cloud_pty::test_seams::scale_envd_unary_timeouts(1);
  }

  // The project's record as a terminal left it: synced, with a fresh lease.
  void seed_record(bool synced = true) {
    auto record = project_cloud_sandbox(project_);
    ASSERT_TRUE(record) << record.error();
    auto locked = (*record)->try_lock();
    ASSERT_TRUE(locked);
    PtyLease lease;
    lease.agent_session_id = "sid-1";
    lease.sandbox_id = "sbx-1";
    lease.envd_access_token = "envd-token";
    lease.obtained_at = std::chrono::steady_clock::now();
    (*locked)->lease = lease;
    (*locked)->synced = synced;
  }

  vorlith_terminal::CloudPtyTask task(std::optional<std::string> agent = std::nullopt) {
    return {.tile_id = "t1",
            .cwd = project_.string(),
            .remote_session_key = "sess-1",
            .agent_type = std::move(agent),
            .cloud_base_url = std::string("https://api.cloud.test"),
            .access_token = std::string("cloud-key"),
            .auth_mode = std::nullopt,
            .cells = cells_,
            .commands = commands_,
            .sink = sink_};
  }

  void start(vorlith_terminal::CloudPtyTask t) {
    CloudPtySessionOptions options;
    options.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(clock_offset_.load()); };
    done_ = asio::co_spawn(asio::make_strand(io_), run_cloud_pty_session(std::move(t), options), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Waits for the session's end.
  bool ended() { return done_.wait_for(vorlith_testkit::kLongWait) == std::future_status::ready; }

  void input(std::string bytes) { (void)commands_->send(CloudPtyCommand{CloudPtyCommand::Input{std::move(bytes)}}); }
  void resize(std::uint16_t cols, std::uint16_t rows) {
    cells_->cols = cols;
    cells_->rows = rows;
    (void)commands_->send(CloudPtyCommand{CloudPtyCommand::Resize{cols, rows}});
  }
  void detach() {
    cells_->stop = true;
    (void)commands_->send(CloudPtyCommand{CloudPtyCommand::Detach{}});
  }
  void kill() {
    cells_->stop = true;
    (void)commands_->send(CloudPtyCommand{CloudPtyCommand::Kill{}});
  }

  vorlith_testkit::TempDir dir_{"cloud-pty-session"};
  fs::path project_ = dir_.path() / "project";
  FakeEnvd envd_;
  FakeAgentSessions fake_{{"127.0.0.1", "api.cloud.test", "*.sandbox.test"}};
  std::shared_ptr<vorlith_terminal::CloudPtyCells> cells_ = [] {
    auto cells = std::make_shared<vorlith_terminal::CloudPtyCells>();
    cells->cols = 100;
    cells->rows = 30;
    return cells;
  }();
  std::shared_ptr<vorlith_terminal::CloudCommandChannel> commands_ =
      std::make_shared<vorlith_terminal::CloudCommandChannel>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::atomic<long> clock_offset_{0};
  asio::io_context io_{2};
  std::future<void> done_;
  std::vector<std::thread> threads_;
};

// ------------------------------------------------------------ start request

TEST(CloudPtyStartMessage, CarriesTheAttachCommandAndTheTerminal) {
  auto message = cloud_pty_start_message("sess-1", std::nullopt, CloudAuthMode::Gateway, 120, 40);
  const auto& process = message.at("process");
  EXPECT_EQ(process.at("cmd"), "/bin/bash");
  ASSERT_EQ(process.at("args").size(), 3u);
  EXPECT_EQ(process.at("args")[0], "-l");
  EXPECT_EQ(process.at("args")[1], "-c");
  EXPECT_EQ(process.at("cwd"), "/workspace");
  EXPECT_EQ(process.at("envs"), (nlohmann::json{{"TERM", "xterm-256color"},
                                                {"COLORTERM", "truecolor"},
                                                {"LANG", "C.UTF-8"},
                                                {"LC_ALL", "C.UTF-8"}}));
  EXPECT_EQ(message.at("pty"), (nlohmann::json{{"size", {{"cols", 120}, {"rows", 40}}}}));
  EXPECT_EQ(message.at("tag"), "pty:sess-1");
  EXPECT_EQ(message.size(), 3u);

  const std::string command = process.at("args")[2];
  EXPECT_EQ(command,
            "export VORLITH_AUTH_MODE='vorlith-gateway'; if grep -q '☁' \"$HOME/.bashrc\" 2>/dev/null; then "
            "sed -i 's/☁️ *//g; s/☁ *//g' \"$HOME/.bashrc\" 2>/dev/null || true; fi; if [ -r "
            "\"$HOME/.vorlith-auth.env\" ]; then . \"$HOME/.vorlith-auth.env\"; elif [ 'vorlith-gateway' = "
            "'vorlith-gateway' ] && [ -r /etc/vorlith-gateway/env.sh ]; then . /etc/vorlith-gateway/env.sh; fi; "
            "tmux start-server >/dev/null 2>&1 || true; tmux set-option -g status off >/dev/null 2>&1 || true; "
            "tmux set-option -g mouse on >/dev/null 2>&1 || true; tmux set-option -s escape-time 0 >/dev/null "
            "2>&1 || true; if ! tmux has-session -t 'sess-1' 2>/dev/null; then tmux new-session -d -s 'sess-1' -c "
            "/workspace \"bash -lc 'echo -e \\\"\\\\033[90mVorlith Cloud · Ubuntu 22.04 · /workspace · claude | "
            "codex | opencode\\\\033[0m\\\"; exec bash -l'\"; fi; exec tmux attach-session -t 'sess-1'");
}

TEST(CloudPtyStartMessage, StartsOnlyAKnownAgentNamedExactly) {
  const std::string codex_start =
      "then tmux new-session -d -s 's' -c /workspace \"bash -lc 'echo -e \\\"\\\\033[90mVorlith Cloud · /workspace "
      "· Starting codex...\\\\033[0m\\\"; codex; exec bash -l'\"; fi;";
  EXPECT_NE(cloud_pty_attach_command("s", std::string(" codex "), CloudAuthMode::Gateway).find(codex_start),
            std::string::npos);
  for (const char* other : {"Claude", "claude; rm -rf /", "", "bash"}) {
    SCOPED_TRACE(other);
    auto command = cloud_pty_attach_command("s", std::string(other), CloudAuthMode::Gateway);
    EXPECT_NE(command.find("claude | codex | opencode"), std::string::npos);
    EXPECT_EQ(command.find("Starting"), std::string::npos);
  }
  for (const char* agent : {"claude", "opencode"}) {
    auto command = cloud_pty_attach_command("s", std::string(agent), CloudAuthMode::Gateway);
    EXPECT_NE(command.find(std::string("Starting ") + agent + "...\\\\033[0m\\\"; " + agent + "; exec bash -l"),
              std::string::npos);
  }
  auto byok = cloud_pty_attach_command("s", std::nullopt, CloudAuthMode::Byok);
  EXPECT_TRUE(byok.starts_with("export VORLITH_AUTH_MODE='byok';")) << byok;
  EXPECT_NE(byok.find("elif [ 'byok' = 'vorlith-gateway' ]"), std::string::npos);
  // A name the terminal layer did not reduce still cannot leave its quotes.
  auto odd = cloud_pty_attach_command("a'b c", std::nullopt, CloudAuthMode::Gateway);
  EXPECT_NE(odd.find("-t 'a_b_c'"), std::string::npos);
}

// ------------------------------------------------------------------ sessions

TEST_F(PtySessionTest, UnsyncedProjectShowsBannersThenStreamsOutputUnchanged) {
  vorlith_testkit::init_git_repo(project_.string());
  vorlith_testkit::write_file((project_ / "a.txt").string(), "hello\n");
  vorlith_testkit::commit_all(project_.string());
  fake_.cloud().reply("POST", "/files", 200, "[]");
  seed_record(/*synced=*/false);
  start(task());

  ASSERT_TRUE(envd_.wait_calls("pty", 1));
  // The uploads and the workspace script came before the attach process.
  EXPECT_EQ(envd_.order(), (std::vector<std::string>{"command", "pty"}));
  EXPECT_EQ(sink_->output(), kConnecting + kSyncBanner + kClear);
  const std::string frame = vorlith_core::base64::encode("$ prompt");
  envd_.send(0, started(7) + pty_data(frame));
  ASSERT_TRUE(sink_->wait_output("$ prompt"));
  auto events = sink_->events();
  EXPECT_EQ(events.back().name, "pty-output-t1");
  EXPECT_EQ(events.back().payload, frame);
  EXPECT_EQ(cells_->pid.load(), 7u);

  detach();
  ASSERT_TRUE(ended());
  EXPECT_EQ(envd_.calls("SendSignal").size(), 1u);
  EXPECT_EQ(envd_.calls("SendSignal")[0].body, (nlohmann::json{{"process", {{"pid", 7}}}, {"signal", "SIGNAL_SIGKILL"}}));
  EXPECT_EQ(envd_.calls("command").size(), 1u);  // no kill-session
  EXPECT_FALSE(sink_->exited());
  EXPECT_TRUE(commands_->closed());
}

TEST_F(PtySessionTest, InputBeforeStartIsDeliveredFirstAndWaitingInputIsOneRequest) {
  seed_record();
  start(task());
  ASSERT_TRUE(envd_.wait_calls("pty", 1));
  EXPECT_EQ(sink_->output(), "");  // synced with a lease: no banner
  auto body = envd_.calls("pty")[0].body;
  EXPECT_EQ(body.at("pty"), (nlohmann::json{{"size", {{"cols", 100}, {"rows", 30}}}}));

  input("ls");
  input(" -l");
  envd_.send(0, started(5));
  ASSERT_TRUE(envd_.wait_calls("SendInput", 1));
  input("\r");
  ASSERT_TRUE(envd_.wait_calls("SendInput", 2));
  EXPECT_EQ(envd_.inputs(), (std::vector<std::string>{"ls -l", "\r"}));

  envd_.hold_input = 2;
  input("a");
  ASSERT_TRUE(envd_.hold.wait_arrived(1));
  std::string typed;
  for (int i = 0; i < 50; ++i) {
    std::string key = i == 25 ? std::string("\x03") : std::string(1, static_cast<char>('A' + i % 26));
    typed += key;
    input(key);
  }
  envd_.hold.open();
  ASSERT_TRUE(envd_.wait_calls("SendInput", 4));
  detach();
  ASSERT_TRUE(ended());
  EXPECT_EQ(envd_.inputs(), (std::vector<std::string>{"ls -l", "\r", "a", typed}));
  EXPECT_TRUE(envd_.calls("Update").empty());  // the cells still held the size sent
}

TEST_F(PtySessionTest, ResizeBeforeStartIsOneUpdateAfterItAndEveryLaterResizeIsSent) {
  seed_record();
  start(task());
  ASSERT_TRUE(envd_.wait_calls("pty", 1));
  resize(1, 1);  // the terminal layer raises it; the cells hold what it stored
  resize(80, 24);
  envd_.send(0, started(5));
  ASSERT_TRUE(envd_.wait_calls("Update", 1));
  resize(80, 24);
  ASSERT_TRUE(envd_.wait_calls("Update", 2));
  detach();
  ASSERT_TRUE(ended());
  auto updates = envd_.calls("Update");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& u : updates)
    EXPECT_EQ(u.body, (nlohmann::json{{"process", {{"pid", 5}}}, {"pty", {{"size", {{"cols", 80}, {"rows", 24}}}}}}));
}

TEST_F(PtySessionTest, ProcessExitEndsTheTerminalWithoutReconnecting) {
  seed_record();
  start(task());
  ASSERT_TRUE(envd_.wait_calls("pty", 1));
  envd_.send(0, started(5) + pty_data(vorlith_core::base64::encode("bye")) + exited(0));
  ASSERT_TRUE(ended());
  EXPECT_TRUE(sink_->exited());
  EXPECT_EQ(sink_->events().back().name, "pty-exit-t1");
  EXPECT_FALSE(sink_->events().back().payload);
  EXPECT_EQ(envd_.calls("pty").size(), 1u);
  EXPECT_TRUE(envd_.calls("SendSignal").empty());
  EXPECT_TRUE(commands_->send(CloudPtyCommand{CloudPtyCommand::Input{"x"}}).has_value());
}

// The stream is read ahead while the session writes out what came before:
// frames split across chunks anywhere, and keys typed meanwhile, still come
// out whole, in order, each payload as envd sent it, the exit last.
TEST_F(PtySessionTest, LongOutputInManyChunksKeepsItsOrderWhileKeysAreTyped) {
  seed_record();
  start(task());
  ASSERT_TRUE(envd_.wait_calls("pty", 1));
  envd_.send(0, started(5));
  std::string expected, typed;
  std::vector<std::string> payloads;
  std::string pending;
  for (int i = 0; i < 300; ++i) {
    std::string text = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 300, 'y') + "\n";
    expected += text;
    payloads.push_back(vorlith_core::base64::encode(text));
    pending += pty_data(payloads.back());
    // Cut where it falls: inside a header, inside a payload, or whole.
    const std::size_t cut = i % 3 == 0 ? pending.size() : pending.size() - static_cast<std::size_t>(1 + i % 40);
    envd_.send(0, pending.substr(0, cut));
    pending.erase(0, cut);
    if (i % 25 == 0) {
      std::string key(1, static_cast<char>('a' + i / 25));
      typed += key;
      input(key);
    }
  }
  envd_.send(0, pending + exited(0));
  ASSERT_TRUE(ended());
  EXPECT_EQ(sink_->output(), expected);
  std::vector<std::string> sent;
  for (const auto& e : sink_->events())
    if (e.name == "pty-output-t1") sent.push_back(e.payload.value());
  EXPECT_EQ(sent, payloads);
  EXPECT_EQ(sink_->events().back().name, "pty-exit-t1");
  std::string delivered;
  for (const auto& bytes : envd_.inputs()) delivered += bytes;
  EXPECT_EQ(delivered, typed);
}

TEST_F(PtySessionTest, KillSignalsTheProcessAndEndsTheTmuxSession) {
  seed_record();
  start(task());
  ASSERT_TRUE(envd_.wait_calls("pty", 1));
  envd_.send(0, started(5) + pty_data(vorlith_core::base64::encode("$ ")));
  ASSERT_TRUE(sink_->wait_output("$ "));
  EXPECT_EQ(cells_->pid.load(), 5u);
  kill();
  ASSERT_TRUE(ended());
  EXPECT_EQ(envd_.order(), (std::vector<std::string>{"pty", "SendSignal", "command"}));
  auto script = envd_.calls("command")[0].body.at("process").at("args")[1].get<std::string>();
  EXPECT_EQ(script, "tmux kill-session -t 'sess-1' >/dev/null 2>&1 || true");
  EXPECT_FALSE(sink_->exited());
}

TEST_F(PtySessionTest, AFailedStartIsRetriedOnceWithAFreshLease) {
  seed_record();
  envd_.failing_starts = 2;
  start(task());
  ASSERT_TRUE(ended());
  EXPECT_EQ(envd_.calls("pty").size(), 2u);
  EXPECT_EQ(fake_.count("POST", "/v1/agent-sessions/sid-1/pty-lease"), 1u);
  EXPECT_EQ(sink_->output(), "\r\n\x1b[31m[cloud] 终端连接中断:\x1b[0m envd PTY Start HTTP 500: no sandbox\r\n");
  EXPECT_TRUE(sink_->exited());
}

TEST_F(PtySessionTest, DropsReconnectSilentlyThenPauseAndAKeyWakesTheSandbox) {
  seed_record();
  start(task());
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(envd_.wait_calls("pty", i + 1)) << i;
    clock_offset_ += 4;  // open over 3 s, but without output
    envd_.send(i, started(10 + static_cast<std::uint32_t>(i)));
    envd_.drop(i);
  }
  ASSERT_TRUE(sink_->wait_output(kSleeping));
  EXPECT_EQ(envd_.calls("pty").size(), 7u);
  EXPECT_EQ(sink_->output(), kSleeping);
  EXPECT_EQ(fake_.count("POST", "/v1/agent-sessions/sid-1/pty-lease"), 6u);
  EXPECT_FALSE(sink_->exited());
  {
    auto record = project_cloud_sandbox(project_);
    ASSERT_TRUE(record);
    auto locked = (*record)->try_lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ((*locked)->status, "paused");
  }

  resize(90, 30);  // ignored while paused
  input("k");
  ASSERT_TRUE(envd_.wait_calls("pty", 8));
  EXPECT_TRUE(envd_.calls("Update").empty());
  envd_.send(7, started(20));
  ASSERT_TRUE(envd_.wait_calls("SendInput", 1));
  EXPECT_EQ(envd_.inputs(), (std::vector<std::string>{"k"}));
  EXPECT_EQ(envd_.calls("SendInput")[0].body.at("process").at("pid"), 20);
  detach();
  ASSERT_TRUE(ended());
}

TEST_F(PtySessionTest, HealthyOutputRestoresTheBudgetAndALongSilenceGoesStraightToTheBanner) {
  seed_record();
  start(task());
  ASSERT_TRUE(envd_.wait_calls("pty", 1));
  // Output within 3 s of the stream's start does not count as healthy: the
  // drop 601 s after the session's start pauses, where 599 s after that
  // output would have reconnected.
  envd_.send(0, started(1) + pty_data(vorlith_core::base64::encode("open")));
  ASSERT_TRUE(sink_->wait_output("open"));
  clock_offset_ += 2;
  envd_.send(0, pty_data(vorlith_core::base64::encode("early")));
  ASSERT_TRUE(sink_->wait_output("early"));
  envd_.drop(0);
  ASSERT_TRUE(envd_.wait_calls("pty", 2));
  clock_offset_ += 599;
  envd_.send(1, started(2));
  envd_.drop(1);
  ASSERT_TRUE(sink_->wait_output(kSleeping));
  EXPECT_EQ(envd_.calls("pty").size(), 2u);

  input("w");
  ASSERT_TRUE(envd_.wait_calls("pty", 3));
  envd_.send(2, started(3) + pty_data(vorlith_core::base64::encode("again")));
  ASSERT_TRUE(sink_->wait_output("again"));
  clock_offset_ += 4;
  envd_.send(2, pty_data(vorlith_core::base64::encode("late")));
  ASSERT_TRUE(sink_->wait_output("late"));
  // Healthy output now: the next drop reconnects instead of pausing.
  envd_.drop(2);
  ASSERT_TRUE(envd_.wait_calls("pty", 4));
  detach();
  ASSERT_TRUE(ended());
  EXPECT_EQ(sink_->output().find(kSleeping), sink_->output().rfind(kSleeping));
}

TEST_F(PtySessionTest, ALeaseFailureIsShownAndEndsTheTerminal) {
  seed_record(/*synced=*/false);
  fake_.cloud().reply("POST", "/v1/agent-sessions/sid-1/pty-lease", 403, R"({"message":"plan expired"})");
  start(task());
  ASSERT_TRUE(ended());
  EXPECT_EQ(sink_->output(), kConnecting + "\r\n\x1b[31m[cloud] 云端沙盒连接失败:\x1b[0m plan expired (HTTP 403)\r\n");
  EXPECT_TRUE(sink_->exited());
  EXPECT_TRUE(envd_.calls("pty").empty());
}

TEST_F(PtySessionTest, StopFlagBeforeConnectingEndsWithoutARequest) {
  seed_record();
  detach();
  start(task());
  ASSERT_TRUE(ended());
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(fake_.cloud().requests().empty());
}

}  // namespace
