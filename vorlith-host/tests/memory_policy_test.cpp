// The memory policy methods through the built host: defaults, the two
// kinds of refused params, the profile file and its reload after a
// restart, hand-edited and ill-shaped files; and the agent's hooks, which
// the handshake installs only on a session database it could open.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_methods_support.hpp"
#include "persistence/session_database.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"

namespace {

using nlohmann::json;
using host_methods_test::kContract;
using testkit::HostProcess;
using testkit::TestProfile;

// Ties the host process to this test's own profile directory. Each test that starts a host does
// this before its first policy call, because the policies file lies under that root.
json handshake(HostProcess& p, const TestProfile& profile) {
  return p.call("handshake", testkit::handshake_params(profile.root));
}

// Gathers the three separate getters into one object, keyed like the sections of the policies
// file, so a single comparison also catches a change to a policy the test did not mean to touch.
json policies(HostProcess& p) {
  return json{{"auto_approve", p.call("project_memory_get_auto_approve_policy")["result"]},
              {"sync_turn", p.call("project_memory_get_sync_turn_policy")["result"]},
              {"semantic_dedupe", p.call("project_memory_get_semantic_dedupe_policy")["result"]}};
}

// Expected both when no policies file exists and when the file lacks a section.
const json kDefaults = {{"auto_approve", {{"enabled", false}, {"min_approval_count", 2}, {"min_confidence", 0.7}}},
                        {"sync_turn", {{"enabled", true}}},
                        {"semantic_dedupe", {{"enabled", false}, {"jaccard_threshold", 0.6}}}};

// The answer to params of the right shape whose value is out of range; a wrong shape gets
// kContract instead. The operation is the method name without its project_memory_ prefix.
json invalid_values(const std::string& operation) {
  return json{{"code", "invalid_params"},
              {"message", "Project Memory parameters are invalid"},
              {"retryable", false},
              {"details", {{"operation", operation}}}};
}

TEST(MemoryPolicyMethods, DefaultsWithoutAPoliciesFile) {
  TestProfile profile;
  HostProcess p(testkit::host_options());
  ASSERT_EQ(handshake(p, profile)["ok"], true);
  EXPECT_EQ(policies(p), kDefaults);
  // An unknown field is refused even by a getter that needs no params, while the empty array below
  // counts as no params.
  EXPECT_EQ(p.call("project_memory_get_sync_turn_policy", {{"x", 1}})["error"], kContract);
  EXPECT_EQ(p.call("project_memory_get_sync_turn_policy", json::array())["result"], (json{{"enabled", true}}));
}

TEST(MemoryPolicyMethods, RefusedValuesChangeNothing) {
  TestProfile profile;
  HostProcess p(testkit::host_options());
  ASSERT_EQ(handshake(p, profile)["ok"], true);
  struct Case {
    const char* method;
    json params;
    json error;
  };
  // The cases keep pointers into these two strings, so both must outlive the table.
  const std::string approve = "project_memory_set_auto_approve_policy";
  const std::string dedupe = "project_memory_set_semantic_dedupe_policy";
  // Params use camelCase keys, whereas results and the file use snake_case.
  auto rule = [&](int count, double confidence) {
    return json{{"enabled", true}, {"minApprovalCount", count}, {"minConfidence", confidence}};
  };
  // Counts 0, -5 and 101 have the right type but lie out of range, so they name the operation. A
  // count of 2.5 is no integer, and a missing or extra field breaks the shape, so those get the
  // contract error. The next test sets 100 and 1, the highest values accepted.
  const Case cases[] = {
      {approve.c_str(), rule(0, 0.5), invalid_values("set_auto_approve_policy")},
      {approve.c_str(), rule(-5, 0.5), invalid_values("set_auto_approve_policy")},
      {approve.c_str(), rule(101, 0.5), invalid_values("set_auto_approve_policy")},
      {approve.c_str(), rule(5, 1.5), invalid_values("set_auto_approve_policy")},
      {approve.c_str(), rule(5, -0.1), invalid_values("set_auto_approve_policy")},
      {approve.c_str(), json{{"enabled", true}, {"minApprovalCount", 2.5}, {"minConfidence", 0.5}}, kContract},
      {approve.c_str(), json{{"enabled", true}, {"minApprovalCount", 2}}, kContract},
      {dedupe.c_str(), json{{"enabled", true}, {"jaccardThreshold", 1.01}}, invalid_values("set_semantic_dedupe_policy")},
      {dedupe.c_str(), json{{"enabled", true}, {"jaccardThreshold", 0.5}, {"extra", 1}}, kContract},
      {dedupe.c_str(), json{{"enabled", true}}, kContract},
      {"project_memory_set_sync_turn_policy", json{{"enabled", "no"}}, kContract},
  };
  for (const auto& c : cases) {
    // The parentheses build a std::string first; adding the literal directly to the method's char
    // pointer would not compile.
    SCOPED_TRACE(c.method + (" " + c.params.dump()));
    EXPECT_EQ(p.call(c.method, c.params)["error"], c.error);
  }
  EXPECT_EQ(policies(p), kDefaults);
  // Neither a refused set nor reading the defaults creates the file.
  EXPECT_FALSE(std::filesystem::exists(profile.root + "/memory-policies.json"));
}

TEST(MemoryPolicyMethods, ASetWritesAllThreeAndARestartLoadsThem) {
  TestProfile profile;
  const std::string file = profile.root + "/memory-policies.json";
  // The dedupe section stays at its defaults, yet it must still appear in the file after the other
  // two are set.
  const json changed = {{"auto_approve", {{"enabled", true}, {"min_approval_count", 100}, {"min_confidence", 1.0}}},
                        {"sync_turn", {{"enabled", false}}},
                        {"semantic_dedupe", {{"enabled", false}, {"jaccard_threshold", 0.6}}}};
  {
    HostProcess p(testkit::host_options());
    ASSERT_EQ(handshake(p, profile)["ok"], true);
    // The confidence goes in as the integer 1. JSON comparison treats 1 and 1.0 as equal, so only
    // the file text below shows that it is stored as 1.0.
    auto set = p.call("project_memory_set_auto_approve_policy",
                      {{"enabled", true}, {"minApprovalCount", 100}, {"minConfidence", 1}});
    EXPECT_EQ(set["result"], nullptr) << set;
    // The positional form reads the same.
    EXPECT_EQ(p.call("project_memory_set_sync_turn_policy", json::array({false}))["result"], nullptr);
    // The setters answer null, so this read-back is what shows that both changes took effect.
    EXPECT_EQ(policies(p), changed);
  }
  // Compared byte for byte: sections and keys in alphabetical order, two-space indentation and no
  // newline at the end.
  EXPECT_EQ(testkit::read_file(file),
            "{\n"
            "  \"auto_approve\": {\n"
            "    \"enabled\": true,\n"
            "    \"min_approval_count\": 100,\n"
            "    \"min_confidence\": 1.0\n"
            "  },\n"
            "  \"semantic_dedupe\": {\n"
            "    \"enabled\": false,\n"
            "    \"jaccard_threshold\": 0.6\n"
            "  },\n"
            "  \"sync_turn\": {\n"
            "    \"enabled\": false\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new process holds nothing from the first one, so these values can only come from the file.
  HostProcess again(testkit::host_options());
  ASSERT_EQ(handshake(again, profile)["ok"], true);
  EXPECT_EQ(policies(again), changed);
}

TEST(MemoryPolicyMethods, HandEditedFilesAreClampedOrIgnoredAndLeftAsTheyAre) {
  struct Case {
    const char* name;
    std::string text;
    json loaded;
  };
  // Out-of-range numbers are pulled to the nearest bound, 500 to 100 and 2 to 1.0, while the valid
  // 0.5 and the flags are kept and the unknown note is skipped. A missing section voids the whole
  // file: the second case loads the default count of 2, not its own 5.
  const Case cases[] = {
      {"out of range",
       R"({"auto_approve":{"enabled":true,"min_approval_count":500,"min_confidence":0.5},)"
       R"("sync_turn":{"enabled":false,"note":"kept"},"semantic_dedupe":{"enabled":true,"jaccard_threshold":2}})",
       json{{"auto_approve", {{"enabled", true}, {"min_approval_count", 100}, {"min_confidence", 0.5}}},
            {"sync_turn", {{"enabled", false}}},
            {"semantic_dedupe", {{"enabled", true}, {"jaccard_threshold", 1.0}}}}},
      {"no sync_turn",
       R"({"auto_approve":{"enabled":true,"min_approval_count":5,"min_confidence":0.5},)"
       R"("semantic_dedupe":{"enabled":true,"jaccard_threshold":0.2}})",
       kDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case, with its file written before the handshake so that the host
    // finds it when it loads.
    TestProfile profile;
    const std::string file = profile.root + "/memory-policies.json";
    testkit::write_file(file, c.text);
    HostProcess p(testkit::host_options());
    ASSERT_EQ(handshake(p, profile)["ok"], true);
    EXPECT_EQ(policies(p), c.loaded);
    // Loading never writes the clamped values back: the 500 and the note are still in the file.
    EXPECT_EQ(testkit::read_file(file), c.text);
  }
}

TEST(MemoryPolicyMethods, AnUnusableSessionDatabaseLeavesThePoliciesWorking) {
  TestProfile profile;
  // Two pages' worth of x lack the SQLite header, so the file exists but cannot be opened as a
  // database. The handshake must succeed all the same.
  testkit::write_file(profile.root + "/sessions.db", std::string(8192, 'x'));
  HostProcess p(testkit::host_options());
  ASSERT_EQ(handshake(p, profile)["ok"], true);
  EXPECT_EQ(p.call("project_memory_set_semantic_dedupe_policy", {{"enabled", true}, {"jaccardThreshold", 0.25}})["result"],
            nullptr);
  EXPECT_EQ(p.call("project_memory_get_semantic_dedupe_policy")["result"],
            (json{{"enabled", true}, {"jaccard_threshold", 0.25}}));
}

// In process: the cells are the process's own.
TEST(AgentHooks, InstalledWithTheSessionDatabaseAndNeverWithoutOne) {
  namespace agent = vorlith_agent::agent_globals;
  // The failing open has to come first: the hooks belong to the whole process, and once the usable
  // profile has installed them the null checks would no longer hold.
  TestProfile unusable;
  testkit::write_file(unusable.root + "/sessions.db", std::string(8192, 'x'));
  EXPECT_FALSE(vorlith_host::SessionDatabase::open_for_profile(
      vorlith_persistence::profile::ProfileLayout::primary(unusable.root)));
  EXPECT_FALSE(vorlith_persistence::session_db::process_session_db());
  EXPECT_EQ(agent::session_persist_hook(), nullptr);
  EXPECT_EQ(agent::memory_hook(), nullptr);

  TestProfile usable;
  EXPECT_TRUE(vorlith_host::SessionDatabase::open_for_profile(
      vorlith_persistence::profile::ProfileLayout::primary(usable.root)));
  // The result of the open was not kept, so the handle and hooks checked here live in the
  // process's own state.
  EXPECT_TRUE(vorlith_persistence::session_db::process_session_db());
  EXPECT_NE(agent::session_persist_hook(), nullptr);
  EXPECT_NE(agent::memory_hook(), nullptr);
}

}  // namespace
