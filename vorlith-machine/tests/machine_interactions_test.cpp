// vorlith-tests: one thread
// The interaction store on a real session database file: rows inserted as
// the app-server client records them, then loaded against their
// fingerprint, listed, answered once (secrets kept in the vault only),
// resolved and retired; and an answer cut short between its commit and
// its vault write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine_support.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/process_runtime/interactions.hpp"
#include "vorlith_supervisor/launch/native_launch.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"
#include "vorlith_testkit/run_self.hpp"

namespace {

using namespace machine_test;
using namespace vorlith_machine::machine_interactions;
using nlohmann::json;
using Rows = std::vector<std::string>;

constexpr std::string_view kQuestions = "item/tool/requestUserInput";
constexpr std::string_view kCommand = "item/commandExecution/requestApproval";
// A text found nowhere else, so a plain byte search of the database files for it can only match a
// leaked secret answer. The crash test and its child process share it.
constexpr std::string_view kSecretMarker = "marker-7f3e9a1c5b2d4e60";

InteractionAnswer choice(std::string id) { return InteractionAnswer{InteractionAnswer::Choice{std::move(id)}}; }
InteractionAnswer questions(std::map<std::string, std::vector<std::string>> answers) {
  return InteractionAnswer{InteractionAnswer::Questions{std::move(answers)}};
}

class Interactions : public MachineFixture {
 protected:
  // The base fixture comes first, because the turn and the run it starts are rows of the session
  // it opens. The run is then set to running, since an answer is taken only while its execution is
  // active.
  void SetUp() override {
    MachineFixture::SetUp();
    start_turn();
    run("UPDATE ensemble_runs SET status='running' WHERE id='r'");
  }

  // Records a request as the app-server client does: compact texts, the
  // fingerprint of what is stored, pending.
  void record(const std::string& id, std::string_view method, const json& params, std::int64_t created_at = 5000,
              const std::string& thread = "th-d0", const std::string& turn = "tu",
              const std::optional<json>& context = std::nullopt, const std::string& dispatch = "d0",
              std::string_view generation = kGeneration) {
    // The column gets the compact text and the fingerprint is taken from the value, so loading has
    // to arrive at the same digest from the stored text alone. An absent context is stored as NULL
    // and leaves the fingerprint with two elements instead of three.
    const std::string params_json = vorlith_core::json::dump_compact(params);
    std::optional<std::string> context_json;
    if (context) context_json = vorlith_core::json::dump_compact(*context);
    // The request id is the JSON text of "req-" plus the row id, which is what the resolve tests
    // pass back. contains_secret starts at 0 even for a secret question; taking the answer is what
    // sets it to 1.
    run("INSERT INTO machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,request_id_json,method,"
        "params_json,request_sha256,state,contains_secret,created_at,updated_at,context_json) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'pending',0,?10,?10,?11)",
        id, dispatch, generation, thread, turn, vorlith_core::json::dump_compact(json("req-" + id)), method,
        params_json, interaction_fingerprint(method, params, context ? &*context : nullptr), created_at,
        context_json);
  }
  // Thread and turn go into both the params and the columns, so the two agree. The item id is
  // derived from the row id, so rows recorded together differ in their params and fingerprints.
  void record_command(const std::string& id, std::int64_t created_at = 5000, const std::string& thread = "th-d0",
                      const std::string& turn = "tu") {
    record(id, kCommand, json{{"threadId", thread}, {"turnId", turn}, {"itemId", "it-" + id}, {"command", "make"}},
           created_at, thread, turn);
  }
  // The question is in its array form: the id comes first, and the closing true is what the
  // listing shows as isSecret. No options are given, which the listing shows as null.
  void record_secret(const std::string& id) {
    record(id, kQuestions,
           json::parse(R"({"threadId":"th-d0","turnId":"tu","itemId":"q","questions":[["token","h","token?",true]]})"));
  }
  std::string sha(const std::string& id) {
    return rows(*db, "SELECT request_sha256 FROM machine_interactions WHERE id='" + id + "'").at(0);
  }
  // Without a digest the row's current fingerprint is read at the time of the call, so a test
  // passes one only to present a particular or a wrong value. The result is "ok" or the error's
  // display text.
  std::string answer(const std::string& id, const InteractionAnswer& given, std::string_view nonce = "n1",
                     std::string_view workspace = "ws", std::optional<std::string> digest = std::nullopt) {
    return outcome(answer_machine_interaction(*db, workspace, id, digest ? *digest : sha(id), nonce, given));
  }
  // Joins state, nonce, response and secret flag, with "-" for NULL, so one comparison shows
  // whether anything was written: an untouched row reads pending|-|-|0.
  std::string state(const std::string& id) {
    return rows(*db, "SELECT state||'|'||COALESCE(answer_nonce,'-')||'|'||COALESCE(response_json,'-')||'|'||"
                     "contains_secret FROM machine_interactions WHERE id='" + id + "'")
        .at(0);
  }
  // Ordered by seq, so an index into the result is the order in which the events were written.
  Rows events(std::string_view kind) {
    return rows(*db, "SELECT payload_json FROM supervisor_events WHERE kind='" + std::string(kind) + "' ORDER BY seq");
  }
  // Holds the vault's lock only for the lookup and returns a copy, so the caller can go on to
  // calls that take the lock themselves. No value means there is no entry under that id.
  std::optional<json> vault(const std::string& id) {
    auto answers = db->answer_vault()->lock();
    auto found = answers->find(id);
    if (found == answers->end()) return std::nullopt;
    return found->second;
  }
  std::string fork_status() { return rows(*db, "SELECT status FROM ensemble_forks WHERE dispatch_id='d0'").at(0); }
  // An error becomes a single "error: " element, so a failed listing cannot be mistaken for an
  // empty one and both compare as plain lists.
  std::vector<std::string> listed(std::optional<std::string_view> workspace = std::nullopt) {
    auto listing = list_machine_interactions(*db, workspace);
    if (!listing) return {"error: " + listing.error().display()};
    std::vector<std::string> ids;
    for (const auto& entry : *listing) ids.push_back(entry.id);
    return ids;
  }
  // Adds only a pending cancel_branch job for dispatch d0 and leaves the interaction rows alone,
  // so a later refusal or empty listing comes from the job. Its fixed id 'cx' lets a test delete
  // it again.
  void cancel_pending() {
    run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
        "created_at,updated_at) VALUES('cx','r','f0','cancel_branch','key:cx',?1,'pending',1000,1000,1000)",
        vorlith_supervisor::SupervisorControlPayload::cancel("r", "f0", 1, "d0", "t0").serialize());
  }
  // A live sub-agent turn "sub-tu" on thread "sub" under the attempt's turn.
  void descendant(std::string_view status = "inProgress") {
    // root_turn_id 'tu' ties the sub-agent's turn to the attempt's own turn, and parent_thread_id
    // ties its thread to the attempt's thread. Both rows carry dispatch d0.
    run("INSERT INTO machine_native_threads(thread_id,dispatch_id,parent_thread_id,cwd,depth) "
        "VALUES('sub','d0','th-d0','/wt/f0',1)");
    run("INSERT INTO machine_native_turns(thread_id,turn_id,dispatch_id,root_turn_id,status) "
        "VALUES('sub','sub-tu','d0','tu',?1)",
        status);
  }
  // Reads raw bytes, past SQLite, so that content still lying in the pages or the log is seen. A
  // file that cannot be opened reads as empty, which covers a write-ahead log that is gone.
  std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// --------------------------------------------------------------- fingerprint

TEST_F(Interactions, NumbersAndTextReadBackToTheSameFingerprint) {
  // These are values whose text could change between parsing and writing: a fraction with no exact
  // binary form, an exponent, a negative zero, the largest unsigned 64-bit integer and a non-ASCII
  // letter. One changed character would give another fingerprint.
  const json params = json::parse(
      R"({"threadId":"th-d0","turnId":"tu","itemId":"n","command":"é","numbers":[0.1,1e-7,-0.0,18446744073709551615,-3]})");
  record("i1", kCommand, params);
  // The temporary from lock_connection() lives to the end of the full expression, so the
  // connection stays locked for the whole load and is free again on the next line.
  auto loaded = load_machine_interaction(db->lock_connection().db(), "i1");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->request_sha256, interaction_fingerprint(kCommand, params));
  // Pins the definition itself: SHA-256 over the compact text of the array [method, params].
  // Changing this form would make rows already stored fail their fingerprint check.
  EXPECT_EQ(interaction_fingerprint(kCommand, params),
            vorlith_core::sha256_hex(vorlith_core::json::dump_compact(json::array({kCommand, params}))));
  EXPECT_EQ(loaded->params, params);
  EXPECT_EQ(loaded->request_id, json("req-i1"));
  EXPECT_EQ(loaded->state, MachineInteractionState::pending);
  // With a context the fingerprint covers it as the third element.
  const json context = json::parse(R"({"changes":[]})");
  EXPECT_EQ(interaction_fingerprint(kCommand, params, &context),
            vorlith_core::sha256_hex(vorlith_core::json::dump_compact(json::array({kCommand, params, context}))));
  EXPECT_NE(interaction_fingerprint(kCommand, params, &context), interaction_fingerprint(kCommand, params));
}

// A stored row is held to the request bounds again when it is listed (it
// may come from an older host or have been changed on disk): params or a
// context one byte over their compact-text bound fail the listing, at the
// bound it lists. Escapes count as written.
TEST_F(Interactions, AStoredRowOverARequestBoundFailsTheListing) {
  constexpr std::string_view kFileChange = "item/fileChange/requestApproval";
  // The two bounds fail with different texts: oversized params are reported as a malformed
  // request, an oversized context as one that does not match the execution.
  const std::string malformed = kRefused + "Interaction request is too large or malformed";
  const std::string mismatch = kRefused + "File approval context does not match the original execution";
  // Params of exactly `bytes` compact bytes, padded with a text of quotes.
  auto params_of = [](std::size_t bytes) {
    // A quote is written as two bytes, \", so half the missing bytes are filled with quotes and an
    // odd one with an x. With a base of 74 bytes, 65,536 takes 32,731 quotes and 65,537 the same
    // plus one x. Counted without escapes both would be far under the bound.
    json p{{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", "it"}, {"command", "make"}, {"pad", ""}};
    const std::size_t base = vorlith_core::json::dump_compact(p).size();
    p["pad"] = std::string((bytes - base) / 2, '"') + std::string((bytes - base) % 2, 'x');
    EXPECT_EQ(vorlith_core::json::dump_compact(p).size(), bytes);
    return p;
  };
  // The padding goes into the diff, where each d is one byte, so the difference from the base is
  // the number of letters to add. The item id "it" is the one file_params names, leaving size as
  // the difference between the two context cases.
  auto context_of = [](std::size_t bytes) {
    json c{{"threadId", "th-d0"},
           {"turnId", "tu"},
           {"item", {{"id", "it"}, {"type", "fileChange"}, {"status", "inProgress"},
                     {"changes", json::array({{{"path", "a"}, {"kind", {{"type", "add"}}}, {"diff", ""}}})}}}};
    const std::size_t base = vorlith_core::json::dump_compact(c).size();
    c["item"]["changes"][0]["diff"] = std::string(bytes - base, 'd');
    EXPECT_EQ(vorlith_core::json::dump_compact(c).size(), bytes);
    return c;
  };
  const json file_params{{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", "it"}};
  // expected is the whole result of listed(): the row's id when it is accepted, or the error line
  // when it is not.
  struct Case {
    std::string_view method;
    json params;
    std::optional<json> context;
    std::string expected;
  };
  const Case cases[] = {
      {kCommand, params_of(65'536), std::nullopt, "c"},
      {kCommand, params_of(65'537), std::nullopt, "error: " + malformed},
      {kFileChange, file_params, context_of(262'144), "c"},
      {kFileChange, file_params, context_of(262'145), "error: " + mismatch},
  };
  for (const auto& c : cases) {
    // One bad row fails the whole listing, and the cases share the id "c", so each case starts
    // from an empty table.
    run("DELETE FROM machine_interactions");
    record("c", c.method, c.params, 5000, "th-d0", "tu", c.context);
    EXPECT_EQ(listed(), Rows{c.expected}) << c.method << " " << c.expected;
  }
}

TEST_F(Interactions, AnEditedRequestFailsLoadListAndAnswer) {
  record_command("i1");
  const std::string digest = sha("i1");
  // Only the params text is edited; the stored fingerprint stays as it was. The mismatch can
  // therefore be found only by computing the digest again from the row.
  run("UPDATE machine_interactions SET params_json=replace(params_json,'make','rm -rf /') WHERE id='i1'");
  const std::string changed = kRefused + "interaction request fingerprint changed";
  EXPECT_EQ(outcome(load_machine_interaction(db->lock_connection().db(), "i1")), changed);
  EXPECT_EQ(listed(), Rows{"error: " + changed});
  // The digest given still equals the stored column, so comparing those two would pass. The
  // refusal has to come from the recomputed fingerprint, and it leaves the edited command
  // unapproved.
  EXPECT_EQ(answer("i1", choice("0"), "n1", "ws", digest), changed);
  // A missing row gives the database's own no-row error, not a refusal, so callers can tell the
  // two apart.
  EXPECT_EQ(outcome(load_machine_interaction(db->lock_connection().db(), "nope")),
            sdb::no_row_error().display());
}

// -------------------------------------------------------------------- answer

TEST_F(Interactions, AnAnswerIsTakenOnceAndItsRepeatSucceeds) {
  record_command("i1");
  EXPECT_EQ(answer("i1", choice("0")), "ok");
  // Choice "0" is the first one offered for a command and is stored as the response the request
  // expects, here an accept decision. Being no secret, it stays in the row in full.
  EXPECT_EQ(state("i1"), R"(answered|n1|{"decision":"accept"}|0)");
  auto answered = events("machine_interaction_answered");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(json::parse(answered[0])["details"], json::parse(R"({"interaction_id":"i1"})"));
  // The event names the interaction but not what was decided, so the answer's content does not
  // spread into the event log.
  EXPECT_EQ(answered[0].find("accept"), std::string::npos);

  // A client that lost the reply can send the same answer with the same nonce again and gets
  // success, also after the row has moved on to sent. No second event is written.
  EXPECT_EQ(answer("i1", choice("0")), "ok");
  run("UPDATE machine_interactions SET state='sent' WHERE id='i1'");
  EXPECT_EQ(answer("i1", choice("0")), "ok");
  EXPECT_EQ(events("machine_interaction_answered").size(), 1u);
  const std::string taken = kRefused + "interaction was already answered or has expired";
  // A repeat must match in both parts: a new nonce with the same choice is refused, and so is the
  // same nonce with another choice.
  EXPECT_EQ(answer("i1", choice("0"), "n2"), taken);
  EXPECT_EQ(answer("i1", choice("2")), taken);
  // Once the row is resolved or stale, even an exact repeat is refused.
  for (const char* final_state : {"resolved", "stale"}) {
    run("UPDATE machine_interactions SET state=?1 WHERE id='i1'", std::string_view(final_state));
    EXPECT_EQ(answer("i1", choice("0")), taken) << final_state;
  }
}

TEST_F(Interactions, AnswerRefusals) {
  record_command("i1");
  const std::string changed = kRefused + "interaction workspace or request changed";
  const std::string inactive = kRefused + "interaction execution is no longer active";
  const std::string identity = kRefused + "invalid answer identity";
  // A nonce has 1 to 128 bytes: the empty one and the one of 129 are refused here, and 128 is
  // taken at the end of the test.
  EXPECT_EQ(answer("i1", choice("0"), ""), identity);
  EXPECT_EQ(answer("i1", choice("0"), std::string(129, 'n')), identity);
  EXPECT_EQ(answer("i1", choice("0"), "n1", "ws", std::string(64, '0')), changed);
  // A wrong workspace gives the same text as a wrong fingerprint, so the caller does not learn
  // which of the two differed.
  EXPECT_EQ(answer("i1", choice("0"), "n1", "other-ws"), changed);
  EXPECT_EQ(answer("i1", choice("9")), kRefused + "Choice is not part of the original request");

  // Each step breaks one condition and restores it before the next, so every refusal has a single
  // cause. In turn they are a paused phase, a completed turn, an attempt that has moved to another
  // turn while the row still names "tu", and a pending cancel.
  set_phase("paused");
  EXPECT_EQ(answer("i1", choice("0")), inactive);
  set_phase("running");
  run("UPDATE machine_attempts SET turn_status='completed' WHERE dispatch_id='d0'");
  EXPECT_EQ(answer("i1", choice("0")), inactive);
  run("UPDATE machine_attempts SET turn_status=NULL WHERE dispatch_id='d0'");
  set_turn("tu-next");
  EXPECT_EQ(answer("i1", choice("0")), inactive);
  set_turn("tu");
  cancel_pending();
  EXPECT_EQ(answer("i1", choice("0")), kRefused + "interaction task was cancelled");
  run("DELETE FROM supervisor_jobs WHERE id='cx'");

  // None of the refusals left a trace: the row has no nonce or response and no event was written.
  // The same row can therefore still be answered below.
  EXPECT_EQ(state("i1"), "pending|-|-|0");
  EXPECT_TRUE(events("machine_interaction_answered").empty());
  // A nonce of 128 bytes is taken.
  EXPECT_EQ(answer("i1", choice("0"), std::string(128, 'n')), "ok");
}

TEST_F(Interactions, ASecretAnswerStaysInTheVaultOnly) {
  record_secret("s1");
  const auto secret = questions({{"token", {std::string(kSecretMarker)}}});
  EXPECT_EQ(answer("s1", secret), "ok");
  // The response column stays NULL and the flag becomes 1, so the row records that an answer was
  // taken and that its content is held elsewhere.
  EXPECT_EQ(state("s1"), "answered|n1|-|1");
  ASSERT_TRUE(vault("s1"));
  EXPECT_NE(vault("s1")->dump().find(kSecretMarker), std::string::npos);
  EXPECT_EQ(answer("s1", secret), "ok");

  // Neither the write-ahead log nor the database file holds the marker.
  const auto wal = std::filesystem::path(path().string() + "-wal");
  // The log is searched first, since a commit in write-ahead mode lands there. The truncating
  // checkpoint then copies the pages into the database file and empties the log, so the file is
  // searched after it.
  EXPECT_EQ(read_file(wal).find(kSecretMarker), std::string::npos);
  exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(read_file(path()).find(kSecretMarker), std::string::npos);
  EXPECT_EQ(read_file(wal).find(kSecretMarker), std::string::npos);

  // Retiring the generation makes the row stale and drops its vault entry, so the secret does not
  // outlive the host that was to receive it. The repeat that succeeded above is refused from then
  // on.
  EXPECT_EQ(outcome(stale_generation_interactions(*db, "d0", kGeneration)), "ok");
  EXPECT_FALSE(vault("s1"));
  EXPECT_EQ(answer("s1", secret), kRefused + "interaction was already answered or has expired");
}

TEST_F(Interactions, ARepeatedSecretNeedsItsVaultEntry) {
  record_secret("s1");
  const auto secret = questions({{"token", {"x"}}});
  ASSERT_EQ(answer("s1", secret), "ok");
  // The row holds no response for a secret, so a repeat can only be compared with the vault. With
  // the entry gone nothing shows that the answers are equal, and the repeat is refused although
  // the nonce matches.
  db->answer_vault()->lock()->clear();
  EXPECT_EQ(answer("s1", secret), kRefused + "interaction was already answered or has expired");
}

// ------------------------------------------------------- resolve and retire

TEST_F(Interactions, ResolvingLetsAWaitingForkRunWhenNothingElseIsOpen) {
  record_secret("s1");
  record_command("i2", 6000);
  ASSERT_EQ(answer("s1", questions({{"token", {"x"}}})), "ok");
  run("UPDATE ensemble_forks SET status='waiting' WHERE dispatch_id='d0'");
  const auto version = rows(*db, "SELECT state_version FROM ensemble_forks WHERE dispatch_id='d0'").at(0);

  // Request ids are JSON values, so a text and a number are both tried. An id that matches no row
  // succeeds without effect, and no event is written.
  EXPECT_EQ(outcome(resolve_machine_interaction(*db, "d0", kGeneration, json("unknown"))), "ok");
  EXPECT_EQ(outcome(resolve_machine_interaction(*db, "d0", kGeneration, json(7))), "ok");
  EXPECT_TRUE(events("machine_interaction_resolved").empty());

  EXPECT_EQ(outcome(resolve_machine_interaction(*db, "d0", kGeneration, json("req-s1"))), "ok");
  EXPECT_EQ(state("s1"), "resolved|n1|-|1");
  EXPECT_FALSE(vault("s1"));
  // i2 is still pending, so the fork must go on waiting. Resolving i2 below, straight from pending
  // with no answer taken, is what lets it run.
  EXPECT_EQ(fork_status(), "waiting");

  EXPECT_EQ(outcome(resolve_machine_interaction(*db, "d0", kGeneration, json("req-i2"))), "ok");
  EXPECT_EQ(fork_status(), "running");
  // The version was read after the fork was set to waiting, so the difference of exactly one
  // belongs to the change back to running. Resolving s1 left it alone.
  EXPECT_EQ(rows(*db, "SELECT state_version FROM ensemble_forks WHERE dispatch_id='d0'").at(0),
            std::to_string(std::stoll(version) + 1));
  auto resolved = events("machine_interaction_resolved");
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(json::parse(resolved[1])["details"], json::parse(R"({"interaction_id":"i2"})"));
  // Resolved is final: a second report changes nothing.
  EXPECT_EQ(outcome(resolve_machine_interaction(*db, "d0", kGeneration, json("req-i2"))), "ok");
  EXPECT_EQ(events("machine_interaction_resolved").size(), 2u);
}

TEST_F(Interactions, RetiringAGenerationLeavesOtherGenerationsAlone) {
  record_secret("s1");
  record_command("old", 5000, "th-d0", "tu-old");
  run("UPDATE machine_interactions SET host_generation='machine-host-old' WHERE id='old'");
  ASSERT_EQ(answer("s1", questions({{"token", {"x"}}})), "ok");
  // A pending row would have no vault entry, so one is put in by hand. It shows that retiring
  // removes entries by interaction and does not empty the whole vault.
  db->answer_vault()->lock()->emplace("old", json("kept"));
  EXPECT_EQ(outcome(stale_generation_interactions(*db, "d0", kGeneration)), "ok");
  EXPECT_EQ(state("s1"), "stale|n1|-|1");
  EXPECT_EQ(state("old"), "pending|-|-|0");
  EXPECT_FALSE(vault("s1"));
  EXPECT_TRUE(vault("old"));
  // Retired rows become stale without a resolved event, since nothing reported them as resolved.
  EXPECT_TRUE(events("machine_interaction_resolved").empty());
}

// ------------------------------------------------------------------- listing

TEST_F(Interactions, AListingIsBoundedOrderedAndSkipsWhatCannotBeAnswered) {
  // One row more than the listing's limit of 320. Times fall as i grows: i320 stands alone at
  // 9,840, i318 and i319 share 9,841, and i000 and i001 share 10,000. Sorted by time and then id,
  // i001 comes last and is the row cut off, so the oldest requests are kept.
  for (int i = 0; i < 321; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "i%03d", i);
    // Two rows share each creation time: the id breaks the tie.
    record_command(id, 10'000 - (i / 2));
  }
  auto listing = list_machine_interactions(*db, std::nullopt);
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->size(), 320u);
  EXPECT_EQ((*listing)[0].id, "i320");
  EXPECT_EQ((*listing)[1].id, "i318");
  EXPECT_EQ((*listing)[2].id, "i319");
  EXPECT_EQ(listing->back().id, "i000");
  EXPECT_EQ((*listing)[0].workspace_id, "ws");
  EXPECT_EQ((*listing)[0].workspace_name, "ws");
  EXPECT_EQ((*listing)[0].dispatch_id, "d0");
  EXPECT_EQ((*listing)[0].run_id, "r");
  EXPECT_EQ((*listing)[0].fork_id, "f0");
  EXPECT_EQ((*listing)[0].command, "make");
  EXPECT_EQ((*listing)[0].choices.size(), 4u);
  EXPECT_FALSE((*listing)[0].native_child);
  EXPECT_EQ(listed("other-ws"), Rows{});
  EXPECT_EQ(listed("ws").size(), 320u);

  // All the rows belong to dispatch d0, so its one pending cancel empties the listing although
  // every row is still pending.
  cancel_pending();
  EXPECT_EQ(listed(), Rows{});
}

// The service's interaction operation over stored rows: the listing as the
// front end reads it (keys in order at every level, absent parts null) and
// an answer in its array form, taken once.
TEST_F(Interactions, TheServiceOperationListsAndAnswersStoredRows) {
  namespace pr = vorlith_machine::process_runtime;
  // Oldest first.
  record_command("i1", 4000);
  record_secret("i2");
  // Folds both outcomes into text: a success is the JSON as written, so an accepted answer reads
  // "null", and a failure starts with "error: ".
  auto operation = [&](std::string_view command, const json& args) {
    auto out = pr::interaction_operation(*db, command, args);
    return out ? out->dump() : "error: " + out.error();
  };

  // This local hides the fixture's listed() for the rest of the test.
  auto listed = pr::interaction_operation(*db, "machine_list_interactions", json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const json& command = (*listed)[0];
  EXPECT_EQ(command["id"], "i1");
  std::vector<std::string> keys;
  for (const auto& [key, value] : command.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dispatch_id", "fork_id", "fork_label", "id", "native_child", "prompt",
                                            "request_sha256", "run_id", "state", "workspace_id", "workspace_name"}));
  EXPECT_EQ(command["request_sha256"], sha("i1"));
  EXPECT_EQ(command["prompt"]["command"], "make");
  // Absent parts are keys holding null, not missing keys. Reading a missing key from a const JSON
  // object is undefined, so these checks depend on the keys being there.
  EXPECT_TRUE(command["prompt"]["scope"].is_null());
  EXPECT_TRUE(command["prompt"]["file_changes"].is_null());
  EXPECT_TRUE(command["prompt"]["reason"].is_null());
  const json& question = (*listed)[1]["prompt"]["questions"].at(0);
  EXPECT_EQ(question["id"], "token");
  EXPECT_EQ(question["isSecret"], true);
  EXPECT_TRUE(question["options"].is_null());

  // The workspace filter is read both from inside an "args" object and from the top level. An
  // unknown workspace gives an empty array, not an error.
  EXPECT_EQ(json::parse(operation("machine_list_interactions", json{{"args", {{"workspace_id", "ws"}}}})).size(), 2u);
  EXPECT_EQ(operation("machine_list_interactions", json{{"workspace_id", "elsewhere"}}), "[]");

  // The order is fixed: workspace, interaction id, fingerprint, nonce, and then the answer as an
  // array that starts with its kind. Element 3 is the nonce, which is replaced below.
  const json given = json::array({"ws", "i1", sha("i1"), "n1", json::array({"choice", "0"})});
  EXPECT_EQ(operation("machine_answer_interaction", given), "null");
  EXPECT_EQ(state("i1"), R"(answered|n1|{"decision":"accept"}|0)");
  EXPECT_EQ(operation("machine_answer_interaction", given), "null");
  json other_nonce = given;
  other_nonce[3] = "n2";
  EXPECT_EQ(operation("machine_answer_interaction", other_nonce),
            "error: " + kRefused + "interaction was already answered or has expired");
  EXPECT_EQ(state("i1"), R"(answered|n1|{"decision":"accept"}|0)");
}

// The creation times put the second dispatch's row between two of the first, so a run or fork
// carried over from the preceding row would show up in the listing.
TEST_F(Interactions, EachDispatchIsListedWithItsOwnRunAndFork) {
  add_run("r2", 1);
  dispatch("r2-d0");
  start_turn("r2-d0");
  run("UPDATE ensemble_runs SET status='running' WHERE id='r2'");
  record_command("a", 5000);
  record("b", kCommand, json{{"threadId", "th-r2-d0"}, {"turnId", "tu"}, {"itemId", "b"}}, 6000, "th-r2-d0", "tu",
         std::nullopt, "r2-d0");
  record_command("c", 7000);
  auto listing = list_machine_interactions(*db, "ws");
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->size(), 3u);
  EXPECT_EQ((*listing)[0].run_id, "r");
  EXPECT_EQ((*listing)[1].run_id, "r2");
  EXPECT_EQ((*listing)[1].fork_id, "r2-f0");
  EXPECT_EQ((*listing)[1].dispatch_id, "r2-d0");
  EXPECT_EQ((*listing)[2].run_id, "r");
  EXPECT_EQ((*listing)[0].fork_label, rows(*db, "SELECT label FROM ensemble_forks WHERE id='f0'").at(0));
  EXPECT_EQ((*listing)[1].fork_label, rows(*db, "SELECT label FROM ensemble_forks WHERE id='r2-f0'").at(0));
  // One dispatch cancelled: only its rows drop out.
  cancel_pending();
  EXPECT_EQ(listed(), Rows{"b"});
}

TEST_F(Interactions, DescendantQuestionsAreListedWhileTheirTurnRuns) {
  descendant();
  record_command("own", 5000);
  record_command("sub", 6000, "sub", "sub-tu");
  // No native turn "sub-gone" exists, so this row is left out of the listing while the one on the
  // running turn "sub-tu" stays in.
  record_command("gone", 7000, "sub", "sub-gone");
  auto listing = list_machine_interactions(*db, "ws");
  ASSERT_TRUE(listing) << listing.error().display();
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_FALSE((*listing)[0].native_child);
  EXPECT_EQ((*listing)[1].id, "sub");
  EXPECT_TRUE((*listing)[1].native_child);
  EXPECT_EQ(answer("sub", choice("0")), "ok");
  run("UPDATE machine_native_turns SET processes_stopped=1 WHERE turn_id='sub-tu'");
  EXPECT_EQ(listed(), Rows{"own"});
  // A launch that is no longer the fork's fails the listing as a whole.
  run("UPDATE ensemble_forks SET cwd='/wt/moved' WHERE dispatch_id='d0'");
  auto lost = list_machine_interactions(*db, std::nullopt);
  ASSERT_FALSE(lost);
  // The expected text comes from the launch check itself, so the listing has to pass that check's
  // error on unchanged.
  EXPECT_EQ(lost.error().display(), outcome(vorlith_supervisor::verify_native_launch_current(
                                        db->lock_connection().db(), "d0", kGeneration)));
}

TEST_F(Interactions, OpenCountsCoverParamsAndContext) {
  EXPECT_EQ(*count_open_interactions(db->lock_connection().db()), 0);
  record_command("i1");
  // This row has a context and i1 has none, so the byte total must add both columns and count a
  // NULL context as 0.
  record("i2", kCommand, json{{"threadId", "th-d0"}, {"turnId", "tu"}, {"itemId", "x"}}, 5000, "th-d0", "tu",
         json::parse(R"({"changes":["é"]})"));
  record_command("done");
  run("UPDATE machine_interactions SET state='resolved' WHERE id='done'");
  // SQLite's length() counts characters for text, so the cast to BLOB is needed to count bytes,
  // and é takes two of those in UTF-8. The resolved row is outside the sum, as it is outside the
  // open count.
  const auto bytes = rows(*db, "SELECT SUM(length(CAST(params_json AS BLOB))+COALESCE(length(CAST(context_json AS "
                               "BLOB)),0)) FROM machine_interactions WHERE id IN ('i1','i2')")
                         .at(0);
  // A named handle keeps the connection locked across both reads, so the count and the byte total
  // describe the same rows.
  auto c = db->lock_connection();
  EXPECT_EQ(*count_open_interactions(c.db()), 2);
  EXPECT_EQ(std::to_string(*open_interactions_bytes(c.db())), bytes);
}

// --------------------------------------------------------------------- crash

[[noreturn]] void end_process() { ::_exit(42); }

// The DISABLED_ prefix keeps this out of ordinary runs; the crash test starts it by name. Without
// its two environment variables it skips, even when disabled tests are run. It uses no fixture,
// because it must work on the parent's database.
TEST(InteractionsCrashChild, DISABLED_EndsBeforeTheVaultWrite) {
  const char* path = std::getenv("VORLITH_TEST_MACHINE_INTERACTIONS_DB");
  const char* digest = std::getenv("VORLITH_TEST_MACHINE_INTERACTIONS_SHA");
  if (!path || !digest) GTEST_SKIP() << "runs only as the child of a crash test";
  auto db = sdb::SessionDb::open(path);
  // The exit codes tell the outcomes apart: 1 when the database did not open, 2 when the answer
  // call returned, and 42 when the process ended at the seam.
  if (!db) ::_exit(1);
  // Must be set before the answer call, which runs it after the commit and before the vault write.
  // _exit runs no destructors, so the session is not closed and its files stay as the commit left
  // them.
  set_answer_vault_seam_for_tests(&end_process);
  (void)answer_machine_interaction(*db, "ws", "s1", digest, "n1",
                                   questions({{"token", {std::string(kSecretMarker)}}}));
  ::_exit(2);
}

TEST_F(Interactions, AnAnswerCutShortBeforeItsVaultWriteLeavesNoSecretOnDisk) {
  record_secret("s1");
  const std::string digest = sha("s1");
  // The digest is read first, because closing the session takes away the means to read it. The
  // parent then lets go of the file before the child opens it.
  db.reset();
  auto child = vorlith_testkit::run_self("InteractionsCrashChild.DISABLED_EndsBeforeTheVaultWrite",
                                         {"VORLITH_TEST_MACHINE_INTERACTIONS_DB=" + path().string(),
                                          "VORLITH_TEST_MACHINE_INTERACTIONS_SHA=" + digest});
  ASSERT_EQ(child.wait(), 42);
  // Both files are searched before they are opened again, since opening and closing a database can
  // move the log's content or remove the log.
  EXPECT_EQ(read_file(path()).find(kSecretMarker), std::string::npos);
  EXPECT_EQ(read_file(path().string() + "-wal").find(kSecretMarker), std::string::npos);
  open();
  // The commit survived: the row is answered, with its nonce and the secret flag but no response.
  // The secret itself existed only in the ended process, so the vault has no entry for it.
  EXPECT_EQ(state("s1"), "answered|n1|-|1");
  EXPECT_FALSE(vault("s1"));
}

}  // namespace
