// The recovery commands through the built host, on the profile's own
// session database (seeded through a handle of the test's own): worker
// continuation leases, Companion action receipts, the flow run of a
// Companion request, the run and wake report listings, and the cleanup of
// orphan tmux sessions on a private tmux server.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace {

namespace sdb = vorlith_persistence::session_db;
namespace seams = vorlith_persistence::session_db::test_seams;
using backend_invoke_test::invoke;
using nlohmann::json;
using Rows = std::vector<std::string>;

// The third group starts with 4 and the fourth with a, so this id is version 4 with the usual
// variant bits. The refused ids further down change just one of those two digits.
constexpr const char* kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kWorkspacePath = "/work/repo";
const std::string kSession(32, 'a');
// An SQL blob literal built from the hex text, so the seeded rows hold the raw session id bytes
// while the commands take and return the 32 hex digits. It must stay below kSession, since both
// are initialised at run time in the order they are written.
const std::string kSessionBlob = "X'" + kSession + "'";

using backend_invoke_test::message_of;

json status_of(const char* status) { return json{{"status", status}}; }

using backend_invoke_test::result_of;

// The delegating turn; its last byte is the claim's generation.
sdb::RowId turn_id(std::uint8_t last) {
  // The braces zero the bytes between the first and the last, so turn_id(7) reads 7e, then 28
  // zeros, then 07 in hex. The expected run_id of a claim is built from that text.
  sdb::RowId id{};
  id[0] = 0x7e;
  id[15] = last;
  return id;
}

// Seeds one workspace and one active session in the host's own database file, then lets each test
// drive the host through call() and look at the effects through exec() and rows(). The host and
// the test hold separate handles on the same file, so what one commits is what the other reads.
class RecoveryCommands : public ::testing::Test {
 protected:
  explicit RecoveryCommands(testkit::HostOptions options = testkit::host_options()) : host_(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(host_.handshaken());
    // Opened after the handshake has been checked, so the test joins a profile that the host has
    // already answered for.
    auto opened = sdb::SessionDb::open(host_.file("sessions.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    exec(fmt::format(
        "INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','{}',1,1);"
        "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) "
        "VALUES({},'ws','rozo','p','m','active',1,'dev');",
        kWorkspacePath, kSessionBlob));
  }

  json call(std::string_view command, const json& args) { return invoke(host_, command, args); }

  // The connection lock is held until this helper returns. A failing ASSERT leaves this helper
  // alone and not the calling test, which goes on with the failure recorded, so the SQL is printed
  // to show which statement broke.
  void exec(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto done = sdb::execute_batch(locked.db(), sql);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }
  Rows rows(const std::string& sql) {
    auto locked = db_->lock_connection();
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
  }

  // A turn of the session that ended with `stop_reason`.
  void add_turn(const sdb::RowId& id, int seq, const std::string& stop_reason,
                const std::string& run_id = "") {
    // The turn is stored as already ended, with start 1 and end 2. An empty run_id becomes SQL
    // NULL, not an empty string; a non-empty one ties the turn to the continuation run of that
    // name.
    exec(fmt::format("INSERT INTO turns(id,session_id,turn_seq,generation_id,started_at,ended_at,stop_reason,"
                     "runtime_run_id) VALUES(X'{}',{},{},1,1,2,'{}',{})",
                     vorlith_core::hex_lower(id), kSessionBlob, seq, stop_reason,
                     run_id.empty() ? "NULL" : "'" + run_id + "'"));
  }

  sdb::WorkerTaskRecord task(const std::string& tile, int n, const sdb::RowId& turn) {
    sdb::WorkerTaskRecord t;
    t.tile_id = tile;
    t.workspace_id = "ws";
    auto session = sdb::parse_session_id_hex(kSession);
    if (session) t.parent_session_id = *session;
    t.turn_id = turn;
    t.source_cwd = kWorkspacePath;
    t.spec_sha256 = std::string(64, 'c');
    // Pads n to 32 hex digits, so n = 2 gives 31 zeros and a 2. Workers of one test need different
    // n to get different nonces.
    t.receipt_nonce = fmt::format("{:032x}", n);
    return t;
  }

  // A worker of `turn` that was dispatched and whose result is recorded.
  void finished_worker(const std::string& tile, int n, const sdb::RowId& turn) {
    // The four steps build on one another: the record is prepared, bound to a dispatch, confirmed
    // under the same dispatch name, and then given its result under the nonce it was prepared
    // with. Skipping or swapping steps would leave the worker in another state than the one the
    // claim tests start from.
    auto t = task(tile, n, turn);
    ASSERT_TRUE(sdb::prepare_worker_task(*db_, t));
    ASSERT_TRUE(sdb::bind_worker_dispatch(*db_, tile, "act-" + tile));
    ASSERT_TRUE(sdb::confirm_worker_dispatch(*db_, tile, "act-" + tile, "gen-1"));
    ASSERT_TRUE(sdb::record_worker_result(*db_, tile, t.receipt_nonce, false, R"({"done":true})"));
  }

  // Members are destroyed in reverse order, so the test's database handle is closed before the
  // host and its profile go away.
  testkit::ProfileHost host_;
  std::optional<sdb::SessionDb> db_;
};

// ------------------------------------------------------------ continuations

TEST_F(RecoveryCommands, WorkerContinuationLeaseIsClaimedRenewedReleasedAndReclaimed) {
  // The session_id is required as well: the same command without it is refused at the end of this
  // test.
  const json claim_args{{"lease_owner", "front-1"}, {"workspace_path", kWorkspacePath}, {"session_id", kSession}};
  EXPECT_EQ(result_of(call("recovery_claim_worker_continuation", claim_args)), json(nullptr)) << "nothing due";

  add_turn(turn_id(7), 1, "end_turn");
  // worker-b is finished before worker-a, so the expected worker_ids order differs from the
  // alphabetical one and a list sorted by name would fail the comparison below.
  finished_worker("worker-b", 2, turn_id(7));
  finished_worker("worker-a", 1, turn_id(7));
  // Finished workers alone are not yet claimed here; the continuation of their turn is armed
  // first, and the claims below rely on it.
  ASSERT_EQ(sdb::arm_worker_continuations(*db_, turn_id(7)), true);

  // The owner's bound is checked before anything is leased.
  auto too_long = claim_args;
  // One byte over the bound; an owner of exactly 128 bytes is accepted later in this test.
  too_long["lease_owner"] = std::string(129, 'o');
  EXPECT_EQ(message_of(call("recovery_claim_worker_continuation", too_long)),
            "schema: invalid worker continuation owner");

  // One claim covers both workers of the turn. The generation is 7 because the turn id ends in
  // byte 07, and the run id carries the whole turn id in hex, so it can be worked out again from
  // the turn alone.
  json expected = json::object();
  expected["generation"] = 7;
  expected["run_id"] = "worker-resume-" + vorlith_core::hex_lower(turn_id(7));
  expected["session_id"] = kSession;
  expected["source_cwd"] = kWorkspacePath;
  expected["tile_id"] = "worker-b";
  expected["worker_ids"] = json::array({"worker-b", "worker-a"});
  expected["workspace_path"] = kWorkspacePath;
  auto claimed = call("recovery_claim_worker_continuation", claim_args);
  EXPECT_EQ(result_of(claimed), expected);
  EXPECT_EQ(claimed["result"].dump().find("\"generation\""), 1u) << "keys in byte order";
  // Leased: nobody else finds it due.
  auto other = claim_args;
  other["lease_owner"] = "front-2";
  EXPECT_EQ(result_of(call("recovery_claim_worker_continuation", other)), json(nullptr));

  // The claim answered with worker-b as its tile, yet the lease is addressed through worker-a
  // here. The release below returns both rows to pending, so naming one worker of the set acts on
  // the whole lease.
  const json mine{{"lease_owner", "front-1"}, {"tile_id", "worker-a"}};
  const json theirs{{"lease_owner", "front-2"}, {"tile_id", "worker-a"}};
  EXPECT_EQ(result_of(call("recovery_renew_worker_continuation", mine)), json(nullptr));
  EXPECT_EQ(message_of(call("recovery_renew_worker_continuation", theirs)),
            "integrity: worker continuation lease is stale");
  // Complete needs the resume turn to have ended.
  EXPECT_EQ(message_of(call("recovery_complete_worker_continuation", mine)),
            "integrity: worker continuation lease is stale");
  // Another owner's release changes nothing and does not fail.
  EXPECT_EQ(result_of(call("recovery_release_worker_continuation", theirs)), json(nullptr));
  // Both rows still name front-1, which shows that the null answer to front-2's release hid no
  // change. The order by tile_id keeps the comparison independent of insertion order.
  EXPECT_EQ(rows("SELECT continuation_status||' '||continuation_owner FROM worker_tasks ORDER BY tile_id"),
            (Rows{"leased front-1", "leased front-1"}));
  EXPECT_EQ(result_of(call("recovery_release_worker_continuation", mine)), json(nullptr));
  // After the owner's own release the attempt count reads 0, so a lease that was claimed and given
  // back leaves no attempt on record.
  EXPECT_EQ(rows("SELECT continuation_status||' '||continuation_attempts FROM worker_tasks ORDER BY tile_id"),
            (Rows{"pending 0", "pending 0"}));

  // Released, the set is claimed again, by an owner of exactly 128 bytes.
  auto longest = claim_args;
  longest["lease_owner"] = std::string(128, 'o');
  // The answer equals the first claim in full, including generation and run id: claiming again
  // after a release does not start a new generation.
  EXPECT_EQ(result_of(call("recovery_claim_worker_continuation", longest)), expected);

  // Once the resume turn has ended normally the lease can be completed.
  add_turn(turn_id(8), 2, "end_turn", expected["run_id"].get<std::string>());
  // This lease is addressed through worker-b, where the earlier calls used worker-a. The owner has
  // to be the 128-byte one, as that is who holds the lease now.
  const json longest_lease{{"lease_owner", std::string(128, 'o')}, {"tile_id", "worker-b"}};
  EXPECT_EQ(result_of(call("recovery_complete_worker_continuation", longest_lease)), json(nullptr));
  // DISTINCT folds the two rows into one, so a single "complete" proves that both workers were
  // completed by a call that named just one of them.
  EXPECT_EQ(rows("SELECT DISTINCT continuation_status FROM worker_tasks"), Rows{"complete"});

  // The first case lacks session_id and the second carries an unknown field. The text after the
  // prefix is left open: rfind with position 0 can match only at the start, so a result of 0 means
  // the message begins with it.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"recovery_claim_worker_continuation", json{{"lease_owner", "o"}, {"workspace_path", kWorkspacePath}}},
           {"recovery_renew_worker_continuation", json{{"lease_owner", "o"}, {"tile_id", "t"}, {"extra", 1}}},
       })
    EXPECT_EQ(message_of(call(command, args)).rfind("invalid backend arguments: ", 0), 0u) << command;
}

TEST_F(RecoveryCommands, AWorkerWhoseEvidenceCannotBeReadIsLoggedAndTheClaimStillAnswers) {
  add_turn(turn_id(9), 1, "end_turn");
  // Bound to its dispatch, but its exit receipt is a directory: unreadable
  // evidence.
  auto t = task("worker-lost", 3, turn_id(9));
  ASSERT_TRUE(sdb::prepare_worker_task(*db_, t));
  // The dispatch is bound but not confirmed and no result is recorded, so the claim has to look
  // for evidence of how this worker ended.
  ASSERT_TRUE(sdb::bind_worker_dispatch(*db_, "worker-lost", "act-lost"));
  // create_directories also makes the missing parents. A directory in place of the receipt makes
  // reading fail, which is a different case from a receipt that does not exist.
  std::filesystem::create_directories(host_.file("orchestrator/out/worker-lost.exit.json"));

  const json claim_args{{"lease_owner", "front-1"}, {"workspace_path", kWorkspacePath}, {"session_id", kSession}};
  EXPECT_EQ(result_of(call("recovery_claim_worker_continuation", claim_args)), json(nullptr));
  // The log arrives on stderr, apart from the answer to the command, so the test waits for the
  // line instead of looking once.
  EXPECT_TRUE(host_.p.wait_for_stderr("Worker worker-lost evidence recovery failed: ")) << host_.p.stderr_text();
  // The failed recovery leaves the row as it was, still "prepared", and does not mark the worker
  // as finished or lost.
  EXPECT_EQ(rows("SELECT status FROM worker_tasks"), Rows{"prepared"});
}

// ------------------------------------------------------------ Companion

TEST_F(RecoveryCommands, CompanionActionReceiptIsClaimedOnceAndReplayedWithItsOutcome) {
  const json a{{"requestId", kRequest}, {"fingerprint", "approve:tile-a"}};
  // Same request id with another fingerprint: the pair that has to be told apart from a plain
  // repeat of the request.
  const json other{{"requestId", kRequest}, {"fingerprint", "approve:tile-b"}};
  // Takes the arguments by value, so the shared object a stays without "accepted" for the claim
  // and abandon steps.
  auto with = [](json args, bool accepted) {
    args["accepted"] = accepted;
    return args;
  };
  // When error is set, the result is not compared; the null in those rows is just a filler.
  struct Step {
    std::string command;
    json args;
    json result;        // expected on success
    std::string error;  // expected failure text, else empty
  };
  const std::string conflict = std::string("integrity: Companion action receipt ") + kRequest + " result conflict";
  // The order of the steps matters, as each one meets the receipt left by those before it.
  // Abandoning before any claim answers false, a repeated claim is in_flight, and after completion
  // the same claim replays the stored outcome. Completing again with the same outcome passes, with
  // the opposite one it fails. A completed receipt is not abandoned: the answer is false for its
  // own fingerprint and an error for another.
  for (const Step& s : std::vector<Step>{
           {"recovery_abandon_companion_action", a, false, ""},
           {"recovery_claim_companion_action", a, status_of("claimed"), ""},
           {"recovery_claim_companion_action", a, status_of("in_flight"), ""},
           {"recovery_claim_companion_action", other, status_of("conflict"), ""},
           {"recovery_complete_companion_action", with(a, true), nullptr, ""},
           {"recovery_claim_companion_action", a, json{{"accepted", true}, {"status", "replay"}}, ""},
           {"recovery_complete_companion_action", with(a, true), nullptr, ""},
           {"recovery_complete_companion_action", with(a, false), nullptr, conflict},
           {"recovery_abandon_companion_action", a, false, ""},
           {"recovery_abandon_companion_action", other, nullptr,
            std::string("integrity: Companion action receipt ") + kRequest + " payload conflict"},
       }) {
    auto answer = call(s.command, s.args);
    if (s.error.empty())
      EXPECT_EQ(result_of(answer), s.result) << s.command << " " << s.args.dump();
    else
      EXPECT_EQ(message_of(answer), s.error) << s.command << " " << s.args.dump();
  }
  // The table holds the SHA-256 of the fingerprint, not its text. "completed 1" also shows that
  // the refused completion with false did not overwrite the outcome and that the late abandon did
  // not delete the row.
  EXPECT_EQ(rows("SELECT request_id||' '||fingerprint_sha256||' '||state||' '||accepted FROM "
                 "companion_action_receipts"),
            Rows{std::string(kRequest) + " " + vorlith_core::sha256_hex("approve:tile-a") + " completed 1"});

  // A claimed receipt that is abandoned can be claimed afresh.
  const json fresh{{"requestId", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"}, {"fingerprint", "f"}};
  // This id is version 1, written in braces and upper case. The second claim answering "claimed"
  // and not "in_flight" shows that the abandon removed the receipt.
  EXPECT_EQ(result_of(call("recovery_claim_companion_action", fresh)), status_of("claimed"));
  EXPECT_EQ(result_of(call("recovery_abandon_companion_action", fresh)), true);
  EXPECT_EQ(result_of(call("recovery_claim_companion_action", fresh)), status_of("claimed"));
}

TEST_F(RecoveryCommands, CompanionRequestIdentityIsCheckedAndStoredCanonically) {
  struct Refused {
    json args;
    std::string message;
  };
  // Both commands run through the same seven cases, so claim and abandon are held to the same
  // checks and the same messages.
  for (const auto& command : {"recovery_claim_companion_action", "recovery_abandon_companion_action"})
    for (const Refused& c : {
             // The id cases are, in order: no UUID at all, the nil UUID, version digit 6, and a
             // fourth group starting with 0, outside the usual variant. The fingerprint cases are
             // empty, one byte over 524,288, and absent; absence is caught while the arguments are
             // read and so has another message.
             Refused{json{{"requestId", "x"}, {"fingerprint", "f"}}, "invalid Companion action request id"},
             Refused{json{{"requestId", "00000000-0000-0000-0000-000000000000"}, {"fingerprint", "f"}},
                     "invalid Companion action request id"},
             Refused{json{{"requestId", "0f8fad5b-d9cb-669f-a165-70867728950e"}, {"fingerprint", "f"}},
                     "invalid Companion action request id"},
             Refused{json{{"requestId", "0f8fad5b-d9cb-469f-0165-70867728950e"}, {"fingerprint", "f"}},
                     "invalid Companion action request id"},
             Refused{json{{"requestId", kRequest}, {"fingerprint", ""}}, "invalid Companion action fingerprint"},
             Refused{json{{"requestId", kRequest}, {"fingerprint", std::string(524'289, 'f')}},
                     "invalid Companion action fingerprint"},
             Refused{json{{"requestId", kRequest}}, "invalid backend arguments: missing field `fingerprint`"},
         })
      EXPECT_EQ(message_of(call(command, c.args)), c.message) << command << " " << c.args.dump().substr(0, 80);
  EXPECT_EQ(message_of(call("recovery_complete_companion_action",
                            json{{"requestId", "x"}, {"fingerprint", "f"}, {"accepted", true}})),
            "invalid Companion action request id");
  // The refused calls left no row behind, so the checks come before the first write.
  EXPECT_EQ(rows("SELECT count(*) FROM companion_action_receipts"), Rows{"0"});

  // Braces and upper case are one id with the hyphenated lower-case form.
  const std::string longest(524'288, 'f');
  // Exactly 524,288 bytes, the longest fingerprint that is accepted.
  EXPECT_EQ(result_of(call("recovery_claim_companion_action",
                           json{{"requestId", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"}, {"fingerprint", longest}})),
            status_of("claimed"));
  // in_flight is the proof that both spellings reach one receipt: if the id were compared as
  // typed, this claim would answer "claimed".
  EXPECT_EQ(result_of(call("recovery_claim_companion_action", json{{"requestId", kRequest}, {"fingerprint", longest}})),
            status_of("in_flight"));
  EXPECT_EQ(rows("SELECT request_id FROM companion_action_receipts"), Rows{kRequest});
}

TEST_F(RecoveryCommands, CompanionFlowRequestFindsTheFlowRunThatNamesIt) {
  EXPECT_EQ(message_of(call("recovery_find_companion_flow_request", json{{"requestId", "x"}})),
            "invalid Companion flow request id");
  EXPECT_EQ(result_of(call("recovery_find_companion_flow_request", json{{"requestId", kRequest}})), json(nullptr));

  // Doubled braces are literal ones in fmt, so the text becomes
  // {"run_kind":"agent-native-flow","flow_contract":{"companion_request_id":"0f8f..."}} with the
  // request id filled in.
  const std::string policy = fmt::format(
      R"({{"run_kind":"agent-native-flow","flow_contract":{{"companion_request_id":"{}"}}}})", kRequest);
  constexpr const char* kOtherRequest = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The run "plain" names the other request in the same place but has no run_kind in its policy,
  // nor a parent session. It would be found if the lookup went by the request id alone.
  exec(fmt::format("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
                   "parent_session_id,policy_json) VALUES('flow-1','ws','p','flow','running',3,1,{},'{}');"
                   // A run that is no agent-native flow does not count.
                   "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
                   "policy_json) VALUES('plain','ws','p','consensus','running',3,2,'{}');",
                   kSessionBlob, policy,
                   fmt::format(R"({{"flow_contract":{{"companion_request_id":"{}"}}}})", kOtherRequest)));
  // The policy comes back as the stored text, not as a parsed object.
  json expected = json::object();
  expected["policy_json"] = policy;
  expected["run_id"] = "flow-1";
  // The id is given here without hyphens and in upper case, while the policy holds the hyphenated
  // lower-case form, so the lookup has to normalise it before comparing.
  EXPECT_EQ(result_of(call("recovery_find_companion_flow_request",
                           json{{"requestId", "0F8FAD5BD9CB469FA16570867728950E"}})),
            expected);
  EXPECT_EQ(result_of(call("recovery_find_companion_flow_request", json{{"requestId", kOtherRequest}})),
            json(nullptr));
  // The same request rules as the Companion actions: version 1 to 5 only.
  EXPECT_EQ(message_of(call("recovery_find_companion_flow_request",
                            json{{"requestId", "0f8fad5b-d9cb-669f-a165-70867728950e"}})),
            "invalid Companion flow request id");
}

// ------------------------------------------------------------ listings

TEST_F(RecoveryCommands, RunListingHoldsTheRunningRunAndTheTwentyNewestFinished) {
  // The seeded times are set relative to the current clock, so the runs look recent on whatever
  // day the test is run.
  const std::int64_t now = sdb::unix_time_ms();
  // The run "gone" is created last of all but carries dismissed_at, so it would head the list if
  // dismissed runs were not left out. The inserts go from run to fork to job to attempt, so that a
  // row is there before another one names it.
  std::string seed = fmt::format(
      "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
      "parent_session_id,policy_json) VALUES('live','ws','the task','consensus','running',3,{},{},'{{}}');"
      "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,dismissed_at) "
      "VALUES('gone','ws','p','consensus','complete',3,{},{});"
      "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id) "
      "VALUES('f1','live','tile-f1','first','codex','task one','running',5,'d-f1'),"
      "('f2','live','tile-f2','second','codex','task two','running',6,'d-f2');"
      // The second fork runs in the native execution service.
      "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at,dispatch_started_at) VALUES('job-d-f2','live','f2','launch_branch','launch:d-f2',"
      "'{{\"attempt\":1,\"dispatch_id\":\"d-f2\"}}','complete',1,1,1,5);"
      "INSERT INTO machine_attempts(dispatch_id,launch_job_id,run_id,fork_id,host_generation,claimant,payload_json,"
      "prompt_sha256,phase,processes_stopped,created_at,updated_at) VALUES('d-f2','job-d-f2','live','f2','g','c',"
      "'{{}}','{}','preparing',1,1,1);",
      now - 5'000, kSessionBlob, now, now, std::string(64, '0'));
  // A higher k is newer by one millisecond in both created_at and ended_at, so the expected order
  // is the same whichever of the two the listing sorts by.
  for (int k = 0; k < 25; ++k)
    seed += fmt::format(
        "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,ended_at) "
        "VALUES('done-{:02}','ws','p','consensus','complete',2,{},{});",
        k, now - 100'000 + k, now - 50'000 + k);
  exec(seed);

  // An unknown argument is accepted here, unlike in the renew command, where an extra field is an
  // error.
  auto listed = result_of(call("recovery_list_ensemble_runs", json{{"ignored", true}}));
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::vector<std::string> ids;
  for (const auto& entry : listed) ids.push_back(entry["run"]["id"]);
  std::vector<std::string> expected{"live"};
  // Counting from 24 down to 5 gives twenty ids; done-04 to done-00 are the five that fall off.
  // The running run comes on top of the twenty and is not counted among them.
  for (int k = 24; k >= 5; --k) expected.push_back(fmt::format("done-{:02}", k));
  EXPECT_EQ(ids, expected);

  json run = json::object();
  run["created_at"] = now - 5'000;
  run["ended_at"] = nullptr;
  run["id"] = "live";
  run["max_forks"] = 3;
  run["merge_strategy"] = "consensus";
  run["parent_session_id"] = kSession;
  run["policy_json"] = "{}";
  run["prompt"] = "the task";
  run["status"] = "running";
  run["winner_fork_id"] = nullptr;
  run["workspace_id"] = "ws";
  EXPECT_EQ(listed[0]["run"], run);
  EXPECT_EQ(listed[1]["run"]["parent_session_id"], nullptr);
  // Entry 1 is done-24, the newest finished run. It has no parent session and no forks, which come
  // back as null and as an empty array, not as missing members.
  EXPECT_EQ(listed[1]["run"]["ended_at"], now - 50'000 + 24);
  EXPECT_EQ(listed[1]["forks"], json::array());

  ASSERT_EQ(listed[0]["forks"].size(), 2u);
  // Only f2 has a row in machine_attempts, so it carries this object; f1 has null in the same
  // member, as checked below.
  json machine = json::object();
  machine["error"] = nullptr;
  machine["last_response"] = nullptr;
  machine["phase"] = "preparing";
  EXPECT_EQ(listed[0]["forks"][1]["id"], "f2");
  EXPECT_EQ(listed[0]["forks"][1]["machine"], machine);
  const json& fork = listed[0]["forks"][0];
  // The complete set of keys is compared, so adding, removing or renaming a member of a fork has
  // to be matched here. Iteration goes in key order, hence the sorted list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : fork.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "agent_type", "apply_eligible", "artifact_path", "artifact_sha256", "attempt",
                      "changed_files_json", "critic_rationale", "critic_recommended", "critic_version",
                      "dispatch_id", "ended_at", "fix_after_validation_requested", "fix_request_eligible", "flow",
                      "git_validation_evidence_json", "goal_text", "id", "label", "machine", "patch_rejected",
                      "patch_review_opened", "run_id", "score", "started_at", "status", "success_criteria_json",
                      "summary_text", "task_text", "tile_id", "validation_evidence_valid", "validation_outcome",
                      "validation_report_json", "validator_recipe", "winner", "winner_patch_applied", "writable"}));
  EXPECT_EQ(fork["id"], "f1");
  EXPECT_EQ(fork["tile_id"], "tile-f1");
  EXPECT_EQ(fork["dispatch_id"], "d-f1");
  // f1 has no launch job, and its attempt is still reported as 1.
  EXPECT_EQ(fork["attempt"], 1);
  EXPECT_EQ(fork["winner"], false);
  EXPECT_EQ(fork["writable"], true);
  EXPECT_EQ(fork["machine"], nullptr);
  EXPECT_EQ(fork["flow"], nullptr);
  EXPECT_EQ(fork["score"], nullptr);
  EXPECT_EQ(fork["critic_recommended"], nullptr);
  // The wire text carries the keys in byte order too.
  const std::string text = listed[0].dump();
  EXPECT_LT(text.find("\"forks\""), text.find("\"run\""));
}

TEST_F(RecoveryCommands, WakeReportsAreTheNewestThousandWithAMessageOldestFirst) {
  const std::int64_t now = sdb::unix_time_ms();
  std::string seed = "PRAGMA foreign_keys=OFF;";
  // This makes 1,001 rows, one more than the listing returns. Row k has sequence 10 + k and is one
  // millisecond newer than the row before it.
  for (int k = 0; k < 1'001; ++k)
    seed += fmt::format("INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,"
                        "assistant_seq,report,created_at) VALUES('wake-{:04}',{},X'{:032x}',{},'report {}',{});",
                        k, kSessionBlob, k + 1, 10 + k, k, now - 10'000 + k);
  // Woken without a message: nothing to show.
  seed += fmt::format("INSERT INTO supervisor_wake_results(job_id,parent_session_id,assistant_message_id,"
                      "assistant_seq,report,created_at) VALUES('wake-silent',{},NULL,NULL,'',{});"
                      "PRAGMA foreign_keys=ON;",
                      kSessionBlob, now - 1);
  // wake-silent is newer than the numbered rows. If it were counted, it would take one of the
  // thousand places and stand last, and both the first and the last entry checked below would
  // differ.
  exec(seed);

  auto reports = result_of(call("recovery_list_wake_reports", nullptr));
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 1'000u);
  // wake-0000 is the one that drops out, so the list starts with k = 1 and sequence 10 + 1 = 11.
  // The workspace path is not in the wake row; it belongs to the session's workspace.
  json first = json::object();
  first["job_id"] = "wake-0001";
  first["report"] = "report 1";
  first["seq"] = 11;
  first["session_id"] = kSession;
  first["workspace_path"] = kWorkspacePath;
  EXPECT_EQ(reports.front(), first);
  EXPECT_EQ(reports.back()["job_id"], "wake-1000");
}

// ------------------------------------------------------------ crash

// The claim's purge of old receipts and its insert are one transaction: a
// host that dies between them leaves the file as it was.
TEST(RecoveryCrash, AClaimCutShortKeepsNeitherItsPurgeNorItsInsert) {
  std::optional<testkit::ProfileHost> first;
  // The variable names the point at which this host ends itself: inside the claim, before the
  // insert.
  first.emplace(testkit::host_options({{seams::kCrashAtVariable, "companion_claim.before_insert"}}));
  ASSERT_TRUE(first->handshaken());
  const std::string db_path = first->file("sessions.db");
  {
    // Handle and lock live in this block alone, so the test holds nothing on the file when the
    // host runs its claim.
    auto db = sdb::SessionDb::open(db_path);
    ASSERT_TRUE(db);
    auto locked = db->lock_connection();
    // Older than thirty days: the next claim purges it.
    ASSERT_TRUE(sdb::execute_batch(locked.db(),
                                   "INSERT INTO companion_action_receipts(request_id,fingerprint_sha256,state,"
                                   "accepted,created_at,completed_at) VALUES('old','" + std::string(64, 'b') +
                                       "','completed',1,1,2)"));
  }
  const json args{{"requestId", kRequest}, {"fingerprint", "f"}};
  // Sent without waiting for an answer, since the host exits in the middle of the command.
  backend_invoke_test::send_invoke(*first, "recovery_claim_companion_action", args);
  // The special exit status shows that the host stopped at the chosen point and not for some other
  // reason; without it the unchanged file would prove little.
  EXPECT_EQ(first->p.wait_exit(), seams::kCrashExitStatus);

  auto stored = [&] {
    sqlite3* db = nullptr;
    // Opened for writing so that SQLite can recover a journal that the dead process left behind.
    // The busy timeout lets the read wait for a lock held by a running host.
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 60'000);
    auto out = vorlith_testkit::sqlite_rows(db, "SELECT request_id FROM companion_action_receipts ORDER BY 1");
    sqlite3_close_v2(db);
    return out;
  };
  // The purge was rolled back together with the claim: "old" is still there and the new request is
  // not.
  EXPECT_EQ(stored(), Rows{"old"});

  // This host gets no crash variable. It is started as a bare process and given the first one's
  // profile root in the handshake, so it works on the same database file; first therefore stays in
  // scope to the end of the test.
  testkit::HostProcess second(testkit::host_options());
  auto handshake = second.call("handshake", testkit::handshake_params(first->profile.root));
  ASSERT_EQ(handshake.value("ok", false), true) << handshake.dump() << second.stderr_text();
  const json request{{"command", "recovery_claim_companion_action"}, {"args", args}};
  EXPECT_EQ(result_of(second.call("backend_invoke", request)), status_of("claimed"));
  // The claim answered "claimed" and not "in_flight", so nothing was left of the first attempt.
  // This time the purge and the insert both took effect.
  EXPECT_EQ(stored(), Rows{kRequest});
}

// ------------------------------------------------------------ orphans

class OrphanTerminals : public ::testing::Test {
 protected:
  // Relies on tmux_ being declared before host_: members are constructed in that order, and the
  // host's environment needs the directory of the private server.
  OrphanTerminals() : host_(options(tmux_)) {}

  static testkit::HostOptions options(const testkit::PrivateTmux& tmux) {
    // TMUX_TMPDIR moves the tmux socket into the private directory, and HOME keeps a personal tmux
    // configuration from being read. TMUX has to be unset as well, because a tmux client started
    // inside a session would otherwise connect to the server named there.
    auto o = testkit::host_options({{"TMUX_TMPDIR", tmux.dir()}, {"HOME", tmux.dir()}});
    o.unset_env.push_back("TMUX");
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(host_.handshaken());
    auto opened = sdb::SessionDb::open(host_.file("sessions.db"));
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  void exec(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto done = sdb::execute_batch(locked.db(), sql);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }

  void session(const std::string& name, const std::string& incarnation) {
    ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", name, "sleep 1000"})) << tmux_.last_error();
    // The leading "=" asks tmux for an exact session name; without it a target can also match by
    // prefix. The incarnation is stored as a user option on the session, where it can be compared
    // with the one recorded in the fork row.
    ASSERT_TRUE(tmux_.run({"set-option", "-t", "=" + name + ":", "@vorlith_incarnation", incarnation}))
        << tmux_.last_error();
  }
  Rows sessions() const {
    auto listed = tmux_.run({"list-sessions", "-F", "#{session_name}"});
    Rows names;
    // A failed listing gives an empty result, the same as a server without sessions.
    if (!listed) return names;
    std::string rest = *listed;
    for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1))
      names.push_back(rest.substr(0, at));
    // The last name has no newline after it and is added outside the loop. Sorting makes the
    // comparisons independent of the order in which tmux lists the sessions.
    names.push_back(rest);
    std::sort(names.begin(), names.end());
    return names;
  }
  json cleanup(const json& args) { return invoke(host_, "recovery_cleanup_orphan_sessions", args); }

  testkit::PrivateTmux tmux_;
  testkit::ProfileHost host_;
  std::optional<sdb::SessionDb> db_;
};

// The number fills the last byte in hex, so incarnation(1) ends in a601 and different numbers give
// different ids.
std::string incarnation(int n) { return fmt::format("0f4c2a1e-8b9d-4e3f-a2b1-c0d9e8f7a6{:02x}", n); }

TEST_F(OrphanTerminals, CleanupEndsOnlyTheRecordedSessionsNoTileOwns) {
  // "tile-a" is a live tile, "tile-b" the session of a finished branch,
  // "tile-s" a launched supervised branch, "misc" no tile at all.
  exec("INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/w',1,1);"
       "INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id) "
       "VALUES(" + kSessionBlob + ",'ws','rozo','p','m','active',1,'dev');"
       "INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
       "parent_session_id) VALUES('r','ws','p','consensus','running',5,1," + kSessionBlob + ");" +
       fmt::format("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,"
                   "dispatch_id,tmux_incarnation) VALUES('a','r','tile-a','l','codex','t','done',1,'d-a','{}'),"
                   "('b','r','tile-b','l','codex','t','done',1,'d-b','{}'),"
                   "('s','r','tile-s','l','codex','t','running',1,'d-s','{}');",
                   incarnation(1), incarnation(2), incarnation(3)) +
       "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
       "created_at,updated_at,dispatch_started_at) VALUES('job-d-s','r','s','launch_branch','launch:d-s',"
       "'{\"attempt\":1,\"dispatch_id\":\"d-s\"}','complete',1,1,1,5);");
  // The three tile sessions carry the same incarnation as their fork rows. "misc" has one too, but
  // no row records it.
  session("tile-a", incarnation(1));
  session("tile-b", incarnation(2));
  session("tile-s", incarnation(3));
  session("misc", incarnation(4));

  // The shapes that are refused: a list with a number in it, no list at all, a plain string, and a
  // wrapped null. A single bad entry spoils the list; the good "a" beside the 5 is not used on its
  // own.
  for (const json& args : {json{{"activeTileIds", json::array({"a", 5})}}, json::object(),
                           json{{"activeTileIds", "tile-a"}}, json{{"args", json{{"activeTileIds", nullptr}}}}}) {
    auto refused = cleanup(args);
    // The default is true, so an answer without "ok" fails the check instead of passing as a
    // refusal.
    EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
    EXPECT_EQ(refused["error"], (json{{"code", "invalid_params"},
                                      {"message", "Active terminal identities are invalid"},
                                      {"retryable", false}}))
        << args.dump();
  }
  // An empty list never ends anything: the front end has not loaded its
  // canvas yet.
  EXPECT_EQ(result_of(cleanup(json{{"activeTileIds", json::array()}})), 0);
  EXPECT_EQ(sessions(), (Rows{"misc", "tile-a", "tile-b", "tile-s"}));

  // The wrapped form reads its "args" member, whatever else the object holds.
  EXPECT_EQ(result_of(cleanup(json{{"args", json{{"activeTileIds", json::array({"tile-a"})}}}, {"other", 1}})), 1);
  // Only tile-b is gone. tile-a was named as active, tile-s was not named but belongs to a
  // launched supervised branch, and misc has no recorded owner.
  EXPECT_EQ(sessions(), (Rows{"misc", "tile-a", "tile-s"}));
  // Running the same cleanup again finds nothing more to end and answers 0, not an error.
  EXPECT_EQ(result_of(cleanup(json{{"activeTileIds", json::array({"tile-a"})}})), 0);

  // Two forks recording an incarnation for one tile: nobody may end it.
  exec(fmt::format("INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,"
                   "dispatch_id,tmux_incarnation) VALUES('a2','r','tile-a','l','codex','t','done',1,'d-a2','{}')",
                   incarnation(5)));
  // tile-a is not in this list, so its session would now be a candidate like tile-b before. The
  // doubled record stops the whole call instead of skipping the one tile.
  auto ambiguous = cleanup(json{{"activeTileIds", json::array({"tile-x"})}});
  EXPECT_EQ(message_of(ambiguous), "integrity: durable tmux ownership is ambiguous");
  EXPECT_EQ(ambiguous["error"].value("retryable", true), false);
  // The sessions are the same as before the refused call, so the ambiguity is found before
  // anything is ended.
  EXPECT_EQ(sessions(), (Rows{"misc", "tile-a", "tile-s"}));
}

}  // namespace
