// The companion server through a real run on 127.0.0.1 and a real TLS
// WebSocket phone: start and stop, the handshake, the hello, the token
// challenge and the session.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "server_support.hpp"
#include "vorlith_companion/tls_identity.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"

namespace companion_server_test {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------ start, stop

TEST_F(CompanionServer, AStartRaisesItsRunAndASecondStartReturnsTheSameRun) {
  // SetUp found three ports in a row free, and config() offers that range, so the first of them is
  // the port the summary must name. The last field is the run id, which starts at 1 for a fresh
  // state.
  auto first = start();
  EXPECT_EQ(first, (CompanionRunSummary{true, first_port_, 0, 1}));
  EXPECT_EQ(sink_->payloads("companion-run"), std::vector<std::string>{"1"});
  EXPECT_TRUE(logged("companion: listening on 0.0.0.0:" + std::to_string(first_port_)));
  // Neither the other token nor the range 1..1 may take effect while a run is up. The call hands
  // back the first run's summary, and the counter and the event list must stay where the first
  // start left them.
  auto again = start_companion_server(state_, {"another token", 1, 1}, sink_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  EXPECT_EQ(state_.run_counter, 1u);
  EXPECT_EQ(sink_->payloads("companion-run").size(), 1u);
  // The comparison is of the whole mode, so one group or other bit more than 0600 fails it.
  EXPECT_EQ(fs::status(*state_.profile_path / "companion-tls-identity.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CompanionServer, ATakenFirstPortGivesTheNextAndATakenRangeFailsWithoutARunId) {
  // The listener lives as long as this variable, so the first port stays taken through both starts
  // below. The server has to step over it within its range.
  auto taken = occupy(first_port_);
  ASSERT_TRUE(taken);
  auto summary = start();
  EXPECT_EQ(summary.port, first_port_ + 1);
  EXPECT_TRUE(logged("companion: listening on 0.0.0.0:" + std::to_string(first_port_ + 1)));
  stop_companion_server(state_);

  // The stop above has to release first_port_ + 1 before it can be bound here. Together with
  // `taken` these listeners cover the three ports config() offers, and they must stay in scope
  // until the start has failed, because dropping one closes its socket.
  auto second = occupy(static_cast<std::uint16_t>(first_port_ + 1));
  auto third = occupy(static_cast<std::uint16_t>(first_port_ + 2));
  auto failed = start_companion_server(state_, config(), sink_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No free port in " + std::to_string(first_port_) + ".." + std::to_string(first_port_ + 2));
  // The id 1 belongs to the first start of this test. A start that finds no port leaves the
  // counter alone, so ids count runs that came up and not attempts.
  EXPECT_EQ(state_.run_counter, 1u);
  EXPECT_FALSE(state_.server);
  // A range whose first port is above its last holds no port, so it ends in the same error as a
  // full range, with the bounds printed in the order given.
  auto reversed = start_companion_server(state_, {std::string(kToken), 2, 1}, sink_);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error(), "No free port in 2..1");
}

TEST_F(CompanionServer, AThreadThatCannotAdoptTheListenerFailsTheStart) {
  // The failure is armed for one adoption. The plain start at the end of this test succeeds
  // without anything being disarmed.
  test_seams::fail_next_listener_adoption();
  auto failed = start_companion_server(state_, config(), sink_);
  ASSERT_FALSE(failed);
  // The reason after the prefix is left open. The same text has to reach both the caller and the
  // log.
  EXPECT_TRUE(failed.error().starts_with("companion: failed to adopt listener: ")) << failed.error();
  EXPECT_TRUE(logged_prefix("companion: failed to adopt listener: "));
  // A failed start must leave the state as if it had not been tried: no run held, no id used and
  // no event sent.
  EXPECT_FALSE(state_.server);
  EXPECT_EQ(state_.run_counter, 0u);
  EXPECT_TRUE(sink_->payloads("companion-run").empty());
  // The listener went with the failed start: its port is free again.
  EXPECT_TRUE(occupy(first_port_));
  // The listener that occupy() returned above was a temporary, closed at the end of its statement,
  // so the port can be bound again here. Run id 1 shows that the failed start used none.
  EXPECT_EQ(start().run_id, 1u);
}

TEST_F(CompanionServer, WithoutAProfileTheStartFails) {
  // SetUp filled in the path and config() names a usable range, so the missing path is the one
  // thing left to fail on.
  state_.profile_path.reset();
  auto failed = start_companion_server(state_, config(), sink_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Companion profile is not configured");
}

TEST_F(CompanionServer, StopDropsPhonesWithoutAFrameAndOnlyItsOwnRunIdStopsIt) {
  start();
  // admitted() returns after the count event has come. Without that wait the stop could run before
  // the phone is counted, and the wait for 0 below would say nothing about it.
  auto client = admitted();
  // The run up is number 1, so 7 names no run and the call must change nothing. The id lets a
  // caller stop the run it started without ending a later one.
  stop_companion_server(state_, 7);
  EXPECT_TRUE(state_.server);
  stop_companion_server(state_, 1);
  EXPECT_FALSE(state_.server);
  EXPECT_TRUE(logged("companion: stopped"));
  // wait_clients looks at the newest count event, so the "1" from the admission has to be followed
  // by a "0".
  EXPECT_TRUE(sink_->wait_clients(0));
  // Anything the server sent on its way out would be read here first. An Error kind means the
  // connection simply ended.
  auto frame = client.read();
  EXPECT_EQ(frame.kind, PhoneFrame::Kind::Error) << frame.data;
  // Stopping with no run up has to be harmless, since TearDown does the same after a test that has
  // already stopped its server.
  stop_companion_server(state_);

  // A restart is a new run with a new id.
  start();
  // The counter lives in the state and outlasts the run, so the second run gets 2 and an id of the
  // first cannot stop it.
  EXPECT_EQ(state_.server->run_id, 2u);
  EXPECT_EQ(sink_->payloads("companion-run"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(CompanionServer, BroadcastsWithoutARunAreDropped) {
  // With no server in the state both calls have to return quietly. They must neither fail nor
  // bring up a run.
  broadcast_companion_state(state_, "{}");
  send_companion_message(state_, "{}");
  EXPECT_FALSE(state_.server);
}

// ------------------------------------------------------------ identity

TEST_F(CompanionServer, APlantedLinkAtTheIdentityLockOrFileFailsTheStart) {
  fs::create_directories(*state_.profile_path);
  const fs::path victim = dir_.path() / "victim";
  companion_test::put(victim, "do not touch");
  // The mode is set outright to 0644, so the check below does not hang on the umask. It also
  // differs from the 0600 a start gives its identity file, so a mode change that followed the link
  // would show.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    std::string name;
    std::string text;
  };
  // The two error texts tell which step met the link. In the second pass the lock name is free, so
  // the start gets past the lock and fails when it reads the identity.
  for (const Case& c : {Case{"companion-tls-identity.lock", "Failed to open Companion TLS identity lock: "},
                        Case{"companion-tls-identity.json", "Failed to read Companion TLS identity: "}}) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(victim, *state_.profile_path / c.name);
    auto failed = start_companion_server(state_, config(), sink_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.text)) << failed.error();
    // Opening through the link to truncate or write would change the text, and setting a private
    // mode through it would change the mode, so both are compared.
    EXPECT_EQ(companion_test::slurp(victim), "do not touch");
    EXPECT_EQ(companion_test::mode_of(victim), 0644u);
    // Removing a link leaves its target in place. The next pass then meets its own planted link
    // and not this one as well.
    fs::remove(*state_.profile_path / c.name);
  }
  EXPECT_EQ(state_.run_counter, 0u);
}

TEST_F(CompanionServer, AnExistingIdentityIsKeptAndMadePrivate) {
  start();
  // The pin is copied before the stop, because state_.server is empty afterwards.
  auto pin = state_.server->pin;
  stop_companion_server(state_);
  const auto path = *state_.profile_path / "companion-tls-identity.json";
  // This makes the mode 0640. The next start has to narrow it to 0600 and keep the content, which
  // the unchanged pin shows; a newly made key would give another pin.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  start();
  EXPECT_EQ(state_.server->pin, pin);
  EXPECT_EQ(companion_test::mode_of(path), 0600u);
}

// The other process of the crash tests: starts a run in the directory its
// environment names, ending at the crash point its environment names.
TEST(CompanionServerCrash, DISABLED_StartsARun) {
  // The DISABLED_ prefix keeps this out of ordinary runs. A run that includes disabled tests but
  // lacks the variable skips it here, so it does not reach the exit at the end.
  const char* dir = std::getenv("COMPANION_SERVER_TEST_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of a crash test";
  CompanionServiceState state;
  state.profile_path = dir;
  // A range of one port is enough, as the run is meant to end during its start. If the crash point
  // is not reached, the process leaves with status 1 and the parent's comparison fails.
  auto port = free_range(1);
  (void)start_companion_server(state, {"t", port, port}, std::make_shared<RecordingSink>());
  ::_exit(1);
}

TEST_F(CompanionServer, AStartEndedAroundTheIdentityInstallLeavesNoneOrAUsableOne) {
  namespace seams = vorlith_persistence::session_db::test_seams;
  const auto path = *state_.profile_path / "companion-tls-identity.json";
  // Runs the child above on this fixture's own profile directory with the named crash point and
  // gives its exit status. The directory keeps what a child left, so the order of the two calls
  // matters.
  auto crash = [&](const std::string& point) {
    std::vector<std::string> env = {"COMPANION_SERVER_TEST_DIR=" + state_.profile_path->string(),
                                    std::string(seams::kCrashAtVariable) + "=" + point};
    auto child = companion_test::run_self("CompanionServerCrash.DISABLED_StartsARun", env);
    return child.wait();
  };
  // At this point the identity exists in the child's memory alone, so the directory must hold no
  // file under the final name.
  ASSERT_EQ(crash("companion_server.identity_generated"), seams::kCrashExitStatus);
  EXPECT_FALSE(fs::exists(path));
  // The second child again finds no identity and makes its own. It ends after the install, so a
  // whole file has to be there, one that the ordinary loader accepts.
  ASSERT_EQ(crash("companion_server.identity_installed"), seams::kCrashExitStatus);
  ASSERT_TRUE(fs::exists(path));
  auto stored = vorlith_companion::tls_identity::load_companion_tls_identity(companion_test::slurp(path));
  ASSERT_TRUE(stored) << stored.error();
  start();
  // Equal pins show that the start took up the identity the ended child had left and did not make
  // a new one.
  EXPECT_EQ(state_.server->pin, stored->pin);
}

// ------------------------------------------------------------ handshake

TEST_F(CompanionServer, PhonesSpeakTls13AndTls12AndSeeThePinnedKey) {
  start();
  // Default options leave the choice of version to the two sides, which must settle on TLS 1.3.
  auto modern = phone();
  EXPECT_EQ(modern.tls_version(), TLS1_3_VERSION);
  EXPECT_EQ(modern.server_pin(), state_.server->pin);
  PhoneOptions options;
  // Held to TLS 1.2, the phone must still get in and see the same pin, because the key does not
  // depend on the protocol version.
  options.tls_version = TLS1_2_VERSION;
  auto older = phone(options);
  EXPECT_EQ(older.tls_version(), TLS1_2_VERSION);
  EXPECT_EQ(older.server_pin(), state_.server->pin);
}

TEST_F(CompanionServer, AnotherPathIsAnsweredNotFound) {
  start();
  // The second path differs from the served one by its trailing slash, so the path has to match
  // exactly and not by its beginning.
  for (std::string path : {"/", "/companion/"}) {
    SCOPED_TRACE(path);
    // The log is started anew for each path. Otherwise the rejection logged for the first path
    // would also satisfy the wait of the second.
    vorlith_testkit::captured_log()->take();
    PhoneOptions options;
    options.path = path;
    auto declined = PhoneClient::connect(state_.server->port, options);
    ASSERT_FALSE(declined);
    // The refusal is a plain HTTP answer to the upgrade request, so connect() fails with a status
    // and a body and there is no WebSocket to read from.
    EXPECT_EQ(declined.error().status, 404);
    EXPECT_EQ(declined.error().body, "not found");
    EXPECT_TRUE(logged_prefix("companion: handshake rejected: "));
  }
}

TEST_F(CompanionServer, AConnectionThatNeverStartsTlsIsClosedAfterFiveSeconds) {
  start();
  vorlith_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(state_.server->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto began = std::chrono::steady_clock::now();
  pollfd poll_fd{fd.get(), POLLIN, 0};
  // The minute is a bound for a server that does not close. In a good run poll returns when the
  // server ends the connection, after about five seconds.
  ASSERT_EQ(::poll(&poll_fd, 1, 60'000), 1);
  char byte;
  // Both an orderly end (0) and a reset (-1) count as closed; a byte of data would not.
  EXPECT_LE(::read(fd.get(), &byte, 1), 0);
  // The server's clock may start a little before `began`, which is read after connect() returns.
  // Half a second of slack keeps that from failing a timeout of five seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4500));
  EXPECT_TRUE(logged("companion: handshake timed out before completion"));
}

// ------------------------------------------------------------ hello, auth

TEST_F(CompanionServer, TheHelloCarriesAFreshNonceEachTime) {
  start();
  // A set drops duplicates, so it ends with two entries only if the two connections got different
  // nonces.
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto client = phone();
    auto hello = client.read();
    ASSERT_EQ(hello.kind, PhoneFrame::Kind::Text);
    std::smatch match;
    // The whole text must match, so the keys have to come in this order with nothing beside them.
    // The captured group is the nonce: 64 lowercase hex digits, which is 32 bytes.
    ASSERT_TRUE(std::regex_match(hello.data, match,
                                 std::regex(R"re(\{"app":"vorlith","capabilities":\["action_results_v1"\],"deviceName":"[^"]+","nonce":"([0-9a-f]{64})","protocolVersion":3,"type":"hello"\})re")))
        << hello.data;
    nonces.insert(match[1]);
  }
  EXPECT_EQ(nonces.size(), 2u);
}

TEST(CompanionDeviceName, PrettyHostnameThenHostnameThenMac) {
  vorlith_testkit::TempDir dir("companion-name");
  const auto info = dir.path() / "machine-info";
  struct Case {
    std::optional<std::string> file;
    std::string hostname;
    std::string name;
  };
  // The file's name wins if anything is left of it once quotes and surrounding blanks are gone,
  // then the trimmed hostname, then "Mac". In the third row the quoted blanks shrink to nothing,
  // so " ada-host\n" is used and gives "ada-host".
  for (const auto& c : std::vector<Case>{
           {"PRETTY_HOSTNAME=\"Ada's laptop\"\nCHASSIS=laptop\n", "ada-host", "Ada's laptop"},
           {"CHASSIS=laptop\nPRETTY_HOSTNAME=  Desk  \n", "x", "Desk"},
           {"PRETTY_HOSTNAME=\"  \"\n", " ada-host\n", "ada-host"},
           {std::nullopt, "ada-host", "ada-host"},
           {std::nullopt, "", "Mac"},
           {"PRETTY_HOSTNAME=\n", " \t", "Mac"},
       }) {
    // Rows without a file need the file of the row before to be gone. Removing a path that does
    // not exist is no error.
    fs::remove(info);
    if (c.file) companion_test::put(info, *c.file);
    EXPECT_EQ(companion_device_name(info, c.hostname), c.name);
  }
}

TEST_F(CompanionServer, TheRightDigestWithExtraKeysIsAdmittedAndGetsTheKeptSnapshotFirst) {
  start();
  // Both broadcasts come before any phone is connected. The later one replaces the earlier as the
  // kept snapshot, while the message sent after them is not kept for anyone.
  broadcast_companion_state(state_, R"({"snapshot":1})");
  broadcast_companion_state(state_, R"({"snapshot":2})");
  send_companion_message(state_, R"({"lost":true})");
  auto client = phone();
  auto hello = client.read();
  auto nonce = nlohmann::json::parse(hello.data)["nonce"].get<std::string>();
  // Unknown keys around the two needed ones do not spoil an auth message. A pair message is
  // stricter: BadFirstMessagesAreRefused has one refused for an extra key.
  ASSERT_TRUE(client.send_text(R"({"extra":[1,2],"type":"auth","response":")" +
                               vorlith_testkit::phone_auth_response(nonce, kToken) + R"(","more":null})"));
  EXPECT_EQ(sink_->wait_for("companion-clients"), "1");
  EXPECT_TRUE(logged("companion: client connected (1 total)"));
  // Frames arrive in the order sent, so this first read would show snapshot 1 or the "lost"
  // message if either had been queued for the phone.
  auto first = client.read();
  EXPECT_EQ(first.data, R"({"snapshot":2})");
  send_companion_message(state_, R"({"result":1})");
  EXPECT_EQ(client.read().data, R"({"result":1})");
  EXPECT_EQ(state_.server->client_count(), 1u);

  client.drop();
  // The newest count event has to move from "1" to "0" once the server has noticed that the phone
  // is gone.
  EXPECT_TRUE(sink_->wait_clients(0));
  EXPECT_TRUE(logged("companion: client disconnected (0 remaining)"));
}

TEST_F(CompanionServer, WithoutASnapshotNothingComesUntilTheNextBroadcast) {
  start();
  auto client = admitted();
  // The ping is a probe: a snapshot sent on admission would be read ahead of the pong, so nothing
  // needs to be timed.
  ASSERT_TRUE(client.send_text(R"({"type":"ping"})"));
  EXPECT_EQ(client.read().data, R"({"type":"pong"})");
  // The text is not JSON, which shows that a broadcast reaches the phone as it was given.
  broadcast_companion_state(state_, "first");
  EXPECT_EQ(client.read().data, "first");
}

// The test phone's own limits: a read with nothing coming, and a TLS
// handshake with a listener that never answers, each end with an error once
// their time is up instead of waiting on.
TEST_F(CompanionServer, APhoneCallEndsAtItsTimeLimit) {
  constexpr auto kLimit = std::chrono::milliseconds(300);
  start();
  auto client = admitted();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read(kLimit).kind, PhoneFrame::Kind::Error);
  auto waited = std::chrono::steady_clock::now() - began;
  // The lower bound rules out a read that fails at once, and the upper bound one that ignores the
  // given limit for the long wait.
  EXPECT_GE(waited, kLimit);
  EXPECT_LT(waited, vorlith_testkit::kLongWait);

  const auto silent_port = free_range(1);
  ASSERT_NE(silent_port, 0);
  // This listener is not accepted from. The kernel completes the TCP connection from the backlog
  // by itself, so connecting works and it is the TLS handshake that waits for an answer.
  auto silent = occupy(silent_port);
  ASSERT_TRUE(silent);
  PhoneOptions options;
  options.timeout = kLimit;
  began = std::chrono::steady_clock::now();
  auto refused = PhoneClient::connect(silent_port, options);
  waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(refused);
  EXPECT_GE(waited, kLimit);
  EXPECT_LT(waited, vorlith_testkit::kLongWait);
}

// Each first message that must be refused with the unauthorized frame.
TEST_F(CompanionServer, BadFirstMessagesAreRefused) {
  start();
  struct Case {
    std::string name;
    std::function<void(PhoneClient&, const std::string& nonce)> send;
  };
  // The correct answer to a nonce. Cases that bend it in one respect show that this respect alone
  // is enough for a refusal.
  auto right = [](const std::string& nonce) { return vorlith_testkit::phone_auth_response(nonce, kToken); };
  auto upper = [&](const std::string& nonce) {
    auto text = right(nonce);
    for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  // The binary frame and the oversized message both carry the correct digest, so the frame's type
  // and the message's size are what they are refused for.
  std::vector<Case> cases = {
      {"wrong response", [](PhoneClient& p, const std::string&) { p.send_text(R"({"type":"auth","response":"00"})"); }},
      {"wrong digest of the right length",
       [&](PhoneClient& p, const std::string& n) {
         auto text = right(n);
         // Changes the last of the 64 characters to one that surely differs: '0' becomes '1',
         // anything else becomes '0'. Length and alphabet stay valid.
         text[63] = text[63] == '0' ? '1' : '0';
         p.send_text(R"({"type":"auth","response":")" + text + "\"}");
       }},
      {"upper case", [&](PhoneClient& p, const std::string& n) { p.send_text(R"({"type":"auth","response":")" + upper(n) + "\"}"); }},
      {"binary frame", [&](PhoneClient& p, const std::string& n) { p.send_binary(R"({"type":"auth","response":")" + right(n) + "\"}"); }},
      {"websocket ping", [](PhoneClient& p, const std::string&) { p.send_ping("hi"); }},
      {"pair with an extra key", [](PhoneClient& p, const std::string&) { p.send_text(R"({"type":"pair","proof":"p","x":1})"); }},
      {"pair with an empty proof", [](PhoneClient& p, const std::string&) { p.send_text(R"({"type":"pair","proof":""})"); }},
      {"pair with an 8,193-byte proof",
       [](PhoneClient& p, const std::string&) { p.send_text(R"({"type":"pair","proof":")" + std::string(8193, 'a') + "\"}"); }},
      {"pair of another type", [](PhoneClient& p, const std::string&) { p.send_text(R"({"type":"pairs","proof":"p"})"); }},
      {"not json", [](PhoneClient& p, const std::string&) { p.send_text("auth"); }},
      {"a message over 131,072 bytes",
       [&](PhoneClient& p, const std::string& n) {
         // The padding by itself is as long as the limit, so the text around it puts the message
         // over.
         p.send_text(R"({"type":"auth","response":")" + right(n) + R"(","pad":")" + std::string(131072, 'x') + "\"}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlith_testkit::captured_log()->take();
    auto client = phone();
    auto hello = client.read();
    ASSERT_EQ(hello.kind, PhoneFrame::Kind::Text);
    // The digest depends on the nonce, so it has to be made from the hello of this very
    // connection.
    c.send(client, nlohmann::json::parse(hello.data)["nonce"].get<std::string>());
    auto answer = client.read();
    EXPECT_EQ(answer.kind, PhoneFrame::Kind::Text);
    EXPECT_EQ(answer.data, kUnauthorized);
    // One refusal is sent and then the connection ends. How the end shows is left open, but no
    // second text may come.
    EXPECT_NE(client.read().kind, PhoneFrame::Kind::Text);
    EXPECT_TRUE(logged("companion: client failed challenge, closing"));
  }
  // A phone is counted on admission, so eleven refused ones leave no count event behind.
  EXPECT_TRUE(sink_->payloads("companion-clients").empty());
}

TEST_F(CompanionServer, SilenceForFifteenSecondsAfterTheHelloIsRefused) {
  start();
  auto client = phone();
  // The hello is read off first, so the next frame can only be what the silence brings.
  ASSERT_EQ(client.read().kind, PhoneFrame::Kind::Text);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read().data, kUnauthorized);
  // The server's wait begins with its hello, possibly before `began` is read, hence half a second
  // less than fifteen.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(14'500));
  EXPECT_TRUE(logged("companion: client failed challenge, closing"));
}

// ------------------------------------------------------------ session

TEST(CompanionClientMessage, TheValidationTable) {
  struct Case {
    std::string message;
    bool valid;
  };
  const std::string long_text(65537, 'a');
  for (const auto& c : std::vector<Case>{
           {R"({"type":"input","tileId":"t1","text":"ls\n"})", true},
           {R"({"type":"input","tileId":"t1","key":"enter","requestId":"x"})", true},
           {R"({"type":"input","tileId":"t1","key":"ctrl-c"})", true},
           {R"({"type":"input","tileId":"t1","key":"escape"})", true},
           {R"({"type":"input","tileId":"t1","key":"tab"})", false},
           {R"({"type":"input","tileId":"t1","text":"a","key":"enter"})", false},
           {R"({"type":"input","tileId":"t1"})", false},
           {R"({"type":"input","text":"a"})", false},
           {R"({"type":"input","tileId":"","text":"a"})", false},
           {R"({"type":"input","tileId":")" + std::string(129, 't') + R"(","text":"a"})", false},
           {R"({"type":"input","tileId":")" + std::string(128, 't') + R"(","text":"a"})", true},
           {R"({"type":"input","tileId":"t1","text":""})", false},
           {R"({"type":"input","tileId":"t1","text":"a\u0000b"})", false},
           {R"({"type":"input","tileId":"t1","text":")" + long_text + R"("})", false},
           {R"({"type":"input","tileId":"t1","text":"a","other":1})", false},
           {R"({"type":"command","action":"create_terminal"})", true},
           {R"({"type":"command","action":"create_terminal","path":"/x"})", false},
           {R"({"type":"command","action":"create_frame","path":"/tmp/x"})", true},
           {R"({"type":"command","action":"create_frame","path":"tmp/x"})", false},
           {R"({"type":"command","action":"create_frame"})", false},
           {R"({"type":"command","action":"create_frame","path":"/)" + std::string(4096, 'p') + R"("})", false},
           {R"({"type":"command","action":"run_flow","flowId":"f","prompt":"go"})", true},
           {R"({"type":"command","action":"run_flow","flowId":")" + std::string(129, 'f') + R"(","prompt":"go"})", false},
           {R"({"type":"command","action":"run_flow","flowId":"f"})", false},
           {R"({"type":"command","action":"delete"})", false},
           {R"({"type":"command","action":1})", false},
           {R"({"type":"command"})", false},
       }) {
    EXPECT_EQ(validate_companion_client_message(nlohmann::json::parse(c.message)), c.valid) << c.message;
  }
}

TEST_F(CompanionServer, SessionMessagesBecomeEventsOrRefusals) {
  start();
  auto client = admitted();
  // The third group begins with 4, the UUID version. The refused id in the table below differs
  // from this one in that digit alone, a 6.
  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  // A valid command: an event with sorted keys, no reply.
  ASSERT_TRUE(client.send_text(R"({"type":"command","path":"/work/a","action":"create_frame"})"));
  // The message was sent as type, path, action. The event has the keys sorted, so equal messages
  // give equal payloads whatever order a phone writes them in.
  EXPECT_EQ(sink_->wait_for("companion-command"), R"({"action":"create_frame","path":"/work/a","type":"command"})");
  ASSERT_TRUE(client.send_text(R"({"type":"input","tileId":"t1","text":"ls","requestId":")" + uuid + "\"}"));
  EXPECT_EQ(sink_->wait_for("companion-input"), R"({"requestId":")" + uuid + R"(","text":"ls","tileId":"t1","type":"input"})");

  struct Case {
    std::string sent;
    std::string reply;
  };
  // A bad requestId is refused before the rest of the message counts, even on a ping. With a good
  // id an invalid request is answered by an action_result that carries the id, and without one by
  // a plain error.
  for (const auto& c : std::vector<Case>{
           {R"({"type":"ping"})", R"({"type":"pong"})"},
           {R"({"type":"ping","requestId":"123e4567-e89b-62d3-a456-426614174000"})",
            R"({"type":"error","message":"invalid action request id"})"},
           {R"({"type":"input","requestId":7})", R"({"type":"error","message":"invalid action request id"})"},
           {R"({"type":"input","tileId":"t1","text":"a","key":"enter","requestId":")" + uuid + "\"}",
            R"({"accepted":false,"requestId":")" + uuid + R"(","type":"action_result"})"},
           {R"({"type":"input","tileId":"t1","text":"a","key":"enter"})", R"({"message":"invalid input request","type":"error"})"},
           {R"({"type":"command","action":"create_frame","path":"rel"})", R"({"message":"invalid command request","type":"error"})"},
           {R"({"type":"command","action":"run_flow","flowId":")" + std::string(129, 'f') + R"(","prompt":"p","requestId":")" + uuid + "\"}",
            R"({"accepted":false,"requestId":")" + uuid + R"(","type":"action_result"})"},
       }) {
    SCOPED_TRACE(c.sent);
    ASSERT_TRUE(client.send_text(c.sent));
    EXPECT_EQ(client.read().data, c.reply);
  }
  // Ignored: nothing comes back, and the next ping is answered.
  for (std::string ignored : {"not json", "[1]", "{}", R"({"type":3})", R"({"type":"other"})"}) {
    ASSERT_TRUE(client.send_text(ignored));
  }
  // In a session a binary frame is passed over, whereas as a first message it gets the phone
  // refused.
  ASSERT_TRUE(client.send_binary("bytes"));
  ASSERT_TRUE(client.send_text(R"({"type":"ping"})"));
  // Messages are answered in order, so a reply to any of the ignored ones would be read here in
  // place of the pong.
  EXPECT_EQ(client.read().data, R"({"type":"pong"})");
  // The counts still stand at the two valid messages from the start of the test: what was refused
  // or ignored raised no event.
  EXPECT_EQ(sink_->payloads("companion-command").size(), 1u);
  EXPECT_EQ(sink_->payloads("companion-input").size(), 1u);
}

TEST_F(CompanionServer, AMessageOverTheLimitEndsTheSession) {
  start();
  auto client = admitted();
  // One byte over the limit of 131,072.
  ASSERT_TRUE(client.send_text(std::string(131073, 'x')));
  EXPECT_TRUE(sink_->wait_clients(0));
  EXPECT_TRUE(logged("companion: client disconnected (0 remaining)"));
}

}  // namespace
}  // namespace companion_server_test
