// vorlith-tests: one thread
// The closed contract of feedback results: each check and its message,
// without a database.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorlith_persistence/session_db/feedback.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using nlohmann::json;

// Passes hand-built JSON values to encode_feedback_result and compares the error text word for
// word. The builders give values that pass, and with() changes one field of such a value, so that
// the expected message can be traced to that field. A table covers the operations one after
// another, pairing values that pass with values just past a limit. A second test pins the exact
// text produced for a summary, including the order of its keys.
const std::string kHex = "0123456789abcdef0123456789abcdef";

// The inner lists are pairs that begin with a string, which is why nlohmann builds an object here
// and not an array. The metrics argument goes in unchecked, so a case can plant a malformed list
// in an otherwise valid summary.
json summary(json metrics) {
  return {{"compaction_count", 2}, {"compaction_avg_score", 0.5}, {"memory_recall_count", 0},
          {"memory_recall_avg_score", 0.0}, {"auto_metrics", std::move(metrics)}};
}
// Holds all nine keys, with null for the ones that may be absent in meaning. The payload is a
// string containing JSON, not a nested object, so the cases can also put text in it that parses
// but has the wrong shape.
json recent_row() {
  return {{"id", kHex}, {"target_kind", "auto_metric"}, {"target_id", nullptr}, {"session_id", nullptr},
          {"score", nullptr}, {"comment", nullptr}, {"metric_payload_json", R"({"kind":"fork_count_24h","value":3})"},
          {"created_at", 5}, {"device_id", "dev"}};
}
// The row is taken by value, so the caller's object is unchanged. A key that exists is overwritten
// and one that doesn't is added, which is how the "extra" case gets a key too many.
json with(json row, const std::string& key, json value) {
  row[key] = std::move(value);
  return row;
}

TEST(FeedbackContract, EachCheckAndItsMessage) {
  struct Case {
    const char* operation;
    json value;
    std::string message;  // empty: passes
  };
  json long_series = json::array();
  // Makes 513 points, [0,0.5] to [512,0.5]. Dropping the last one below leaves 512, so the two
  // series sit on either side of the limit.
  for (int i = 0; i < 513; ++i) long_series.push_back(json::array({i, 0.5}));
  json full_series = long_series;
  full_series.erase(full_series.end() - 1);
  // Each entry is a valid pair by itself, so the count is what the expected message must name.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(json::array({"fork_count_24h", 1}));
  // Lists are spelled json::array because plain braces around a string and a value, nested once
  // more, would become an object. The count 1.0 is refused although it equals a whole number:
  // nlohmann keeps it as a float, and the type matters. In the compaction row, from_seq 4 lies
  // past to_seq 3.
  const Case cases[] = {
      {"submit", nullptr, ""},
      {"submit", json::object(), "Feedback submit result is invalid"},
      {"summary", summary(json::array({json::array({"fork_count_24h", 3})})), ""},
      {"summary", json::array(), "Feedback result object is invalid"},
      {"summary", with(summary(json::array()), "extra", 1), "Feedback result shape is outside the closed contract"},
      {"summary", with(summary(json::array()), "compaction_count", 1.0), "Feedback summary values are invalid"},
      {"summary", with(summary(json::array()), "compaction_avg_score", 1.5), "Feedback summary values are invalid"},
      {"summary", summary(seventeen), "Feedback summary metrics exceed the item limit"},
      {"summary", summary(json::array({json::array({"fork_count_24h"})})), "Feedback summary metric is invalid"},
      {"summary", summary(json::array({json::array({"made_up", 1})})),
       "Feedback summary metric is outside the closed contract"},
      {"summary", summary(json::array({json::array({"fork_count_24h", -2})})),
       "Feedback summary metric is outside the closed contract"},
      {"auto_metric_series", full_series, ""},
      {"auto_metric_series", long_series, "Trust-signal series exceeds the item limit"},
      {"auto_metric_series", json::array({json::array({1})}), "Trust-signal point is invalid"},
      {"auto_metric_series", json::array({json::array({1.5, 0.5})}), "Trust-signal point is outside the closed contract"},
      {"list_recent", json::array({recent_row()}), ""},
      {"list_recent", json::array({with(recent_row(), "score", 2)}), "Recent feedback row is outside the closed contract"},
      {"list_recent", json::array({with(recent_row(), "device_id", " ")}),
       "Recent feedback row is outside the closed contract"},
      {"list_recent", json::array({with(recent_row(), "metric_payload_json", nullptr)}),
       "Auto-metric feedback row has no payload"},
      {"list_recent", json::array({with(recent_row(), "metric_payload_json", "[1]")}),
       "Auto-metric feedback payload is invalid"},
      {"list_recent", json::array({with(recent_row(), "metric_payload_json", R"({"kind":"fork_count_24h"})")}),
       "Auto-metric feedback payload is outside the closed contract"},
      {"list_recent",
       json::array({with(recent_row(), "metric_payload_json", R"({"kind":"fork_count_24h","value":1,"x":1})")}),
       "Auto-metric feedback payload is outside the closed contract"},
      {"list_recent_compactions",
       json::array({{{"id", kHex}, {"session_id", kHex}, {"from_seq", 4}, {"to_seq", 3}, {"summary_text", "s"},
                     {"tokens_summarized", 1}, {"tokens_summary", 1}, {"summarizer_model", "m"},
                     {"summarizer_provider", "p"}, {"created_at", 1}}}),
       "Feedback compaction row is outside the closed contract"},
      {"elsewhere", nullptr, "Unknown feedback result operation"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_feedback_result(c.operation, c.value);
    // The streamed text is evaluated only when the expectation fails, so error() isn't called on a
    // result that holds a value.
    if (c.message.empty()) EXPECT_TRUE(encoded) << c.operation << " " << c.value.dump() << ": " << encoded.error();
    else EXPECT_EQ(encoded ? std::string("passed") : encoded.error(), c.message) << c.operation << " " << c.value.dump();
  }
}

TEST(FeedbackContract, ObjectsAreWrittenInTheirDeclaredOrder) {
  auto encoded = encode_feedback_result("summary", summary(json::array({json::array({"fork_count_24h", 3})})));
  ASSERT_TRUE(encoded) << encoded.error();
  // The default nlohmann object sorts its keys, which would put auto_metrics first. The expected
  // text has it last, so the order can't come from dumping the input as it is. The score must also
  // stay 0.0 and not shrink to 0.
  EXPECT_EQ(*encoded, R"({"compaction_count":2,"compaction_avg_score":0.5,"memory_recall_count":0,)"
                      R"("memory_recall_avg_score":0.0,"auto_metrics":[["fork_count_24h",3]]})");
}

}  // namespace
