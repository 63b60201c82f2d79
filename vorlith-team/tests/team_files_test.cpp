// vorlith-tests: one thread
// Inboxes and task lists read from real directories: what a team's files
// give back, and every bound that keeps a hostile or runaway agent from
// making the host read, hold or send without limit.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_team/team_files.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorlith_team::DiscoverySupervision;
using vorlith_team::TeamMessage;
using vorlith_team::TeamTask;
namespace discovery = vorlith_team::discovery;

class StateDir {
 public:
  StateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlith-team-state-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~StateDir() {
    ::close(fd_);
    std::filesystem::remove_all(path_);
  }
  int fd() const { return fd_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  void write_json(const std::string& name, const json& value) const { write(name, value.dump()); }

 private:
  std::string path_;
  int fd_ = -1;
};

DiscoverySupervision open_supervision() {
  return {std::make_shared<std::atomic<bool>>(false), std::chrono::steady_clock::now() + vorlith_testkit::kLongWait};
}

std::expected<json, std::string> messages_of(const StateDir& dir) {
  auto supervision = open_supervision();
  auto messages = discovery::read_inbox_directory(dir.fd(), supervision);
  if (!messages) return std::unexpected(messages.error());
  auto text = discovery::check_messages_result_size(*messages);
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

std::expected<json, std::string> tasks_of(const StateDir& dir) {
  auto supervision = open_supervision();
  auto tasks = discovery::read_task_directory(dir.fd(), supervision);
  if (!tasks) return std::unexpected(tasks.error());
  auto text = discovery::check_tasks_result_size(*tasks);
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

// `text` followed by white space up to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

std::string nested_arrays(int depth, const std::string& innermost) {
  const auto levels = static_cast<std::size_t>(depth);
  return std::string(levels, '[') + innermost + std::string(levels, ']');
}

// ---------------------------------------------------------------- inboxes

TEST(TeamInboxes, MessagesOfEveryInboxSortedStablyByTimestampAddressedToTheirOwner) {
  StateDir dir;
  // "alice" sorts before "bob": at equal timestamps her messages come first,
  // then each file's own order.
  dir.write_json("bob.json", json::array({
                                 {{"from", "lead"}, {"text", "b1"}, {"timestamp", "2026-01-01T10:00:00Z"},
                                  {"to", "carol"}, {"read", true}, {"extra", {1, 2}}},
                                 {{"from", "lead"}, {"text", "b0"}, {"timestamp", "2026-01-01T09:00:00Z"}},
                             }));
  dir.write_json("alice.json", json::array({
                                   {{"from", "lead"}, {"text", "a1"}, {"timestamp", "2026-01-01T10:00:00Z"}},
                                   // The positional form: from, text, timestamp, read, color, summary.
                                   json::array({"bob", "a2", "2026-01-01T10:00:00Z", false, "blue", "s"}),
                               }));
  dir.write("notes.txt", "not an inbox");

  auto messages = messages_of(dir);
  ASSERT_TRUE(messages) << messages.error();
  json expected = json::array({
      {{"color", ""}, {"from", "lead"}, {"read", false}, {"summary", ""}, {"text", "b0"},
       {"timestamp", "2026-01-01T09:00:00Z"}, {"to", "bob"}},
      {{"color", ""}, {"from", "lead"}, {"read", false}, {"summary", ""}, {"text", "a1"},
       {"timestamp", "2026-01-01T10:00:00Z"}, {"to", "alice"}},
      {{"color", "blue"}, {"from", "bob"}, {"read", false}, {"summary", "s"}, {"text", "a2"},
       {"timestamp", "2026-01-01T10:00:00Z"}, {"to", "alice"}},
      {{"color", ""}, {"from", "lead"}, {"read", true}, {"summary", ""}, {"text", "b1"},
       {"timestamp", "2026-01-01T10:00:00Z"}, {"to", "bob"}},
  });
  EXPECT_EQ(*messages, expected);
}

TEST(TeamInboxes, ResultKeysAreWrittenInAscendingOrder) {
  StateDir dir;
  dir.write_json("m.json", json::array({{{"from", "lead"}}}));
  auto supervision = open_supervision();
  auto messages = discovery::read_inbox_directory(dir.fd(), supervision);
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(*discovery::check_messages_result_size(*messages),
            R"([{"color":"","from":"lead","read":false,"summary":"","text":"","timestamp":"","to":"m"}])");
}

struct FileCase {
  const char* name;
  std::string file;  // inbox file "m.json"
  const char* error;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class InboxFileRefusals : public ::testing::TestWithParam<FileCase> {};

TEST_P(InboxFileRefusals, FailTheWholeRead) {
  StateDir dir;
  dir.write_json("a.json", json::array({{{"from", "lead"}, {"text", "fine"}}}));
  dir.write("m.json", GetParam().file);
  auto messages = messages_of(dir);
  ASSERT_FALSE(messages) << messages->dump();
  EXPECT_EQ(messages.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, InboxFileRefusals,
    ::testing::Values(
        FileCase{"object_not_array", R"({"from":"lead"})", "Claude team inbox schema is invalid"},
        FileCase{"read_as_string", R"([{"from":"lead","read":"yes"}])", "Claude team inbox schema is invalid"},
        FileCase{"null_text", R"([{"from":"lead","text":null}])", "Claude team inbox schema is invalid"},
        FileCase{"surplus_positional", R"([["a","t","ts",false,"c","s","to","more"]])",
                 "Claude team inbox schema is invalid"},
        FileCase{"trailing_text", R"([] [])", "Claude team inbox JSON is invalid"},
        FileCase{"not_utf8", "[{\"from\":\"a\xff\"}]", "Claude team inbox JSON is invalid"},
        FileCase{"nested_128_deep", nested_arrays(128, ""), "Claude team inbox JSON is invalid"},
        FileCase{"nested_25_deep", nested_arrays(25, ""), "Claude team state JSON exceeds the depth limit"},
        FileCase{"missing_sender", R"([{"text":"hi"}])", "Claude team message contains invalid text"},
        FileCase{"sender_with_slash", R"([{"from":"a/b"}])", "Claude team message contains invalid text"},
        FileCase{"text_with_escape_char", R"([{"from":"a","text":"\u001b[31m"}])",
                 "Claude team message contains invalid text"},
        FileCase{"text_with_c1_control", R"([{"from":"a","text":"\u0085"}])",
                 "Claude team message contains invalid text"},
        FileCase{"timestamp_with_tab", R"([{"from":"a","timestamp":"1\t2"}])",
                 "Claude team message contains invalid text"},
        FileCase{"color_of_65_bytes", R"([{"from":"a","color":")" + std::string(65, 'c') + R"("}])",
                 "Claude team message contains invalid text"},
        FileCase{"text_of_65537_bytes", R"([{"from":"a","text":")" + std::string(65'537, 't') + R"("}])",
                 "Claude team message contains invalid text"},
        FileCase{"file_over_limit", padded(R"([{"from":"a"}])", 262'145), "Claude team inbox exceeds the byte limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TeamInboxes, LineBreaksAreTextButNotTimestamps) {
  StateDir dir;
  dir.write("m.json", padded(json::array({{{"from", "a"},
                                           {"text", "one\r\n\ttwo" + std::string(65'536 - 9, 'x')},
                                           {"summary", "s\nt"},
                                           {"color", std::string(64, 'c')}}})
                                    .dump(),
                                262'144));
  auto messages = messages_of(dir);
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ((*messages)[0]["text"].get<std::string>().size(), 65'536u);
}

TEST(TeamInboxes, DepthCountsTheInnermostValue) {
  // 24 nested arrays: the innermost empty one is at depth 24; a value inside
  // it would be at 25.
  EXPECT_TRUE(discovery::check_state_json_depth(json::parse(nested_arrays(24, ""))));
  EXPECT_EQ(discovery::check_state_json_depth(json::parse(nested_arrays(24, "1"))).error(),
            "Claude team state JSON exceeds the depth limit");
  EXPECT_EQ(discovery::check_state_json_depth(json::parse(R"({"a":)" + nested_arrays(23, "{}") + "}")).error(),
            "Claude team state JSON exceeds the depth limit");
}

TEST(TeamInboxes, LinksFifosAndSharedFilesAreRefusedWithoutBlocking) {
  struct Case {
    const char* what;
    void (*make)(const StateDir&);
    const char* error_prefix;
  };
  const Case cases[] = {
      {"symbolic link to a valid inbox",
       [](const StateDir& d) {
         d.write("target", R"([{"from":"a"}])");
         ASSERT_EQ(::symlink(d.path("target").c_str(), d.path("m.json").c_str()), 0);
       },
       "open bounded Claude team inbox: "},
      // Opening a FIFO for reading would wait for a writer that never comes.
      {"FIFO", [](const StateDir& d) { ASSERT_EQ(::mkfifo(d.path("m.json").c_str(), 0600), 0); },
       "Claude team inbox is not a private regular file"},
      {"second hard link",
       [](const StateDir& d) {
         d.write("m.json", R"([{"from":"a"}])");
         ASSERT_EQ(::link(d.path("m.json").c_str(), d.path("other").c_str()), 0);
       },
       "Claude team inbox is not a private regular file"},
      {"directory", [](const StateDir& d) { ASSERT_EQ(::mkdir(d.path("m.json").c_str(), 0700), 0); },
       "Claude team inbox is not a private regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StateDir dir;
    c.make(dir);
    auto messages = messages_of(dir);
    ASSERT_FALSE(messages);
    EXPECT_TRUE(messages.error().starts_with(c.error_prefix)) << messages.error();
  }
}

TEST(TeamInboxes, EveryEntryCountsTowardTheDirectoryLimit) {
  StateDir dir;
  dir.write_json("m.json", json::array({{{"from", "a"}}}));
  for (int i = 1; i < 256; ++i) dir.write("other-" + std::to_string(i), "");
  auto messages = messages_of(dir);
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(messages->size(), 1u);

  ASSERT_EQ(::mkdir(dir.path("one-more").c_str(), 0700), 0);
  EXPECT_EQ(messages_of(dir).error(), "Claude team state directory exceeds the item limit");
}

TEST(TeamInboxes, FileNamesAreJudgedBeforeAnyFileIsRead) {
  struct Case {
    const char* name;
    const char* error;  // none: the file is skipped
  };
  const Case cases[] = {
      {".json", "Claude team state filename is invalid"},
      {"a..b.json", "Claude team state filename is invalid"},
      {"tab\there.json", "Claude team state filename is invalid"},
      {"bad\xff.json", "Claude team state filename is not UTF-8"},
      {"member.json.bak", nullptr},
      {"json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir dir;
    dir.write(c.name, "garbage");
    auto messages = messages_of(dir);
    if (c.error) {
      ASSERT_FALSE(messages);
      EXPECT_EQ(messages.error(), c.error);
    } else {
      ASSERT_TRUE(messages) << messages.error();
      EXPECT_EQ(*messages, json::array());
    }
  }
}

TEST(TeamInboxes, BytesOfTheWholeReadAreBounded) {
  StateDir dir;
  // Ten files of 200,000 bytes fit in 2 MiB; the eleventh does not.
  json four = json::array();
  for (int i = 0; i < 4; ++i) four.push_back({{"from", "a"}, {"text", std::string(49'000, 't')}});
  auto file = [&](char) { return padded(four.dump(), 200'000); };
  for (char c = 'a'; c < 'k'; ++c) dir.write(std::string(1, c) + ".json", file(c));
  auto ten = messages_of(dir);
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->size(), 40u);
  dir.write("k.json", file('k'));
  EXPECT_EQ(messages_of(dir).error(), "Claude team state exceeds the aggregate byte limit");
}

TEST(TeamInboxes, MessageCountAndResultSizeAreBounded) {
  StateDir dir;
  // 16 inboxes of 256 messages: exactly 4,096.
  json inbox = json::array();
  for (int i = 0; i < 256; ++i) inbox.push_back(json::array({"lead", "t"}));
  for (int f = 0; f < 16; ++f) dir.write_json("m" + std::to_string(f) + ".json", inbox);
  auto all = messages_of(dir);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 4'096u);
  dir.write_json("one-more.json", json::array({json::array({"lead"})}));
  EXPECT_EQ(messages_of(dir).error(), "Claude team messages exceed the item limit");
}

TEST(TeamInboxes, ResultAboveTwoMebibytesIsRefused) {
  // Every message gets its owner's long name and every default key, so
  // the result outgrows files that fit their own bounds.
  StateDir dir;
  json inbox = json::array();
  for (int i = 0; i < 256; ++i) inbox.push_back(json::array({"lead", std::string(250, 't')}));
  for (int f = 0; f < 16; ++f) dir.write_json(std::string(200, 'r') + std::to_string(f) + ".json", inbox);
  EXPECT_EQ(messages_of(dir).error(), "Claude team messages exceed the result byte limit");
}

TEST(TeamInboxes, CancellationAndDeadlineStopTheRead) {
  StateDir dir;
  dir.write_json("m.json", json::array({{{"from", "a"}}}));
  auto cancelled = open_supervision();
  cancelled.cancel->store(true);
  EXPECT_EQ(discovery::read_inbox_directory(dir.fd(), cancelled).error(), "Claude team state scan cancelled");
  DiscoverySupervision late{std::make_shared<std::atomic<bool>>(false), std::chrono::steady_clock::now()};
  EXPECT_EQ(discovery::read_inbox_directory(dir.fd(), late).error(), "Claude team state scan deadline exceeded");
}

// ---------------------------------------------------------------- tasks

TEST(TeamTasks, TasksInFileNameOrderWithDefaults) {
  StateDir dir;
  dir.write_json("2.json", {{"id", "7"}, {"subject", "second\nline"}, {"status", "in_progress"},
                            {"blocks", {"8"}}, {"blockedBy", json::array()}, {"ignored", true}});
  dir.write_json("1.json", json::array({"3", "first", "", "pending", json::array(), {"7"}}));
  dir.write_json("10.json", {{"id", "10"}, {"owner", "worker-1"}, {"status", "completed"}});
  auto tasks = tasks_of(dir);
  ASSERT_TRUE(tasks) << tasks.error();
  json expected = json::array({
      {{"blockedBy", {"7"}}, {"blocks", json::array()}, {"id", "3"}, {"owner", ""}, {"status", "pending"},
       {"subject", "first"}},
      {{"blockedBy", json::array()}, {"blocks", json::array()}, {"id", "10"}, {"owner", "worker-1"},
       {"status", "completed"}, {"subject", ""}},
      {{"blockedBy", json::array()}, {"blocks", {"8"}}, {"id", "7"}, {"owner", ""}, {"status", "in_progress"},
       {"subject", "second\nline"}},
  });
  EXPECT_EQ(*tasks, expected);
}

class TaskFileRefusals : public ::testing::TestWithParam<FileCase> {};

TEST_P(TaskFileRefusals, FailTheWholeRead) {
  StateDir dir;
  dir.write_json("1.json", {{"id", "1"}, {"status", "pending"}});
  dir.write("t.json", GetParam().file);
  auto tasks = tasks_of(dir);
  ASSERT_FALSE(tasks) << tasks->dump();
  EXPECT_EQ(tasks.error(), GetParam().error);
}

json task_with(const char* key, json value) {
  json task = {{"id", "1"}, {"status", "pending"}};
  task[key] = std::move(value);
  return task;
}

std::vector<std::string> names(std::size_t count, const std::string& name) {
  return std::vector<std::string>(count, name);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TaskFileRefusals,
    ::testing::Values(
        FileCase{"array_of_tasks", R"([{"id":"1","status":"pending"}])", "Claude team task schema is invalid"},
        FileCase{"blocks_not_strings", task_with("blocks", {1}).dump(), "Claude team task schema is invalid"},
        FileCase{"not_json", "{", "Claude team task JSON is invalid"},
        FileCase{"missing_id", R"({"status":"pending"})", "Claude team task contains invalid fields"},
        FileCase{"unknown_status", task_with("status", "Pending").dump(), "Claude team task contains invalid fields"},
        FileCase{"owner_with_dots", task_with("owner", "..").dump(), "Claude team task contains invalid fields"},
        FileCase{"id_of_513_bytes", task_with("id", std::string(513, 'i')).dump(),
                 "Claude team task contains invalid fields"},
        FileCase{"513_dependencies", task_with("blockedBy", names(513, "2")).dump(),
                 "Claude team task contains invalid fields"},
        FileCase{"dependency_with_backslash", task_with("blocks", {"a\\b"}).dump(),
                 "Claude team task contains invalid fields"},
        FileCase{"subject_with_nul", task_with("subject", std::string("a\0b", 3)).dump(),
                 "Claude team task contains invalid fields"},
        FileCase{"file_over_limit", padded(task_with("subject", "s").dump(), 131'073),
                 "Claude team task exceeds the byte limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TeamTasks, BoundsThatStillPass) {
  StateDir dir;
  auto task = task_with("blockedBy", names(512, "d"));
  task["id"] = std::string(512, 'i');
  task["subject"] = std::string(16'384, 's');
  dir.write("t.json", padded(task.dump(), 131'072));
  auto tasks = tasks_of(dir);
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ((*tasks)[0]["blockedBy"].size(), 512u);
}

TEST(TeamStateNames, SafeStateNames) {
  EXPECT_TRUE(discovery::is_safe_state_name("a.b-c_d"));
  EXPECT_TRUE(discovery::is_safe_state_name(std::string(512, 'n')));
  EXPECT_TRUE(discovery::is_safe_state_name("caf\xc3\xa9"));
  for (std::string bad : {std::string(), std::string(513, 'n'), std::string("a/b"), std::string("a\\b"),
                          std::string(".."), std::string("x..y"), std::string("a\tb"), std::string("a\x7f"),
                          std::string("a\xc2\x9f"), std::string("a\xff")})
    EXPECT_FALSE(discovery::is_safe_state_name(bad)) << bad;
}

TEST(TeamStateNames, AggregateBytes) {
  EXPECT_EQ(*discovery::add_state_bytes(2'097'000, 152), 2'097'152u);
  EXPECT_EQ(discovery::add_state_bytes(2'097'000, 153).error(), "Claude team state exceeds the aggregate byte limit");
  EXPECT_EQ(discovery::add_state_bytes(1, UINT64_MAX).error(), "Claude team state aggregate size overflow");
}

}  // namespace
