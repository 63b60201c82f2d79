#pragma once
// The real Codex CLI as the native execution tests run it: the pinned
// package the build installed (its npm launcher and its native binary), a
// private home whose config.toml sends it to a loopback model and turns
// off everything it would otherwise fetch, and that model, which answers
// each request with the next scripted answer in the Responses wire style
// the CLI reads (every item announced by response.output_item.done).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_testkit/answer_script.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_testkit::codex {

inline constexpr const char* kPinnedVersion = "0.177.3";

struct InstalledCli {
  // node_modules/.bin/codex: the Node launcher, which starts the native binary.
  std::string launcher;
  // The platform package's native binary.
  std::string native;
};

// The CLI the build installed, or why there is none (the only reason a
// test that needs it may skip).
std::expected<InstalledCli, std::string> installed_cli();

// For the demo and the benchmarks: the pinned package this tree installed
// (the Release tree's `make run` does), else the one the Debug tree's
// `make test` installed, else a `codex` on the search path that reports
// the pinned version (both its programs the same file); or why there is
// none.
std::expected<InstalledCli, std::string> find_cli();

struct ModelCall {
  std::string id;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
  // A tool of a namespace (the sub-agent tools are in "multi_agent_v1").
  std::string tool_namespace;
};

using ModelAnswer = http::CliAnswer<ModelCall>;

class CodexModel {
 public:
  CodexModel();
  CodexModel(const CodexModel&) = delete;
  CodexModel& operator=(const CodexModel&) = delete;

  void push(ModelAnswer answer) { answers_.push(std::move(answer)); }
  // What every request past the script gets (a plain "done" unless set).
  void otherwise(ModelAnswer answer) { answers_.otherwise(std::move(answer)); }
  // Answers every request from its JSON body in place of the script (for
  // threads whose requests may come in either order).
  void respond(std::function<ModelAnswer(const nlohmann::json&)> responder) {
    answers_.respond(std::move(responder));
  }
  std::uint16_t port() const { return server_.port(); }
  // The JSON body of every request to /v1/responses so far.
  std::vector<nlohmann::json> bodies() const;
  // Waits until `count` requests arrived; false when they did not within a minute.
  bool wait_for_requests(std::size_t count) const;

 private:
  void serve(http::Exchange& exchange);

  http::AnswerScript<ModelAnswer> answers_{ModelAnswer::saying("done")};
  http::LoopbackServer server_;
};

// A private HOME holding CODEX_HOME with its config.toml, and a folder for
// the search path whose `codex` is the launcher or the native binary.
class CodexHome {
 public:
  enum class Program { Launcher, Native };
  CodexHome(const InstalledCli& cli, Program program, std::uint16_t model_port);

  std::string home() const { return (dir_.path() / "home").string(); }
  std::string codex_home() const { return (dir_.path() / "home" / ".codex").string(); }
  std::string bin() const { return (dir_.path() / "bin").string(); }
  // HOME, CODEX_HOME and PATH (the bin folder, then Node's and the system's).
  std::map<std::string, std::string> environment() const;

 private:
  TempDir dir_{"vorlith-codex-home"};
};

// The text of the config.toml a home gets for a model on `port`.
std::string config_toml(std::uint16_t model_port);

}  // namespace vorlith_testkit::codex
