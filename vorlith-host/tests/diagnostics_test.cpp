// frontend_log, analytics_get_enabled and analytics_get_device_id driven
// through the built host against a real profile directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host_methods_support.hpp"
#include "native_service_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"

namespace {

using nlohmann::json;
using host_methods_test::kContract;
using testkit::HostOptions;
using testkit::HostProcess;
using testkit::TempDir;
namespace fs = std::filesystem;

// Only the restart test uses this, to launch a second process on a profile that a Host object
// still holds.
HostOptions host() { return testkit::host_options(); }

using testkit::handshake_params;
using testkit::read_file;
using testkit::write_file;

using Host = testkit::ProfileHost;

// Tests compare the whole error object, so a refusal that quoted the rejected message back in its
// text or details would fail them.
const json kLogRefused = {{"code", "invalid_params"},
                          {"message", "Frontend log parameters are invalid"},
                          {"retryable", false},
                          {"details", {{"operation", "frontend_log"}}}};

// The operation is the method name without its "analytics_" prefix, for example "get_enabled" for
// analytics_get_enabled.
json analytics_failed(std::string_view operation) {
  return {{"code", "analytics_error"},
          {"message", "Analytics profile operation failed"},
          {"retryable", false},
          {"details", {{"operation", operation}}}};
}

// Accepts 32 lowercase hex digits without dashes, such as 0123456789ab4cde8f0123456789abcd, where
// index 12 is '4' and index 16 is '8'. The type check must come first because get_ref throws on a
// value that is not a string, and the size check makes the two fixed indexes valid.
bool is_device_id(const json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  // Version 4, variant bits 10.
  return s[12] == '4' && std::string_view("89ab").find(s[16]) != std::string_view::npos;
}

// ---------------------------------------------------------- frontend_log

TEST(FrontendLog, WritesTheMessageUnchangedAtItsLevel) {
  Host h;
  EXPECT_EQ(h.call("frontend_log", {{"level", "error"}, {"message", "Render FAILED in Canvas"}})["result"], nullptr);
  // Params may also come as an array, with the level first and the message second.
  EXPECT_EQ(h.call("frontend_log", json::array({"warn", "slow frame: 40 ms"}))["result"], nullptr);
  EXPECT_EQ(h.call("frontend_log", {{"message", "caf\xc3\xa9 ready"}, {"level", "info"}})["result"], nullptr);
  // 4,096 bytes is the longest message accepted; the refusal table below holds the same message
  // with one byte more.
  std::string longest(4'096, 'm');
  EXPECT_EQ(h.call("frontend_log", {{"level", "info"}, {"message", longest}})["result"], nullptr);
  // The log lines come from another process over stderr, so each is waited for instead of being
  // looked up once.
  EXPECT_TRUE(h.p.wait_for_stderr("[ERROR] [frontend] Render FAILED in Canvas\n"));
  EXPECT_TRUE(h.p.wait_for_stderr("[WARN] [frontend] slow frame: 40 ms\n"));
  EXPECT_TRUE(h.p.wait_for_stderr("[INFO] [frontend] caf\xc3\xa9 ready\n"));
  EXPECT_TRUE(h.p.wait_for_stderr("[INFO] [frontend] " + longest + "\n"));
}

// Two errors are told apart here: a call of the right shape whose level or message breaks a rule
// gets kLogRefused, while a missing, extra or wrongly typed parameter gets kContract.
TEST(FrontendLog, ParamsThatBreakTheRulesAreRefused) {
  Host h;
  struct Case {
    const char* label;
    json params;
    json error;
  };
  const Case cases[] = {
      {"debug level", {{"level", "debug"}, {"message", "m"}}, kLogRefused},
      {"capital level", {{"level", "Error"}, {"message", "m"}}, kLogRefused},
      {"empty message", {{"level", "info"}, {"message", ""}}, kLogRefused},
      {"trailing space", {{"level", "info"}, {"message", "m "}}, kLogRefused},
      {"leading no-break space", {{"level", "info"}, {"message", "\xc2\xa0m"}}, kLogRefused},
      {"line feed", {{"level", "info"}, {"message", "a\nb"}}, kLogRefused},
      {"tab", {{"level", "info"}, {"message", "a\tb"}}, kLogRefused},
      {"delete", {{"level", "info"}, {"message", "a\x7f"}}, kLogRefused},
      {"4097 bytes", {{"level", "info"}, {"message", std::string(4'097, 'm')}}, kLogRefused},
      {"missing message", {{"level", "info"}}, kContract},
      {"unknown key", {{"level", "info"}, {"message", "m"}, {"tag", "x"}}, kContract},
      {"number message", {{"level", "info"}, {"message", 3}}, kContract},
      {"short array", json::array({"info"}), kContract},
      {"null", nullptr, kContract},
  };
  // One host takes the whole table, so a refusal must also leave it able to answer the next call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(h.call("frontend_log", c.params)["error"], c.error);
  }
  // The tag stands in every line that frontend_log writes, so its absence shows that no case got
  // as far as the log.
  EXPECT_EQ(h.p.stderr_text().find("[frontend]"), std::string::npos);
}

TEST(FrontendLog, CredentialsAreRefusedWholeAndHarmlessLookalikesPass) {
  Host h;
  // Several entries hold a harmless candidate before the real one: in "sk-a then sk-abcdefgh" the
  // first key is too short and only the second counts, so a scan that stopped at its first
  // candidate would let the message through. The named words match in any case, with quotes or
  // spaces allowed before the ':' or '='.
  const char* refused[] = {
      "password: hunter2",
      "apikey=1",
      "api_key = 1",
      "api-key=1",
      "PASSWORD\": \"x\"",
      "Set-Cookie='=x'",
      "ACCESS_TOKEN=abc",
      "refresh-token:x",
      "the secret word, then secret=1",
      "secretsecret: hunter2",
      "Bearer abcdefgh",
      "bearer me and bearer abcdefghij",
      "token xoxb-12345678",
      "key sk-abcdefgh",
      "sk-a then sk-abcdefgh",
      "ghp_ABCDEFGH1",
      "github_pat_abcd_EFG",
  };
  for (const char* m : refused) {
    SCOPED_TRACE(m);
    EXPECT_EQ(h.call("frontend_log", {{"level", "info"}, {"message", m}})["error"], kLogRefused);
  }
  // These sit just outside the rules: "bearer abcdefg" has seven characters where eight are
  // refused, "xoxb-1234567" has seven digits where eight are refused, and the dot in
  // "sk-abc.defgh" cuts the key to three. Words such as "password" pass when no ':' or '='
  // follows.
  const char* passed[] = {
      "password reset requested",
      "cookie banner closed",
      "authorization pending",
      "bearer abcdefg",
      "xoxb-1234567 done",
      "sk-abc.defgh",
      "the secret",
  };
  for (const char* m : passed) {
    SCOPED_TRACE(m);
    EXPECT_EQ(h.call("frontend_log", {{"level", "info"}, {"message", m}})["result"], nullptr);
    EXPECT_TRUE(h.p.wait_for_stderr(std::string("[INFO] [frontend] ") + m + "\n"));
  }
  // Taken after the last accepted line has arrived. The refused calls were made before the
  // accepted ones, on the same host, so their text is looked for in a log that already holds later
  // output.
  std::string logged = h.p.stderr_text();
  for (const char* m : refused) EXPECT_EQ(logged.find(m), std::string::npos) << m;
}

// ------------------------------------------------------------- analytics

TEST(Analytics, EnabledUnlessTheCanvasSaysFalse) {
  Host h;
  // No canvas has been saved in this profile yet, and the answer is then true.
  EXPECT_EQ(h.call("analytics_get_enabled")["result"], true);
  struct Case {
    json canvas;
    bool enabled;
  };
  // Only a boolean false under this key in a top-level object turns analytics off. The string
  // "no", the number 0, another key, an array and null all leave it on.
  const Case cases[] = {
      {{{"analyticsEnabled", false}}, false},
      {{{"analyticsEnabled", true}}, true},
      {{{"analyticsEnabled", "no"}}, true},
      {{{"analyticsEnabled", 0}}, true},
      {{{"other", false}}, true},
      {json::array({{{"analyticsEnabled", false}}}), true},
      {nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canvas.dump());
    // Each save replaces the canvas of the case before, so a failed save has to stop the test: the
    // next check would read the old state. As the first case switches analytics off, the second
    // also shows that the answer is not remembered.
    ASSERT_EQ(h.call("persistence_canvas_save", {{"state", c.canvas}})["ok"], true);
    EXPECT_EQ(h.call("analytics_get_enabled", json::array())["result"], c.enabled);
  }
}

TEST(Analytics, UnreadableCanvas) {
  Host h;
  // The closing brace is missing, so the file is not JSON although it says false. It is moved
  // aside and the call answers as if no canvas existed.
  write_file(h.file("canvas-state.json"), "{\"analyticsEnabled\": false");
  EXPECT_EQ(h.call("analytics_get_enabled")["result"], true);
  EXPECT_TRUE(h.p.wait_for_stderr("[WARN] [persistence] quarantined invalid profile JSON:"));
  bool quarantined = false;
  // Only the start of the name is compared, so whatever follows "corrupt." may vary.
  for (const auto& e : fs::directory_iterator(h.profile.root))
    if (e.path().filename().string().rfind("canvas-state.json.corrupt.", 0) == 0) quarantined = true;
  EXPECT_TRUE(quarantined);

  // 1,048,577 bytes is 1 MiB plus one. Unlike broken JSON, a file this large gives an error and
  // not the default of true.
  write_file(h.file("canvas-state.json"), std::string(1'048'577, ' '));
  EXPECT_EQ(h.call("analytics_get_enabled")["error"], analytics_failed("get_enabled"));
  // The file has to go first, since a directory cannot be created over it. The directory then
  // makes the read fail for a reason other than size.
  fs::remove(h.file("canvas-state.json"));
  fs::create_directory(h.file("canvas-state.json"));
  EXPECT_EQ(h.call("analytics_get_enabled")["error"], analytics_failed("get_enabled"));
}

TEST(Analytics, DeviceIdIsCreatedOnceAndKept) {
  Host h;
  auto first = h.call("analytics_get_device_id")["result"];
  EXPECT_TRUE(is_device_id(first)) << first;
  // The file holds the identifier alone, without a line feed at the end.
  EXPECT_EQ(read_file(h.file("device.id")), first.get<std::string>());
  struct stat st {};
  ASSERT_EQ(stat(h.file("device.id").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits; 0600 is read
  // and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.call("analytics_get_device_id", json::array())["result"], first);

  // A later host on the same profile answers the same identifier.
  EXPECT_EQ(testkit::prepare_shutdown(h.p)["result"], (json{{"prepared", true}}));
  // The first process must be gone before the second starts, so that the identifier can only come
  // from the profile and two hosts never share it.
  ASSERT_EQ(h.p.wait_exit(), 0);
  HostProcess again(host());
  ASSERT_EQ(again.call("handshake", handshake_params(h.profile.root))["ok"], true);
  EXPECT_EQ(again.call("analytics_get_device_id")["result"], first);
}

// The native execution service the handshake starts opens the session
// database too, which reads "device.id" and replaces an unusable one: a test
// that plants its own file waits until that open is behind it.
void wait_for_the_service(Host& h) { ASSERT_TRUE(native_test::wait_accepting(h.profile.root).is_object()); }

TEST(Analytics, StoredDeviceIdIsTrimmedReplacedWhenBlankAndCheckedOtherwise) {
  Host h;
  wait_for_the_service(h);
  struct Case {
    const char* label;
    std::string content;
    json expected;  // a string, true for "a new identifier", or an error
  };
  // Blanks at the ends are trimmed from the answer only; the file keeps its bytes. Up to 256 bytes
  // of any printable text are taken, not just the form the host generates.
  const Case cases[] = {
      {"line feed", "abc-123\n", "abc-123"},
      {"any text", "  Device Seven\t", "Device Seven"},
      {"256 bytes", std::string(256, 'd'), std::string(256, 'd')},
      {"blank", " \n\t ", true},
      {"empty", "", true},
      {"257 bytes", std::string(257, 'd'), analytics_failed("get_device_id")},
      {"control byte", "ab\x01" "cd", analytics_failed("get_device_id")},
      {"inner line feed", "ab\ncd", analytics_failed("get_device_id")},
      {"not UTF-8", "ab\xff", analytics_failed("get_device_id")},
  };
  // The file changes under a running host, so every call has to read it again; an identifier kept
  // in memory would fail from the second case on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(h.file("device.id"), c.content);
    auto r = h.call("analytics_get_device_id");
    // A json string or object never equals true, so this comparison picks out just the cases that
    // expect a new identifier.
    if (c.expected == true) {
      EXPECT_TRUE(is_device_id(r["result"])) << r;
      EXPECT_EQ(read_file(h.file("device.id")), r["result"].get<std::string>());
    } else if (c.expected.is_string()) {
      EXPECT_EQ(r["result"], c.expected);
      EXPECT_EQ(read_file(h.file("device.id")), c.content);
    } else {
      EXPECT_EQ(r["error"], c.expected);
      // Unusable content that is not blank stays on disk as it was; the call reports the error
      // without writing a replacement.
      EXPECT_EQ(read_file(h.file("device.id")), c.content);
    }
  }
}

TEST(Analytics, DeviceIdThatIsNoRegularFileIsAnError) {
  Host h;
  wait_for_the_service(h);
  TempDir elsewhere;
  // The target holds text that would pass as an identifier, so the error below can only come from
  // the link itself.
  write_file(elsewhere.path() + "/id", "planted");
  // The handshake's session database wrote one; a link takes its place.
  fs::remove(h.file("device.id"));
  fs::create_symlink(elsewhere.path() + "/id", h.file("device.id"));
  EXPECT_EQ(h.call("analytics_get_device_id")["error"], analytics_failed("get_device_id"));
  EXPECT_EQ(read_file(elsewhere.path() + "/id"), "planted");
  // Removing a symbolic link deletes the link and leaves its target alone.
  fs::remove(h.file("device.id"));
  fs::create_directory(h.file("device.id"));
  EXPECT_EQ(h.call("analytics_get_device_id")["error"], analytics_failed("get_device_id"));
}

TEST(Analytics, MethodsTakeNoParams) {
  Host h;
  // The handshake's session database made the id; a refused call leaves it.
  std::string id = read_file(h.file("device.id"));
  // An empty array is accepted in the tests above, but an explicit null, an unknown key and a
  // surplus array element are not.
  for (const char* method : {"analytics_get_enabled", "analytics_get_device_id"})
    for (json params : {json{{"x", 1}}, json(nullptr), json::array({1})}) {
      SCOPED_TRACE(std::string(method) + " " + params.dump());
      EXPECT_EQ(h.call(method, params)["error"], kContract);
    }
  EXPECT_EQ(read_file(h.file("device.id")), id);
}

}  // namespace
