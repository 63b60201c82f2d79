// A host generation's journal transactions on a real session database
// file: the takeover of unfinished attempts when a generation starts, the
// admission of a launch, and both cut short by a crash at their seams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"
#include "vorlith_machine/machine_runtime/service.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using Rows = std::vector<std::string>;

// Runs take_over_unfinished_attempts and admit_launch on the fixture's database and checks what
// they leave in attempts, jobs, events, interactions and the answer vault. The helpers flatten
// results and rows into strings, with errors as their display text, so that success and refusal
// compare the same way. Steps that must change nothing are bracketed by two snapshots. The crash
// tests run one step in a child process that ends at a named seam, reopen the file, and then let
// the same or a later generation continue. The last test goes through a started MachineService
// instead of calling the functions directly.
class Generation : public MachineFixture {
 protected:
  // Yields dispatch|generation|phase on success and the error text otherwise. The created flag is
  // written on success alone, so callers preset it to the opposite of what they expect.
  std::string admit(const std::string& job, std::string_view generation, std::string_view claimant = kClaimant,
                    std::size_t active = 0, bool* created = nullptr) {
    auto admitted = admit_launch(*db, generation, job, claimant, active);
    if (!admitted) return admitted.error().display();
    if (created) *created = admitted->created;
    return admitted->attempt.payload.dispatch_id + "|" + admitted->attempt.host_generation + "|" +
           std::string(vorlith_machine::machine_attempts::as_str(admitted->attempt.phase));
  }

  // Yields the number of attempts taken over, as text, or the error.
  std::string take_over(std::string_view generation) {
    auto taken = take_over_unfinished_attempts(*db, generation);
    return taken ? std::to_string(*taken) : taken.error().display();
  }

  // In SQLite, joining NULL to a string gives NULL, so a missing error text is turned into "-" to
  // keep the rest of the row readable.
  std::string attempt(const std::string& dispatch_id) {
    auto found = rows(*db, "SELECT host_generation||'|'||phase||'|'||COALESCE(error_text,'-') FROM machine_attempts "
                           "WHERE dispatch_id='" + dispatch_id + "'");
    return found.empty() ? "absent" : found[0];
  }
  std::string job(const std::string& dispatch_id) {
    return rows(*db, "SELECT status||'|'||COALESCE(lease_owner,'-')||'|'||COALESCE(lease_until,'-')||'|'||"
                     "COALESCE(dispatch_started_at,'-') FROM supervisor_jobs WHERE id='job-" + dispatch_id + "'")
        .at(0);
  }
  // The details pass through json(), which drops insignificant spaces, so tests can compare exact
  // text. Ordering by rowid keeps the events in the order they were written.
  Rows events(std::string_view kind) {
    return rows(*db, "SELECT json_extract(payload_json,'$.dispatch_id')||' '||json(json_extract(payload_json,"
                     "'$.details')) FROM supervisor_events WHERE kind='" + std::string(kind) + "' ORDER BY rowid");
  }
  Rows wakes() {
    return rows(*db, "SELECT run_id||' '||status FROM supervisor_jobs WHERE kind='wake_parent' ORDER BY run_id");
  }
  // Everything a refused or repeated step must leave as it was.
  Rows snapshot() {
    // The letter in front of a row names its table, and sorting the whole union by that text makes
    // two snapshots comparable whatever order the tables return. The updated_at columns are
    // included for attempts and jobs, so even a write that repeats the old values shows up.
    return rows(*db, "SELECT 'a '||dispatch_id||host_generation||phase||COALESCE(error_text,'')||updated_at FROM "
                     "machine_attempts UNION ALL SELECT 'j '||id||status||COALESCE(lease_owner,'')||"
                     "COALESCE(lease_until,'')||COALESCE(dispatch_started_at,'')||updated_at FROM supervisor_jobs "
                     "UNION ALL SELECT 'e '||seq||kind FROM supervisor_events UNION ALL SELECT 'f '||id||status||"
                     "COALESCE(started_at,'') FROM ensemble_forks UNION ALL SELECT 'i '||id||state FROM "
                     "machine_interactions ORDER BY 1");
  }
  // The request id is stored as a JSON string built from the row id, so several interactions of
  // one dispatch differ in it.
  void interaction(const std::string& id, std::string_view state, const std::string& dispatch_id = "d0") {
    run("INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
        "params_json,request_sha256,state,created_at,updated_at) VALUES(?1,?2,?3,'th','tu',?4,'item/x','{}',?5,?6,1,1)",
        id, dispatch_id, kGeneration, "\"" + id + "\"", std::string(64, 'a'), state);
  }
};

// ------------------------------------------------------------------ takeover

TEST_F(Generation, ATakeoverMovesEveryUnfinishedAttemptAndNothingElse) {
  add_run("q", 5);
  add_run("p", 4);
  const std::vector<std::string> phases{"preparing", "thread_ready", "turn_starting", "running", "uncertain",
                                        "terminal",  "paused",       "aborted",       "paused_before_start"};
  // Nine phases are spread over two runs: k 0 to 4, the unfinished ones, become q-d0 to q-d4, and
  // k 5 to 8, the finished or paused ones, become p-d0 to p-d3. That split lets the wake check
  // below tell the runs apart.
  const auto dispatch_of = [](std::size_t k) { return k < 5 ? "q-d" + std::to_string(k) : "p-d" + std::to_string(k - 5); };
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const std::string d = dispatch_of(k);
    // Creation times rise with k, which fixes the order in which the recovery events are expected.
    dispatch(d, 3000 + static_cast<std::int64_t>(k));
    // Threads and turns are filled in to suit the phase: no thread while preparing, and a turn for
    // running, uncertain, terminal and paused (k 3 to 6).
    if (phases[k] != "preparing") set_thread(std::string_view("th-" + d), d);
    if (k >= 3 && k <= 6) set_turn(std::string_view("tu"), d);
    run("UPDATE machine_attempts SET phase=?1,processes_stopped=?2 WHERE dispatch_id=?3", phases[k],
        k >= 5 ? 1 : 0, d);
  }
  // These belong to d0, whose attempt is taken over. Pending, answered and sent must turn stale,
  // while resolved and stale are already settled and stay.
  for (auto state : {"pending", "answered", "sent", "resolved", "stale"}) interaction(std::string("i-") + state, state);
  db->answer_vault()->lock()->emplace("i-answered", "secret");

  const std::string g1 = new_host_generation();
  // Six is the fixture's own d0 plus the five unfinished attempts of run q.
  EXPECT_EQ(take_over(g1), "6");
  const std::string text = std::string(kTakeoverErrorText);
  EXPECT_EQ(attempt("d0"), g1 + "|uncertain|" + text);
  for (std::size_t k = 0; k < phases.size(); ++k) {
    SCOPED_TRACE(phases[k]);
    const std::string d = dispatch_of(k);
    // Attempts left alone must keep the old generation as well as their phase, with no error text.
    if (k < 5)
      EXPECT_EQ(attempt(d), g1 + "|uncertain|" + text);
    else
      EXPECT_EQ(attempt(d), std::string(kGeneration) + "|" + phases[k] + "|-");
  }
  EXPECT_EQ(rows(*db, "SELECT id||' '||state FROM machine_interactions ORDER BY id"),
            (Rows{"i-answered stale", "i-pending stale", "i-resolved resolved", "i-sent stale", "i-stale stale"}));
  // The vault holds the answer to an interaction that has just gone stale, so it must be dropped
  // along with it.
  EXPECT_TRUE(db->answer_vault()->lock()->empty());
  // In creation order, each with the phase it left behind.
  const std::string from = R"({"previous_host_generation":")" + std::string(kGeneration) + R"(","previous_phase":")";
  EXPECT_EQ(events("machine_recovery_required"),
            (Rows{"d0 " + from + "preparing\"}", "q-d0 " + from + "preparing\"}", "q-d1 " + from + "thread_ready\"}",
                  "q-d2 " + from + "turn_starting\"}", "q-d3 " + from + "running\"}", "q-d4 " + from + "uncertain\"}"}));
  // The runs whose attempts were taken over hear of it; run p only has
  // finished ones.
  EXPECT_EQ(wakes(), (Rows{"q pending", "r pending"}));
}

// All three attempts are taken over, yet a single lease moves. Moving the other two would claim a
// job that had not been dispatched, or one that belongs to another owner.
TEST_F(Generation, OnlyALeaseThePreviousGenerationHeldAfterDispatchIsRepointed) {
  add_run("q", 2);
  dispatch("q-d0", 3000);
  dispatch("q-d1", 3001);
  // q-d0 keeps its lease owner but loses the mark that it was dispatched; q-d1 below keeps the
  // mark but gets a different owner. Each breaks one of the two conditions.
  run("UPDATE supervisor_jobs SET dispatch_started_at=NULL WHERE id='job-q-d0'");
  run("UPDATE supervisor_jobs SET lease_owner='machine-host-other' WHERE id='job-q-d1'");
  const std::string before0 = job("q-d0"), before1 = job("q-d1");
  const std::string g1 = new_host_generation();
  // The clock is read on both sides of the call because the time used inside is not known exactly:
  // the new lease must end between start and end, each plus kLaunchLeaseMs.
  const std::int64_t start = sdb::unix_time_ms();
  ASSERT_EQ(take_over(g1), "3");
  const std::int64_t end = sdb::unix_time_ms();
  const auto until = std::stoll(rows(*db, "SELECT lease_until FROM supervisor_jobs WHERE id='job-d0'").at(0));
  EXPECT_EQ(rows(*db, "SELECT lease_owner FROM supervisor_jobs WHERE id='job-d0'"), Rows{g1});
  EXPECT_GE(until, start + kLaunchLeaseMs);
  EXPECT_LE(until, end + kLaunchLeaseMs);
  EXPECT_EQ(job("q-d0"), before0);
  EXPECT_EQ(job("q-d1"), before1);
}

TEST_F(Generation, EachStartIsANewGenerationThatTakesOverTheLastOne) {
  const std::string g1 = new_host_generation(), g2 = new_host_generation();
  // The prefix of 13 characters and a version 4 UUID of 36 make the 49 checked below. The fixed 4
  // and the class [89ab] are the UUID's version and variant digits.
  const std::regex form("^machine-host-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& g : {g1, g2}) {
    EXPECT_EQ(g.size(), 49u);
    EXPECT_TRUE(std::regex_match(g, form)) << g;
  }
  EXPECT_NE(g1, g2);
  ASSERT_EQ(take_over(g1), "1");
  // Nothing of its own generation is taken over again.
  EXPECT_EQ(take_over(g1), "0");
  ASSERT_EQ(take_over(g2), "1");
  EXPECT_EQ(attempt("d0"), g2 + "|uncertain|" + std::string(kTakeoverErrorText));
  // The second event names g1 as the previous generation: a takeover records its direct
  // predecessor, not the generation that first admitted the attempt.
  EXPECT_EQ(events("machine_recovery_required").at(1),
            R"(d0 {"previous_host_generation":")" + g1 + R"(","previous_phase":"uncertain"})");
  // A generation that breaks the identity rule is refused before anything.
  EXPECT_EQ(take_over(std::string("machine-host-\x01")), kRefused + "invalid identity");
  // An empty generation is refused by the same rule as one with a control character.
  EXPECT_EQ(take_over(""), kRefused + "invalid identity");
}

// The takeover is all or nothing: one unreadable payload must undo the attempts handled before it
// too.
TEST_F(Generation, ATakeoverThatFailsOnOneAttemptChangesNothing) {
  add_run("q", 2);
  dispatch("q-d0", 3000);
  dispatch("q-d1", 3001);
  interaction("i-1", "pending");
  db->answer_vault()->lock()->emplace("i-1", "secret");
  // q-d1 has the latest creation time of the three, and takeovers record their events in creation
  // order, so d0 and q-d0 stand ahead of the failure.
  run("UPDATE machine_attempts SET payload_json='{}' WHERE dispatch_id='q-d1'");
  const Rows before = snapshot();
  EXPECT_EQ(take_over(new_host_generation()), kRefused + "corrupt persisted launch");
  EXPECT_EQ(snapshot(), before);
  // A database rollback would not bring back an answer already removed from the vault, so the
  // vault may be cleared only once the takeover has succeeded.
  EXPECT_EQ(db->answer_vault()->lock()->size(), 1u);
}

// ----------------------------------------------------------------- admission

TEST_F(Generation, AnAdmissionInsertsTheAttemptAndLeasesTheJob) {
  add_run("q", 1);
  lease_launch("q-d0");
  const std::string g1 = new_host_generation();
  const std::int64_t start = sdb::unix_time_ms();
  bool created = false;
  // Nine active attempts are passed on purpose, the highest count at which a new one still fits.
  EXPECT_EQ(admit("job-q-d0", g1, kClaimant, 9, &created), "q-d0|" + g1 + "|preparing");
  EXPECT_TRUE(created);
  // The prompt is read from the job's own payload, so the expected digest follows the fixture
  // rather than a fixed value.
  const auto prompt = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(
                          rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='job-q-d0'").at(0))
                          ->prompt;
  // The two comparisons yield 1 when the attempt stores the job's payload text unchanged and when
  // both timestamps come from the same moment.
  const auto row = rows(*db, "SELECT claimant||'|'||prompt_sha256||'|'||client_message_id||'|'||"
                             "(payload_json=(SELECT payload_json FROM supervisor_jobs WHERE id='job-q-d0'))||'|'||"
                             "(created_at=updated_at) FROM machine_attempts WHERE dispatch_id='q-d0'")
                       .at(0);
  const std::string digest = vorlith_core::sha256_hex(prompt);
  EXPECT_TRUE(std::regex_match(row, std::regex("^claim-1\\|" + digest + "\\|machine-input-[0-9a-f]{32}\\|1\\|1$")))
      << row;
  const auto lease = rows(*db, "SELECT lease_owner||'|'||status||'|'||(dispatch_started_at IS NOT NULL)||'|'||"
                               "lease_until FROM supervisor_jobs WHERE id='job-q-d0'")
                         .at(0);
  // The text "|leased|1|" is 10 characters long, so with a generation of 49 the prefix covers 59
  // and the lease time starts right behind it.
  EXPECT_EQ(lease.substr(0, g1.size() + 10), g1 + "|leased|1|");
  const auto until = std::stoll(lease.substr(g1.size() + 10));
  EXPECT_GE(until, start + kLaunchLeaseMs);
  EXPECT_LE(until, sdb::unix_time_ms() + kLaunchLeaseMs);
  EXPECT_EQ(events("machine_launch_admitted"), Rows{"q-d0 {\"prompt_sha256\":\"" + digest + "\"}"});
}

// A caller that did not hear the first answer may ask again and gets the same attempt. The
// snapshot at the end also covers the three refusals, so none of the calls after the first writes
// anything.
TEST_F(Generation, ARepeatedAdmissionReturnsTheSameAttemptAndWritesNothing) {
  add_run("q", 1);
  lease_launch("q-d0");
  const std::string g1 = new_host_generation();
  ASSERT_EQ(admit("job-q-d0", g1), "q-d0|" + g1 + "|preparing");
  const Rows before = snapshot();
  // With 10 active a new launch would be refused, but this attempt already exists, so capacity
  // does not enter into it.
  for (std::size_t active : {0u, 10u}) {
    bool created = true;
    EXPECT_EQ(admit("job-q-d0", g1, kClaimant, active, &created), "q-d0|" + g1 + "|preparing");
    EXPECT_FALSE(created);
  }
  EXPECT_EQ(admit("job-q-d0", g1, "claim-2"), kRefused + "launch claimant changed");
  // An attempt that no start took over belongs to its own generation.
  EXPECT_EQ(admit("job-q-d0", new_host_generation()), kRefused + "Host generation changed");
  // d0 still belongs to the fixture's generation, so g1 may not answer for it without a takeover
  // first.
  EXPECT_EQ(admit("job-d0", g1, kGeneration), kRefused + "Host generation changed");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Generation, RefusedAdmissionsLeaveTheJobAsItWas) {
  auto request = run_request("q", 3);
  // The third fork gets another agent type before the run is created, so its launch payload
  // carries a provider that admission does not support.
  request.forks[2].agent_type = "claude";
  ASSERT_TRUE(vorlith_supervisor::create_supervised_run(*db, request, 1000));
  lease_launch("q-d0");
  lease_launch("q-d1");
  lease_launch("q-d2");
  // A dispatch time with no attempt row means that something other than an admission started this
  // launch.
  run("UPDATE supervisor_jobs SET dispatch_started_at=1900 WHERE id='job-q-d1'");
  const std::string g1 = new_host_generation();
  // Taken after the whole setup, so any later difference is due to an admission.
  const Rows before = snapshot();
  struct Case {
    std::string job;
    std::string claimant;
    std::size_t active;
    std::string expected;
  };
  // One case per reason. The last two are not refusals but a schema and an SQLite error: a
  // claimant that does not hold the lease finds no valid launch, and an unknown job finds no row.
  const std::vector<Case> cases{
      {"job-q-d0", std::string(kClaimant), 10, kRefused + "machine execution capacity reached; launch was not admitted"},
      {"job-q-d1", std::string(kClaimant), 0, kRefused + "launch already entered another transport"},
      {"job-q-d2", std::string(kClaimant), 0, kRefused + "unsupported machine provider"},
      {"job-q-d0", "someone-else", 0, "schema: launch lease expired or payload invalid"},
      {"job-none", std::string(kClaimant), 0, "sqlite: Query returned no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job + " " + c.claimant);
    EXPECT_EQ(admit(c.job, g1, c.claimant, c.active), c.expected);
    EXPECT_EQ(snapshot(), before);
  }
  // The byte 7F is the DEL control character, so this generation breaks the same identity rule as
  // in the takeover test.
  EXPECT_EQ(admit("job-q-d0", "bad\x7fgeneration"), kRefused + "invalid identity");
  // Capacity counts only new attempts: the tenth is still admitted.
  EXPECT_EQ(admit("job-q-d0", g1, kClaimant, 9), "q-d0|" + g1 + "|preparing");
}

// --------------------------------------------------------------------- crash

// The other process of the crash tests below (disabled, so that only they
// run it): one step that ends at the seam VORLITH_TEST_MACHINE_EXIT_AT.
TEST(GenerationCrashChild, DISABLED_EndsAtTheSeam) {
  // Exits with 1 if the database does not open and with 2 if the step returns without meeting its
  // seam, so a misspelt seam name shows up as a wrong status in the parent. A step other than
  // "takeover" means the admission of job-q-d0.
  const char* path = std::getenv("VORLITH_TEST_MACHINE_GENERATION_DB");
  const char* step = std::getenv("VORLITH_TEST_MACHINE_STEP");
  const char* generation = std::getenv("VORLITH_TEST_MACHINE_GENERATION");
  if (!path || !step || !generation) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  if (!db) ::_exit(1);
  if (std::string_view(step) == "takeover")
    (void)take_over_unfinished_attempts(*db, generation);
  else
    (void)admit_launch(*db, generation, "job-q-d0", kClaimant, 0);
  ::_exit(2);
}

// Adds the run of a step in a child process to the helpers of Generation, so a test can compare
// snapshots from before and after the crash.
class GenerationCrash : public Generation {
 protected:
  // The order matters: the parent lets go of the database, waits for the child to end, and reopens
  // the file before returning, so the test can query at once. A test must not keep anything taken
  // from db across this call.
  int crash(std::string_view step, std::string_view seam, const std::string& generation) {
    db.reset();
    auto child = vorlith_testkit::run_self(
        "GenerationCrashChild.DISABLED_EndsAtTheSeam",
        {"VORLITH_TEST_MACHINE_GENERATION_DB=" + path().string(), "VORLITH_TEST_MACHINE_STEP=" + std::string(step),
         "VORLITH_TEST_MACHINE_GENERATION=" + generation, "VORLITH_TEST_MACHINE_EXIT_AT=" + std::string(seam)});
    const int status = child.wait();
    open();
    return status;
  }
};

TEST_F(GenerationCrash, ATakeoverCutShortLeavesEveryAttemptForTheNextStart) {
  add_run("q", 1);
  dispatch("q-d0", 3000);
  interaction("i-1", "pending");
  const Rows before = snapshot();
  // The seam lies after an attempt was updated but inside the transaction, so the change must
  // vanish together with the generation that made it.
  ASSERT_EQ(crash("takeover", "takeover.after_attempt_update", new_host_generation()), kMachineSeamExitStatus);
  EXPECT_EQ(snapshot(), before);
  const std::string g2 = new_host_generation();
  EXPECT_EQ(take_over(g2), "2");
  EXPECT_EQ(attempt("d0"), g2 + "|uncertain|" + std::string(kTakeoverErrorText));
  EXPECT_EQ(attempt("q-d0"), g2 + "|uncertain|" + std::string(kTakeoverErrorText));
  // Two events for two attempts: the takeover that was cut short left none of its own.
  EXPECT_EQ(events("machine_recovery_required").size(), 2u);
}

// The insert was made but not committed, so the same generation can repeat the launch and it
// counts as new. The second call then finds the attempt, and one admission event exists in total.
TEST_F(GenerationCrash, AnAdmissionCutShortBeforeCommitIsAdmittedOnceLater) {
  add_run("q", 1);
  lease_launch("q-d0");
  const Rows before = snapshot();
  const std::string g1 = new_host_generation();
  ASSERT_EQ(crash("admit", "admission.after_insert", g1), kMachineSeamExitStatus);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(attempt("q-d0"), "absent");
  bool created = false;
  EXPECT_EQ(admit("job-q-d0", g1, kClaimant, 0, &created), "q-d0|" + g1 + "|preparing");
  EXPECT_TRUE(created);
  EXPECT_EQ(admit("job-q-d0", g1, kClaimant, 0, &created), "q-d0|" + g1 + "|preparing");
  EXPECT_FALSE(created);
  EXPECT_EQ(events("machine_launch_admitted").size(), 1u);
}

// Here the commit did happen, so the attempt outlives its process with phase "preparing" and
// nobody working on it. The next generation must take it over before it can answer for it.
TEST_F(GenerationCrash, AnAdmissionCommittedBeforeItsTaskIsTakenOverByTheNextGeneration) {
  add_run("q", 1);
  lease_launch("q-d0");
  const std::string g1 = new_host_generation();
  ASSERT_EQ(crash("admit", "admission.after_commit", g1), kMachineSeamExitStatus);
  EXPECT_EQ(attempt("q-d0"), g1 + "|preparing|-");
  const std::string g2 = new_host_generation();
  // The fixture's d0 is counted as well as q-d0.
  ASSERT_EQ(take_over(g2), "2");
  EXPECT_EQ(events("machine_recovery_required").back(),
            R"(q-d0 {"previous_host_generation":")" + g1 + R"(","previous_phase":"preparing"})");
  bool created = true;
  // Asking again returns the attempt in the phase the takeover gave it. It is not reset to
  // "preparing", which would invite a second launch of work that may have begun.
  EXPECT_EQ(admit("job-q-d0", g2, kClaimant, 0, &created), "q-d0|" + g2 + "|uncertain");
  EXPECT_FALSE(created);
  // The prefix "leased|" is 7 characters long; the comparison stops after the owner because the
  // lease time varies.
  EXPECT_EQ(job("q-d0").substr(0, 7 + g2.size()), "leased|" + g2);
}

// The same through a started service: the launch sent again to the next
// generation's actor answers the attempt it took over and starts no task.
TEST_F(GenerationCrash, AnAdmissionCommittedBeforeItsTaskStartsNoTaskWhenSentToTheNextService) {
  add_run("q", 1);
  lease_launch("q-d0");
  ASSERT_EQ(crash("admit", "admission.after_commit", new_host_generation()), kMachineSeamExitStatus);
  // Atomic because the handler may run on a thread other than the test's. It is declared before
  // the service, which therefore goes away first, as the handler holds a reference to it.
  std::atomic<int> started{0};
  ActorSetup setup;
  // Counts first and then waits until it is told to stop or the sender is gone, so a task started
  // by mistake is seen and still lets the service end.
  setup.dispatch = [&started](DispatchTask task) -> boost::asio::awaitable<void> {
    ++started;
    while (!task.stop.value() && !task.stop.sender_gone()) co_await task.stop.changed();
  };
  auto service = MachineService::start(*db, nullptr, setup);
  ASSERT_TRUE(service) << service.error();
  auto admitted = service->admit("job-q-d0", kClaimant);
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(admitted->payload.dispatch_id, "q-d0");
  // No takeover is called by hand here: the attempt carries the new service's generation because
  // starting the service took it over.
  EXPECT_EQ(admitted->host_generation, service->host_generation());
  EXPECT_EQ(vorlith_machine::machine_attempts::as_str(admitted->phase), "uncertain");
  service->release();
  // A task, once started, would have run before the actor's end.
  EXPECT_EQ(started, 0);
  // The one event is from the child's admission; the launch sent to the service added none.
  EXPECT_EQ(events("machine_launch_admitted").size(), 1u);
}

}  // namespace
