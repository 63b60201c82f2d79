// vorlith-tests: one thread
// The envelope's exact text, the plan and check readers' answers, and the
// reply text of an agent's message payload.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/envelope.hpp"

namespace {

using namespace vorlith_cloud_sandbox::e2b_burst;
using nlohmann::json;

TEST(CloudForkEnvelopeTest, AnEnvelopeWithNothingOptionalWritesEveryKey) {
  CloudForkEnvelope envelope;
  envelope.prompt = "p";
  auto text = to_json(envelope);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"kind":"vorlith.cloud_fork.v1","fork_id":null,"approach_name":null,"prompt":"p",)"
            R"("base_archive_tgz_b64":null,"base_bundle_b64":null,"base_patch":null,"files":[],"validation_plan":null})");
}

TEST(CloudForkEnvelopeTest, EveryMemberIsWrittenInItsOrder) {
  CloudForkEnvelope envelope;
  envelope.fork_id = "fork-1";
  envelope.approach_name = "Approche «rapide»";
  envelope.prompt = "fix \"it\"\n✓";
  envelope.base_archive_tgz_b64 = "H4sI";
  envelope.base_patch = "diff --git a/x b/x\n";
  envelope.files = {{"bin/run.sh", "IyEvYmluL3No", true}, {"notes.md", "", false}};
  envelope.validation_plan = SandboxValidationPlan{
      1, "project_checks_v1", "abc123", {{"build", "make", {}, 0}, {"test", "ctest", {"-j", "4"}, 600000}}};
  auto text = to_json(envelope);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\"kind\":\"vorlith.cloud_fork.v1\",\"fork_id\":\"fork-1\",\"approach_name\":\"Approche «rapide»\","
            "\"prompt\":\"fix \\\"it\\\"\\n✓\",\"base_archive_tgz_b64\":\"H4sI\",\"base_bundle_b64\":null,"
            "\"base_patch\":\"diff --git a/x b/x\\n\",\"files\":[{\"path\":\"bin/run.sh\",\"content_b64\":\"IyEvYmluL3No\","
            "\"executable\":true},{\"path\":\"notes.md\",\"content_b64\":\"\",\"executable\":false}],"
            "\"validation_plan\":{\"schema_version\":1,\"recipe\":\"project_checks_v1\",\"source_base_oid\":\"abc123\","
            "\"checks\":[{\"id\":\"build\",\"program\":\"make\",\"args\":[],\"timeout_ms\":0},"
            "{\"id\":\"test\",\"program\":\"ctest\",\"args\":[\"-j\",\"4\"],\"timeout_ms\":600000}]}}");
  // Any JSON reader takes it back.
  auto parsed = json::parse(*text);
  EXPECT_EQ(parsed["prompt"], "fix \"it\"\n✓");
  auto plan = read_sandbox_validation_plan(parsed["validation_plan"]);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->checks.at(1).args, (std::vector<std::string>{"-j", "4"}));
}

TEST(CloudForkEnvelopeTest, APlanWithoutChecksWritesAnEmptyList) {
  CloudForkEnvelope envelope;
  envelope.validation_plan = SandboxValidationPlan{2, "project_checks_v1", "0000", {}};
  auto text = to_json(envelope);
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->ends_with(
      R"("validation_plan":{"schema_version":2,"recipe":"project_checks_v1","source_base_oid":"0000","checks":[]}})"))
      << *text;
}

TEST(CloudForkEnvelopeTest, TextThatIsNotUtf8IsAnErrorNotBrokenJson) {
  CloudForkEnvelope envelope;
  envelope.prompt = "p";
  envelope.base_patch = std::string("\xff\xfe");
  EXPECT_FALSE(to_json(envelope));
}

json check_object(json extra = json::object()) {
  json check = {{"id", "build"}, {"program", "make"}, {"args", {"-k"}}, {"timeout_ms", 1000}};
  check.update(extra);
  return check;
}

TEST(SandboxValidationReaderTest, ChecksAreReadAsObjectsOrArraysOfFour) {
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"object", json::array({check_object()}), ""},
      {"extra key", json::array({check_object({{"shell", true}})}),
       "unknown field `shell`, expected one of `id`, `program`, `args`, `timeout_ms`"},
      {"four elements", json::parse(R"([["build","make",[],5]])"), ""},
      {"five elements", json::parse(R"([["build","make",[],5,true]])"),
       "invalid length 5, expected fewer elements in array"},
      {"three elements", json::parse(R"([["build","make",[]]])"),
       "invalid length 3, expected struct SandboxValidationCheck with 4 elements"},
      {"missing args", json::parse(R"([{"id":"a","program":"b","timeout_ms":1}])"), "missing field `args`"},
      {"missing id first", json::parse(R"([{"timeout_ms":1}])"), "missing field `id`"},
      {"timeout zero", json::array({check_object({{"timeout_ms", 0}})}), ""},
      {"timeout largest", json::parse(R"([{"id":"a","program":"b","args":[],"timeout_ms":18446744073709551615}])"), ""},
      {"timeout negative", json::array({check_object({{"timeout_ms", -1}})}),
       "invalid value: integer `-1`, expected u64"},
      {"timeout fraction", json::array({check_object({{"timeout_ms", 1.5}})}),
       "invalid type: floating point `1.5`, expected u64"},
      {"string element", json::array({"x"}), "invalid type: string \"x\", expected struct SandboxValidationCheck"},
      {"args not strings", json::array({check_object({{"args", {1}}})}), "invalid type: integer `1`, expected a string"},
      {"not a list", json::object(), "invalid type: map, expected a sequence"},
      {"empty list", json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checks = read_sandbox_validation_checks(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(checks) << checks.error();
    } else {
      ASSERT_FALSE(checks);
      EXPECT_EQ(checks.error(), c.error);
    }
  }
  auto read = read_sandbox_validation_checks(json::parse(R"([["build","make",["-k","x"],5]])"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at(0).id, "build");
  EXPECT_EQ(read->at(0).program, "make");
  EXPECT_EQ(read->at(0).args, (std::vector<std::string>{"-k", "x"}));
  EXPECT_EQ(read->at(0).timeout_ms, 5u);
}

TEST(SandboxValidationReaderTest, PlansFollowTheSameRules) {
  const json good = {{"schema_version", 1}, {"recipe", "project_checks_v1"}, {"source_base_oid", "abc"},
                     {"checks", json::array({check_object()})}};
  struct Case {
    const char* name;
    json value;
    std::string error;
  };
  json extra = good;
  extra["note"] = "x";
  json no_checks = good;
  no_checks.erase("checks");
  json big_version = good;
  big_version["schema_version"] = 4294967296ULL;
  json bad_check = good;
  bad_check["checks"] = json::array({"x"});
  const Case cases[] = {
      {"object", good, ""},
      {"array of four", json::parse(R"([1,"project_checks_v1","abc",[]])"), ""},
      {"extra key", extra,
       "unknown field `note`, expected one of `schema_version`, `recipe`, `source_base_oid`, `checks`"},
      {"missing checks", no_checks, "missing field `checks`"},
      {"version past u32", big_version, "invalid value: integer `4294967296`, expected u32"},
      {"bad check", bad_check, "invalid type: string \"x\", expected struct SandboxValidationCheck"},
      {"three elements", json::parse(R"([1,"r","abc"])"),
       "invalid length 3, expected struct SandboxValidationPlan with 4 elements"},
      {"string", json("x"), "invalid type: string \"x\", expected struct SandboxValidationPlan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = read_sandbox_validation_plan(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << plan.error();
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
    }
  }
}

TEST(CloudResponseTextTest, TheFirstUsableFormWins) {
  struct Case {
    const char* name;
    json payload;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"content string", json::parse(R"({"content":"done"})"), "done"},
      {"empty content beats response text", json::parse(R"({"content":"","response":{"text":"other"}})"), ""},
      {"two text parts", json::parse(R"({"response":{"content":[{"type":"text","text":"a"},{"type":"tool"},)"
                                     R"("x",{"type":"text","text":""},{"type":"text","text":"b"}]}})"),
       "a\nb"},
      {"content not a string", json::parse(R"({"content":5,"response":{"content":[{"type":"text","text":"a"}]}})"),
       "a"},
      {"only other types", json::parse(R"({"response":{"content":[{"type":"image","text":"no"}],"text":"fallback"}})"),
       "fallback"},
      {"only empty texts", json::parse(R"({"response":{"content":[{"type":"text","text":""}],"text":"fallback"}})"),
       "fallback"},
      {"empty response text", json::parse(R"({"response":{"text":""}})"), ""},
      {"text not a string", json::parse(R"({"response":{"text":7}})"), std::nullopt},
      {"nothing", json::parse(R"({"other":1})"), std::nullopt},
      {"response not an object", json::parse(R"({"response":"x"})"), std::nullopt},
      {"array payload", json::parse(R"([1,2])"), std::nullopt},
      {"null payload", json(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cloud_response_text(c.payload), c.text);
  }
}

}  // namespace
