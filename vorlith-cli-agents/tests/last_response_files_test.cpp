// vorlith-tests: one thread
// The transcript files the working-directory stages look at: the Codex
// session walk and the directory of an Amp thread.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent_files_support.hpp"
#include "vorlith_cli_agents/last_response.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_cli_agents {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using vorlith_testkit::TempDir;

TEST(CollectJsonlFiles, FindsJsonlFilesAtAnyDepthAndSurvivesLinkCycles) {
  TempDir dir;
  fs::path root = dir.path() / "sessions";
  write_file(root / "2026/01/02/rollout-a.jsonl", "{}\n");
  write_file(root / "2026/01/rollout-b.jsonl", "{}\n");
  write_file(root / "top.jsonl", "{}\n");
  // The wanted list below leaves out all three of these: the extension must be exactly .jsonl in
  // lower case, and a file named only .jsonl has no stem in front of it.
  write_file(root / "notes.JSONL", "");
  write_file(root / ".jsonl", "");
  write_file(root / "x.json", "");
  fs::create_directories(dir.path() / "elsewhere");
  write_file(dir.path() / "elsewhere/linked.jsonl", "");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "link");
  // Both this link and 2026/back lead up into the tree being walked. Following them without noting
  // visited directories would never end or would list top.jsonl again as loop/top.jsonl.
  fs::create_directory_symlink(".", root / "loop");
  fs::create_directory_symlink(root, root / "2026/back");

  std::vector<std::string> found;
  collect_jsonl_files(root.string(), found);
  // Directory order is unspecified, so the result is sorted to match the wanted list, which is in
  // byte order: 2026/01/02 comes before 2026/01/rollout-b because 0 sorts before r.
  std::sort(found.begin(), found.end());
  std::vector<std::string> want{(root / "2026/01/02/rollout-a.jsonl").string(), (root / "2026/01/rollout-b.jsonl").string(),
                                (root / "link/linked.jsonl").string(), (root / "top.jsonl").string()};
  EXPECT_EQ(found, want);

  std::vector<std::string> none;
  // A missing root adds nothing and does not throw.
  collect_jsonl_files((dir.path() / "missing").string(), none);
  EXPECT_TRUE(none.empty());
}

TEST(AmpThreadTreeUri, TakesTheFirstTreesFileUri) {
  using nlohmann::json;
  // Puts the given value at env.initial.trees, so each case varies only that value.
  auto with_trees = [](json trees) { return json{{"env", {{"initial", {{"trees", std::move(trees)}}}}}}; };
  EXPECT_EQ(amp_thread_tree_uri(with_trees(json::array({{{"uri", "file:///w/app"}}, {{"uri", "file:///x"}}}))), "/w/app");
  EXPECT_EQ(amp_thread_tree_uri(with_trees(json::array({{{"uri", "https://w/app"}}}))), std::nullopt);
  EXPECT_EQ(amp_thread_tree_uri(with_trees(json::array({{{"uri", 3}}}))), std::nullopt);
  EXPECT_EQ(amp_thread_tree_uri(with_trees(json::array())), std::nullopt);
  EXPECT_EQ(amp_thread_tree_uri(with_trees(json::object())), std::nullopt);
  // A tree must be an object with a uri member; a bare string is not taken as the uri.
  EXPECT_EQ(amp_thread_tree_uri(with_trees(json::array({"file:///w"}))), std::nullopt);
  // Here trees sits directly under env, without initial, and is not looked for there.
  EXPECT_EQ(amp_thread_tree_uri(json{{"env", {{"trees", json::array({{{"uri", "file:///w"}}})}}}}), std::nullopt);
  EXPECT_EQ(amp_thread_tree_uri(json::array()), std::nullopt);
}

}  // namespace
}  // namespace vorlith_cli_agents
