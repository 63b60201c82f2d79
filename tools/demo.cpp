// Plays a short scripted exchange with the host over its standard input and
// output, as the front end would, and prints every frame it gets back: the
// handshake, a chat saved and loaded, a terminal that runs one command
// whose output is shown decoded before the terminal is killed, and one chat
// turn against a scripted model on a loopback server of the demo's own (no
// network, no key): it reads a file, runs `echo hi` and answers "Done.";
// then one step of the autonomous terminal operator, one connection test
// and one routing sub-turn against the same model; then, when the pinned
// Codex CLI is at hand, one supervised branch dispatched natively to its
// app-server, whose model is a second loopback server (said and skipped
// otherwise); last, the companion server with a phone on 127.0.0.1 that
// receives a pushed snapshot and sends one input.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/base64.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_testkit/codex_cli.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/phone_client.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace client = vorlith_host_client;
using namespace std::chrono_literals;

namespace {

std::string decode_base64(const std::string& text) { return vorlith_core::base64::decode(text).value_or(""); }

// The text a reader of the terminal would see: escape sequences dropped,
// carriage returns and blank lines left out.
std::string visible_text(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1b' && i + 1 < bytes.size()) {
      char kind = bytes[++i];
      if (kind == '[') {
        while (i + 1 < bytes.size() && !(bytes[i + 1] >= 0x40 && bytes[i + 1] <= 0x7E)) ++i;
        ++i;
      } else if (kind == ']') {
        while (i + 1 < bytes.size() && bytes[i + 1] != '\a' && bytes[i + 1] != '\x1b') ++i;
        ++i;
      } else if (kind == '(' || kind == ')') {
        ++i;
      }
      continue;
    }
    if (c == '\r') continue;
    if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
    out += c;
  }
  return out;
}

class Demo {
 public:
  explicit Demo(client::HostClient& host) : host_(host) {}

  // Sends one request and prints every frame until its response; the
  // response's JSON, or null when none came. An answer other than
  // `must_succeed` says (none: either may come) counts as a failure.
  nlohmann::json step(const char* method, const nlohmann::json& params, std::optional<bool> must_succeed = true,
                      std::chrono::milliseconds wait = 10s) {
    std::string id = client::random_uuid();
    std::string payload = client::request_json(id, method, params, static_cast<std::uint64_t>(wait.count()));
    std::printf("-> %s\n", payload.c_str());
    if (host_.write_frame(payload)) {
      ++failures_;
      return nullptr;
    }
    for (;;) {
      auto frame = host_.read_frame(wait + 5s);
      if (!frame) {
        std::printf("<- (no response)\n");
        ++failures_;
        return nullptr;
      }
      std::printf("<- %s\n", printable(*frame).c_str());
      if (!frame->is_response()) {
        take_event(frame->json);
        continue;
      }
      if (frame->json.value("id", "") != id) continue;
      if (must_succeed && frame->json.value("ok", false) != *must_succeed) ++failures_;
      return frame->json;
    }
  }

  // Sends one request and reads until its response without printing (for
  // polling); the response's JSON, or null when none came.
  nlohmann::json quiet(const char* method, const nlohmann::json& params, std::chrono::milliseconds wait = 10s) {
    std::string id = client::random_uuid();
    if (host_.write_frame(client::request_json(id, method, params, static_cast<std::uint64_t>(wait.count()))))
      return nullptr;
    for (;;) {
      auto frame = host_.read_frame(wait + 5s);
      if (!frame) return nullptr;
      if (!frame->is_response()) {
        take_event(frame->json);
        continue;
      }
      if (frame->json.value("id", "") == id) return frame->json;
    }
  }

  // Reads event frames until the terminal's decoded output holds `needle`
  // (with an empty needle: until it shows anything).
  bool wait_for_output(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto seen = [&] { return needle.empty() ? !terminal_output_.empty() : terminal_output_.contains(needle); };
    while (!seen()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto frame = host_.read_frame(left);
      if (!frame) break;
      std::printf("<- %s\n", frame->payload.c_str());
      if (!frame->is_response()) take_event(frame->json);
    }
    if (seen()) return true;
    ++failures_;
    return false;
  }

  // Reads frames until an event of this kind arrives; prints it.
  bool wait_for_event(const std::string& kind) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto frame = host_.read_frame(left);
      if (!frame) break;
      std::printf("<- %s\n", frame->payload.c_str());
      if (frame->is_response()) continue;
      take_event(frame->json);
      if (frame->json.value("kind", "") == kind) return true;
    }
    ++failures_;
    return false;
  }
  void fail() { ++failures_; }

  const std::string& terminal_output() const { return terminal_output_; }
  int failures() const { return failures_; }

  static constexpr const char* kTerminal = "demo-terminal";

 private:
  // The companion's pairing token is a secret: never shown.
  static std::string printable(const client::Frame& frame) {
    const auto& result = frame.json.is_object() ? frame.json.value("result", nlohmann::json()) : nlohmann::json();
    if (!result.is_object() || !result.contains("token")) return frame.payload;
    auto shown = frame.json;
    shown["result"]["token"] = "(not shown)";
    return shown.dump();
  }

  void take_event(const nlohmann::json& event) {
    if (event.value("kind", "") == "chat-token") std::printf("   token: %s\n", event["payload"]["token"].dump().c_str());
    if (event.value("kind", "") == "autonomous-token")
      std::printf("   autonomous token: %s\n", event["payload"].dump().c_str());
    if (event.value("kind", "") == "chat-action") {
      auto action = nlohmann::json::parse(event["payload"].value("action", ""), nullptr, false);
      std::printf("   action: %s\n", action.dump().c_str());
    }
    if (event.value("streamId", "") == std::string("pty:") + kTerminal && event.value("kind", "") == "pty.output")
      terminal_output_ += decode_base64(event["payload"].value("data", ""));
  }

  client::HostClient& host_;
  std::string terminal_output_;
  int failures_ = 0;
};

nlohmann::json result_of(const nlohmann::json& response) {
  return response.is_object() ? response.value("result", nlohmann::json()) : nlohmann::json();
}

// One supervised branch run natively on the Codex CLI's app-server, as the
// front end and the supervisor loop drive it: a chat turn explores one task
// in a fresh repository with a codex branch, the launch is claimed, its
// worktree made and its native launch started; the host's execution
// service starts the app-server, whose agent (answered by the loopback
// model) writes a file and says so; the run view shows the attempt's end.
void native_dispatch(Demo& demo, vorlith_testkit::http::ScriptedProvider& chat, const nlohmann::json& config,
                     vorlith_testkit::codex::CodexModel& codex_model, const std::filesystem::path& workspace) {
  using nlohmann::json;
  using vorlith_testkit::http::ScriptedAnswer;
  const std::string project = (workspace / "native-project").string();
  std::error_code ignored;
  std::filesystem::remove_all(project, ignored);
  try {
    vorlith_testkit::init_git_repo(project);
    vorlith_testkit::write_file(project + "/README", "A project for the native dispatch.\n");
    vorlith_testkit::commit_all(project, "first");
  } catch (const std::exception& e) {
    std::printf("cannot make the project's repository: %s\n", e.what());
    demo.fail();
    return;
  }
  codex_model.push(vorlith_testkit::codex::ModelAnswer::calling(
      {"call-1", "exec_command", json{{"cmd", "printf 'hello\\n' > hello.txt"}}, ""}));
  codex_model.push(vorlith_testkit::codex::ModelAnswer::saying("hello.txt says hello."));
  // Fresh ids each time: the demo's profile outlives it, and the same chat
  // message and call would find the run they made before.
  const std::string fresh = client::random_uuid();
  chat.push(ScriptedAnswer::calling(
      {{"call-fork-" + fresh, "fork_explore",
        {{"prompt", "Say hello in a file."},
         {"approaches", json::array({{{"task", "Write hello.txt."}, {"cwd", project}, {"agent_type", "codex"}}})}}}}));
  chat.push(ScriptedAnswer::saying({"Exploring."}));
  demo.step("backend_invoke",
            {{"command", "invoke_chat_agent"},
             {"args",
              {{"messages", json::array()},
               {"message", "Explore one way to say hello in a file, with Codex."},
               {"config", config},
               {"workspace", {{"active_project", project}, {"tiles", json::array()}, {"connections", json::array()}}},
               {"runId", "demo-explore-" + fresh},
               {"clientMessageId", "demo-message-" + fresh},
               {"generation", 1}}}},
            true, 120s);
  const json owner = "demo-supervisor";
  const json claimed = result_of(demo.step(
      "backend_invoke",
      {{"command", "supervisor_claim_launch_jobs"}, {"args", {{"lease_owner", owner}, {"limit", 1}, {"lease_ms", 300000}}}}));
  if (!claimed.is_array() || claimed.size() != 1) {
    std::printf("no launch to claim\n");
    demo.fail();
    return;
  }
  const json job = {{"job_id", claimed[0]["id"]}, {"lease_owner", owner}};
  // The launch as it will run: in the branch's own worktree.
  const json materialized = result_of(
      demo.step("backend_invoke", {{"command", "supervisor_materialize_launch_worktree"}, {"args", job}}, true, 60s));
  const std::string cwd = materialized.is_object() ? materialized.value("cwd", "") : "";
  const json started =
      result_of(demo.step("backend_invoke", {{"command", "supervisor_start_machine_launch"}, {"args", job}}, true, 60s));
  const std::string dispatch = started.is_object() ? started.value("dispatch_id", "") : "";
  if (dispatch.empty()) return;

  // The run view, read as the front end polls it, until the attempt ends.
  json fork;
  std::string phase;
  for (auto until = std::chrono::steady_clock::now() + 3min; std::chrono::steady_clock::now() < until;) {
    for (const auto& entry : result_of(demo.quiet(
             "backend_invoke", {{"command", "recovery_list_ensemble_runs"}, {"args", json::object()}}))) {
      for (const auto& f : entry.value("forks", json::array()))
        if (f.value("dispatch_id", json()) == dispatch) fork = f;
    }
    const json machine = fork.value("machine", json());
    phase = machine.is_object() ? machine.value("phase", "") : "";
    if (phase == "terminal" || phase == "aborted" || phase == "uncertain" || phase.starts_with("paused")) break;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("native branch as the run view shows it: %s\n", fork.dump().c_str());
  std::string written;
  if (std::FILE* f = cwd.empty() ? nullptr : std::fopen((cwd + "/hello.txt").c_str(), "r")) {
    char buffer[256];
    written.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
    std::fclose(f);
  }
  std::printf("native dispatch: attempt %s, status %s, the agent answered %s, hello.txt in its worktree holds %s, "
              "the loopback model answered %zu requests\n",
              phase.c_str(), fork.value("status", json()).dump().c_str(),
              fork.value("machine", json::object()).value("last_response", json()).dump().c_str(),
              json(written).dump().c_str(), codex_model.bodies().size());
  if (phase != "terminal" || written != "hello\n") demo.fail();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <vorlith-host binary> <demo data root>\n", argv[0]);
    return 2;
  }
  std::string data_root = argv[2];
  // The demo's terminal is a tmux session when tmux is installed; it lives
  // on a server of its own, not on the user's.
  char tmux_dir_template[] = "/tmp/vorlith-demo-tmux-XXXXXX";
  const char* tmux_dir = ::mkdtemp(tmux_dir_template);
  if (!tmux_dir) {
    std::perror("mkdtemp");
    return 1;
  }
  // The scripted model's server is on the loopback address; no proxy may
  // carry the host's requests elsewhere.
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxies;
  vorlith_testkit::http::ScriptedProvider model(vorlith_testkit::http::WireStyle::Anthropic);
  // The small-model call a turn makes afterwards (memory extraction) finds
  // nothing worth keeping.
  model.answer_aside(
      [](const vorlith_testkit::http::ReceivedRequest& r) { return r.body.find(R"("model":"m")") == std::string::npos; },
      vorlith_testkit::http::ScriptedAnswer::saying({R"({"candidates":[]})"}));

  // The pinned Codex CLI, when it is at hand, runs in a home of its own
  // whose config.toml sends it to a loopback model and turns off all it
  // would fetch; the host's execution service finds it on the search path.
  auto codex_cli = vorlith_testkit::codex::find_cli();
  std::optional<vorlith_testkit::codex::CodexModel> codex_model;
  std::optional<vorlith_testkit::codex::CodexHome> codex_home;
  if (codex_cli) {
    codex_model.emplace();
    codex_home.emplace(*codex_cli, vorlith_testkit::codex::CodexHome::Program::Launcher, codex_model->port());
  }

  client::ClientOptions options;
  options.binary = argv[1];
  options.stderr_mode = client::StderrMode::Inherit;  // the host's log lines go to whoever watches the demo
  options.env = {{"TMUX_TMPDIR", tmux_dir}};
  if (codex_home)
    for (const auto& [name, value] : codex_home->environment()) options.env[name] = value;
  options.unset_env = {"TMUX"};
  auto started = client::HostClient::start(options);
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], started.error().message().c_str());
    return 1;
  }
  client::HostClient& host = *started;
  Demo demo(host);

  demo.step("host_status", nlohmann::json::object(), false);  // refused: the handshake comes first
  demo.step("handshake", {{"protocolVersion", 3},
                          {"appVersion", "demo"},
                          {"profileKind", "primary"},
                          {"profileId", "electron-primary-v1"},
                          {"dataRoot", data_root}});
  demo.step("host_status", nlohmann::json::object());
  demo.step("persistence_chat_save", {{"state", {{"messages", {{{"role", "user"}, {"text", "hello"}}}}}}});
  demo.step("persistence_chat_load", nlohmann::json::object());
  // The cloud account's token store in the profile; no cloud is contacted.
  demo.step("cloud_session_token_present", nlohmann::json::object());
  demo.step("cloud_refresh_token_reserve", nlohmann::json::object());
  demo.step("cloud_session_clear", nlohmann::json::object());

  const std::string id = Demo::kTerminal;
  demo.step("pty_create", {{"id", id}, {"tmuxSessionName", id}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}});
  // Typed once the terminal shows something, as a person would: a tmux
  // client that has not attached yet may drop what it is sent.
  demo.wait_for_output("");
  // The quotes keep the typed command line from holding the word it prints.
  demo.step("pty_write", {{"id", id}, {"data", "echo vorlith-\"\"demo\n"}});
  bool echoed = demo.wait_for_output("vorlith-demo");
  std::printf("terminal output (decoded, escape sequences left out):\n%s\n",
              visible_text(demo.terminal_output()).c_str());
  std::printf("terminal %s\n", echoed ? "ran the command" : "did not show the command's output");
  demo.step("pty_kill", {{"id", id}});

  // One chat turn against the scripted model: it asks for two tools, then
  // answers in three tokens.
  std::printf("chat turn with the scripted model (loopback, no network, no key):\n");
  // Beside the profile, not in it: the file tools keep away from the host's profile.
  const std::filesystem::path workspace = std::filesystem::path(data_root).parent_path() / "workspace";
  std::filesystem::create_directories(workspace);
  const std::string notes = (workspace / "demo-notes.txt").string();
  if (std::FILE* f = std::fopen(notes.c_str(), "w")) {
    std::fputs("Vorlith demo notes: the scripted model reads this file.\n", f);
    std::fclose(f);
  }
  using vorlith_testkit::http::ScriptedAnswer;
  model.push(ScriptedAnswer::calling({{"call-read", "read_file", {{"path", notes}}},
                                      {"call-shell", "run_shell_command", {{"command", "echo hi"}, {"cwd", workspace.string()}}}}));
  model.push(ScriptedAnswer::saying({"Do", "ne", "."}));
  nlohmann::json config = model.config("scripted-model-key");
  auto reply = demo.step("backend_invoke",
                         {{"command", "invoke_chat_agent"},
                          {"args",
                           {{"messages", nlohmann::json::array()},
                            {"message", "Read the demo notes, then say hi from the shell."},
                            {"config", config},
                            {"runId", "demo-chat"},
                            {"clientMessageId", "demo-message-1"},
                            {"generation", 1}}}},
                         true, 120s);
  std::printf("scripted model answered: %s\n", reply.is_object() ? reply.value("result", nlohmann::json()).dump().c_str() : "nothing");
  if (model.request_count() >= 2) {
    std::printf("tool results the model received with its second request:\n");
    for (const auto& message : model.messages(1))
      if (message.dump().find("call-") != std::string::npos) std::printf("   %s\n", message.dump().c_str());
  }

  // One step of the autonomous terminal operator: the model streams its
  // next action for the terminal in three pieces; the answer is the action.
  std::printf("autonomous step with the scripted model:\n");
  model.push(ScriptedAnswer::saying(
      {"Next: {\"type\":\"send_command\",", "\"command\":\"npm test\",", "\"reason\":\"Run the tests\"}"}));
  auto step = demo.step("backend_invoke",
                        {{"command", "invoke_autonomous_step"},
                         {"args",
                          {{"operationId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                           {"goal", "Run the project's tests"},
                           {"terminalOutput", "$ npm install\nadded 12 packages\n$ "},
                           {"terminalState", "idle"},
                           {"history", nlohmann::json::array()},
                           {"iteration", 0},
                           {"maxIterations", 20},
                           {"config", config}}}},
                        true, 60s);
  const nlohmann::json action = step.is_object() ? step.value("result", nlohmann::json()) : nlohmann::json();
  std::printf("autonomous action: %s\n", action.is_string() ? action.get_ref<const std::string&>().c_str() : "nothing");

  // The model configuration's connection test.
  model.push(ScriptedAnswer::saying({"OK"}));
  auto tested = demo.step("backend_invoke", {{"command", "test_api_connection"}, {"args", {{"config", config}}}}, true, 60s);
  std::printf("connection test: %s\n", tested.is_object() ? tested.value("result", nlohmann::json()).dump().c_str() : "nothing");

  // A routing sub-turn: the planner tile finished, and the model decides
  // with one delegate call to pass a brief to the coder tile.
  std::printf("routing sub-turn with the scripted model:\n");
  model.push(ScriptedAnswer::calling({{"call-route", "delegate",
                                       {{"target_tile_id", "coder"},
                                        {"payload", "Implement step 1 of the plan: add the parser module."},
                                        {"reason", "the plan is complete"}}}}));
  model.push(ScriptedAnswer::saying({"Forwarded."}));
  auto routed = demo.step("backend_invoke",
                          {{"command", "invoke_routing_subturn"},
                           {"args",
                            {{"sourceContent", "Plan:\n1. Add the parser module.\n2. Test it."},
                             {"sourceTileId", "planner"},
                             {"targetTileId", "coder"},
                             {"connectionId", "planner-to-coder"},
                             {"round", 1},
                             {"maxRounds", 3},
                             {"config", config},
                             {"shadow", false}}}},
                          true, 60s);
  std::printf("routing decision: %s\n",
              routed.is_object() ? routed.value("result", nlohmann::json()).dump().c_str() : "nothing");

  if (codex_cli) {
    std::printf("native dispatch of a supervised branch on the Codex CLI %s (loopback model, no network):\n",
                codex_cli->launcher.c_str());
    native_dispatch(demo, model, config, *codex_model, workspace);
  } else {
    std::printf("native dispatch skipped: %s (make test installs the pinned package)\n", codex_cli.error().c_str());
  }

  // The companion server: a phone on 127.0.0.1 pairs with the token, gets
  // the pushed snapshot and sends one input, which reaches the front end as
  // a "companion-input" event.
  std::printf("companion server with a phone on 127.0.0.1:\n");
  auto companion = demo.step("companion_start", nlohmann::json::object());
  const auto companion_status =
      companion.is_object() ? companion.value("result", nlohmann::json()) : nlohmann::json();
  if (companion_status.is_object()) {
    std::printf("companion port %d, pin %s\n", companion_status.value("port", 0), companion_status.value("pin", "").c_str());
    auto phone = vorlith_testkit::PhoneClient::connect(static_cast<std::uint16_t>(companion_status.value("port", 0)));
    if (phone && phone->authenticate(companion_status.value("token", ""))) {
      demo.step("companion_push_state",
                {{"snapshot",
                  {{"type", "state"},
                   {"ts", 1},
                   {"frames", nlohmann::json::array()},
                   {"tiles", {{{"id", "demo-terminal"}, {"title", "Terminal"}}}},
                   {"flows", nlohmann::json::array()},
                   {"recentWorkspaces", nlohmann::json::array()}}}});
      auto frame = phone->read(10s);
      std::printf("phone received: %s\n", frame.data.c_str());
      phone->send_text(R"({"type":"input","tileId":"demo-terminal","text":"ls\n"})");
      demo.wait_for_event("companion-input");
    } else {
      std::printf("phone could not connect\n");
      demo.fail();
    }
  }
  demo.step("companion_stop", nlohmann::json::object());

  // As the front end does: a stop still under way (the execution service
  // retiring an app-server, say) is asked again.
  for (auto until = std::chrono::steady_clock::now() + 1min;;) {
    const auto prepared = demo.step("prepare_shutdown", nlohmann::json::object(), std::nullopt);
    if (!prepared.is_object() || prepared.value("ok", false)) {
      if (!prepared.is_object()) demo.fail();
      break;
    }
    const auto error = prepared.value("error", nlohmann::json::object());
    if (!error.value("retryable", false) || std::chrono::steady_clock::now() > until) {
      demo.fail();
      break;
    }
    std::this_thread::sleep_for(100ms);
  }

  host.close_stdin();
  auto status = host.wait_exit(std::chrono::minutes(1));
  if (!status) status = host.stop();
  std::error_code ignored;
  std::filesystem::remove_all(tmux_dir, ignored);
  // As a shell shows it: a host ended by a signal has no exit status.
  int shown = *status >= 0 ? *status : -1;
  std::printf("host exited with status %d\n", shown);
  return demo.failures() == 0 && *status == 0 ? 0 : 1;
}
