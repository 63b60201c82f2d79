#pragma once
// How the end-to-end tests of whole supervised runs begin and read them, as
// the front end does: an npm repository whose check reads what a branch
// wrote, and a chat turn whose scripted model explores tasks in it with the
// project's checks, which the user approves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace supervised_explore_test {

// What `git -C dir args` wrote, without its last line feed.
inline std::string git_output(const std::string& dir, const std::string& args) {
  std::string out;
  if (FILE* pipe = ::popen(("git -C '" + dir + "' " + args + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using backend_invoke_test::result_of;

// A committed npm project in `repo` whose check prints answer.txt; its
// installed dependencies stay out of the repository.
inline void write_check_project(const std::string& repo) {
  vorlith_testkit::init_git_repo(repo);
  vorlith_testkit::write_file(repo + "/README", "hello\n");
  vorlith_testkit::write_file(repo + "/package.json",
                              R"({"name":"fixture","version":"1.0.0","private":true,)"
                              R"("scripts":{"check":"cat answer.txt"}})");
  vorlith_testkit::write_file(repo + "/package-lock.json",
                              R"({"name":"fixture","version":"1.0.0","lockfileVersion":3,"requires":true,)"
                              R"("packages":{"":{"name":"fixture","version":"1.0.0"}}})");
  vorlith_testkit::write_file(repo + "/.gitignore", "node_modules/\n");
  vorlith_testkit::write_file(repo + "/node_modules/.package-lock.json", R"({"name":"fixture","lockfileVersion":3})");
  vorlith_testkit::commit_all(repo, "first");
}

// A chat turn whose model explores `tasks` (one branch each, run by the
// agent of the same place in `agent_types`, validated by the project's
// checks) in `repo`; the user approves the checks the turn asks for. Its
// answer is checked. The run's id is made from the tool call's, `call_id`.
inline void explore(testkit::ProfileHost& host, const std::string& repo, const std::vector<std::string>& tasks,
                    const std::vector<std::string>& agent_types, const std::string& call_id = "call-fork") {
  namespace http = vorlith_testkit::http;
  using nlohmann::json;
  http::ScriptedProvider model(http::WireStyle::Anthropic);
  model.answer_aside(
      [](const http::ReceivedRequest& r) { return r.body.find(R"("model":"m")") == std::string::npos; },
      http::ScriptedAnswer::saying({R"({"candidates":[]})"}));
  json list = json::array();
  for (std::size_t k = 0; k < tasks.size(); ++k)
    list.push_back({{"task", tasks[k]},
                    {"cwd", repo},
                    {"agent_type", agent_types.at(k)},
                    {"validator_recipe", "project_checks_v1"}});
  model.push(http::ScriptedAnswer::calling(
      {{call_id, "fork_explore", {{"prompt", "write an answer"}, {"approaches", list}}}}));
  model.push(http::ScriptedAnswer::saying({"Exploring."}));
  const json args = {{"messages", json::array()},
                     {"message", "explore"},
                     {"config", model.config()},
                     {"workspace", {{"active_project", repo}, {"tiles", json::array()}, {"connections", json::array()}}},
                     {"clientMessageId", "client-1"},
                     {"runId", "chat-1"},
                     {"generation", 1}};
  const std::string id = backend_invoke_test::send_invoke(host, "invoke_chat_agent", args, 600'000);
  std::string request_id;
  for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
       request_id.empty() && std::chrono::steady_clock::now() < until;) {
    host.call("host_status");
    for (const auto& e : host.p.events()) {
      if (e.json.value("streamId", "") != "chat:chat-1" || e.json.value("kind", "") != "chat-action") continue;
      const json action = json::parse(e.json["payload"]["action"].get<std::string>());
      if (action.value("__action", "") != "request_project_validation") continue;
      EXPECT_EQ(action["request"]["fork_count"], tasks.size()) << action.dump();
      request_id = action["request_id"];
    }
  }
  EXPECT_FALSE(request_id.empty());
  EXPECT_EQ(result_of(backend_invoke_test::invoke(
                host, "complete_project_validation",
                {{"request_id", request_id}, {"run_id", "chat-1"}, {"generation", 1}, {"approved", true}})),
            true);
  auto answer = host.p.response_for(id);
  EXPECT_TRUE(answer);
  EXPECT_EQ(answer ? answer->json.value("result", json()) : json(), "Exploring.")
      << (answer ? answer->json.dump() : "");
}

// The same with every branch run by `agent_type`.
inline void explore(testkit::ProfileHost& host, const std::string& repo, const std::vector<std::string>& tasks,
                    std::string_view agent_type, const std::string& call_id = "call-fork") {
  explore(host, repo, tasks, std::vector<std::string>(tasks.size(), std::string(agent_type)), call_id);
}

}  // namespace supervised_explore_test
