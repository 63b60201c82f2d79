// vorlith-tests: one thread
// Freezing a launch's accepted steer directions and admitting new ones, on
// a real session database file, inside the test's own BEGIN IMMEDIATE as
// the callers run them.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using vorlith_core::types::LaunchBranchPayload;
using Rows = std::vector<std::string>;

const std::string kRequirements =
    "SELECT launch_job_id,run_id,through_seq,created_at FROM supervisor_launch_requirements";
const std::string kPayload = "SELECT payload_json FROM supervisor_jobs WHERE id='job-d0'";

// n counts repetitions, not bytes: a four-byte unit repeated 5500 times gives 22000 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Seeds the parent but no run, since each test needs its own number of branches or a flow.
class LaunchRequirements : public SessionDbTest {
 protected:
  LaunchRequirements() : SessionDbTest("vorlith-launch-requirements") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kParentSeed);
  }

  void create(SupervisedRunRequest request) {
    auto created = create_supervised_run(*db, std::move(request), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // Writes the accepted command as an event with a seq chosen by the test, which the prompt then
  // shows as "Update 7:". Without `fork` the direction is for the whole run; otherwise the target
  // goes into the JSON, while the fork_id column stays NULL.
  void steer(std::int64_t seq, const std::string& instruction, std::optional<std::string> fork = std::nullopt,
             const std::string& operation = "steer") {
    nlohmann::json direction = {{"operation", operation}, {"instruction", instruction}};
    if (fork) direction["fork_id"] = *fork;
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) "
        "VALUES('r',?1,NULL,'user_command_accepted',?2,1)",
        seq, vorlith_core::json::dump_compact(nlohmann::json{{"direction", direction}}));
  }

  // Runs the body in one immediate transaction with the connection locked throughout. The
  // functions under test expect the caller to own that transaction. Returns "ok" or the error's
  // text.
  std::string inner(const std::function<DbResult<void>(sqlite3*)>& body) {
    auto locked = db->lock_connection();
    sqlite3* connection = locked.db();
    auto ok = run_in_transaction(connection, TransactionKind::Immediate, [&] { return body(connection); });
    return ok ? "ok" : ok.error().display();
  }
  std::string freeze(const std::string& job, std::int64_t now, bool force = false) {
    return inner([&](sqlite3* c) { return freeze_launch_requirements(c, job, now, force); });
  }
  std::string admit(std::int64_t seq) {
    return inner([&](sqlite3* c) { return admit_steer_direction(c, "r", seq); });
  }
  // Tells whether the stored payload equals what the store would compose now. An error fails the
  // test by itself; a result without a match just gives false.
  bool current(const std::string& job) {
    auto locked = db->lock_connection();
    auto ok = load_launch_branch_job(locked.db(), job, false);
    EXPECT_TRUE(ok);
    return ok && *ok;
  }
  std::string payload() {
    auto stored = rows(*db, kPayload);
    return stored.empty() ? "" : stored[0];
  }
};

// The values are positional, in the order in which the fields appear in the JSON: version, run,
// fork, dispatch, attempt, ordinal, tile, agent, cwd, prompt.
LaunchBranchPayload first_launch(std::string prompt) {
  return {1, "r", "f0", "d0", 1, 0, "t0", "codex", "/src", std::move(prompt)};
}

TEST(LaunchBranchPayloadText, IsWrittenInDeclaredOrderWithItsEscapes) {
  // Mixes characters that JSON must escape (quote, newline, tab, \x01) with some that stay as they
  // are (é, the slash, \x7f). The space after \x01 also ends that hex escape.
  auto p = first_launch("say \"hi\"\nthen\ttab \x01 é / \x7f");
  p.attempt = -2;
  EXPECT_EQ(encode_launch_branch_payload(p),
            "{\"schema_version\":1,\"run_id\":\"r\",\"fork_id\":\"f0\",\"dispatch_id\":\"d0\",\"attempt\":-2,"
            "\"ordinal\":0,\"tile_id\":\"t0\",\"agent_type\":\"codex\",\"cwd\":\"/src\",\"prompt\":\"say "
            "\\\"hi\\\"\\nthen\\ttab \\u0001 é / \x7f\"}");
  // Reading the text back gives an equal payload, so the escapes and the negative attempt survive
  // the round trip.
  auto back = vorlith_core::record::from_text<LaunchBranchPayload>(encode_launch_branch_payload(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST_F(LaunchRequirements, FreezeTakesTheNewestSteerAndRewritesThePrompt) {
  create(supervised_run_request("r", 2));
  steer(7, "add tests");
  // Other commands are no directions.
  steer(8, "again", std::nullopt, "retry");
  EXPECT_EQ(freeze("job-d0", 5000), "ok");
  // The snapshot ends at 7 and not at 8, since the retry command does not count as a direction.
  EXPECT_EQ(rows(*db, kRequirements), Rows{"job-d0|r|7|5000"});
  auto text = payload();
  auto decoded = vorlith_core::record::from_text<LaunchBranchPayload>(text);
  ASSERT_TRUE(decoded);
  // The original prompt, the run's text followed by the branch's task, stays in front; the
  // accepted updates are appended to it.
  EXPECT_TRUE(decoded->prompt.starts_with("the shared task\n\ntask 0\n\nAccepted user updates"));
  EXPECT_TRUE(decoded->prompt.ends_with("\nUpdate 7:\nadd tests\n")) << decoded->prompt;
  // Encoding the first launch with the new prompt gives the stored text byte for byte, so the
  // freeze changed no other field.
  EXPECT_EQ(text, encode_launch_branch_payload(first_launch(decoded->prompt)));
  // The rewritten payload is what the store would compose now.
  EXPECT_TRUE(current("job-d0"));

  // A later direction moves a repeated freeze; the row keeps its time.
  steer(9, "and docs", "f0");
  EXPECT_EQ(freeze("job-d0", 6000), "ok");
  // through_seq moves from 7 to 9, while created_at stays 5000 although the second freeze ran at
  // 6000.
  EXPECT_EQ(rows(*db, kRequirements), Rows{"job-d0|r|9|5000"});
  // This looks at the raw JSON, where a newline is a backslash and an n; the check on the decoded
  // prompt above saw real newlines. Both updates are there, oldest first.
  EXPECT_TRUE(payload().ends_with("\\nUpdate 7:\\nadd tests\\n\\nUpdate 9:\\nand docs\\n\"}"));
  EXPECT_TRUE(current("job-d0"));
}

TEST_F(LaunchRequirements, WithoutADirectionNothingIsWritten) {
  create(supervised_run_request("r", 1));
  // A cancel is an accepted command too, but it is no direction, so there is nothing to freeze.
  steer(7, "cancel it", std::nullopt, "cancel");
  const auto before = payload();
  EXPECT_EQ(freeze("job-d0", 5000), "ok");
  EXPECT_EQ(rows(*db, kRequirements), Rows{});
  EXPECT_EQ(payload(), before);
  // An unknown job is an error, not the quiet "ok" of a launch without directions.
  auto missing = freeze("job-nope", 5000);
  EXPECT_EQ(missing, no_row_error().display());
}

TEST_F(LaunchRequirements, AStartedLaunchMovesOnlyWhenForced) {
  create(supervised_run_request("r", 1));
  steer(7, "add tests");
  EXPECT_EQ(freeze("job-d0", 5000), "ok");
  exec(*db, "UPDATE supervisor_jobs SET dispatch_started_at=5500 WHERE id='job-d0'");
  steer(9, "and docs");
  const auto frozen = payload();
  // Reports "ok" but changes nothing: the prompt of a launch that has started must stay what the
  // agent was given.
  EXPECT_EQ(freeze("job-d0", 6000), "ok");
  EXPECT_EQ(rows(*db, kRequirements), Rows{"job-d0|r|7|5000"});
  EXPECT_EQ(payload(), frozen);
  // With force the same call takes in update 9 despite the dispatch mark; the row again keeps its
  // first time.
  EXPECT_EQ(freeze("job-d0", 6000, true), "ok");
  EXPECT_EQ(rows(*db, kRequirements), Rows{"job-d0|r|9|5000"});
  EXPECT_TRUE(payload().ends_with("\\nUpdate 9:\\nand docs\\n\"}"));
}

TEST_F(LaunchRequirements, AStalePayloadIsNeverFrozen) {
  create(supervised_run_request("r", 1));
  steer(7, "add tests");
  // Changes the task in the job's payload but not in the branch, so the payload no longer equals
  // what the store composes. Freezing would overwrite a difference nobody has accounted for, so it
  // is refused before anything is written.
  exec(*db, "UPDATE supervisor_jobs SET payload_json=replace(payload_json,'task 0','task zero') WHERE id='job-d0'");
  const auto before = payload();
  EXPECT_EQ(freeze("job-d0", 5000), "integrity: launch payload changed before requirements snapshot");
  EXPECT_EQ(rows(*db, kRequirements), Rows{});
  EXPECT_EQ(payload(), before);
}

TEST_F(LaunchRequirements, AdmissionRefusesARunWithSixBranches) {
  create(supervised_run_request("r", 5));
  steer(7, "add tests");
  EXPECT_EQ(admit(7), "ok");
  // Adds the sixth branch by SQL as a copy of f0 with its own id, tile, ordinal and dispatch. The
  // direction accepted with five branches is then refused, so the bound lies at five.
  exec(*db,
       "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,winner,started_at,ordinal,cwd,"
       "source_cwd,dispatch_id,updated_at,goal_text,success_criteria_json,validator_recipe,writable) SELECT 'f5',"
       "run_id,'t5',label,agent_type,task_text,status,winner,started_at,5,cwd,source_cwd,'d5',updated_at,goal_text,"
       "success_criteria_json,validator_recipe,writable FROM ensemble_forks WHERE id='f0'");
  EXPECT_EQ(admit(7), "integrity: too many branches for requirement snapshot");
}

// The peer-review flow (author f0, reviewer f1 depending on it) with
// prompts large enough that a direction within the history bound can fill
// the launch prompt.
class FlowAdmission : public LaunchRequirements {
 protected:
  void SetUp() override {
    LaunchRequirements::SetUp();
    auto c = preset_contract(flow_contract::peer_review_preset_document());
    // Within the contract's own size bound: four-byte characters, and angle
    // brackets that the worker scope writes as six bytes each.
    c.objective = repeat("\xF0\x9D\x84\x9E", 5500);
    // stages[1] is the reviewer's stage. Its 4000 brackets grow to 24000 bytes in the rendered
    // scope, so the scope takes a real share of the room.
    c.stages[1].responsibility = repeat("<", 4000);
    create(flow_run_request(c));
  }

  // Prompt and scope bytes of the fork's launch through `seq`.
  std::size_t launch_bytes(const std::string& fork, std::int64_t seq) {
    auto locked = db->lock_connection();
    std::string prompt;
    {
      // The inner block ends the statement before the calls below use the same connection.
      Statement read;
      EXPECT_TRUE(prepare_bound(read, locked.db(),
                                "SELECT r.prompt || char(10) || char(10) || f.task_text FROM ensemble_forks f JOIN "
                                "ensemble_runs r ON r.id=f.run_id WHERE f.id=?1",
                                fork));
      EXPECT_TRUE(read.step());
      prompt = read.column_text(0);
    }
    // Measures with the functions that make up the launch text, so the test follows changes in
    // wording without fixed sizes.
    auto composed = compose_effective_launch_prompt(locked.db(), "r", fork, prompt, seq);
    auto scope = load_stage_scope(locked.db(), "r", fork);
    EXPECT_TRUE(composed && scope);
    auto rendered = render_worker_scope(*scope);
    EXPECT_TRUE(rendered);
    return composed->size() + rendered->size();
  }
};

TEST_F(FlowAdmission, ADependencyStageKeepsRoomForItsFrozenContext) {
  // Sized with a one-byte instruction, then widened to the byte that
  // crosses the bound.
  steer(7, "x", "f1");
  // A stage with dependencies may not use the whole prompt bound: the reserve is kept free for the
  // context that is frozen later.
  const std::size_t limit = kMaxLaunchPromptBytes - kFrozenFlowContextReserveBytes;
  const std::size_t small = launch_bytes("f1", 7);
  ASSERT_LT(small, limit);
  // `small` already counts one instruction byte, so the total becomes small - 1 + over.size(),
  // which is limit + 1. With a limit of 100 and a small of 60, `over` has 42 bytes and the total
  // is 59 + 42 = 101.
  const std::string over(1 + limit + 1 - small, 'x');
  ASSERT_LE(over.size(), 65536u);
  // The event is removed so that seq 7 can be used again; another seq might change the length of
  // the "Update 7:" heading and with it the sum.
  exec(*db, "DELETE FROM supervisor_events WHERE seq=7");
  steer(7, over, "f1");
  // Confirms the sizing before the refusal is tested: the text is over by exactly one byte.
  EXPECT_EQ(launch_bytes("f1", 7), limit + 1);
  EXPECT_EQ(admit(7),
            "schema: effective launch prompt leaves insufficient room for frozen Flow context; new direction was not "
            "accepted");
  // One byte less fits exactly.
  exec(*db, "DELETE FROM supervisor_events WHERE seq=7");
  steer(7, over.substr(1), "f1");
  EXPECT_EQ(admit(7), "ok");
  // The same direction for the author, which has no dependencies, fits.
  exec(*db, "DELETE FROM supervisor_events WHERE seq=7");
  // f0 waits for no other stage, so the reserve is not held back for it, and the full-length
  // instruction is accepted.
  steer(7, over, "f0");
  EXPECT_EQ(admit(7), "ok");
}

TEST_F(FlowAdmission, AReservedVersionTwoManifestWithoutItsScopeIsRefused) {
  steer(7, "add tests");
  // The direction is fine by itself, so the refusal below can come only from the manifest added in
  // between.
  EXPECT_EQ(admit(7), "ok");
  const std::string manifest = R"({"schema_version":1,"context_version":2,"run_id":"r","fork_id":"f1","attempt":1,)"
                               R"("dispatch_id":"d1","inputs":[]})";
  // The digest is computed from this very text, so the stored pair agrees and the refusal is not
  // due to a wrong hash.
  run("INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,created_at) "
      "VALUES('r','f1',1,'d1',?1,?2,1)",
      manifest, vorlith_core::sha256_hex(manifest));
  // The manifest reader refuses a version-2 manifest without its scope
  // before the admission could render it.
  EXPECT_EQ(admit(7), "integrity: Flow dependencies: input manifest identity changed");
}

}  // namespace
