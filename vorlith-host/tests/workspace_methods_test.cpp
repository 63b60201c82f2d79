// The workspace methods driven through the built host after a real
// handshake: real folders, files, links and git repositories in temporary
// directories kept apart from the profile, and the host's TMPDIR pointed at
// a directory of the test for the demo project.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using host_methods_test::kContract;
using testkit::HostProcess;
using testkit::TempDir;

using testkit::read_file;
using testkit::write_file;

// Gives 64 lower-case digits for the 32-byte digest. The demo tests take the first 16 of them,
// computed over the profile root, to predict the folder name the host will choose.
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // Two digits and the terminating NUL. The 02 in the format keeps a leading zero, so byte 0x0a
    // becomes "0a" and the length stays fixed.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

// The type is checked first because get<std::string> throws on a value that is not a string; a
// wrong answer then fails the expectation instead of ending the test with an exception.
bool is_lower_hex(const json& value, std::size_t length) {
  if (!value.is_string()) return false;
  auto text = value.get<std::string>();
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The answer for a request that reached the authority and failed there. Tests compare the whole
// object, so a path or a cause added to the response would fail them.
json workspace_error(std::string_view operation) {
  return {{"code", "workspace_error"},
          {"message", "Workspace operation failed"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

// The answer for params that decode but break a bound or the path pre-check. Params of the wrong
// shape get kContract instead, which names no operation here.
json workspace_invalid(std::string_view operation) {
  return {{"code", "invalid_params"},
          {"message", "Workspace parameters are invalid"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

// The answer when the host has no workspace authority to ask. Its place in the order of checks
// differs between methods, which the WorkspaceGate test pins down.
json workspace_unavailable(std::string_view operation) {
  return {{"code", "workspace_unavailable"},
          {"message", "Workspace authority is unavailable"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

// Every method that takes a path, with params holding that path and the
// method's other fields.
struct PathMethod {
  const char* method;
  // The name expected under details.operation in an error answer. It is the method name without
  // its "workspace_" prefix.
  const char* operation;
  std::function<json(const std::string&)> params;
};

json path_only(const std::string& path) { return {{"path", path}}; }

// workspace_ensure_demo is absent because it takes no path, so tests that loop over this table
// cover it separately.
const std::vector<PathMethod>& path_methods() {
  static const std::vector<PathMethod> methods = {
      {"workspace_register_open", "register_open",
       [](const std::string& p) {
         return json{{"path", p}, {"directory", true}};
       }},
      {"workspace_register_save", "register_save", path_only},
      {"workspace_register_drop", "register_drop", path_only},
      {"workspace_register_git", "register_git", path_only},
      {"workspace_list_directory", "list_directory", path_only},
      {"workspace_read_text_file", "read_text_file", path_only},
      {"workspace_read_binary_file", "read_binary_file", path_only},
      {"workspace_save_text_file", "save_text_file",
       [](const std::string& p) {
         return json{{"path", p}, {"contents", "x"}};
       }},
  };
  return methods;
}

// A host after its handshake. User files live in `files`, a directory
// apart from the profile (a folder containing the data root could not be
// granted), by its canonical path.
class WorkspaceMethods : public ::testing::Test, public host_methods_test::AnswerChecks<WorkspaceMethods> {
 public:
  void SetUp() override { ASSERT_TRUE(host.handshaken()); }

  json call(std::string_view method, const json& params) { return host.call(method, params); }

  std::string file(std::string_view rest) const { return files + "/" + std::string(rest); }
  // Creates missing parents too, and a folder that already exists is no error, so a test may call
  // it again for a path it has just renamed away.
  std::string dir(std::string_view rest) const {
    fs::create_directories(file(rest));
    return file(rest);
  }
  json grant_folder(const std::string& path) {
    return ok("workspace_register_open", {{"path", path}, {"directory", true}});
  }
  // Read from disk at each call, so it shows what the host has stored and not merely what it
  // answered.
  json registry() const { return json::parse(read_file(host.profile.root + "/workspace-grants-v1.json")); }

  // Declaration order matters from here on: files is computed from files_tmp and the host is
  // started with temp_root's path, so both directories must come first. Destruction runs
  // backwards, so the host goes before the directories it uses.
  TempDir files_tmp;
  TempDir temp_root;
  // The host answers with resolved paths. If the temporary directory were itself reached through a
  // link, expectations built on the unresolved spelling would not match.
  std::string files = fs::canonical(files_tmp.path()).string();
  testkit::ProfileHost host{testkit::host_options({{"TMPDIR", temp_root.path()}})};
};

TEST_F(WorkspaceMethods, ParamsThatDoNotDecodeOrFailThePrecheckNeverReachTheAuthority) {
  // A relative path, an empty one, one of 4097 bytes, the root, a bare parent step, and three with
  // control characters. The 0x7f literal is split in two because a hex escape takes every hex
  // digit after it, and the "b" would become part of the escape.
  const std::string bad_paths[] = {"a/b",
                                   "",
                                   "/" + std::string(4096, 'a'),
                                   "/",
                                   "/..",
                                   "/a\tb",
                                   "/a\x7f"
                                   "b",
                                   "/a\nb"};
  for (const auto& m : path_methods()) {
    // The two loops mark the border of the pre-check. A slash with 4096 letters is 4097 bytes and
    // is invalid, while one with 4095 letters is 4096 bytes and goes on to the authority. In the
    // same way "/.." stops here but "/a/.." is passed on.
    for (const auto& path : bad_paths)
      EXPECT_EQ(error(m.method, m.params(path)), workspace_invalid(m.operation)) << m.method << " " << json(path);
    // Passing the pre-check is not passing the path rules: both reach the
    // authority and fail there.
    for (const std::string& path : {"/" + std::string(4095, 'a'), std::string("/a/..")})
      EXPECT_EQ(error(m.method, m.params(path)), workspace_error(m.operation)) << m.method << " " << path.size();
  }

  // Shapes that do not decode: a wrong type, a missing field, an extra field, and positional
  // arrays of the wrong length. For workspace_ensure_demo null is refused, although an empty
  // object and an empty array are both accepted.
  const std::pair<const char*, json> contract[] = {
      {"workspace_register_open", {{"path", files}, {"directory", "true"}}},
      {"workspace_register_open", {{"path", files}}},
      {"workspace_register_open", {{"path", files}, {"directory", true}, {"extra", 1}}},
      {"workspace_register_save", json::array({files, true})},
      {"workspace_register_drop", json(nullptr)},
      {"workspace_register_git", json::array()},
      {"workspace_list_directory", {{"path", 5}}},
      {"workspace_read_text_file", {{"path", nullptr}}},
      {"workspace_read_binary_file", json::array({files, files})},
      {"workspace_save_text_file", {{"path", files}}},
      {"workspace_ensure_demo", {{"x", 1}}},
      {"workspace_ensure_demo", json(nullptr)},
  };
  for (const auto& [method, params] : contract) EXPECT_EQ(error(method, params), kContract) << method << params;

  // Save contents are bounded before the authority is asked.
  auto oversized =
      error("workspace_save_text_file", {{"path", file("x.txt")}, {"contents", std::string(262'145, 'a')}});
  // One byte over the 262144 allowed. The answer is invalid_params and not workspace_error, which
  // shows that the size was refused before the question of a grant came up.
  EXPECT_EQ(oversized, workspace_invalid("save_text_file"));
  // The registry file is still absent after all these calls, so none of them recorded a grant.
  EXPECT_FALSE(fs::exists(host.profile.root + "/workspace-grants-v1.json"));
}

// Uses a bare HostProcess instead of the fixture, with the handshake presumed by an environment
// variable. Methods are then accepted although no authority exists, which makes the order of the
// checks visible.
TEST(WorkspaceGate, WithoutAnAuthorityAnswersUnavailableAfterTheParamChecks) {
  HostProcess p(testkit::host_options({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}}));
  for (const auto& m : path_methods()) {
    EXPECT_EQ(p.call(m.method, m.params("/some/folder"))["error"], workspace_unavailable(m.operation)) << m.method;
    // Git registration answers unavailable even for a bad path, so the two expectations below do
    // not hold for it; its own order is checked after the loop.
    if (std::string_view(m.method) == "workspace_register_git") continue;
    EXPECT_EQ(p.call(m.method, m.params("relative"))["error"], workspace_invalid(m.operation)) << m.method;
    EXPECT_EQ(p.call(m.method, json("nonsense"))["error"], kContract) << m.method;
  }
  // Git registration asks for the authority first.
  EXPECT_EQ(p.call("workspace_register_git", json("nonsense"))["error"], workspace_unavailable("register_git"));
  EXPECT_EQ(p.call("workspace_register_git", path_only("relative"))["error"], workspace_unavailable("register_git"));
  // The demo method decodes its params first: an empty array is valid and reaches the missing
  // authority, while an unknown field is refused before that.
  EXPECT_EQ(p.call("workspace_ensure_demo", json::array())["error"], workspace_unavailable("ensure_demo"));
  EXPECT_EQ(p.call("workspace_ensure_demo", json{{"x", 1}})["error"], kContract);
}

// One failure per method: the response carries only the operation, the log
// line names the method and the cause.
struct FailureCase {
  const char* method;
  const char* operation;
  const char* log_line;
  // Receives the running fixture so that it can create files and grants just before the call under
  // test.
  std::function<json(WorkspaceMethods&)> arrange;  // the params
};

class WorkspaceFailures : public WorkspaceMethods {
 public:
  // The arrange step runs first because it builds the state on disk that makes the call fail. The
  // log is waited for, since standard error is a separate stream from the answers and may lag
  // behind them. The newline in the expected text means that nothing may follow the cause on its
  // line.
  void check(const FailureCase& c) {
    auto params = c.arrange(*this);
    EXPECT_EQ(error(c.method, params), workspace_error(c.operation)) << c.method;
    EXPECT_TRUE(host.p.wait_for_stderr(std::string("[WARN] ") + c.log_line + "\n")) << c.log_line << "\n"
                                                                                  << host.p.stderr_text();
  }
};

TEST_F(WorkspaceFailures, AnswerTheBareErrorAndLogTheCause) {
  // The cases run in order on one host and one directory, so grants and files left by earlier
  // cases are still there. A new case needs names of its own; "ungranted" is shared only because
  // neither of its cases grants it.
  const FailureCase cases[] = {
      {"workspace_register_open", "register_open",
       "Host workspace open registration failed: workspace path is not a regular file or directory",
       [](WorkspaceMethods& t) {
         write_file(t.file("plain.txt"), "x");
         return json{{"path", t.file("plain.txt")}, {"directory", true}};
       }},
      {"workspace_register_save", "register_save",
       "Host workspace save registration failed: workspace path targets private application state",
       [](WorkspaceMethods& t) { return path_only(t.host.profile.root + "/notes.txt"); }},
      {"workspace_register_drop", "register_drop",
       "Host workspace drop registration failed: workspace path contains an unsafe link",
       [](WorkspaceMethods& t) {
         fs::create_symlink(t.dir("real"), t.file("link"));
         return path_only(t.file("link"));
       }},
      {"workspace_register_git", "register_git",
       "Host Git workspace registration failed: workspace path is not granted",
       [](WorkspaceMethods& t) { return path_only(t.dir("ungranted")); }},
      {"workspace_list_directory", "list_directory",
       "Host workspace directory listing failed: workspace path is not granted",
       [](WorkspaceMethods& t) { return path_only(t.dir("ungranted")); }},
      {"workspace_read_text_file", "read_text_file",
       "Host workspace text read failed: workspace text file is not UTF-8",
       [](WorkspaceMethods& t) {
         // The folder is granted first, so that the read gets as far as the contents. A lone 0xe9
         // at the end of a file opens a three-byte UTF-8 sequence that never finishes.
         t.grant_folder(t.dir("text"));
         write_file(t.file("text/latin1.txt"), "caf\xe9");
         return path_only(t.file("text/latin1.txt"));
       }},
      {"workspace_read_binary_file", "read_binary_file",
       "Host workspace binary read failed: workspace file exceeds the size limit",
       [](WorkspaceMethods& t) {
         t.grant_folder(t.dir("bin"));
         // 1048577 bytes is one more than the 1 MiB that a binary read allows.
         write_file(t.file("bin/big.bin"), std::string(1'048'577, '\0'));
         return path_only(t.file("bin/big.bin"));
       }},
      {"workspace_save_text_file", "save_text_file", "Host workspace text save failed: workspace path is not granted",
       [](WorkspaceMethods& t) {
         // A folder grant does not allow writing below it.
         t.grant_folder(t.dir("project"));
         write_file(t.file("project/a.txt"), "before");
         return json{{"path", t.file("project/a.txt")}, {"contents", "after"}};
       }},
      {"workspace_ensure_demo", "ensure_demo",
       "Host demo workspace creation failed: workspace path contains an unsafe link",
       [](WorkspaceMethods& t) {
         // The link is planted under the exact name the host derives from its profile root, before
         // the host has created anything there. A different derivation here would let the call
         // succeed in a fresh folder.
         auto name = "vorlith-demo-workspace-" + sha256_hex(t.host.profile.root).substr(0, 16);
         fs::create_symlink(t.dir("elsewhere"), fs::path(t.temp_root.path()) / name);
         return json::object();
       }},
  };
  for (const auto& c : cases) check(c);
  // A correct error answer alone would not show that the disk was left alone. These two checks do:
  // the file under the read-only grant keeps its text, and nothing was created through the demo
  // link.
  EXPECT_EQ(read_file(file("project/a.txt")), "before");
  EXPECT_TRUE(fs::is_empty(file("elsewhere")));
}

TEST_F(WorkspaceMethods, RegisterOpenGrantsCanonicalFoldersAndFiles) {
  dir("real/sub");
  write_file(file("real/sub/notes.md"), "hello");
  fs::create_symlink(file("real"), file("alias"));

  // A link in an earlier component is resolved; the grant records the folder itself.
  EXPECT_EQ(grant_folder(file("alias/sub")), (json{{"isDirectory", true}, {"path", file("real/sub")}}));
  // The positional form of the params, path first and the directory flag second.
  EXPECT_EQ(ok("workspace_register_open", json::array({file("alias/sub/notes.md"), false})),
            (json{{"isDirectory", false}, {"path", file("real/sub/notes.md")}}));
  // The final component must not be a link, and a folder is not a file.
  EXPECT_EQ(error("workspace_register_open", {{"path", file("alias")}, {"directory", true}}),
            workspace_error("register_open"));
  EXPECT_EQ(error("workspace_register_open", {{"path", file("real/sub")}, {"directory", false}}),
            workspace_error("register_open"));

  // Two records for four requests: the refused ones left nothing behind.
  auto grants = registry()["grants"];
  ASSERT_EQ(grants.size(), 2u) << grants.dump();
  EXPECT_EQ(grants[0]["kind"], "directory_read");
  EXPECT_EQ(grants[0]["path"], file("real/sub"));
  EXPECT_EQ(grants[1]["kind"], "file_read");
  EXPECT_EQ(grants[1]["path"], file("real/sub/notes.md"));
}

TEST_F(WorkspaceMethods, ListingIsFilteredSortedAndPathsFollowTheRequest) {
  // The names mix what is listed with what is filtered out. node_modules and .git are dropped, yet
  // .env and Dist stay, so neither a leading dot nor being a folder is enough to hide an entry.
  for (auto d : {"tree/b", "tree/A", "tree/.env", "tree/node_modules", "tree/.git", "tree/Dist", "tree/b/deep"}) dir(d);
  for (auto f : {"tree/a.txt", "tree/.gitignore", "tree/B.md", "tree/b.md", "tree/.DS_Store", "tree/b/deep/x"})
    write_file(file(f), "");
  // Links and the pipe are created inside the listed folder and must be missing from the answer,
  // even though both links point at entries that are listed themselves.
  fs::create_symlink(file("tree/a.txt"), file("tree/link.txt"));
  fs::create_symlink(file("tree/A"), file("tree/linkdir"));
  ::mkfifo(file("tree/pipe").c_str(), 0600);
  grant_folder(file("tree"));

  auto entry = [](const std::string& base, const std::string& name, bool is_dir) {
    return json{{"name", name}, {"path", base + "/" + name}, {"is_dir", is_dir}, {"is_hidden", name[0] == '.'}};
  };
  const std::string base = file("tree");
  // Folders come before files, and each group is ordered without regard to case: b precedes Dist,
  // where plain byte order would put Dist first. B.md and b.md are equal under that rule, and the
  // upper-case name comes first.
  EXPECT_EQ(ok("workspace_list_directory", path_only(base)),
            (json{entry(base, ".env", true), entry(base, "A", true), entry(base, "b", true), entry(base, "Dist", true),
                  entry(base, ".gitignore", false), entry(base, "a.txt", false), entry(base, "B.md", false),
                  entry(base, "b.md", false)}));

  // A folder below the grant, spelled with a trailing separator and a ".":
  // the entry paths are built on the request as given.
  EXPECT_EQ(ok("workspace_list_directory", path_only(base + "/./b/")),
            (json{{{"name", "deep"}, {"path", base + "/./b/deep"}, {"is_dir", true}, {"is_hidden", false}}}));
  // Neither a file, nor a link, nor a name outside the grant is a listable folder.
  for (auto path : {base + "/a.txt", base + "/linkdir", base + "/missing", files})
    EXPECT_EQ(error("workspace_list_directory", path_only(path)), workspace_error("list_directory")) << path;
}

TEST_F(WorkspaceMethods, ListingAboveItsSizeEstimateFails) {
  const std::string base = dir("many");
  // Each entry counts its name, its path (base, "/", name) and 64.
  const std::size_t name_length = 200;
  // With a base path of 40 characters an entry costs 400 + 40 + 1 + 64 = 505.
  const std::size_t per_entry = 2 * name_length + base.size() + 1 + 64;
  // Division rounds down, so this is the largest number of entries within the estimate. At 505
  // each, 524286 / 505 gives 1038 entries with 96 left over, which is too little for another one.
  const std::size_t fitting = (524'288 - 2) / per_entry;
  // Pads on the left to exactly 200 characters, so that entries all cost the same while the digits
  // keep the names distinct.
  auto name_of = [&](std::size_t i) {
    auto digits = std::to_string(i);
    return std::string(name_length - digits.size(), 'n') + digits;
  };
  for (std::size_t i = 0; i < fitting; ++i) write_file(base + "/" + name_of(i), "");
  grant_folder(base);
  EXPECT_EQ(ok("workspace_list_directory", path_only(base)).size(), fitting);
  // A single further entry turns the whole listing into an error; it is not cut short.
  write_file(base + "/" + name_of(fitting), "");
  EXPECT_EQ(error("workspace_list_directory", path_only(base)), workspace_error("list_directory"));
}

TEST_F(WorkspaceMethods, ReadsKeepTheirLimitsAndEncodings) {
  const std::string base = dir("reads");
  grant_folder(base);
  struct ReadCase {
    const char* name;
    std::string bytes;
    const char* method;
    json expected;  // the result, or the error
  };
  // The length is passed because construction from a plain literal would stop at the NUL byte. The
  // literal is split so that "ab" is not read as more digits of the hex escape.
  const std::string binary(
      "\xff\x00"
      "ab",
      4);
  // The binary cases cover both kinds of base64 padding. Four bytes are one full group of three
  // and one byte over, which gives "=="; five bytes leave two over and give a single "=".
  const ReadCase cases[] = {
      {"text_at_limit", std::string(262'144, 'a'), "workspace_read_text_file", std::string(262'144, 'a')},
      {"text_over_limit", std::string(262'145, 'a'), "workspace_read_text_file", workspace_error("read_text_file")},
      {"text_not_utf8", binary, "workspace_read_text_file", workspace_error("read_text_file")},
      {"text_unicode", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93\n", "workspace_read_text_file",
       "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93\n"},
      {"binary_padding_two", binary, "workspace_read_binary_file", {{"data", "/wBhYg=="}, {"encoding", "base64"}}},
      {"binary_padding_one", "abcde", "workspace_read_binary_file", {{"data", "YWJjZGU="}, {"encoding", "base64"}}},
      {"binary_empty", "", "workspace_read_binary_file", {{"data", ""}, {"encoding", "base64"}}},
      {"binary_over_limit", std::string(1'048'577, 'b'), "workspace_read_binary_file",
       workspace_error("read_binary_file")},
  };
  for (const auto& c : cases) {
    // Files are written after the folder was granted, so the grant covers names that did not exist
    // when it was made.
    write_file(base + "/" + c.name, c.bytes);
    auto r = call(c.method, path_only(base + "/" + c.name));
    // Picks the result or the error according to the answer itself, so one table holds both
    // outcomes, and an unexpected success shows up as a mismatch.
    EXPECT_EQ(r["ok"] == true ? r["result"] : r["error"], c.expected) << c.name;
  }
  // The largest binary read fits in one response frame.
  write_file(base + "/binary_at_limit", std::string(1'048'576, '\xfb'));
  auto large = ok("workspace_read_binary_file", path_only(base + "/binary_at_limit"));
  // Base64 writes four characters for each started group of three bytes: 1048576 bytes make 349526
  // groups, and four times that is 1398104.
  EXPECT_EQ(large["data"].get<std::string>().size(), 1'398'104u);
  // Three 0xfb bytes split into the six-bit values 62, 63, 47 and 59, which are "+/v7". The first
  // two are the characters in which the standard alphabet differs from the URL one.
  EXPECT_EQ(large["data"].get<std::string>().substr(0, 8), "+/v7+/v7");

  // The granted folder itself and a link inside it are not readable files.
  fs::create_symlink(base + "/text_unicode", base + "/link");
  for (auto path : {base, base + "/link", base + "/missing"})
    EXPECT_EQ(error("workspace_read_text_file", path_only(path)), workspace_error("read_text_file")) << path;
}

TEST_F(WorkspaceMethods, AFileGrantReadsThatFileAndNoSibling) {
  dir("solo");
  write_file(file("solo/mine.txt"), "mine");
  write_file(file("solo/other.txt"), "other");
  ok("workspace_register_open", {{"path", file("solo/mine.txt")}, {"directory", false}});
  // The doubled slash still matches the grant, so paths are not compared as raw text.
  EXPECT_EQ(ok("workspace_read_text_file", path_only(file("solo//mine.txt"))), "mine");
  EXPECT_EQ(error("workspace_read_text_file", path_only(file("solo/other.txt"))), workspace_error("read_text_file"));
  EXPECT_EQ(error("workspace_list_directory", path_only(file("solo"))), workspace_error("list_directory"));
  // Replacing the file keeps the grant (it is anchored at its folder);
  // replacing the folder does not.
  write_file(file("solo/mine.txt"), "replaced");
  EXPECT_EQ(ok("workspace_read_text_file", path_only(file("solo/mine.txt"))), "replaced");
  // Renamed and not deleted, so the old folder keeps its inode and the new one at the same path
  // cannot be given the same identity by chance.
  fs::rename(file("solo"), file("solo-old"));
  dir("solo");
  write_file(file("solo/mine.txt"), "impostor");
  EXPECT_EQ(error("workspace_read_text_file", path_only(file("solo/mine.txt"))), workspace_error("read_text_file"));
}

TEST_F(WorkspaceMethods, SaveWritesOnlyPathsRegisteredAsSaveTargets) {
  dir("out");
  // Two links for two outcomes. "up" stands above the parent folder and is resolved when a target
  // is registered, whereas "out-link" is itself the parent of the target and is refused in the
  // loop below.
  fs::create_symlink(files, file("up"));
  fs::create_symlink(file("out"), file("out-link"));
  // A new file reached through a link in an earlier component is recorded
  // under its canonical parent.
  EXPECT_EQ(ok("workspace_register_save", path_only(file("up/out/new.txt"))),
            (json{{"isDirectory", false}, {"path", file("out/new.txt")}}));
  // Registration only records the path; the file first appears with the save that follows.
  EXPECT_FALSE(fs::exists(file("out/new.txt")));
  EXPECT_EQ(ok("workspace_save_text_file", {{"path", file("out//new.txt")}, {"contents", "first\n"}}), nullptr);
  EXPECT_EQ(read_file(file("out/new.txt")), "first\n");
  // The limit itself is allowed; the pre-check test refuses one byte more.
  const std::string at_limit(262'144, 'z');
  EXPECT_EQ(ok("workspace_save_text_file", {{"path", file("out/new.txt")}, {"contents", at_limit}}), nullptr);
  EXPECT_EQ(read_file(file("out/new.txt")), at_limit);
  // The path as registered, not a spelling through a link, is the grant.
  EXPECT_EQ(error("workspace_save_text_file", {{"path", file("up/out/new.txt")}, {"contents", "x"}}),
            workspace_error("save_text_file"));
  // A save target does not make the file readable.
  EXPECT_EQ(error("workspace_read_text_file", path_only(file("out/new.txt"))), workspace_error("read_text_file"));

  // An existing regular file may be a target; a link, a folder, or a name
  // in a missing folder may not.
  write_file(file("out/existing.txt"), "old");
  ok("workspace_register_save", path_only(file("out/existing.txt")));
  EXPECT_EQ(ok("workspace_save_text_file", {{"path", file("out/existing.txt")}, {"contents", "new"}}), nullptr);
  EXPECT_EQ(read_file(file("out/existing.txt")), "new");
  fs::create_symlink(file("out/existing.txt"), file("out/link.txt"));
  dir("out/folder");
  for (auto path : {file("out/link.txt"), file("out/folder"), file("missing/new.txt"), file("out-link/new.txt")})
    EXPECT_EQ(error("workspace_register_save", path_only(path)), workspace_error("register_save")) << path;

  // A target that became a link since registration is not written through.
  fs::remove(file("out/new.txt"));
  // The link leads to a file that is a registered save target too. The refusal therefore comes
  // from the link and not from a missing grant on the file behind it.
  fs::create_symlink(file("out/existing.txt"), file("out/new.txt"));
  EXPECT_EQ(error("workspace_save_text_file", {{"path", file("out/new.txt")}, {"contents", "evil"}}),
            workspace_error("save_text_file"));
  EXPECT_EQ(read_file(file("out/existing.txt")), "new");

  std::vector<std::string> kinds;
  // Kept in a named value because indexing a temporary registry directly in the loop header would
  // leave the loop with a reference into a destroyed object.
  const json grants = registry()["grants"];
  for (const auto& g : grants) kinds.push_back(g["kind"].get<std::string>() + " " + g["path"].get<std::string>());
  // Just the two accepted targets are stored. new.txt was registered first but stands second, so
  // the stored order is not the order of registration.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"file_write " + file("out/existing.txt"), "file_write " + file("out/new.txt")}));
}

TEST_F(WorkspaceMethods, DropGrantsFoldersAndRegularFilesOnly) {
  dir("drop/folder");
  write_file(file("drop/file.txt"), "dropped");
  fs::create_symlink(file("drop/file.txt"), file("drop/file-link"));
  ::mkfifo(file("drop/pipe").c_str(), 0600);
  struct DropCase {
    std::string path;
    json expected;
  };
  const DropCase cases[] = {
      {file("drop/folder"), {{"isDirectory", true}, {"path", file("drop/folder")}}},
      {file("drop/file.txt"), {{"isDirectory", false}, {"path", file("drop/file.txt")}}},
      {file("drop/file-link"), workspace_error("register_drop")},
      {file("drop/pipe"), workspace_error("register_drop")},
      {file("drop/missing"), workspace_error("register_drop")},
  };
  // The request has no directory flag, so isDirectory in the answer has to come from what is found
  // on disk. The pipe is neither a folder nor a regular file and is refused like the link.
  for (const auto& c : cases) {
    auto r = call("workspace_register_drop", path_only(c.path));
    EXPECT_EQ(r["ok"] == true ? r["result"] : r["error"], c.expected) << c.path;
  }
  // A dropped file gets a read grant at once, without a further registration.
  EXPECT_EQ(ok("workspace_read_text_file", path_only(file("drop/file.txt"))), "dropped");
  EXPECT_EQ(registry()["grants"].size(), 2u);
}

TEST_F(WorkspaceMethods, GitRegistrationNeedsTheSameGrantedFolder) {
  const std::string plain = dir("plain");
  const std::string repo = dir("repo");
  // Needs a git program on the test machine; system returns 0 only if the command ran and
  // succeeded.
  ASSERT_EQ(std::system(("git init -q " + repo).c_str()), 0);
  dir("repo/pkg/src");

  // Not granted yet.
  EXPECT_EQ(error("workspace_register_git", path_only(repo)), workspace_error("register_git"));

  grant_folder(plain);
  // A granted folder that is in no repository can still be registered and gets an identifier.
  auto plain_id = ok("workspace_register_git", path_only(plain))["workspaceId"];
  EXPECT_TRUE(is_lower_hex(plain_id, 64)) << plain_id;
  // The same folder under the same anchor keeps its identifier.
  EXPECT_EQ(ok("workspace_register_git", path_only(plain + "/"))["workspaceId"], plain_id);

  grant_folder(repo);
  // The repository root and a folder two levels down are granted, but "pkg" between them is not;
  // the check on "pkg" below relies on that gap.
  grant_folder(repo + "/pkg/src");
  auto repo_id = ok("workspace_register_git", path_only(repo))["workspaceId"];
  auto nested_id = ok("workspace_register_git", path_only(repo + "/pkg/src"))["workspaceId"];
  EXPECT_TRUE(is_lower_hex(repo_id, 64));
  EXPECT_NE(repo_id, plain_id);
  // Both folders lie in one repository, so the identifier belongs to the granted folder and not to
  // the repository.
  EXPECT_NE(repo_id, nested_id);
  // A folder covered by a grant is not itself a granted folder.
  EXPECT_EQ(error("workspace_register_git", path_only(repo + "/pkg")), workspace_error("register_git"));

  // Starts as null and turns into an object at the first assignment by key. The git records are
  // stored beside the directory_read grants, hence the filter on kind.
  json records;
  const json grants = registry()["grants"];
  for (const auto& g : grants)
    if (g["kind"] == "git_mutation") records[g["path"].get<std::string>()] = g["git_repository"];
  // Three records for four successful registrations: repeating the plain folder with a trailing
  // slash added none.
  ASSERT_EQ(records.size(), 3u) << registry().dump();
  EXPECT_EQ(records[plain]["marker"], (json{{"kind", "missing"}}));
  EXPECT_EQ(records[plain]["repository_root_path"], "");
  EXPECT_EQ(records[repo]["marker"]["kind"], "directory");
  EXPECT_EQ(records[repo]["repository_root_path"], repo);
  EXPECT_EQ(records[repo]["git_dir_path"], repo + "/.git");
  EXPECT_EQ(records[repo]["repository_relative_path"], "");
  // The path from the repository root down to the granted folder, which is why it is empty for the
  // root itself.
  EXPECT_EQ(records[repo + "/pkg/src"]["repository_relative_path"], "pkg/src");

  // A folder replaced at the granted path is not the granted folder.
  fs::rename(plain, file("plain-old"));
  // The original folder lives on under its new name, so this one is a different folder at the same
  // path, and the earlier grant and git record do not carry over to it.
  dir("plain");
  EXPECT_EQ(error("workspace_register_git", path_only(plain)), workspace_error("register_git"));
}

TEST_F(WorkspaceMethods, EnsureDemoCreatesRefreshesAndGrantsOneFolderPerProfile) {
  // The host was given the directory's path through TMPDIR but answers with a resolved path, so
  // the expectation is resolved as well.
  const std::string tmp = fs::canonical(temp_root.path()).string();
  const std::string demo = tmp + "/vorlith-demo-workspace-" + sha256_hex(host.profile.root).substr(0, 16);
  EXPECT_EQ(ok("workspace_ensure_demo", json::object()), demo);

  const std::pair<const char*, const char*> files_expected[] = {
      {"README.md",
       "# Vorlith Demo Workspace\n\nThis is a disposable demo project used to showcase the canvas workflow.\n"},
      {"package.json",
       "{\n  \"name\": \"vorlith-demo-workspace\",\n  \"private\": true,\n  \"version\": \"0.0.0\"\n}\n"},
      {"app/page.tsx", "export default function DemoPage() {\n  return <main>Vorlith demo workspace</main>;\n}\n"},
      {"components/Hero.tsx", "export function Hero() {\n  return <section>Demo hero component</section>;\n}\n"},
      {"lib/demo.ts", "export const demoMessage = 'Hello from the Vorlith demo workspace';\n"},
  };
  for (const auto& [name, contents] : files_expected) EXPECT_EQ(read_file(demo + "/" + name), contents) << name;
  // Byte counts fixed as numbers, independent of the literals above: changing a text here and in
  // the host together would still be noticed if its length changed.
  EXPECT_EQ(read_file(demo + "/README.md").size(), 98u);
  EXPECT_EQ(read_file(demo + "/package.json").size(), 80u);
  // The empty entry is the demo folder itself.
  for (auto d : {"", "/app", "/components", "/lib", "/public"}) {
    struct stat st {};
    ASSERT_EQ(::stat((demo + d).c_str(), &st), 0) << d;
    // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_TRUE(fs::is_empty(demo + "/public"));

  // Granted: listable and readable through the grant.
  auto listing = ok("workspace_list_directory", path_only(demo));
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e["name"]);
  // The listing rules apply here too: folders first, then package.json before README.md because
  // case is ignored.
  EXPECT_EQ(names, (std::vector<std::string>{"app", "components", "lib", "public", "package.json", "README.md"}));
  EXPECT_EQ(ok("workspace_read_text_file", path_only(demo + "/lib/demo.ts")),
            "export const demoMessage = 'Hello from the Vorlith demo workspace';\n");

  // A second call restores edited files, re-creates missing parts and
  // re-hardens loosened modes, keeping the one grant.
  write_file(demo + "/README.md", "edited");
  // Removes a folder together with its file, so the second call has to create both again.
  fs::remove_all(demo + "/lib");
  fs::permissions(demo + "/app", fs::perms::all);
  // Not one of the demo's own files. The refresh must leave it in place, so the host cannot simply
  // delete the folder and start over.
  write_file(demo + "/notes.txt", "user file");
  EXPECT_EQ(ok("workspace_ensure_demo", json::array()), demo);
  for (const auto& [name, contents] : files_expected) EXPECT_EQ(read_file(demo + "/" + name), contents) << name;
  EXPECT_EQ(fs::status(demo + "/app").permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_file(demo + "/notes.txt"), "user file");
  EXPECT_EQ(registry()["grants"].size(), 1u);
}

TEST_F(WorkspaceMethods, EnsureDemoRefusesADemoPathThatIsNotItsFolder) {
  const std::string demo = fs::canonical(temp_root.path()).string() + "/vorlith-demo-workspace-" +
                           sha256_hex(host.profile.root).substr(0, 16);
  // A file in its place, then a demo child that is a file, then a demo
  // file that is a link: each is refused and nothing outside is touched.
  write_file(demo, "not a folder");
  EXPECT_EQ(error("workspace_ensure_demo", json::object()), workspace_error("ensure_demo"));
  EXPECT_EQ(read_file(demo), "not a folder");
  // Each obstacle is removed before the next is set up, so that each refusal has one possible
  // cause.
  fs::remove(demo);

  fs::create_directories(demo);
  write_file(demo + "/lib", "file where a folder goes");
  EXPECT_EQ(error("workspace_ensure_demo", json::object()), workspace_error("ensure_demo"));
  fs::remove(demo + "/lib");

  write_file(file("victim.txt"), "keep");
  // The target lies outside the demo folder. If the host wrote README.md by following the link,
  // the text of victim.txt would be replaced.
  fs::create_symlink(file("victim.txt"), demo + "/README.md");
  EXPECT_EQ(error("workspace_ensure_demo", json::object()), workspace_error("ensure_demo"));
  EXPECT_EQ(read_file(file("victim.txt")), "keep");
  // After three refusals no registry file exists, so a demo that could not be completed is never
  // granted.
  EXPECT_FALSE(fs::exists(host.profile.root + "/workspace-grants-v1.json"));
}

}  // namespace
