#pragma once
// The real Claude Code as the tests run it: the platform binary of the
// pinned package the build installed, a private home whose settings send it
// to a loopback model and turn off everything it would otherwise reach out
// for (telemetry, error reports, updates, the plugin marketplace), with its
// first-run questions answered, and that model, which answers each request
// with the next scripted answer streamed in the Anthropic Messages style.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_testkit/answer_script.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_testkit::claude_code {

inline constexpr const char* kPinnedVersion = "2.1.351";
// The key the home's settings give Claude Code, approved in its state file.
inline constexpr const char* kApiKey = "sk-loopback-test";

// The platform binary the build installed, or why there is none (the only
// reason a test that needs it may skip).
std::expected<std::string, std::string> installed_cli();

struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

using ModelAnswer = http::CliAnswer<ToolUse>;

class ClaudeModel {
 public:
  ClaudeModel();
  ClaudeModel(const ClaudeModel&) = delete;
  ClaudeModel& operator=(const ClaudeModel&) = delete;

  void push(ModelAnswer answer) { answers_.push(std::move(answer)); }
  // What every request past the script gets (a plain "done" unless set).
  void otherwise(ModelAnswer answer) { answers_.otherwise(std::move(answer)); }
  // Answers every request from its JSON body in place of the script (for
  // agents whose requests may come in either order).
  void respond(std::function<ModelAnswer(const nlohmann::json&)> responder) {
    answers_.respond(std::move(responder));
  }
  std::uint16_t port() const { return server_.port(); }
  // The JSON body of every request to /v1/messages so far.
  std::vector<nlohmann::json> bodies() const;

 private:
  void serve(http::Exchange& exchange);

  http::AnswerScript<ModelAnswer> answers_{ModelAnswer::saying("done")};
  http::LoopbackServer server_;
};

// The text of a user message of a Messages request (its string content, or
// its text blocks joined).
std::string message_text(const nlohmann::json& message);

// A private HOME for Claude Code: .claude/settings.json (the loopback model
// and the settings that keep it off the network; the Write, Edit and Read
// tools allowed), and .claude.json (first run done, the key approved, the
// folders below each of `trusted` trusted: a git worktree asks for its
// main repository's trust). `bin()/claude` is the installed binary.
class ClaudeHome {
 public:
  ClaudeHome(const std::string& cli, std::uint16_t model_port, const std::vector<std::string>& trusted);

  std::string home() const { return (dir_.path() / "home").string(); }
  std::string bin() const { return (dir_.path() / "bin").string(); }
  // HOME and PATH (the bin folder, then the system's).
  std::map<std::string, std::string> environment() const;

 private:
  TempDir dir_{"vorlith-claude-home"};
};

}  // namespace vorlith_testkit::claude_code
