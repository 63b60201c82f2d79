// Plays a scripted session with the host over its standard input and
// output, as the front end would, and tells it in a line or two a step: the
// handshake, a chat saved and loaded, a terminal that runs one command, one
// chat turn against a scripted model on a loopback server of the demo's own
// (no network, no key) that reads a file and runs a shell command, one
// autonomous terminal step, one connection test and one routing sub-turn;
// then one whole supervised run in a fresh npm repository whose `npm test`
// fails: a chat turn whose model explores the task in two branches, one
// dispatched natively to the pinned Codex CLI's app-server and one in a
// terminal tile that runs the same CLI interactively, both answered by a
// second loopback model; both branches validated by the repository's own
// check in the sandbox, scored by the critic, the winner's patch reviewed
// and applied, both worktrees retired; then the companion server with a
// phone on 127.0.0.1, and the shutdown. Each step is checked: the first one
// that goes wrong ends the demo with its name. `--frames` prints every
// frame besides; the host's own log goes to host.log beside the data root.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_testkit/codex_cli.hpp"
#include "vorlith_testkit/fixture_process.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/phone_client.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace client = vorlith_host_client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vorlith_testkit::http::ScriptedAnswer;
using Clock = std::chrono::steady_clock;

namespace {

// A step that did not come out as it should: the demo ends with its name.
struct StepFailed : std::runtime_error {
  StepFailed(std::string step, const std::string& what) : std::runtime_error(what), step(std::move(step)) {}
  std::string step;
};

void require(bool holds, const std::string& step, const std::string& what) {
  if (!holds) throw StepFailed(step, what);
}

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

// Each line of `text` indented, as the demo shows what a program wrote.
std::string indented(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += "    " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// The last `lines` lines of `text`, indented, for a failure to show.
std::string tail_lines(const std::string& text, std::size_t lines) {
  std::size_t from = text.size();
  for (std::size_t n = 0; from > 0; --from)
    if (text[from - 1] == '\n' && ++n > lines) break;
  return indented(text.substr(from));
}

// A path as the reader would type it from here.
std::string shown(const fs::path& path) {
  std::error_code error;
  const fs::path here = fs::current_path(error);
  if (error) return path.string();
  const fs::path relative = path.lexically_relative(here);
  if (relative.empty() || *relative.begin() == "..") return path.string();
  return relative.string();
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// A text for a shell line: $'…' with the backslash, the quote and the
// line feed escaped, so a multi-line prompt stays one argument.
std::string shell_quoted(std::string_view text) {
  std::string out = "$'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

json result_of(const json& response) {
  return response.is_object() ? response.value("result", json()) : json();
}

std::string error_of(const json& response) {
  if (!response.is_object()) return "no response came";
  const json error = response.value("error", json());
  if (!error.is_object()) return response.dump();
  std::string text = error.value("message", "") + " (" + error.value("code", "") + ")";
  const json details = error.value("details", json());
  if (details.is_object() && details.contains("reason")) text += ": " + details["reason"].dump();
  else if (!details.is_null()) text += ": " + details.dump();
  return text;
}

// The front end's side of the protocol: requests sent, every frame read in
// the order it comes, responses kept by id and events taken in (chat
// actions, terminal output) while any wait goes on.
class Frontend {
 public:
  Frontend(client::HostClient& host, bool frames) : host_(host), frames_(frames) {}

  std::string send(std::string_view method, const json& params, std::chrono::milliseconds deadline = 60s) {
    std::string id = client::random_uuid();
    std::string payload = client::request_json(id, method, params, static_cast<std::uint64_t>(deadline.count()));
    if (frames_) std::printf("-> %s\n", payload.c_str());
    if (host_.write_frame(payload)) throw StepFailed(std::string(method), "the host no longer reads its input");
    deadlines_[id] = deadline;
    return id;
  }

  // Whether the response to `id` is in; reads what is there first.
  bool answered(const std::string& id) {
    pump(0ms);
    return responses_.contains(id);
  }

  // The response to `id`, reading every frame before it; null when none
  // came while the host may work on it and a minute more.
  json wait(const std::string& id) {
    const auto limit = deadlines_.contains(id) ? deadlines_[id] : 60s;
    deadlines_.erase(id);
    const auto until = Clock::now() + limit + 60s;
    while (!responses_.contains(id) && Clock::now() < until) pump(250ms);
    auto it = responses_.find(id);
    if (it == responses_.end()) return nullptr;
    json response = std::move(it->second);
    responses_.erase(it);
    return response;
  }

  json call(std::string_view method, const json& params = json::object(), std::chrono::milliseconds deadline = 60s) {
    return wait(send(method, params, deadline));
  }

  // A backend command's response.
  json invoke(std::string_view command, const json& args, std::chrono::milliseconds deadline = 60s) {
    return call("backend_invoke", {{"command", command}, {"args", args}}, deadline);
  }
  std::string send_invoke(std::string_view command, const json& args, std::chrono::milliseconds deadline = 60s) {
    return send("backend_invoke", {{"command", command}, {"args", args}}, deadline);
  }
  // A backend command that must succeed for `step`: its result.
  json must(const std::string& step, std::string_view command, const json& args,
            std::chrono::milliseconds deadline = 60s) {
    const json response = invoke(command, args, deadline);
    require(response.is_object() && response.value("ok", false), step,
            std::string(command) + " failed: " + error_of(response));
    return result_of(response);
  }

  // Waits up to `slice` for a frame, then takes in it and every frame
  // already there.
  void pump(std::chrono::milliseconds slice) {
    auto frame = host_.read_frame(slice);
    if (!frame && host_.output_closed(0ms)) throw StepFailed("host", "the host's output ended");
    for (; frame; frame = host_.read_frame(0ms)) take(*frame);
  }

  // The chat actions of run `run_id` seen so far, parsed, taken out.
  std::vector<json> take_actions(const std::string& run_id) {
    std::vector<json> out;
    auto it = actions_.find(run_id);
    if (it == actions_.end()) return out;
    out = std::move(it->second);
    actions_.erase(it);
    return out;
  }
  const std::string& terminal_output(const std::string& id) { return terminal_output_[id]; }
  bool terminal_exited(const std::string& id) const { return exited_.contains(id); }
  std::size_t events_of(const std::string& kind) const {
    auto it = event_counts_.find(kind);
    return it == event_counts_.end() ? 0 : it->second;
  }

 private:
  // The companion's pairing token is a secret: never shown.
  static std::string printable(const client::Frame& frame) {
    const auto& result = frame.json.is_object() ? frame.json.value("result", json()) : json();
    if (!result.is_object() || !result.contains("token")) return frame.payload;
    auto shown = frame.json;
    shown["result"]["token"] = "(not shown)";
    return shown.dump();
  }

  void take(const client::Frame& frame) {
    if (frames_) std::printf("<- %s\n", printable(frame).c_str());
    if (frame.is_response()) {
      responses_[frame.json.value("id", "")] = frame.json;
      return;
    }
    const std::string kind = frame.json.value("kind", "");
    const std::string stream = frame.json.value("streamId", "");
    ++event_counts_[kind];
    const json payload = frame.json.value("payload", json());
    if (kind == "chat-action" && stream.starts_with("chat:") && payload.is_object()) {
      auto action = json::parse(payload.value("action", ""), nullptr, false);
      if (!action.is_discarded()) actions_[stream.substr(5)].push_back(std::move(action));
    }
    if (kind == "pty.output" && stream.starts_with("pty:") && payload.is_object())
      terminal_output_[stream.substr(4)] += decode_base64(payload.value("data", ""));
    if (kind == "pty.exit" && stream.starts_with("pty:")) exited_.insert(stream.substr(4));
  }

  client::HostClient& host_;
  bool frames_;
  std::map<std::string, json> responses_;
  std::map<std::string, std::chrono::milliseconds> deadlines_;
  std::map<std::string, std::vector<json>> actions_;
  std::map<std::string, std::string> terminal_output_;
  std::set<std::string> exited_;
  std::map<std::string, std::size_t> event_counts_;
};

// ---------------------------------------------------------------- the first steps

void handshake(Frontend& fe, const std::string& data_root) {
  const json early = fe.call("host_status");
  require(early.is_object() && !early.value("ok", true), "handshake", "host_status was answered before the handshake");
  const json shaken = fe.call("handshake", {{"protocolVersion", 3},
                                            {"appVersion", "demo"},
                                            {"profileKind", "primary"},
                                            {"profileId", "electron-primary-v1"},
                                            {"dataRoot", data_root}});
  require(shaken.is_object() && shaken.value("ok", false), "handshake", "refused: " + error_of(shaken));
  const json status = fe.call("host_status");
  require(status.is_object() && status.value("ok", false), "host status", error_of(status));
  std::printf("handshake: host_status before it was refused (%s); then the profile %s opened (host %s, protocol %s)\n",
              early.value("error", json::object()).value("code", "").c_str(), shown(data_root).c_str(),
              result_of(shaken).value("hostVersion", "?").c_str(), result_of(shaken).value("protocolVersion", json()).dump().c_str());
}

void chat_history_and_cloud(Frontend& fe) {
  const json saved = fe.call("persistence_chat_save", {{"state", {{"messages", {{{"role", "user"}, {"text", "hello"}}}}}}});
  require(saved.is_object() && saved.value("ok", false), "chat history", "save failed: " + error_of(saved));
  const json loaded = fe.call("persistence_chat_load");
  require(loaded.is_object() && loaded.value("ok", false), "chat history", "load failed: " + error_of(loaded));
  const json messages = result_of(loaded).value("messages", json::array());
  require(messages.size() == 1, "chat history", "loaded back " + result_of(loaded).dump());
  std::printf("chat history: saved one message and loaded it back: %s\n", messages[0].dump().c_str());
  // The cloud account's token store in the profile; no cloud is contacted.
  const json present = fe.call("cloud_session_token_present");
  const json reserved = fe.call("cloud_refresh_token_reserve");
  const json cleared = fe.call("cloud_session_clear");
  for (const json* r : {&present, &reserved, &cleared})
    require(r->is_object() && r->value("ok", false), "cloud account", error_of(*r));
  std::printf("cloud account (no cloud contacted): %s; a refresh-token slot reserved; the session cleared\n",
              result_of(present) == true ? "a refresh token is stored" : "no refresh token stored");
}

// Reads until the terminal's output holds `needle` (with an empty needle:
// until it shows anything).
bool wait_for_output(Frontend& fe, const std::string& id, const std::string& needle) {
  const auto until = Clock::now() + 60s;
  auto seen = [&] {
    const auto& out = fe.terminal_output(id);
    return needle.empty() ? !out.empty() : out.contains(needle);
  };
  while (!seen() && Clock::now() < until) fe.pump(100ms);
  return seen();
}

void terminal(Frontend& fe) {
  const std::string id = "demo-terminal";
  const json created = fe.call("pty_create", {{"id", id}, {"tmuxSessionName", id}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}});
  require(created.is_object() && created.value("ok", false), "terminal", "pty_create failed: " + error_of(created));
  // Typed once the terminal shows something, as a person would: a tmux
  // client that has not attached yet may drop what it is sent.
  require(wait_for_output(fe, id, ""), "terminal", "the terminal showed nothing");
  // The quotes keep the typed command line from holding the word it prints.
  const json typed = fe.call("pty_write", {{"id", id}, {"data", "echo vorlith-\"\"demo\n"}});
  require(typed.is_object() && typed.value("ok", false), "terminal", "pty_write failed: " + error_of(typed));
  require(wait_for_output(fe, id, "vorlith-demo"), "terminal",
          "the command's output did not show; the terminal showed:\n" + visible_text(fe.terminal_output(id)));
  const json killed = fe.call("pty_kill", {{"id", id}});
  require(killed.is_object() && killed.value("ok", false), "terminal", "pty_kill failed: " + error_of(killed));
  std::printf("terminal: a tmux-backed terminal ran `echo vorlith-\"\"demo`, its output showed \"vorlith-demo\"; killed\n");
}

void agent_steps(Frontend& fe, vorlith_testkit::http::ScriptedProvider& model, const json& config,
                 const fs::path& workspace) {
  // One chat turn: the model asks for two tools, then answers in three tokens.
  const std::string notes = (workspace / "demo-notes.txt").string();
  vorlith_testkit::write_file(notes, "Vorlith demo notes: the scripted model reads this file.\n");
  model.push(ScriptedAnswer::calling({{"call-read", "read_file", {{"path", notes}}},
                                      {"call-shell", "run_shell_command", {{"command", "echo hi"}, {"cwd", workspace.string()}}}}));
  model.push(ScriptedAnswer::saying({"Do", "ne", "."}));
  const std::string asked = "Read the demo notes, then say hi from the shell.";
  const std::size_t tokens_before = fe.events_of("chat-token");
  const json reply = fe.invoke("invoke_chat_agent",
                               {{"messages", json::array()},
                                {"message", asked},
                                {"config", config},
                                {"runId", "demo-chat"},
                                {"clientMessageId", "demo-message-1"},
                                {"generation", 1}},
                               120s);
  require(reply.is_object() && reply.value("ok", false), "chat turn", error_of(reply));
  std::string results;
  if (model.request_count() >= 2)
    for (const auto& message : model.messages(1)) {
      const std::string text = message.dump();
      if (text.contains("Vorlith demo notes") && text.contains("hi")) results = "the file's text and the shell's \"hi\"";
    }
  require(!results.empty(), "chat turn", "the model's second request did not carry both tool results");
  std::printf("chat turn: asked \"%s\"; the model called read_file and run_shell_command, got back %s, "
              "and answered %s in %zu tokens\n",
              asked.c_str(), results.c_str(), result_of(reply).dump().c_str(), fe.events_of("chat-token") - tokens_before);

  // One step of the autonomous terminal operator: the model streams its
  // next action for the terminal in three pieces; the answer is the action.
  model.push(ScriptedAnswer::saying(
      {"Next: {\"type\":\"send_command\",", "\"command\":\"npm test\",", "\"reason\":\"Run the tests\"}"}));
  const json step = fe.invoke("invoke_autonomous_step",
                              {{"operationId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                               {"goal", "Run the project's tests"},
                               {"terminalOutput", "$ npm install\nadded 12 packages\n$ "},
                               {"terminalState", "idle"},
                               {"history", json::array()},
                               {"iteration", 0},
                               {"maxIterations", 20},
                               {"config", config}},
                              60s);
  require(step.is_object() && step.value("ok", false) && result_of(step).is_string(), "autonomous step", error_of(step));
  const json action = json::parse(result_of(step).get<std::string>(), nullptr, false);
  require(action.is_object() && action.value("type", "") == "send_command", "autonomous step",
          "the action is " + result_of(step).dump());
  std::printf("autonomous step: goal \"Run the project's tests\"; the operator's next action: type `%s` (%s)\n",
              action.value("command", "").c_str(), action.value("reason", "").c_str());

  model.push(ScriptedAnswer::saying({"OK"}));
  const json tested = fe.invoke("test_api_connection", {{"config", config}}, 60s);
  require(tested.is_object() && tested.value("ok", false), "connection test", error_of(tested));
  std::printf("connection test: the model configuration answered %s\n", result_of(tested).dump().c_str());

  // The planner tile finished; the model passes a brief to the coder tile.
  model.push(ScriptedAnswer::calling({{"call-route", "delegate",
                                       {{"target_tile_id", "coder"},
                                        {"payload", "Implement step 1 of the plan: add the parser module."},
                                        {"reason", "the plan is complete"}}}}));
  model.push(ScriptedAnswer::saying({"Forwarded."}));
  const json routed = fe.invoke("invoke_routing_subturn",
                                {{"sourceContent", "Plan:\n1. Add the parser module.\n2. Test it."},
                                 {"sourceTileId", "planner"},
                                 {"targetTileId", "coder"},
                                 {"connectionId", "planner-to-coder"},
                                 {"round", 1},
                                 {"maxRounds", 3},
                                 {"config", config},
                                 {"shadow", false}},
                                60s);
  require(routed.is_object() && routed.value("ok", false), "routing sub-turn", error_of(routed));
  const json decision = result_of(routed);
  require(decision.value("decision", "") == "forward", "routing sub-turn", "the model decided " + decision.dump());
  std::printf("routing sub-turn: the planner tile finished; the model forwarded to tile %s (%s): \"%s\"\n",
              decision.value("forwarded_target_tile_id", "").c_str(), decision.value("forward_reason", "").c_str(),
              decision.value("forwarded_payload", "").c_str());
}

// ---------------------------------------------------------------- the supervised run

// The two ways the run explores, one per branch: what its agent is asked,
// the file it writes and what it says when done.
struct Approach {
  const char* letter;
  const char* how;  // "native" or "terminal"
  const char* task;
  const char* code;
  const char* answer;
};

constexpr Approach kApproaches[2] = {
    {"A", "native", "Write greet.js so that npm test passes, joining the strings with plus signs.",
     "module.exports = function greet(name) {\n  return 'Hello, ' + name + '!';\n};\n",
     "I wrote greet.js; it joins the strings with plus signs."},
    {"B", "terminal", "Write greet.js so that npm test passes, with a template literal.",
     "module.exports = (name) => `Hello, ${name}!`;\n", "I wrote greet.js with a template literal."},
};

// Whether the request's input holds the output of the call `call_id`.
bool has_call_output(const json& body, std::string_view call_id) {
  if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return false;
  for (const auto& item : body["input"])
    if (item.is_object() && item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id)
      return true;
  return false;
}

// The Codex CLI's model, for both branches: a request without tools (the
// title the CLI asks for) gets a title; the branch whose task the request
// carries has its agent write greet.js with one shell command, then answer.
vorlith_testkit::codex::ModelAnswer codex_answer(const json& body) {
  using vorlith_testkit::codex::ModelAnswer;
  if (body.is_object() && body.contains("tools") && body["tools"].is_array() && body["tools"].empty())
    return ModelAnswer::saying("Write greet.js");
  const std::string text = body.dump();
  for (const auto& a : kApproaches) {
    if (!text.contains(a.task)) continue;
    const std::string call = std::string("call-greet-") + a.letter;
    if (has_call_output(body, call)) return ModelAnswer::saying(a.answer);
    return ModelAnswer::calling(
        {call, "exec_command", json{{"cmd", std::string("cat > greet.js <<'EOF'\n") + a.code + "EOF"}}, ""});
  }
  return ModelAnswer::saying("done");
}

// A committed npm project whose test needs a greet.js that is not there yet.
void write_greet_project(const std::string& repo) {
  using vorlith_testkit::write_file;
  vorlith_testkit::init_git_repo(repo);
  write_file(repo + "/package.json",
             R"({"name":"greet","version":"1.0.0","private":true,"scripts":{"test":"node test.js"}})"
             "\n");
  write_file(repo + "/package-lock.json",
             R"({"name":"greet","version":"1.0.0","lockfileVersion":3,"requires":true,)"
             R"("packages":{"":{"name":"greet","version":"1.0.0"}}})"
             "\n");
  write_file(repo + "/test.js",
             "const assert = require('node:assert');\n"
             "const greet = require('./greet');\n"
             "assert.strictEqual(greet('world'), 'Hello, world!');\n"
             "console.log('greet: ok');\n");
  write_file(repo + "/.gitignore", "node_modules/\n");
  write_file(repo + "/node_modules/.package-lock.json", R"({"name":"greet","lockfileVersion":3})");
  vorlith_testkit::commit_all(repo, "A test for greet.js, which is still to be written");
}

struct Branch {
  const Approach* approach = nullptr;
  std::string job_id, fork_id, tile_id, cwd, dispatch_id;
  std::int64_t attempt = 0;
  std::string prompt;
  bool finished = false;
  std::string name() const { return std::string("branch ") + approach->letter + " (" + approach->how + ")"; }
};

class SupervisedRun {
 public:
  SupervisedRun(Frontend& fe, vorlith_testkit::http::ScriptedProvider& chat, const json& config,
                const vorlith_testkit::codex::CodexHome& codex_home, const fs::path& workspace)
      : fe_(fe), chat_(chat), config_(config), codex_home_(codex_home), repo_((workspace / "greet").string()) {}

  void play() {
    const auto started = Clock::now();
    prepare();
    explore();
    launch();
    wait_for_agents();
    validate();
    judge();
    apply();
    retire();
    const json stopped = fe_.call("agent_watcher_stop", {{"leaseId", lease_}});
    require(stopped.is_object() && stopped.value("ok", false), "agent watcher", error_of(stopped));
    std::printf("  supervised run played in %s\n", seconds(Clock::now() - started).c_str());
    show_repository();
  }

 private:
  static constexpr const char* kOwner = "demo-front-end";

  json job(const std::string& step, std::string_view command, const std::string& id,
           std::chrono::milliseconds deadline = 60s) {
    return fe_.must(step, command, json{{"job_id", id}, {"lease_owner", kOwner}}, deadline);
  }
  json claim(const std::string& step, std::string_view command, json extra = json::object()) {
    extra["lease_owner"] = kOwner;
    extra["limit"] = 10;
    extra["lease_ms"] = 300000;
    return fe_.must(step, command, extra);
  }

  // The run's forks as the front end's run view shows them, by id.
  std::map<std::string, json> forks() {
    std::map<std::string, json> out;
    const json listed = fe_.invoke("recovery_list_ensemble_runs", json::object());
    for (const auto& entry : result_of(listed))
      if (entry.is_object() && entry.value("run", json::object()).value("id", "") == run_id_)
        for (const auto& f : entry.value("forks", json::array())) out[f.value("id", "")] = f;
    return out;
  }

  void prepare() {
    std::error_code ignored;
    fs::remove_all(repo_, ignored);
    try {
      write_greet_project(repo_);
    } catch (const std::exception& e) {
      throw StepFailed("repository", e.what());
    }
    // The CLI asks before it works in a folder it does not trust; the
    // demo's home trusts the branches' worktrees as they are made.
    config_toml_ = fs::path(codex_home_.codex_home()) / "config.toml";
    // The watcher follows what the terminal's agent writes in its transcript.
    lease_ = "agent-watcher-" + client::random_uuid();
    const json watching = fe_.call("agent_watcher_start", {{"leaseId", lease_}});
    require(watching.is_object() && watching.value("ok", false), "agent watcher", error_of(watching));
    std::printf("supervised run in %s, a new npm repository whose `npm test` fails: greet.js is not there\n",
                shown(repo_).c_str());
  }

  void explore() {
    const std::string step = "explore";
    json approaches = json::array();
    for (const auto& a : kApproaches)
      approaches.push_back(
          {{"task", a.task}, {"cwd", repo_}, {"agent_type", "codex"}, {"validator_recipe", "project_checks_v1"}});
    chat_.push(ScriptedAnswer::calling(
        {{"call-fork", "fork_explore", {{"prompt", "Make npm test pass: write greet.js."}, {"approaches", approaches}}}}));
    chat_.push(ScriptedAnswer::saying({"Exploring two ways; the critic will compare them once they are validated."}));
    const std::string asked = "Make npm test pass in the greet project; try two ways with Codex.";
    const std::string chat_run = "demo-explore";
    const std::string id = fe_.send_invoke("invoke_chat_agent",
                                           {{"messages", json::array()},
                                            {"message", asked},
                                            {"config", config_},
                                            {"workspace", {{"active_project", repo_},
                                                           {"tiles", json::array()},
                                                           {"connections", json::array()}}},
                                            {"runId", chat_run},
                                            {"clientMessageId", "demo-explore-message"},
                                            {"generation", 1}},
                                           600s);
    // The turn waits for the user to approve the project's checks.
    json request;
    for (auto until = Clock::now() + 2min; request.is_null() && Clock::now() < until && !fe_.answered(id);) {
      fe_.pump(100ms);
      for (const auto& action : fe_.take_actions(chat_run))
        if (action.value("__action", "") == "request_project_validation") request = action;
    }
    require(!request.is_null(), step,
            "no project check approval was asked for" +
                (fe_.answered(id) ? "; the turn answered: " + error_of(fe_.wait(id)) : std::string()));
    std::string checks;
    for (const auto& check : request["request"]["validation_plan"].value("checks", json::array())) {
      std::string line = check.value("program", "");
      for (const auto& arg : check.value("args", json::array())) line += " " + arg.get<std::string>();
      checks += (checks.empty() ? "" : ", ") + std::string("`") + line + "`";
      check_commands_[check.value("id", "")] = line;
    }
    std::printf("  explore: asked \"%s\"; the model called fork_explore with %s branches; the host asks the user "
                "to approve the project check %s\n",
                asked.c_str(), request["request"].value("fork_count", json()).dump().c_str(), checks.c_str());
    fe_.must(step, "complete_project_validation",
             {{"request_id", request["request_id"]}, {"run_id", chat_run}, {"generation", 1}, {"approved", true}});
    const json answer = fe_.wait(id);
    require(answer.is_object() && answer.value("ok", false), step, "the chat turn failed: " + error_of(answer));
    const json runs = result_of(fe_.invoke("recovery_list_ensemble_runs", json::object()));
    for (const auto& entry : runs)
      if (entry.is_object() && entry.value("forks", json::array()).size() == 2)
        run_id_ = entry.value("run", json::object()).value("id", "");
    require(!run_id_.empty(), step, "no run of two branches is listed: " + runs.dump());
    std::printf("  approved; the chat answered %s; run %s has two branches\n", result_of(answer).dump().c_str(),
                run_id_.c_str());
  }

  void launch() {
    const json launches = claim("launch", "supervisor_claim_launch_jobs");
    require(launches.is_array() && launches.size() == 2, "launch", "two launches to claim, found " + launches.dump());
    for (const auto& leased : launches) {
      const json payload = job("launch", "supervisor_materialize_launch_worktree", leased.value("id", ""), 120s);
      const auto ordinal = payload.value("ordinal", std::int64_t{-1});
      require(ordinal == 0 || ordinal == 1, "launch", "a launch of neither branch: " + payload.dump());
      Branch& b = branches_[static_cast<std::size_t>(ordinal)];
      b.approach = &kApproaches[ordinal];
      b.job_id = leased.value("id", "");
      b.fork_id = payload.value("fork_id", "");
      b.tile_id = payload.value("tile_id", "");
      b.cwd = payload.value("cwd", "");
      b.dispatch_id = payload.value("dispatch_id", "");
      b.attempt = payload.value("attempt", std::int64_t{0});
    }
    std::printf("  launch: both launches claimed; each branch has its worktree under %s/\n",
                shown(fs::path(branches_[0].cwd).parent_path().parent_path()).c_str());
    launch_native(branches_[0]);
    launch_terminal(branches_[1]);
  }

  // As the supervisor loop does for a codex branch: the host's execution
  // service runs it on an app-server of its own.
  void launch_native(Branch& b) {
    // A service still starting on a loaded machine is asked again.
    json response;
    for (auto until = Clock::now() + 1min;; std::this_thread::sleep_for(250ms)) {
      response = fe_.invoke("supervisor_start_machine_launch", {{"job_id", b.job_id}, {"lease_owner", kOwner}}, 120s);
      if (!error_of(response).contains("still starting") || Clock::now() > until) break;
    }
    const json started = result_of(response);
    require(started.is_object() && started.value("dispatch_id", "") == b.dispatch_id, b.name(),
            "the native launch did not start: " + error_of(response));
    std::printf("  %s: dispatched to the Codex CLI's app-server in its worktree (the attempt is %s)\n", b.name().c_str(),
                started.value("phase", "").c_str());
  }

  // As the front end does for a branch it runs in a terminal: the dispatch
  // begun, a terminal tile in the worktree, the agent typed into it with
  // the branch's prompt, the launch completed.
  void launch_terminal(Branch& b) {
    const json payload = job(b.name(), "supervisor_begin_launch_dispatch", b.job_id, 120s);
    b.prompt = payload.value("prompt", "");
    require(!b.prompt.empty() && payload.value("tile_id", "") == b.tile_id, b.name(),
            "the dispatch gave no prompt for the tile: " + payload.dump());
    std::ofstream(config_toml_, std::ios::app) << "\n[projects.\"" << b.cwd << "\"]\ntrust_level = \"trusted\"\n";
    const json created = fe_.call("pty_create", {{"id", b.tile_id},
                                                 {"cols", 120},
                                                 {"rows", 40},
                                                 {"cwd", b.cwd},
                                                 {"tmuxSessionName", b.tile_id},
                                                 {"agentType", "codex"}});
    require(created.is_object() && created.value("ok", false), b.name(), "pty_create failed: " + error_of(created));
    require(wait_for_output(fe_, b.tile_id, ""), b.name(), "the terminal showed nothing");
    const json typed = fe_.call("pty_write", {{"id", b.tile_id}, {"data", "codex " + shell_quoted(b.prompt) + "\n"}});
    require(typed.is_object() && typed.value("ok", false), b.name(), "pty_write failed: " + error_of(typed));
    job(b.name(), "supervisor_complete_launch_job", b.job_id);
    std::printf("  %s: terminal tile %s opened in its worktree; `codex` typed into it with the branch's prompt\n",
                b.name().c_str(), b.tile_id.c_str());
  }

  // Both agents at work; the run view shows each branch move on to
  // validation: the native one when its app-server's turn completes, the
  // terminal's when the watcher reads the end of the turn in its transcript.
  void wait_for_agents() {
    const auto until = Clock::now() + 3min;
    std::size_t finished = 0;
    while (finished < 2 && Clock::now() < until) {
      fe_.call("agent_watcher_nudge");
      const auto view = forks();
      for (auto& b : branches_) {
        auto it = view.find(b.fork_id);
        if (b.finished || it == view.end()) continue;
        const json& f = it->second;
        const std::string status = f.value("status", "");
        if (status != "validating") {
          const std::set<std::string> ended = {"failed", "timeout", "lost", "stuck", "cancelled", "done"};
          require(!ended.contains(status), b.name(), "the branch ended " + status + ": " + f.dump());
          continue;
        }
        b.finished = true;
        ++finished;
        const json summary = f.value("summary_text", json());
        std::printf("  %s: agent finished%s%s\n", b.name().c_str(), summary.is_string() ? ", it said: " : "",
                    summary.is_string() ? summary.dump().c_str() : " (its transcript shows the turn complete)");
      }
      if (finished < 2) fe_.pump(250ms);
    }
    for (const auto& b : branches_) {
      std::string what = "the agent did not finish within three minutes";
      if (b.approach->how == std::string("terminal"))
        what += "; its terminal shows:\n" + tail_lines(visible_text(fe_.terminal_output(b.tile_id)), 12);
      require(b.finished, b.name(), what);
      std::ifstream in(b.cwd + "/greet.js");
      const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      require(written == b.approach->code, b.name(), "greet.js in the worktree holds " + json(written).dump());
    }
  }

  // Each branch validated by the repository's own check in the sandbox. A
  // branch in a terminal is stopped first: the host asks the front end to
  // end its terminal, which it confirms.
  void validate() {
    const std::string step = "validation";
    const json validations = claim(step, "supervisor_claim_validation_jobs");
    require(validations.is_array() && validations.size() == 2, step, "two validations to claim: " + validations.dump());
    std::map<std::string, std::string> pending;  // request id -> fork id
    for (const auto& leased : validations)
      pending[fe_.send_invoke("supervisor_validate_branch", {{"job_id", leased["id"]}, {"lease_owner", kOwner}},
                              600s)] = leased.value("fork_id", "");
    std::map<std::string, json> evidence;
    for (auto until = Clock::now() + 10min; evidence.size() < 2 && Clock::now() < until;) {
      for (const auto& stop : claim(step, "supervisor_claim_control_jobs", {{"kind", "cancel_branch"}})) {
        const std::string id = stop.value("id", "");
        job(step, "supervisor_begin_control_dispatch", id);
        job(step, "supervisor_confirm_cancel_job", id);
        for (const auto& b : branches_) {
          if (b.fork_id != stop.value("fork_id", "")) continue;
          for (auto until = Clock::now() + 60s; !fe_.terminal_exited(b.tile_id) && Clock::now() < until;)
            fe_.pump(100ms);
          require(fe_.terminal_exited(b.tile_id), b.name(), "its terminal did not end when its stop was confirmed");
          std::printf("  %s: stopped for its validation: the host asked, the front end confirmed, the terminal "
                      "ended\n",
                      b.name().c_str());
        }
      }
      for (auto it = pending.begin(); it != pending.end();) {
        if (!fe_.answered(it->first)) {
          ++it;
          continue;
        }
        const json answer = fe_.wait(it->first);
        require(answer.is_object() && answer.value("ok", false), step, "a validation failed: " + error_of(answer));
        evidence[it->second] = result_of(answer);
        it = pending.erase(it);
      }
      if (evidence.size() < 2) fe_.pump(250ms);
    }
    require(evidence.size() == 2, step, "the validations did not answer");
    const auto view = forks();
    for (const auto& b : branches_) {
      const json& e = evidence[b.fork_id];
      const json f = view.contains(b.fork_id) ? view.at(b.fork_id) : json::object();
      const json report = json::parse(f.value("validation_report_json", json("null")).get<std::string>(), nullptr, false);
      require(e.value("success", false) && report.is_object() && report.value("overall_status", "") == "passed",
              b.name(), "validation did not pass: " + e.dump() + " " + report.dump());
      std::string checks;
      for (const auto& r : report.value("results", json::array())) {
        char line[160];
        const std::string id = r.value("check_id", "");
        std::snprintf(line, sizeof line, "%s%s %s in %.1f s", checks.empty() ? "" : ", ",
                      check_commands_.contains(id) ? check_commands_[id].c_str() : id.c_str(), r.value("status", "").c_str(),
                      static_cast<double>(r.value("duration_ms", 0)) / 1000.0);
        checks += line;
      }
      std::printf("  %s: validated in the sandbox: %s; changed %s\n", b.name().c_str(), checks.c_str(),
                  e.value("changed_files", json::array()).dump().c_str());
    }
  }

  // The critic (a scripted model of its own) reads what each agent
  // answered and scores both; the user takes its recommendation.
  void judge() {
    const std::string step = "critic";
    vorlith_testkit::http::ScriptedProvider critic(vorlith_testkit::http::WireStyle::Anthropic);
    json scores = json::array();
    scores.push_back({{"fork_id", branches_[0].fork_id}, {"score", 7}, {"rationale", "passes; the concatenation is wordier"}});
    scores.push_back({{"fork_id", branches_[1].fork_id}, {"score", 9}, {"rationale", "passes in one plain line"}});
    critic.push(ScriptedAnswer::saying({json{{"scores", scores}, {"recommended_fork_id", branches_[1].fork_id}}.dump()}));
    json forks_in = json::array();
    for (const auto& b : branches_)
      forks_in.push_back({{"fork_id", b.fork_id}, {"tile_id", b.tile_id}, {"cwd", b.cwd}, {"pid", nullptr},
                          {"attempt", b.attempt}, {"dispatch_id", b.dispatch_id}});
    const json scored = fe_.must(step, "ensemble_run_critic",
                                 {{"run_id", run_id_}, {"forks", forks_in}, {"config", critic.config("critic-key")}}, 120s);
    require(scored.value("recommended_fork_id", "") == branches_[1].fork_id, step, "the critic recommended " + scored.dump());
    // What the critic was shown: each agent's last answer.
    require(critic.request_count() == 1, step, "the critic's model was asked " + std::to_string(critic.request_count()) + " times");
    const std::string shown = critic.messages(0).dump();
    for (const auto& b : branches_)
      require(shown.contains(b.approach->answer), step, b.name() + "'s answer was not shown to the critic");
    std::printf("  critic: shown both agents' answers; scored A 7 (\"%s\"), B 9 (\"%s\"); recommends B\n",
                scores[0]["rationale"].get<std::string>().c_str(), scores[1]["rationale"].get<std::string>().c_str());
  }

  void apply() {
    const std::string step = "apply";
    const Branch& winner = branches_[1];
    fe_.must(step, "ensemble_set_winner", {{"run_id", run_id_}, {"winner_fork_id", winner.fork_id}});
    const json review = fe_.must(step, "ensemble_load_patch_review", json::array({run_id_, winner.fork_id}));
    const std::string patch = review.value("patch", "");
    require(patch.contains("greet.js"), step, "the patch to review does not touch greet.js: " + review.dump());
    const json opened = fe_.must(step, "ensemble_open_patch_review",
                                 {{"run_id", run_id_}, {"fork_id", winner.fork_id}, {"artifact_sha256", review["artifact_sha256"]}});
    require(opened.value("committed", false), step, "the review was not recorded: " + opened.dump());
    const json applied = fe_.must(step, "ensemble_apply_winner_patch", {{"run_id", run_id_}, {"approved", true}}, 120s);
    require(applied == "Applied", step, "the apply answered " + applied.dump());
    std::ifstream in(repo_ + "/greet.js");
    const std::string landed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    require(landed == winner.approach->code, step, "greet.js in the repository holds " + json(landed).dump());
    std::printf("  winner: %s; its patch (sha256 %.12s…) reviewed and applied to the repository: %s\n",
                winner.name().c_str(), review.value("artifact_sha256", "").c_str(), applied.dump().c_str());
  }

  void retire() {
    const std::string step = "retirement";
    const json retirements = claim(step, "supervisor_claim_retirement_jobs");
    require(retirements.is_array() && retirements.size() == 2, step, "two retirements to claim: " + retirements.dump());
    for (const auto& leased : retirements) job(step, "supervisor_retire_worktree", leased.value("id", ""), 120s);
    for (const auto& b : branches_) require(!fs::exists(b.cwd), step, b.cwd + " is still there");
    const std::string refs = vorlith_testkit::git_in(repo_, {"for-each-ref", "refs/heads/vorlith"});
    require(refs.empty(), step, "branches left: " + refs);
    std::printf("  retired: both worktrees and their branches removed\n");
  }

  // What landed, as the user sees it in the repository, then committed.
  void show_repository() {
    try {
      vorlith_testkit::git_in(repo_, {"add", "-A"});
      const std::string diff = vorlith_testkit::git_in(repo_, {"diff", "--cached"});
      std::printf("the applied diff (git diff --cached, after git add -A):\n%s", indented(diff).c_str());
      vorlith_testkit::commit_all(repo_, "Greet by name with the winning branch's greet.js");
      const std::string log = vorlith_testkit::git_in(repo_, {"log", "-1", "--stat"});
      std::printf("committed by the user; git log -1 --stat:\n%s", indented(log).c_str());
    } catch (const std::exception& e) {
      throw StepFailed("repository", e.what());
    }
  }

  Frontend& fe_;
  vorlith_testkit::http::ScriptedProvider& chat_;
  json config_;
  const vorlith_testkit::codex::CodexHome& codex_home_;
  std::string repo_;
  fs::path config_toml_;
  std::string lease_;
  std::string run_id_;
  // The approved checks' command lines by check id.
  std::map<std::string, std::string> check_commands_;
  Branch branches_[2];
};

// ---------------------------------------------------------------- the last steps

// A phone on 127.0.0.1 pairs with the token, gets the pushed snapshot and
// sends one input, which reaches the front end as a "companion-input" event.
void companion(Frontend& fe) {
  const std::string step = "companion";
  const json started = fe.call("companion_start");
  require(started.is_object() && started.value("ok", false), step, error_of(started));
  const json status = result_of(started);
  const auto port = static_cast<std::uint16_t>(status.value("port", 0));
  auto phone = vorlith_testkit::PhoneClient::connect(port);
  require(phone && phone->authenticate(status.value("token", "")), step, "the phone could not pair");
  const json pushed = fe.call("companion_push_state",
                              {{"snapshot",
                                {{"type", "state"},
                                 {"ts", 1},
                                 {"frames", json::array()},
                                 {"tiles", {{{"id", "demo-terminal"}, {"title", "Terminal"}}}},
                                 {"flows", json::array()},
                                 {"recentWorkspaces", json::array()}}}});
  require(pushed.is_object() && pushed.value("ok", false), step, error_of(pushed));
  const auto frame = phone->read(60s);
  const json got = json::parse(frame.data, nullptr, false);
  require(got.is_object() && got.value("type", "") == "state", step, "the phone got " + frame.data);
  const std::size_t inputs = fe.events_of("companion-input");
  phone->send_text(R"({"type":"input","tileId":"demo-terminal","text":"ls\n"})");
  for (auto until = Clock::now() + 60s; fe.events_of("companion-input") == inputs && Clock::now() < until;)
    fe.pump(100ms);
  require(fe.events_of("companion-input") > inputs, step, "the phone's input did not reach the front end");
  const json stopped = fe.call("companion_stop");
  require(stopped.is_object() && stopped.value("ok", false), step, error_of(stopped));
  std::printf("companion: a phone on 127.0.0.1:%u paired, got the pushed snapshot (%zu tile) and sent input that "
              "reached the front end; server stopped\n",
              port, got.value("tiles", json::array()).size());
}

// As the front end does: a stop still under way (the execution service
// retiring an app-server, say) is asked again.
void prepare_shutdown(Frontend& fe) {
  int asked = 0;
  for (auto until = Clock::now() + 1min;;) {
    ++asked;
    const json prepared = fe.call("prepare_shutdown");
    require(prepared.is_object(), "shutdown", "prepare_shutdown was not answered");
    if (prepared.value("ok", false)) break;
    require(prepared.value("error", json::object()).value("retryable", false) && Clock::now() < until, "shutdown",
            error_of(prepared));
    std::this_thread::sleep_for(100ms);
  }
  std::printf("shutdown: prepare_shutdown succeeded (asked %d time%s); standard input closed\n", asked,
              asked == 1 ? "" : "s");
}

// The warning and error lines of the host's log. A fault no step sees still
// lands there: a service that dies after its branch ended logs its end.
std::vector<std::string> logged_faults(const std::string& log_path) {
  std::vector<std::string> faults;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[WARN] ") || line.starts_with("[ERROR] ")) faults.push_back(std::move(line));
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  bool frames = false;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--frames") {
    frames = true;
    first = 2;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: %s [--frames] <vorlith-host binary> <demo data root>\n", argv[0]);
    return 2;
  }
  const std::string host_binary = argv[first];
  const std::string data_root = argv[first + 1];
  const fs::path demo_dir = fs::path(data_root).parent_path();
  const std::string log_path = (demo_dir / "host.log").string();
  // Lines as they come, even into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The demo's terminals are tmux sessions on a server of their own, not
  // on the user's.
  char tmux_dir_template[] = "/tmp/vorlith-demo-tmux-XXXXXX";
  const char* tmux_dir = ::mkdtemp(tmux_dir_template);
  if (!tmux_dir) {
    std::perror("mkdtemp");
    return 1;
  }
  // The scripted models' servers are on the loopback address; no proxy may
  // carry the host's requests elsewhere.
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxies;
  vorlith_testkit::http::ScriptedProvider model(vorlith_testkit::http::WireStyle::Anthropic);
  // The small-model call a turn makes afterwards (memory extraction) finds
  // nothing worth keeping.
  model.answer_aside(
      [](const vorlith_testkit::http::ReceivedRequest& r) { return r.body.find(R"("model":"m")") == std::string::npos; },
      ScriptedAnswer::saying({R"({"candidates":[]})"}));
  const json config = model.config("scripted-model-key");

  // The pinned Codex CLI runs in a home of its own whose config.toml sends
  // it to a loopback model and turns off all it would fetch; the host's
  // execution service and its terminals find it on the search path.
  auto codex_cli = vorlith_testkit::codex::find_cli();
  std::optional<vorlith_testkit::codex::CodexModel> codex_model;
  std::optional<vorlith_testkit::codex::CodexHome> codex_home;
  if (codex_cli) {
    codex_model.emplace();
    codex_model->respond(codex_answer);
    codex_home.emplace(*codex_cli, vorlith_testkit::codex::CodexHome::Program::Launcher, codex_model->port());
  }

  client::ClientOptions options;
  options.binary = host_binary;
  options.stderr_mode = client::StderrMode::File;
  options.stderr_file = log_path;
  options.env = {{"TMUX_TMPDIR", tmux_dir}};
  if (codex_home)
    for (const auto& [name, value] : codex_home->environment()) options.env[name] = value;
  options.unset_env = {"TMUX"};
  auto started = client::HostClient::start(options);
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", host_binary.c_str(), started.error().message().c_str());
    return 1;
  }
  client::HostClient& host = *started;
  Frontend fe(host, frames);
  std::printf("The demo drives %s over its standard input and output as the front end does; the models are "
              "scripted servers on 127.0.0.1 (no network, no key).\n",
              host_binary.c_str());

  std::optional<StepFailed> failed;
  try {
    handshake(fe, data_root);
    chat_history_and_cloud(fe);
    terminal(fe);
    const fs::path workspace = demo_dir / "workspace";
    fs::create_directories(workspace);
    agent_steps(fe, model, config, workspace);
    if (codex_cli) {
      std::printf("the pinned Codex CLI %s runs the branches (its model a second scripted server)\n",
                  shown(codex_cli->launcher).c_str());
      SupervisedRun(fe, model, config, *codex_home, workspace).play();
    } else {
      // npm's own account of a failed install runs on over many lines.
      const std::string& why = codex_cli.error();
      const auto line_end = why.find('\n');
      std::printf("supervised run skipped: %s%s\n", why.substr(0, line_end).c_str(),
                  line_end == std::string::npos ? "" : " …");
    }
    companion(fe);
    prepare_shutdown(fe);
  } catch (const StepFailed& e) {
    failed = e;
  } catch (const std::exception& e) {
    failed = StepFailed("demo", e.what());
  }
  if (failed) std::printf("FAILED at step \"%s\": %s\n", failed->step.c_str(), failed->what());

  host.close_stdin();
  auto status = host.wait_exit(std::chrono::minutes(1));
  if (!status) status = host.stop();
  // Terminals outlive their host, as the user's should; the demo's own
  // server goes with the demo (a step that failed may have left a branch's
  // terminal on it).
  vorlith_platform::ProcessSpec end_tmux;
  end_tmux.program = "tmux";
  end_tmux.search_path = true;
  end_tmux.argv = {"tmux", "kill-server"};
  end_tmux.env = std::vector<std::string>{std::string("TMUX_TMPDIR=") + tmux_dir};
  (void)vorlith_testkit::run_fixture_process(end_tmux);
  std::error_code ignored;
  fs::remove_all(tmux_dir, ignored);
  std::printf("the host's log: %s\n", shown(log_path).c_str());
  const auto faults = logged_faults(log_path);
  for (const auto& line : faults) std::printf("  %s\n", line.c_str());
  if (!faults.empty()) std::printf("FAILED: the host logged %zu warning or error lines\n", faults.size());
  // As a shell shows it: a host ended by a signal has no exit status.
  std::printf("host exited with status %d\n", *status >= 0 ? *status : -1);
  return !failed && faults.empty() && *status == 0 ? 0 : 1;
}
