// vorlith-tests: one thread
// How the tool loop classes each call by the tool's name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vorlith_agent/tools/classify.hpp"
#include "vorlith_agent/tools/registry.hpp"

namespace {

using vorlith_agent::tools::classify_tool;
using vorlith_agent::tools::ToolClass;

constexpr ToolClass kPoll{true, false, true};
constexpr ToolClass kAction{false, true, false};
constexpr ToolClass kNone{false, false, false};
constexpr ToolClass kReadOnly{false, false, true};

TEST(ToolClassification, NamesAndTheirClasses) {
  const std::vector<std::pair<std::string, ToolClass>> cases{
      // Read tools the loop treats as actions, and the reverse.
      {"get_workspace_context", kAction},
      {"inspect_run_patch", kAction},
      {"collect_worker", kPoll},
      {"get_terminal_status", kPoll},
      {"ask_agent", kNone},
      {"run_shell_command", kNone},
      {"remember", kNone},
      {"git_push", kNone},
      {"read_file", kReadOnly},
      {"recall", kReadOnly},
      {"delegate", kAction},
      {"explain_last_routing_decision", kReadOnly},
      // Anything not exactly a catalogue name.
      {"Read_file", kReadOnly},
      {"read_file ", kReadOnly},
      {" read_file", kReadOnly},
      {"delegatex", kReadOnly},
      {"delegat", kReadOnly},
      {"", kReadOnly},
      {"git_pusH", kReadOnly},
      {"session_recalt", kReadOnly},
      // Same length and ends as catalogue names, a middle byte changed.
      {"get_workspace_kontext", kReadOnly},
      {"explain_last_routinG_decision", kReadOnly},
      {"recaLl", kReadOnly},
      {std::string("git_push\0", 9), kReadOnly},
      {std::string(4096, 'a'), kReadOnly},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(classify_tool(name), expected) << "'" << name << "'";
  }
}

TEST(ToolClassification, OverTheCatalogue) {
  std::map<std::string, int> counts;
  for (const auto& definition : vorlith_agent::tools::registry::builtin_tool_definitions()) {
    auto c = classify_tool(definition.name);
    // Only four combinations occur.
    const char* kind = c == kPoll       ? "poll"
                       : c == kAction   ? "action"
                       : c == kNone     ? "none"
                       : c == kReadOnly ? "read_only"
                                        : "other";
    ++counts[kind];
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{{"poll", 6}, {"action", 32}, {"none", 9}, {"read_only", 23}}));
}

}  // namespace
