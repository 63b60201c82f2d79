// vorlith-tests: one thread
// The file tools against real files in temporary directories: line and page
// reading, listings, name and content searches, writes and edits with their
// diffs, and the sensitive-path refusals: key paths, a process's environment
// and memory, and the host's own profile.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_agent/tools/dispatch.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = vorlith_agent::tools::builtin::fs;
namespace stdfs = std::filesystem;
using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;
using vorlith_testkit::TempDir;

// One answer covers two situations: an offset that falls inside a character, and bytes that aren't
// UTF-8 at all.
const std::string kBoundary =
    "Failed to read file page: Expected UTF-8 text and a byte_offset on a character boundary; use the previous "
    "next_byte_offset";

// Makes the parent folders and replaces any earlier content. The stream is a temporary, so the
// file is closed, and its bytes handed over, before the next statement runs.
void put(const std::string& path, std::string_view content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened also gives an empty string, so a test that cares whether the file
// exists has to ask separately.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole results are compared, so the id here must be the "c" that the tests pass in with each
// call.
ToolResult ok(std::string content) { return {"c", std::move(content), false}; }
ToolResult failed(std::string content) { return {"c", std::move(content), true}; }

// The entry shared by write_file, edit_file and search_content. The line, page, listing and
// name-search functions are called directly instead.
ToolResult call(std::string name, json input) { return fs::execute_write(ToolCall{"c", std::move(name), std::move(input)}); }

// ------------------------------------------------------------------ reading

TEST(FileTools, LineModeReadsSmallFilesWhole) {
  // The size limit is 50,000 bytes and inclusive: a file of exactly that size is read, and one
  // byte more is refused with advice to read by pages. The limit applies to the file, not to the
  // lines asked for.
  TempDir temp("vorlith-files");
  put(temp / "crlf.txt", "line1\r\nline2\n");
  put(temp / "limit.txt", std::string(50'000, 'x'));
  put(temp / "over.txt", std::string(50'001, 'x'));
  put(temp / "bad.txt", "ok\n\xFF\n");
  const std::string crlf = temp / "crlf.txt";
  // Dumping the path as JSON gives it the quotes and escapes it has in the answer. The expected
  // texts list their members in alphabetical order, as the JSON library writes them, because the
  // comparison is on the whole text.
  const std::string quoted = json(crlf).dump();
  EXPECT_EQ(fs::read_lines(crlf, 1, "c"),
            ok(R"({"content":"line1","path":)" + quoted + R"(,"total_lines":2,"truncated":true})"));
  EXPECT_EQ(fs::read_lines(crlf, 200, "c"),
            ok(R"({"content":"line1\nline2","path":)" + quoted + R"(,"total_lines":2,"truncated":false})"));
  // Asking for zero lines is allowed: the content is empty, the lines are still counted, and the
  // answer is marked truncated.
  EXPECT_EQ(fs::read_lines(crlf, 0, "c"),
            ok(R"({"content":"","path":)" + quoted + R"(,"total_lines":2,"truncated":true})"));
  EXPECT_EQ(json::parse(fs::read_lines(temp / "limit.txt", 200, "c").content)["content"].get<std::string>().size(),
            50'000U);
  EXPECT_EQ(fs::read_lines(temp / "over.txt", 200, "c"),
            failed("File too large: 50001 bytes (max 50000). Use read_file with byte_offset=0 and max_bytes=4096, "
                   "then follow next_byte_offset."));
  EXPECT_EQ(fs::read_lines(temp / "bad.txt", 200, "c"),
            failed("Failed to read file: stream did not contain valid UTF-8"));
  EXPECT_EQ(fs::read_lines(temp / "missing.txt", 200, "c"), failed("File not found: " + temp / "missing.txt"));
  EXPECT_EQ(fs::read_lines(temp.path().string(), 200, "c"), failed("Not a regular file"));
}

// The first two pages show how a reader moves on. Four bytes from 0 would end inside the two-byte
// é, so the page stops after "abc" and names 3 as the next offset. From 3 the é fits, the file
// ends, and the next offset is null.
TEST(FileTools, PagesEndOnCharacterBoundaries) {
  TempDir temp("vorlith-files");
  put(temp / "abc.txt", "abc\xC3\xA9");  // "abcé", five bytes
  put(temp / "cut.txt", "abc\xC3");       // a character cut at the very end
  put(temp / "page.txt", std::string(4096, 'p'));
  const std::string abc = temp / "abc.txt";
  const std::string quoted = json(abc).dump();
  EXPECT_EQ(fs::read_page(abc, 0, 4, "c"),
            ok(R"({"byte_offset":0,"content":"abc","file_size":5,"next_byte_offset":3,"path":)" + quoted +
               R"(,"truncated":true})"));
  EXPECT_EQ(fs::read_page(abc, 3, 4, "c"),
            ok("{\"byte_offset\":3,\"content\":\"\xC3\xA9\",\"file_size\":5,\"next_byte_offset\":null,\"path\":" +
               quoted + ",\"truncated\":false}"));
  // An offset equal to the file's size gives an empty last page, not an error; one past that, at
  // 6, is refused.
  EXPECT_EQ(fs::read_page(abc, 5, 4, "c"),
            ok(R"({"byte_offset":5,"content":"","file_size":5,"next_byte_offset":null,"path":)" + quoted +
               R"(,"truncated":false})"));
  // Byte 4 is the second byte of the é, so a page can't begin there.
  EXPECT_EQ(fs::read_page(abc, 4, 4, "c"), failed(kBoundary));
  // Here the file itself ends in mid-character, so no later page could complete it. The page is
  // refused instead of being shortened.
  EXPECT_EQ(fs::read_page(temp / "cut.txt", 0, 4096, "c"), failed(kBoundary));
  EXPECT_EQ(fs::read_page(abc, 6, 4, "c"),
            failed("Failed to read file page: Expected a regular file and byte_offset at or before its end"));
  // A UTF-8 character takes up to four bytes. With a smaller page a four-byte character could
  // never fit, and a reader following the next offset would stay where it is.
  EXPECT_EQ(fs::read_page(abc, 0, 3, "c"), failed("Failed to read file page: max_bytes must be from 4 to 8192"));
  EXPECT_EQ(fs::read_page(abc, 0, 8193, "c"), failed("Failed to read file page: max_bytes must be from 4 to 8192"));
  EXPECT_EQ(fs::read_page(temp.path().string(), 0, 4, "c"), failed("Failed to read file page: Not a regular file"));
  EXPECT_EQ(fs::read_page(temp / "none", 0, 4, "c"),
            failed("Failed to read file page: No such file or directory (os error 2)"));
  // A file exactly as long as the page is complete, so it must not offer a further, empty page.
  auto whole = json::parse(fs::read_page(temp / "page.txt", 0, 4096, "c").content);
  EXPECT_EQ(whole["content"].get<std::string>().size(), 4096U);
  EXPECT_TRUE(whole["next_byte_offset"].is_null());
  EXPECT_FALSE(whole["truncated"].get<bool>());
}

// Where a page that is not whole valid text ends: only a character cut
// short by the page's end shortens it, and a fault anywhere before that
// cut refuses the page all the same.
TEST(FileTools, PagesCutOnlyAtACharacterTheEndCutsShort) {
  TempDir temp("vorlith-files");
  struct Case {
    std::string_view file;
    std::uint64_t offset, max_bytes;
    std::optional<std::string_view> content;  // none: refused as off a boundary
  };
  // The literals are split after some hex escapes because an escape takes in every hex digit that
  // follows: without the break, the c and d after \x80 would become part of the number.
  const std::vector<Case> cases = {
      {"ab\xF0\x9F\x98\x80" "cd", 0, 4, "ab"},
      {"ab\xF0\x9F\x98\x80" "cd", 0, 5, "ab"},
      {"ab\xF0\x9F\x98\x80" "cd", 0, 6, "ab\xF0\x9F\x98\x80"},
      {"ab\xF0\x9F\x98\x80" "cd", 2, 5, "\xF0\x9F\x98\x80" "c"},
      {"ab\xF0\x9F\x98\x80" "cd", 3, 4, std::nullopt},
      {"a\xFF" "b\xE2\x82\xAC" "zz", 0, 5, std::nullopt},
      {"a\xC3\xA9\xC3" "b\xE2\x82\xAC" "zz", 0, 6, std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xC3\xA9" "z", 0, 6, "\xC3\xA9\xE2\x82\xAC"},
      {"a\x80\x80\x80\x80" "b", 0, 5, std::nullopt},
      {"abc\xFF" "def", 0, 4, "abc"},
      {"abc\xFF" "def", 3, 4, std::nullopt},
  };
  // In the case at offset 0 with 5 bytes, the page holds "ab" and three bytes of a four-byte
  // character, so it shrinks to "ab". With an FF between good text and such a cut, the page is
  // refused. An FF as the last byte of the page is left off, and the page that then starts on it
  // is refused.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    put(temp / "page.txt", c.file);
    auto answer = fs::read_page(temp / "page.txt", c.offset, c.max_bytes, "c");
    if (!c.content) {
      EXPECT_EQ(answer, failed(kBoundary));
      continue;
    }
    ASSERT_FALSE(answer.is_error) << answer.content;
    auto page = json::parse(answer.content);
    EXPECT_EQ(page["content"].get<std::string>(), *c.content);
    // The next offset counts the bytes kept, not the bytes asked for. Starting at 2 with five
    // bytes of content it is 7. Each accepted case leaves bytes unread, so null isn't expected
    // here.
    EXPECT_EQ(page["next_byte_offset"], c.offset + c.content->size());
  }
}

TEST(FileTools, ListingTakesTheFirstHundredEntriesHiddenIncluded) {
  TempDir temp("vorlith-files");
  const std::string dir = temp / "many";
  // Even numbers get a leading dot, which makes 75 hidden and 75 visible files. A listing of 100
  // is thus possible only if hidden files are included.
  for (int i = 0; i < 150; ++i) put(dir + "/" + (i % 2 == 0 ? "." : "") + "f" + std::to_string(i), "12345");
  auto listed = json::parse(fs::list_directory(dir, "c").content);
  ASSERT_EQ(listed.size(), 100U);
  EXPECT_EQ(listed[0].dump().find(R"({"is_dir":false,"name":)"), 0U);
  EXPECT_EQ(listed[0]["size"], 5);

  const std::string small = temp / "small";
  put(small + "/sub/file", "");
  // A link to a directory is listed as a link, with is_dir false, so only sub itself may be
  // reported as a directory below.
  stdfs::create_directory_symlink(small + "/sub", small + "/link");
  auto entries = json::parse(fs::list_directory(small, "c").content);
  ASSERT_EQ(entries.size(), 2U);
  for (const auto& entry : entries)
    EXPECT_EQ(entry["is_dir"].get<bool>(), entry["name"] == "sub") << entry.dump();
  EXPECT_EQ(fs::list_directory(small + "/sub/file", "c"), failed("Not a directory: " + small + "/sub/file"));
}

// The folders .git, node_modules and target are passed by even though files in them match.
// Directory order isn't fixed by the system, so results are sorted before they are compared.
TEST(FileTools, NameSearchIsCaseFreeLiteralAndBounded) {
  TempDir temp("vorlith-files");
  const std::string root = temp / "tree";
  put(root + "/src/main.rs", "");
  put(root + "/star*.txt", "");
  put(root + "/.git/main.rs", "");
  put(root + "/node_modules/main.js", "");
  // Counting from the root, main6 is at level 6 and is reported; main7.txt at level 7 would match
  // too but isn't reached.
  put(root + "/target/main.o", "");
  // Level 6 is tested but a directory there is not read.
  put(root + "/a1/a2/a3/a4/a5/main6/main7.txt", "");
  auto found = json::parse(fs::search_files(root, "MAIN", 20, "c").content);
  std::vector<std::string> paths = found.get<std::vector<std::string>>();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{root + "/a1/a2/a3/a4/a5/main6", root + "/src/main.rs"}));
  // Taken as a wildcard, the star would match every name. Taken literally, it finds the one file
  // that has a star in its name.
  EXPECT_EQ(json::parse(fs::search_files(root, "*", 20, "c").content), json::array({root + "/star*.txt"}));
  EXPECT_EQ(fs::search_files(root, "main", 0, "c"), ok("[]"));
  // The empty pattern matches every name, so the limit alone decides how many come back.
  EXPECT_EQ(json::parse(fs::search_files(root, "", 3, "c").content).size(), 3U);
  EXPECT_EQ(fs::search_files(root + "/star*.txt", "x", 20, "c"), failed("Not a directory: " + root + "/star*.txt"));
}

// A folder with forty links to itself, a file, a subfolder and a second
// link to that subfolder: every walk that follows links without knowing
// where it has been reads forty to the sixth entries here.
std::string link_loop(const TempDir& temp) {
  const std::string loop = temp / "loop";
  put(loop + "/note.txt", "the needle\n");
  put(loop + "/sub/deep.txt", "another needle\n");
  // The target "." is read relative to the folder that holds the link, so each of these links
  // leads back to the loop folder itself.
  for (int i = 0; i < 40; ++i) stdfs::create_directory_symlink(".", loop + "/l" + std::to_string(i));
  stdfs::create_directory_symlink("sub", loop + "/alias");
  return loop;
}

// Takes a reference to the string inside each element, so the array must hold strings only;
// another type would throw.
std::size_t ending_with(const json& paths, std::string_view tail) {
  return static_cast<std::size_t>(std::count_if(paths.begin(), paths.end(), [&](const json& p) {
    return std::string_view(p.get_ref<const std::string&>()).ends_with(tail);
  }));
}

TEST(FileTools, SearchesReadEachDirectoryOnceThroughLinks) {
  TempDir temp("vorlith-files");
  const std::string loop = link_loop(temp);
  // Every name: the forty links, the file, the folder and its alias, and
  // the folder's one file, reached through one of its two names only.
  auto names = json::parse(fs::search_files(loop, "", 1'000'000'000, "c").content);
  // The limit passed above is far beyond the number of names, so the count shows where the walk
  // ended by itself: 40 links, the note, the folder, its alias and the one file below.
  EXPECT_EQ(names.size(), 44U) << names.dump();
  EXPECT_EQ(ending_with(names, "/deep.txt"), 1U);
  EXPECT_EQ(ending_with(names, "/l39"), 1U);

  // The content search goes through the same loop and must report each matching line once, so it
  // has to recognise directories it has already read just as the name search does.
  auto lines = json::parse(
      call("search_content", {{"path", loop}, {"pattern", "NEEDLE"}, {"max_results", 1'000'000'000}}).content);
  json paths = json::array();
  for (const auto& match : lines) paths.push_back(match["path"]);
  EXPECT_EQ(lines.size(), 2U) << lines.dump();
  EXPECT_EQ(ending_with(paths, "/note.txt"), 1U);
  EXPECT_EQ(ending_with(paths, "/deep.txt"), 1U);

  // The walk itself: a directory opened again under another name is known.
  fs::SearchWalk walk;
  // The walk is given open descriptors, not paths. The first two are opened under different names
  // but are the same directory, which is what lets the second enter return false.
  vorlith_platform::UniqueFd first(::open(loop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  vorlith_platform::UniqueFd again(::open((loop + "/l7").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  vorlith_platform::UniqueFd other(::open((loop + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(walk.enter(first.get()));
  EXPECT_FALSE(walk.enter(again.get()));
  EXPECT_TRUE(walk.enter(other.get()));
}

TEST(FileTools, ASetCancelFlagEndsTheSearchesAtTheirFirstEntry) {
  TempDir temp("vorlith-files");
  const std::string loop = link_loop(temp);
  std::atomic<bool> cancel{true};
  // The flag is set before the search begins, so nothing is collected. Cancelling isn't an error:
  // the caller gets a normal, empty list.
  EXPECT_EQ(fs::search_files(loop, "", 1'000'000'000, "c", &cancel), ok("[]"));
  EXPECT_EQ(fs::execute_write(ToolCall{"c", "search_content", {{"path", loop}, {"pattern", "needle"}}}, &cancel),
            ok("[]"));
  // The same calls without the flag find what is there.
  cancel = false;
  // With the same pointer passed but the flag cleared, both searches give results, so the empty
  // lists above came from the flag's value.
  EXPECT_NE(fs::search_files(loop, "note", 20, "c", &cancel), ok("[]"));
  EXPECT_NE(fs::execute_write(ToolCall{"c", "search_content", {{"path", loop}, {"pattern", "needle"}}}, &cancel),
            ok("[]"));
}

// ------------------------------------------------------------------ writing

TEST(FileTools, WritingANewNestedFileShowsANewFileDiff) {
  // Missing parent folders are created by the write. In the hunk header the old side has zero
  // lines and the new side three, and the six bytes reported are three letters and three newlines.
  TempDir temp("vorlith-files");
  const std::string path = temp / "new/deeper/file.txt";
  EXPECT_EQ(call("write_file", {{"path", path}, {"content", "a\nb\nc\n"}}),
            ok("File written: " + path + " (6 bytes)\n\n```diff\n--- /dev/null\n+++ b/" + path +
               "\n@@ -1,0 +1,3 @@\n+a\n+b\n+c\n\n```"));
  EXPECT_EQ(slurp(path), "a\nb\nc\n");

  // A file that is not UTF-8 counts as new; no content writes an empty file.
  put(temp / "binary.dat", "\xFF\xFE");
  // A content of 7 isn't a string and is treated as absent, so the old bytes are replaced by an
  // empty file and the hunk has no lines.
  EXPECT_EQ(call("write_file", {{"path", temp / "binary.dat"}, {"content", 7}}),
            ok("File written: " + temp / "binary.dat" + " (0 bytes)\n\n```diff\n--- /dev/null\n+++ b/" +
               temp / "binary.dat" + "\n@@ -1,0 +1,0 @@\n\n```"));
  EXPECT_EQ(slurp(temp / "binary.dat"), "");
}

TEST(FileTools, EditingOneLineShowsThreeLinesOfContext) {
  TempDir temp("vorlith-files");
  const std::string path = temp / "twenty.txt";
  std::string text;
  for (int i = 1; i <= 20; ++i) text += std::to_string(i) + "\n";
  put(path, text);
  // The mode is set to something unusual so that the check at the end can tell a kept mode from a
  // newly created file's default.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The newlines in old_text make the match unique and whole-line, and they count towards the
  // sizes reported: 4 for the old text and 5 for the new.
  EXPECT_EQ(call("edit_file", {{"path", path}, {"old_text", "\n10\n"}, {"new_text", "\nten\n"}}),
            ok("File edited: " + path + " (replaced 4 chars with 5 chars)\n\n```diff\n--- a/" + path + "\n+++ b/" +
               path + "\n@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n\n```"));
  EXPECT_NE(slurp(path).find("\nten\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
}

// Text that occurs twice is refused and the file left as it was, so the tool never picks one of
// several places by itself.
TEST(FileTools, EditsNeedOneUniqueOccurrence) {
  TempDir temp("vorlith-files");
  const std::string path = temp / "e.txt";
  put(path, "one two one\n");
  EXPECT_EQ(call("edit_file", {{"path", path}, {"old_text", "one"}, {"new_text", "1"}}),
            failed("old_text found 2 times, must be unique (provide more context)"));
  EXPECT_EQ(slurp(path), "one two one\n");
  EXPECT_EQ(call("edit_file", {{"path", path}, {"old_text", "three"}}), failed("old_text not found in file"));
  put(path, "aaa\xC3\xA9");
  // No overlap: "aa" occurs once in "aaa"; no new_text deletes; bytes are counted.
  auto edited = call("edit_file", {{"path", path}, {"old_text", "aa"}});
  EXPECT_FALSE(edited.is_error) << edited.content;
  EXPECT_TRUE(edited.content.starts_with("File edited: " + path + " (replaced 2 chars with 0 chars)"));
  EXPECT_EQ(slurp(path), "a\xC3\xA9");
  // The é is one character in two bytes. The message says chars but reports 2, the number of
  // bytes.
  EXPECT_TRUE(call("edit_file", {{"path", path}, {"old_text", "\xC3\xA9"}, {"new_text", "e"}})
                  .content.starts_with("File edited: " + path + " (replaced 2 chars with 1 chars)"));
  EXPECT_EQ(call("edit_file", {{"path", temp / "none.txt"}, {"old_text", "x"}}),
            failed("Failed to read file: No such file or directory (os error 2)"));
}

// A value that is absent, of another type or empty is reported as missing, and so is every
// argument when the input isn't an object. For edit_file the path is asked for before old_text.
TEST(FileTools, MissingOrMistypedArguments) {
  struct Case {
    const char* name;
    json input;
    std::string text;
  };
  const Case cases[] = {
      {"write_file", json::object(), "Missing required argument: path"},
      {"write_file", {{"path", 5}}, "Missing required argument: path"},
      {"write_file", {{"path", ""}}, "Missing required argument: path"},
      {"write_file", json::array(), "Missing required argument: path"},
      {"edit_file", {{"old_text", "x"}}, "Missing required argument: path"},
      {"edit_file", {{"path", "/tmp/x"}, {"old_text", ""}}, "Missing required argument: old_text"},
      {"search_content", {{"pattern", true}}, "Missing required argument: pattern"},
      {"delete_file", {{"path", "/tmp/x"}}, "Unknown fs tool: delete_file"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.input), failed(c.text)) << c.name << " " << c.input.dump();
}

// The check on the text alone is tested first. It looks for fragments anywhere in the path, so
// notes.sshrc is caught by its .ssh, and it minds capitals, so .SSH passes. Under .aws the
// credentials file is caught and config isn't.
TEST(FileTools, SensitivePathsAreRefusedAlsoThroughLinks) {
  EXPECT_FALSE(fs::avoids_sensitive_paths("/home/u/.ssh/config"));
  EXPECT_FALSE(fs::avoids_sensitive_paths("notes.sshrc"));
  EXPECT_FALSE(fs::avoids_sensitive_paths("/x/.aws/credentials"));
  EXPECT_FALSE(fs::avoids_sensitive_paths("/x/.kube/config"));
  EXPECT_FALSE(fs::avoids_sensitive_paths("/x/.gnupg/k"));
  EXPECT_TRUE(fs::avoids_sensitive_paths("/x/.SSH/k"));
  EXPECT_TRUE(fs::avoids_sensitive_paths("/x/.aws/config"));

  TempDir temp("vorlith-files");
  const std::string key = temp / "home/.ssh/id";
  put(key, "secret\n");
  // One link stands for the folder and one for the file, because neither of their own names
  // contains a sensitive fragment; only following them reveals it.
  stdfs::create_directory_symlink(temp / "home/.ssh", temp / "keys");
  stdfs::create_symlink(key, temp / "id-link");
  const std::string through_dir = temp / "keys/id", through_file = temp / "id-link";
  EXPECT_EQ(call("write_file", {{"path", key}, {"content", "x"}}),
            failed("Blocked: writing to sensitive path '" + key + "'"));
  // The refusal quotes the path as the caller gave it, not the place it leads to.
  EXPECT_EQ(call("write_file", {{"path", through_dir}, {"content", "x"}}),
            failed("Blocked: writing to sensitive path '" + through_dir + "'"));
  EXPECT_EQ(call("edit_file", {{"path", through_file}, {"old_text", "secret"}}),
            failed("Blocked: editing sensitive path '" + through_file + "'"));
  // The file doesn't exist yet, so there is nothing at the full path to resolve; the answer has to
  // come from the folder the link leads to.
  EXPECT_EQ(call("write_file", {{"path", temp / "keys/new"}, {"content", "x"}}),
            failed("Blocked: writing to sensitive path '" + temp / "keys/new" + "'"));
  EXPECT_EQ(slurp(key), "secret\n");
  EXPECT_FALSE(stdfs::exists(temp / "home/.ssh/new"));

  const std::string capitals = temp / ".SSH/id";
  // The capitals pass through the whole tool as well as the text check: the file is really
  // written.
  EXPECT_FALSE(call("write_file", {{"path", capitals}, {"content", "x"}}).is_error);
  EXPECT_EQ(slurp(capitals), "x");
}

// A read tool called as the executor calls it.
ToolResult executed(std::string name, json input) {
  // Calls the tool's handler directly, with a default context and no database, so the log lines
  // and checks of the full executor play no part. The name must be one that has a handler.
  static const std::optional<vorlith_persistence::session_db::SessionDb> kNoDatabase;
  const ToolCall call{"c", name, std::move(input)};
  return vorlith_agent::tools::find_handler(name)(call, vorlith_agent::tools::ToolContext{},
                                                  vorlith_agent::tools::CallFacts{false, kNoDatabase});
}

// What every file and search tool answers for `path`, by tool.
std::vector<std::pair<std::string, ToolResult>> answers_for(const std::string& path) {
  // The reading tools come first and the changing ones last, since a write that got through would
  // alter what the others see. read_file appears twice because its two modes open the file in
  // different ways. The start of each label matters: refusal_of picks its verb by it.
  return {
      {"read_file lines", executed("read_file", {{"path", path}})},
      {"read_file page", executed("read_file", {{"path", path}, {"byte_offset", 0}})},
      {"list_directory", executed("list_directory", {{"path", path}})},
      {"search_files", executed("search_files", {{"path", path}, {"pattern", ""}})},
      {"search_content", call("search_content", {{"path", path}, {"pattern", "x"}})},
      {"write_file", call("write_file", {{"path", path}, {"content", "x"}})},
      {"edit_file", call("edit_file", {{"path", path}, {"old_text", "x"}, {"new_text", "y"}})},
  };
}

// Builds the expected text from the tool's label and the path as given. A label that fits no
// earlier test is taken to be edit_file.
std::string refusal_of(std::string_view tool, const std::string& path) {
  std::string_view doing = tool.starts_with("read") ? "reading"
                           : tool == "list_directory" ? "listing"
                           : tool.starts_with("search") ? "searching"
                           : tool == "write_file"       ? "writing to"
                                                        : "editing";
  return "Blocked: " + std::string(doing) + " sensitive path '" + path + "'";
}

// Fourteen spellings are put to seven tool calls each, and all must give the refusal itself. A
// listing of a file would otherwise answer "Not a directory", so the exact text also shows that
// the refusal comes first.
TEST(FileTools, AProcesssEnvironmentAndMemoryAreRefusedHoweverTheyAreNamed) {
  TempDir temp("vorlith-files");
  const std::string pid = std::to_string(::getpid()), tid = std::to_string(::gettid());
  // The descriptor stays open until the loop below is done, because the paths through /dev/fd and
  // /proc/self/fd exist only as long as it does.
  const int environ_fd = ::open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(environ_fd, 0);
  stdfs::create_symlink("/proc/self/environ", temp / "env-link");
  stdfs::create_directory_symlink("/proc/self", temp / "self-link");
  std::string up;
  // Adds one step up for each folder of the current directory. From /a/b this gives ../../, so a
  // relative path can climb to the root and down into proc.
  for (const auto& part : stdfs::current_path().relative_path()) up += part.empty() ? "" : "../";
  const std::string paths[] = {
      "/proc/self/environ",
      "/proc/" + pid + "/environ",
      "/proc/thread-self/environ",
      "/proc/self/task/" + tid + "/environ",
      "/proc/self/mem",
      "/proc/" + pid + "/mem",
      "/proc/1/environ",
      "/proc/self/root/proc/self/environ",
      "/proc/self/cwd/" + up + "proc/self/environ",
      "/dev/fd/" + std::to_string(environ_fd),
      "/proc/self/fd/" + std::to_string(environ_fd),
      up + "proc/self/environ",
      temp / "env-link",
      temp / "self-link/mem",
  };
  for (const auto& path : paths) {
    for (const auto& [tool, answer] : answers_for(path))
      EXPECT_EQ(answer, failed(refusal_of(tool, path))) << tool << " " << path;
  }
  ::close(environ_fd);
  // Other files of a process stay readable.
  EXPECT_FALSE(executed("read_file", {{"path", "/proc/self/status"}}).is_error);
}

// The host's profile directory for one test: the process data root while
// it lives.
class ProfileRoot {
 public:
  // The folder is created before it is set as the root. The outcome is kept for ok(), since a
  // constructor can't use the ASSERT macros.
  explicit ProfileRoot(const std::string& root) {
    stdfs::create_directories(root);
    ok_ = vorlith_persistence::profile::set_process_data_root(root).has_value();
  }
  // Runs also when a failed ASSERT leaves the test early, so the next test in the process doesn't
  // inherit this root.
  ~ProfileRoot() { vorlith_persistence::profile::reset_process_data_root_for_tests(); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The profile and the workspace are neighbours under one temporary folder, so one search from
// above can meet both. The test first tries every way into the profile, then the one exception for
// reading results, and last the ordinary work beside it.
TEST(FileTools, TheHostsProfileIsRefusedAlsoThroughLinksAndTheWorkspaceStillWorks) {
  TempDir temp("vorlith-files");
  const std::string profile = temp / "data/profile", work = temp / "work";
  put(profile + "/sessions.db", "SQLite format 3");
  put(profile + "/secrets/agent-api-key", "the stored key");
  put(profile + "/notes.md", "needle in the profile\n");
  put(profile + "/big.log", std::string(60'000, 'x'));
  put(work + "/notes.md", "needle in the workspace\n");
  // Three links lead from the workspace into the profile: one to its top, one to a folder inside
  // it and one to a single file.
  stdfs::create_directory_symlink(profile, work + "/into");
  stdfs::create_directory_symlink(profile + "/secrets", work + "/secrets-link");
  stdfs::create_symlink(profile + "/secrets/agent-api-key", work + "/key.md");
  ProfileRoot root(profile);
  ASSERT_TRUE(root.ok());

  // Besides the direct paths there is a file that doesn't exist yet, a path that leaves the
  // profile and comes back through "..", and paths through each of the links.
  const std::string paths[] = {
      profile,
      profile + "/sessions.db",
      profile + "/secrets/agent-api-key",
      profile + "/secrets/new-file",
      profile + "/big.log",  // refused before it is found too large to read
      profile + "/../profile/sessions.db",
      work + "/into",
      work + "/into/sessions.db",
      work + "/secrets-link/agent-api-key",
      work + "/key.md",
  };
  for (const auto& path : paths) {
    for (const auto& [tool, answer] : answers_for(path))
      EXPECT_EQ(answer, failed(refusal_of(tool, path))) << tool << " " << path;
  }
  // Every write and edit above was answered with a refusal; these checks make sure that nothing
  // was changed or created on the way.
  EXPECT_EQ(slurp(profile + "/secrets/agent-api-key"), "the stored key");
  EXPECT_FALSE(stdfs::exists(profile + "/secrets/new-file"));
  // Refused before its page arguments are found wrong.
  EXPECT_EQ(executed("read_file", {{"path", profile + "/sessions.db"}, {"max_bytes", 1}}),
            failed(refusal_of("read_file", profile + "/sessions.db")));

  // The spilled results the model is told to page through stay readable, and only readable.
  const std::string spilled = profile + "/results/spill.txt";
  // The file is put there directly, because the file tools themselves may not write to this
  // folder.
  put(spilled, "a long result");
  EXPECT_FALSE(executed("read_file", {{"path", spilled}, {"byte_offset", 0}}).is_error);
  EXPECT_FALSE(executed("read_file", {{"path", spilled}}).is_error);
  // Only the two read modes are exempt. The other five calls get the usual refusal for the same
  // file.
  for (const auto& [tool, answer] : answers_for(spilled))
    if (!tool.starts_with("read")) {
      EXPECT_EQ(answer, failed(refusal_of(tool, spilled))) << tool;
    }
  // The exception is for files inside the folder, not for the folder itself, which even the read
  // tool refuses.
  for (const auto& [tool, answer] : answers_for(profile + "/results"))
    EXPECT_EQ(answer, failed(refusal_of(tool, profile + "/results"))) << tool;

  // A walk from above passes the profile by, as it does an unreadable folder.
  EXPECT_EQ(json::parse(executed("search_files", {{"path", temp.path().string()}, {"pattern", "notes"}}).content),
            json::array({work + "/notes.md"}));
  // The word needle is in both notes files, and the link "into" offers a second way to the
  // profile's copy. A single match shows that the walk took neither way in.
  auto found = json::parse(call("search_content", {{"path", temp.path().string()}, {"pattern", "needle"}}).content);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["path"], work + "/notes.md");

  // The workspace is as it was.
  EXPECT_FALSE(executed("read_file", {{"path", work + "/notes.md"}}).is_error);
  EXPECT_FALSE(call("write_file", {{"path", work + "/new.md"}, {"content", "x"}}).is_error);
  EXPECT_FALSE(call("edit_file", {{"path", work + "/new.md"}, {"old_text", "x"}, {"new_text", "y"}}).is_error);
  EXPECT_EQ(slurp(work + "/new.md"), "y");
  EXPECT_FALSE(executed("list_directory", {{"path", work}}).is_error);
}

// A read is judged by the file it opened: a link changed between the open
// and the check changes nothing, either way.
TEST(FileTools, AnOpenedFileIsJudgedByWhatWasOpened) {
  // The link is turned to another file after the descriptor was opened, and the two checks must
  // then disagree: the one given the descriptor judges the file that is open, the one given the
  // path judges where the link points now.
  TempDir temp("vorlith-files");
  const std::string profile = temp / "data/profile", work = temp / "work";
  put(profile + "/sessions.db", "SQLite format 3");
  put(work + "/notes.md", "notes");
  ProfileRoot root(profile);
  ASSERT_TRUE(root.ok());
  const std::string link = work + "/link";
  // Removing acts on the link, not on its target, and does nothing if there is no link yet, so the
  // first call works as well.
  auto point = [&](const std::string& to) {
    stdfs::remove(link);
    stdfs::create_symlink(to, link);
  };
  point(work + "/notes.md");
  vorlith_platform::UniqueFd workspace_file(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(workspace_file);
  point(profile + "/sessions.db");
  EXPECT_FALSE(fs::is_host_private_file(link, workspace_file.get(), fs::PathUse::ReadFile));
  EXPECT_TRUE(fs::is_host_private_path(link, fs::PathUse::ReadFile));

  // The same in reverse: the descriptor holds the profile's file while the link points back to the
  // workspace, and the open file must still count as private.
  vorlith_platform::UniqueFd profile_file(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(profile_file);
  point(work + "/notes.md");
  EXPECT_TRUE(fs::is_host_private_file(link, profile_file.get(), fs::PathUse::ReadFile));
  EXPECT_FALSE(fs::is_host_private_path(link, fs::PathUse::ReadFile));
}

// The content has to land in the target. Replacing the path itself would turn the link into a
// plain file and leave real.txt with its old text.
TEST(FileTools, WritesGoThroughLinksAndKeepTheLink) {
  TempDir temp("vorlith-files");
  put(temp / "real.txt", "old\n");
  stdfs::create_symlink(temp / "real.txt", temp / "link.txt");
  EXPECT_FALSE(call("write_file", {{"path", temp / "link.txt"}, {"content", "new\n"}}).is_error);
  EXPECT_TRUE(stdfs::is_symlink(temp / "link.txt"));
  EXPECT_EQ(slurp(temp / "real.txt"), "new\n");
}

// A write the file-size limit cuts short fails, and the old file stays whole
// with no temporary left beside it.
TEST(FileTools, AFailedWriteKeepsTheOldFile) {
  TempDir temp("vorlith-files");
  const std::string path = temp / "kept.txt";
  put(path, "old content\n");
  struct sigaction ignore{}, previous{};
  // Going over the file-size limit sends a signal that ends the process by default. With the
  // signal ignored, the write call fails with an error the tool can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, which lets the process raise the soft
  // one again without privileges.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both calls need more than the 1,000 bytes allowed. Their answers are only stored here and
  // compared after the limit and the signal handling are restored, so the checks themselves don't
  // run under the limit.
  auto written = call("write_file", {{"path", path}, {"content", std::string(5000, 'n')}});
  auto edited = call("edit_file", {{"path", path}, {"old_text", "old"}, {"new_text", std::string(5000, 'n')}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(written, failed("Failed to write file: File too large (os error 27)"));
  EXPECT_EQ(edited, failed("Failed to write file: File too large (os error 27)"));
  EXPECT_EQ(slurp(path), "old content\n");
  // Listing the folder catches a half-written temporary file under whatever name it might have.
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(temp.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
}

TEST(FileTools, DiffsAreOneHunkBoundedInSize) {
  EXPECT_EQ(fs::unified_diff("f", "a\nb\nc\nd\n", "a\nb\nc\nd\n", false),
            "--- a/f\n+++ b/f\n@@ -2,3 +2,3 @@\n b\n c\n d\n");
  // Every line between the first and the last difference is replaced.
  EXPECT_EQ(fs::unified_diff("f", "1\n2\n3\n", "1\nX\n3\nY\n", false),
            "--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n 1\n-2\n-3\n+X\n+3\n+Y\n");
  std::string big_old, big_new;
  for (int i = 0; i < 100; ++i) {
    big_old += "old line " + std::to_string(i) + " with some words\n";
    big_new += "new line " + std::to_string(i) + " with some words\n";
  }
  auto diff = fs::unified_diff("f", big_old, big_new, false);
  EXPECT_TRUE(diff.ends_with("\n... (diff truncated)\n")) << diff;
  // The limit of 2,000 bytes covers the diff itself; the closing notice comes on top and is taken
  // off before comparing.
  EXPECT_LE(diff.size() - std::string_view("... (diff truncated)\n").size(), 2000U);
  // A line that fits exactly at 2,000 bytes is kept.
  const std::string head = "--- /dev/null\n+++ b/f\n@@ -1,0 +1,1 @@\n";
  // The two bytes subtracted are the plus sign and the newline. The head takes 38 bytes, so the
  // line has 1,960 and the total is exactly 2,000.
  const std::string exact(2000 - head.size() - 2, 'x');
  EXPECT_EQ(fs::unified_diff("f", "", exact + "\n", true), head + "+" + exact + "\n");
  // One byte more and the whole line is left out, not cut, so the notice follows the head
  // directly.
  EXPECT_EQ(fs::unified_diff("f", "", exact + "x\n", true), head + "... (diff truncated)\n");
}

// ----------------------------------------------------------- content search

TEST(FileTools, ContentSearchReadsSourceLikeFilesOnly) {
  // Nearly every file here contains the word and only two may be found. The others drop out by the
  // extension in capitals, by size, by invalid UTF-8 or by their folder, and none of them makes
  // the search fail.
  TempDir temp("vorlith-files");
  const std::string root = temp / "proj";
  put(root + "/src/main.rs", "fn main() {}\n// Hello World\r\n");
  put(root + "/Makefile.txt", "say HELLO\n");
  put(root + "/Main.RS", "hello\n");
  put(root + "/big.rs", "hello\n" + std::string(600'000, ' '));
  put(root + "/bad.txt", "hello \xFF\n");
  put(root + "/.git/x.rs", "hello\n");
  put(root + "/node_modules/x.rs", "hello\n");
  put(root + "/dist/x.rs", "hello\n");
  // The folder is skipped in spite of its capital T, while the capitals in Main.RS keep that file
  // from counting as source.
  put(root + "/Target/x.rs", "hello\n");
  auto found = json::parse(call("search_content", {{"path", root}, {"pattern", "HeLLo"}}).content);
  std::sort(found.begin(), found.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
  // Line numbers start at 1, and the content comes back in its own capitals without the line's
  // carriage return.
  EXPECT_EQ(found, json::parse(R"([{"content":"say HELLO","line":1,"path":")" + root +
                               R"(/Makefile.txt"},{"content":"// Hello World","line":2,"path":")" + root +
                               R"(/src/main.rs"}])"));
  // A limit of zero is taken as it stands and gives an empty list, unlike the negative limit in
  // the next test.
  EXPECT_EQ(call("search_content", {{"path", root}, {"pattern", "x"}, {"max_results", 0}}), ok("[]"));
  EXPECT_EQ(call("search_content", {{"path", root + "/Makefile.txt"}, {"pattern", "x"}}),
            failed("Not a directory: " + root + "/Makefile.txt"));
}

TEST(FileTools, ContentSearchStopsAtTheLimitAndCutsLongLines) {
  TempDir temp("vorlith-files");
  put(temp / "many.txt", "m\nm\nm\nm\nm\n");
  put(temp / "long.md", std::string(300, 'z') + "\n");
  auto three = json::parse(call("search_content", {{"path", temp.path()}, {"pattern", "m"}, {"max_results", 3}}).content);
  EXPECT_EQ(three.size(), 3U);
  // The line has 300 letters and the match reports the first 200. The capital Z in the pattern
  // finds them because case is ignored.
  auto cut = json::parse(call("search_content", {{"path", temp.path()}, {"pattern", "Z"}}).content);
  ASSERT_EQ(cut.size(), 1U);
  EXPECT_EQ(cut[0]["content"], std::string(200, 'z'));
  // A negative limit isn't an error and doesn't mean zero: the default applies, which is large
  // enough for all five lines.
  auto defaulted = json::parse(call("search_content", {{"path", temp.path()}, {"pattern", "m"}, {"max_results", -1}}).content);
  EXPECT_EQ(defaulted.size(), 5U);
}

}  // namespace
