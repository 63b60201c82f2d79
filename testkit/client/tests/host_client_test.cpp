// The host client against real processes: shell scripts that write exact
// frames and floods of standard error, `cat`, and the built host itself.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vorlith_host_client/host_client.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_host_client::ClientOptions;
using vorlith_host_client::frame;
using vorlith_host_client::HostClient;
using nlohmann::json;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorlith-client-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ClientOptions shell(std::string script, std::vector<std::string> extra = {}) {
  ClientOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", std::move(script), "sh"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

HostClient start(ClientOptions options) {
  auto c = HostClient::start(std::move(options));
  if (!c) throw std::runtime_error("start failed: " + c.error().message());
  return std::move(*c);
}

TEST(HostClient, SeparatesResponsesFromEventsAndFindsAResponseById) {
  TempDir dir;
  std::string stream = frame(R"({"event":"a"})") + frame(R"({"id":"1","ok":true})") + frame(R"({"event":"b"})") +
                       frame(R"({"id":"2","ok":false})") + frame("{x") + frame(R"({"id":"3","ok":true})");
  std::string file = dir.path() + "/frames";
  std::ofstream(file, std::ios::binary) << stream;
  // Two writes that split the second frame's length prefix.
  auto c = start(shell("head -c 20 \"$1\"; tail -c +21 \"$1\"", {file}));

  auto two = c.response_for("2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->payload, R"({"id":"2","ok":false})");
  EXPECT_EQ(two->json["ok"], false);
  ASSERT_EQ(c.events().size(), 2u);
  EXPECT_EQ(c.events()[0].json, (json{{"event", "a"}}));
  EXPECT_EQ(c.events()[1].json, (json{{"event", "b"}}));

  auto one = c.read_response();  // kept aside while looking for "2"
  ASSERT_TRUE(one);
  EXPECT_EQ(one->json["id"], "1");
  auto broken = c.read_frame();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->payload, "{x");
  EXPECT_TRUE(broken->json.is_discarded());
  EXPECT_FALSE(broken->is_response());
  auto three = c.read_response();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->json["id"], "3");

  EXPECT_FALSE(c.read_frame());
  EXPECT_TRUE(c.output_closed());
  EXPECT_EQ(c.wait_exit(), 0);
}

// Nobody reads standard error but the client: a host that writes far more
// than a pipe holds still gets to its frame and its exit, and the whole
// text is there once the exit has been seen.
TEST(HostClient, DrainsStandardErrorOnItsOwn) {
  auto c = start(shell("head -c 2097152 /dev/zero | tr '\\0' e >&2; printf 'last line\\n' >&2; "
                       "printf '\\0\\0\\0\\2{}'; exit 3"));
  auto f = c.read_frame(10min);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "{}");
  EXPECT_TRUE(c.wait_for_stderr("last line\n", 10min));
  EXPECT_EQ(c.wait_exit(10min), 3);
  EXPECT_EQ(c.exit_status(), 3);
  EXPECT_TRUE(c.stderr_text() == std::string(2097152, 'e') + "last line\n");
}

TEST(HostClient, WaitingForStandardErrorEndsWithIt) {
  auto c = start(shell("printf 'ready\\n' >&2; exec 2>&-; cat >/dev/null"));
  EXPECT_TRUE(c.wait_for_stderr("ready"));
  // Standard error is closed, so this cannot come; the wait must not sit
  // out its time-out (the test's own limit is far shorter).
  EXPECT_FALSE(c.wait_for_stderr("never", 24h));
  c.close_stdin();
  EXPECT_EQ(c.wait_exit(), 0);
}

// The demo's host logs to a file: what it wrote there replaces what the
// file held, none of it reaches the client's buffer, and the file is private.
TEST(HostClient, StandardErrorToAFileReplacesItsContent) {
  TempDir dir;
  const std::string log = dir.path() + "/host.log";
  std::ofstream(log) << "an earlier run's log, longer than this one's\n";
  auto o = shell("printf 'first\\n' >&2; printf 'second\\n' >&2");
  o.stderr_mode = vorlith_host_client::StderrMode::File;
  o.stderr_file = log;
  auto c = start(o);
  EXPECT_EQ(c.wait_exit(), 0);
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\nsecond\n");
  EXPECT_EQ(c.stderr_text(), "");

  const std::string fresh = dir.path() + "/fresh.log";
  o.stderr_file = fresh;
  auto d = start(o);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  o.stderr_file = dir.path() + "/no-such-folder/host.log";
  EXPECT_FALSE(HostClient::start(o));
}

TEST(HostClient, ChildEnvironmentAndDirectory) {
  ASSERT_EQ(::setenv("VORLITH_CLIENT_REMOVED", "inherited", 1), 0);
  ASSERT_EQ(::setenv("VORLITH_CLIENT_KEPT", "inherited", 1), 0);
  TempDir dir;
  const std::string script =
      R"sh(printf '%s|%s|%s|%s' "${VORLITH_CLIENT_ADDED-unset}" "${VORLITH_CLIENT_REMOVED-unset}" )sh"
      R"sh("${VORLITH_CLIENT_KEPT-unset}" "$(pwd -P)")sh";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset_env;
    std::optional<std::string> cwd;
    std::string out;
  };
  const Case cases[] = {
      {"inherited", {}, {}, std::nullopt, "unset|inherited|inherited|" + fs::current_path().string()},
      {"changed",
       {{"VORLITH_CLIENT_ADDED", "added"}, {"VORLITH_CLIENT_KEPT", "replaced"}},
       {"VORLITH_CLIENT_REMOVED"},
       dir.path(),
       "added|unset|replaced|" + fs::canonical(dir.path()).string()},
  };
  for (const auto& c : cases) {
    auto options = shell(script);
    options.env = c.env;
    options.unset_env = c.unset_env;
    options.cwd = c.cwd;
    auto client = start(options);
    EXPECT_EQ(client.read_raw_until_eof(), c.out) << c.name;
    EXPECT_EQ(client.wait_exit(), 0) << c.name;
  }
  ::unsetenv("VORLITH_CLIENT_REMOVED");
  ::unsetenv("VORLITH_CLIENT_KEPT");
}

TEST(HostClient, WritesRawBytesAndFrames) {
  ClientOptions o;
  o.binary = "/bin/cat";
  auto c = start(o);
  EXPECT_FALSE(c.write_raw("abc"));
  EXPECT_FALSE(c.write_frame("xyz"));
  c.close_stdin();
  EXPECT_EQ(c.read_raw_until_eof(), std::string("abc\0\0\0\3xyz", 10));
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_EQ(c.write_raw("late"), std::errc::bad_file_descriptor);
}

TEST(HostClient, SignalsAndStatuses) {
  auto c = start(shell("exec sleep 30"));
  EXPECT_EQ(c.wait_exit(20ms), std::nullopt);
  EXPECT_EQ(c.exit_status(), std::nullopt);
  EXPECT_FALSE(c.kill(SIGTERM));
  EXPECT_EQ(c.wait_exit(), -SIGTERM);
  EXPECT_EQ(c.exit_status(), -SIGTERM);
  EXPECT_FALSE(c.kill(SIGKILL)) << "nothing left to signal";
  EXPECT_EQ(c.stop(), -SIGTERM);
}

// stop() ends the host's input and lets it leave by itself, taking in what
// it still writes; only a host that stays past the grace is killed.
TEST(HostClient, StopEndsTheInputAndKillsOnlyAHostThatStays) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"leaves when its input ends", "cat >/dev/null; echo bye >&2; exit 7", 10min, 7, "bye\n"},
      // Far more than a pipe holds, written only once its input has ended.
      {"has much to say first", "cat >/dev/null; head -c 4194304 /dev/zero; echo said >&2; exit 3", 10min, 3,
       "said\n"},
      {"stays", "echo up >&2; exec sleep 30", 100ms, -SIGKILL, "up\n"},
  };
  for (const auto& c : cases) {
    auto options = shell(c.script);
    options.stop_grace = c.grace;
    auto client = start(options);
    // A host killed before it wrote would have nothing to show.
    if (c.status < 0) {
      EXPECT_TRUE(client.wait_for_stderr(c.err)) << c.name;
    }
    EXPECT_EQ(client.stop(), c.status) << c.name;
    EXPECT_EQ(client.stderr_text(), c.err) << c.name;
  }
}

TEST(HostClient, ADroppedClientEndsItsHost) {
  pid_t pid;
  {
    auto c = start(shell("printf up >&2; exec cat >/dev/null"));
    ASSERT_TRUE(c.wait_for_stderr("up"));
    pid = c.pid();
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "ended and reaped";
}

TEST(HostClient, ReportsAProgramThatCannotStart) {
  ClientOptions o;
  o.binary = "/nonexistent/vorlith-host";
  auto c = HostClient::start(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::errc::no_such_file_or_directory);
}

// The real host answers requests before its handshake with an error that
// echoes each id; answers to pipelined requests are matched by id.
TEST(HostClient, CallsAndPipelinesAgainstTheHost) {
  ClientOptions o;
  o.binary = VORLITH_HOST_BINARY;
  auto c = start(o);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = c.send_request("host_status");
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  for (int i : {2, 0, 1}) {
    auto r = c.response_for(ids[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->json["id"], ids[i]);
    EXPECT_EQ(r->json["ok"], false);
    EXPECT_EQ(r->json["error"]["code"], "handshake_required");
  }
  auto answer = c.call("host_status", json::object(), 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["code"], "handshake_required");
  EXPECT_TRUE(c.events().empty());

  c.close_stdin();
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_TRUE(c.output_closed());
  EXPECT_FALSE(c.call("host_status")) << "no answer from a host that has gone";
}

}  // namespace
