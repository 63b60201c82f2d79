// vorlith-tests: one thread
// Tool result shaping: large results spilled to owner-only files that
// read_file pages back, and old results shortened once before each call.
#include "vorlith_agent/runtime/result_shaping.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"
#include "vorlith_agent/runtime/tool_round.hpp"
#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_agent/tools/classify.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace agent_loop = vorlith_agent::runtime::agent_loop;
using agent_loop::ToolResultPair;
using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;

// Result and call share an id made from the tool name, so two pairs of the same name would share
// it too. Braced initialisers are evaluated from left to right, so `name` has been read for both
// ids before it is moved from.
ToolResultPair pair(std::string name, std::string content, bool error = false) {
  return {ToolResult{"id-" + name, std::move(content), error}, ToolCall{"id-" + name, std::move(name), json::object()}};
}

// Spills `results` with the rows the loop finds for their calls.
void spill(std::vector<ToolResultPair>& results) {
  std::vector<ToolCall> calls;
  for (const auto& [result, call] : results) calls.push_back(call);
  agent_loop::spill_large_tool_results(results, agent_loop::find_call_rows(calls));
}

// Opened in binary so that the bytes compare exactly. A file that cannot be opened reads as an
// empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Taking the captured log also empties it. SetUp calls this just for that effect, so that later
// counts leave out lines of earlier tests. Without a captured log the count is 0.
std::size_t spill_log_lines() {
  std::size_t n = 0;
  if (auto* log = vorlith_agent::testing::captured_log())
    for (const auto& line : log->take())
      if (line.message.starts_with("[tool-loop] Spilled ")) ++n;
  return n;
}

class Spill : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root.path().string()));
    spill_log_lines();
  }
  // The data root is process-wide. Without the reset, the next test would inherit this fixture's
  // directory.
  void TearDown() override { vorlith_persistence::profile::reset_process_data_root_for_tests(); }
  vorlith_testkit::TempDir root;
};

TEST_F(Spill, OverFourThousandBytesGoesToAPrivateFileThatReadFilePagesBack) {
  std::string big;
  for (int i = 0; big.size() < 10'000; ++i) big += "line " + std::to_string(i) + " ü\n";
  big.resize(10'000);
  // The limit is inclusive: 4000 bytes stay inline and 4001 are spilled.
  const std::string exact_limit(4000, 'k');
  const std::string just_over(4001, 'o');
  std::vector<ToolResultPair> results{pair("run_command", exact_limit), pair("get_git_status", just_over),
                                      pair("list_directory", big)};
  spill(results);

  EXPECT_EQ(results[0].first.content, exact_limit);
  for (std::size_t i : {1u, 2u}) {
    const auto& result = results[i].first;
    EXPECT_FALSE(result.is_error);
    // The replaced result must keep its call id, since that is what ties it to the call it
    // answers.
    EXPECT_EQ(result.call_id, results[i].second.id);
    auto spill = json::parse(result.content);
    const std::string path = spill["result_file"];
    EXPECT_TRUE(path.starts_with((root.path() / "results/").string())) << path;
    EXPECT_TRUE(path.ends_with(".txt"));
    const std::string original = i == 1 ? just_over : big;
    EXPECT_EQ(read_all(path), original);
    // The exact object, keys in byte order.
    json expected{{"instructions", agent_loop::kSpillInstructions},
                  {"preview", i == 1 ? json(std::string(500, 'o')) : spill["preview"]},
                  {"read_file", {{"byte_offset", 0}, {"max_bytes", 4096}, {"path", path}}},
                  {"result_file", path},
                  {"total_bytes", original.size()}};
    // For the third result the expected preview is copied from the result itself, so this
    // comparison proves nothing about it. The checks on its length and characters further down do.
    EXPECT_EQ(result.content, vorlith_core::json::dump_compact(expected));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Spelled out as literal text, so that wording and key order are pinned without going through
  // the same JSON writer as the code under test.
  EXPECT_EQ(results[1].first.content,
            R"({"instructions":"Full result saved to result_file. Call read_file with the supplied arguments, then )"
            R"(follow next_byte_offset until null. The preview is incomplete.","preview":")" +
                std::string(500, 'o') + R"(","read_file":{"byte_offset":0,"max_bytes":4096,"path":")" +
                json::parse(results[1].first.content)["result_file"].get<std::string>() +
                R"("},"result_file":")" + json::parse(results[1].first.content)["result_file"].get<std::string>() +
                R"(","total_bytes":4001})");
  struct stat dir {};
  ASSERT_EQ(::stat((root.path() / "results").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(spill_log_lines(), 2u);

  // The preview counts characters: 500 of them, "ü" being two bytes.
  auto preview = json::parse(results[2].first.content)["preview"].get<std::string>();
  EXPECT_GT(preview.size(), 500u);
  EXPECT_EQ(preview, big.substr(0, preview.size()));
  std::size_t chars = 0;
  // Counts the bytes that begin a UTF-8 character. Continuation bytes have the top bits 10 and are
  // skipped: "ü" is C3 BC, and BC & C0 gives 80, so it counts once.
  for (unsigned char c : preview) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 500u);

  // Following next_byte_offset with read_file rebuilds the bytes.
  auto spill = json::parse(results[2].first.content);
  std::string rebuilt;
  // Starts with the offset the spill record supplies and goes on until read_page returns null.
  // With 4096 bytes a page, 10,000 bytes need at least three pages. The rebuilt text is equal only
  // if the pages neither overlap nor leave a gap.
  json offset = spill["read_file"]["byte_offset"];
  while (!offset.is_null()) {
    auto page = vorlith_agent::tools::builtin::fs::read_page(spill["read_file"]["path"].get<std::string>(),
                                                             offset.get<std::uint64_t>(),
                                                             spill["read_file"]["max_bytes"].get<std::uint64_t>(), "r");
    ASSERT_FALSE(page.is_error) << page.content;
    auto body = json::parse(page.content);
    rebuilt += body["content"].get<std::string>();
    offset = body["next_byte_offset"];
  }
  EXPECT_EQ(rebuilt, big);
}

TEST_F(Spill, ReadFileErrorsAndActionsStayInline) {
  // Guards the third case: if create_terminal stopped being classed as an action, its result would
  // be kept for no reason this test knows of.
  ASSERT_TRUE(vorlith_agent::tools::classify_tool("create_terminal").action);
  const std::string big(9000, 'z');
  // Three exemptions, each well over the limit. read_file is the tool that pages spilled files
  // back, so spilling its output would only send the model to yet another file.
  std::vector<ToolResultPair> results{pair("read_file", big), pair("run_command", big, true),
                                      pair("create_terminal", big)};
  spill(results);
  for (const auto& [result, call] : results) EXPECT_EQ(result.content, big) << call.name;
  // The directory is made when something is spilled, not beforehand.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "results"));
}

TEST_F(Spill, AnUnwritableResultsDirectoryKeepsTheResult) {
  // A regular file under the directory's name makes it impossible to create. The spill then fails
  // quietly: the full text stays in the result and no "Spilled" line is logged.
  std::ofstream(root.path() / "results") << "in the way";
  const std::string big(5000, 'z');
  std::vector<ToolResultPair> results{pair("run_command", big)};
  spill(results);
  EXPECT_EQ(results[0].first.content, big);
  EXPECT_EQ(spill_log_lines(), 0u);
}

// Kept out of the Spill fixture, whose SetUp would install a data root. The reset comes first in
// case another test left one behind.
TEST(SpillWithoutDataRoot, KeepsTheResult) {
  vorlith_persistence::profile::reset_process_data_root_for_tests();
  std::vector<ToolResultPair> results{pair("run_command", std::string(5000, 'z'))};
  spill(results);
  EXPECT_EQ(results[0].first.content, std::string(5000, 'z'));
}

// The mark that replaces the cut part. It holds the original size, which is how a later pass can
// leave it as it is.
std::string marker(std::string_view kept, std::size_t original) {
  return std::string(kept) + "… [compacted, " + std::to_string(original) + " chars original]";
}

TEST(Shorten, EachShapeOfEveryMessageButTheLastSix) {
  // The limit is 200 characters: 201 is shortened and 200 is not. The text of 500 is put both
  // where it must be cut and where it must stay.
  const std::string s201(201, 'a'), s200(200, 'b'), s500(500, 'c'), s100(100, 'd');
  std::vector<json> t{
      {{"role", "tool"}, {"tool_call_id", "1"}, {"content", s201}},
      {{"role", "tool"}, {"tool_call_id", "2"}, {"content", s200}},
      {{"role", "user"},
       {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "3"}, {"content", s500}},
                                {{"type", "tool_result"}, {"tool_use_id", "4"}, {"content", s100}},
                                {{"type", "text"}, {"text", s500}}})}},
      {{"type", "function_call_output"}, {"call_id", "5"}, {"output", s500}},
      {{"role", "user"}, {"content", s500}},
  };
  // These six are long enough to be cut, so their place at the end is all that protects them.
  for (int i = 0; i < 6; ++i) t.push_back({{"role", "tool"}, {"content", s500}});
  auto before_tail = std::vector<json>(t.end() - 6, t.end());

  // Three cuts: the first tool message, the first block of the user message and the function
  // output. Blocks inside a message are judged one by one, and plain user text stays whole
  // whatever its length.
  EXPECT_EQ(agent_loop::shorten_old_tool_results(t), 3u);
  EXPECT_EQ(t[0]["content"], marker(std::string(200, 'a'), 201));
  EXPECT_EQ(t[1]["content"], s200);
  EXPECT_EQ(t[2]["content"][0]["content"], marker(std::string(200, 'c'), 500));
  EXPECT_EQ(t[2]["content"][1]["content"], s100);
  EXPECT_EQ(t[2]["content"][2]["text"], s500);
  EXPECT_EQ(t[3]["output"], marker(std::string(200, 'c'), 500));
  EXPECT_EQ(t[4]["content"], s500);
  EXPECT_EQ(std::vector<json>(t.end() - 6, t.end()), before_tail);

  // Never shortened twice: the marker keeps the first size.
  t.push_back({{"role", "user"}, {"content", "more"}});
  // Two more messages push two of the six tool messages out of the protected tail. The texts
  // already shortened hold 200 characters plus the mark and so exceed the limit again; going by
  // length alone would cut them a second time and lose the first size.
  t.push_back({{"role", "user"}, {"content", "more"}});
  EXPECT_EQ(agent_loop::shorten_old_tool_results(t), 2u);  // two of the six tool messages left the tail
  EXPECT_EQ(t[0]["content"], marker(std::string(200, 'a'), 201));
  EXPECT_EQ(agent_loop::shorten_old_tool_results(t), 0u);
}

TEST(Shorten, SixMessagesAreLeftAloneAndCharactersAreKeptWhole) {
  std::vector<json> six(6, json{{"role", "tool"}, {"content", std::string(500, 'x')}});
  EXPECT_EQ(agent_loop::shorten_old_tool_results(six), 0u);
  std::string accented;
  // The cut goes by characters: 150 "é" and 50 "x" make the 200 that are kept. The size in the
  // mark is the byte size, 300 + 100 = 400.
  for (int i = 0; i < 150; ++i) accented += "é";  // 300 bytes, 150 characters
  accented += std::string(100, 'x');                // 250 characters
  std::vector<json> seven(6, json{{"role", "tool"}, {"content", "x"}});
  seven.insert(seven.begin(), json{{"role", "tool"}, {"content", accented}});
  EXPECT_EQ(agent_loop::shorten_old_tool_results(seven), 1u);
  std::string kept;
  for (int i = 0; i < 150; ++i) kept += "é";
  kept += std::string(50, 'x');
  EXPECT_EQ(seven[0]["content"], marker(kept, 400));
}

}  // namespace
