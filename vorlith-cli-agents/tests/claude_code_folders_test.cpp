// The pinned Claude Code itself, run against a loopback model in working
// directories whose names hold what real paths hold: each conversation is
// kept in the folder the host names for that directory, and the host reads
// the agent's last reply from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_cli_agents/last_response.hpp"
#include "vorlith_team/claude_projects.hpp"
#include "vorlith_testkit/claude_code.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = vorlith_testkit::claude_code;

TEST(ClaudeCodeFolders, TheRealClaudeCodeKeepsEachConversationWhereTheHostLooks) {
  auto cli = cc::installed_cli();
  if (!cli) GTEST_SKIP() << cli.error();
  vorlith_testkit::TempDir work("vorlith-claude-folders");
  cc::ClaudeModel model;
  // Each answer names the question it answers, wherever in the request
  // Claude Code put it.
  model.respond([](const nlohmann::json& body) {
    std::string text;
    for (const auto& message : body["messages"]) text += cc::message_text(message);
    const auto at = text.rfind("question ");
    return cc::ModelAnswer::saying(at == std::string::npos ? "no question" : "answered " + text.substr(at, 10));
  });
  cc::ClaudeHome claude(*cli, model.port(), {work.path().string()});

  const std::string base = fs::canonical(work.path()).string() + "/";
  const std::vector<std::string> directories = {
      base + "run-toolu_01abc/attempt-1",
      base + "my.project/sub dir",
      base + "caf\u00e9-\U0001F600",
      base + std::string(120, 'd') + "/" + std::string(120, 'e') + "_deep",
  };
  vorlith_testkit::ScopedEnv home("HOME", claude.home());
  for (std::size_t k = 0; k < directories.size(); ++k) {
    const std::string& directory = directories[k];
    SCOPED_TRACE(directory);
    fs::create_directories(directory);
    const std::string prompt = "question " + std::to_string(k);
    vorlith_platform::ProcessSpec spec;
    spec.program = *cli;
    spec.argv = {"claude", "-p", prompt};
    spec.cwd = directory;
    spec.env = std::vector<std::string>{"HOME=" + claude.home(), "PATH=" + claude.environment().at("PATH")};
    auto ran = vorlith_platform::run_process(spec, {.timeout = vorlith_testkit::kLongWait});
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->status, 0) << ran->out << ran->err;

    const fs::path folder =
        fs::path(claude.home()) / ".claude" / "projects" / vorlith_team::claude::project_folder_name(directory);
    std::size_t transcripts = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      transcripts += entry.path().extension() == ".jsonl" ? 1 : 0;
    EXPECT_EQ(transcripts, 1u) << folder;
    vorlith_cli_agents::jsonl::reset_transcript_caches_for_tests();
    // Its last line may carry no reply (a prompt's own bookkeeping); the reply
    // asked for is the newest answer in the conversation.
    EXPECT_EQ(vorlith_cli_agents::resolve_agent_last_response(directory, std::nullopt, std::nullopt),
              (std::expected<std::string, std::string>("answered " + prompt)));
  }
}

}  // namespace
