// The host's standard error as the front end sees it: values in log lines
// cannot forge lines or leak credentials, and a front end that stops reading
// standard error cannot freeze the host.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"

namespace {

using nlohmann::json;
using testkit::HostOptions;
using testkit::HostProcess;
using testkit::ProfileHost;
using namespace std::chrono_literals;

// Shaped like a vendor's API key; it must never reach standard error.
const std::string kKey = "sk-ant-api03-Q1w2E3r4T5y6U7i8O9p0_zXcVbNmAsDfGhJkL-0123456789abcdefAA";

HostOptions undrained() {
  HostOptions o = testkit::host_options();
  o.stderr_mode = vorlith_host_client::StderrMode::Undrained;
  return o;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// ------------------------------------------------------- sanitised values

TEST(HostLog, KeyInACorruptConfigIsRedactedInTheQuarantineLine) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  testkit::write_file(h.file("config.json"), "{\"version\":\"" + kKey + "\",\"workspaces\":[]}");
  EXPECT_EQ(h.call("persistence_config_load")["result"], nullptr);
  ASSERT_TRUE(h.p.wait_for_stderr("[WARN] [persistence] quarantined invalid profile JSON: "));
  ASSERT_TRUE(h.p.wait_for_stderr("\n"));
  std::string err = h.p.stderr_text();
  EXPECT_EQ(err.find("sk-ant"), std::string::npos) << err;
  EXPECT_NE(err.find("[WARN] [persistence] quarantined invalid profile JSON: invalid type: string \"[redacted]\", "
                     "expected u32 at line 1 column " +
                     std::to_string(13 + kKey.size()) + "\n"),
            std::string::npos)
      << err;
}

TEST(HostLog, KeyInARequestEnvelopeIsRedactedInTheStopLine) {
  HostProcess p(testkit::host_options());
  std::string envelope = "{\"v\":\"" + kKey + "\",\"id\":\"a\",\"method\":\"m\",\"deadlineMs\":1,\"params\":{}}";
  p.write_frame(envelope);
  EXPECT_EQ(p.wait_exit(), 1);
  std::string err = p.stderr_text();
  EXPECT_EQ(err.find("sk-ant"), std::string::npos) << err;
  std::string stop = "Vorlith Host stopped after a protocol error: frame JSON is invalid: invalid type: string "
                     "\"[redacted]\", expected u16 at line 1 column " +
                     std::to_string(7 + kKey.size()) + "\n";
  ASSERT_GE(err.size(), stop.size()) << err;
  EXPECT_EQ(err.substr(err.size() - stop.size()), stop);
}

TEST(HostLog, DataRootCannotStartALineOfItsOwn) {
  testkit::TempDir tmp;
  testkit::write_file(tmp.path() + "/plain", "a file, not a folder");
  // Below a regular file, so that preparing the profile fails and logs the path.
  std::string root = tmp.path() + "/plain/x\n[ERROR] forged\xc2\x85line password=hunter2";
  HostProcess p(testkit::host_options());
  json r = p.call("handshake", testkit::handshake_params(root));
  EXPECT_EQ(r["error"]["code"], "profile_unavailable") << r.dump();
  ASSERT_TRUE(p.wait_for_stderr("[WARN] Host handshake could not initialize profile layout: "));
  ASSERT_TRUE(p.wait_for_stderr("(os error"));
  std::string err = p.stderr_text();
  EXPECT_EQ(err.find("\n[ERROR] forged"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_NE(err.find("/plain/x\\n[ERROR] forged\\u{85}line password=[redacted]"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "[ERROR]"), 1u) << "the forged level stays inside its line: " << err;
}

// --------------------------------------------- a reader that stops reading

TEST(HostLog, UnreadStandardErrorNeitherBlocksRequestsNorLosesTheCount) {
  ProfileHost h(undrained());
  ASSERT_TRUE(h.handshaken());
  // Far more than the pipe and the queue hold together.
  const int sent = 400;
  const std::string message(4'000, 'm');
  for (int i = 0; i < sent; ++i) {
    json r = h.call("frontend_log", {{"level", "info"}, {"message", message}});
    ASSERT_EQ(r["ok"], true) << "frontend_log " << i << ": " << r.dump();
    ASSERT_EQ(r["result"], nullptr);
  }
  json status = h.call("host_status");
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_TRUE(status["result"].is_object()) << status.dump();

  h.p.start_draining_stderr();
  ASSERT_TRUE(h.p.wait_for_stderr(" log lines were dropped\n"));
  std::string err = h.p.stderr_text();
  // Every line was either written whole or counted as dropped.
  const std::regex report(R"(\[WARN\] \[host\] (\d+) log lines were dropped\n)");
  std::size_t dropped = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), report), end; it != end; ++it)
    dropped += std::stoul((*it)[1].str());
  EXPECT_GT(dropped, 0u);
  const std::size_t written = count_of(err, "[INFO] [frontend] " + message + "\n");
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(sent)) << written << " written, " << dropped << " dropped";
}

TEST(HostLog, NormalExitWritesEveryQueuedLineFirst) {
  testkit::TestProfile profile;
  HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  // Queued faster than written; the host then ends at once.
  const std::string message(2'000, 'q');
  for (int i = 0; i < 200; ++i) p.send_request("frontend_log", {{"level", "warn"}, {"message", message}});
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(count_of(p.stderr_text(), "[WARN] [frontend] " + message + "\n"), 200u);
}

TEST(HostLog, StopLineFollowsTheQueuedLinesAndAFullStandardErrorCannotHoldTheExit) {
  {
    HostProcess p(undrained());
    p.write_frame("{x");
    // The host stops although nobody has read its standard error yet.
    EXPECT_EQ(p.wait_exit(), 1);
    p.start_draining_stderr();
    const std::string stop =
        "Vorlith Host stopped after a protocol error: frame JSON is invalid: key must be a string at line 1 "
        "column 2\n";
    ASSERT_TRUE(p.wait_for_stderr(stop));
    // The router's line about tmux, when the host got as far as its first
    // idle moment, was queued first and comes first; the stop path's agent
    // watcher line comes before the stop line.
    std::string err = p.stderr_text();
    const std::string watcher = "[INFO] [watcher] Agent watcher stopped\n";
    if (auto at = err.find(watcher); at != std::string::npos) err.erase(at, watcher.size());
    EXPECT_TRUE(err == stop || err == "[INFO] tmux detected, terminal sessions will persist\n" + stop ||
                err == "[INFO] tmux not found, using raw shell sessions\n" + stop)
        << err;
  }
  {
    ProfileHost h(undrained());
    ASSERT_TRUE(h.handshaken());
    const std::string message(4'000, 'f');
    for (int i = 0; i < 400; ++i)
      ASSERT_EQ(h.call("frontend_log", {{"level", "error"}, {"message", message}})["ok"], true);
    h.p.write_frame("{x");
    // A full pipe nobody reads: the stop line gets its bound, then the host goes.
    EXPECT_EQ(h.p.wait_exit(), 1);
  }
}

}  // namespace
