// vorlith-tests: one thread
// The event log and the parent wake queue on a real session database file:
// payload bounds, seq numbering, widening of the newest pending wake, new
// wakes past the bounds, and the deliverability check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;
using namespace supervisor_test;

// Session ids are blobs of 16 bytes. The first session is the parent of run r; the second is there
// so that tests can name or switch to a different parent. Fork f lets events be tied to a fork.
constexpr const char* kSeed = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'0123456789abcdef0123456789abcdef','ws','rozo','p','m','active',1,'dev'),
  (X'00000000000000000000000000000002','ws','rozo','p','m','active',1,'dev');
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id)
  VALUES('r','ws','p','consensus','running',1,1,X'0123456789abcdef0123456789abcdef');
INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,dispatch_id)
  VALUES('f','r','t','l','codex','task','running',1,'d');
)sql";

// The same bytes as the first session's blob, in the lower-case hex form that wake payloads carry.
constexpr const char* kParentHex = "0123456789abcdef0123456789abcdef";

// Each helper locks the connection for one call only and turns its outcome into a string, so a
// test can compare a success and an error message in the same way.
class Events : public SessionDbTest {
 protected:
  Events() : SessionDbTest("vorlith-supervisor-events") {}

  void SetUp() override {
    SessionDbTest::SetUp();
    exec(*db, kSeed);
  }

  // Appends in its own transaction: the seq, or the error's display text.
  std::string append(std::string_view kind, const std::string& payload, std::int64_t occurred_at = 5,
                     std::optional<std::string_view> fork = std::nullopt) {
    // The seq is kept in out but returned only if the whole transaction succeeded. An error from
    // the append is passed out of the lambda and so becomes the result of the transaction.
    auto locked = db->lock_connection();
    std::string out;
    auto done = run_in_transaction(locked.db(), TransactionKind::Immediate, [&]() -> DbResult<void> {
      auto seq = append_supervisor_event(locked.db(), "r", fork, kind, payload, occurred_at);
      if (!seq) return std::unexpected(seq.error());
      out = std::to_string(*seq);
      return {};
    });
    return done ? out : done.error().display();
  }

  // Appends an event and enqueues its wake, as a writer of the store does.
  std::string append_and_wake(const std::string& payload = "{}", std::int64_t available_at = 10,
                              std::int64_t now = 10) {
    // Event and wake share one transaction, so an event is not committed when its wake could not
    // be queued.
    auto locked = db->lock_connection();
    auto done = run_in_transaction(locked.db(), TransactionKind::Immediate, [&]() -> DbResult<void> {
      auto seq = append_supervisor_event(locked.db(), "r", std::nullopt, "user_command_accepted", payload, now);
      if (!seq) return std::unexpected(seq.error());
      return enqueue_wake_parent(locked.db(), "r", *seq, available_at, now);
    });
    return done ? "ok" : done.error().display();
  }

  // Queues a wake for a given seq without appending an event, so a test can repeat a seq or run
  // against a job row it wrote by hand.
  std::string enqueue(std::int64_t seq, std::int64_t available_at = 10, std::int64_t now = 10) {
    auto locked = db->lock_connection();
    auto done = run_in_transaction(locked.db(), TransactionKind::Immediate,
                                   [&] { return enqueue_wake_parent(locked.db(), "r", seq, available_at, now); });
    return done ? "ok" : done.error().display();
  }

  // Three outcomes stay apart: "true", "false" and an error text. The tests rely on this to show
  // that a bad wake is reported as not deliverable and not as an error.
  std::string deliverable(const std::string& job_id) {
    auto locked = db->lock_connection();
    auto ok = load_wake_events(locked.db(), job_id);
    return ok ? (*ok ? "true" : "false") : ok.error().display();
  }

  // "id from..to available_at" of every wake job, oldest first.
  std::vector<std::string> wakes() {
    std::vector<std::string> out;
    for (const auto& row : rows(*db, "SELECT id||'|'||payload_json||'|'||available_at FROM supervisor_jobs "
                                     "WHERE kind='wake_parent' ORDER BY created_at,id")) {
      // The row is cut at its first and last bar, so a bar inside the JSON would do no harm. A job
      // wake-r-1 with events 1 to 50, available at 50, comes out as "wake-r-1 1..50 50".
      auto first = row.find('|'), last = row.rfind('|');
      auto payload = vorlith_core::record::from_text<WakeParentPayload>(row.substr(first + 1, last - first - 1));
      EXPECT_TRUE(payload) << row;
      out.push_back(row.substr(0, first) + " " + std::to_string(payload->event_from_seq) + ".." +
                    std::to_string(payload->event_to_seq) + " " + row.substr(last + 1));
    }
    return out;
  }

};

TEST_F(Events, PayloadBoundsAndTruncation) {
  // 16384 bytes is the largest ordinary payload kept as it is. One byte more and the stored text
  // becomes an object with the original size and a preview of at most 16128 bytes.
  const std::string exact(16384, 'x');
  ASSERT_EQ(append("note", exact), "1");
  const std::string over(16385, 'y');
  ASSERT_EQ(append("note", over), "2");
  // Byte 16128 falls inside a three-byte character: the preview stops before it.
  std::string split = std::string(16127, 'a') + "\xE2\x82\xAC" + std::string(300, 'z');
  ASSERT_EQ(append("note", split), "3");
  auto stored = rows(*db, "SELECT payload_json FROM supervisor_events ORDER BY seq");
  EXPECT_EQ(stored[0], exact);
  EXPECT_EQ(stored[1], R"({"original_utf8_bytes":16385,"preview":")" + std::string(16128, 'y') + R"(","truncated":true})");
  // The original size is 16127 + 3 + 300 = 16430 bytes. The preview ends at 16127, one short of
  // its limit, because the next character would be cut in two.
  EXPECT_EQ(stored[2], R"({"original_utf8_bytes":16430,"preview":")" + std::string(16127, 'a') + R"(","truncated":true})");

  // Builds a receipt of exactly the asked size: the filler is what remains after the head and the
  // two closing characters, the quote and the brace.
  auto receipt = [](int version, std::size_t size) {
    std::string head = R"({"context_version":)" + std::to_string(version) + R"(,"reason":")";
    return head + std::string(size - head.size() - 2, 'r') + "\"}";
  };
  // These two kinds may store up to 32768 bytes whole, but only with context_version 1. The same
  // 20000 bytes with version 2 fall under the ordinary limit and are cut to a preview.
  ASSERT_EQ(append("branch_retry_requested", receipt(1, 20000)), "4");
  ASSERT_EQ(append("flow_stage_rebuild_requested", receipt(1, 32768)), "5");
  ASSERT_EQ(append("branch_retry_requested", receipt(2, 20000)), "6");
  // A receipt past its limit is an error and is not shortened like other payloads.
  EXPECT_EQ(append("branch_retry_requested", receipt(1, 32769)),
            "schema: revision receipt exceeds execution bounds");
  // A dash marks a payload stored whole, since only the preview object has original_utf8_bytes.
  // For the third row only that number is compared, not the length of the object around it.
  stored = rows(*db, "SELECT length(payload_json)||'|'||ifnull(json_extract(payload_json,'$.original_utf8_bytes'),'-')"
                     " FROM supervisor_events WHERE seq>=4 ORDER BY seq");
  EXPECT_EQ(stored[0], "20000|-");
  EXPECT_EQ(stored[1], "32768|-");
  EXPECT_EQ(stored[2].substr(stored[2].find('|')), "|20000");
}

// The times run backwards, 100, 50 and 1, and the seq still rises by one. The second event belongs
// to a fork and draws from the same numbering. The payload need not be JSON.
TEST_F(Events, SeqIsTheNextOfTheRunWhateverTheTime) {
  EXPECT_EQ(append("a", "{}", 100), "1");
  EXPECT_EQ(append("b", "{}", 50, "f"), "2");
  EXPECT_EQ(append("c", "not json at all", 1), "3");
  // Each string joins seq, fork and time: "2f50" is event 2 of fork f at time 50, and a dash means
  // no fork.
  EXPECT_EQ(rows(*db, "SELECT seq||ifnull(fork_id,'-')||occurred_at FROM supervisor_events ORDER BY seq"),
            (std::vector<std::string>{"1-100", "2f50", "3-1"}));
}

TEST_F(Events, NewestPendingWakeIsWidenedWithinFiftyEvents) {
  ASSERT_EQ(append_and_wake("{}", 10, 10), "ok");
  // The catalogue must name the same id that enqueueing wrote, because the id is derived from the
  // run and the first event of the wake.
  auto first = wake_job("r", 1);
  EXPECT_EQ(first.id, "wake-r-1");
  EXPECT_EQ(rows(*db, "SELECT idempotency_key||'|'||payload_json||'|'||status||'|'||attempts||'|'||created_at "
                      "FROM supervisor_jobs"),
            std::vector<std::string>{std::string("wake:r:1|") +
                                     R"({"event_from_seq":1,"event_to_seq":1,"parent_session_id":")" + kParentHex +
                                     R"(","run_id":"r","schema_version":1}|pending|0|10)"});
  // Events 2 to 49 extend the first wake, and their later available_at of 50 replaces its 10.
  for (int seq = 2; seq <= 49; ++seq) ASSERT_EQ(append_and_wake("{}", 50, 20), "ok") << seq;
  // An earlier available_at never moves the wake earlier.
  ASSERT_EQ(append_and_wake("{}", 5, 30), "ok");
  EXPECT_EQ(wakes(), std::vector<std::string>{"wake-r-1 1..50 50"});
  EXPECT_EQ(deliverable("wake-r-1"), "true");

  // Event 51 would make the range 1..51, one over the limit of fifty, so it gets a wake named
  // after its own seq. The full wake keeps its range and its time.
  ASSERT_EQ(append_and_wake("{}", 60, 40), "ok");
  EXPECT_EQ(wakes(), (std::vector<std::string>{"wake-r-1 1..50 50", "wake-r-51 51..51 60"}));
  EXPECT_EQ(rows(*db, "SELECT payload_json FROM supervisor_jobs WHERE id='wake-r-51'")[0],
            std::string(R"({"event_from_seq":51,"event_to_seq":51,"parent_session_id":")") + kParentHex +
                R"(","run_id":"r","schema_version":1})");

  // Only a pending wake is widened.
  exec(*db, "UPDATE supervisor_jobs SET status='leased' WHERE id='wake-r-51'");
  // The first wake is still pending, but it already covers fifty events and the second is leased,
  // so event 52 fits neither and starts a third. It was created last, at 50, so wakes() lists it
  // at the end.
  ASSERT_EQ(append_and_wake("{}", 70, 50), "ok");
  EXPECT_EQ(wakes().back(), "wake-r-52 52..52 70");
}

TEST_F(Events, HeavyRangeStartsANewWake) {
  // With its two quotes the payload is 16002 bytes, below the 16384 limit, so it is stored whole.
  // Four of them take 64008 of the 65536 bytes and leave 1528 for the other fields and the
  // escaping; a fifth cannot fit.
  const std::string big(16000, 'p');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(append_and_wake("\"" + big + "\""), "ok");
  // Four records of 16 KB stay within 64 KiB; a fifth would not.
  ASSERT_EQ(append_and_wake("\"" + big + "\""), "ok");
  // Only five events are involved, so the size is what splits the range here and not the count.
  // Both jobs were created at 10, and the id decides their order.
  EXPECT_EQ(wakes(), (std::vector<std::string>{"wake-r-1 1..4 10", "wake-r-5 5..5 10"}));
  EXPECT_EQ(deliverable("wake-r-1"), "true");
}

TEST_F(Events, BrokenPendingWakesAreIntegrityErrors) {
  ASSERT_EQ(append("a", "{}"), "1");
  // The job is written by hand and takes its status from the table's default. The enqueue that
  // follows has to read this row before it can widen it, and so finds the broken payload.
  exec(*db, "INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,available_at,created_at,"
            "updated_at) VALUES('w','r','wake_parent','k','{',1,1,1)");
  EXPECT_EQ(enqueue(1), "integrity: invalid wake_parent payload");
  // The text stops inside the parent id string, and each case that uses it begins by closing the
  // quote.
  const std::string good = std::string(R"({"schema_version":1,"run_id":"r","parent_session_id":")") + kParentHex;
  struct Case {
    std::string payload;
    std::string expected;
  };
  // Two messages are kept apart. "Invalid" means that the text cannot be read as a payload: bad
  // JSON, a missing key or a repeated key. "Inconsistent" means that it was read but its values do
  // not fit: a range that runs backwards, schema 2, a malformed parent id or another run.
  const std::vector<Case> cases = {
      {good + R"(","event_from_seq":3,"event_to_seq":2})", "integrity: inconsistent wake_parent payload"},
      {R"({"schema_version":2,"run_id":"r","parent_session_id":")" + std::string(kParentHex) +
           R"(","event_from_seq":1,"event_to_seq":1})",
       "integrity: inconsistent wake_parent payload"},
      {R"({"schema_version":1,"run_id":"r","parent_session_id":"abc","event_from_seq":1,"event_to_seq":1})",
       "integrity: inconsistent wake_parent payload"},
      {R"({"schema_version":1,"run_id":"q","parent_session_id":")" + std::string(kParentHex) +
           R"(","event_from_seq":1,"event_to_seq":1})",
       "integrity: inconsistent wake_parent payload"},
      {good + R"(","event_from_seq":1})", "integrity: invalid wake_parent payload"},
      {good + R"(","event_from_seq":1,"event_from_seq":1,"event_to_seq":1})", "integrity: invalid wake_parent payload"},
      // Unknown keys are ignored.
      {good + R"(","event_from_seq":1,"event_to_seq":1,"extra":true})", "ok"},
  };
  for (const auto& c : cases) {
    exec(*db, "UPDATE supervisor_jobs SET payload_json='" + c.payload + "' WHERE id='w'");
    EXPECT_EQ(enqueue(1), c.expected) << c.payload;
  }
}

TEST_F(Events, NewWakeNeedsARunWithAParent) {
  ASSERT_EQ(append("a", "{}"), "1");
  // A new wake copies the parent id from the run row, so a run without a parent fails while that
  // column is read. No job is left behind, and the same seq can be queued once the parent is back.
  exec(*db, "UPDATE ensemble_runs SET parent_session_id=NULL");
  EXPECT_EQ(enqueue(1), "sqlite: invalid column type null at index 0");
  exec(*db, "UPDATE ensemble_runs SET parent_session_id=X'0123456789abcdef0123456789abcdef'");
  ASSERT_EQ(enqueue(1), "ok");
  // A completed job can no longer be widened, so the next call tries to insert a new one.
  exec(*db, "UPDATE supervisor_jobs SET status='complete'");
  // The same seq again: the unique id and key refuse it.
  EXPECT_TRUE(enqueue(1).starts_with("sqlite: "));
}

TEST_F(Events, DeliverabilityOfWakeRanges) {
  // Event i + 1 belongs to the fork when i is odd, so even seqs are the fork's and odd ones the
  // run's. Ranges therefore mix both kinds.
  for (int i = 0; i < 52; ++i) ASSERT_EQ(append("a", "{}", 5, i % 2 ? std::optional<std::string_view>("f") : std::nullopt), std::to_string(i + 1));
  // The lambda replaces all jobs with a single one called w, so each check sees just the range it
  // asked for.
  auto wake = [&](std::int64_t from, std::int64_t to, const std::string& parent = kParentHex) {
    std::string payload = R"({"schema_version":1,"run_id":"r","parent_session_id":")" + parent +
                          R"(","event_from_seq":)" + std::to_string(from) + R"(,"event_to_seq":)" + std::to_string(to) +
                          "}";
    exec(*db, "DELETE FROM supervisor_jobs; INSERT INTO supervisor_jobs(id,run_id,kind,idempotency_key,payload_json,"
              "available_at,created_at,updated_at) VALUES('w','r','wake_parent','k','" + payload + "',1,1,1)");
    return deliverable("w");
  };
  // 1..50 and 2..51 hold fifty events each, so the limit is on the count and not on the seq. 1..51
  // is one too many, 0 lies before the first event, 3..2 runs backwards and 60 lies past the last
  // event, 52.
  EXPECT_EQ(wake(1, 50), "true");
  EXPECT_EQ(wake(2, 51), "true");
  EXPECT_EQ(wake(1, 51), "false");
  EXPECT_EQ(wake(0, 3), "false");
  EXPECT_EQ(wake(3, 2), "false");
  EXPECT_EQ(wake(1, 60), "false");
  EXPECT_EQ(wake(1, 3, "00000000000000000000000000000002"), "false");
  // A missing job and an unreadable payload both give false. Enqueueing is stricter and reports a
  // broken payload as an integrity error.
  EXPECT_EQ(deliverable("missing"), "false");
  exec(*db, "UPDATE supervisor_jobs SET payload_json='{'");
  EXPECT_EQ(deliverable("w"), "false");
  // The parent changed after the wake was queued.
  EXPECT_EQ(wake(1, 3), "true");
  // The check compares the parent in the payload with the one the run has now, so a wake that was
  // deliverable a moment ago stops being so.
  exec(*db, "UPDATE ensemble_runs SET parent_session_id=X'00000000000000000000000000000002'");
  EXPECT_EQ(deliverable("w"), "false");
  exec(*db, "UPDATE ensemble_runs SET parent_session_id=X'0123456789abcdef0123456789abcdef'");
  // A fork's removal takes its events with it: the range has a gap.
  exec(*db, "DELETE FROM supervisor_events WHERE seq=2");
  // Events 1 and 3 are still there, but a range must be complete. 3..3 does not touch the gap and
  // stays deliverable.
  EXPECT_EQ(wake(1, 3), "false");
  EXPECT_EQ(wake(3, 3), "true");
}

TEST_F(Events, RowReaders) {
  exec(*db, "CREATE TABLE pairs(a, b); INSERT INTO pairs VALUES (1,'x'),(2,'y')");
  auto locked = db->lock_connection();
  Statement statement;
  ASSERT_TRUE(statement.prepare(locked.db(), "SELECT a,b FROM pairs ORDER BY a"));
  // This reader runs through all the rows in one call, while text_pair_row_reader takes one row
  // for each call.
  auto collected = collect_seq_text_rows(statement);
  ASSERT_TRUE(collected);
  EXPECT_EQ(*collected, (std::vector<std::pair<std::int64_t, std::string>>{{1, "x"}, {2, "y"}}));

  Statement texts;
  ASSERT_TRUE(texts.prepare(locked.db(), "SELECT b,b||'!' FROM pairs ORDER BY a"));
  auto first = text_pair_row_reader(texts);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (std::pair<std::string, std::string>{"x", "x!"}));
  // Takes the second and last row, so that the next call meets the end of the results.
  ASSERT_TRUE(text_pair_row_reader(texts));
  auto end = text_pair_row_reader(texts);
  ASSERT_TRUE(end);
  // The end of the rows is a successful result that holds no pair, which keeps it apart from a
  // failed read.
  EXPECT_FALSE(*end);

  Statement nulls;
  ASSERT_TRUE(nulls.prepare(locked.db(), "SELECT NULL,'x'"));
  // Column indexes in these messages count from 0. Types are not converted either: below, the 3 in
  // a text column is refused, though SQLite could turn it into text.
  EXPECT_EQ(collect_seq_text_rows(nulls).error().display(), "sqlite: invalid column type null at index 0");
  Statement swapped;
  ASSERT_TRUE(swapped.prepare(locked.db(), "SELECT 'a',3"));
  EXPECT_EQ(text_pair_row_reader(swapped).error().display(), "sqlite: invalid column type integer at index 1");

  vorlith_core::json::Error error{"expected value", vorlith_core::json::Position{2, 7}};
  // This conversion keeps the parser's message and position. The receipt one below drops both for
  // a fixed text, but either way the error is an integrity error.
  EXPECT_EQ(integrity_error_from_json(error).display(), "integrity: expected value at line 2 column 7");
  EXPECT_EQ(revision_receipt_error(error).display(), "integrity: Flow dependencies: invalid revision prompt receipt");
}

TEST(EventRecords, SizeIsTheWrittenLength) {
  // The lists hold what makes written text longer than the raw strings or awkward to measure:
  // quotes, backslashes, control characters, a multi-byte character, bytes that are not UTF-8, a
  // negative time, the largest 64-bit seq, a null fork and no records at all.
  const std::vector<std::vector<SupervisorEventRecord>> lists = {
      {},
      {{std::nullopt, 1, "run_created", R"({"max_forks":3})", 5}},
      {{"f", 12, "note", "quote \" back \\ tab \t nl \n bell \x07 \xE2\x82\xAC", -3},
       {"f\x01", 9223372036854775807, "", "", 0},
       {std::nullopt, 2, "k", "not json {", 1700000000000},
       {std::nullopt, 3, "k", "invalid \xFF\xC3 utf-8", 1}},
  };
  for (const auto& list : lists) {
    auto text = write_event_records(list);
    // The size is checked against the text really written, so a change to the writer's escaping or
    // field names has to be matched in event_records_size.
    EXPECT_EQ(event_records_size(list), text.size()) << text;
  }
  EXPECT_EQ(write_event_records({}), "[]");
  EXPECT_EQ(write_event_records(lists[1]),
            R"([{"fork_id":null,"seq":1,"kind":"run_created","payload_json":"{\"max_forks\":3}","occurred_at":5}])");
}

// Ids join their parts with hyphens and keys with colons. Both are stored in job rows and have to
// be unique there, so a changed format would no longer match jobs that are already queued.
TEST(Catalogue, IdsAndKeys) {
  EXPECT_EQ(launch_job("d").id, "job-d");
  EXPECT_EQ(launch_job("d").key, "launch:d");
  EXPECT_EQ(retry_dispatch_id("f", 2), "retry-f-2");
  // The source is a ready-made string placed before the action's index: the user source for r and
  // q with index 1 gives control-user-r-q-1. A wake's job id can serve as the source too.
  EXPECT_EQ(control_job(user_action_source("r", "q"), 1).id, "control-user-r-q-1");
  EXPECT_EQ(control_job("wake-r-3", 0).key, "wake-action:wake-r-3:0");
  EXPECT_EQ(control_job(shutdown_action_source("d"), 0).id, "control-shutdown-d-0");
  EXPECT_EQ(retry_cancel_job("w", 2).id, "retry-cancel-w-2");
  // The key of a control job for w and 2 would be wake-action:w:2. The cancel suffix keeps a
  // retry's cancel job apart from it.
  EXPECT_EQ(retry_cancel_job("w", 2).key, "wake-action:w:2:cancel");
  EXPECT_EQ(complete_cancel_job("r", "f", 1, 0).key, "complete-cancel:r:f:1:0");
  EXPECT_EQ(partial_cancel_job("r", "f", 1, "d").id, "partial-cancel-r-f-1");
  EXPECT_EQ(run_cancel_job("r", "f", 1, "d").key, "run-cancel:r:f:1:d");
  EXPECT_EQ(terminate_job("r", "f", 2).id, "terminate-r-f-2");
  EXPECT_EQ(terminate_job("r", "f", 2).key, "terminate:r:f:2");
  EXPECT_EQ(wake_job("r", 7).key, "wake:r:7");
  EXPECT_EQ(retire_worktree_job("r", "f", 1).id, "retire-r-f-1");
  EXPECT_EQ(retire_flow_baseline_job("r").id, "retire-flow-base-r");
  EXPECT_EQ(retire_flow_baseline_job("r").key, "flow-baseline:r");
  // Letters, digits, the underscore and the hyphen pass, up to 200 characters.
  EXPECT_TRUE(is_ref_safe_id("Run_1-a"));
  EXPECT_TRUE(is_ref_safe_id(std::string(200, 'a')));
  // The refused ones are an empty id, a dot, a slash, a letter outside ASCII, a space, and 201
  // characters, one over the limit.
  for (const std::string& bad : std::vector<std::string>{"", "a.b", "a/", "fork.\xC3\xA9", "a b", std::string(201, 'a')})
    EXPECT_FALSE(is_ref_safe_id(bad)) << bad;
}

}  // namespace
