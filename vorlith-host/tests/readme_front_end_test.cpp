// vorlith-tests: one thread
// The README's walk through one supervised run for front-end authors stays
// the run the demo plays: every backend command and host method the section
// names is one the demo sends, and every demo function it names is there.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/commands.hpp"
#include "vorlith_host/registry.hpp"

namespace {

// Named by the section for a step the demo does not play (it runs no
// Claude Code branch); still a method of the host.
const std::set<std::string, std::less<>> kNotPlayedByTheDemo = {"claude_scan_notifications"};

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text from the section's heading to the next heading of its level or
// above; empty when the heading is not there.
std::string section(const std::string& readme, std::string_view heading) {
  const std::string start = "\n" + std::string(heading) + "\n";
  const auto from = readme.find(start);
  if (from == std::string::npos) return {};
  auto end = readme.find("\n### ", from + start.size());
  end = std::min(end, readme.find("\n## ", from + start.size()));
  return readme.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Every `code span` of the text, in order.
std::vector<std::string> code_spans(const std::string& text) {
  std::vector<std::string> spans;
  for (std::size_t at = text.find('`'); at != std::string::npos;) {
    const auto close = text.find('`', at + 1);
    if (close == std::string::npos) break;
    spans.push_back(text.substr(at + 1, close - at - 1));
    at = text.find('`', close + 1);
  }
  return spans;
}

bool is_front_end_command(std::string_view name) {
  for (const auto& row : vorlith_host::router::backend_commands())
    if (row.name == name) return true;
  const auto* method = vorlith_host::router::find_method(name);
  return method != nullptr && !method->test_only;
}

bool demo_sends(const std::string& demo, std::string_view name) {
  return demo.find("\"" + std::string(name) + "\"") != std::string::npos;
}

class ReadmeFrontEnd : public ::testing::Test {
 protected:
  const std::string readme = read_whole(VORLITH_README);
  const std::string demo = read_whole(VORLITH_DEMO_SOURCE);
  const std::string text = section(readme, "### For front-end authors");
};

TEST_F(ReadmeFrontEnd, EveryCommandItNamesIsOneTheDemoSends) {
  ASSERT_FALSE(text.empty()) << "the README has no section for front-end authors";
  std::set<std::string> named;
  for (const auto& span : code_spans(text)) {
    if (!is_front_end_command(span)) continue;
    named.insert(span);
    if (kNotPlayedByTheDemo.contains(span)) {
      EXPECT_FALSE(demo_sends(demo, span)) << span << " is sent by the demo now: take it off the list";
      continue;
    }
    EXPECT_TRUE(demo_sends(demo, span)) << "the README names " << span << ", which tools/demo.cpp does not send";
  }
  // The walk itself: a section that lost it names none of these.
  for (const char* step : {"supervisor_claim_launch_jobs", "supervisor_validate_branch", "ensemble_apply_winner_patch",
                           "supervisor_retire_worktree"})
    EXPECT_TRUE(named.contains(step)) << step;
  for (const auto& name : kNotPlayedByTheDemo) EXPECT_TRUE(is_front_end_command(name)) << name;
}

TEST_F(ReadmeFrontEnd, EveryDemoFunctionItNamesIsThere) {
  ASSERT_FALSE(text.empty());
  std::size_t functions = 0;
  for (const auto& span : code_spans(text)) {
    if (!span.ends_with("()")) continue;
    ++functions;
    const std::string name = span.substr(0, span.size() - 2);
    EXPECT_NE(demo.find("void " + name + "("), std::string::npos)
        << "the README names " << span << ", which tools/demo.cpp does not define";
  }
  EXPECT_GT(functions, 0u);
}

}  // namespace
