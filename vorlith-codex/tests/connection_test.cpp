// Requests, initialize and the connection's lifecycle, over connect_unix to
// the fake app-server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio_thread.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace app_server = vorlith_codex::app_server;
using namespace std::chrono_literals;
using app_server::AppServerConnection;
using app_server::AppServerResponse;
using app_server::CodexController;
using nlohmann::json;
using vorlith_codex_test::AsioThread;
using vorlith_testkit::FakeAppServer;
using vorlith_testkit::kLongWait;

using Answer = std::expected<AppServerResponse, std::string>;

// Base fixture whose helpers turn coroutine calls into plain blocking ones. asio.run hands back
// the coroutine's result, so the test bodies read top to bottom although the connection works
// asynchronously.
class ConnectionTest : public ::testing::Test {
 protected:
  // Throws on failure because gtest's ASSERT macros need a function returning void; gtest reports
  // the exception as a failure of the running test.
  AppServerConnection connect(FakeAppServer& fake) {
    auto connection = asio.run(app_server::connect_unix(fake.socket_path(), fake.pid()));
    if (!connection) throw std::runtime_error(connection.error());
    return std::move(*connection);
  }
  Answer request(AppServerConnection& connection, std::string method, json params,
                 std::chrono::steady_clock::duration timeout = kLongWait) {
    return asio.run(connection.request(std::move(method), std::move(params), timeout));
  }
  // Consumes the connection. From here on a test reaches it through controller.connection().
  static CodexController take(AppServerConnection connection) {
    auto controller = app_server::take_server_requests(std::move(connection));
    if (!controller) throw std::runtime_error(controller.error().display());
    return std::move(*controller);
  }
  // Keeps the transcript's order and skips entries that are not texts, such as the {"close": null}
  // seen at a graceful end. The strings are compared as sent, so key order, spacing and escapes
  // all count.
  std::vector<std::string> texts(FakeAppServer& fake) {
    std::vector<std::string> out;
    for (const auto& line : fake.transcript())
      if (line.contains("text")) out.push_back(line["text"]);
    return out;
  }

  // In a member function the plain name asio means this object, while asio:: still finds the
  // namespace alias, because lookup before :: ignores variables.
  AsioThread asio;
};

TEST_F(ConnectionTest, NumbersRequestsFromOneAndWritesThemCompactlyWithSortedKeys) {
  // The quoted {{id}} comes back as a number and not as a string: the first request has id 1 and
  // its result is {"echo": 1}.
  FakeAppServer fake(json::array({{{"on", "m"}, {"reply", {{"result", {{"echo", "{{id}}"}}}}}}}));
  auto connection = connect(fake);
  // Looking at the next id does not use it up; the request that follows still goes out with id 1.
  EXPECT_EQ(connection.next_request_id(), 1u);
  auto first = request(connection, "m", nullptr);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->result, json({{"echo", 1}}));
  EXPECT_FALSE(first->error);
  json params;
  // The keys go in as zeta, alpha and y, b, and are expected on the wire as alpha, zeta and b, y.
  // The accented letter is expected unescaped, the newline as a backslash and an n.
  params["zeta"] = 1;
  params["alpha"] = {{"y", "é\n"}, {"b", {3, 2.5, true}}};
  ASSERT_TRUE(request(connection, "m", params));
  ASSERT_TRUE(request(connection, "m", json::object()));
  EXPECT_EQ(connection.next_request_id(), 4u);
  EXPECT_EQ(texts(fake), (std::vector<std::string>{
                             R"({"id":1,"method":"m","params":null})",
                             R"({"id":2,"method":"m","params":{"alpha":{"b":[3,2.5,true],"y":"é\n"},"zeta":1}})",
                             R"({"id":3,"method":"m","params":{}})",
                         }));
}

TEST_F(ConnectionTest, HandsOverTheResponseAsItCame) {
  // Three shapes of error: one whose data is null, one that stands next to a null result, and one
  // that is a string instead of an object.
  FakeAppServer fake(json::parse(R"([
      {"on": "rpc", "reply": {"error": {"code": 7, "message": "no", "data": null}}},
      {"on": "both", "reply": {"result": null, "error": {"code": -32601, "message": "m", "data": [1]}}},
      {"on": "odd", "reply": {"error": "broken"}}
  ])"));
  auto connection = connect(fake);
  auto rpc = request(connection, "rpc", nullptr);
  ASSERT_TRUE(rpc && rpc->error);
  // A data of null is read as no data at all, hence nullopt and not a JSON null.
  EXPECT_EQ(*rpc->error, (app_server::JsonRpcError{7, "no", std::nullopt}));
  EXPECT_FALSE(rpc->result);
  auto both = request(connection, "both", nullptr);
  ASSERT_TRUE(both && both->error && both->result);
  // A result of null counts as present. That differs from the rpc answer above, which carried no
  // result key and leaves the optional empty.
  EXPECT_EQ(*both->result, nullptr);
  EXPECT_EQ(both->error->data, json({1}));
  // An error that is not one counts as absent.
  auto odd = request(connection, "odd", nullptr);
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->error);
  EXPECT_FALSE(odd->result);
}

TEST_F(ConnectionTest, ARequestPastItsDeadlineIsUncertainAndItsLateAnswerFindsNoEntry) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  vorlith_testkit::TempDir dir;
  // Nothing exists at this path yet. The fake's wait_file step holds the answer until the test
  // creates the file.
  const std::string answer_now = (dir.path() / "answer-now").string();
  // The answer is held until the request has given up, so it ended at its
  // own deadline and not on the answer, however slow the machine. The hold
  // has a bound: a request that waited for the answer gets it after a
  // minute and fails below instead of hanging.
  FakeAppServer fake(json::array(
      {{{"on", "thread/read"},
        {"then", json::array({{{"wait_file", {{"path", answer_now}, {"at_most_ms", 60000}}}},
                              {{"send", {{"id", "{{id}}"}, {"result", 1}}}}})}},
       {{"on", "ok"}, {"reply", {{"result", 2}}}}}));
  auto connection = connect(fake);
  // Taken before the request is made, so the measured time covers the whole 100 ms timeout and the
  // lower bound holds on a slow machine too.
  const auto start = std::chrono::steady_clock::now();
  auto late = request(connection, "thread/read", nullptr, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(late.has_value()) << "answered: " << late->result.value_or(nullptr);
  EXPECT_EQ(late.error(), "request thread/read timed out; execution outcome is uncertain");
  // The entry is gone as soon as the request has timed out, before any answer came. This is what
  // makes the late answer one for an unknown id.
  EXPECT_EQ(connection.pending()->size(), 0u);
  // Creating the file lets the fake send its answer for id 1. The temporary stream is closed at
  // the end of the statement.
  std::ofstream(answer_now).put('\n');
  // The late answer comes in on its own time with no caller waiting for it, so the test has to
  // watch the log for its arrival.
  EXPECT_TRUE(log->wait_for(
      [](const auto& line) {
        return line.target == "vorlith_codex::app_server" &&
               line.message == "[codex-app-server] response for unknown id 1";
      },
      kLongWait));
  // The connection carries on.
  auto ok = request(connection, "ok", nullptr);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->result, 2);
}

TEST_F(ConnectionTest, AShorterDeadlineStartedLaterExpiresFirstAndTheLongerOneIsStillAnswered) {
  // Only slow is scripted. Nothing answers silent, so it can end only by its deadline, while slow
  // is answered after 3 s, well after the 100 ms of the other.
  FakeAppServer fake(json::array({{{"on", "slow"}, {"delay_ms", 3000}, {"reply", {{"result", 1}}}}}));
  auto connection = connect(fake);
  std::vector<std::string> order;
  // method is a by-value parameter and so lives in the coroutine frame; it is still needed after
  // the co_await, to record which request ended.
  auto timed = [&](std::string method, std::chrono::milliseconds timeout) -> asio::awaitable<Answer> {
    auto answer = co_await connection.request(method, nullptr, timeout);
    order.push_back(method);
    co_return answer;
  };
  // A named lambda, since the coroutine reaches its captures through the closure object, which
  // must outlive the run.
  auto both = [&]() -> asio::awaitable<std::pair<Answer, Answer>> {
    using namespace asio::experimental::awaitable_operators;
    // The && starts its left side first, so the long deadline is already running when the short
    // one is added. It waits for both, and a timeout is a returned error and not an exception, so
    // it does not cancel the other request.
    auto [slow, silent] = co_await (timed("slow", kLongWait) && timed("silent", 100ms));
    co_return std::pair{std::move(slow), std::move(silent)};
  };
  auto [slow, silent] = asio.run(both());
  // silent gives up after about 100 ms and slow is answered at about 3000 ms. A timer that stayed
  // set for the first, longer deadline would turn this order around.
  EXPECT_EQ(order, (std::vector<std::string>{"silent", "slow"}));
  EXPECT_EQ(silent.error(), "request silent timed out; execution outcome is uncertain");
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->result, 1);
  // Once a deadline has passed, the next ones are still kept.
  EXPECT_EQ(request(connection, "silent", nullptr, 100ms).error(),
            "request silent timed out; execution outcome is uncertain");
  EXPECT_EQ(request(connection, "silent", nullptr, 100ms).error(),
            "request silent timed out; execution outcome is uncertain");
  EXPECT_EQ(connection.pending()->size(), 0u);
}

TEST_F(ConnectionTest, ACallerThatGoesAwayLeavesNoEntry) {
  FakeAppServer fake(json::array({{{"on", "ok"}, {"reply", {{"result", 1}}}}}));
  auto connection = connect(fake);
  auto abandon = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    // Must be far shorter than kLongWait, so that the request is dropped by cancellation and not
    // by its own deadline.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // The timer wins and the request, never answered, is dropped.
    co_await (connection.request("silent", nullptr, kLongWait) || timer.async_wait(asio::use_awaitable));
    // The || returns only once the losing side has been cancelled and has finished, so the count
    // is read after the request's cleanup.
    co_return connection.pending()->size();
  };
  EXPECT_EQ(asio.run(abandon()), 0u);
  ASSERT_TRUE(request(connection, "ok", nullptr));
  EXPECT_EQ(connection.pending()->size(), 0u);
}

TEST_F(ConnectionTest, RequestsFailOnceTheReaderHasEnded) {
  // The fake drops the connection on receiving go, leaving that request in flight without an
  // answer.
  FakeAppServer fake(json::array({{{"on", "go"}, {"then", {{{"drop", true}}}}}}));
  auto connection = connect(fake);
  EXPECT_EQ(request(connection, "go", nullptr).error(), "response channel closed before answer arrived");
  // Without this wait the next request could still be registered before the reader has ended, and
  // would then fail with the in-flight message instead of the one expected below.
  ASSERT_TRUE(asio.run(connection.reader_task().wait()));
  EXPECT_EQ(request(connection, "later", nullptr).error(),
            "App Server reader is closed; execution outcome must be reconciled");
  // Nothing was written for it.
  EXPECT_EQ(texts(fake), std::vector<std::string>{R"({"id":1,"method":"go","params":null})"});
}

TEST_F(ConnectionTest, AParamsValueThatCannotBeWrittenFailsTheRequest) {
  FakeAppServer fake;
  auto connection = connect(fake);
  // The byte 0xff never occurs in valid UTF-8, and nlohmann's dump throws on such a string by
  // default. The caller is to get this as an error value, not as an exception.
  auto bad = request(connection, "m", json{{"k", std::string("\xff")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("serialize: ")) << bad.error();
}

TEST_F(ConnectionTest, ReleasingTheOutgoingSenderClosesGracefullyAndBothTasksStopInTime) {
  FakeAppServer fake;
  auto connection = connect(fake);
  // Has to come before the two stops: with the sender released the tasks can finish by themselves,
  // which is what the true results below stand for. A task that had to be aborted would give
  // false.
  connection.release_outgoing();
  EXPECT_TRUE(asio.run(app_server::stop_background_task(std::move(connection.transport_task()))));
  EXPECT_TRUE(asio.run(app_server::stop_background_task(std::move(connection.reader_task()))));
  // The fake records the close on its own schedule, so the transcript is polled before its last
  // entry is compared.
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return lines.back().contains("close"); }));
  EXPECT_EQ(fake.transcript().back(), json({{"close", nullptr}}));
  EXPECT_EQ(request(connection, "m", nullptr).error(),
            "App Server reader is closed; execution outcome must be reconciled");
}

// ---------------------------------------------------------------- initialize

class InitializeTest : public ConnectionTest {};

TEST_F(InitializeTest, SendsTheHandshakeAndTheNotificationOnce) {
  FakeAppServer fake(json::array({{{"on", "initialize"}, {"reply", {{"result", {{"userAgent", "x"}}}}}},
                                  {{"on", "ok"}, {"reply", {{"result", 1}}}}}));
  CodexController controller = take(connect(fake));
  auto first = asio.run(controller.initialize());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(controller.initialized());
  // A second call succeeds without writing anything: the expected texts hold one initialize and
  // one initialized.
  ASSERT_TRUE(asio.run(controller.initialize()));
  // Also a marker: the notification gets no answer, but once this later request has been answered,
  // the fake has received what was sent before it. Its id 2 shows that the repeated initialize
  // used no id.
  ASSERT_TRUE(request(controller.connection(), "ok", nullptr));
  EXPECT_EQ(texts(fake), (std::vector<std::string>{
                             R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"vorlith","version":"1.2.0"}}})",
                             R"({"method":"initialized"})",
                             R"({"id":2,"method":"ok","params":null})",
                         }));
}

TEST_F(InitializeTest, ARejectionLeavesItUninitializedAndALaterCallAsksAgain) {
  // The first entry serves one request and is then spent, so the first initialize is refused with
  // code 7 and the second falls through to the entry with a result.
  FakeAppServer fake(json::array({
      {{"on", "initialize"}, {"times", 1}, {"reply", {{"error", {{"code", 7}, {"message", "no"}}}}}},
      {{"on", "initialize"}, {"reply", {{"result", 1}}}},
  }));
  CodexController controller = take(connect(fake));
  auto rejected = asio.run(controller.initialize());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), app_server::CodexError::Kind::Protocol);
  EXPECT_EQ(rejected.error().display(), "initialize rejected (7): no");
  EXPECT_FALSE(controller.initialized());
  ASSERT_TRUE(asio.run(controller.initialize()));
  EXPECT_TRUE(controller.initialized());
  // The notification is on its way once initialize returns.
  ASSERT_TRUE(fake.wait_for_transcript_size(4));
  const auto sent = texts(fake);
  // The refused request, the repeated one and a single notification. A notification sent after the
  // refusal would make it four.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[1].starts_with(R"({"id":2,"method":"initialize",)")) << sent[1];
  EXPECT_EQ(sent[2], R"({"method":"initialized"})");
}

TEST_F(InitializeTest, AResponseWithoutResultFails) {
  FakeAppServer fake(json::array({
      // An error that does not read as one is delivered as no error.
      {{"on", "initialize"}, {"times", 1}, {"reply", {{"error", "nope"}}}},
      // Any result will do, null included.
      {{"on", "initialize"}, {"times", 1}, {"reply", {{"result", nullptr}}}},
  }));
  CodexController controller = take(connect(fake));
  auto missing = asio.run(controller.initialize());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "initialize response missing result");
  EXPECT_FALSE(controller.initialized());
  // The connection outlives the failed attempt, so the retry runs on it and gets the null result,
  // which is enough for success.
  auto retried = asio.run(controller.initialize());
  ASSERT_TRUE(retried) << retried.error().display();
  // The retry repeats the full handshake parameters under a fresh id, 2 instead of 1.
  EXPECT_EQ(texts(fake).at(1), R"({"id":2,"method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"vorlith","version":"1.2.0"}}})");
}

TEST_F(InitializeTest, AFailedRequestIsAProtocolErrorWithItsMessage) {
  FakeAppServer fake(json::array({{{"on", "initialize"}, {"then", {{{"drop", true}}}}}}));
  CodexController controller = take(connect(fake));
  auto failed = asio.run(controller.initialize());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), app_server::CodexError::Kind::Protocol);
  // The text is the one the connection gives for a request cut off in flight, passed on without a
  // prefix.
  EXPECT_EQ(failed.error().display(), "response channel closed before answer arrived");
}

// ---------------------------------------------------------------- scratch

TEST_F(InitializeTest, BindsTheScratchOnlyOnceBeforeInitializeToAnExistingDirectory) {
  FakeAppServer fake(json::array({{{"on", "initialize"}, {"reply", {{"result", json::object()}}}}}));
  vorlith_testkit::TempDir dir("vorlith-codex-scratch");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  std::FILE* f = std::fopen((dir / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string refused = "server scratch must be bound before initialization";

  CodexController controller = take(connect(fake));
  // An empty path, a relative one, a plain file and a missing directory are refused with the same
  // message as a bind that comes too late, so the message alone does not tell the reasons apart.
  for (const std::string& path : {std::string(), std::string("rel"), dir / "file", dir / "missing"}) {
    auto bound = app_server::bind_server_scratch(controller, path);
    ASSERT_FALSE(bound) << path;
    EXPECT_EQ(bound.error().display(), refused) << path;
    EXPECT_EQ(bound.error().kind(), app_server::CodexError::Kind::Protocol);
  }
  // Refused attempts leave nothing bound, which is why the valid bind that follows can still
  // succeed.
  EXPECT_FALSE(controller.server_scratch());
  // The path is stored resolved: link leads to real, .. goes back up to the temp directory, link
  // leads to real again and the dot drops out, leaving the path that ends in real.
  ASSERT_TRUE(app_server::bind_server_scratch(controller, dir / "link/../link/."));
  EXPECT_EQ(controller.server_scratch(), (dir.path() / "real").string());
  // Even the directory that is already bound is refused the second time.
  EXPECT_EQ(app_server::bind_server_scratch(controller, dir / "real").error().display(), refused);

  // A second controller on the same fake, needed because the first one is already bound. This one
  // is refused for being initialized, with an otherwise acceptable path.
  CodexController initialized = take(connect(fake));
  ASSERT_TRUE(asio.run(initialized.initialize()));
  EXPECT_EQ(app_server::bind_server_scratch(initialized, dir / "real").error().display(), refused);
  EXPECT_FALSE(initialized.server_scratch());
}

// ---------------------------------------------------------------- lifecycle

TEST(AppServerChild, ReportsRunningUntilTheChildHasExitedAndBeenReaped) {
  // Holds no child at all, which is reported as exited and not as an error.
  app_server::AppServerProcess none;
  auto status = app_server::inspect_child(none);
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<app_server::ChildExited>(*status));

  vorlith_platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  // The shell blocks in read until it gets a line or its input ends, so it stays alive exactly as
  // long as the test needs it to.
  spec.argv = {"sh", "-c", "read line"};
  auto child = vorlith_platform::spawn_process(spec, {vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Null,
                                                      vorlith_platform::Stdio::Null});
  ASSERT_TRUE(child);
  // Copied now, because the child is moved into process on the next line.
  const pid_t pid = child->pid();
  app_server::AppServerProcess process{std::move(*child), true};
  status = app_server::inspect_child(process);
  ASSERT_TRUE(status);
  ASSERT_TRUE(std::holds_alternative<app_server::ChildRunning>(*status));
  EXPECT_EQ(std::get<app_server::ChildRunning>(*status).pid, pid);
  // Its input ends, so it does.
  process.child->stdin_fd().reset();
  // The exit takes a moment, so the state is polled. The call that finds the child exited also
  // empties process.child, as checked next.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    auto now = app_server::inspect_child(process);
    return now && std::holds_alternative<app_server::ChildExited>(*now);
  }));
  EXPECT_FALSE(process.child);
  // Asking again after the child has been reaped gives the same answer as for a process that never
  // had one.
  status = app_server::inspect_child(process);
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<app_server::ChildExited>(*status));
}

TEST(BackgroundTaskStop, TrueForATaskThatEndsInTimeFalseForOneThatMustBeAborted) {
  AsioThread asio;
  // Captures nothing and takes span by value, so the coroutine does not depend on the closure once
  // it has been started.
  auto sleeper = [](std::chrono::milliseconds span) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto quick = app_server::BackgroundTask::spawn(asio.executor(), sleeper(100ms));
  EXPECT_TRUE(asio.run(app_server::stop_background_task(std::move(quick))));

  auto stuck = app_server::BackgroundTask::spawn(asio.executor(), sleeper(24h));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(asio.run(app_server::stop_background_task(std::move(stuck))));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the task was given time to end by itself before the abort; the wide
  // upper bound only has to show that the 24 h sleep was cut short.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 30s);

  auto failing = app_server::BackgroundTask::spawn(asio.executor(), []() -> asio::awaitable<void> {
    // Suspends once before throwing, so the exception comes out of a resumed task and not out of
    // its first step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("failed");
  }());
  // This task ends well in time and still gives false: true stands for an end without an
  // exception. The default-constructed task below, with nothing to wait for, gives false too.
  EXPECT_FALSE(asio.run(app_server::stop_background_task(std::move(failing))));
  EXPECT_FALSE(asio.run(app_server::stop_background_task(app_server::BackgroundTask())));
}

}  // namespace
