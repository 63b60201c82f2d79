// vorlith-tests: one thread
// Frozen flow inputs on a real SQLite file: flows registered by run
// creation, manifests, events and jobs seeded by SQL.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/claims/job_claims.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/action_text.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;
using flow_contract::FlowGraphContract;
using Rows = std::vector<std::string>;

// Besides the workspace and a session it adds the run 'plain', which is not registered as a flow.
// Tests use that run to show what the flow functions answer for ordinary runs.
constexpr const char* kSeed = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at)
  VALUES('plain','ws','p','best-of-n','running',1,1);
)sql";

// Stand-alone values of the right form: 40 lowercase hex digits for object ids, 64 for digests.
// Each uses a different letter, so two fields that were mixed up show in a comparison.
const std::string kBase(40, 'a');
const std::string kSnapshot(40, 'b');
const std::string kPatchSha(64, 'c');
const std::string kManifestSha(64, 'd');

// Reduces a result to "ok" or its error text for checks where the value itself does not matter.
template <class T>
std::string outcome(const DbResult<T>& result) {
  return result ? "ok" : result.error().display();
}

// Derives the ids from the fork, so binding("author", "f0", true) has dispatch d-f0 and validation
// job validate-d-f0. These are made-up ids for manifests that are only stored and rendered; the
// upstreams that really resolve in the later fixtures use d0 and validate-d0. No public summary is
// set.
FlowInputBinding binding(const std::string& key, const std::string& fork, bool code) {
  FlowInputBinding b;
  b.stage_key = key;
  b.fork_id = fork;
  b.attempt = 1;
  b.dispatch_id = "d-" + fork;
  b.validation_job_id = "validate-d-" + fork;
  b.snapshot_oid = kSnapshot;
  b.artifact_path = "validation-artifacts/r/" + fork + "/1-" + kPatchSha + ".patch";
  b.artifact_sha256 = kPatchSha;
  b.base_oid = kBase;
  b.git_common_dir = "/src/.git";
  b.source_cwd = "/src";
  b.is_code_input = code;
  return b;
}

// A manifest that loads as it is: context version 2 goes together with a worker scope, and run,
// fork, attempt and dispatch match the defaults of reserve(). It has no inputs until a test adds
// some.
FlowInputManifest manifest(const std::string& fork = "f1", const std::string& dispatch = "d1") {
  FlowInputManifest m;
  m.schema_version = 1;
  m.context_version = 2;
  m.worker_scope = FlowWorkerScope{"tester", "tester", "Test it"};
  m.run_id = "r";
  m.fork_id = fork;
  m.attempt = 1;
  m.dispatch_id = dispatch;
  return m;
}

// Gives each test a database with one registered flow run, r, plus short wrappers that turn the
// result of a flow function into a string. The wrappers take the connection lock for one call and
// let it go on return.
class FlowInputs : public SessionDbTest {
 protected:
  FlowInputs() : SessionDbTest("vorlith-flow-inputs") {}

  // Virtual so that a derived fixture can supply another graph. It is called from SetUp, where the
  // override is in effect; a call from the constructor would not reach it.
  virtual FlowGraphContract contract() const { return peer_review_chain(); }

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kSeed);
    auto created = create_supervised_run(*db, flow_run_request(contract()), 1000);
    ASSERT_TRUE(created) << created.error().display();
  }

  // Writes the input row directly by SQL, without the checks of a real reservation, so a test can
  // store a faulty manifest. The digest follows the text unless one is given, which is how a
  // mismatch is made.
  void reserve(const std::string& text, const std::string& dispatch = "d1", const std::string& fork = "f1",
               std::int64_t attempt = 1, std::optional<std::string> digest = std::nullopt) {
    run("INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,manifest_sha256,"
        "created_at) VALUES('r',?1,?2,?3,?4,?5,1)",
        fork, attempt, dispatch, text, digest.value_or(vorlith_core::sha256_hex(text)));
  }

  // Sequence numbers are chosen by the caller. The tests add theirs from 9 upwards to run r and,
  // where they clear up, delete from their own first number, so lower ones are left alone.
  void event(std::int64_t seq, std::optional<std::string> fork, const std::string& kind, const std::string& payload,
             const std::string& run_id = "r") {
    run("INSERT INTO supervisor_events(run_id,seq,fork_id,kind,payload_json,occurred_at) VALUES(?1,?2,?3,?4,?5,1)",
        run_id, seq, fork, kind, payload);
  }

  // The target fork goes into the JSON direction, while the event row itself has no fork. Without
  // a fork the update is meant for the whole run, so a reader has to look into the payload to tell
  // the two apart.
  void steer(std::int64_t seq, const std::string& instruction, std::optional<std::string> fork = std::nullopt) {
    nlohmann::json direction = {{"operation", "steer"}, {"instruction", instruction}};
    if (fork) direction["fork_id"] = *fork;
    event(seq, std::nullopt, "user_command_accepted",
          vorlith_core::json::dump_compact(nlohmann::json{{"direction", direction}}));
  }

  // On success this gives the loaded manifest written out again, not the stored text. Equality
  // with the stored text therefore also shows that the manifest survives a round trip.
  std::string load(const std::string& dispatch = "d1") {
    auto locked = db->lock_connection();
    auto loaded = load_flow_input_manifest(locked.db(), dispatch);
    if (!loaded) return loaded.error().display();
    return *loaded ? serialize_flow_input_manifest((*loaded)->manifest) : "absent";
  }

  // Returns the composed prompt or the error text; through_seq is the last event whose update may
  // be included.
  std::string compose(std::int64_t through_seq, const std::string& fork = "f1", const std::string& prompt = "P") {
    auto locked = db->lock_connection();
    auto composed = compose_effective_launch_prompt(locked.db(), "r", fork, prompt, through_seq);
    return composed ? *composed : composed.error().display();
  }

  // Uses the fixed prompt "BASE", so a result of exactly "BASE" means that no revision was
  // applied.
  std::string revision(const std::string& run_id = "r", const std::string& fork = "f1",
                       const std::string& dispatch = "d1") {
    auto locked = db->lock_connection();
    auto prompt = load_revision_prompt(locked.db(), run_id, fork, dispatch, "BASE");
    return prompt ? *prompt : prompt.error().display();
  }

  // Keeps three answers apart: an error, a job that is current, and one that is not. The last is a
  // normal answer and not a failure.
  std::string launch(const std::string& job = "job-d0", bool allow_done = false) {
    auto locked = db->lock_connection();
    auto current = load_launch_branch_job(locked.db(), job, allow_done);
    if (!current) return current.error().display();
    return *current ? "current" : "not current";
  }

  // The job must exist: at(0) throws when the query gives no row.
  std::string payload(const std::string& job = "job-d0") {
    return rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='" + job + "'").at(0);
  }
  void set_payload(const std::string& text, const std::string& job = "job-d0") {
    run("UPDATE supervisor_jobs SET payload_json=?1 WHERE id=?2", text, job);
  }
};

// ------------------------------------------------------------ manifests

TEST_F(FlowInputs, ManifestLoadsAndIsCheckedAgainstItsRow) {
  EXPECT_EQ(load(), "absent");
  auto m = manifest();
  m.inputs = {binding("author", "f0", true)};
  const auto text = serialize_flow_input_manifest(m);
  reserve(text);
  EXPECT_EQ(load(), text);
  {
    // The inner block ends the lock before the next statement goes through the database object.
    auto locked = db->lock_connection();
    auto loaded = load_flow_input_manifest(locked.db(), "d1");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->manifest, m);
    EXPECT_EQ((*loaded)->manifest_sha256, vorlith_core::sha256_hex(text));
    EXPECT_EQ((*loaded)->materialized_commit_oid, std::nullopt);
  }
  // Nothing else of the row may change the manifest's text.
  exec(*db, "DELETE FROM supervisor_flow_inputs");
  // Only a space before the last brace is added, so the JSON value is the same, but the digest is
  // that of the text without it. The load is refused, which shows that the digest covers the
  // stored bytes and not the parsed content.
  reserve(text.substr(0, text.size() - 1) + " }", "d1", "f1", 1, vorlith_core::sha256_hex(text));
  EXPECT_EQ(load(), "integrity: Flow dependencies: input manifest fingerprint changed");
}

TEST_F(FlowInputs, ManifestOfTheBoundSizeLoads) {
  auto m = manifest();
  // The manifest is measured with an empty responsibility and then filled with one-byte letters,
  // which brings the text to exactly the bound.
  m.worker_scope->responsibility.clear();
  const auto bare = serialize_flow_input_manifest(m).size();
  m.worker_scope->responsibility = std::string(kMaxFlowManifestBytes - bare, 'x');
  const auto text = serialize_flow_input_manifest(m);
  ASSERT_EQ(text.size(), kMaxFlowManifestBytes);
  reserve(text);
  EXPECT_EQ(load(), text);
}

// Each faulty manifest is stored with a correct digest, so the fingerprint check passes and the
// identity check has to find the fault.
TEST_F(FlowInputs, ManifestIdentityRules) {
  const std::string identity = "integrity: Flow dependencies: input manifest identity changed";
  struct Case {
    const char* name;
    void (*change)(FlowInputManifest&);
    std::int64_t row_attempt;
    // Null stands for the identity text that most cases share; "ok" means that the manifest loads
    // unchanged.
    const char* expected;
  };
  // The accepted combinations are schema 1 with either context version 2 and a scope, or version 1
  // or none without a scope. At most four inputs are allowed, and attempt and dispatch have to
  // agree with the row.
  const Case cases[] = {
      {"version 2 without scope", [](FlowInputManifest& m) { m.worker_scope.reset(); }, 1, nullptr},
      {"version 1 with scope", [](FlowInputManifest& m) { m.context_version = 1; }, 1, nullptr},
      {"version 3", [](FlowInputManifest& m) { m.context_version = 3; }, 1, nullptr},
      {"schema 2", [](FlowInputManifest& m) { m.schema_version = 2; }, 1, nullptr},
      {"five inputs",
       [](FlowInputManifest& m) {
         // Only the first input is the code input, so the number of inputs is the only thing
         // wrong.
         for (int i = 0; i < 5; ++i) m.inputs.push_back(binding("s" + std::to_string(i), "f0", i == 0));
       },
       1, nullptr},
      {"attempt 2 in an attempt-1 row", [](FlowInputManifest& m) { m.attempt = 2; }, 1, nullptr},
      {"other dispatch", [](FlowInputManifest& m) { m.dispatch_id = "d9"; }, 1, nullptr},
      {"no version, no scope",
       [](FlowInputManifest& m) {
         m.context_version.reset();
         m.worker_scope.reset();
       },
       1, "ok"},
      {"version 1 without scope, four inputs",
       [](FlowInputManifest& m) {
         m.context_version = 1;
         m.worker_scope.reset();
         for (int i = 0; i < 4; ++i) m.inputs.push_back(binding("s" + std::to_string(i), "f0", i == 0));
       },
       1, "ok"},
  };
  for (const auto& c : cases) {
    // The cases share dispatch d1, so the row of the preceding case has to go first.
    exec(*db, "DELETE FROM supervisor_flow_inputs");
    auto m = manifest();
    c.change(m);
    const auto text = serialize_flow_input_manifest(m);
    reserve(text, "d1", "f1", c.row_attempt);
    auto got = load();
    // load() gives the manifest text on success, which is shortened to "ok" to fit the table.
    EXPECT_EQ(got == text ? "ok" : got, c.expected ? c.expected : identity) << c.name;
  }
  // A materialised commit that is no OID.
  exec(*db, "DELETE FROM supervisor_flow_inputs");
  reserve(serialize_flow_input_manifest(manifest()));
  // Lets SQLite store values that a CHECK constraint would turn away, so the loader's own checks
  // can be reached.
  exec(*db, "PRAGMA ignore_check_constraints=ON");
  // Forty characters, but in upper case, and an object id has to be lowercase hex.
  exec(*db, "UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + std::string(40, 'A') + "'");
  EXPECT_EQ(load(), identity);
  // The row still carries the bad commit id from above, yet the text in the attempt column is
  // reported. The columns are read with their types before the identity is compared.
  exec(*db, "UPDATE supervisor_flow_inputs SET attempt='one'");
  EXPECT_EQ(load(), "integrity: Flow dependencies: input manifest has invalid SQLite representation");
}

TEST_F(FlowInputs, ManifestReaderNamesTheUnknownBindingKey) {
  auto m = manifest();
  m.inputs = {binding("author", "f0", true)};
  auto text = serialize_flow_input_manifest(m);
  // The key goes into the binding object, not the top level. The digest is taken after the
  // insertion, so the strict reader is what refuses the text.
  text.insert(text.find("\"stage_key\":\"author\""), "\"x\":1,");
  reserve(text);
  auto got = load();
  // Compared only up to the word "column", because the number depends on the length of the text
  // before the key.
  EXPECT_TRUE(got.starts_with(
      "integrity: Flow dependencies: unknown field `x`, expected one of `stage_key`, `fork_id`, `attempt`, "
      "`dispatch_id`, `validation_job_id`, `snapshot_oid`, `artifact_path`, `artifact_sha256`, `base_oid`, "
      "`git_common_dir`, `source_cwd`, `public_summary`, `public_summary_truncated`, `is_code_input` at line 1 "
      "column "))
      << got;
}

TEST_F(FlowInputs, BindingWithoutSummaryIsWrittenWithNull) {
  auto m = manifest();
  m.inputs = {binding("author", "f0", true)};
  auto text = serialize_flow_input_manifest(m);
  // Leave both summary keys out of the stored text.
  const std::string summary = "\"public_summary\":null,";
  // An unset summary is written as null, while its truncated flag is not written at all, as the
  // check below shows. The two optionals are handled differently on purpose of the expected text,
  // and stored digests depend on both forms.
  auto at = text.find(summary);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find("public_summary_truncated"), std::string::npos);
  auto without = text;
  without.erase(at, summary.size());
  reserve(without);
  // A row without the key loads, and writing it out again puts the null back. The written text can
  // thus differ from the stored one, so a digest has to be taken from the stored text and not from
  // a rewritten manifest.
  EXPECT_EQ(load(), text);

  m.inputs[0].public_summary = "done";
  m.inputs[0].public_summary_truncated = true;
  EXPECT_NE(serialize_flow_input_manifest(m).find("\"public_summary\":\"done\",\"public_summary_truncated\":true,"),
            std::string::npos);
}

TEST(FlowSnapshotOid, Forms) {
  EXPECT_TRUE(check_snapshot_oid(std::string(40, 'a')));
  EXPECT_TRUE(check_snapshot_oid(std::string(64, '0')));
  // One digit too few or too many for both lengths, an upper-case digit and no text at all. Only
  // 40 or 64 lowercase hex digits are an object id.
  for (const auto& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'), std::string(65, 'a'),
                          std::string(39, 'a') + "A", std::string()})
    EXPECT_EQ(outcome(check_snapshot_oid(bad)), "schema: invalid snapshot OID") << bad;
}

// ------------------------------------------------------------ worker scope

TEST(FlowWorkerScopeText, RendersTheFixedTextAroundEscapedData) {
  auto text = render_worker_scope({"build", "Builder", "Compile"});
  ASSERT_TRUE(text) << text.error().display();
  const std::string data = R"({"stage_key":"build","role":"Builder","responsibility":"Compile"})";
  // The fixed text is counted in bytes: 895 before the data line and 203 after it. Any change of
  // its wording moves these numbers, so it cannot pass unnoticed.
  EXPECT_EQ(text->find(data), 895u);
  EXPECT_EQ(text->size() - 895 - data.size(), 203u);
  std::vector<std::string> lines;
  // Splits at line feeds. Each round needs one at or after the current position, which holds
  // because the rendered text ends with a line feed.
  for (std::size_t at = 0; at < text->size();) {
    auto end = text->find('\n', at);
    lines.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Assigned Flow worker (version 2).");
  EXPECT_EQ(lines[4], data);
  EXPECT_EQ(lines[6], "");
  EXPECT_TRUE(text->ends_with("Apply them within the worker scope above:\n"));

  auto escaped = render_worker_scope({"build", " Builder ", "use <b> and `x` \"q\"\nnext \u00e9"});
  ASSERT_TRUE(escaped);
  EXPECT_NE(escaped->find(R"({"stage_key":"build","role":" Builder ","responsibility":"use \u003cb\u003e and )"
                          R"(\u0060x\u0060 \"q\"\nnext )"
                          "\u00e9\"}\n"),
            std::string::npos)
      << *escaped;
  EXPECT_EQ(escaped->find('<'), std::string::npos);

  EXPECT_EQ(outcome(render_worker_scope({"build", "Builder", "   "})),
            "integrity: Flow dependencies: empty worker scope");
  // A no-break space alone counts as empty, as plain spaces do, and the check covers the stage key
  // as well as the responsibility.
  EXPECT_EQ(outcome(render_worker_scope({"\u00a0", "Builder", "x"})),
            "integrity: Flow dependencies: empty worker scope");
}

TEST_F(FlowInputs, StageScopeComesFromTheStageAndItsFork) {
  // One lock serves the whole test, because the function is called directly here and not through a
  // wrapper.
  auto locked = db->lock_connection();
  auto scope = load_stage_scope(locked.db(), "r", "f1");
  ASSERT_TRUE(scope) << scope.error().display();
  EXPECT_EQ(scope->stage_key, "tester");
  EXPECT_EQ(scope->role, "tester");
  EXPECT_EQ(scope->responsibility, peer_review_chain().stages[1].responsibility);
  EXPECT_EQ(outcome(load_stage_scope(locked.db(), "r", "nofork")), "sqlite: Query returned no rows");
  // Fork f1 exists, but in run r. The run and the fork have to match together, so this is answered
  // like a fork that does not exist.
  EXPECT_EQ(outcome(load_stage_scope(locked.db(), "plain", "f1")), "sqlite: Query returned no rows");
}

// ------------------------------------------------------------ directions

TEST_F(FlowInputs, AcceptedUpdatesUpToTheBoundary) {
  // The events cover each way to be left out: 10 is an accepted command but no steer, 11 is for
  // another fork and 14 lies past the boundaries used below.
  steer(9, "first");
  event(10, "f1", "user_command_accepted", R"({"direction":{"operation":"retry","fork_id":"f1"}})");
  steer(11, "for another fork", "f2");
  steer(12, "second, for this fork", "f1");
  steer(14, "after the boundary");
  // Boundary 0 means that no updates are included, and the prompt comes back without the heading.
  EXPECT_EQ(compose(0), "P");
  const std::string header =
      "P\n\nAccepted user updates for this task (in order; newer updates resolve conflicts). Keep your assigned "
      "branch role and project scope. These requirements are already included in this launch:\n";
  EXPECT_EQ(compose(12), header + "\nUpdate 9:\nfirst\n\nUpdate 12:\nsecond, for this fork\n");
  EXPECT_EQ(compose(9), header + "\nUpdate 9:\nfirst\n");
  // Fork f2 gets the run-wide update 9 and its own update 11, which f1 did not get above.
  EXPECT_EQ(compose(11, "f2"), header + "\nUpdate 9:\nfirst\n\nUpdate 11:\nfor another fork\n");
  // A boundary other than 0 has to be the number of an accepted update. 10 is a retry, and no
  // update was recorded at 5, 13 or -1. An unknown boundary is refused and not rounded down to the
  // last update before it.
  for (std::int64_t bad : {10, 5, 13, -1})
    EXPECT_EQ(compose(bad), "integrity: launch requirement boundary is invalid") << bad;
}

TEST_F(FlowInputs, DirectionHistoryBounds) {
  const std::string over =
      "schema: task direction history exceeds 64 KiB or 256 updates; new direction was not accepted";
  auto check = [&] {
    auto locked = db->lock_connection();
    return outcome(check_direction_history_bounds(locked.db(), "r"));
  };
  // Fills the count limit exactly: 256 updates at numbers 100 to 355.
  for (int i = 0; i < 256; ++i) steer(100 + i, "x");
  EXPECT_EQ(check(), "ok");
  EXPECT_NE(compose(355), over);
  steer(400, "x");
  EXPECT_EQ(check(), over);
  // The 257th update lies at 400, after boundary 355, and still makes composing fail. The bound
  // applies to the run's whole history, not to the part a launch would include.
  EXPECT_EQ(compose(355), over);

  exec(*db, "DELETE FROM supervisor_events WHERE seq>=100");
  // One instruction of 65536 bytes is exactly 64 KiB and passes, although its JSON event is
  // longer. The bound therefore counts the instruction texts. The single letter added next goes
  // over it, with only two updates in the history.
  steer(100, std::string(65536, 'y'));
  EXPECT_EQ(check(), "ok");
  steer(101, "z");
  EXPECT_EQ(check(), over);
}

TEST_F(FlowInputs, EffectivePromptBound) {
  const std::string header =
      "\n\nAccepted user updates for this task (in order; newer updates resolve conflicts). Keep your assigned "
      "branch role and project scope. These requirements are already included in this launch:\n";
  const std::string update = "\nUpdate 9:\nu\n";
  steer(9, "u");
  // The prompt gets what heading and update leave of the bound, so the composed text ends on the
  // last allowed byte and one more letter goes over. The bound covers the finished text, not the
  // prompt passed in.
  const std::string prompt(kMaxLaunchPromptBytes - header.size() - update.size(), 'p');
  EXPECT_EQ(compose(9, "f1", prompt).size(), kMaxLaunchPromptBytes);
  EXPECT_EQ(compose(9, "f1", prompt + "p"), "schema: effective launch prompt exceeds 128 KiB");
}

// ------------------------------------------------------------ revisions

TEST_F(FlowInputs, RevisionPrompt) {
  EXPECT_EQ(revision(), "BASE");
  // The reason is trimmed before it is appended: "  fix it \n" ends up as "fix it".
  event(9, "f1", "branch_retry_requested", R"({"dispatch_id":"d1","context_version":1,"reason":"  fix it \n"})");
  EXPECT_EQ(revision(), "BASE\n\nRevision request for this attempt:\nfix it");
  // The event belongs to the same fork but to another dispatch, so it says nothing about this
  // attempt.
  EXPECT_EQ(revision("r", "f1", "d-other"), "BASE");
  // A rebuild request counts as a receipt just like a retry request. Two for one dispatch are a
  // conflict, and neither is preferred over the other.
  event(10, "f1", "flow_stage_rebuild_requested", R"({"dispatch_id":"d1","context_version":1,"reason":"again"})");
  EXPECT_EQ(revision(), "integrity: Flow dependencies: revision prompt has conflicting receipts");

  struct Case {
    std::string payload;
    std::string expected;
  };
  // The longest reason that is accepted. One case surrounds it with spaces, which shows that the
  // length is measured after trimming.
  const std::string long_reason(4000, 'r');
  // A receipt without context_version is passed over and leaves the base prompt, but one whose
  // version is null, 1.0 or 2 is refused. Absent and null are thus not the same here. The reason
  // is looked at only for version 1, and a reason that is not a text counts as missing.
  const std::vector<Case> cases = {
      {R"({"dispatch_id":"d1"})", "BASE"},
      {R"({"dispatch_id":"d1","context_version":1.0,"reason":"x"})",
       "integrity: Flow dependencies: unknown revision prompt version"},
      {R"({"dispatch_id":"d1","context_version":null,"reason":"x"})",
       "integrity: Flow dependencies: unknown revision prompt version"},
      {R"({"dispatch_id":"d1","context_version":2,"reason":"x"})",
       "integrity: Flow dependencies: unknown revision prompt version"},
      {R"({"dispatch_id":"d1","context_version":1})", "integrity: Flow dependencies: revision reason is missing"},
      {R"({"dispatch_id":"d1","context_version":1,"reason":5})",
       "integrity: Flow dependencies: revision reason is missing"},
      {R"({"dispatch_id":"d1","context_version":1,"reason":"  "})", "schema: supervisor action text out of range"},
      {R"({"dispatch_id":"d1","context_version":1,"reason":"  )" + long_reason + R"(  "})",
       "BASE\n\nRevision request for this attempt:\n" + long_reason},
      {R"({"dispatch_id":"d1","context_version":1,"reason":")" + long_reason + R"(r"})",
       "schema: supervisor action text out of range"},
      // The database reads this text; the strict reader refuses its depth.
      {R"({"dispatch_id":"d1","context_version":1,"reason":"x","deep":)" + std::string(200, '[') +
           std::string(200, ']') + "}",
       "integrity: Flow dependencies: invalid revision prompt receipt"},
  };
  for (const auto& c : cases) {
    // Removes the events the test added, so each case has exactly one receipt and cannot end in
    // the conflict answer.
    exec(*db, "DELETE FROM supervisor_events WHERE seq>=9");
    event(9, "f1", "branch_retry_requested", c.payload);
    EXPECT_EQ(revision(), c.expected) << c.payload;
  }
  // A run that is not a registered flow keeps its base prompt.
  run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal,cwd) "
      "VALUES('pf','plain','tp','l','codex','t','running',1,0,'/src')");
  // The receipt itself is well formed; it is the run that decides. For a registered flow the same
  // payload would have added "x" to the prompt.
  event(1, "pf", "branch_retry_requested", R"({"dispatch_id":"d1","context_version":1,"reason":"x"})", "plain");
  EXPECT_EQ(revision("plain", "pf"), "BASE");
}

TEST(FlowActionText, Bounds) {
  EXPECT_EQ(*bounded_action_text(" \u3000 hi \n"), "hi");
  // 4000 characters of two bytes are 8000 bytes and still pass, so this limit is counted in
  // characters. One more letter is refused below.
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "\u00e9";
  EXPECT_EQ(*bounded_action_text(wide), wide);
  EXPECT_EQ(outcome(bounded_action_text(wide + "e")), "schema: supervisor action text out of range");
  EXPECT_EQ(outcome(bounded_action_text("")), "schema: supervisor action text out of range");
}

// ------------------------------------------------------------ invalidation

TEST(FlowRebuildJobId, DigestOfTheIdentityArray) {
  // The id depends on run, fork and attempt alone, so working it out again for the same attempt
  // gives the same job id.
  const auto id = flow_rebuild_job_id("r", "f", 3);
  EXPECT_EQ(id, "flow-rebuild-" + vorlith_core::sha256_hex(R"(["r","f",3])"));
  // 13 characters of prefix and 64 hex digits make 77.
  EXPECT_EQ(id.size(), 77u);
  EXPECT_EQ(flow_rebuild_job_id("r", "f", 3), id);
  // The three parts are hashed as a JSON array. A quote in the run id is escaped, so different
  // parts cannot run together into the same text.
  EXPECT_EQ(flow_rebuild_job_id("r\"", "f", -1),
            "flow-rebuild-" + vorlith_core::sha256_hex(R"(["r\"","f",-1])"));
}

TEST_F(FlowInputs, StageInvalidation) {
  // Shows the two things a caller acts on, the number of the invalidation event and the fork whose
  // change caused it, or "absent" when the stage was not invalidated.
  auto load_invalidation = [&](const std::string& fork = "f2", const std::string& dispatch = "d2") {
    auto locked = db->lock_connection();
    auto loaded = load_stage_invalidation(locked.db(), "r", fork, dispatch);
    if (!loaded) return loaded.error().display();
    return *loaded ? "seq " + std::to_string((*loaded)->seq) + " from " + (*loaded)->record.source_fork_id
                   : std::string("absent");
  };
  // A correct record for attempt 1 whose action id is the rebuild job id for the same run, fork
  // and attempt. Each part can then be made wrong by itself.
  auto record = [](const std::string& fork, const std::string& dispatch, const std::string& source,
                   std::int64_t source_seq) {
    Invalidation inv{1, "r", fork, 1, dispatch, source, source_seq, flow_rebuild_job_id("r", fork, 1)};
    return vorlith_core::record::to_text(inv);
  };
  EXPECT_EQ(load_invalidation(), "absent");
  // These are the possible sources. 9, 10 and 11 are good receipts of f0, f1 and f2; 12 has an
  // unsupported version, 13 has none, and 40 comes later than the invalidation events of the
  // cases.
  event(9, "f0", "branch_retry_requested", R"({"dispatch_id":"d0","context_version":1,"reason":"x"})");
  event(10, "f1", "branch_retry_requested", R"({"dispatch_id":"d1","context_version":1,"reason":"x"})");
  event(11, "f2", "branch_retry_requested", R"({"dispatch_id":"d2","context_version":1,"reason":"x"})");
  event(12, "f0", "branch_retry_requested", R"({"dispatch_id":"d0","context_version":2,"reason":"x"})");
  event(13, "f0", "branch_retry_requested", R"({"dispatch_id":"d0"})");
  event(40, "f1", "branch_retry_requested", R"({"dispatch_id":"d1","context_version":1,"reason":"x"})");

  // The source two stages up passes; the direct one too.
  event(20, "f2", "flow_stage_invalidated", record("f2", "d2", "f0", 9));
  EXPECT_EQ(load_invalidation(), "seq 20 from f0");
  // Here the source is the stage directly above. Each stage has its own invalidation, found by
  // fork and dispatch, so the one of f2 does not get in the way.
  event(21, "f1", "flow_stage_invalidated", record("f1", "d1", "f0", 9));
  EXPECT_EQ(load_invalidation("f1", "d1"), "seq 21 from f0");

  const std::string changed = "integrity: Flow dependencies: stage revision identity changed";
  const std::string invalid = "integrity: Flow dependencies: invalid stage revision";
  // Sets the attempt in the record and the attempt inside the action id apart from each other.
  // With (3, 2) the two disagree; with (0, 0) they agree and the attempt itself is out of range.
  auto with_attempt = [](std::int64_t attempt, std::int64_t action_attempt) {
    Invalidation inv{1, "r", "f2", attempt, "d2", "f0", 9, flow_rebuild_job_id("r", "f2", action_attempt)};
    return vorlith_core::record::to_text(inv);
  };
  struct Case {
    std::string name;
    std::string payload;
    std::int64_t seq;
    std::string expected;
  };
  auto base = record("f2", "d2", "f0", 9);
  // Exchanges the first match in the good record. The text to replace has to be there, as
  // replace() throws when given a position that was not found.
  auto replaced = [&](const std::string& from, const std::string& to) {
    auto text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Two answers are kept apart. A record that cannot be read strictly, through an extra key, a
  // missing key or a float attempt, is invalid. One that reads well but does not fit the run, the
  // graph or the source event has a changed identity. A source has to be upstream, earlier than
  // the invalidation and a version 1 receipt.
  const std::vector<Case> cases = {
      {"downstream source", record("f1", "d1", "f2", 11), 30, changed},
      {"itself as source", record("f2", "d2", "f2", 11), 30, changed},
      {"source seq after its own", record("f2", "d2", "f1", 40), 30, changed},
      {"source version 2", record("f2", "d2", "f0", 12), 30, changed},
      {"source without version", record("f2", "d2", "f0", 13), 30, changed},
      {"no source event", record("f2", "d2", "f0", 8), 30, changed},
      {"action of another attempt", with_attempt(3, 2), 30, changed},
      {"attempt 0", with_attempt(0, 0), 30, changed},
      {"schema 2", replaced("\"schema_version\":1", "\"schema_version\":2"), 30, changed},
      {"other run", replaced("\"run_id\":\"r\"", "\"run_id\":\"x\""), 30, changed},
      {"extra key", replaced("{", "{\"x\":1,"), 30, invalid},
      {"attempt 1.0", replaced("\"attempt\":1", "\"attempt\":1.0"), 30, invalid},
      {"missing key", base.substr(0, base.find(",\"action_id\"")) + "}", 30, invalid},
  };
  for (const auto& c : cases) {
    // At most one invalidation per attempt is allowed, so the preceding one has to go before the
    // next case.
    exec(*db, "DELETE FROM supervisor_events WHERE kind='flow_stage_invalidated'");
    // This case needs a stage that has something below it, so it is stored for f1 with f2 as the
    // source; the others use f2.
    const bool downstream = c.name == "downstream source";
    event(c.seq, downstream ? "f1" : "f2", "flow_stage_invalidated", c.payload);
    EXPECT_EQ(downstream ? load_invalidation("f1", "d1") : load_invalidation(), c.expected) << c.name;
  }
  exec(*db, "DELETE FROM supervisor_events WHERE kind='flow_stage_invalidated'");
  // Two events with the same payload are refused as well; equal content does not make the second
  // one harmless.
  event(30, "f2", "flow_stage_invalidated", base);
  event(31, "f2", "flow_stage_invalidated", base);
  EXPECT_EQ(load_invalidation(), "integrity: Flow dependencies: multiple invalidations for one attempt");
}

// ------------------------------------------------------------ launch check

TEST_F(FlowInputs, LaunchJobCurrentWhileItsPayloadMatches) {
  EXPECT_EQ(launch(), "current");
  // An unknown job is answered, not reported as an error, unlike in the functions that look up the
  // inputs of a launch.
  EXPECT_EQ(launch("job-unknown"), "not current");
  const auto original = payload();
  auto value = nlohmann::json::parse(original);
  // Applies one change to a copy of the stored payload, leaving the original value for the next
  // case.
  auto changed = [&](auto change) {
    auto v = value;
    change(v);
    return vorlith_core::json::dump_compact(v);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The ten fields by position. Contracts and presets may be read in this form, but a launch
  // payload has to be an object.
  nlohmann::json array = nlohmann::json::array();
  for (const auto* key : {"schema_version", "run_id", "fork_id", "dispatch_id", "attempt", "ordinal", "tile_id",
                          "agent_type", "cwd", "prompt"})
    array.push_back(value[key]);
  // Payloads are compared by their fields, so an extra key or outer white space does no harm,
  // while one line feed more in the prompt does. Values of the wrong type or range, such as 2^64 -
  // 1 as ordinal, make the job not current and raise no error.
  const std::vector<Case> cases = {
      {"extra key", changed([](nlohmann::json& v) { v["zzz"] = {1, 2}; }), "current"},
      {"spaces", " " + original + " \n", "current"},
      {"schema 2", changed([](nlohmann::json& v) { v["schema_version"] = 2; }), "not current"},
      {"attempt text", changed([](nlohmann::json& v) { v["attempt"] = "1"; }), "not current"},
      {"attempt -1", changed([](nlohmann::json& v) { v["attempt"] = -1; }), "not current"},
      {"attempt 2", changed([](nlohmann::json& v) { v["attempt"] = 2; }), "not current"},
      {"ordinal past i64", changed([](nlohmann::json& v) { v["ordinal"] = 18446744073709551615ull; }),
       "not current"},
      {"prompt with a line feed",
       changed([](nlohmann::json& v) { v["prompt"] = v["prompt"].get<std::string>() + "\n"; }), "not current"},
      {"cwd", changed([](nlohmann::json& v) { v["cwd"] = "/elsewhere"; }), "not current"},
      {"tile", changed([](nlohmann::json& v) { v["tile_id"] = "t9"; }), "not current"},
      {"agent type", changed([](nlohmann::json& v) { v["agent_type"] = "other"; }), "not current"},
      {"array form", vorlith_core::json::dump_compact(array), "not current"},
      {"trailing text", original + " x", "not current"},
  };
  for (const auto& c : cases) {
    set_payload(c.text);
    EXPECT_EQ(launch(), c.expected) << c.name;
  }
  // The rows below reuse this payload, so the job has to be current again before its key is
  // tested.
  set_payload(original);

  // The job must be the launch of the fork's current dispatch.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at) VALUES('job-x','r','f0','launch_branch','launch:x',?1,'pending',1,1,1)",
      original);
  // Same fork and same payload as job-d0, but its key is not the one of the fork's dispatch, so it
  // cannot launch in its place.
  EXPECT_EQ(launch("job-x"), "not current");
  // The key has to equal "launch:" and the dispatch id in full; a longer key that starts the same
  // way does not count.
  exec(*db, "UPDATE supervisor_jobs SET idempotency_key='launch:d0-other' WHERE id='job-d0'");
  EXPECT_EQ(launch(), "not current");
  exec(*db, "UPDATE supervisor_jobs SET idempotency_key='launch:d0' WHERE id='job-d0'");
  EXPECT_EQ(launch(), "current");
}

TEST_F(FlowInputs, LaunchJobOfADoneFork) {
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f0'");
  // A done fork has a current launch only when the caller asks for it with allow_done, and then
  // only in some run states.
  EXPECT_EQ(launch("job-d0", false), "not current");
  for (const auto* status : {"running", "complete", "cancelled"}) {
    exec(*db, std::string("UPDATE ensemble_runs SET status='") + status + "' WHERE id='r'");
    EXPECT_EQ(launch("job-d0", true), "current") << status;
  }
  // Partial is the run state shown here in which even allow_done does not help.
  exec(*db, "UPDATE ensemble_runs SET status='partial' WHERE id='r'");
  EXPECT_EQ(launch("job-d0", true), "not current");
}

TEST_F(FlowInputs, LaunchPromptIsRebuiltWithRevisionsAndUpdates) {
  const auto original = nlohmann::json::parse(payload());
  auto with_prompt = [&](const std::string& prompt) {
    auto v = original;
    v["prompt"] = prompt;
    set_payload(vorlith_core::json::dump_compact(v));
  };
  // The prompt as queued, without updates or revisions. Each expected prompt below is built from
  // it again, not from the one before.
  const std::string base = original["prompt"];
  steer(9, "be quick");
  run("INSERT INTO supervisor_launch_requirements(launch_job_id,run_id,through_seq,created_at) "
      "VALUES('job-d0','r',9,1)");
  // The requirement row says that this launch includes updates through 9, but the payload still
  // holds the prompt without them. The check composes the prompt anew and finds a difference.
  EXPECT_EQ(launch(), "not current");
  std::string updated;
  {
    // The lock ends with this block, before the payload is written through the database object.
    auto locked = db->lock_connection();
    updated = *compose_effective_launch_prompt(locked.db(), "r", "f0", base, 9);
  }
  with_prompt(updated);
  EXPECT_EQ(launch(), "current");

  // A receipt for the dispatch changes the prompt until it is rewritten.
  event(10, "f0", "branch_retry_requested", R"({"dispatch_id":"d0","context_version":1,"reason":"redo"})");
  EXPECT_EQ(launch(), "not current");
  {
    auto locked = db->lock_connection();
    // The order matters: the revision is added to the base prompt first and the user updates
    // follow it. The other way round would give another text, and the launch would stay not
    // current.
    updated = *compose_effective_launch_prompt(
        locked.db(), "r", "f0", base + "\n\nRevision request for this attempt:\nredo", 9);
  }
  with_prompt(updated);
  EXPECT_EQ(launch(), "current");

  // Requirements of another run, or a rebuild that fails, are answers.
  exec(*db, "UPDATE supervisor_launch_requirements SET run_id='plain'");
  EXPECT_EQ(launch(), "not current");
  // The run is put right in the same statement, so only the boundary is wrong. Composing with 8
  // fails, and the launch check turns that error into "not current".
  exec(*db, "UPDATE supervisor_launch_requirements SET run_id='r', through_seq=8");
  EXPECT_EQ(launch(), "not current");
}

// ------------------------------------------------------------ frozen context

TEST(FlowFrozenContext, RendersScopePromptAndContext) {
  auto m = manifest();
  // One code input and one that only informs. Exactly one code input is required, as the refusals
  // further down show.
  m.inputs = {binding("author", "f0", true), binding("review", "f9", false)};
  // Markup characters, to follow the same summary through two writers: the handoff record keeps
  // them and the prompt escapes them.
  m.inputs[1].public_summary = "ok <b>`x`</b>";
  auto rendered = render_frozen_input_context(m, kManifestSha, "PROMPT");
  ASSERT_TRUE(rendered) << rendered.error().display();
  auto scope = *render_worker_scope(*m.worker_scope);
  // The order of the parts is scope, launch prompt, an empty line and then the frozen context.
  ASSERT_TRUE(rendered->starts_with(scope + "PROMPT\n\n"));
  auto handoff = build_flow_handoff(m, kManifestSha);
  ASSERT_TRUE(handoff && *handoff);
  // The reference is made of run, fork and attempt, so each attempt has a handoff of its own.
  EXPECT_EQ((*handoff)->handoff_ref, "refs/vorlith/flow-inputs/r/f1/attempt-1/handoff");
  EXPECT_EQ((*handoff)->handoff_sha256, vorlith_core::sha256_hex((*handoff)->record));
  // The record keeps the summary as it is.
  EXPECT_NE((*handoff)->record.find(R"("excerpt":"ok <b>`x`</b>","source_truncated":false,"truncated":false)"),
            std::string::npos);

  // Skips the scope, the 6 characters of "PROMPT" and the two line feeds.
  const std::string context = rendered->substr(scope.size() + 6 + 2);
  std::vector<std::string> lines;
  // The last line has no line feed, so its end falls back to the size of the text. The position
  // then goes one past the end and the loop stops.
  for (std::size_t at = 0; at <= context.size();) {
    auto end = context.find('\n', at);
    if (end == std::string::npos) end = context.size();
    lines.push_back(context.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0],
            "Frozen Flow inputs (version 1). Keep your assigned role and the accepted user requirements above.");
  // The command compares the base with the snapshot of the code input, so only that input's object
  // ids are used here.
  EXPECT_EQ(lines[2], "git --no-replace-objects diff --binary " + kBase + " " + kSnapshot);
  EXPECT_EQ(lines[4], "git --no-replace-objects cat-file blob refs/vorlith/flow-inputs/r/f1/attempt-1/handoff");
  EXPECT_EQ(lines[7], "Frozen input metadata (JSON data):");
  const auto& data = lines[8];
  // The metadata line carries no bracket or backtick at all, wherever the text came from; the
  // escapes in the next check stand in their place.
  EXPECT_EQ(data.find_first_of("<>`"), std::string::npos);
  EXPECT_NE(data.find(R"("excerpt":"ok \u003cb\u003e\u0060x\u0060\u003c/b\u003e")"), std::string::npos) << data;
  auto value = nlohmann::json::parse(data);
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  // The parsed object lists its keys sorted, so this proves which keys there are. The order in the
  // text itself is checked by the line after it.
  EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "dispatch_id", "fork_id", "handoff_ref", "handoff_sha256",
                                            "inputs", "manifest_sha256", "run_id", "version"}));
  EXPECT_TRUE(data.starts_with(R"({"attempt":1,"dispatch_id":"d1","fork_id":"f1","handoff_ref":)"));
  // The metadata uses other names than the manifest: tree_oid holds the snapshot id, patch_sha256
  // the artifact digest and stage the stage key. A missing summary is written as null.
  EXPECT_NE(data.find(R"({"attempt":1,"base_oid":")" + kBase +
                      R"(","code_input":true,"dispatch_id":"d-f0","fork_id":"f0","patch_sha256":")" + kPatchSha +
                      R"(","public_summary":null,"stage":"author","tree_oid":")" + kSnapshot +
                      R"(","validation_job_id":"validate-d-f0"})"),
            std::string::npos)
      << data;
  EXPECT_EQ(value["handoff_sha256"], (*handoff)->handoff_sha256);
  // The same inputs always give the same bytes.
  EXPECT_EQ(*render_frozen_input_context(m, kManifestSha, "PROMPT"), *rendered);
  // The handoff is referred to by its digest, so building it twice from the same manifest has to
  // give the same record.
  EXPECT_EQ((*build_flow_handoff(m, kManifestSha))->record, (*handoff)->record);
}

TEST(FlowFrozenContext, SummaryExcerpts) {
  auto m = manifest();
  m.inputs = {binding("author", "f0", true)};
  // Gives the summary object of the first input. Without a limit the summary is written in full,
  // as the handoff record needs it; with one it is an excerpt for the prompt.
  auto summary_of = [&](std::optional<std::size_t> limit) {
    auto context = build_input_context(m, kManifestSha, limit);
    EXPECT_TRUE(context);
    return (*context)["inputs"][0]["public_summary"];
  };
  m.inputs[0].public_summary = std::string(600, 's');
  EXPECT_EQ(summary_of(kPromptSummaryExcerptBytes)["excerpt"], std::string(512, 's'));
  // This flag tells that the excerpt was cut here. It is separate from source_truncated, which
  // passes on what the manifest says about the summary it was given.
  EXPECT_EQ(summary_of(kPromptSummaryExcerptBytes)["truncated"], true);
  EXPECT_EQ(summary_of(std::nullopt)["excerpt"], std::string(600, 's'));
  EXPECT_EQ(summary_of(std::nullopt)["truncated"], false);
  // A three-byte character at bytes 511 to 513 is not cut.
  m.inputs[0].public_summary = std::string(510, 's') + "\u20ac" + "tail";
  m.inputs[0].public_summary_truncated = true;
  // The limit of 512 would fall inside the three-byte character, since 510 + 3 is 513. The cut
  // steps back to the last whole character and leaves 510 bytes.
  EXPECT_EQ(summary_of(kPromptSummaryExcerptBytes)["excerpt"], std::string(510, 's'));
  EXPECT_EQ(summary_of(kPromptSummaryExcerptBytes)["source_truncated"], true);
}

TEST(FlowFrozenContext, Refusals) {
  struct Case {
    std::string name;
    void (*change)(FlowInputManifest&);
    std::string expected;
  };
  // Each case spoils one thing in a manifest that renders otherwise. Run and fork ids become part
  // of a reference name, so a dot, a slash or 201 characters are refused. Attempts 0 and 1000001
  // are refused as well. Object ids and digests are checked for each input, not only for the code
  // input.
  const std::vector<Case> cases = {
      {"two code inputs", [](FlowInputManifest& m) { m.inputs[1].is_code_input = true; },
       "integrity: Flow dependencies: input context needs exactly one code input"},
      {"no code input", [](FlowInputManifest& m) { m.inputs[0].is_code_input = false; },
       "integrity: Flow dependencies: input context needs exactly one code input"},
      {"five bindings",
       [](FlowInputManifest& m) {
         // Three more on top of the two that are there make five, one above the limit.
         for (int i = 0; i < 3; ++i) m.inputs.push_back(binding("x" + std::to_string(i), "f0", false));
       },
       "integrity: Flow dependencies: unsupported input context version or size"},
      {"context version 3", [](FlowInputManifest& m) { m.context_version = 3; },
       "integrity: Flow dependencies: unsupported input context version or size"},
      {"run id with a dot", [](FlowInputManifest& m) { m.run_id = "r.1"; },
       "integrity: Flow dependencies: invalid handoff reference identity"},
      {"run id of 201", [](FlowInputManifest& m) { m.run_id = std::string(201, 'r'); },
       "integrity: Flow dependencies: invalid handoff reference identity"},
      {"fork id with a slash", [](FlowInputManifest& m) { m.fork_id = "f/1"; },
       "integrity: Flow dependencies: invalid handoff reference identity"},
      {"attempt 1000001", [](FlowInputManifest& m) { m.attempt = 1000001; },
       "integrity: Flow dependencies: invalid handoff attempt"},
      {"attempt 0", [](FlowInputManifest& m) { m.attempt = 0; },
       "integrity: Flow dependencies: invalid handoff attempt"},
      {"upper-case snapshot", [](FlowInputManifest& m) { m.inputs[1].snapshot_oid = std::string(40, 'B'); },
       "schema: invalid snapshot OID"},
      {"short base", [](FlowInputManifest& m) { m.inputs[0].base_oid = std::string(39, 'a'); },
       "schema: invalid snapshot OID"},
      {"patch digest", [](FlowInputManifest& m) { m.inputs[0].artifact_sha256 = std::string(63, 'c'); },
       "schema: invalid artifact SHA-256"},
      {"version 2 without scope", [](FlowInputManifest& m) { m.worker_scope.reset(); },
       "integrity: Flow dependencies: missing worker scope"},
      {"blank scope", [](FlowInputManifest& m) { m.worker_scope->role = " "; },
       "integrity: Flow dependencies: empty worker scope"},
  };
  for (const auto& c : cases) {
    auto m = manifest();
    m.inputs = {binding("author", "f0", true), binding("review", "f9", false)};
    c.change(m);
    EXPECT_EQ(outcome(render_frozen_input_context(m, kManifestSha, "P")), c.expected) << c.name;
  }
  auto m = manifest();
  m.inputs = {binding("author", "f0", true)};
  // The digest of the manifest is an argument and is checked like the others; upper case is
  // refused.
  EXPECT_EQ(outcome(build_flow_handoff(m, std::string(64, 'D'))), "schema: invalid artifact SHA-256");
  // Without inputs or a context version: no handoff, the prompt after the scope.
  auto bare = manifest();
  EXPECT_EQ(*build_flow_handoff(bare, kManifestSha), std::nullopt);
  // A manifest of version 2 without inputs still puts the scope in front, but adds no empty line
  // and no context after the prompt.
  EXPECT_EQ(*render_frozen_input_context(bare, kManifestSha, "P"), *render_worker_scope(*bare.worker_scope) + "P");
  m.context_version.reset();
  m.worker_scope.reset();
  // Without a context version the inputs are left out of the prompt, even though the manifest has
  // one.
  EXPECT_EQ(*build_flow_handoff(m, kManifestSha), std::nullopt);
  EXPECT_EQ(*render_frozen_input_context(m, kManifestSha, "P"), "P");
}

TEST(FlowFrozenContext, Bounds) {
  auto m = manifest();
  // Version 1 goes without a scope, so the rendered text consists of the context alone and can be
  // measured.
  m.context_version = 1;
  m.worker_scope.reset();
  m.inputs = {binding("author", "f0", true)};
  // Fill the record to exactly 64 KiB through the summary.
  auto record_size = [&] { return (*build_flow_handoff(m, kManifestSha))->record.size(); };
  // An empty summary and no summary take different space, because the first is written as an
  // object and the second as null. Measuring with the empty one makes each added letter count for
  // one byte.
  m.inputs[0].public_summary = "";
  const auto empty = record_size();
  m.inputs[0].public_summary = std::string(kMaxHandoffRecordBytes - empty, 's');
  ASSERT_EQ(record_size(), kMaxHandoffRecordBytes);
  // The handoff keeps the summary in full, so a summary can push it over. It is refused then and
  // not shortened.
  m.inputs[0].public_summary->push_back('s');
  EXPECT_EQ(outcome(build_flow_handoff(m, kManifestSha)),
            "integrity: Flow dependencies: full frozen handoff exceeds 64 KiB");

  // The context text alone is bounded: grow it through the identity.
  m.inputs[0].public_summary.reset();
  // Gives 0 when rendering is refused, so a failure cannot pass for the wanted size.
  auto context_size = [&] {
    auto text = render_frozen_input_context(m, kManifestSha, "");
    return text ? text->size() : 0;
  };
  m.dispatch_id = "";
  const auto small = context_size();
  // The launch's dispatch id takes one byte of context for each letter. It changes the handoff
  // too, but that appears in the context only by its reference and a digest of fixed length, so
  // the size can be worked out in advance.
  m.dispatch_id = std::string(kMaxInputContextTextBytes - small, 'd');
  EXPECT_EQ(context_size(), kMaxInputContextTextBytes);
  m.dispatch_id += "d";
  EXPECT_EQ(outcome(render_frozen_input_context(m, kManifestSha, "")),
            "integrity: Flow dependencies: frozen input context exceeds the launch prompt bound");
  m.dispatch_id.pop_back();
  // The context is back within its own bound here. This time the whole prompt is too long, and it
  // is refused with the same text.
  EXPECT_EQ(outcome(render_frozen_input_context(m, kManifestSha, std::string(kMaxLaunchPromptBytes, 'p'))),
            "integrity: Flow dependencies: frozen input context exceeds the launch prompt bound");
}

TEST_F(FlowInputs, FrozenContextOfALaunch) {
  auto load_context = [&](const std::string& job) {
    auto locked = db->lock_connection();
    auto prompt = load_frozen_input_context(locked.db(), job, "P");
    return prompt ? *prompt : prompt.error().display();
  };
  // Without a reservation the prompt is returned as it was given, while an unknown job is an
  // error.
  EXPECT_EQ(load_context("job-d1"), "P");
  EXPECT_EQ(load_context("job-none"), "sqlite: Query returned no rows");
  auto m = manifest();
  m.inputs = {binding("author", "f0", true)};
  const auto text = serialize_flow_input_manifest(m);
  reserve(text);
  // The digest shown in the context is that of the stored manifest text.
  EXPECT_EQ(load_context("job-d1"), *render_frozen_input_context(m, vorlith_core::sha256_hex(text), "P"));
  // A manifest of another fork under this launch's dispatch.
  exec(*db, "DELETE FROM supervisor_flow_inputs");
  // Row and manifest agree with each other on fork f2, so the manifest loads. The fault is that
  // dispatch d1 belongs to the launch of f1.
  auto other = manifest("f2", "d1");
  reserve(serialize_flow_input_manifest(other), "d1", "f2");
  EXPECT_EQ(load_context("job-d1"), "integrity: Flow dependencies: input context belongs to another launch");
}

// ------------------------------------------------------------ resolution

// author -> tester, and the reviewer on both, taking the author's code.
FlowGraphContract diamond() {
  auto c = peer_review_chain();
  // Listed with the tester first, so a result with the author first can only come from sorting by
  // stage key.
  c.stages[2].depends_on = {"tester", "author"};
  c.stages[2].input_from = "author";
  return c;
}

// Brings the flow to the point where author and tester are done and the reviewer, fork f2 with
// job-d2, is next. Its helpers write the rows that reserving, materialising and validating would
// leave behind.
class FlowResolution : public FlowInputs {
 protected:
  // Takes effect because the base fixture asks for the contract in SetUp.
  FlowGraphContract contract() const override { return diamond(); }

  // The repository every stage shares; each input names it.
  std::string git_common_dir = "/src/.git";

  void SetUp() override {
    FlowInputs::SetUp();
    // The run and its forks get the same baseline, since a stage whose baseline differs from the
    // registered one is refused.
    run("UPDATE supervisor_flow_runs SET base_oid=?1,git_common_dir=?2", kBase, git_common_dir);
    run("UPDATE ensemble_forks SET base_oid=?1,git_common_dir=?2 WHERE run_id='r'", kBase, git_common_dir);
    // The author and the tester are done and verified; the reviewer is
    // what is resolved.
    reserve_current("f0", "d0");
    // The author has no inputs, so its worktree starts from the base. The tester takes the
    // author's code and starts from the author's snapshot. The author has to be finished before
    // the tester is reserved, because the bindings of the tester come from its output.
    materialize("d0", kBase);
    finish("f0", "d0");
    reserve_current("f1", "d1");
    materialize("d1", kSnapshot);
    finish("f1", "d1");
  }

  // Reserves what the fork's stage resolves to now and rewrites its launch
  // payload's prompt to match, as the input reservation does.
  void reserve_current(const std::string& fork, const std::string& dispatch) {
    auto locked = db->lock_connection();
    auto scope = load_stage_scope(locked.db(), "r", fork);
    ASSERT_TRUE(scope) << scope.error().display();
    auto bindings = resolve_stage_input_bindings(locked.db(), "r", fork);
    // A failed ASSERT ends this helper only, and the caller goes on. The first message in the log
    // is therefore the one to look at.
    ASSERT_TRUE(bindings) << bindings.error().display();
    // The outer result tells of errors, the inner optional of readiness. Both have to hold before
    // the bindings can be used.
    ASSERT_TRUE(*bindings);
    auto m = manifest(fork, dispatch);
    m.worker_scope = *scope;
    m.inputs = **bindings;
    const auto text = serialize_flow_input_manifest(m);
    // The base prompt of a launch: the run's prompt, an empty line and the task text of the fork.
    // The frozen context is built around it.
    const auto base = sqlite_rows(locked.db(), "SELECT r.prompt||char(10)||char(10)||f.task_text FROM ensemble_forks "
                                                "f JOIN ensemble_runs r ON r.id=f.run_id WHERE f.id='" +
                                                    fork + "'")
                          .at(0);
    auto prompt = render_frozen_input_context(m, vorlith_core::sha256_hex(text), base);
    ASSERT_TRUE(prompt) << prompt.error().display();
    auto payload_value = nlohmann::json::parse(
        sqlite_rows(locked.db(), "SELECT payload_json FROM supervisor_jobs WHERE id='job-" + dispatch + "'").at(0));
    // Only the prompt is exchanged; the other fields still have to match the fork for the launch
    // to be current.
    payload_value["prompt"] = *prompt;
    Statement update;
    ASSERT_TRUE(prepare_bound(update, locked.db(), "UPDATE supervisor_jobs SET payload_json=?1 WHERE id=?2",
                              vorlith_core::json::dump_compact(payload_value), "job-" + dispatch));
    ASSERT_TRUE(update.step());
    Statement insert;
    ASSERT_TRUE(prepare_bound(insert, locked.db(),
                              "INSERT INTO supervisor_flow_inputs(run_id,fork_id,attempt,dispatch_id,manifest_json,"
                              "manifest_sha256,created_at) VALUES('r',?1,1,?2,?3,?4,1)",
                              fork, dispatch, text, vorlith_core::sha256_hex(text)));
    auto inserted = insert.step();
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  // Materialising leaves two traces, the commit on the input row and the time on the fork. Both
  // are needed: a test below clears the time alone and the baseline counts as lost.
  void materialize(const std::string& dispatch, const std::string& commit) {
    run("UPDATE supervisor_flow_inputs SET materialized_commit_oid=?1 WHERE dispatch_id=?2", commit, dispatch);
    run("UPDATE ensemble_forks SET worktree_materialized_at=1 WHERE dispatch_id=?1", dispatch);
  }

  // The fork done with a published, verified Git-only validation.
  void finish(const std::string& fork, const std::string& dispatch) {
    // The patch differs for each fork, and digest and path are derived from it, so fork row and
    // snapshot row agree and the upstreams have different artifacts.
    const std::string patch = "patch of " + fork + "\n";
    const std::string sha256 = vorlith_core::sha256_hex(patch);
    const std::string path = validation_artifact_path("r", fork, 1, sha256);
    // A check that passed and names the one changed file, which is listed as changed in both rows
    // as well.
    const StoredGitValidationEvidence e{std::string(kSnapshotDiffCheckCommand), true, 0, "", {"a.txt"}};
    const auto evidence = *json_value_to_text(StoredGitValidationEvidence::to_value(e));
    const auto changed = *changed_files_to_json({"a.txt"});
    // The fork row repeats evidence, path, digest and changed files of the snapshot stored further
    // down.
    run("UPDATE ensemble_forks SET status='done',validation_outcome='git_only',git_validation_evidence_json=?1,"
        "artifact_path=?2,artifact_sha256=?3,changed_files_json=?4 WHERE id=?5",
        evidence, path, sha256, changed, fork);
    const auto job = validate_job(dispatch);
    // The validation job has to be complete: with status leased the artifact does not count as
    // published and verified.
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
        "available_at,created_at,updated_at) VALUES(?1,'r',?2,'validate_branch',?3,?4,'complete',1,1,1,1)",
        job.id, fork, job.key, validation_job_payload("r", fork, 1, dispatch));
    run("INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
        "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
        "artifact_published_at,captured_at) VALUES(?1,'r',?2,1,?3,?4,1,?5,CAST(?6 AS BLOB),?7,?8,?9,20,10)",
        job.id, fork, dispatch, kSnapshot, evidence, patch, path, sha256, changed);
  }

  // The message is tied to a stage by the dispatch id in its payload; the event has no fork.
  void say(std::int64_t seq, const std::string& dispatch, const std::string& text,
           const std::string& role = "assistant") {
    nlohmann::json payload = {{"dispatch_id", dispatch}, {"details", {{"role", role}, {"text", text}}}};
    event(seq, std::nullopt, "machine_history_message", vorlith_core::json::dump_compact(payload));
  }

  // Writes the bindings as one line. "author*:validate-d0[2000+]" is the code input from stage
  // author with a summary of 2000 bytes that was cut. An empty line means ready without inputs,
  // which is not the same as "not ready".
  std::string resolve(const std::string& fork = "f2") {
    auto locked = db->lock_connection();
    auto bindings = resolve_stage_input_bindings(locked.db(), "r", fork);
    if (!bindings) return bindings.error().display();
    if (!*bindings) return "not ready";
    std::string out;
    for (const auto& b : **bindings) {
      out += (out.empty() ? "" : " ") + b.stage_key + (b.is_code_input ? "*" : "") + ":" + b.validation_job_id;
      if (b.public_summary)
        out += "[" + std::to_string(b.public_summary->size()) + (b.public_summary_truncated ? "+" : "") + "]";
    }
    return out;
  }

  // Runs the check a launch goes through and tells a valid reservation from a run that needs none.
  std::string inputs_check(const std::string& job = "job-d2") {
    auto locked = db->lock_connection();
    auto reserved = check_launch_stage_inputs(locked.db(), job);
    if (!reserved) return reserved.error().display();
    return *reserved ? "reserved " + (*reserved)->manifest.dispatch_id : "no flow";
  }

  std::string materialized_check(const std::string& job = "job-d2") {
    auto locked = db->lock_connection();
    return outcome(check_stage_inputs_materialized(locked.db(), job));
  }
};

TEST_F(FlowResolution, UpstreamsResolveInStageKeyOrder) {
  // A root stage is ready with an empty list of inputs.
  EXPECT_EQ(resolve("f0"), "");
  EXPECT_EQ(resolve("f1"), "author*:validate-d0");
  EXPECT_EQ(resolve(), "author*:validate-d0 tester:validate-d1");
  {
    auto locked = db->lock_connection();
    auto bindings = resolve_stage_input_bindings(locked.db(), "r", "f2");
    ASSERT_TRUE(bindings && *bindings);
    // Index 0 is the author, since the bindings are sorted by stage key.
    const auto& author = (**bindings)[0];
    EXPECT_EQ(author.fork_id, "f0");
    EXPECT_EQ(author.attempt, 1);
    EXPECT_EQ(author.dispatch_id, "d0");
    // Snapshot, patch digest and base come from the author's validated output, so they are the
    // values finish() and SetUp have stored.
    EXPECT_EQ(author.snapshot_oid, kSnapshot);
    EXPECT_EQ(author.artifact_sha256, vorlith_core::sha256_hex("patch of f0\n"));
    EXPECT_EQ(author.base_oid, kBase);
    EXPECT_EQ(author.git_common_dir, "/src/.git");
    EXPECT_EQ(author.source_cwd, "/src");
    EXPECT_EQ(author.public_summary, std::nullopt);
  }
  // Summaries: the newest assistant message of the upstream's dispatch.
  say(20, "d0", std::string(2001, 's'));
  say(21, "d1", std::string(2000, 't'));
  say(22, "d1", "from the user", "user");
  // 2001 letters are cut to 2000 and marked, while 2000 stay whole and unmarked. The user's
  // message on d1 is newer but is passed over for its role.
  EXPECT_EQ(resolve(), "author*:validate-d0[2000+] tester:validate-d1[2000]");
  // The newest message replaces the earlier one, and the size is in bytes: one letter, two bytes.
  say(23, "d0", "\u00e9");
  EXPECT_EQ(resolve(), "author*:validate-d0[2] tester:validate-d1[2000]");
}

TEST_F(FlowResolution, UpstreamsThatAreNotReady) {
  // The reservation is made while the upstreams are ready. What follows can then compare a first
  // resolution with the check of an existing reservation.
  reserve_current("f2", "d2");
  const std::string gone = "integrity: Flow dependencies: upstream is no longer ready";
  exec(*db, "UPDATE ensemble_forks SET status='validating' WHERE id='f1'");
  EXPECT_EQ(resolve(), "not ready");
  // The same state has two answers: before a reservation the stage just waits, but a reserved
  // stage whose upstream moved on is an integrity error.
  EXPECT_EQ(inputs_check(), gone);
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f1'");
  // The tester is done, but pending follow-up work could still change its output, so it counts as
  // not ready.
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at) VALUES('follow','r','f1','branch_followup','follow','{}','pending',1,1,1)");
  EXPECT_EQ(resolve(), "not ready");
  EXPECT_EQ(inputs_check(), gone);
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='follow'");
  EXPECT_EQ(inputs_check(), "reserved d2");
}

TEST_F(FlowResolution, UpstreamOutputFaults) {
  const std::string prefix = "integrity: Flow dependencies: ";
  // The author has no inputs, so its commit must be the base; the snapshot id in its place means
  // the baseline is lost.
  exec(*db, "UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + kSnapshot + "' WHERE dispatch_id='d0'");
  EXPECT_EQ(resolve(), prefix + "materialized inputs lost their source baseline");
  exec(*db, "UPDATE supervisor_flow_inputs SET materialized_commit_oid='" + kBase + "' WHERE dispatch_id='d0'");
  // The fork itself is still done. The state of its validation job decides whether the artifact
  // can be used.
  exec(*db, "UPDATE supervisor_jobs SET status='leased' WHERE id='validate-d1'");
  EXPECT_EQ(resolve(), prefix + "upstream artifact is not published and verified");
  exec(*db, "UPDATE supervisor_jobs SET status='complete' WHERE id='validate-d1'");
  // After each repair the stage has to resolve again, so the next fault is tested on its own.
  EXPECT_EQ(resolve(), "author*:validate-d0 tester:validate-d1");
  exec(*db, "UPDATE ensemble_forks SET validation_outcome='failed' WHERE id='f1'");
  EXPECT_EQ(resolve(), prefix + "upstream validation is not eligible");
  exec(*db, "UPDATE ensemble_forks SET validation_outcome='git_only' WHERE id='f1'");
  // The upstream's own reservation is checked before its row's baseline.
  exec(*db, "UPDATE ensemble_forks SET base_oid=NULL,git_common_dir=NULL WHERE id='f1'");
  EXPECT_EQ(resolve(), prefix + "materialized inputs lost their source baseline");
  exec(*db, "UPDATE ensemble_forks SET base_oid='" + kBase + "',git_common_dir='/src/.git' WHERE id='f1'");
  EXPECT_EQ(resolve(), "author*:validate-d0 tester:validate-d1");
  exec(*db, "UPDATE supervisor_flow_runs SET source_cwd='/other'");
  // Only the prefix is compared here: the resolution has to fail, whichever of its checks notices
  // the other directory first.
  EXPECT_NE(resolve().find("integrity: Flow dependencies: "), std::string::npos);
  exec(*db, "UPDATE supervisor_flow_runs SET source_cwd='/src'");
  // A target stage without an input fork.
  exec(*db, "UPDATE supervisor_flow_stages SET input_fork_id=NULL WHERE fork_id='f2'");
  // A missing input fork on a stage with dependencies is reported as a column error and not taken
  // for a root stage.
  EXPECT_EQ(resolve(), "sqlite: invalid column type null at index 2");
}

TEST_F(FlowResolution, LaunchInputChecks) {
  const std::string prefix = "integrity: Flow dependencies: ";
  EXPECT_EQ(inputs_check(), prefix + "stage inputs were not reserved");
  EXPECT_EQ(materialized_check(), prefix + "stage inputs were not reserved");
  reserve_current("f2", "d2");
  EXPECT_EQ(inputs_check(), "reserved d2");
  // Reserved and materialised are two steps with an answer each. The first check already passes
  // here.
  EXPECT_EQ(materialized_check(), prefix + "stage inputs were not materialized");
  materialize("d2", kSnapshot);
  EXPECT_EQ(materialized_check(), "ok");
  // A new assistant message of an upstream leaves the reservation current.
  say(30, "d0", "later summary");
  // Summaries may change after the reservation. The comparison leaves them out, so an upstream
  // that goes on talking does not make a launch stale.
  EXPECT_EQ(inputs_check(), "reserved d2");
  EXPECT_EQ(materialized_check(), "ok");

  // A frozen scope that is no longer the stage's, or a launch payload that
  // is not current, makes the reservation stale.
  const std::string stale = prefix + "stage input version is stale or launch identity changed";
  const auto original = rows(*db, "SELECT manifest_json FROM supervisor_flow_inputs WHERE dispatch_id='d2'").at(0);
  auto m = *vorlith_core::record::from_text<FlowInputManifest>(original);
  m.worker_scope->role = "someone else";
  const auto text = serialize_flow_input_manifest(m);
  // The digest is renewed with the text. Otherwise the changed fingerprint would be reported and
  // the comparison of the scope would not be reached.
  run("UPDATE supervisor_flow_inputs SET manifest_json=?1,manifest_sha256=?2 WHERE dispatch_id='d2'", text,
      vorlith_core::sha256_hex(text));
  EXPECT_EQ(inputs_check(), stale);
  run("UPDATE supervisor_flow_inputs SET manifest_json=?1,manifest_sha256=?2 WHERE dispatch_id='d2'", original,
      vorlith_core::sha256_hex(original));
  EXPECT_EQ(inputs_check(), "reserved d2");
  exec(*db, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.cwd','/x') WHERE id='job-d2'");
  // The inputs are the same as before; it is the launch payload that no longer matches its fork.
  EXPECT_EQ(inputs_check(), stale);
  EXPECT_EQ(materialized_check(), stale);
  exec(*db, "UPDATE supervisor_jobs SET payload_json=json_set(payload_json,'$.cwd','/src') WHERE id='job-d2'");
  // The fork moved off the registered baseline.
  exec(*db, "UPDATE ensemble_forks SET worktree_materialized_at=NULL WHERE id='f2'");
  EXPECT_EQ(materialized_check(), prefix + "materialized inputs lost their source baseline");
}

TEST_F(FlowResolution, InputAccessLease) {
  auto access = [&](const std::string& owner, std::int64_t now, const std::string& job = "job-d2") {
    auto locked = db->lock_connection();
    return outcome(check_input_access_lease(locked.db(), job, owner, now));
  };
  const std::string lost = "integrity: Flow dependencies: input access no longer owns an unstarted launch";
  // The job is still pending and has no owner yet.
  EXPECT_EQ(access("me", 100), lost);
  exec(*db, "UPDATE supervisor_jobs SET status='leased',lease_owner='me',lease_until=5000 WHERE id='job-d2'");
  // The lease runs up to its end but not including it: 4999 is accepted and 5000 is not.
  EXPECT_EQ(access("me", 4999), "ok");
  EXPECT_EQ(access("me", 5000), lost);
  EXPECT_EQ(access("you", 4999), lost);
  EXPECT_EQ(access("me", 4999, "job-unknown"), lost);
  // Once the dispatch has started, the same owner within the same lease has no more access to the
  // inputs.
  exec(*db, "UPDATE supervisor_jobs SET dispatch_started_at=10 WHERE id='job-d2'");
  EXPECT_EQ(access("me", 4999), lost);
}

TEST_F(FlowResolution, RunsThatAreNoFlowNeedNoReservation) {
  run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal,cwd,"
      "source_cwd,dispatch_id) VALUES('pf','plain','tp','l','codex','t','running',1,0,'/src','/src','pd')");
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at) VALUES('job-pd','plain','pf','launch_branch','launch:pd','{}','pending',1,1,1)");
  // The run is not registered as a flow, so the empty payload of this job does not matter and no
  // reservation is asked for.
  EXPECT_EQ(inputs_check("job-pd"), "no flow");
  EXPECT_EQ(materialized_check("job-pd"), "ok");
  EXPECT_EQ(inputs_check("job-none"), "sqlite: Query returned no rows");
}

// ------------------------------------------------------------ reservation

class FlowReservation : public FlowResolution {
 protected:
  // Runs the reservation inside an immediate transaction, as its writes to three tables belong
  // together. The answer is "true", "false" for a stage that is not ready, or the error text; an
  // answer set in the body counts only if the transaction succeeds.
  std::string reserve_launch(const std::string& job = "job-d2", std::int64_t now = 50) {
    auto locked = db->lock_connection();
    std::string answer;
    auto ok = run_in_transaction(locked.db(), TransactionKind::Immediate, [&]() -> DbResult<void> {
      auto reserved = reserve_flow_inputs(locked.db(), job, now);
      if (!reserved) return std::unexpected(reserved.error());
      answer = *reserved ? "true" : "false";
      return {};
    });
    return ok ? answer : ok.error().display();
  }
  // Everything the reservation may write.
  std::vector<std::string> written() {
    // Each query is sorted, so two calls can be compared as a whole to show that nothing was
    // written between them.
    auto out = rows(*db, "SELECT dispatch_id,manifest_json,manifest_sha256,created_at FROM supervisor_flow_inputs "
                         "ORDER BY dispatch_id");
    for (auto& r : rows(*db, "SELECT id,payload_json FROM supervisor_jobs ORDER BY id")) out.push_back(r);
    for (auto& r : rows(*db, "SELECT seq,kind,payload_json FROM supervisor_events ORDER BY seq")) out.push_back(r);
    return out;
  }
  // The stored manifest of d2 rewritten by `edit`, its digest kept true.
  void rewrite_stored(const std::function<void(nlohmann::ordered_json&)>& edit) {
    // The ordered JSON type keeps the members as they were stored, so the edit is the only change
    // to the text.
    auto value = nlohmann::ordered_json::parse(
        rows(*db, "SELECT manifest_json FROM supervisor_flow_inputs WHERE dispatch_id='d2'").at(0));
    edit(value);
    const auto text = value.dump();
    run("UPDATE supervisor_flow_inputs SET manifest_json=?1,manifest_sha256=?2 WHERE dispatch_id='d2'", text,
        vorlith_core::sha256_hex(text));
  }
};

TEST_F(FlowReservation, ReservesOnceAndWritesNothingWhenNotDue) {
  // Not a flow run: nothing to freeze.
  run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,ordinal,cwd,"
      "source_cwd,dispatch_id) VALUES('pf','plain','tp','l','codex','t','running',1,0,'/src','/src','pd')");
  run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at) VALUES('job-pd','plain','pf','launch_branch','launch:pd','{}','pending',1,1,1)");
  // Taken after the plain run's rows are in, so the comparison below covers the three calls that
  // must not write.
  auto before = written();
  // "true" means that the launch may go ahead. A run that is no flow has nothing to reserve, and
  // so nothing is written either.
  EXPECT_EQ(reserve_launch("job-pd"), "true");
  EXPECT_EQ(reserve_launch("job-none"), "sqlite: Query returned no rows");
  // An upstream whose snapshot is not frozen yet.
  exec(*db, "UPDATE ensemble_forks SET status='validating' WHERE id='f1'");
  // An upstream that is not ready is no error: the answer is "false" and the launch can be tried
  // again later.
  EXPECT_EQ(reserve_launch(), "false");
  EXPECT_EQ(written(), before);
  exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f1'");

  const auto queued = nlohmann::json::parse(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d2'").at(0));
  EXPECT_EQ(reserve_launch(), "true");
  const auto row = rows(*db, "SELECT manifest_json,manifest_sha256,attempt,created_at FROM supervisor_flow_inputs "
                             "WHERE dispatch_id='d2'");
  ASSERT_EQ(row.size(), 1u);
  // The row helper joins the columns with a bar, so the manifest is the part before the first one.
  // The rest is digest, attempt 1 and the time 50 from the call.
  const auto text = row[0].substr(0, row[0].find('|'));
  EXPECT_EQ(row[0], text + "|" + vorlith_core::sha256_hex(text) + "|1|50");
  const auto manifest = vorlith_core::record::from_text<FlowInputManifest>(text);
  ASSERT_TRUE(manifest);
  // The stored text is the encoder's own, so encoding the parsed manifest gives the same bytes and
  // the same digest.
  EXPECT_EQ(encode_flow_input_manifest(*manifest), text);
  EXPECT_EQ(manifest->context_version, 2u);
  ASSERT_TRUE(manifest->worker_scope);
  EXPECT_EQ(manifest->inputs.size(), 2u);
  EXPECT_EQ(rows(*db, "SELECT fork_id,payload_json FROM supervisor_events WHERE kind='flow_inputs_reserved'"),
            Rows{R"(f2|{"dispatch_id":"d2","input_count":2,"manifest_sha256":")" + vorlith_core::sha256_hex(text) +
                 "\"}"});
  // The launch payload differs from the queued one only in its prompt.
  auto payload = nlohmann::json::parse(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d2'").at(0));
  EXPECT_NE(payload["prompt"], queued["prompt"]);
  // Both payloads lose their prompt, and what is left has to be equal.
  auto bare = payload;
  auto queued_bare = queued;
  bare.erase("prompt");
  queued_bare.erase("prompt");
  EXPECT_EQ(bare, queued_bare);
  // The launch checks accept what was reserved.
  EXPECT_EQ(inputs_check(), "reserved d2");

  const auto after = written();
  // Repeating the reservation at a later time succeeds and keeps the row, its time of 50 and the
  // single event.
  EXPECT_EQ(reserve_launch("job-d2", 60), "true");
  EXPECT_EQ(written(), after);
  // A newer upstream message changes a summary, not the inputs.
  say(900, "d1", "a later word from the tester");
  // The bindings are resolved again with a new summary. They still count as the reserved version,
  // and the row is neither replaced nor doubled: the three are d0, d1 and d2.
  EXPECT_EQ(reserve_launch("job-d2", 70), "true");
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_flow_inputs"), Rows{"3"});
}

TEST_F(FlowReservation, ChangedInputsFailTheLaunch) {
  const std::string changed = "integrity: Flow dependencies: input version changed after reservation";
  EXPECT_EQ(reserve_launch(), "true");
  // The digest is true to the edited text, so the row loads. It is the comparison with the stage's
  // present scope that fails.
  rewrite_stored([](auto& m) { m["worker_scope"]["role"] = "another role"; });
  EXPECT_EQ(reserve_launch(), changed);
  rewrite_stored([](auto& m) { m["worker_scope"]["role"] = "another role"; });
  exec(*db, "DELETE FROM supervisor_flow_inputs WHERE dispatch_id='d2'");
  exec(*db, "DELETE FROM supervisor_events WHERE kind='flow_inputs_reserved'");
  // Without the row the job can be reserved afresh, although its payload still has the prompt from
  // the first time.
  EXPECT_EQ(reserve_launch(), "true");
  // The tester published a newer snapshot since.
  run("UPDATE supervisor_validation_snapshots SET snapshot_oid=?1 WHERE job_id='validate-d1'", std::string(40, 'c'));
  // The tester does not supply the code, yet its snapshot is part of the reserved version as well.
  EXPECT_EQ(reserve_launch(), changed);
}

// Inputs in a repository with a long path (each input names it), so the
// manifest can reach its bound while the prompt stays inside its own.
class LargeFlowReservation : public FlowReservation {
 protected:
  // Set in the constructor because SetUp, which runs later, writes it to the flow run and the
  // forks. The reviewer has two inputs that each name the path, which gives about 56000 bytes of
  // the 65536 allowed.
  LargeFlowReservation() { git_common_dir = "/src/" + std::string(28000, 'g') + "/.git"; }

  // The size the manifest of d2 would have, nothing kept.
  std::size_t trial_manifest_bytes() {
    // Reserves for real, measures the row and rolls back. The measurement and the query use the
    // locked connection, as the row is only there inside the open transaction.
    auto locked = db->lock_connection();
    sqlite3* c = locked.db();
    EXPECT_TRUE(execute_batch(c, "BEGIN IMMEDIATE"));
    auto reserved = reserve_flow_inputs(c, "job-d2", 50);
    EXPECT_TRUE(reserved && *reserved) << (reserved ? "not ready" : reserved.error().display());
    // The cast makes length() count bytes; for a text it would count characters, and the bound is
    // in bytes.
    auto size = sqlite_rows(c, "SELECT length(CAST(manifest_json AS BLOB)) FROM supervisor_flow_inputs WHERE "
                               "dispatch_id='d2'");
    EXPECT_TRUE(execute_batch(c, "ROLLBACK"));
    return size.empty() ? 0 : std::stoul(size[0]);
  }
};

TEST_F(LargeFlowReservation, TheManifestHoldsAtMost64KiB) {
  // Both upstreams get a one-letter summary before measuring, so the room for the summary members
  // is already in the trial size.
  say(900, "d0", "a");
  say(901, "d1", "a");
  const std::size_t trial = trial_manifest_bytes();
  ASSERT_LT(trial, kMaxFlowManifestBytes);
  // The author's summary grows the manifest to the byte: a control
  // character is written as six bytes, a letter as one.
  const std::size_t extra = kMaxFlowManifestBytes - trial;
  // Keeps the summary below the 2000 at which it would be cut: 11000 / 6 gives at most 1833
  // control characters plus a few letters.
  ASSERT_LT(extra, 11000u);
  // Starts with the same "a" that was measured, so the rest adds exactly the wanted bytes. With
  // extra = 100 there are 16 control characters for 96 bytes and 4 letters for the other 4.
  auto summary = [&](std::size_t letters) { return "a" + std::string(extra / 6, '\x01') + std::string(letters, 'a'); };

  // One letter more than fits, so the manifest is one byte over the bound.
  say(902, "d0", summary(extra % 6 + 1));
  const auto before = written();
  EXPECT_EQ(reserve_launch(), "integrity: Flow dependencies: input manifest exceeds 64 KiB");
  // The failed reservation leaves no trace: no row, no event and the same payloads.
  EXPECT_EQ(written(), before);
  // The newer message takes the place of the one that was too long, and the manifest ends exactly
  // on the bound.
  say(903, "d0", summary(extra % 6));
  EXPECT_EQ(reserve_launch(), "true");
  EXPECT_EQ(rows(*db, "SELECT length(CAST(manifest_json AS BLOB)) FROM supervisor_flow_inputs WHERE dispatch_id='d2'"),
            Rows{std::to_string(kMaxFlowManifestBytes)});
}

// The launch claim runs the reservation for each flow stage it admits.
class FlowLaunchClaim : public FlowReservation {
 protected:
  // Gives the ids of the leased jobs in brackets, so "[]" means that the claim worked but found
  // nothing to lease.
  std::string claim(std::int64_t now = 2000) {
    auto leased = claim_supervisor_jobs(*db, "launch_branch", "o", 5, 60000, now);
    if (!leased) return leased.error().display();
    std::string out;
    for (const auto& job : *leased) out += (out.empty() ? "" : " ") + job.id;
    return "[" + out + "]";
  }
};

TEST_F(FlowLaunchClaim, AStageIsLeasedWithItsReservedInputs) {
  const auto queued = rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d2'").at(0);
  auto leased = claim_supervisor_jobs(*db, "launch_branch", "o", 5, 60000, 2000);
  ASSERT_TRUE(leased) << leased.error().display();
  // Only the reviewer's launch is left to lease; author and tester are done.
  ASSERT_EQ(leased->size(), 1u);
  const auto& job = (*leased)[0];
  EXPECT_EQ(job.id, "job-d2");
  EXPECT_EQ(job.status, "leased");
  // The record carries the payload as the reservation rewrote it.
  EXPECT_NE(job.payload_json, queued);
  // The leased record and the stored job carry the same payload, so the worker starts with the
  // prompt that includes the frozen inputs.
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-d2'"), Rows{job.payload_json});
  EXPECT_EQ(rows(*db, "SELECT COUNT(*) FROM supervisor_flow_inputs WHERE dispatch_id='d2'"), Rows{"1"});
}

TEST_F(FlowLaunchClaim, AStageWaitsForItsUpstreamsToSettle) {
  struct Case {
    const char* name;
    std::string change;
  };
  // One case for each way an upstream can be unsettled. The last one concerns f0 and a leased job,
  // so work in progress holds the stage back just as pending work does.
  const std::vector<Case> cases = {
      {"an upstream still validating", "UPDATE ensemble_forks SET status='validating' WHERE id='f1'"},
      {"an upstream with a pending follow-up",
       "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
       "created_at,updated_at) VALUES('fu','r','f1','branch_followup','fu','{}','pending',1,1,1)"},
      {"an upstream being cancelled",
       "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
       "created_at,updated_at) VALUES('cx','r','f0','cancel_branch','cx','{}','leased',1,1,1)"},
  };
  for (const auto& c : cases) {
    exec(*db, c.change);
    EXPECT_EQ(claim(), "[]") << c.name;
    // The stage is passed over and not failed; its job stays pending for a later claim.
    EXPECT_EQ(rows(*db, "SELECT status FROM supervisor_jobs WHERE id='job-d2'"), Rows{"pending"}) << c.name;
    // Undoes whichever change the case made, so one statement serves the three of them.
    exec(*db, "UPDATE ensemble_forks SET status='done' WHERE id='f1'; DELETE FROM supervisor_jobs WHERE id IN "
              "('fu','cx')");
  }
  // Settled upstream work no longer holds it.
  exec(*db, "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
            "created_at,updated_at) VALUES('fu','r','f1','branch_followup','fu','{}','complete',1,1,1)");
  EXPECT_EQ(claim(), "[job-d2]");
}

TEST_F(FlowLaunchClaim, AReservationThatNoLongerHoldsFailsTheLaunch) {
  // The reservation is made first, so the claim finds an existing one and has to compare it with
  // the upstreams.
  ASSERT_EQ(reserve_launch(), "true");
  // The tester published a newer snapshot since.
  run("UPDATE supervisor_validation_snapshots SET snapshot_oid=?1 WHERE job_id='validate-d1'", std::string(40, 'c'));
  EXPECT_EQ(claim(), "[]");
  // The claim itself succeeds with an empty list, and the error ends up on the job, without the
  // "integrity: " in front. The fork fails together with its job, unlike a stage that merely
  // waits.
  EXPECT_EQ(rows(*db, "SELECT status,error_text FROM supervisor_jobs WHERE id='job-d2'"),
            Rows{"failed|Flow dependencies: input version changed after reservation"});
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_forks WHERE id='f2'"), Rows{"failed"});
}

}  // namespace
