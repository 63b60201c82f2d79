// vorlith-tests: one thread
// Bounded store operations on a real database file: the private
// connection, its checks of the file, the deadline and the flag; and the
// shared id, namespace and entry helpers.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "vorlith_persistence/session_db/bounded_store.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;
using Clock = std::chrono::steady_clock;

// Far longer than these operations need, so a test that passes no deadline of its own does not end
// on time.
constexpr auto kPlenty = std::chrono::seconds(60);

// Each test gets a fresh fixture, so a flag raised in one test is down again in the next.
class BoundedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }

  // The default deadline is worked out at each call, so a second run in the same test gets its own
  // full 60 seconds.
  DbResult<void> run(const BoundedBody& body, Clock::time_point deadline = Clock::now() + kPlenty) {
    return run_bounded_store_operation(*db, flag, deadline, body);
  }

  TempTree tree;
  std::optional<SessionDb> db;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(BoundedStore, BodyRunsOnItsOwnConnectionWithTheSharedIdentity) {
  // The shared connection stays locked throughout: the operation never
  // waits for it.
  auto shared = db->lock_connection();
  // Kept so that the last query can read through the shared connection while `shared` still holds
  // its lock.
  sqlite3* shared_db = shared.db();
  bool ran = false;
  auto done = run([&](const SessionDb& own) -> DbResult<void> {
    ran = true;
    EXPECT_EQ(own.path(), db->path());
    EXPECT_EQ(own.device_id(), db->device_id());
    // Path and inode agree while the handles below differ: two connections to one file.
    EXPECT_EQ(own.file_identity().inode, db->file_identity().inode);
    auto locked = own.lock_connection();
    EXPECT_NE(locked.db(), shared_db);
    // Foreign keys are enforced on it.
    EXPECT_EQ(sqlite_rows(locked.db(), "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    return execute_batch(locked.db(), "INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) "
                                      "VALUES('w','w','/w',1,1)");
  });
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(ran);
  // The row was inserted on the private connection; seeing it here shows that it was committed
  // before run returned.
  EXPECT_EQ(sqlite_rows(shared_db, "SELECT id FROM workspaces"), std::vector<std::string>{"w"});
}

TEST_F(BoundedStore, APastDeadlineOrARaisedFlagNeverOpensTheFile) {
  // With the file gone, an open would fail otherwise than Busy.
  fs::remove(db->path());
  bool ran = false;
  auto body = [&](const SessionDb&) -> DbResult<void> {
    ran = true;
    return {};
  };
  // The flag is still down here, so only the deadline, 1 ms in the past, can cause the refusal.
  // The second run turns this round: a fresh deadline and a raised flag.
  auto late = run(body, Clock::now() - std::chrono::milliseconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), SessionDbError::Kind::Busy);
  flag->store(true);
  auto cancelled = run(body);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), SessionDbError::Kind::Busy);
  EXPECT_FALSE(ran);
  // Neither refusal may leave a new, empty database behind at the path.
  EXPECT_FALSE(exists_nofollow(db->path()));
}

TEST_F(BoundedStore, AReplacedMissingOrLinkedFileIsRefusedAndNeverCreated) {
  auto body = [](const SessionDb&) -> DbResult<void> { return {}; };
  const fs::path path = db->path();
  const fs::path aside = path.parent_path() / "aside.db";

  // Another file at the path: the shared handle works on, the operation refuses.
  fs::rename(path, aside);
  // The copy has the same bytes but is a different file, so a comparison of contents would not
  // notice the exchange. The open handle in db still refers to the original, now named aside.db.
  fs::copy_file(aside, path);
  auto replaced = run(body);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().display(),
            "integrity: session database authority changed during bounded memory operation");
  exec(*db, "INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('x','x','/x',1,1)");

  // A link at the path, even to the right file.
  fs::remove(path);
  // The link leads to the very file that db has open, so a check that followed it would find the
  // right identity. The refusal has to come from the link itself, and its kind is Sqlite, not the
  // integrity error of the replaced file.
  fs::create_symlink(aside, path);
  auto linked = run(body);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), SessionDbError::Kind::Sqlite);

  fs::remove(path);
  auto missing = run(body);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SessionDbError::Kind::Sqlite);
  // A missing file must fail the open; creating one would give the caller an empty database.
  EXPECT_FALSE(exists_nofollow(path));
}

TEST_F(BoundedStore, ALongStatementIsInterruptedAtTheDeadlineOrTheFlag) {
  // The recursion has no end condition, so the count never finishes and only an interrupt can stop
  // the statement.
  const std::string endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n";
  auto statement = [&](const SessionDb& own) -> DbResult<void> {
    auto locked = own.lock_connection();
    return execute_batch(locked.db(), endless);
  };
  // Taken before the run and used as the base of the deadline, so the elapsed time checked below
  // cannot be under 200 ms unless the interrupt came early.
  const auto started = Clock::now();
  auto timed_out = run(statement, started + std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  ASSERT_NE(timed_out.error().sqlite_error(), nullptr);
  EXPECT_EQ(timed_out.error().sqlite_error()->code, SQLITE_INTERRUPT);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));

  // The flag goes up inside the body, when the checks made before opening have already passed. The
  // interrupt must therefore reach the statement itself, with nearly 60 seconds of the deadline
  // left.
  auto cancelled = run([&](const SessionDb& own) -> DbResult<void> {
    flag->store(true);
    return statement(own);
  });
  ASSERT_FALSE(cancelled);
  ASSERT_NE(cancelled.error().sqlite_error(), nullptr);
  EXPECT_EQ(cancelled.error().sqlite_error()->code, SQLITE_INTERRUPT);
}

TEST_F(BoundedStore, AnEntryNamedAsSupersedingAnotherCannotBeDeleted) {
  // Entry 2 names entry 1 in superseded_by, so deleting entry 1 would leave that reference
  // pointing at nothing.
  exec(*db,
       "INSERT INTO memory_entries(id,namespace,kind,content,pinned,superseded_by,created_at,updated_at,device_id,"
       "schema_version) VALUES (x'00000000000000000000000000000001','n','fact','new',0,NULL,1,1,'d',1),"
       "(x'00000000000000000000000000000002','n','fact','old',0,x'00000000000000000000000000000001',1,1,'d',1)");
  // Starts out as a success holding an empty string, so the failure asserted below also proves
  // that the body ran. The body itself returns success, which is why `done` holds although the
  // request was refused.
  std::expected<std::string, std::string> deleted;
  auto done = run([&](const SessionDb& own) -> DbResult<void> {
    deleted = memory_lifecycle::execute_request(memory_lifecycle::DeleteEntry{"00000000000000000000000000000001"}, own);
    return {};
  });
  ASSERT_TRUE(done);
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().find("FOREIGN KEY"), std::string::npos) << deleted.error();
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM memory_entries"), std::vector<std::string>{"2"});
}

TEST(StoreHelpers, HexIdsAndNamespaces) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  struct IdCase {
    std::string text;
    bool valid;
  };
  // An id is exactly 32 lower-case hex digits. The bad ones have an upper-case F, 31 digits, 33
  // digits, a g, or nothing at all. Both functions see each text, so the check and the decoder
  // cannot drift apart.
  const IdCase ids[] = {
      {good, true},
      {"0123456789abcdeF0123456789abcdef", false},
      {good.substr(1), false},
      {good + "0", false},
      {"0123456789abcdeg0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(is_hex_id(c.text), c.valid) << c.text;
    EXPECT_EQ(decode_hex_id(c.text).has_value(), c.valid) << c.text;
  }
  std::string pairs;
  // Eight times "00ff" is 32 digits, or 16 bytes: 0x00 at even positions and 0xff at odd ones.
  for (int i = 0; i < 8; ++i) pairs += "00ff";
  RowId expected{};
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i % 2 ? 0xff : 0x00;
  EXPECT_EQ(decode_hex_id(pairs), expected);

  struct NamespaceCase {
    std::string text;
    bool valid;
  };
  // The length limit is 1,024 bytes inclusive. Blank text is refused, also when the blank is the
  // ideographic space U+3000, written here as its three UTF-8 bytes. The length 3 is given
  // explicitly because the literal would otherwise end at its NUL. Spaces around other text are
  // allowed.
  const NamespaceCase namespaces[] = {
      {"workspace:abc", true},
      {std::string(1024, 'n'), true},
      {std::string(1025, 'n'), false},
      {"   ", false},
      {"\xE3\x80\x80", false},
      {"", false},
      {std::string("a\0b", 3), false},
      {" x ", true},
  };
  for (const auto& c : namespaces) EXPECT_EQ(is_valid_namespace(c.text), c.valid) << c.text.size();
}

TEST(StoreHelpers, EntriesAsJson) {
  MemoryEntryRecord plain;
  plain.id = "01";
  plain.namespace_ = "n";
  plain.kind = "fact";
  plain.content = "say \"hi\"";
  plain.importance = 0.5;
  plain.created_at = 5;
  plain.updated_at = 6;
  MemoryEntryRecord full = plain;
  full.source_session_id = "aa";
  full.source_message_id = "bb";
  // JSON has no infinity, so it is written as null, just like the unset confidence of `plain`.
  full.confidence = std::numeric_limits<double>::infinity();
  // A whole number keeps its fraction in the output, as 1.0.
  full.importance = 1.0;
  full.pinned = true;
  full.superseded_by = "cc";
  EXPECT_EQ(memory_entries_to_json({}), "[]");
  EXPECT_EQ(memory_entries_to_json({plain, full}),
            R"([{"id":"01","namespace":"n","kind":"fact","content":"say \"hi\"","source_session_id":null,)"
            R"("source_message_id":null,"confidence":null,"importance":0.5,"pinned":false,"superseded_by":null,)"
            R"("created_at":5,"updated_at":6},{"id":"01","namespace":"n","kind":"fact","content":"say \"hi\"",)"
            R"("source_session_id":"aa","source_message_id":"bb","confidence":null,"importance":1.0,"pinned":true,)"
            R"("superseded_by":"cc","created_at":5,"updated_at":6}])");
}

TEST(StoreHelpers, ResultsAreBoundedWhole) {
  using memory_lifecycle::bound_result;
  // Two quotes and limit - 2 letters come to exactly the limit, which still passes. One more space
  // is refused with an error; the text is not cut to fit.
  const std::string at_limit = "\"" + std::string(memory_lifecycle::kResultByteLimit - 2, 'a') + "\"";
  EXPECT_EQ(bound_result(at_limit).value(), at_limit);
  auto over = bound_result(at_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Project Memory result exceeds the byte limit");
}

}  // namespace
