// Remote validation of a real repository through a loopback stand-in for
// the cloud reached under the deployment's own host name: when it is
// chosen, what the sandbox is sent, how its report is read and verified,
// and the job's stop flags.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_session_fixture.hpp"
#include "vorlith_cloud_sandbox/remote_validation.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace sup = vorlith_supervisor;
using namespace vorlith_cloud_sandbox::e2b_burst;
using namespace cloud_sandbox_tests;
using nlohmann::json;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::http::Exchange;

// The end-to-end tests script a fake session's event replies, run a validation against them, then
// check the result and the requests the fake recorded; the reader test skips the network and
// parses JSON directly. One plan feeds everything: its digest goes into the passing report, which
// the tests then send as it is or after spoiling one detail. The fixture redirects connections
// through settings that outlive it, so they are set before a run and cleared afterwards. The
// session and run ids are spelled out again inside the path constants and must change together
// with them.
const std::string kSid = "sess-9";
const std::string kRun = "run-9";
const std::string kEvents = "/v1/agent-sessions/sess-9/events";
const std::string kCancel = "/v1/agent-sessions/sess-9/runs/run-9/cancel";
const std::string kRevoke = "/v1/agent-sessions/sess-9/revoke";

// The order of the checks matters, because a report must list its results in the same order. The
// base oid is forty letters rather than a commit of the test repository; the envelope test expects
// it to come through unchanged.
sup::ProjectValidationPlan host_plan() {
  sup::ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = std::string(40, 'a');
  plan.checks = {sup::ValidationCheck{"unit", "cargo", {"test", "--offline"}, 60000},
                 sup::ValidationCheck{"lint", "npm", {}, 1000}};
  return plan;
}

// Throws on failure because a gtest ASSERT cannot be used in a function that returns a value.
std::string plan_digest() {
  auto digest = sup::encode_validation_plan(host_plan());
  if (!digest) throw std::runtime_error(digest.error());
  return *digest;
}

// Passes plan verification because the digest is computed from host_plan() and the results run
// unit, then lint. In this brace notation a list of pairs that start with a string becomes an
// object, while results becomes an array because its elements are objects themselves.
json passing_report() {
  return {{"schema_version", 1},
          {"plan_sha256", plan_digest()},
          {"overall_status", "passed"},
          {"started_at_ms", 1000},
          {"ended_at_ms", 2000},
          {"results",
           {{{"check_id", "unit"}, {"status", "passed"}, {"exit_code", 0}, {"duration_ms", 400},
             {"stdout_tail", "ok"}, {"stdout_truncated", false}, {"stderr_tail", ""}, {"stderr_truncated", false}},
            {{"check_id", "lint"}, {"status", "passed"}, {"exit_code", 0}, {"duration_ms", 10},
             {"stdout_tail", ""}, {"stdout_truncated", false}, {"stderr_tail", ""}, {"stderr_truncated", false}}}}};
}

// Puts an ordinary message after the report, so the reader has to pick the report out by event
// type. The payload may be the bare report or an object holding it under "report"; the tests send
// both.
std::string report_events(const json& report_payload) {
  return events_reply(json::array({{{"type", "validation.report"}, {"payload", report_payload}},
                                   {{"type", "assistant.message"}, {"payload", {{"content", "checks ran"}}}}})
                          .dump());
}

class RemoteValidationTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the fake already has its port and the
  // environment is already set when the redirect and the repository are made.
  RemoteValidationTest() {
    vorlith_cloud_session::test_seams::set_deployment(
        {"https://api.cloud.test", "https://cn.cloud.test", "sb.cloud.test"});
    // The rule names the parent domain yet also catches api.cloud.test, so requests keep their
    // real Host header while the connection goes to the fake's port.
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake_.cloud().port());
    vorlith_testkit::init_git_repo(repo_);
    vorlith_testkit::write_file(repo_ + "/src/lib.rs", "pub fn f() {}\n");
    vorlith_testkit::commit_all(repo_, "first");
    // Left uncommitted on purpose: the commit holds f and the working tree holds g, so the base
    // patch has a "+pub fn g() {}" line to find.
    vorlith_testkit::write_file(repo_ + "/src/lib.rs", "pub fn g() {}\n");
  }
  // Clearing here rather than in the tests matters because a failed ASSERT returns from the test
  // body at once. The thread hook would otherwise still throw in whichever test runs next.
  ~RemoteValidationTest() override {
    vorlith_http::test_seams::clear_connect_to();
    vorlith_cloud_session::test_seams::reset_deployment();
    test_seams::set_session_thread_hook({});
  }

  RemoteValidationResult validate(const TwoFlagStop& stop) { return run_remote_validation(repo_, host_plan(), stop); }
  RemoteValidationResult validate() { return validate(TwoFlagStop(cancelled_, lease_lost_)); }

  FakeAgentSessions fake_{{"127.0.0.1", "api.cloud.test"}};
  vorlith_testkit::TempDir dir_{"remote-validation"};
  // Built from dir_, so it must stay declared after it.
  std::string repo_ = dir_ / "repo";
  // Unset so that a value in the developer's own environment cannot change where the requests go.
  ScopedEnv no_base_{"VORLITH_CLOUD_BASE_URL", std::nullopt};
  ScopedEnv key_{"VORLITH_CLOUD_API_KEY", "key-r"};
  ScopedEnv backend_{"VORLITH_VALIDATOR_BACKEND", std::nullopt};
  // No test sets this pair, so validate() without arguments is never stopped by a flag. The stop
  // test makes its own flags.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> lease_lost_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RemoteValidationTest, TheSandboxGetsTheRepositoryAndThePlanAndItsReportIsReturned) {
  fake_.cloud().agent_session(kSid, kRun, {report_events(passing_report())});
  auto got = validate();
  ASSERT_TRUE(got) << got.error();
  // Both sides of the comparison go through the same reader, so equality shows that nothing was
  // lost on the way, not that the reader is right. The literal "ok" below and the reader test
  // cover that.
  auto expected = read_sandbox_validation_report(passing_report());
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(*got, *expected);
  EXPECT_EQ(got->results.at(0).stdout_tail, "ok");

  const auto requests = fake_.cloud().requests();
  // Must be fatal, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Host"), "api.cloud.test");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-r");
  EXPECT_EQ(json::parse(requests[0].body).at("label"), "Vorlith Remote Validation");
  // Parsed twice because the message content is a string that itself holds JSON.
  const json envelope = json::parse(json::parse(requests[1].body).at("content").get<std::string>());
  EXPECT_EQ(envelope.at("kind"), "vorlith.cloud_fork.v1");
  // Members with nothing to carry are still present, as null or empty; at() would throw if one
  // were left out.
  EXPECT_TRUE(envelope.at("fork_id").is_null());
  EXPECT_EQ(envelope.at("approach_name"), "remote-validation");
  EXPECT_EQ(envelope.at("prompt"), "");
  EXPECT_EQ(envelope.at("files"), json::array());
  EXPECT_TRUE(envelope.at("base_bundle_b64").is_null());
  EXPECT_TRUE(vorlith_core::base64::decode(envelope.at("base_archive_tgz_b64").get<std::string>()).has_value());
  EXPECT_NE(envelope.at("base_patch").get<std::string>().find("+pub fn g() {}"), std::string::npos);
  // Compares parsed values, and nlohmann::json objects ignore member order when compared. That is
  // why the order is checked separately on the raw text.
  EXPECT_EQ(envelope.at("validation_plan"),
            json::parse(R"({"schema_version":1,"recipe":"project_checks_v1","source_base_oid":")" +
                        std::string(40, 'a') +
                        R"(","checks":[{"id":"unit","program":"cargo","args":["test","--offline"],"timeout_ms":60000},)"
                        R"({"id":"lint","program":"npm","args":[],"timeout_ms":1000}]})"));
  // The envelope text keeps the plan's own member order.
  EXPECT_NE(json::parse(requests[1].body).at("content").get<std::string>().find(
                R"("validation_plan":{"schema_version":1,"recipe":"project_checks_v1","source_base_oid":)"),
            std::string::npos);
}

TEST_F(RemoteValidationTest, OnlyTheSandboxBackendSelectsTheRemotePath) {
  struct Case {
    std::optional<std::string> value;
    bool remote;
  };
  // The value is trimmed and compared without regard to case, but must match as a whole: "
  // E2B-Sandbox " selects the sandbox, while "e2b" and "e2b-sandbox-x" do not.
  for (const Case& c : {Case{" E2B-Sandbox ", true}, Case{"e2b-sandbox", true}, Case{"\te2b-SANDBOX\n", true},
                        Case{"e2b", false}, Case{"e2b-sandbox-x", false}, Case{"local", false}, Case{"", false},
                        Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // A new fake for each case starts the request count at zero. It has its own port, so the
    // redirect has to be pointed at it again.
    FakeAgentSessions fake({"127.0.0.1", "api.cloud.test"});
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.cloud().port());
    fake.cloud().agent_session(kSid, kRun, {report_events(passing_report())});
    ScopedEnv backend("VORLITH_VALIDATOR_BACKEND", c.value);
    // The result has two layers: an empty optional means the remote path was not chosen, and a
    // filled one holds the run's success or error.
    auto got = remote_validation_if_selected(repo_, host_plan(), TwoFlagStop(cancelled_, lease_lost_));
    EXPECT_EQ(got.has_value(), c.remote);
    if (got) {
      EXPECT_TRUE(*got) << got->error();
    }
    EXPECT_EQ(fake.cloud().request_count(), c.remote ? 4u : 0u);
  }
}

TEST_F(RemoteValidationTest, ReportsThatDoNotFitTheFormatOrThePlanAreRefused) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string error;
  };
  // Each edit breaks one thing, and the prefix of the error shows which stage refused it. The
  // first five fail while the JSON is read; for example 4294967296 is above the i32 maximum of
  // 2147483647. The last two read well but fail against the plan, as when the swap gives lint,
  // unit where the plan has unit, lint.
  const std::vector<Case> cases{
      {"missing ended_at_ms", [](json& r) { r.erase("ended_at_ms"); },
       "invalid E2B validation report JSON: missing field `ended_at_ms`"},
      {"an extra passed", [](json& r) { r["passed"] = true; },
       "invalid E2B validation report JSON: unknown field `passed`, expected one of `schema_version`, `plan_sha256`, "
       "`overall_status`, `started_at_ms`, `ended_at_ms`, `results`"},
      {"exit code past 32 bits", [](json& r) { r["results"][0]["exit_code"] = 4294967296; },
       "invalid E2B validation report JSON: invalid value: integer `4294967296`, expected i32"},
      {"status object with true", [](json& r) { r["results"][0]["status"] = {{"passed", true}}; },
       "invalid E2B validation report JSON: invalid type: boolean `true`, expected unit variant"},
      {"negative start", [](json& r) { r["started_at_ms"] = -1; },
       "invalid E2B validation report JSON: invalid value: integer `-1`, expected u64"},
      {"another plan's digest", [](json& r) { r["plan_sha256"] = std::string(64, 'b'); },
       "E2B validation report failed plan verification: validation report references a different plan"},
      {"results out of order", [](json& r) { std::swap(r["results"][0], r["results"][1]); },
       "E2B validation report failed plan verification: validation report results must match plan order and check "
       "ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentSessions fake({"127.0.0.1", "api.cloud.test"});
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.cloud().port());
    // Rebuilt for every case so that edits do not add up.
    json report = passing_report();
    c.edit(report);
    fake.cloud().agent_session(kSid, kRun, {report_events({{"report", report}})});
    auto got = validate();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

// Calls the reader without a plan, so only the shape of the report is judged: the array form below
// passes with one result although the plan has two checks.
TEST_F(RemoteValidationTest, TheReportReaderTakesEitherFormAndOptionalExitCodes) {
  json report = passing_report();
  // An absent exit code and an explicit null must both read as no value, so one result is given
  // each form.
  report["results"][1].erase("exit_code");
  report["results"][1]["status"] = {{"timed_out", nullptr}};
  report["results"][0]["exit_code"] = nullptr;
  report["results"][0]["status"] = {{"infrastructure_error", nullptr}};
  report["overall_status"] = "infrastructure_error";
  auto got = read_sandbox_validation_report(report);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->results[0].exit_code, std::nullopt);
  EXPECT_EQ(got->results[0].status, sup::ValidationCheckStatus::InfrastructureError);
  EXPECT_EQ(got->results[1].exit_code, std::nullopt);
  EXPECT_EQ(got->results[1].status, sup::ValidationCheckStatus::TimedOut);
  EXPECT_EQ(got->started_at_ms, 1000);

  // Fields are taken by position, in the order of the object form: 5 is the start, 6 the end, and
  // the inner list runs from check id to the final true, which is stderr_truncated.
  const json as_array = json::parse(R"([1,")" + plan_digest() +
                                    R"(",{"passed":null},5,6,[["unit","passed",0,1,"o",false,"e",true]]])");
  auto positional = read_sandbox_validation_report(as_array);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->overall_status, sup::ValidationOutcome::Passed);
  EXPECT_EQ(positional->ended_at_ms, 6);
  EXPECT_EQ(positional->results.at(0).stderr_tail, "e");
  EXPECT_TRUE(positional->results.at(0).stderr_truncated);

  // The inner list lacks its last boolean, leaving 7 elements where 8 are needed.
  auto short_result = read_sandbox_validation_report(json::parse(
      R"([1,"x","passed",5,6,[["unit","passed",0,1,"o",false,"e"]]])"));
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error(), "invalid length 7, expected struct ValidationCheckResult with 8 elements");
  // 9223372036854775808 is 2^63, one more than an i64 can hold, so it is refused rather than
  // wrapped to a negative time.
  auto past_i64 = read_sandbox_validation_report(json::parse(
      R"({"schema_version":1,"plan_sha256":"x","overall_status":"passed","started_at_ms":1,)"
      R"("ended_at_ms":9223372036854775808,"results":[]})"));
  ASSERT_FALSE(past_i64);
  EXPECT_EQ(past_i64.error(), "invalid value: integer `9223372036854775808`, expected i64");
}

TEST_F(RemoteValidationTest, ASessionWithoutAReportFails) {
  fake_.cloud().agent_session(
      kSid, kRun,
      {events_reply(R"([{"type":"assistant.delta","payload":{"text":"no report"}}])"), events_reply("[" + message_event("done", kRun) + "]")});
  auto got = validate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "E2B sandbox did not return a validation.report event");
  // The session is revoked even though the run produced nothing usable.
  EXPECT_EQ(fake_.count("POST", kRevoke), 1u);
}

TEST_F(RemoteValidationTest, EitherLeaseFlagStopsTheRunAtItsNextPoll) {
  for (int flag = 0; flag < 2; ++flag) {
    SCOPED_TRACE(flag == 0 ? "cancelled" : "lease lost");
    FakeAgentSessions fake({"127.0.0.1", "api.cloud.test"});
    vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.cloud().port());
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto lease_lost = std::make_shared<std::atomic<bool>>(false);
    auto set = flag == 0 ? cancelled : lease_lost;
    fake.cloud().agent_session(kSid, kRun, {});
    // Raises the flag while the first poll is being answered, so the stop arrives in the middle of
    // a run. The reply itself is an ordinary success with no events, which leaves the flag as the
    // reason for ending. The handler copies the shared pointer and so keeps the flag alive.
    fake.cloud().route("GET", kEvents, [set](Exchange& e) {
      set->store(true);
      e.respond(200, "application/json", events_reply("[]", "1"));
    });
    auto got = validate(TwoFlagStop(cancelled, lease_lost));
    ASSERT_FALSE(got);
    // A lost lease gives the same text as a cancellation, so callers cannot tell the two apart by
    // the error.
    EXPECT_EQ(got.error(), "cancelled");
    // One poll means the flag was noticed before a second was sent; the run is then cancelled and
    // the session revoked, once each.
    EXPECT_EQ(fake.count("GET", kEvents), 1u);
    EXPECT_EQ(fake.count("POST", kCancel), 1u);
    EXPECT_EQ(fake.count("POST", kRevoke), 1u);
  }
}

TEST_F(RemoteValidationTest, AnExceptionOnTheSessionThreadIsReportedAsItsPanic) {
  // An exception that leaves a std::thread's function ends the process, so it has to be caught on
  // that thread and turned into an error result. The hook runs before any request, hence the count
  // of zero below.
  test_seams::set_session_thread_hook([] { throw std::runtime_error("boom"); });
  auto got = validate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "E2B remote validation thread panicked");
  EXPECT_EQ(fake_.cloud().request_count(), 0u);
}

TEST_F(RemoteValidationTest, APlanThatDoesNotConvertIsNotSent) {
  auto plan = host_plan();
  // The byte 0xFF never occurs in valid UTF-8, so the plan cannot be written as JSON text.
  plan.checks[0].args = {std::string("\xFF")};
  // Called directly because validate() always uses the unmodified host_plan(). Encoding fails
  // before a session is opened, so the fake sees no request.
  auto got = run_remote_validation(repo_, plan, TwoFlagStop(cancelled_, lease_lost_));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "serialize validation plan for E2B: text is not valid UTF-8") << got.error();
  EXPECT_EQ(fake_.cloud().request_count(), 0u);
}

}  // namespace
