// The fifteen Project Memory methods through the built host: the order of
// their refusals, their value rules, candidates, entries and observations
// in a seeded session database, the namespace of granted git workspaces,
// and the family's limits: two workers, a capped deadline, a replaced
// database file, and the shutdown's wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_methods_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = vorlith_persistence::session_db;
using nlohmann::json;
using host_methods_test::kContract;
using host_methods_test::method_error;
using host_methods_test::SessionDbHost;
using testkit::HostProcess;
using testkit::TempDir;

constexpr std::int64_t kDayMs = 86'400'000;

json invalid(std::string_view operation) {
  return method_error("invalid_params", "Project Memory parameters are invalid", false, operation);
}
json failed(std::string_view operation) {
  return method_error("project_memory_error", "Project Memory operation failed", true, operation);
}
json unavailable(std::string_view operation, bool retryable) {
  return method_error("project_memory_unavailable", "Project Memory authority is unavailable", retryable, operation);
}

const std::string kId = "0123456789abcdef0123456789abcdef";

// One valid request of every method, and its operation name.
struct MethodCase {
  const char* method;
  const char* operation;
  json params;
};
const std::vector<MethodCase>& all_methods() {
  static const std::vector<MethodCase> methods = {
      {"project_memory_list_observations", "list_observations", json::object()},
      {"project_memory_observation_source", "observation_source", {{"id", kId}}},
      {"project_memory_delete_observation", "delete_observation", {{"id", kId}}},
      {"project_memory_clear_observations", "clear_observations", {{"namespace", "workspace:w"}}},
      {"project_memory_workspace_namespace", "workspace_namespace", {{"path", "/tmp/x"}}},
      {"project_memory_list_namespaces", "list_namespaces", json::object()},
      {"project_memory_candidate_counts", "candidate_counts", json::object()},
      {"project_memory_list_candidates", "list_candidates", {{"status", "pending"}, {"limit", 10}, {"offset", 0}}},
      {"project_memory_approve_candidate", "approve_candidate", {{"id", kId}}},
      {"project_memory_reject_candidate", "reject_candidate", {{"id", kId}}},
      {"project_memory_fetch_candidate_source", "fetch_candidate_source", {{"id", kId}}},
      {"project_memory_list_entries", "list_entries", {{"namespace", "n"}, {"limit", 5}}},
      {"project_memory_delete_entry", "delete_entry", {{"id", kId}}},
      {"project_memory_update_entry", "update_entry", {{"id", kId}, {"importance", 0}}},
      {"project_memory_create_manual", "create_manual", {{"namespace", "n"}, {"kind", "fact"}, {"content", "c"}}},
  };
  return methods;
}

std::string hex(const store::RowId& id) { return vorlith_core::hex_lower(id); }

// A handshaken host, the test's own handle on its session database for
// seeding and reading rows, and a folder for git repositories.
class ProjectMemory : public SessionDbHost {
 public:

  // A pending candidate filed through the store, last seen at `seen`.
  std::string candidate(const std::string& namespace_, const std::string& content, std::int64_t seen,
                        std::optional<store::RowId> session = std::nullopt) {
    store::MemoryCandidateInput input;
    input.namespace_ = namespace_;
    input.content = content;
    input.kind = "fact";
    input.source_kind = "agent_remember";
    input.dedupe_hash = store::memory_dedupe_hash(content);
    input.confidence = 0.6;
    input.source_session_id = session;
    auto outcome = store::submit_memory_candidate_at(*db, input, seen);
    EXPECT_TRUE(outcome) << outcome.error().display();
    return hex(std::get<store::CandidateSubmitOutcome::Inserted>(outcome->value).id);
  }

  std::string git_repo(const std::string& name, std::optional<std::string> origin) {
    const std::string path = fs::canonical(files.path()).string() + "/" + name;
    fs::create_directories(path);
    EXPECT_EQ(std::system(("git init -q " + path).c_str()), 0);
    if (origin) {
      EXPECT_EQ(std::system(("git -C " + path + " remote add origin '" + *origin + "'").c_str()), 0);
    }
    return path;
  }
  void grant_git(const std::string& path) {
    ok("workspace_register_open", {{"path", path}, {"directory", true}});
    ok("workspace_register_git", {{"path", path}});
  }

  TempDir files;
};

// --------------------------------------------------------------- gates

TEST(ProjectMemoryGate, WithoutAWorkspaceAuthorityEveryMethodIsUnavailableWhateverItsParams) {
  HostProcess p(testkit::host_options({{"VORLITH_TEST_PRESUME_HANDSHAKE", "1"}}));
  for (const auto& m : all_methods()) {
    EXPECT_EQ(p.call(m.method, m.params)["error"], unavailable(m.operation, false)) << m.method;
    EXPECT_EQ(p.call(m.method, json("nonsense"))["error"], unavailable(m.operation, false)) << m.method;
  }
}

TEST(ProjectMemoryGate, WithoutASessionDatabaseOnlyTheWorkspaceNamespaceGoesOn) {
  testkit::TestProfile profile;
  // A folder where the database file belongs: the profile opens without one.
  fs::create_directories(profile.root + "/sessions.db");
  HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  for (const auto& m : all_methods()) {
    if (std::string_view(m.operation) == "workspace_namespace") {
      EXPECT_EQ(p.call(m.method, json("nonsense"))["error"], kContract);
      EXPECT_EQ(p.call(m.method, {{"path", "relative"}})["error"], invalid(m.operation));
      continue;
    }
    EXPECT_EQ(p.call(m.method, m.params)["error"], unavailable(m.operation, true)) << m.method;
    EXPECT_EQ(p.call(m.method, json("nonsense"))["error"], unavailable(m.operation, true)) << m.method;
  }
}

// --------------------------------------------------------------- params

TEST_F(ProjectMemory, ParamsThatDoNotReadAndValuesThatBreakARule) {
  struct Case {
    const char* method;
    json params;
    json error;
  };
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  const std::string short_id = kId.substr(1);
  auto list = [](int limit, int offset) { return json{{"status", "pending"}, {"limit", limit}, {"offset", offset}}; };
  const Case cases[] = {
      {"project_memory_list_namespaces", {{"x", 1}}, kContract},
      {"project_memory_list_namespaces", json(nullptr), kContract},
      {"project_memory_list_entries", {{"namespace", "n"}, {"limit", 5}, {"extra", 1}}, kContract},
      {"project_memory_list_entries", {{"namespace", "n"}, {"limit", -1}}, kContract},
      {"project_memory_list_entries", {{"namespace", "n"}, {"limit", 1.5}}, kContract},
      {"project_memory_list_entries", {{"namespace", "n"}, {"limit", 0}}, invalid("list_entries")},
      {"project_memory_list_entries", {{"namespace", "n"}, {"limit", 101}}, invalid("list_entries")},
      {"project_memory_list_entries", {{"namespace", "   "}, {"limit", 1}}, invalid("list_entries")},
      {"project_memory_list_entries", {{"namespace", std::string(1025, 'n')}, {"limit", 1}}, invalid("list_entries")},
      {"project_memory_list_candidates", list(0, 0), invalid("list_candidates")},
      {"project_memory_list_candidates", list(201, 0), invalid("list_candidates")},
      {"project_memory_list_candidates", list(1, 10001), invalid("list_candidates")},
      {"project_memory_list_candidates", {{"status", "Pending"}, {"limit", 1}, {"offset", 0}},
       invalid("list_candidates")},
      {"project_memory_update_entry", {{"id", kId}}, invalid("update_entry")},
      {"project_memory_update_entry", {{"id", kId}, {"importance", 1.0000001}}, invalid("update_entry")},
      {"project_memory_update_entry", {{"id", kId}, {"importance", -0.5}}, invalid("update_entry")},
      {"project_memory_update_entry", {{"id", kId}, {"importance", "x"}}, kContract},
      {"project_memory_update_entry", {{"id", kId}, {"content", " \n "}}, invalid("update_entry")},
      {"project_memory_create_manual", {{"namespace", "n"}, {"kind", "Fact"}, {"content", "c"}},
       invalid("create_manual")},
      {"project_memory_create_manual",
       {{"namespace", "n"}, {"kind", "fact"}, {"content", std::string(262'145, 'c')}},
       invalid("create_manual")},
      {"project_memory_create_manual", {{"namespace", "n"}, {"kind", "fact"}, {"content", std::string("a\0b", 3)}},
       invalid("create_manual")},
      {"project_memory_approve_candidate", {{"id", upper}}, invalid("approve_candidate")},
      {"project_memory_delete_entry", {{"id", short_id}}, invalid("delete_entry")},
      {"project_memory_reject_candidate", {{"id", kId}, {"reason", std::string(4097, 'r')}},
       invalid("reject_candidate")},
      {"project_memory_clear_observations", json::object(), invalid("clear_observations")},
      {"project_memory_clear_observations", {{"namespace", "memory:x"}}, invalid("clear_observations")},
      {"project_memory_list_observations", {{"namespace", ""}}, invalid("list_observations")},
      {"project_memory_workspace_namespace", {{"path", "/"}}, invalid("workspace_namespace")},
      {"project_memory_workspace_namespace", {{"path", "relative/path"}}, invalid("workspace_namespace")},
      {"project_memory_workspace_namespace", {{"path", "/a\tb"}}, invalid("workspace_namespace")},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.method, c.params), c.error) << c.method << " " << c.params.dump();

  // Accepted at the edges: importance 0 alone, "workspace:" alone, the
  // array form with nulls for optional fields, and no namespace at all.
  EXPECT_EQ(error("project_memory_update_entry", {{"id", kId}, {"importance", 0}}), failed("update_entry"));
  EXPECT_EQ(ok("project_memory_clear_observations", {{"namespace", "workspace:"}}), nullptr);
  EXPECT_EQ(ok("project_memory_list_observations", {{"namespace", "workspace:"}}), json::array());
  EXPECT_EQ(ok("project_memory_list_observations", json::object()), json::array());
  EXPECT_EQ(ok("project_memory_list_candidates", json::array({"archived", nullptr, 200, 10000})), json::array());
  EXPECT_EQ(ok("project_memory_list_namespaces", json::array()), json::array());
}

// ----------------------------------------------------- entries, candidates

TEST_F(ProjectMemory, ManualEntriesAreCreatedListedAndRefusedAsDuplicates) {
  EXPECT_EQ(ok("project_memory_list_namespaces", json::object()), json::array());
  auto created =
      ok("project_memory_create_manual", {{"namespace", "workspace:abc"}, {"kind", " fact "}, {"content", "Uses pnpm"}});
  ASSERT_TRUE(created.is_object());
  ASSERT_EQ(created.size(), 2u) << created.dump();
  const std::string entry_id = created["entry_id"];

  auto entries = ok("project_memory_list_entries", {{"namespace", "workspace:abc"}, {"limit", 10}});
  ASSERT_EQ(entries.size(), 1u);
  const json& entry = entries[0];
  EXPECT_EQ(entry.size(), 12u) << entry.dump();
  EXPECT_EQ(entry["id"], entry_id);
  EXPECT_EQ(entry["kind"], "fact");
  EXPECT_EQ(entry["content"], "Uses pnpm");
  EXPECT_EQ(entry["pinned"], false);
  EXPECT_EQ(entry["importance"], 0.5);
  EXPECT_EQ(entry["confidence"], nullptr);
  EXPECT_EQ(entry["superseded_by"], nullptr);
  EXPECT_EQ(rows("SELECT status, source_kind, lower(hex(promoted_entry_id)) FROM memory_candidates"),
            std::vector<std::string>{"approved|manual|" + entry_id});
  EXPECT_EQ(rows("SELECT score, comment FROM feedback_events"), std::vector<std::string>{"1|manual_created"});

  EXPECT_EQ(error("project_memory_create_manual",
                  {{"namespace", "workspace:abc"}, {"kind", "fact"}, {"content", "uses   PNPM!!"}}),
            failed("create_manual"));
  EXPECT_EQ(ok("project_memory_list_namespaces", json::object()), (json::array({json::array({"workspace:abc", 1})})));
  EXPECT_TRUE(host.p.wait_for_stderr("Bounded Project Memory operation failed: create_manual"));
  EXPECT_EQ(host.p.stderr_text().find("duplicate approved candidate"), std::string::npos);

  EXPECT_EQ(ok("project_memory_update_entry", {{"id", entry_id}, {"content", "Uses pnpm 9"}, {"kind", " decision"}}),
            nullptr);
  EXPECT_EQ(rows("SELECT kind, content FROM memory_entries"), std::vector<std::string>{"decision|Uses pnpm 9"});
  EXPECT_EQ(ok("project_memory_delete_entry", {{"id", entry_id}}), nullptr);
  EXPECT_EQ(error("project_memory_delete_entry", {{"id", entry_id}}), failed("delete_entry"));
  EXPECT_EQ(ok("project_memory_list_entries", {{"namespace", "workspace:abc"}, {"limit", 10}}), json::array());
}

TEST_F(ProjectMemory, AManualEntryMatchingAPendingCandidateApprovesThatCandidate) {
  const std::string pending = candidate("workspace:abc", "Tests run with   Vitest", store::unix_time_ms());
  auto created =
      ok("project_memory_create_manual", {{"namespace", "workspace:abc"}, {"kind", "fact"}, {"content", "tests RUN with vitest."}});
  EXPECT_EQ(created["candidate_id"], pending);
  EXPECT_EQ(rows("SELECT status, approval_count, confidence FROM memory_candidates"),
            std::vector<std::string>{"approved|2|1.0"});
  EXPECT_EQ(rows("SELECT content, lower(hex(source_candidate_id)) FROM memory_entries"),
            std::vector<std::string>{"Tests run with   Vitest|" + pending});
}

TEST_F(ProjectMemory, CandidatesAreReviewedOnceCountedListedAndArchived) {
  const std::int64_t now = store::unix_time_ms();
  const store::RowId session{1};
  exec("INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('w','W','/w',1,1);"
       "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) "
       "VALUES(x'01000000000000000000000000000000','w','vorlithagent','p','m','active',1,'d')");
  const std::string approve = candidate("ns", "first fact", now, session);
  const std::string reject = candidate("ns", "second fact", now);
  const std::string stale = candidate("ns", "old fact", now - 30 * kDayMs);
  const std::string fresh = candidate("ns", "recent fact", now - 30 * kDayMs + kDayMs);

  // The count sweeps the candidate last seen exactly thirty days ago.
  EXPECT_EQ(ok("project_memory_candidate_counts", {{"namespace", "ns"}}),
            (json{{"approved", 0}, {"archived", 1}, {"pending", 3}, {"rejected", 0}}));
  EXPECT_EQ(rows("SELECT lower(hex(id)) FROM memory_candidates WHERE status='archived'"),
            std::vector<std::string>{stale});

  auto approved = ok("project_memory_approve_candidate",
                     {{"id", approve}, {"editedContent", "first fact, edited"}, {"editedImportance", 0.9}});
  EXPECT_EQ(approved["candidate_id"], approve);
  EXPECT_EQ(error("project_memory_approve_candidate", {{"id", approve}}), failed("approve_candidate"));
  EXPECT_EQ(rows("SELECT content, importance, lower(hex(source_session_id)) FROM memory_entries"),
            std::vector<std::string>{"first fact, edited|0.9|" + hex(session)});

  EXPECT_EQ(ok("project_memory_reject_candidate", {{"id", reject}}), nullptr);
  EXPECT_EQ(error("project_memory_reject_candidate", {{"id", reject}, {"reason", "again"}}), failed("reject_candidate"));
  EXPECT_EQ(rows("SELECT status, rejection_reason FROM memory_candidates WHERE lower(hex(id))='" + reject + "'"),
            std::vector<std::string>{"rejected|NULL"});
  EXPECT_EQ(rows("SELECT score, comment FROM feedback_events WHERE lower(hex(target_id))='" + reject + "'"),
            std::vector<std::string>{"-1|NULL"});

  auto listed = ok("project_memory_list_candidates", {{"status", "pending"}, {"namespace", "ns"}, {"limit", 10}, {"offset", 0}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], fresh);
  EXPECT_EQ(listed[0].size(), 21u) << listed[0].dump();
  EXPECT_EQ(listed[0]["approval_count"], 1);
  EXPECT_EQ(listed[0]["reviewed_at"], nullptr);
  EXPECT_EQ(ok("project_memory_list_candidates", {{"status", "archived"}, {"limit", 10}, {"offset", 1}}), json::array());

  auto source = ok("project_memory_fetch_candidate_source", {{"id", approve}});
  EXPECT_EQ(source, (json{{"session_id", hex(session)}, {"turn_id", nullptr}, {"message_seq", nullptr},
                          {"span_start", nullptr}, {"span_end", nullptr}, {"message_role", nullptr},
                          {"message_content", nullptr}}));
  EXPECT_EQ(ok("project_memory_fetch_candidate_source", {{"id", reject}}), nullptr);
  EXPECT_EQ(error("project_memory_fetch_candidate_source", {{"id", kId}}), failed("fetch_candidate_source"));
}

TEST_F(ProjectMemory, AnEntryThatSupersedesAnotherCannotBeDeleted) {
  exec("INSERT INTO memory_entries(id,namespace,kind,content,pinned,superseded_by,created_at,updated_at,device_id,"
       "schema_version) VALUES (x'0000000000000000000000000000000a','n','fact','new',0,NULL,1,1,'d',1),"
       "(x'0000000000000000000000000000000b','n','fact','old',0,x'0000000000000000000000000000000a',1,1,'d',1)");
  EXPECT_EQ(error("project_memory_delete_entry", {{"id", "0000000000000000000000000000000a"}}), failed("delete_entry"));
  EXPECT_EQ(rows("SELECT count(*) FROM memory_entries"), std::vector<std::string>{"2"});
  // The superseded entry is no active entry to update.
  EXPECT_EQ(error("project_memory_update_entry", {{"id", "0000000000000000000000000000000b"}, {"importance", 1}}),
            failed("update_entry"));
  EXPECT_EQ(ok("project_memory_list_namespaces", json::object()), (json::array({json::array({"n", 1})})));
}

// ------------------------------------------------------------ observations

// Two workspaces with sessions and messages, three observations, and a
// reflection built on two of them through a reflection of its own.
class Observations : public ProjectMemory {
 public:
  void SetUp() override {
    ProjectMemory::SetUp();
    exec(R"sql(
      PRAGMA foreign_keys = OFF;
      INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('w1','One','/one',1,1),('w2','Two','/two',1,1);
      INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) VALUES
        (x'000000000000000000000000000000a1','w1','vorlithagent','p','m','active',1,'d'),
        (x'000000000000000000000000000000a2','w1','codex','p','m','active',1,'d'),
        (x'000000000000000000000000000000b1','w2','vorlithagent','p','m','active',1,'d');
      INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at) VALUES
        (x'000000000000000000000000000000f1',x'000000000000000000000000000000a1',1,1,1);
      INSERT INTO messages(id,session_id,turn_id,seq,role,content_json,created_at) VALUES
        (x'000000000000000000000000000000c1',x'000000000000000000000000000000a1',x'000000000000000000000000000000f1',1,'user','{"text":"hello"}',1),
        (x'000000000000000000000000000000c2',x'000000000000000000000000000000a1',x'000000000000000000000000000000f1',2,'assistant','{"text":7}',2),
        (x'000000000000000000000000000000c3',x'000000000000000000000000000000a1',x'000000000000000000000000000000f1',3,'user','"a bare string"',3),
        (x'000000000000000000000000000000c4',x'000000000000000000000000000000a2',x'000000000000000000000000000000f1',1,'user','{"text":"native","source":"native_item_journal","run_id":"r","event_seq":4}',4);
      INSERT INTO om_observations(id,workspace_id,session_id,from_seq,to_seq,content,model,provider,created_at,kind) VALUES
        (x'000000000000000000000000000000d1','w1',x'000000000000000000000000000000a1',1,3,'obs one','m','p',10,'observation'),
        (x'000000000000000000000000000000d2','w1',x'000000000000000000000000000000a2',1,1,'obs two','m','p',20,'observation'),
        (x'000000000000000000000000000000d3','w2',x'000000000000000000000000000000b1',1,1,'obs three','m','p',30,'observation'),
        (x'000000000000000000000000000000e1','w1',x'000000000000000000000000000000a1',1,3,'reflection inner','m','p',40,'reflection'),
        (x'000000000000000000000000000000e2','w1',x'000000000000000000000000000000a1',1,3,'reflection outer','m','p',50,'reflection'),
        (x'000000000000000000000000000000d9','w9',x'000000000000000000000000000000a1',1,1,'no workspace','m','p',60,'observation'),
        (x'000000000000000000000000000000d8','w1',x'000000000000000000000000000000ff',1,1,'no session','m','p',70,'observation');
      INSERT INTO om_observation_links(child_id,parent_id) VALUES
        (x'000000000000000000000000000000e1',x'000000000000000000000000000000d1'),
        (x'000000000000000000000000000000e2',x'000000000000000000000000000000e1'),
        (x'000000000000000000000000000000e2',x'000000000000000000000000000000d2');
      PRAGMA foreign_keys = ON;
    )sql");
  }

  static std::string id(std::string_view last) { return "000000000000000000000000000000" + std::string(last); }
};

TEST_F(Observations, ListedNewestFirstWithoutRowsMissingTheirSessionOrWorkspace) {
  auto all = ok("project_memory_list_observations", json::object());
  std::vector<std::string> ids;
  for (const auto& row : all) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{id("e2"), id("e1"), id("d3"), id("d2"), id("d1")}));
  EXPECT_EQ(all[0], (json{{"id", id("e2")}, {"workspace_id", "w1"}, {"workspace_name", "One"}, {"kind", "reflection"},
                          {"content", "reflection outer"}, {"source_session_id", id("a1")}, {"from_seq", 1},
                          {"to_seq", 3}, {"created_at", 50}, {"source_kind", "derived"}}));
  EXPECT_EQ(all[3]["source_kind"], "codex");
  auto w2 = ok("project_memory_list_observations", {{"namespace", "workspace:w2"}});
  ASSERT_EQ(w2.size(), 1u);
  EXPECT_EQ(w2[0]["id"], id("d3"));
}

TEST_F(Observations, SourcesShowMessagesOrOneHeaderPerSource) {
  EXPECT_EQ(ok("project_memory_observation_source", {{"id", id("d1")}}),
            "\n[user seq=1]\nhello\n\n[assistant seq=2]\n\n\n[user seq=3]\n\n");
  EXPECT_EQ(ok("project_memory_observation_source", {{"id", id("d2")}}),
            "\n[user seq=1 native_origin={\"dispatch_id\":null,\"event_seq\":4,\"run_id\":\"r\",\"thread_id\":null,"
            "\"truncated\":null,\"turn_id\":null}]\nnative\n");
  // Either case of hex digits names an observation here.
  EXPECT_EQ(ok("project_memory_observation_source", {{"id", id("e2")}}),
            "\n[observation " + id("d1") + "]\nobs one\n\n[user seq=1]\nhello\n\n[assistant seq=2]\n\n\n[user seq=3]\n\n" +
                "\n[observation " + id("d2") + "]\nobs two\n\n[user seq=1 native_origin={\"dispatch_id\":null,"
                "\"event_seq\":4,\"run_id\":\"r\",\"thread_id\":null,\"truncated\":null,\"turn_id\":null}]\nnative\n" +
                "\n[reflection " + id("e1") + "]\nreflection inner\n");
  EXPECT_EQ(ok("project_memory_observation_source", {{"id", kId}}), "");
}

TEST_F(Observations, ALongSourceStopsWithinItsLimitOnACharacterBoundary) {
  // Three-byte characters, so that the limit falls inside one.
  std::string long_text;
  while (long_text.size() < 60'000) long_text += "\xE2\x82\xAC";
  exec("UPDATE messages SET content_json='{\"text\":\"" + long_text + "\"}' WHERE seq IN (1,2) AND "
       "session_id=x'000000000000000000000000000000a1'");
  std::string source = ok("project_memory_observation_source", {{"id", id("d1")}});
  EXPECT_LE(source.size(), 48'000u);
  EXPECT_GT(source.size(), 47'800u);
  EXPECT_TRUE(source.starts_with("\n[user seq=1]\n\xE2\x82\xAC"));
  EXPECT_EQ(source.find("[assistant seq=2]"), std::string::npos);
  const std::string tail = source.substr(source.size() - 4);
  EXPECT_EQ(tail, "\xE2\x82\xAC\n");
}

TEST_F(Observations, DeletingRetiresEveryDerivedReflectionAndRaisesTheRevisionOnce) {
  EXPECT_EQ(ok("project_memory_delete_observation", {{"id", id("d1")}}), nullptr);
  EXPECT_EQ(rows("SELECT lower(hex(id)), content, retired_at IS NOT NULL FROM om_observations WHERE workspace_id='w1' "
                 "AND session_id<>x'000000000000000000000000000000ff' ORDER BY created_at"),
            (std::vector<std::string>{id("d1") + "||1", id("d2") + "|obs two|0", id("e1") + "||1", id("e2") + "||1"}));
  EXPECT_EQ(rows("SELECT revision, lease_owner, lease_until FROM om_reflection_state WHERE workspace_id='w1'"),
            std::vector<std::string>{"1|NULL|0"});
  EXPECT_EQ(ok("project_memory_observation_source", {{"id", id("d1")}}), "");
  // An unknown observation changes nothing.
  EXPECT_EQ(ok("project_memory_delete_observation", {{"id", kId}}), nullptr);
  EXPECT_EQ(rows("SELECT revision FROM om_reflection_state"), std::vector<std::string>{"1"});
}

TEST_F(Observations, ClearingTwiceRaisesTheRevisionTwiceAndNeverLowersLastSeq) {
  exec("INSERT INTO om_observation_state(session_id,last_seq,lease_owner,lease_until) VALUES "
       "(x'000000000000000000000000000000a2',9,'o',99999999999999)");
  const std::int64_t before = store::unix_time_ms();
  EXPECT_EQ(ok("project_memory_clear_observations", {{"namespace", "workspace:w1"}}), nullptr);
  EXPECT_EQ(rows("SELECT count(*) FROM om_observations WHERE workspace_id='w1' AND (content<>'' OR retired_at IS NULL)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT lower(hex(session_id)), last_seq, lease_owner, lease_until FROM om_observation_state "
                 "ORDER BY session_id"),
            (std::vector<std::string>{id("a1") + "|3|NULL|0", id("a2") + "|9|NULL|0"}));
  auto first = rows("SELECT revision, deleted_before FROM om_reflection_state WHERE workspace_id='w1'");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("1|"));
  EXPECT_GE(std::stoll(first[0].substr(2)), before);
  EXPECT_EQ(ok("project_memory_clear_observations", {{"namespace", "workspace:w1"}}), nullptr);
  EXPECT_EQ(rows("SELECT revision FROM om_reflection_state WHERE workspace_id='w1'"), std::vector<std::string>{"2"});
  // The other workspace and an unknown one are untouched.
  EXPECT_EQ(ok("project_memory_clear_observations", {{"namespace", "workspace:nowhere"}}), nullptr);
  EXPECT_EQ(rows("SELECT content FROM om_observations WHERE workspace_id='w2'"), std::vector<std::string>{"obs three"});
  EXPECT_EQ(rows("SELECT count(*) FROM om_reflection_state"), std::vector<std::string>{"1"});
}

// ------------------------------------------------------- workspace namespace

TEST_F(ProjectMemory, ClonesOfOneOriginShareTheirWorkspaceNamespace) {
  const std::string scp = git_repo("scp-clone", "git@github.com:Org/Repo.git");
  const std::string https = git_repo("https-clone", "https://user:secret@github.com/org/repo");
  const std::string bare = git_repo("no-origin", std::nullopt);
  for (const auto& path : {scp, https, bare}) grant_git(path);

  auto scp_ns = ok("project_memory_workspace_namespace", {{"path", scp}});
  EXPECT_EQ(scp_ns, ok("project_memory_workspace_namespace", {{"path", https}}));
  EXPECT_EQ(scp_ns, "workspace:" + store::WorkspaceIdentity::from_directory(scp));
  const std::string text = scp_ns;
  EXPECT_EQ(text.size(), 10u + 64u);
  auto bare_ns = ok("project_memory_workspace_namespace", {{"path", bare}});
  EXPECT_EQ(bare_ns, "workspace:" + store::workspace_identity_key(bare, std::nullopt));
  EXPECT_NE(bare_ns, scp_ns);

  const json not_granted = method_error("workspace_not_granted", "Project Memory workspace is not granted", false,
                                        "workspace_namespace");
  EXPECT_EQ(error("project_memory_workspace_namespace", {{"path", fs::canonical(files.path()).string()}}), not_granted);
  EXPECT_EQ(error("project_memory_workspace_namespace", {{"path", "/nowhere/at/all"}}), not_granted);
}

// ------------------------------------------------------------------ family

TEST_F(ProjectMemory, AThirdRequestIsBusyWhileTwoWorkersRun) {
  auto& p = host.p;
  std::vector<std::string> held = {p.send_request("test_project_memory_hold"),
                                   p.send_request("test_project_memory_hold")};
  ASSERT_EQ(call("test_latch_entered", {{"count", 2}})["result"], (json{{"entered", true}}));
  for (const auto& m : all_methods())
    EXPECT_EQ(error(m.method, m.params),
              method_error("project_memory_busy", "Too many Project Memory operations are in progress", true,
                           m.operation))
        << m.method;
  // Refusals that come before the busy check still come first.
  EXPECT_EQ(error("project_memory_list_namespaces", {{"x", 1}}), kContract);
  ASSERT_EQ(call("test_latch_release", json::object())["ok"], true);
  for (const auto& id : held) {
    auto released = p.response_for(id);
    ASSERT_TRUE(released);
  }
  EXPECT_EQ(ok("project_memory_list_namespaces", json::object()), json::array());
}

TEST_F(ProjectMemory, ALongStatementEndsAtTheTwoSecondCap) {
  // Deleting this entry runs a statement of a trillion rows.
  exec("CREATE TABLE big(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
       "INSERT INTO big SELECT i FROM n;"
       "CREATE TRIGGER slow BEFORE DELETE ON memory_entries BEGIN "
       "SELECT count(*) FROM big a, big b, big c; END;"
       "INSERT INTO memory_entries(id,namespace,kind,content,pinned,created_at,updated_at,device_id,schema_version) "
       "VALUES (x'0000000000000000000000000000000a','n','fact','c',0,1,1,'d',1)");
  const auto started = std::chrono::steady_clock::now();
  auto id = host.p.send_request("project_memory_delete_entry", {{"id", "0000000000000000000000000000000a"}}, 600'000);
  auto response = host.p.response_for(id, testkit::kLongWait);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->json["error"], failed("delete_entry"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1'900));
  EXPECT_EQ(rows("SELECT count(*) FROM memory_entries"), std::vector<std::string>{"1"});
}

TEST_F(ProjectMemory, AReplacedDatabaseFileFailsEveryOperationWhileTheSharedHandleWorks) {
  EXPECT_EQ(ok("project_memory_list_namespaces", json::object()), json::array());
  const std::string path = host.profile.root + "/sessions.db";
  fs::copy_file(path, path + ".copy");
  fs::rename(path + ".copy", path);
  EXPECT_EQ(error("project_memory_list_namespaces", json::object()), failed("list_namespaces"));
  EXPECT_EQ(error("project_memory_candidate_counts", json::object()), failed("candidate_counts"));
  // The memory policies still answer, and the host's own handle still
  // reaches the file it opened.
  EXPECT_EQ(call("project_memory_get_sync_turn_policy", json::object())["ok"], true);
  EXPECT_EQ(testkit::prepare_shutdown(host.p)["ok"], true);
}

TEST_F(ProjectMemory, PrepareShutdownStopsItsWorkersOrSaysTheyAreStillStopping) {
  auto& p = host.p;
  auto held = p.send_request("test_project_memory_hold");
  ASSERT_EQ(call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));
  EXPECT_EQ(testkit::prepare_shutdown(host.p)["ok"], true);
  auto stopped = p.response_for(held);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->json["result"], (json{{"stopped", true}}));
}

TEST(ProjectMemoryStop, AWorkerThatDoesNotStopKeepsPrepareShutdownIncomplete) {
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  host.p.send_request("test_project_memory_hold", {{"stuck", true}});
  ASSERT_EQ(host.call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));
  auto r = testkit::prepare_shutdown(host.p);
  auto expected = method_error("project_memory_shutdown_incomplete", "Project Memory cancellation is still in progress",
                               true, "prepare_shutdown");
  expected["details"]["state"] = "stopping";
  EXPECT_EQ(r["error"], expected) << r.dump();
}

}  // namespace
