// The feedback methods through the built host, on a seeded session
// database: their value rules, their results and the closed contracts those
// are held to, and the family's limits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = vorlith_persistence::session_db;
using nlohmann::json;
using host_methods_test::kContract;
using host_methods_test::method_error;
using host_methods_test::SessionDbHost;

// The error expected when the parameters decode but one of them breaks a value rule. It is not
// retryable. The operation is the family's short name and not the method name, so submit_feedback
// is held to "submit" and list_memory_entries_for_review to "list_memory_entries".
json invalid(std::string_view operation) {
  return method_error("invalid_params", "Feedback parameters are invalid", false, operation);
}
// The error expected when accepted parameters lead to a result that cannot be given: a row outside
// the contract, too many points, too many bytes, or a missed deadline. Unlike the refusal above it
// is retryable.
json failed(std::string_view operation) {
  return method_error("feedback_error", "Feedback operation failed", true, operation);
}

// Both ids are 32 lowercase hex digits, that is 16 bytes. The case matters: the tests paste them
// into x'...' literals and compare them with lower(hex(...)) and with the ids the host returns.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kSession = "fedcba9876543210fedcba9876543210";

// Adds one shortcut to the seeded database fixture. Rows inserted through it do not pass the
// host's own checks, which is how the tests store payloads that only the reading methods will
// judge.
class Feedback : public SessionDbHost {
 public:
  // An auto_metric row with this payload at `created_at`.
  void metric(const std::string& payload, std::int64_t created_at) {
    // The payload is pasted between single quotes, so it must not contain one itself. Its braces
    // do no harm, because it is an argument here and not part of the format string.
    exec(fmt::format("INSERT INTO feedback_events(id,target_kind,metric_payload_json,created_at,device_id) "
                     "VALUES(randomblob(16),'auto_metric','{}',{},'dev')",
                     payload, created_at));
  }
};

// Three outcomes are told apart: parameters that do not decode give the contract error, decoded
// values that break a rule give the family's own refusal, and a null error marks a case that must
// succeed. The row check at the end depends on exactly two submits in the table being accepted, so
// a new accepted submit has to be added there too.
TEST_F(Feedback, ValueRules) {
  struct Case {
    const char* method;
    json params;
    json error;  // null: accepted
  };
  // A null session goes out as an explicit null member. The summary test below leaves the member
  // out instead, and both forms are accepted for a memory recall.
  auto submit = [](json kind, json target, json session, json score) {
    return json{{"targetKind", kind}, {"targetId", target}, {"sessionId", session}, {"score", score}};
  };
  // Several cases sit on either side of a boundary. A score of 2 decodes and is refused by value,
  // while 1.5 is no integer and fails the contract. A limit of 101 is refused by value, while
  // 4294967296 is 2^32 and fails the contract. The largest accepted sinceMs, 9007199254740991, is
  // 2^53 - 1, and one more is refused. A compaction needs a session and a memory recall must not
  // have one.
  const Case cases[] = {
      {"submit_feedback", submit("compaction", kId, kSession, 0), invalid("submit")},
      {"submit_feedback", submit("compaction", kId, kSession, 2), invalid("submit")},
      {"submit_feedback", submit("compaction", kId, nullptr, 1), invalid("submit")},
      {"submit_feedback", submit("memory_recall", kId, kSession, 1), invalid("submit")},
      {"submit_feedback", submit("memory_recall", kId, nullptr, -1), nullptr},
      {"submit_feedback", submit("reflection_insight", kId, nullptr, 1), invalid("submit")},
      {"submit_feedback", submit("compaction", "0123456789ABCDEF0123456789abcdef", kSession, 1), invalid("submit")},
      {"submit_feedback", submit("compaction", kId.substr(1), kSession, 1), invalid("submit")},
      {"submit_feedback", submit("compaction", kId, kSession + "0", 1), invalid("submit")},
      {"submit_feedback", json::array({"compaction", kId, kSession, 1}), nullptr},
      {"submit_feedback", json::array({"compaction", kId, kSession}), kContract},
      {"submit_feedback", {{"targetKind", "compaction"}, {"targetId", kId}, {"sessionId", kSession}, {"score", 1},
                           {"comment", "x"}}, kContract},
      {"submit_feedback", submit("compaction", kId, kSession, 1.5), kContract},
      {"list_feedback_recent", {{"limit", 0}}, invalid("list_recent")},
      {"list_feedback_recent", {{"limit", 101}}, invalid("list_recent")},
      {"list_feedback_recent", {{"limit", 4294967296}}, kContract},
      {"list_feedback_recent", {{"limit", 100}}, nullptr},
      {"list_recent_compactions", {{"limit", 1}}, nullptr},
      {"feedback_summary", {{"sinceMs", -1}}, invalid("summary")},
      {"feedback_summary", {{"sinceMs", 9007199254740992}}, invalid("summary")},
      {"feedback_summary", {{"sinceMs", 9007199254740991}}, nullptr},
      {"auto_metric_series", {{"metricKind", "fork_count_24h"}, {"sinceMs", 0}}, invalid("auto_metric_series")},
      {"auto_metric_series", {{"metricKind", "routing_parity_rate"}, {"sinceMs", 0}}, nullptr},
      {"list_memory_entries_for_review", {{"namespace", " "}, {"limit", 5}}, invalid("list_memory_entries")},
      {"list_memory_entries_for_review", {{"namespace", "n"}, {"limit", 0}}, invalid("list_memory_entries")},
  };
  for (const auto& c : cases) {
    // All cases share these assertions, so the method and its parameters are printed to show which
    // entry failed.
    auto r = call(c.method, c.params);
    if (c.error.is_null()) EXPECT_EQ(r["ok"], true) << c.method << " " << c.params.dump() << " -> " << r.dump();
    else EXPECT_EQ(r["error"], c.error) << c.method << " " << c.params.dump();
  }
  // The accepted submits were stored, with null results.
  EXPECT_EQ(rows("SELECT target_kind, lower(hex(target_id)), lower(hex(session_id)), score FROM feedback_events "
                 "ORDER BY target_kind"),
            (std::vector<std::string>{"compaction|" + kId + "|" + kSession + "|1", "memory_recall|" + kId + "||-1"}));
}

// The rows build up through the test, and each later expectation counts on the ones before it. The
// metrics carry small fixed times so that sinceMs can cut between them.
TEST_F(Feedback, SummaryAndSeries) {
  // With nothing stored the averages are 0.0 and not null, and every field is still present.
  EXPECT_EQ(ok("feedback_summary", {{"sinceMs", 0}}),
            (json{{"compaction_count", 0}, {"compaction_avg_score", 0.0}, {"memory_recall_count", 0},
                  {"memory_recall_avg_score", 0.0}, {"auto_metrics", json::array()}}));
  // Two votes on the same target both count: scores 1 and -1 give a count of 2 and an average of
  // 0.0, which the count tells apart from the empty case.
  ok("submit_feedback", {{"targetKind", "compaction"}, {"targetId", kId}, {"sessionId", kSession}, {"score", 1}});
  ok("submit_feedback", {{"targetKind", "compaction"}, {"targetId", kId}, {"sessionId", kSession}, {"score", -1}});
  ok("submit_feedback", {{"targetKind", "memory_recall"}, {"targetId", kId}, {"score", 1}});
  metric(R"({"kind":"routing_parity_rate","value":0.25})", 100);
  metric(R"({"kind":"routing_parity_rate","value":0.5})", 200);
  metric(R"({"kind":"routing_parity_rate","value":0.75})", 200);
  metric(R"({"kind":"fork_count_24h"})", 150);
  auto summary = ok("feedback_summary", {{"sinceMs", 0}});
  EXPECT_EQ(summary["compaction_count"], 2);
  EXPECT_EQ(summary["compaction_avg_score"], 0.0);
  EXPECT_EQ(summary["memory_recall_count"], 1);
  EXPECT_EQ(summary["memory_recall_avg_score"], 1.0);
  ASSERT_EQ(summary["auto_metrics"].size(), 2u) << summary.dump();
  // Only the kind is checked. The two newest rows share time 200 and have random ids, so the test
  // does not settle whether 0.5 or 0.75 is reported.
  EXPECT_EQ(summary["auto_metrics"][0][0], "routing_parity_rate");
  EXPECT_EQ(summary["auto_metrics"][1], json::array({"fork_count_24h", 0.0}));

  // Starting at 150 drops the point at 100 and keeps both points at 200, so points with equal
  // times are not merged.
  EXPECT_EQ(ok("auto_metric_series", {{"metricKind", "routing_parity_rate"}, {"sinceMs", 150}}).size(), 2u);
  // A series starts with its oldest point, each written as a pair of time and value.
  EXPECT_EQ(ok("auto_metric_series", {{"metricKind", "routing_parity_rate"}, {"sinceMs", 0}})[0],
            json::array({100, 0.25}));

  // A payload without a value counts as 0.0 above, yet fails the rows a
  // reviewer reads; an unknown kind fails the summary.
  EXPECT_EQ(error("list_feedback_recent", {{"limit", 10}}), failed("list_recent"));
  metric(R"({"kind":"made_up","value":1})", 300);
  EXPECT_EQ(error("feedback_summary", {{"sinceMs", 0}}), failed("summary"));
  // The unknown kind was stored at 300, so a summary from 301 no longer reads it and succeeds
  // again.
  EXPECT_EQ(ok("feedback_summary", {{"sinceMs", 301}})["auto_metrics"], json::array());
}

// A series that is too long fails as a whole; it is not cut down to its first or last 512 points.
TEST_F(Feedback, ASeriesOf512PointsPassesAnd513Fail) {
  // The recursive query counts i from 1 to 512 and uses it as the time, giving 512 distinct points
  // in one statement.
  std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<512) "
                    "INSERT INTO feedback_events(id,target_kind,metric_payload_json,created_at,device_id) "
                    "SELECT randomblob(16),'auto_metric','{\"kind\":\"memory_recall_hit_rate\",\"value\":0.5}',i,'d' "
                    "FROM n";
  exec(sql);
  const json params = {{"metricKind", "memory_recall_hit_rate"}, {"sinceMs", 0}};
  EXPECT_EQ(ok("auto_metric_series", params).size(), 512u);
  // The 513th point.
  metric(R"({"kind":"memory_recall_hit_rate","value":0.5})", 1000);
  EXPECT_EQ(error("auto_metric_series", params), failed("auto_metric_series"));
}

// Each of the three listings is first shown to work on a good row. That row is then changed
// directly in the database to a value the table accepts but the result contract does not, and the
// listing must fail instead of returning or skipping it.
TEST_F(Feedback, RowsOutsideTheContractFailTheirList) {
  ok("submit_feedback", {{"targetKind", "memory_recall"}, {"targetId", kId}, {"score", 1}});
  auto recent = ok("list_feedback_recent", {{"limit", 10}});
  ASSERT_EQ(recent.size(), 1u);
  // The exact field count catches a column that is added to the result without being part of the
  // contract.
  EXPECT_EQ(recent[0].size(), 9u);
  EXPECT_EQ(recent[0]["target_id"], kId);
  EXPECT_EQ(recent[0]["session_id"], nullptr);
  EXPECT_EQ(recent[0]["score"], 1);
  EXPECT_EQ(recent[0]["id"].get<std::string>().size(), 32u);
  exec("UPDATE feedback_events SET score = 2");
  EXPECT_EQ(error("list_feedback_recent", {{"limit", 10}}), failed("list_recent"));

  // The statement is formatted twice. The first pass fills in the two ids and turns each {{}} into
  // {}, and the second fills those with from_seq and to_seq.
  const std::string compaction = fmt::format(
      "INSERT INTO compactions(id,session_id,from_seq,to_seq,summary_text,tokens_summarized,tokens_summary,"
      "summarizer_model,summarizer_provider,created_at) VALUES(x'{}',x'{}',{{}},{{}},'sum',10,2,'m','p',5)",
      kId, kSession);
  // This test creates no session row for the compaction to refer to, so foreign keys are switched
  // off first. The format string is built at run time, hence fmt::runtime.
  exec("PRAGMA foreign_keys=OFF;" + fmt::format(fmt::runtime(compaction), 1, 4));
  auto compactions = ok("list_recent_compactions", {{"limit", 5}});
  ASSERT_EQ(compactions.size(), 1u);
  EXPECT_EQ(compactions[0], (json{{"id", kId}, {"session_id", kSession}, {"from_seq", 1}, {"to_seq", 4},
                                  {"summary_text", "sum"}, {"tokens_summarized", 10}, {"tokens_summary", 2},
                                  {"summarizer_model", "m"}, {"summarizer_provider", "p"}, {"created_at", 5}}));
  // The range now ends at 0, before its start at 1.
  exec("UPDATE compactions SET to_seq = 0");
  EXPECT_EQ(error("list_recent_compactions", {{"limit", 5}}), failed("list_recent_compactions"));

  exec("INSERT INTO memory_entries(id,namespace,kind,content,pinned,created_at,updated_at,device_id,schema_version) "
       "VALUES (x'" + kId + "','n','fact','c',1,10,20,'d',1)");
  auto entries = ok("list_memory_entries_for_review", {{"namespace", "n"}, {"limit", 5}});
  ASSERT_EQ(entries.size(), 1u);
  // The column holds the integer 1, and the result must carry a JSON boolean.
  EXPECT_EQ(entries[0]["pinned"], true);
  // The entry was created at 10, so an update time of 5 lies before its creation.
  exec("UPDATE memory_entries SET updated_at = 5");
  EXPECT_EQ(error("list_memory_entries_for_review", {{"namespace", "n"}, {"limit", 5}}),
            failed("list_memory_entries"));
}

TEST_F(Feedback, AResultOfExactlyTheByteLimitPassesAndOneByteMoreFails) {
  // Five entries whose contents take the result to the limit.
  for (int i = 0; i < 5; ++i)
    exec(fmt::format("INSERT INTO memory_entries(id,namespace,kind,content,pinned,created_at,updated_at,device_id,"
                     "schema_version) VALUES (x'{:032x}','n','fact',printf('%.*c', 209000, 'x'),0,1,1,'d',1)",
                     i + 1));
  const json params = {{"namespace", "n"}, {"limit", 100}};
  // The fixed contents alone are 5 * 209,000 = 1,045,000 bytes. The rest of the result is measured
  // and not computed, so the test does not depend on the exact length of the other fields.
  const std::size_t size = ok_asked_again("list_memory_entries_for_review", params).dump().size();
  // The subtraction below is unsigned and would wrap to a huge number if the result were already
  // past the limit.
  ASSERT_LT(size, 1'048'576u);
  const std::size_t grow = 1'048'576 - size;
  // In SQLite printf('%.*c', n, 'y') yields n copies of the character. A plain letter needs no
  // JSON escape, so each one adds exactly one byte to the result.
  exec(fmt::format("UPDATE memory_entries SET content = content || printf('%.*c', {}, 'y') WHERE id = x'{:032x}'",
                   grow, 1));
  EXPECT_EQ(ok_asked_again("list_memory_entries_for_review", params).dump().size(), 1'048'576u);
  exec(fmt::format("UPDATE memory_entries SET content = content || 'z' WHERE id = x'{:032x}'", 1));
  EXPECT_EQ(error("list_memory_entries_for_review", params), failed("list_memory_entries"));
}

TEST_F(Feedback, AThirdRequestIsBusyAndAReplacedDatabaseFailsEveryRequest) {
  auto& p = host.p;
  // These two requests are sent without waiting for their answers and fill both places the family
  // has.
  std::vector<std::string> held = {p.send_request("test_feedback_hold"), p.send_request("test_feedback_hold")};
  // Waits until both are really inside. Without this the summary below could arrive first and find
  // a free place.
  ASSERT_EQ(call("test_latch_entered", {{"count", 2}})["result"], (json{{"entered", true}}));
  EXPECT_EQ(error("feedback_summary", {{"sinceMs", 0}}),
            method_error("feedback_busy", "Too many feedback operations are in progress", true, "summary"));
  ASSERT_EQ(call("test_latch_release", json::object())["ok"], true);
  // Both answers must be in before the next part, or a request there could still be turned away as
  // busy.
  for (const auto& id : held) ASSERT_TRUE(p.response_for(id));

  const std::string path = host.profile.root + "/sessions.db";
  {
    // The checkpoint moves everything from the write-ahead log into the main file, so that copying
    // that one file gives a complete database. The inner scope gives the connection back before
    // the copy.
    auto locked = db->lock_connection();
    ASSERT_TRUE(store::execute_batch(locked.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // The rename puts a file with the same contents but a different identity at the path. The
  // failure below is therefore about which file it is, not about what it holds.
  fs::copy_file(path, path + ".copy");
  fs::rename(path + ".copy", path);
  EXPECT_EQ(error("feedback_summary", {{"sinceMs", 0}}), failed("summary"));
  // The session search reads the file the host opened and still answers.
  EXPECT_EQ(ok("session_list_recent", json::object()), json::array());
}

TEST_F(Feedback, ALongHistoryIsSummarisedAndASlowStatementEndsAtItsDeadline) {
  // Twenty thousand metrics of one kind: the newest is found within the
  // deadline even in a sanitizer build on a busy machine. (The summary's
  // cost per row, which once grew with the history, is the benchmark's to
  // hold.)
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
       "INSERT INTO feedback_events(id,target_kind,metric_payload_json,created_at,device_id) "
       "SELECT randomblob(16),'auto_metric','{\"kind\":\"fork_count_24h\",\"value\":' || i || '}',i,'d' FROM n");
  // The times run with the values, so the newest row, i = 20000, supplies the one reported value.
  EXPECT_EQ(ok_asked_again("feedback_summary", {{"sinceMs", 0}})["auto_metrics"],
            json::array({json::array({"fork_count_24h", 20000.0})}));

  // A submit whose insert runs a statement of a trillion rows.
  exec("CREATE TABLE big(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
       "INSERT INTO big SELECT i FROM n;"
       "CREATE TRIGGER slow BEFORE INSERT ON feedback_events BEGIN SELECT count(*) FROM big a, big b, big c; END;");
  // The trigger joins a table of 10,000 rows with itself three times, 10^12 rows, so no insert can
  // finish within either deadline.
  for (std::uint64_t deadline : {500u, 600'000u}) {
    const auto started = std::chrono::steady_clock::now();
    auto id = host.p.send_request("submit_feedback", {{"targetKind", "memory_recall"}, {"targetId", kId}, {"score", 1}},
                                  deadline);
    auto response = host.p.response_for(id, testkit::kLongWait);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->json["error"], failed("submit"));
    // A long deadline does not buy more time: the expected stop is after 500 ms for the first
    // request and after 2,000 ms for the second. The check is a lower bound with 50 ms of slack,
    // and the upper bound is the wait for the response.
    const auto budget = std::chrono::milliseconds(std::min<std::uint64_t>(deadline, 2000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, budget - std::chrono::milliseconds(50));
  }
  // A stopped insert must leave nothing behind.
  EXPECT_EQ(rows("SELECT count(*) FROM feedback_events WHERE target_kind='memory_recall'"),
            std::vector<std::string>{"0"});
}

// The parameters are a bare string that could not decode, yet the answer is about availability, so
// that is checked before the parameters are. The retryable flag tells the two causes apart: false
// without a profile, true when the profile's database cannot be used.
TEST(FeedbackGate, WithoutAProfileOrADatabase) {
  testkit::HostProcess presumed(testkit::host_options({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}}));
  EXPECT_EQ(presumed.call("submit_feedback", json("nonsense"))["error"],
            method_error("feedback_unavailable", "Feedback authority is unavailable", false, "submit"));
  testkit::TestProfile profile;
  // A directory in the place of the database file keeps it from being opened, while the handshake
  // itself still succeeds.
  fs::create_directories(profile.root + "/sessions.db");
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  EXPECT_EQ(p.call("feedback_summary", json("nonsense"))["error"],
            method_error("feedback_unavailable", "Feedback authority is unavailable", true, "summary"));
}

}  // namespace
