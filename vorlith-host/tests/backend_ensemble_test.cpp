// The ensemble commands through the built host, on the profile's own
// session database: a complete supervised run whose forks finished their
// validations ("g" the done winner, "p" passed, "x" failed) with the
// frozen patch of a real Git branch under the profile, and a source
// checkout at the validated base; runs of the tests' own beside it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_invoke_support.hpp"
#include "../../vorlith-supervisor/tests/review_support.hpp"
#include "backend/params.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_agent/backend/ensemble_args.hpp"
#include "vorlith_agent/backend/recovery_args.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_supervised_runs/winner_apply.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"

namespace {

namespace fs = std::filesystem;
namespace seams = vorlith_persistence::session_db::test_seams;
using nlohmann::json;
using namespace supervisor_test;

// Resolves symbolic links, as a temporary folder may be reached through one, so the recorded paths
// have one fixed form. The path has to exist, or `fs::canonical` throws.
std::string canonical_text(const fs::path& path) { return fs::canonical(path).string(); }

using backend_invoke_test::message_of;
using backend_invoke_test::result_of;

// The expected answer of the review commands: true when this call recorded the decision, false
// when the same decision was already there.
json committed(bool value) { return json{{"committed", value}}; }

// Tests change rows and files directly and then look at three places: the host's answer, the
// tables and the checkout's files. The base fixture supplies run "r"; `SetUp` ties its forks to a
// real repository so that an apply can truly run.
class EnsembleCommands : public ReviewFixture<> {
 protected:
  EnsembleCommands() : ReviewFixture("vorlith-ensemble-commands") {}
  // The host leaves its execution service running for a later host; nothing
  // later comes for a profile in a temporary folder.
  ~EnsembleCommands() override {
    // The host handle goes before the services on its data folder are ended.
    host.reset();
    testkit::end_native_services((dir.path() / "data").string());
  }

  // The commit has to exist before the forks are given their base, and the artifact has to be in
  // place before the host starts, so the host finds a finished run from its first command on.
  void SetUp() override {
    ReviewFixture::SetUp();
    if (HasFatalFailure()) return;
    // The database file the fixture seeded is the profile's own.
    profile = dir.path() / "data";
    source = dir.path() / "src";
    fs::create_directories(source);
    git(source, "init -q -b main");
    // The identity is set in the repository itself, so the commits here and in later tests work on
    // a machine without a global Git identity.
    git(source, "config user.name Tester");
    git(source, "config user.email tester@example.com");
    write_file(source / "README", "hello\n");
    // The length is given because the first byte is zero; without it the string would end there
    // and the file would be empty.
    write_file(source / "data.bin", std::string("\x00\x01\x02\xFF", 4));
    git(source, "add -A");
    git(source, "commit -q -m base");
    // Without a WHERE clause this covers all forks in the table. The base is the commit just made;
    // a test that commits again moves the checkout away from it.
    run("UPDATE ensemble_forks SET source_cwd=?1,git_common_dir=?2,base_oid=?3", canonical_text(source),
        canonical_text(source / ".git"), trimmed(git(source, "rev-parse HEAD")));
    use_artifact(Branch::get().patch);
    start_host();
  }

  // Replaces the host on the same profile. With no `env` the new host runs without a crash point,
  // which is how the recovery test returns to a normal one.
  void start_host(std::map<std::string, std::string> env = {}) {
    host.reset();
    host.emplace(testkit::host_options(std::move(env)));
    auto answer = host->call("handshake", testkit::handshake_params(profile.string()));
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump() << host->stderr_text();
  }

  // Makes `bytes` the frozen artifact of every fork, as validation records
  // it and writes it under the profile.
  void use_artifact(const std::string& bytes) {
    // One digest ties everything together: it is a part of the path, it is stored with the fork
    // and with the snapshot, and it is taken over the exact bytes written to the file.
    const std::string sha = vorlith_core::sha256_hex(bytes);
    for (const char* fork : {"g", "p", "x"}) {
      const std::string path = vorlith_supervisor::validation_artifact_path("r", fork, 1, sha);
      run("UPDATE ensemble_forks SET artifact_path=?2,artifact_sha256=?3 WHERE id=?1", fork, path, sha);
      // The cast stores the patch as a blob, so zero bytes and bytes that are not UTF-8 are kept
      // as they are.
      run("UPDATE supervisor_validation_snapshots SET artifact_path=?2,artifact_sha256=?3,patch=CAST(?4 AS BLOB) "
          "WHERE fork_id=?1",
          fork, path, sha, std::string_view(bytes));
      write_file(profile / path, bytes);
    }
    // Points at g's file alone. A test that writes to it changes the file but not the recorded
    // digest, which is how the bound and integrity checks are reached.
    artifact = profile / vorlith_supervisor::validation_artifact_path("r", "g", 1, sha);
  }

  json call(std::string_view command, const json& args) {
    return host->call("backend_invoke", json{{"command", command}, {"args", args}});
  }
  // The default is the digest of the branch's patch. After `use_artifact` with other bytes the
  // caller has to pass the new digest.
  json open(const std::string& fork, const std::string& sha = patch_sha256()) {
    return call("ensemble_open_patch_review", json{{"run_id", "r"}, {"fork_id", fork}, {"artifact_sha256", sha}});
  }
  json decide(std::string_view command, const std::string& fork, json confirmed = true) {
    return call(command, json{{"run_id", "r"}, {"fork_id", fork}, {"confirmed", confirmed}});
  }
  json apply(json approved = true) {
    return call("ensemble_apply_winner_patch", json{{"run_id", "r"}, {"approved", approved}});
  }

  // Insertion order, so the result reads as the history of the review.
  Rows decisions() {
    return rows(*db, "SELECT fork_id||' '||action FROM supervisor_patch_review_decisions ORDER BY rowid");
  }
  Rows reservations() { return rows(*db, "SELECT run_id||' '||fork_id FROM supervisor_patch_apply_reservations"); }
  // Yields "1" or "0" and not the time itself, which differs from run to run.
  Rows applied_mark() {
    return rows(*db, "SELECT winner_patch_applied_at IS NOT NULL FROM ensemble_runs WHERE id='r'");
  }
  std::string readme() { return read_file(source / "README"); }
  // Everything a refused command could have written.
  Rows state() {
    // Compared before and after a refused command. Rows whose status, winner or summary matter are
    // read in full, and for the other tables a count is enough to notice an added row. COALESCE is
    // needed because in SQL joining text with a NULL gives NULL and would hide the rest of the
    // row.
    Rows out;
    for (const char* sql :
         {"SELECT id||status||winner||COALESCE(summary_text,'')||COALESCE(ended_at,'') FROM ensemble_forks ORDER BY id",
          "SELECT id||status||COALESCE(winner_fork_id,'')||COALESCE(ended_at,'') FROM ensemble_runs ORDER BY id",
          "SELECT count(*) FROM supervisor_jobs", "SELECT count(*) FROM supervisor_events",
          "SELECT count(*) FROM supervisor_patch_review_decisions"})
      for (auto& row : rows(*db, sql)) out.push_back(std::move(row));
    return out;
  }

  // A run without a parent session, written as the front end's own runs
  // are, with forks "{id}-{k}" in the given states.
  void legacy_run(const std::string& id, const std::vector<std::string>& statuses) {
    // Example: `legacy_run("r2", {"running"})` makes run r2 with the single fork r2-0 on
    // tile-r2-0. Each fork starts with "old summary", so a test can see whether a command kept or
    // replaced it.
    run("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
        "VALUES(?1,'ws','p','consensus','running',5,1)",
        id);
    for (std::size_t k = 0; k < statuses.size(); ++k)
      run("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,summary_text) "
          "VALUES(?1,?2,?3,'l','codex','t',?4,1,'old summary')",
          id + "-" + std::to_string(k), id, "tile-" + id + "-" + std::to_string(k), statuses[k]);
  }

  // The data folder named in the handshake; artifact paths in the database are relative to it.
  fs::path profile;
  fs::path source;
  fs::path artifact;
  std::optional<testkit::HostProcess> host;
};

// ------------------------------------------------------------- arguments

TEST_F(EnsembleCommands, ArgumentsAreReadFirstAndABadRecordWritesNothing) {
  // Gives the records a real run to name, so a refusal cannot come from an unknown run and a
  // wrongly accepted record would change rows that `state` reads.
  legacy_run("r1", {"running"});
  const Rows before = state();
  struct Case {
    const char* command;
    json args;
    std::string message;
  };
  const std::string invalid = "invalid backend arguments: ";
  // The array form needs each element, so two values for `ensemble_finish_fork` are too few,
  // although the object form may leave `summary_text` out. Types are not converted either: 1 and
  // "true" are no booleans.
  const Case cases[] = {
      {"ensemble_set_winner", json::array({"r1"}),
       invalid + "invalid length 1, expected struct WinnerArgs with 2 elements"},
      {"ensemble_set_winner", json::array({"r1", "r1-0", "x"}),
       invalid + "invalid length 3, expected fewer elements in array"},
      {"ensemble_cancel_run", json{{"run_id", 5}}, invalid + "invalid type: integer `5`, expected a string"},
      {"ensemble_finish_fork", json{{"fork_id", "r1-0"}, {"status", "done"}, {"summary_text", 5}},
       invalid + "invalid type: integer `5`, expected a string"},
      {"ensemble_finish_fork", json::array({"r1-0", "done"}),
       invalid + "invalid length 2, expected struct FinishForkArgs with 3 elements"},
      {"ensemble_reject_patch", json{{"run_id", "r"}, {"fork_id", "g"}}, invalid + "missing field `confirmed`"},
      {"ensemble_request_patch_fix", json{{"run_id", "r"}, {"fork_id", "x"}, {"confirmed", "true"}},
       invalid + "invalid type: string \"true\", expected a boolean"},
      {"ensemble_open_patch_review", json{{"run_id", "r"}, {"fork_id", "g"}},
       invalid + "missing field `artifact_sha256`"},
      {"ensemble_load_patch_review", "r", invalid + "invalid type: string \"r\", expected struct PatchArgs"},
      {"ensemble_apply_winner_patch", json{{"run_id", "r"}, {"approved", 1}},
       invalid + "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(call(c.command, c.args)), c.message) << c.command << c.args.dump();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(readme(), "hello\n");

  // The object, the array and the wrapped forms read alike; unknown members are skipped.
  for (const json& args : {json{{"run_id", "r1"}, {"winner_fork_id", "g"}}, json::array({"r1", "g"}),
                           json{{"args", {{"winner_fork_id", "g"}, {"run_id", "r1"}, {"note", 1}}}}})
    EXPECT_EQ(message_of(call("ensemble_set_winner", args)), "schema: fork g does not belong to ensemble run r1")
        << args.dump();
  // The null summary is accepted and the command gets as far as looking for the fork, which shows
  // that the record was read to its end.
  EXPECT_EQ(message_of(call("ensemble_finish_fork", json::array({"nope", "done", nullptr}))),
            "schema: ensemble fork nope not found");
  EXPECT_EQ(result_of(call("ensemble_load_patch_review", json{{"run_id", "r"}, {"fork_id", "g"}, {"note", "x"}}))
                .value("artifact_sha256", ""),
            patch_sha256());
  EXPECT_EQ(state(), before);
}

// The recovery records have no command of their own yet; their reader is
// the one the dispatcher uses.
TEST(RecoveryArgumentRecords, UnknownMembersAreRefusedAndBothFormsRead) {
  namespace backend = vorlith_agent::backend;
  using vorlith_host::router::read_backend_args;
  const std::string invalid = "invalid backend arguments: ";

  // The record's field is spelled `requestId`. The other spelling is refused as unknown and not
  // skipped, so the caller learns of the slip at once.
  auto claim = read_backend_args<backend::CompanionActionClaimArgs>(json{{"request_id", "u"}, {"fingerprint", "f"}});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), invalid + "unknown field `request_id`, expected `requestId` or `fingerprint`");
  // The record has its own fields as well, so the refusal is about the extra member alone.
  auto lease = read_backend_args<backend::WorkerLeaseArgs>(json{{"lease_owner", "o"}, {"note", 1}, {"tile_id", "t"}});
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), invalid + "unknown field `note`, expected `lease_owner` or `tile_id`");
  // The forks have to be a list; an object in their place is refused as a map.
  auto critic = read_backend_args<backend::CriticArgs>(json{
      {"run_id", "r"}, {"forks", json::object()}, {"config", {{"provider", "p"}, {"api_key", "k"}, {"model", "m"}}}});
  ASSERT_FALSE(critic);
  EXPECT_TRUE(critic.error().starts_with(invalid + "invalid type: map")) << critic.error();

  // Array elements are taken in the order of the fields: request id, fingerprint, accepted.
  auto complete = read_backend_args<backend::CompanionActionCompleteArgs>(json::array({"u", "f", true}));
  ASSERT_TRUE(complete) << complete.error();
  EXPECT_EQ(complete->requestId, "u");
  EXPECT_TRUE(complete->accepted);
  auto missing =
      read_backend_args<backend::CompanionActionCompleteArgs>(json{{"requestId", "u"}, {"fingerprint", "f"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), invalid + "missing field `accepted`");
  // The `args` wrapper may hold an array as well as an object; the third element becomes the
  // session id.
  auto worker = read_backend_args<backend::WorkerClaimArgs>(json{{"args", json::array({"o", "/w", "ab"})}});
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_EQ(worker->session_id, "ab");
  // Here two elements are one too many, which gets the "fewer elements" wording and not the one
  // for arrays that are too short.
  auto flow = read_backend_args<backend::CompanionFlowRequestArgs>(json::array({"u", "v"}));
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error(), invalid + "invalid length 2, expected fewer elements in array");

  auto forks = read_backend_args<backend::CriticArgs>(
      json{{"run_id", "r"},
           {"forks", json::array({{{"fork_id", "f"}, {"tile_id", "t"}, {"cwd", "/c"}, {"pid", nullptr}}})},
           {"config", {{"provider", "p"}, {"api_key", "k"}, {"model", "m"}}},
           {"extra", true}});
  // Unlike the records above, this one skips the unknown member `extra`. Its fork entry also reads
  // without attempt, dispatch and version.
  ASSERT_TRUE(forks) << forks.error();
  ASSERT_EQ(forks->forks.size(), 1u);
  EXPECT_EQ(forks->forks[0].cwd, "/c");
}

// --------------------------------------------------------------- consent

TEST_F(EnsembleCommands, ConsentIsCheckedBeforeTheDatabaseIsTouched) {
  // With the review open, a missing consent is all that can stop these commands; the snapshot is
  // taken afterwards so that it contains the opening.
  ASSERT_EQ(result_of(open("g")), committed(true));
  const Rows before = state();
  for (const char* command : {"ensemble_reject_patch", "ensemble_request_patch_fix"})
    EXPECT_EQ(message_of(decide(command, "g", false)), "explicit confirmation is required") << command;
  EXPECT_EQ(message_of(apply(false)), "explicit approval is required");
  EXPECT_EQ(state(), before);
  // A reservation is not part of `state`, so it is checked on its own: the refused apply must not
  // have reserved the run.
  EXPECT_EQ(reservations(), Rows{});
  EXPECT_EQ(readme(), "hello\n");
}

TEST(EnsembleCommandsWithoutDatabase, ConsentComesBeforeTheMissingDatabase) {
  testkit::TestProfile profile;
  // A directory under the database's name keeps the host from opening a session database there.
  fs::create_directory(profile.root + "/sessions.db");
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  auto call = [&](std::string_view command, const json& args) {
    return message_of(p.call("backend_invoke", json{{"command", command}, {"args", args}}));
  };
  // The database cannot be used at all here, so getting the consent message shows that consent is
  // looked at first.
  EXPECT_EQ(call("ensemble_reject_patch", json{{"run_id", "r"}, {"fork_id", "g"}, {"confirmed", false}}),
            "explicit confirmation is required");
  EXPECT_EQ(call("ensemble_apply_winner_patch", json{{"run_id", "r"}, {"approved", false}}),
            "explicit approval is required");
  // Complete records with consent given, so that nothing but the database is left to refuse them.
  const std::pair<const char*, json> given[] = {
      {"ensemble_set_winner", json::array({"r", "g"})},
      {"ensemble_cancel_run", json::array({"r"})},
      {"ensemble_finish_fork", json::array({"g", "done", nullptr})},
      {"ensemble_load_patch_review", json::array({"r", "g"})},
      {"ensemble_open_patch_review", json::array({"r", "g", std::string(64, 'a')})},
      {"ensemble_reject_patch", json::array({"r", "g", true})},
      {"ensemble_request_patch_fix", json::array({"r", "g", true})},
      {"ensemble_apply_winner_patch", json::array({"r", true})},
  };
  // Each command is called twice. A complete record gets as far as the database, while an empty
  // object is refused for a field it lacks, so arguments are read before the database is asked
  // for.
  for (const auto& [command, args] : given) {
    EXPECT_EQ(call(command, args), "session db not available") << command;
    EXPECT_TRUE(call(command, json::object()).starts_with("invalid backend arguments: missing field")) << command;
  }
}

// ----------------------------------------------------- run and fork lifecycle

TEST_F(EnsembleCommands, SetWinnerRefusesAForeignForkAndCompletesALegacyRun) {
  // One fork for each kind of state that matters: running and waiting forks are closed by the
  // choice, a failed one keeps its state.
  legacy_run("r1", {"running", "running", "waiting", "failed"});
  legacy_run("r2", {"running"});
  const Rows before = state();
  EXPECT_EQ(message_of(call("ensemble_set_winner", json{{"run_id", "r1"}, {"winner_fork_id", "r2-0"}})),
            "schema: fork r2-0 does not belong to ensemble run r1");
  EXPECT_EQ(state(), before);

  // The command has no value to report, so its successful answer is null.
  EXPECT_EQ(result_of(call("ensemble_set_winner", json::array({"r1", "r1-1"}))), nullptr);
  // r1-1 wins. r1-0 and r1-2 become done without having won, and r1-3 stays failed.
  EXPECT_EQ(rows(*db, "SELECT id||' '||status||' '||winner FROM ensemble_forks WHERE run_id='r1' ORDER BY id"),
            (Rows{"r1-0 done 0", "r1-1 done 1", "r1-2 done 0", "r1-3 failed 0"}));
  EXPECT_EQ(rows(*db,
                 "SELECT status||' '||winner_fork_id||' '||(ended_at IS NOT NULL) FROM ensemble_runs WHERE "
                 "id='r1'"),
            Rows{"complete r1-1 1"});
  // The other run is untouched, so the update is bound to the chosen run.
  EXPECT_EQ(rows(*db, "SELECT status FROM ensemble_runs WHERE id='r2'"), Rows{"running"});
}

TEST_F(EnsembleCommands, CancellingASupervisedRunQueuesOneStopPerOpenForkOnce) {
  auto created = vorlith_supervisor::create_supervised_run(*db, supervised_run_request("rc", 3), 1000);
  ASSERT_TRUE(created) << created.error().display();
  const std::string jobs =
      "SELECT id||' '||fork_id FROM supervisor_jobs WHERE run_id='rc' AND kind='cancel_branch' ORDER BY fork_id";
  // Creating a run queues no stops, so the jobs found later come from the cancel command.
  ASSERT_EQ(rows(*db, jobs), Rows{});

  EXPECT_EQ(result_of(call("ensemble_cancel_run", json{{"run_id", "rc"}})), nullptr);
  // The job ids are kept in order to compare them after the second cancel.
  const Rows first = rows(*db, jobs);
  ASSERT_EQ(first.size(), 3u);
  // The query sorts by fork, so job k has to belong to rc-fk: rc-f0, rc-f1, rc-f2.
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_TRUE(first[k].starts_with("run-cancel-")) << first[k];
    EXPECT_TRUE(first[k].ends_with(" rc-f" + std::to_string(k))) << first[k];
  }
  EXPECT_EQ(rows(*db, "SELECT status||' '||(ended_at IS NOT NULL) FROM ensemble_runs WHERE id='rc'"),
            Rows{"cancelled 1"});
  // DISTINCT gives a single row exactly when all the forks share one status.
  EXPECT_EQ(rows(*db, "SELECT DISTINCT status FROM ensemble_forks WHERE run_id='rc'"), Rows{"cancelled"});
  const std::string tombstones =
      "SELECT count(*) FROM supervised_tile_tombstones WHERE fork_id LIKE 'rc-%' AND reason='run_cancelled'";
  EXPECT_EQ(rows(*db, tombstones), Rows{"3"});

  EXPECT_EQ(result_of(call("ensemble_cancel_run", json::array({"rc"}))), nullptr);
  // The repeat succeeds, yet the ids are the same as before: no job was added, and none was
  // replaced by a new one.
  EXPECT_EQ(rows(*db, jobs), first);
  EXPECT_EQ(rows(*db, tombstones), Rows{"3"});
}

TEST_F(EnsembleCommands, FinishForkSetsALegacyForkAndKeepsItsSummaryUnlessGiven) {
  legacy_run("r1", {"running", "running"});
  const Rows before = state();
  struct Refused {
    json args;
    std::string message;
  };
  // Three separate reasons: "complete" is a status of runs and not of forks, g belongs to a
  // supervised run, and the last fork does not exist.
  for (const Refused& c : {
           Refused{json{{"fork_id", "r1-0"}, {"status", "complete"}}, "schema: unknown ensemble fork status: complete"},
           Refused{json{{"fork_id", "g"}, {"status", "done"}},
                   "schema: supervised fork lifecycle is controlled by the supervisor"},
           Refused{json{{"fork_id", "nope"}, {"status", "done"}}, "schema: ensemble fork nope not found"},
       })
    EXPECT_EQ(message_of(call("ensemble_finish_fork", c.args)), c.message) << c.args.dump();
  EXPECT_EQ(state(), before);

  // The start of a query; the quoted fork id is appended at each use.
  const std::string fork =
      "SELECT status||' '||summary_text||' '||(ended_at IS NOT NULL) FROM ensemble_forks WHERE id=";
  EXPECT_EQ(
      result_of(call("ensemble_finish_fork", json{{"fork_id", "r1-0"}, {"status", "lost"}, {"summary_text", nullptr}})),
      nullptr);
  // A null summary leaves the old text in place, while the status and the end time are set.
  EXPECT_EQ(rows(*db, fork + "'r1-0'"), Rows{"lost old summary 1"});
  EXPECT_EQ(result_of(call("ensemble_finish_fork", json::array({"r1-1", "done", "all tests pass"}))), nullptr);
  EXPECT_EQ(rows(*db, fork + "'r1-1'"), Rows{"done all tests pass 1"});
}

// ---------------------------------------------------------- patch review

TEST_F(EnsembleCommands, OpeningAReviewChecksTheShownDigest) {
  // Hex digits in upper case name the same digest, but the command takes the lower-case form
  // alone.
  std::string upper = patch_sha256();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The other two are 63 and 65 characters long, one on each side of the right length.
  for (const std::string& bad : {upper, patch_sha256().substr(1), patch_sha256() + "0"})
    EXPECT_EQ(message_of(open("g", bad)), "schema: invalid expected patch artifact SHA-256") << bad;
  // Well-formed but not this patch's digest: the refusal is now one of integrity and not of form,
  // which tells a changed patch from a malformed request.
  EXPECT_EQ(message_of(open("g", std::string(64, 'a'))),
            "integrity: displayed patch does not match the current validation snapshot");
  EXPECT_EQ(decisions(), Rows{});

  // Opening is repeatable: the second call succeeds with false, and the log below still has one
  // row.
  EXPECT_EQ(result_of(open("g")), committed(true));
  EXPECT_EQ(result_of(open("g")), committed(false));
  EXPECT_EQ(decisions(), Rows{"g patch_review_opened"});
}

TEST_F(EnsembleCommands, ReviewDecisionsFollowTheReviewsOrder) {
  // Any review action needs an opening first, which ties it to a patch that was shown.
  EXPECT_EQ(message_of(decide("ensemble_reject_patch", "x")),
            "schema: patch review must be opened before taking a review action");
  ASSERT_EQ(result_of(open("x")), committed(true));
  EXPECT_EQ(result_of(decide("ensemble_reject_patch", "x")), committed(true));
  // Repeating the same decision is harmless and answers false. A different one after it is an
  // error, since a rejection ends the review.
  EXPECT_EQ(result_of(decide("ensemble_reject_patch", "x")), committed(false));
  EXPECT_EQ(message_of(decide("ensemble_request_patch_fix", "x")),
            "schema: patch review already has a terminal decision");

  ASSERT_EQ(result_of(open("g")), committed(true));
  // Fork g passed its validation, so there is nothing for an agent to fix. The refusal leaves g's
  // review open without a decision.
  EXPECT_EQ(message_of(decide("ensemble_request_patch_fix", "g")),
            "schema: only a failed validation can request an agent fix");
  // The refused calls left no rows, and the repeated rejection is not logged twice.
  EXPECT_EQ(decisions(), (Rows{"x patch_review_opened", "x patch_rejected", "g patch_review_opened"}));
}

TEST_F(EnsembleCommands, LoadingAReviewChecksTheArtifactsBoundAndDigest) {
  const auto load = [&] { return call("ensemble_load_patch_review", json::array({"r", "g"})); };
  // The largest patch one answer frame carries in full.
  const std::string large(2'000'000, 'a');
  use_artifact(large);
  EXPECT_EQ(result_of(load()),
            (json{{"artifact_sha256", vorlith_core::sha256_hex(large)},
                   {"display_lossy", false},
                   {"outside_symlinks", json::array()},
                   {"patch", large}}));

  // The answer's bytes are those of the review encoded as a JSON value,
  // escapes of every kind included, also when the patch was not UTF-8.
  for (const std::string& patch : {std::string("diff \"a\"\t\\b\r\n\x01\x1f\x7f /\xC3\xA9\n"),
                                  std::string("bad \xFF\xC3 tail\n")}) {
    use_artifact(patch);
    // `call` gives parsed JSON, in which differences of escaping are gone. Sending and receiving
    // separately gives the raw payload for the byte comparison below.
    const std::string id = host->send_request("backend_invoke",
                                              json{{"command", "ensemble_load_patch_review"}, {"args", {"r", "g"}}});
    auto answer = host->response_for(id);
    ASSERT_TRUE(answer);
    // The digest is taken over the original bytes, the shown text after decoding. The first patch
    // is valid UTF-8 and not lossy; the second has 0xFF and a 0xC3 without its following byte, so
    // it is.
    const json value = {{"artifact_sha256", vorlith_core::sha256_hex(patch)},
                        {"display_lossy", !vorlith_core::utf8::is_valid(patch)},
                        {"outside_symlinks", json::array()},
                        {"patch", vorlith_core::utf8::decode_lossy(patch)}};
    // The whole frame is compared, so the order of its members and the spelling of each escape
    // count.
    EXPECT_EQ(answer->payload,
              R"({"v":3,"id":")" + id + R"(","ok":true,"result":)" + vorlith_core::json::dump_compact(value) + "}");
  }

  // A patch at the display bound passes the command's checks, but no
  // answer frame can carry it whole; nor one a byte longer than a frame, nor
  // one that fits a frame only until its escapes are written.
  for (const std::string& patch : {std::string(vorlith_supervised_runs::kPatchDisplayBound, 'a'),
                                  std::string(vorlith_host::router::kMaxFrameLength + 1, 'a'),
                                  std::string(vorlith_host::router::kMaxFrameLength / 2 + 1, '\n')}) {
    use_artifact(patch);
    auto bound = load();
    // Each newline takes two characters as a JSON escape. Half a frame plus one of them therefore
    // needs two characters more than half a frame doubled, which no longer fits, although the raw
    // patch does.
    EXPECT_EQ(bound["error"].value("code", ""), "response_too_large") << patch.size();
  }
  // Just the file grows, so it no longer matches its digest either. The message is about the
  // bound, which shows that the size is checked before the digest.
  write_file(artifact, std::string(vorlith_supervised_runs::kPatchDisplayBound + 1, 'a'));
  EXPECT_EQ(message_of(load()), "patch review artifact exceeds the display bound");

  // Both texts are five bytes long, so a comparison of sizes would not notice the change; the
  // digest does.
  use_artifact("diff\n");
  write_file(artifact, "diff!");
  EXPECT_EQ(message_of(load()), "patch review artifact failed integrity check");

  // Written in two parts because a hex escape takes all hex digits that follow, and the b would
  // become a part of it.
  const std::string lossy =
      "a\xFF"
      "b";
  use_artifact(lossy);
  // The one bad byte is shown as the three-byte replacement character, while the digest remains
  // that of the stored bytes, so it still fits a later opening.
  EXPECT_EQ(result_of(load()), (json{{"artifact_sha256", vorlith_core::sha256_hex(lossy)},
                                     {"display_lossy", true},
                                     {"outside_symlinks", json::array()},
                                     {"patch",
                                      "a\xEF\xBF\xBD"
                                      "b"}}));
  // Loading is reading: none of these calls counted as opening the review.
  EXPECT_EQ(decisions(), Rows{});
}

// ------------------------------------------------------------------ apply

TEST_F(EnsembleCommands, ApplyingTheWinnerChangesTheCheckoutOnce) {
  // Choosing a winner is not enough; without an opened review the apply stops before it changes
  // the checkout.
  EXPECT_EQ(message_of(apply()), "winner is not applyable: schema: patch review must be opened before application");
  ASSERT_EQ(result_of(open("g")), committed(true));
  EXPECT_EQ(result_of(apply()), "Applied");
  // The patch changes one file and adds another; both are checked, so a half-applied patch would
  // be noticed.
  EXPECT_EQ(readme(), "hello, branch\n");
  EXPECT_EQ(read_file(source / "src" / "main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(applied_mark(), Rows{"1"});
  // The second call reports the earlier success. The files stay the same, since the patch is not
  // put on top of itself.
  EXPECT_EQ(result_of(apply()), "AlreadyApplied");
  EXPECT_EQ(readme(), "hello, branch\n");
  // The applied snapshot's reservation stays as its fence.
  EXPECT_EQ(reservations(), Rows{"r g"});
  // Once the change is in the checkout, a rejection would contradict it, so the review can no
  // longer be turned that way.
  EXPECT_EQ(message_of(decide("ensemble_reject_patch", "g")), "schema: an applied winner patch cannot be rejected");
}

TEST_F(EnsembleCommands, AnEmptyPatchIsEmpty) {
  use_artifact("");
  // The digest has to be given, because the default belongs to the patch that `SetUp` installed.
  ASSERT_EQ(result_of(open("g", vorlith_core::sha256_hex(""))), committed(true));
  // An outcome of its own, not an error, and the checkout is left as it was.
  EXPECT_EQ(result_of(apply()), "Empty");
  EXPECT_EQ(readme(), "hello\n");
}

TEST_F(EnsembleCommands, AMovedHeadIsRefusedAndReleasesTheReservation) {
  ASSERT_EQ(result_of(open("g")), committed(true));
  // The new commit touches a file the patch has nothing to do with. The patch could still fit the
  // text, so the refusal comes from the moved HEAD and not from a conflict.
  write_file(source / "other", "x\n");
  git(source, "add other");
  git(source, "commit -q -m moved");
  EXPECT_EQ(message_of(apply()), "source checkout identity or HEAD changed");
  // The refused attempt leaves no reservation behind that could block a later one.
  EXPECT_EQ(reservations(), Rows{});
  EXPECT_EQ(readme(), "hello\n");
  EXPECT_EQ(applied_mark(), Rows{"0"});
}

// A host that dies after git changed the checkout, before the change was
// recorded: the next host finds the patch in place and records it once.
TEST_F(EnsembleCommands, AnApplyCutShortIsFinishedByTheNextHostWithoutApplyingTwice) {
  // The opening is a row in the database, so it holds for the hosts started below.
  ASSERT_EQ(result_of(open("g")), committed(true));
  start_host({{seams::kCrashAtVariable, "ensemble_apply_winner_patch.applied"}});
  // Sent without waiting for an answer, since this host exits at the crash point.
  host->send_request("backend_invoke",
                     json{{"command", "ensemble_apply_winner_patch"}, {"args", {{"run_id", "r"}, {"approved", true}}}});
  EXPECT_EQ(host->wait_exit(), seams::kCrashExitStatus);
  // The three checks describe the gap: the files are changed, the run is not marked as applied,
  // and the reservation still shows that an apply was under way.
  EXPECT_EQ(readme(), "hello, branch\n");
  EXPECT_EQ(applied_mark(), Rows{"0"});
  EXPECT_EQ(reservations(), Rows{"r g"});

  start_host();
  // The mark was still unset, so this answer cannot come from it: the patch is recognised in the
  // checkout, and then the mark is set.
  EXPECT_EQ(result_of(apply()), "AlreadyApplied");
  EXPECT_EQ(readme(), "hello, branch\n");
  EXPECT_EQ(read_file(source / "src" / "main.c"), "int main(void) { return 0; }\n");
  EXPECT_EQ(applied_mark(), Rows{"1"});
  EXPECT_EQ(reservations(), Rows{"r g"});
  // One event in total over both hosts, so the finished apply is recorded once.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM supervisor_events WHERE run_id='r' AND kind='winner_patch_applied'"),
            Rows{"1"});
}

}  // namespace
