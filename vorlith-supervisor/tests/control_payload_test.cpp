// vorlith-tests: one thread
// Control payloads: their canonical text, the decoder's refusals, and the
// check that a stored payload still describes its job's live fork attempt,
// on a real session database file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;

// The encoder's exact output for a cancel: kind first, no spaces, and the two optional members
// written as null. The refusal cases below edit fragments of this text, so a changed spelling here
// must be followed there.
const std::string kCancel =
    R"({"kind":"cancel_branch","schema_version":1,"run_id":"r","fork_id":"f","attempt":1,"dispatch_id":"d",)"
    R"("tile_id":"t","retry_plan":null,"termination":null})";

std::string followup_text(const std::string& instruction_json) {
  return R"({"kind":"branch_followup","schema_version":1,"run_id":"r","fork_id":"f","attempt":1,"dispatch_id":"d",)"
         R"("tile_id":"t","agent_type":"codex","instruction":)" +
         instruction_json + "}";
}

// A refusal comes back as text starting with "error: ", which no canonical payload does, so the
// comparison fails with the reason shown.
std::string reencoded(const std::string& text) {
  auto decoded = load_control_payload(text);
  return decoded ? decoded->serialize() : "error: " + decoded.error().display();
}

TEST(ControlPayload, CancelIsWrittenExactly) {
  EXPECT_EQ(SupervisorControlPayload::cancel("r", "f", 1, "d", "t").serialize(), kCancel);
  EXPECT_EQ(reencoded(kCancel), kCancel);
}

TEST(ControlPayload, InstructionEscapesOnlyWhatJsonNeeds) {
  ControlBranchFollowup followup;
  followup.run_id = "r";
  followup.fork_id = "f";
  followup.attempt = 1;
  followup.dispatch_id = "d";
  followup.tile_id = "t";
  followup.agent_type = "codex";
  // The literal is split after \x01 and \x7f because a hex escape swallows the hex digits that
  // follow it: unsplit, the d and the e would become part of the escapes.
  followup.instruction = "a\nb\tc\x01" "d\x7f" "e\xc3\xa9/\"\\";
  const std::string text = SupervisorControlPayload{followup}.serialize();
  EXPECT_EQ(text, followup_text("\"a\\nb\\tc\\u0001d\x7f" "e\xc3\xa9/\\\"\\\\\""));
  auto decoded = load_control_payload(text);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(std::get<ControlBranchFollowup>(decoded->value), followup);
}

TEST(ControlPayload, NonCanonicalFormsDecodeAndReencodeCanonically) {
  struct Case {
    const char* name;
    std::string text;
    std::string canonical;
  };
  const std::string plan =
      R"({"run_id":"r","fork_id":"f","attempt":2,"dispatch_id":"retry-f-2","tile_id":"supervisor-f-a2",)"
      R"("agent_type":"codex","cwd":"/src","ordinal":0,"prompt":"p\n\nt"})";
  // Already canonical, so it must come back byte for byte. 4294967295 is the largest 32-bit
  // unsigned pid; one more is refused in the next test. A pid of 0 also decodes.
  const std::string full = R"({"kind":"cancel_branch","schema_version":1,"run_id":"r","fork_id":"f","attempt":1,)"
                           R"("dispatch_id":"d","tile_id":"t","retry_plan":)" +
                           plan + R"(,"termination":{"pid":4294967295,"process_start":"s","group_members":[)"
                                  R"({"pid":0,"process_start":"g"}]}})";
  const std::string negative =
      R"({"kind":"branch_followup","schema_version":1,"run_id":"r","fork_id":"f","attempt":-5,"dispatch_id":"d",)"
      R"("tile_id":"t","agent_type":"codex","instruction":"x"})";
  // Key order, missing optional members and surrounding whitespace may vary. Absent retry_plan and
  // termination come back as null, but absent group_members come back as an empty array, and the
  // termination's pid moves ahead of process_start.
  const std::vector<Case> cases = {
      {"kind last",
       R"({"schema_version":1,"run_id":"r","fork_id":"f","attempt":1,"dispatch_id":"d","tile_id":"t",)"
       R"("retry_plan":null,"termination":null,"kind":"cancel_branch"})",
       kCancel},
      {"optional members absent",
       R"({"kind":"cancel_branch","schema_version":1,"run_id":"r","fork_id":"f","attempt":1,"dispatch_id":"d",)"
       R"("tile_id":"t"})",
       kCancel},
      {"whitespace and a trailing line feed", " \t" + kCancel + "\n\n", kCancel},
      {"plan and termination", full, full},
      {"group members absent",
       R"({"kind":"cancel_branch","schema_version":1,"run_id":"r","fork_id":"f","attempt":1,"dispatch_id":"d",)"
       R"("tile_id":"t","termination":{"process_start":"s","pid":7}})",
       R"({"kind":"cancel_branch","schema_version":1,"run_id":"r","fork_id":"f","attempt":1,"dispatch_id":"d",)"
       R"("tile_id":"t","retry_plan":null,"termination":{"pid":7,"process_start":"s","group_members":[]}})"},
      {"negative attempt", negative, negative},
  };
  for (const auto& c : cases) EXPECT_EQ(reencoded(c.text), c.canonical) << c.name;
}

TEST(ControlPayload, DecodingRefusals) {
  // Works on a copy and changes the first match only. The fragment must occur: otherwise find
  // gives npos and replace throws std::out_of_range, so a misspelt fragment fails the test instead
  // of leaving the payload unedited.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Its only 1 is the pid and its only closing brace ends the object, so first-match edits hit the
  // intended spot.
  const std::string termination = R"("termination":{"pid":1,"process_start":"s"})";
  // Each entry departs from a valid payload in one respect, so its refusal can be traced to that
  // rule. Repeating kind or run_id is refused even with an equal value, 2.0 and 2e0 are refused
  // though they equal a whole number, and group_members may be absent but not null.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"repeated kind", replaced(kCancel, "{", R"({"kind":"cancel_branch",)")},
      {"missing kind", replaced(kCancel, R"("kind":"cancel_branch",)", "")},
      {"unknown kind", replaced(kCancel, "cancel_branch", "stop_branch")},
      {"kind not a string", replaced(kCancel, R"("cancel_branch")", "1")},
      {"retry_plan in a follow-up", replaced(followup_text("\"x\""), "}", R"(,"retry_plan":null})")},
      {"instruction in a cancel", replaced(kCancel, "}", R"(,"instruction":"x"})")},
      {"repeated key", replaced(kCancel, R"("run_id":"r")", R"("run_id":"r","run_id":"r")")},
      {"pid too large", replaced(kCancel, R"("termination":null)", replaced(termination, "1", "4294967296"))},
      {"negative pid", replaced(kCancel, R"("termination":null)", replaced(termination, "1", "-1"))},
      {"group members null",
       replaced(kCancel, R"("termination":null)", replaced(termination, "}", R"(,"group_members":null})"))},
      {"unknown termination key",
       replaced(kCancel, R"("termination":null)", replaced(termination, "}", R"(,"x":1})"))},
      {"attempt with a fraction", replaced(kCancel, R"("attempt":1)", R"("attempt":2.0)")},
      {"attempt with an exponent", replaced(kCancel, R"("attempt":1)", R"("attempt":2e0)")},
      {"text null", replaced(kCancel, R"("tile_id":"t")", R"("tile_id":null)")},
      {"missing field", replaced(kCancel, R"("tile_id":"t",)", "")},
      {"trailing text", kCancel + "x"},
      {"two values", kCancel + kCancel},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(load_control_payload(text)) << name << ": " << text;
}

TEST(ControlPayload, TileComponentAndRetryTile) {
  // Replacement goes by character, not by byte: the dot and the two-byte letter give two dashes.
  // The retry tile then adds "-a2", which makes three dashes in a row.
  EXPECT_EQ(sanitize_tile_component("fork.\xc3\xa9"), "fork--");
  EXPECT_EQ(retry_tile_id("fork.\xc3\xa9", 2), "supervisor-fork---a2");
  EXPECT_EQ(sanitize_tile_component("A-z_9 \xe2\x82\xac!"), "A-z_9---");
}

// A run "r" with forks f0 (attempt 1, dispatch d0, tile t0) and f1, and a
// control job "c" of f0.
class ControlJobIdentity : public SessionDbTest {
 protected:
  ControlJobIdentity() : SessionDbTest("vorlith-control-identity") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
    auto request = supervised_run_request("r", 2);
    auto created = create_supervised_run(*db, request, 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // Stores the payload as job c and folds the three possible results into text: an error's
  // message, "current" or "not current". The row is fixed to run r and fork f0 whatever the
  // payload names, and kind is passed separately, so callers can make row and payload disagree.
  std::string current(const std::string& kind, const SupervisorControlPayload& payload) {
    run("DELETE FROM supervisor_jobs WHERE id='c'");
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES('c','r','f0',?1,'c',?2,'pending',1,1,1)",
        kind, payload.serialize());
    auto locked = db->lock_connection();
    auto answer = load_control_job_identity(locked.db(), "c", payload);
    // Two layers: the outer one is false when the lookup failed, the inner bool is the answer.
    // Testing only the outer one would take "not current" for current.
    if (!answer) return answer.error().display();
    return *answer ? "current" : "not current";
  }
};

ControlBranchFollowup followup_of_f0() {
  ControlBranchFollowup f;
  f.run_id = "r";
  f.fork_id = "f0";
  f.attempt = 1;
  f.dispatch_id = "d0";
  f.tile_id = "t0";
  f.agent_type = "codex";
  f.instruction = "go on";
  return f;
}

// The retry that f0's row implies: attempt 1 plus 1 is 2, which also ends the dispatch id and the
// tile id, and the prompt is the shared task, a blank line and the fork's own task. The values are
// positional and must follow RetryPlan's field order.
RetryPlan plan_of_f0() {
  return {"r", "f0", 2, "retry-f0-2", "supervisor-f0-a2", "codex", "/src", 0, "the shared task\n\ntask 0"};
}

TEST_F(ControlJobIdentity, FollowupIsCurrentOnlyForALiveMatchingAttempt) {
  struct Case {
    const char* name;
    std::string sql;  // run before the check
    std::string kind;
    void (*change)(ControlBranchFollowup&);
    std::string expected;
  };
  auto keep = [](ControlBranchFollowup&) {};
  // For a follow-up, running, waiting and stuck count as live; validating does not, and a
  // completed run refuses even while its fork is still running.
  const std::vector<Case> cases = {
      {"running", "", "branch_followup", keep, "current"},
      {"waiting", "UPDATE ensemble_forks SET status='waiting' WHERE id='f0'", "branch_followup", keep, "current"},
      {"stuck", "UPDATE ensemble_forks SET status='stuck' WHERE id='f0'", "branch_followup", keep, "current"},
      {"validating", "UPDATE ensemble_forks SET status='validating' WHERE id='f0'", "branch_followup", keep,
       "not current"},
      {"run complete", "UPDATE ensemble_runs SET status='complete'", "branch_followup", keep, "not current"},
      {"cancel job", "", "cancel_branch", keep, "not current"},
      {"other attempt", "", "branch_followup", [](ControlBranchFollowup& f) { f.attempt = 2; }, "not current"},
      {"other dispatch", "", "branch_followup", [](ControlBranchFollowup& f) { f.dispatch_id = "d1"; },
       "not current"},
      {"other tile", "", "branch_followup", [](ControlBranchFollowup& f) { f.tile_id = "t1"; }, "not current"},
      {"other fork", "", "branch_followup", [](ControlBranchFollowup& f) { f.fork_id = "f1"; }, "not current"},
      {"other run", "", "branch_followup", [](ControlBranchFollowup& f) { f.run_id = "x"; }, "not current"},
      {"schema 2", "", "branch_followup", [](ControlBranchFollowup& f) { f.schema_version = 2; }, "not current"},
  };
  for (const auto& c : cases) {
    // Earlier cases leave their status changes behind, so run and forks go back to running before
    // the case's own SQL.
    exec(*db, "UPDATE ensemble_runs SET status='running'; UPDATE ensemble_forks SET status='running';");
    if (!c.sql.empty()) exec(*db, c.sql);
    auto payload = followup_of_f0();
    c.change(payload);
    EXPECT_EQ(current(c.kind, {payload}), c.expected) << c.name;
  }
}

TEST_F(ControlJobIdentity, CancelIsCurrentWhateverTheStatusAndItsPlanMustStillHold) {
  // A cancel that matches f0's live attempt, so the plan decides the answer.
  auto stop = [](std::optional<RetryPlan> plan) {
    auto p = SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0");
    std::get<ControlCancelBranch>(p.value).retry_plan = std::move(plan);
    return p;
  };
  EXPECT_EQ(current("cancel_branch", stop(std::nullopt)), "current");
  exec(*db, "UPDATE ensemble_runs SET status='cancelled'; UPDATE ensemble_forks SET status='cancelled';");
  EXPECT_EQ(current("cancel_branch", stop(std::nullopt)), "current");
  EXPECT_EQ(current("branch_followup", stop(std::nullopt)), "not current");
  EXPECT_EQ(current("cancel_branch", stop(plan_of_f0())), "current");

  struct Case {
    const char* name;
    void (*change)(RetryPlan&);
  };
  // One field at a time is moved off the good plan. Attempt 3 fails because the live attempt is 1
  // and its retry must be 2; the tile case carries suffix a3 where attempt 2 needs a2.
  const Case stale[] = {
      {"attempt 3", [](RetryPlan& p) { p.attempt = 3; }},
      {"another prompt", [](RetryPlan& p) { p.prompt = "the shared task\n\ntask 1"; }},
      {"another cwd", [](RetryPlan& p) { p.cwd = "/elsewhere"; }},
      {"another ordinal", [](RetryPlan& p) { p.ordinal = 1; }},
      {"another agent", [](RetryPlan& p) { p.agent_type = "claude"; }},
      {"another dispatch", [](RetryPlan& p) { p.dispatch_id = "retry-f0-3"; }},
      {"unsanitised tile", [](RetryPlan& p) { p.tile_id = "supervisor-f0-a3"; }},
      {"another fork", [](RetryPlan& p) { p.fork_id = "f1"; }},
  };
  for (const auto& c : stale) {
    auto plan = plan_of_f0();
    c.change(plan);
    EXPECT_EQ(current("cancel_branch", stop(plan)), "not current") << c.name;
  }

  // The fork row's comparison is the answer; without a source directory
  // there is none to give.
  exec(*db, "UPDATE ensemble_forks SET source_cwd=NULL WHERE id='f0'");
  // The helper returns the error's message here, so finding "sqlite:" proves a failed lookup and
  // not a "not current" answer. Without a plan the source directory is not needed.
  EXPECT_NE(current("cancel_branch", stop(plan_of_f0())).find("sqlite:"), std::string::npos);
  EXPECT_EQ(current("cancel_branch", stop(std::nullopt)), "current");
}

TEST_F(ControlJobIdentity, JobOrForkGoneIsNotCurrent) {
  auto payload = SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0");
  auto locked = db->lock_connection();
  // No job row has this id, while the payload itself matches f0. The lookup succeeds and holds
  // false: a vanished job is an answer, not an error.
  auto answer = load_control_job_identity(locked.db(), "missing", payload);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_FALSE(*answer);
}

}  // namespace
