// vorlith-tests: one thread
// The memory, persona and session recall tools against a real session
// database: texts of refused arguments, clamped limits, the outcomes of
// remember under the auto-approve policy, and the executor's rows for them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "agent_db_support.hpp"
#include "memory_test_support.hpp"
#include "vorlith_agent/tools/builtin/memory.hpp"
#include "vorlith_agent/tools/builtin/session.hpp"
#include "vorlith_agent/tools/dispatch.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/types/memory_policies.hpp"

namespace {

namespace builtin = vorlith_agent::tools::builtin;
namespace memory = builtin::memory;
namespace persona = builtin::persona;
namespace session = builtin::session;
using nlohmann::json;
using vorlith_providers::ToolCall;
using vorlith_agent::tools::ToolResult;
using vorlith_core::types::AgentSkill;
using vorlith_core::types::MemoryPolicies;

// Hands hand-built tool calls straight to the memory, persona and session functions, checks the
// JSON or error text that comes back, and then reads the tables behind it. The fixture seeds one
// workspace and one session whose id equals the one in the turn context, so rows written by
// remember can be traced to it. Memory policies live outside the fixture and are therefore reset
// around every test. A derived fixture adds searchable sessions, and the last test goes by tool
// name through the executor, without the fixture's database.
ToolCall call(json input) { return ToolCall{"c1", "tool", std::move(input)}; }

// The base constructor has already opened a fresh database when SetUp runs, so each test starts
// with empty memory tables and counts only its own rows.
class MemoryTools : public vorlith_agent::testing::SessionDbFixture {
 protected:
  void SetUp() override {
    vorlith_core::memory_policy::set_policies(MemoryPolicies::defaults());
    // The session id goes in as a blob literal built from turn_, so it equals the raw bytes that
    // the tools store and look up. The workspace name 'ws' must match the one in turn_ as well.
    exec("INSERT INTO workspaces (id, name, absolute_path, created_at, last_seen_at) VALUES ('ws', 'w', '/w', 1, 1);"
         "INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) VALUES "
         "(x'" + vorlith_core::hex_lower(turn_.session_id) + "', 'ws', 'rozozozez', 'anthropic', 'm', 'active', 1, 'd');");
  }
  // AutoApprovalFollowsThePolicy installs policies of its own. Without this reset they would still
  // hold for whatever runs next in the process.
  void TearDown() override { vorlith_core::memory_policy::set_policies(MemoryPolicies::defaults()); }

  // Returns the tool's JSON answer. A refused call fails the test and yields a null value, because
  // the error text is not JSON and parsing it would throw. The preset decides the namespace when
  // the input names none.
  json remember(json input, AgentSkill preset = AgentSkill::devops) {
    auto result = memory::remember(call(std::move(input)), preset, turn_, db);
    EXPECT_FALSE(result.is_error) << result.content;
    return result.is_error ? json() : json::parse(result.content);
  }
  // Entries numbered from `first`, each about `topic`.
  void entries(int count, std::string_view topic, int first = 0) {
    // The recursion yields its first row unconditionally and stops at first + count - 1: 60
    // entries from 0 are notes 0 to 59. Count must therefore be at least 1. The number also
    // becomes created_at, which lets a test recognise an entry by its time. The topic is spliced
    // in as it is and must hold no single quote.
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(first + count - 1) +
         ") INSERT INTO memory_entries (id, namespace, kind, content, importance, created_at, updated_at, device_id) "
         "SELECT randomblob(16), 'persona:full', 'fact', '" + std::string(topic) +
         " note ' || i, 0.5, i, i, 'd' FROM n;");
  }

  // Session and turn ids differ so that a mix-up of the two source columns shows in the row
  // comparison. The bytes not listed are zero.
  builtin::ToolTurnContext turn_{"ws", {7, 7, 7}, {8, 8, 8}};
};

// The empty arguments would be refused too if they were looked at, so getting the database text
// shows which check comes first.
TEST_F(MemoryTools, WithoutADatabaseEveryToolSaysSoBeforeReadingArguments) {
  const std::optional<vorlith_persistence::session_db::SessionDb> none;
  const ToolCall empty = call(json::object());
  EXPECT_EQ(memory::recall(empty, none), ToolResult::error("c1", std::string(memory::kNoDatabaseText)));
  EXPECT_EQ(memory::remember(empty, AgentSkill::full, std::nullopt, none),
            ToolResult::error("c1", std::string(memory::kNoDatabaseText)));
  // The four session tools share one signature, which lets their addresses sit in a single list.
  for (auto tool : {&session::execute_search, &session::execute_tool_call_search, &session::execute_recent,
                    &session::execute_recall}) {
    EXPECT_EQ(tool(empty, none), ToolResult::error("c1", std::string(session::kNoDatabaseText)));
  }
  // The two texts must differ, or the comparisons above could not tell a memory answer from a
  // session answer.
  EXPECT_NE(memory::kNoDatabaseText, session::kNoDatabaseText);
}

TEST_F(MemoryTools, RememberQueuesThenMergesUnderThePresetPersona) {
  // The padding around the content is deliberate: the preview comes back trimmed, and the unpadded
  // repeat below merges with this candidate. No namespace is given, so persona:devops comes from
  // the preset.
  const json first = remember({{"content", "  Deploys go through Argo  "}, {"kind", "fact"}});
  EXPECT_EQ(first["status"], "queued");
  EXPECT_EQ(first["namespace"], "persona:devops");
  EXPECT_EQ(first["kind"], "fact");
  EXPECT_EQ(first["content_preview"], "Deploys go through Argo");
  EXPECT_TRUE(first["entry_id"].is_null());
  EXPECT_EQ(first["message"], "Queued for review. Open Settings → Memory → Pending to approve.");
  // The call gave neither importance nor confidence, so 0.5 and 0.6 are the values filled in by
  // remember. The blob ids are turned into lowercase hex to compare with the text form the tool
  // reports.
  EXPECT_EQ(rows("SELECT lower(hex(id)), workspace_id, importance, confidence, source_kind, "
                 "lower(hex(source_session_id)), lower(hex(source_turn_id)) FROM memory_candidates"),
            std::vector<std::string>{first["candidate_id"].get<std::string>() + "|ws|0.5|0.6|agent_remember|" +
                                     vorlith_core::hex_lower(turn_.session_id) + "|" +
                                     vorlith_core::hex_lower(turn_.turn_id)});

  // The second sighting raises the count to 2 and keeps the candidate id, so no second row stands
  // for the same fact. Under the default policies two sightings are still not enough for approval.
  const json again = remember({{"content", "Deploys go through Argo"}, {"kind", "fact"}});
  EXPECT_EQ(again["status"], "merged");
  EXPECT_EQ(again["approval_count"], 2);
  EXPECT_EQ(again["candidate_id"], first["candidate_id"]);
  EXPECT_EQ(again["message"], "Similar candidate seen 2 times. Awaiting approval.");
}

TEST_F(MemoryTools, AutoApprovalFollowsThePolicy) {
  // This policy and the one further down differ in a single number, 0.5 against 0.7. The first
  // lets a new memory through at once, the second leaves it queued. The confidence remember
  // stores, 0.6 in the test above, lies between them.
  vorlith_core::memory_policy::set_policies(MemoryPolicies{{true, 1, 0.5}, {true}, {false, 0.6}});
  const json approved = remember({{"content", "CI runs on Fridays"}, {"kind", "event"}}, AgentSkill::full);
  EXPECT_EQ(approved["status"], "auto_approved");
  // An entry id is 16 bytes, hence 32 hex digits. It is null for as long as the memory is merely
  // queued.
  EXPECT_TRUE(std::regex_match(approved["entry_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(approved["message"], "Auto-approved per policy.");
  // Approval has to write the entry within the same call, and the id reported must be that of the
  // stored row.
  EXPECT_EQ(rows("SELECT lower(hex(id)), namespace, content FROM memory_entries"),
            std::vector<std::string>{approved["entry_id"].get<std::string>() + "|persona:full|CI runs on Fridays"});

  vorlith_core::memory_policy::set_policies(MemoryPolicies{{true, 1, 0.7}, {true}, {false, 0.6}});
  // New content keeps this call from merging with the approved one, so the outcome depends on the
  // changed policy alone.
  const json queued = remember({{"content", "Releases are tagged"}, {"kind", "fact"}});
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_TRUE(queued["entry_id"].is_null());
}

TEST_F(MemoryTools, ImportanceIsClampedOrDefaulted) {
  // Numbers outside 0 to 1 move to the nearer end: 7 is stored as 1.0 and -2 as 0.0. A number
  // inside is kept. A value that is no number, such as "high", does not fail the call but gets the
  // default 0.5.
  const std::pair<json, std::string> cases[] = {{7, "1.0"}, {-2, "0.0"}, {0.25, "0.25"}, {"high", "0.5"}};
  int n = 0;
  for (const auto& [importance, stored] : cases) {
    // Each case needs its own content, since equal content would merge into the earlier candidate
    // and the row could not be told apart by its text.
    const std::string content = "importance case " + std::to_string(n++);
    remember({{"content", content}, {"kind", "fact"}, {"importance", importance}});
    EXPECT_EQ(rows("SELECT importance FROM memory_candidates WHERE content = '" + content + "'"),
              std::vector<std::string>{stored})
        << importance.dump();
  }
}

TEST_F(MemoryTools, ArgumentsAreRefusedWithTheirOwnTexts) {
  struct Case {
    // Selects the tool under test: recall when true, remember when false.
    bool recall;
    json input;
    // The full text expected, or just its beginning when it ends in ": ", because what follows
    // then comes from the failed search itself.
    std::string error;
  };
  // Several rows pin down which rule speaks first. Three blanks count as a missing query, not a
  // short one, while " ab " is trimmed to two characters and is too short. A number is treated as
  // missing. "persona:a:b" splits at the first colon, leaving the slug "a:b". In "Per:A" both
  // halves are wrong and the prefix is the one reported.
  const Case cases[] = {
      {false, {{"kind", "fact"}}, "remember requires a non-empty 'content' argument"},
      {false, {{"content", "x"}}, "remember requires a 'kind' argument (one of: preference, fact, decision, pattern, "
                                  "postmortem, event)"},
      {false, {{"content", "x"}, {"kind", "Fact"}},
       R"(remember 'kind' must be one of: preference, fact, decision, pattern, postmortem, event (got "Fact"))"},
      {false, {{"content", "x"}, {"kind", "fact"}, {"namespace", ""}}, "namespace must not be empty"},
      {false, {{"content", "x"}, {"kind", "fact"}, {"namespace", "Persona:x"}},
       R"(namespace prefix "Persona" must be all lowercase letters)"},
      {true, {{"query", " ab "}}, "recall query must be at least 3 characters (FTS5 trigram tokenizer requirement)"},
      {true, {{"query", "   "}}, "recall requires a non-empty 'query' argument"},
      {true, {{"query", 12}}, "recall requires a non-empty 'query' argument"},
      {true, {{"query", "abc"}, {"namespace", "persona"}},
       R"(namespace "persona" must look like 'prefix:slug' (e.g. 'persona:alice', 'workspace:foo'))"},
      {true, {{"query", "abc"}, {"namespace", "persona:a:b"}}, R"(namespace slug "a:b" must use [a-z0-9_-] only)"},
      {true, {{"query", "abc"}, {"namespace", "Per:A"}}, R"(namespace prefix "Per" must be all lowercase letters)"},
      {true, {{"query", "abc"}, {"namespace", "p:X\"y"}}, R"(namespace slug "X\"y" must use [a-z0-9_-] only)"},
      {true, {{"query", "\"unbalanced"}}, "recall failed: "},
  };
  for (const auto& c : cases) {
    const ToolCall tool_call = call(c.input);
    const ToolResult result =
        c.recall ? memory::recall(tool_call, db) : memory::remember(tool_call, AgentSkill::full, turn_, db);
    EXPECT_TRUE(result.is_error) << c.input.dump();
    if (c.error.ends_with(": ")) EXPECT_TRUE(result.content.starts_with(c.error)) << result.content;
    else EXPECT_EQ(result.content, c.error) << c.input.dump();
  }
  // Digits, underscores and hyphens are allowed in the slug, and nullopt means that the namespace
  // is accepted.
  EXPECT_EQ(memory::validate_namespace("workspace:foo_bar-9"), std::nullopt);
  // No refused call may leave a candidate behind, whichever argument it failed on.
  EXPECT_EQ(rows("SELECT count(*) FROM memory_candidates"), std::vector<std::string>{"0"});
}

TEST_F(MemoryTools, RecallClampsItsLimitAndDescribesEachHit) {
  // Sixty entries are more than the largest limit of 50, so a count of 50 below is the cap at work
  // and not a lack of rows.
  entries(60, "kubernetes");
  // Whole numbers from 0 up are clamped to 1 to 50: 0 gives 1 and 500 gives 50. A negative number,
  // a fraction or a string is not clamped but replaced by the default of 10, so -3 gives 10 and
  // not 1.
  const std::pair<json, std::size_t> cases[] = {{0, 1}, {500, 50}, {-3, 10}, {2.5, 10}, {"7", 10}, {7, 7}};
  for (const auto& [limit, expected] : cases) {
    auto result = memory::recall(call({{"query", "kubernetes"}, {"limit", limit}}), db);
    ASSERT_FALSE(result.is_error) << result.content;
    const json body = json::parse(result.content);
    EXPECT_EQ(body["count"], expected) << limit.dump();
    EXPECT_EQ(body["hits"].size(), expected) << limit.dump();
  }
  // The inner quotes belong to the query and make it an FTS5 phrase, while the outer spaces are
  // trimmed. With notes 0 to 59, "note 42" fits exactly one entry.
  auto result = memory::recall(call({{"query", "  \"note 42\" "}, {"namespace", "persona:full"}}), db);
  ASSERT_FALSE(result.is_error) << result.content;
  const json body = json::parse(result.content);
  EXPECT_EQ(body["query"], "\"note 42\"");
  EXPECT_EQ(body["namespace"], "persona:full");
  ASSERT_EQ(body["count"], 1);
  const json& hit = body["hits"][0];
  EXPECT_EQ(hit["content"], "kubernetes note 42");
  // The seeding helper stores the entry's number as its creation time, so 42 confirms that the hit
  // is the right row.
  EXPECT_EQ(hit["created_at"], 42);
  EXPECT_EQ(hit["importance"], 0.5);
  EXPECT_EQ(hit["kind"], "fact");
  EXPECT_EQ(hit["pinned"], false);
  EXPECT_NE(hit["snippet"].get<std::string>().find("<<"), std::string::npos);
  // Pins the number of fields in a hit, so adding or dropping one fails here even if no other line
  // reads it.
  EXPECT_EQ(hit.size(), 9u);
  // Three two-byte characters make a searchable query.
  EXPECT_FALSE(memory::recall(call({{"query", "ééé"}}), db).is_error);
}

TEST_F(MemoryTools, PersonaToolsShowAndRequestPersonas) {
  // "active" reports that no id was passed, not that the persona shown is the current one: a blank
  // id below falls back to the devops preset and still says false.
  const json active = json::parse(persona::inspect(call(json::object()), AgentSkill::orchestrate).content);
  EXPECT_EQ(active["active"], true);
  EXPECT_EQ(active["persona"]["id"], "orchestrate");
  EXPECT_EQ(active["persona"]["memory_namespace"], "persona:orchestrate");
  EXPECT_EQ(active["persona"].size(), 8u);
  const json blank = json::parse(persona::inspect(call({{"id", ""}}), AgentSkill::devops).content);
  EXPECT_EQ(blank["active"], false);
  EXPECT_EQ(blank["persona"]["id"], "devops");
  const json named = json::parse(persona::inspect(call({{"id", "full"}}), AgentSkill::devops).content);
  EXPECT_EQ(named["active"], false);
  EXPECT_EQ(named["persona"]["id"], "full");

  // The result is a request in JSON text and not a change made here: the function receives neither
  // preset nor context. The comparison is exact, so the key names, their order and the compact
  // form are all fixed. The id is trimmed first.
  EXPECT_EQ(persona::switch_persona(call({{"id", " devops "}})),
            (ToolResult{"c1", R"({"__action":"switch_persona","persona_id":"devops"})", false}));
  // An unknown id is echoed in the error. Only the beginning is compared, leaving the reason after
  // it free to change.
  const ToolResult unknown = persona::switch_persona(call({{"id", "nope"}}));
  EXPECT_TRUE(unknown.is_error);
  EXPECT_TRUE(unknown.content.starts_with("switch_persona(nope) failed: ")) << unknown.content;
  const ToolResult inspect_unknown = persona::inspect(call({{"id", "nope"}}), AgentSkill::full);
  EXPECT_TRUE(inspect_unknown.is_error);
  EXPECT_TRUE(inspect_unknown.content.starts_with("inspect_persona(nope) failed: ")) << inspect_unknown.content;
  // A blank id is a missing argument here, whereas inspect falls back to the preset for an empty
  // one.
  EXPECT_EQ(persona::switch_persona(call({{"id", "  "}})),
            ToolResult::error("c1", "switch_persona requires a non-empty 'id' argument"));
}

// Inherits the seeded turn_ session, which has no messages until a test adds them and so does not
// turn up in searches by accident.
class SessionRecall : public MemoryTools {
 protected:
  // `count` sessions of workspace ws, each with one user message about
  // `topic`; session i has id (0x10 + i) and starts at i.
  void sessions(int count, std::string_view topic) {
    // The ids end in four random bytes, so tests find these sessions by topic and not by id. The
    // message insert covers every session except turn_'s, including those of an earlier call, so
    // call this once per test.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO sessions (id, workspace_id, agent_type, provider, model, status, started_at, device_id) "
         "SELECT zeroblob(12) || randomblob(4), 'ws', 'rozozozez', 'anthropic', 'm', 'active', i, 'd' FROM n;"
         "INSERT INTO messages (id, session_id, seq, role, content_json, created_at) SELECT randomblob(16), id, 1, "
         "'user', json_object('text', '" + std::string(topic) + " question'), 1 FROM sessions WHERE started_at > 0 "
         "AND id <> x'" + vorlith_core::hex_lower(turn_.session_id) + "';");
  }
};

TEST_F(SessionRecall, LimitsAreClampedToEachToolsRange) {
  // 120 matching sessions exceed the search cap of 100, so the cap and not the data sets the
  // count.
  sessions(120, "terraform");
  // Takes any tool with the shared signature. A failed call gives null, which equals no expected
  // number, so the comparison fails as well.
  auto count_of = [&](auto tool, json input) {
    auto result = tool(call(std::move(input)), db);
    EXPECT_FALSE(result.is_error) << result.content;
    return result.is_error ? json() : json::parse(result.content)["count"];
  };
  EXPECT_EQ(count_of(&session::execute_search, {{"query", "terraform"}, {"limit", 0}}), 1);
  EXPECT_EQ(count_of(&session::execute_search, {{"query", "terraform"}, {"limit", 1000}}), 100);
  // As in recall, a negative number or a string means the default, here 20, while 0 is raised to
  // 1.
  EXPECT_EQ(count_of(&session::execute_search, {{"query", "terraform"}, {"limit", -3}}), 20);
  EXPECT_EQ(count_of(&session::execute_search, {{"query", "terraform"}, {"limit", "5"}}), 20);
  EXPECT_EQ(count_of(&session::execute_recent, {{"limit", 1000}}), 50);
  EXPECT_EQ(count_of(&session::execute_recent, json::object()), 10);

  const std::string many = vorlith_core::hex_lower(turn_.session_id);
  // Adds 600 messages, seq 1 to 600, to the turn's own session. That is more than the cap of 500
  // that session_recall applies.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO messages (id, session_id, seq, role, content_json, created_at) SELECT randomblob(16), x'" + many +
       "', i, 'user', json_object('text', 'm' || i), i FROM n;");
  EXPECT_EQ(count_of(&session::execute_recall, {{"session_id", many}, {"limit", 501}}), 500);
  EXPECT_EQ(count_of(&session::execute_recall, {{"session_id", many}}), 200);
  EXPECT_EQ(count_of(&session::execute_recall, {{"session_id", many}, {"limit", 0}}), 1);
  // A start that is a fraction or negative is ignored, not rounded. If 2.5 were cut to 2, the
  // range 2 to 3 would hold two messages. The count of 3 shows that reading began at seq 1.
  EXPECT_EQ(count_of(&session::execute_recall, {{"session_id", many}, {"start_seq", 2.5}, {"end_seq", 3}}), 3);
  EXPECT_EQ(count_of(&session::execute_recall, {{"session_id", many}, {"start_seq", -1}, {"end_seq", 3}}), 3);
}

TEST_F(SessionRecall, ResultsCarryTheirFieldsAndFailuresTheToolsName) {
  sessions(3, "helm chart");
  const ToolResult found = session::execute_search(call({{"query", "  helm chart "}, {"workspace_id", "ws"}}), db);
  ASSERT_FALSE(found.is_error) << found.content;
  const json body = json::parse(found.content);
  EXPECT_EQ(body["query"], "helm chart");
  EXPECT_EQ(body["count"], 3);
  EXPECT_EQ(body["hits"][0]["role"], "user");
  EXPECT_EQ(body["hits"][0]["seq"], 1);
  EXPECT_EQ(body["hits"][0]["workspace_id"], "ws");

  const std::string sid = vorlith_core::hex_lower(turn_.session_id);
  // The compaction covers seq 1 to 2 of three messages. Its insert names no columns, so the values
  // depend on the column order of the table.
  exec("INSERT INTO messages (id, session_id, seq, role, content_json, created_at) VALUES "
       "(randomblob(16), x'" + sid + "', 1, 'user', '{\"text\":\"a\"}', 1),"
       "(randomblob(16), x'" + sid + "', 2, 'assistant', '{\"text\":\"b\"}', 2),"
       "(randomblob(16), x'" + sid + "', 3, 'user', '{\"text\":\"c\"}', 3);"
       "INSERT INTO compactions VALUES (randomblob(16), x'" + sid + "', 1, 2, 'the summary', 10, 2, 'm', 'p', 5);");
  const ToolResult recalled = session::execute_recall(call({{"session_id", " " + sid + " "}}), db);
  ASSERT_FALSE(recalled.is_error) << recalled.content;
  const json messages = json::parse(recalled.content);
  EXPECT_EQ(messages["session_id"], sid);
  // The summary stands in for messages 1 and 2 and comes first, followed by message 3, which it
  // does not cover. Three stored messages thus come back as two.
  ASSERT_EQ(messages["count"], 2);
  EXPECT_EQ(messages["messages"][0]["is_compaction_summary"], true);
  EXPECT_NE(messages["messages"][0]["content_json"].get<std::string>().find("the summary"), std::string::npos);
  EXPECT_EQ(messages["messages"][1]["seq"], 3);
  EXPECT_EQ(messages["messages"][1]["is_compaction_summary"], false);

  struct Case {
    ToolResult (*tool)(const ToolCall&, const session::Db&);
    json input;
    std::string error;
  };
  // Each text starts with the tool's own name, which shows that a shared check is told who called
  // it. Lengths count after trimming, so "  ab  " has two characters.
  const Case cases[] = {
      {&session::execute_search, {{"query", "  ab  "}},
       "session_search query must be at least 3 characters (FTS5 trigram tokenizer requirement)"},
      {&session::execute_search, json::object(), "session_search requires a non-empty 'query' argument"},
      {&session::execute_tool_call_search, {{"query", "x"}},
       "tool_call_search query must be at least 3 characters (FTS5 trigram tokenizer requirement)"},
      {&session::execute_tool_call_search, {{"query", 5}}, "tool_call_search requires a non-empty 'query' argument"},
      {&session::execute_recall, {{"session_id", " "}}, "session_recall requires a 'session_id' argument (32-char hex)"},
      {&session::execute_recall, {{"session_id", std::string(31, 'a')}},
       "session_recall failed: schema: session id must be 32 hex chars, got 31 chars"},
      {&session::execute_search, {{"query", "\"helm"}}, "session_search failed: "},
      {&session::execute_tool_call_search, {{"query", "\"helm"}}, "tool_call_search failed: "},
  };
  for (const auto& c : cases) {
    const ToolResult result = c.tool(call(c.input), db);
    EXPECT_TRUE(result.is_error) << c.input.dump();
    // The unterminated quote gets past the length check and fails in the search, so the text after
    // the prefix is not fixed here.
    if (c.error.ends_with(": ")) EXPECT_TRUE(result.content.starts_with(c.error)) << result.content;
    else EXPECT_EQ(result.content, c.error);
  }
  // Three two-byte characters pass the length rule.
  EXPECT_FALSE(session::execute_search(call({{"query", "ééé"}}), db).is_error);
}

TEST(MemoryToolRows, TheExecutorDispatchesTheEightNames) {
  // The executor is handed no database, unlike the direct calls above, so this set-up comes before
  // the first tool runs.
  vorlith_agent::testing::process_agent_db();
  for (std::string_view name : {"recall", "remember", "inspect_persona", "switch_persona", "session_search",
                                "tool_call_search", "session_recent", "session_recall"}) {
    EXPECT_NE(vorlith_agent::tools::find_handler(name), nullptr) << name;
  }
  vorlith_agent::tools::ToolContext context;
  // The skill in the context takes the place of the preset argument: with empty input,
  // inspect_persona has to show orchestrate.
  context.skill = AgentSkill::orchestrate;
  const ToolResult shown = vorlith_agent::tools::execute_tool(ToolCall{"c9", "inspect_persona", json::object()}, context);
  EXPECT_EQ(json::parse(shown.content)["persona"]["id"], "orchestrate");
  const ToolResult recent = vorlith_agent::tools::execute_tool(ToolCall{"c9", "session_recent", json::object()}, context);
  EXPECT_FALSE(recent.is_error) << recent.content;
  // Checks the shape alone, since this test does not control which sessions the database holds.
  EXPECT_TRUE(json::parse(recent.content).contains("sessions"));
}

}  // namespace
