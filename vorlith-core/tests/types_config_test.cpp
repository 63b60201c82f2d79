// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <string>

#include "types_support.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/memory_policy.hpp"

namespace {

using namespace vorlith_core;
using types::AgentApiConfig;
using types::AgentSkill;
using types::MemoryAutoApprovePolicy;
using types::MemorySemanticDedupePolicy;
using types::MemorySyncTurnPolicy;
using types::PersistedConfig;
using types::PersistedWorkspace;
using types_test::fails;
using types_test::fails_differently;
using types_test::ok;
using types_test::text_only_fails;

TEST(TypesPersistedConfig, ReadersAndWrittenForm) {
  const std::string empty = R"({"version":1,"workspaces":[],"activeWorkspaceId":null,"claudeHooksEnabled":false})";
  types_test::check_cases<PersistedConfig>({
      ok("version and empty workspaces", R"({"version":1,"workspaces":[]})", empty),
      ok("every field",
         R"({"version":3,"workspaces":[{"id":"w","name":"W","path":"/w"},["v","V","/v"]],"activeWorkspaceId":"w","claudeHooksEnabled":true})",
         R"({"version":3,"workspaces":[{"id":"w","name":"W","path":"/w"},{"id":"v","name":"V","path":"/v"}],"activeWorkspaceId":"w","claudeHooksEnabled":true})"),
      ok("active workspace null is none", R"({"version":1,"workspaces":[],"activeWorkspaceId":null})", empty),
      fails("hooks switch null", R"({"version":1,"workspaces":[],"claudeHooksEnabled":null})",
            "invalid type: null, expected a boolean"),
      fails("version -1", R"({"version":-1,"workspaces":[]})", "invalid value: integer `-1`, expected u32"),
      fails("version past 32 bits", R"({"version":4294967296,"workspaces":[]})",
            "invalid value: integer `4294967296`, expected u32"),
      fails("version 1.0", R"({"version":1.0,"workspaces":[]})", "invalid type: floating point `1.0`, expected u32"),
      ok("version 0", R"({"version":0,"workspaces":[]})",
         R"({"version":0,"workspaces":[],"activeWorkspaceId":null,"claudeHooksEnabled":false})"),
      ok("version at its top", R"({"version":4294967295,"workspaces":[]})",
         R"({"version":4294967295,"workspaces":[],"activeWorkspaceId":null,"claudeHooksEnabled":false})"),
      fails("version and workspaces missing names version", "{}", "missing field `version`"),
      fails("workspaces missing", R"({"version":1})", "missing field `workspaces`"),
      fails("workspaces null", R"({"version":1,"workspaces":null})", "invalid type: null, expected a sequence"),
      fails("array of two", R"([1,[]])", "invalid length 2, expected struct PersistedConfig with 4 elements"),
      ok("array of three ending in null", R"([1,[],null])", empty),
      fails_differently("array of five", R"([1,[],null,false,0])", "trailing characters",
                        "invalid length 5, expected fewer elements in array"),
      fails("a workspace of two strings", R"({"version":1,"workspaces":[["w","W"]]})",
            "invalid length 2, expected struct PersistedWorkspace with 3 elements"),
      fails("a workspace without path", R"({"version":1,"workspaces":[{"id":"w","name":"W"}]})",
            "missing field `path`"),
      ok("keys in another form name no field",
         R"({"version":1,"workspaces":[],"active_workspace_id":"w","ClaudeHooksEnabled":true})", empty),
      text_only_fails("version twice", R"({"version":1,"workspaces":[],"version":1})", "duplicate field `version`",
                      empty),
      fails("a string", R"("cfg")", R"(invalid type: string "cfg", expected struct PersistedConfig)"),
  });
}

TEST(TypesPersistedWorkspace, ReadersAndWrittenForm) {
  types_test::check_cases<PersistedWorkspace>({
      ok("array of three strings", R"(["w","W","/w"])", R"({"id":"w","name":"W","path":"/w"})"),
      fails("array of two", R"(["w","W"])", "invalid length 2, expected struct PersistedWorkspace with 3 elements"),
      fails_differently("array of four", R"(["w","W","/w","x"])", "trailing characters",
                        "invalid length 4, expected fewer elements in array"),
      fails("name as a number", R"({"id":"w","name":1,"path":"/w"})", "invalid type: integer `1`, expected a string"),
  });
}

TEST(TypesAgentApiConfig, ReadersAndWrittenForm) {
  const std::string defaults =
      R"({"provider":"openai","api_style":"responses","api_key":"k","model":"m","base_url":null,"max_rounds":20,"skill":"full","persona_id":null,"custom_instructions":null,"memory_auto_inject":null,"compaction_enabled":null,"compaction_threshold_pct":null,"routing_path":null})";
  const std::string devops =
      R"({"provider":"openai","api_style":"responses","api_key":"k","model":"m","base_url":null,"max_rounds":20,"skill":"devops","persona_id":null,"custom_instructions":null,"memory_auto_inject":null,"compaction_enabled":null,"compaction_threshold_pct":null,"routing_path":null})";
  const std::string full =
      R"({"provider":"custom","api_style":"completions","api_key":"","model":"m","base_url":"http://127.0.0.1:9","max_rounds":0,"skill":"orchestrate","persona_id":"p","custom_instructions":"be brief","memory_auto_inject":false,"compaction_enabled":true,"compaction_threshold_pct":1000,"routing_path":"r"})";
  const std::string required = R"("provider":"openai","api_key":"k","model":"m")";
  types_test::check_cases<AgentApiConfig>({
      ok("provider, key and model alone", "{" + required + "}", defaults),
      ok("every field, with values left to the consumers", full, full),
      ok("skill as a name", "{" + required + R"(,"skill":"devops"})", devops),
      ok("skill as a one-key map", "{" + required + R"(,"skill":{"devops":null}})", devops),
      fails("skill in another case", "{" + required + R"(,"skill":"Devops"})",
            "unknown variant `Devops`, expected one of `orchestrate`, `devops`, `full`"),
      fails("skill null", "{" + required + R"(,"skill":null})", "invalid type: null, expected string or map"),
      fails("max_rounds null", "{" + required + R"(,"max_rounds":null})", "invalid type: null, expected u32"),
      fails("api_style null", "{" + required + R"(,"api_style":null})", "invalid type: null, expected a string"),
      ok("compaction percentage null is none", "{" + required + R"(,"compaction_threshold_pct":null})", defaults),
      fails("compaction percentage negative", "{" + required + R"(,"compaction_threshold_pct":-1})",
            "invalid value: integer `-1`, expected u32"),
      fails("memory switch as a string", "{" + required + R"(,"memory_auto_inject":"yes"})",
            R"(invalid type: string "yes", expected a boolean)"),
      fails("required keys in order: provider", R"({"model":"m"})", "missing field `provider`"),
      fails("required keys in order: api_key", R"({"provider":"p","model":"m"})", "missing field `api_key`"),
      fails("required keys in order: model", R"({"provider":"p","api_key":"k"})", "missing field `model`"),
      fails("a key in another case names no field", R"({"Provider":"openai","api_key":"k","model":"m"})",
            "missing field `provider`"),
      fails("array of four", R"(["openai","responses","k","m"])",
            "invalid length 4, expected struct AgentApiConfig with 13 elements"),
      ok("array of five ending in null", R"(["openai","responses","k","m",null])", defaults),
      ok("array of thirteen",
         R"(["custom","completions","","m","http://127.0.0.1:9",0,"orchestrate","p","be brief",false,true,1000,"r"])", full),
      fails_differently("array of fourteen",
                        R"(["openai","responses","k","m",null,20,"full",null,null,null,null,null,null,null])",
                        "trailing characters", "invalid length 14, expected fewer elements in array"),
      fails("a string", R"("cfg")", R"(invalid type: string "cfg", expected struct AgentApiConfig)"),
  });
}

struct SkillHolder {
  AgentSkill skill = AgentSkill::full;
  bool operator==(const SkillHolder&) const = default;
  static const auto& record_description() {
    static const auto d =
        record::describe<SkillHolder>("SkillHolder", record::UnknownKeys::Skip, record::field("skill", &SkillHolder::skill));
    return d;
  }
};

TEST(TypesAgentSkill, BothReadersRefuseTheSameDocumentsInTheSameWords) {
  types_test::check_cases<SkillHolder>({
      ok("each name", R"(["orchestrate"])", R"({"skill":"orchestrate"})"),
      ok("map form", R"([{"full":null}])", R"({"skill":"full"})"),
      fails("a number", "[5]", "invalid type: integer `5`, expected string or map"),
      fails("a sequence", "[[]]", "invalid type: sequence, expected string or map"),
      fails("an empty map", "[{}]", "invalid value: map, expected map with a single key"),
      fails("a map with two keys", R"([{"full":null,"devops":null}])", "invalid value: map, expected map with a single key"),
      fails("an unknown name in the map form", R"([{"fuller":null}])",
            "unknown variant `fuller`, expected one of `orchestrate`, `devops`, `full`"),
  });
}

TEST(TypesMemoryAutoApprovePolicy, ReadersAndWrittenForm) {
  const std::string written = R"({"enabled":true,"min_approval_count":2,"min_confidence":0.7})";
  types_test::check_cases<MemoryAutoApprovePolicy>({
      ok("object", written, written),
      ok("array of three", "[true,2,0.7]", written),
      fails("without min_confidence", R"({"enabled":true,"min_approval_count":2})", "missing field `min_confidence`"),
      fails("without enabled and min_confidence", R"({"min_approval_count":2})", "missing field `enabled`"),
      fails("count as 2.0", R"({"enabled":true,"min_approval_count":2.0,"min_confidence":0.7})",
            "invalid type: floating point `2.0`, expected i64"),
      ok("count -1 and out-of-range confidence are left to project memory",
         R"({"enabled":false,"min_approval_count":-1,"min_confidence":2.5})",
         R"({"enabled":false,"min_approval_count":-1,"min_confidence":2.5})"),
      ok("count at the bottom of i64", R"([true,-9223372036854775808,0])",
         R"({"enabled":true,"min_approval_count":-9223372036854775808,"min_confidence":0.0})"),
      fails("count past i64", R"({"enabled":true,"min_approval_count":9223372036854775808,"min_confidence":0.7})",
            "invalid value: integer `9223372036854775808`, expected i64"),
      ok("confidence given as 1", R"({"enabled":true,"min_approval_count":2,"min_confidence":1})",
         R"({"enabled":true,"min_approval_count":2,"min_confidence":1.0})"),
      fails("confidence as a string", R"({"enabled":true,"min_approval_count":2,"min_confidence":"0.7"})",
            R"(invalid type: string "0.7", expected f64)"),
      fails("confidence null", R"({"enabled":true,"min_approval_count":2,"min_confidence":null})",
            "invalid type: null, expected f64"),
      fails("enabled null", R"({"enabled":null,"min_approval_count":2,"min_confidence":0.7})",
            "invalid type: null, expected a boolean"),
      fails("array of two", "[true,2]", "invalid length 2, expected struct MemoryAutoApprovePolicy with 3 elements"),
      fails_differently("array of four", "[true,2,0.7,1]", "trailing characters",
                        "invalid length 4, expected fewer elements in array"),
      ok("an extra key is ignored", R"({"enabled":true,"min_approval_count":2,"min_confidence":0.7,"x":{"y":[]}})",
         written),
      fails("null", "null", "invalid type: null, expected struct MemoryAutoApprovePolicy"),
  });
}

TEST(TypesMemorySemanticDedupePolicy, ReadersAndWrittenForm) {
  const std::string written = R"({"enabled":true,"jaccard_threshold":0.6})";
  types_test::check_cases<MemorySemanticDedupePolicy>({
      ok("object", written, written),
      ok("array of two", "[true,0.6]", written),
      ok("a negative threshold is left to project memory", "[false,-1]",
         R"({"enabled":false,"jaccard_threshold":-1.0})"),
      fails("array of one", "[true]", "invalid length 1, expected struct MemorySemanticDedupePolicy with 2 elements"),
      fails_differently("array of three", "[true,0.6,0]", "trailing characters",
                        "invalid length 3, expected fewer elements in array"),
      fails("missing threshold", R"({"enabled":true})", "missing field `jaccard_threshold`"),
      fails("threshold as a boolean", R"({"enabled":true,"jaccard_threshold":true})",
            "invalid type: boolean `true`, expected f64"),
      ok("an extra key is ignored", R"({"enabled":true,"jaccard_threshold":0.6,"x":null})", written),
      fails("null", "null", "invalid type: null, expected struct MemorySemanticDedupePolicy"),
  });
}

TEST(TypesMemorySyncTurnPolicy, ReadersAndWrittenForm) {
  types_test::check_cases<MemorySyncTurnPolicy>({
      ok("object", R"({"enabled":false})", R"({"enabled":false})"),
      ok("array of one", "[false]", R"({"enabled":false})"),
      fails("empty array", "[]", "invalid length 0, expected struct MemorySyncTurnPolicy with 1 element"),
      fails_differently("array of two", "[false,true]", "trailing characters",
                        "invalid length 2, expected fewer elements in array"),
      fails("empty object", "{}", "missing field `enabled`"),
      fails("enabled as a number", R"({"enabled":0})", "invalid type: integer `0`, expected a boolean"),
      ok("an extra key is ignored", R"({"enabled":true,"extra":[1]})", R"({"enabled":true})"),
      fails("null", "null", "invalid type: null, expected struct MemorySyncTurnPolicy"),
  });
}

}  // namespace
