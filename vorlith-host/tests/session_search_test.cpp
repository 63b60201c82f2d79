// The session search methods through the built host, on a seeded session
// database: their value rules, the closed contract of their rows, and the
// family's limit of two workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = vorlith_persistence::session_db;
using nlohmann::json;
using host_methods_test::kContract;
using host_methods_test::method_error;
using host_methods_test::SessionDbHost;

json invalid(std::string_view operation) {
  return method_error("invalid_params", "Session search parameters are invalid", false, operation);
}
json failed(std::string_view operation) {
  return method_error("session_search_error", "Session search failed", true, operation);
}

std::string session_hex(int n) { return fmt::format("{:032x}", n); }

// A handshaken host and the test's own handle on its database. Sessions
// 1 to 12 of workspace "w" started at their number; session 1 holds the
// messages and tool calls.
class SessionSearch : public SessionDbHost {
 public:
  void SetUp() override {
    SessionDbHost::SetUp();
    if (HasFatalFailure()) return;
    std::string sql = "INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('w','W','/w',1,1);";
    for (int i = 1; i <= 12; ++i)
      sql += fmt::format(
          "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) "
          "VALUES(x'{}','w','vorlithagent','anthropic','m','active',{},'d');",
          session_hex(i), i);
    sql += "INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at) VALUES(x'" + session_hex(99) + "',x'" +
           session_hex(1) + "',1,1,1);";
    exec(sql);
    for (int seq = 1; seq <= 22; ++seq)
      message(seq, seq % 2 ? "user" : "assistant", fmt::format(R"({{"text":"quick fox number {}"}})", seq));
  }

  void message(int seq, const std::string& role, const std::string& content_json) {
    exec(fmt::format("INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,created_at) "
                     "VALUES(randomblob(16),x'{}',x'{}',{},'{}','{}',{})",
                     session_hex(1), session_hex(99), seq, role, content_json, 1000 + seq));
  }
};

TEST_F(SessionSearch, ValueRules) {
  struct Case {
    const char* method;
    json params;
    json error;  // null: accepted
  };
  const std::string messages = "session_search_messages";
  const std::string tools = "session_search_tool_calls";
  const Case cases[] = {
      {messages.c_str(), {{"query", std::string(4096, 'q')}}, nullptr},
      {messages.c_str(), {{"query", std::string(4097, 'q')}}, invalid("search_messages")},
      {messages.c_str(), {{"query", "quick\tfox\nnumber\r"}}, nullptr},
      {messages.c_str(), {{"query", "quick\x0b"}}, invalid("search_messages")},
      {messages.c_str(), {{"query", std::string("quick\0", 6)}}, invalid("search_messages")},
      {messages.c_str(), {{"query", "quick\xC2\x85"}}, invalid("search_messages")},
      {messages.c_str(), {{"query", "quick"}, {"workspaceFilter", std::string(513, 'w')}}, invalid("search_messages")},
      {messages.c_str(), {{"query", "quick"}, {"limit", 0}}, invalid("search_messages")},
      {messages.c_str(), {{"query", "quick"}, {"limit", 101}}, invalid("search_messages")},
      {messages.c_str(), {{"query", "quick"}, {"limit", 100}}, nullptr},
      {messages.c_str(), json::object(), kContract},
      {messages.c_str(), {{"query", 5}}, kContract},
      {messages.c_str(), {{"query", "q"}, {"extra", 1}}, kContract},
      {tools.c_str(), {{"query", "quick"}, {"toolFilter", ""}}, invalid("search_tool_calls")},
      {tools.c_str(), {{"query", "quick"}, {"toolFilter", "read\tfile"}}, invalid("search_tool_calls")},
      {tools.c_str(), {{"query", "quick"}, {"toolFilter", nullptr}}, nullptr},
      {tools.c_str(), json::array({"quick", "read_file", 5}), nullptr},
      {"session_list_recent", {{"limit", 50}}, nullptr},
      {"session_list_recent", {{"limit", 51}}, invalid("list_recent")},
      {"session_list_recent", {{"limit", 0}}, invalid("list_recent")},
      {"session_list_recent", json(nullptr), kContract},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    if (c.error.is_null()) EXPECT_EQ(r["ok"], true) << c.method << " " << c.params.dump() << " -> " << r.dump();
    else EXPECT_EQ(r["error"], c.error) << c.method << " " << c.params.dump();
  }
}

TEST_F(SessionSearch, RowsAndTheirDefaultLimits) {
  auto recent = ok("session_list_recent", json::object());
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[0]["session_id"], session_hex(12));
  EXPECT_EQ(recent[9]["session_id"], session_hex(3));
  const json all = ok("session_list_recent", {{"limit", 12}});
  ASSERT_EQ(all.size(), 12u);
  const json& oldest_listed = all[11];
  EXPECT_EQ(oldest_listed, (json{{"session_id", session_hex(1)}, {"workspace_id", "w"}, {"agent_type", "vorlithagent"},
                                 {"provider", "anthropic"}, {"model", "m"}, {"status", "active"}, {"started_at", 1},
                                 {"ended_at", nullptr}, {"first_user_message_json", R"({"text":"quick fox number 1"})"},
                                 {"last_assistant_message_json", R"({"text":"quick fox number 22"})"}}));

  auto hits = ok("session_search_messages", {{"query", "quick fox"}});
  ASSERT_EQ(hits.size(), 20u);
  EXPECT_EQ(hits[0].size(), 6u) << hits[0].dump();
  EXPECT_EQ(hits[0]["session_id"], session_hex(1));
  EXPECT_EQ(hits[0]["workspace_id"], "w");
  EXPECT_NE(hits[0]["snippet"].get<std::string>().find("<<"), std::string::npos);
  EXPECT_EQ(ok("session_search_messages", {{"query", "quick"}, {"workspaceFilter", "other"}}), json::array());
  EXPECT_EQ(ok("session_search_messages", {{"query", "nothing like it"}}), json::array());
}

TEST_F(SessionSearch, SnippetsAreCleanedAndLongTextsCut) {
  exec("DELETE FROM messages");
  message(0, "user", R"({"text":"zebra\u0001one\u001btwo\tthree\nfour\u0085five"})");
  auto hits = ok("session_search_messages", {{"query", "zebra"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["seq"], 0);
  EXPECT_EQ(hits[0]["snippet"], "<<zebra>>onetwo\tthree\nfourfive");

  std::string long_result;
  while (long_result.size() < 10'000) long_result += "\xC3\xA9";
  exec(fmt::format("INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,created_at) VALUES "
                   "(x'{}',x'{}',x'{}',1,'assistant','{{}}',1);"
                   "INSERT INTO tool_calls(id,message_id,tool_call_id,tool_name,args_json,status,result_inline,"
                   "started_at) VALUES (randomblob(16),x'{}','call-1','read_file','{{\"path\":\"/walrus\"}}','ok',"
                   "NULL,5),(randomblob(16),x'{}','call-2','shell','{{\"cmd\":\"walrus\"}}','ok','{}',6)",
                   session_hex(77), session_hex(1), session_hex(99), session_hex(77), session_hex(77), long_result));
  auto calls = ok("session_search_tool_calls", {{"query", "walrus"}});
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.size(), 7u) << c.dump();
    EXPECT_EQ(c["session_id"], session_hex(1));
    if (c["tool_call_id"] == "call-1") {
      EXPECT_EQ(c["result_inline"], nullptr);
    } else {
      const std::string cut = c["result_inline"];
      EXPECT_EQ(cut.size(), 4096u);
      EXPECT_EQ(cut, long_result.substr(0, 4096));
    }
  }
  EXPECT_EQ(ok("session_search_tool_calls", {{"query", "walrus"}, {"toolFilter", "shell"}}).size(), 1u);
}

TEST_F(SessionSearch, ARowOutsideTheContractFailsTheWholeRequest) {
  exec("UPDATE sessions SET agent_type='' WHERE id=x'" + session_hex(5) + "'");
  EXPECT_EQ(error("session_list_recent", json::object()), failed("list_recent"));
  EXPECT_TRUE(host.p.wait_for_stderr("Bounded SessionDB search failed for list_recent"));
  exec("UPDATE sessions SET agent_type='x', started_at=-1 WHERE id=x'" + session_hex(5) + "'");
  EXPECT_EQ(error("session_list_recent", {{"limit", 12}}), failed("list_recent"));
  // Only the rows returned are held to the contract.
  EXPECT_EQ(ok("session_list_recent", {{"limit", 11}}).size(), 11u);
  exec("UPDATE sessions SET started_at=5 WHERE id=x'" + session_hex(5) + "'");
  EXPECT_EQ(ok("session_list_recent", json::object()).size(), 10u);

  message(-1, "user", R"({"text":"negative walrus"})");
  EXPECT_EQ(error("session_search_messages", {{"query", "walrus"}}), failed("search_messages"));
  // A malformed full-text expression is the store's failure, not the front end's.
  EXPECT_EQ(error("session_search_messages", {{"query", "\"unbalanced"}}), failed("search_messages"));
  EXPECT_EQ(host.p.stderr_text().find("unbalanced"), std::string::npos);
}

TEST_F(SessionSearch, ABlankQueryAnswersAtOnceWhileTwoSearchesRun) {
  auto& p = host.p;
  std::vector<std::string> held = {p.send_request("test_session_search_hold"),
                                   p.send_request("test_session_search_hold")};
  ASSERT_EQ(call("test_latch_entered", {{"count", 2}})["result"], (json{{"entered", true}}));
  EXPECT_EQ(ok("session_search_messages", {{"query", "   "}}), json::array());
  EXPECT_EQ(ok("session_search_tool_calls", {{"query", "\xE3\x80\x80"}}), json::array());
  for (const auto* method : {"session_list_recent", "session_search_messages", "session_search_tool_calls"}) {
    const json params = std::string_view(method) == "session_list_recent" ? json::object() : json{{"query", "quick"}};
    const std::string operation = std::string_view(method) == "session_list_recent" ? "list_recent"
                                  : std::string_view(method) == "session_search_messages" ? "search_messages"
                                                                                           : "search_tool_calls";
    EXPECT_EQ(error(method, params),
              method_error("session_search_busy", "Too many session searches are in progress", true, operation));
  }
  ASSERT_EQ(call("test_latch_release", json::object())["ok"], true);
  for (const auto& id : held) ASSERT_TRUE(p.response_for(id));
  EXPECT_EQ(ok("session_search_messages", {{"query", "quick"}, {"limit", 1}}).size(), 1u);
}

TEST_F(SessionSearch, AReplacedDatabaseFileIsNotWhatTheSharedHandleReads) {
  const std::string path = host.profile.root + "/sessions.db";
  {
    auto locked = db->lock_connection();
    ASSERT_TRUE(store::execute_batch(locked.db(), "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  fs::copy_file(path, path + ".copy");
  fs::rename(path + ".copy", path);
  EXPECT_EQ(ok("session_list_recent", json::object()).size(), 10u);
}

TEST(SessionSearchGate, WithoutAWorkspaceAuthorityOrADatabase) {
  testkit::HostProcess presumed(testkit::host_options({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}}));
  EXPECT_EQ(presumed.call("session_search_messages", json("nonsense"))["error"],
            method_error("session_search_unavailable", "Session search authority is unavailable", false,
                         "search_messages"));
  testkit::TestProfile profile;
  fs::create_directories(profile.root + "/sessions.db");
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  EXPECT_EQ(p.call("session_list_recent", json("nonsense"))["error"],
            method_error("session_search_unavailable", "Session search authority is unavailable", true, "list_recent"));
}

}  // namespace
