// vorlith-tests: one thread
// The database kit stores share: the binder, the row reader and the
// statement's two lifetimes, on a real session database file.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_db_support.hpp"
#include "support.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// Each test opens its own database in a fresh temporary tree and checks the kit by what SQLite
// itself reports. A test takes the connection through lock_connection(), prepares on the handle
// that guard gives, and reads rows through Statement or Row. The bound() and statements() helpers
// take that lock themselves, so the tests call them only while no guard of their own is alive. The
// statement tests compare counts from statements() before and after a scope, which shows what a
// destroyed Statement leaves on the connection.
class SqlKit : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturingLog::installed().take();
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    // A fatal failure in SetUp keeps googletest from running the test body, so the bodies may use
    // db without checking that it holds a value.
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }

  // How SQLite sees `values` once bound to ?1, ?2, ...: each as
  // "{typeof}:{quote}", joined by '|'.
  template <class... Values>
  std::string bound(const Values&... values) {
    // The empty text gives the loop something to append to with ||. For two values the query is
    // SELECT ''||typeof(?1)||':'||quote(?1)||'|'||typeof(?2)||':'||quote(?2). A bound NULL does
    // not turn the whole text into NULL, because typeof() and quote() give the words null and NULL
    // for it.
    std::string select = "SELECT ''";
    for (std::size_t i = 1; i <= sizeof...(Values); ++i) {
      if (i > 1) select += "||'|'";
      select += "||typeof(?" + std::to_string(i) + ")||':'||quote(?" + std::to_string(i) + ")";
    }
    // The guard is declared before the statement, so the statement is destroyed first, while the
    // connection is still locked.
    auto locked = db->lock_connection();
    Statement statement;
    auto ok = prepare_bound(statement, locked.db(), select, values...);
    // A failure comes back as text too, so a case that breaks shows its reason in the comparison
    // instead of stopping the whole table.
    if (!ok) return "error: " + ok.error().display();
    auto row = statement.step();
    if (!row || !*row) return "no row";
    return statement.column_text(0);
  }

  // How many statements the connection holds, and how many of them are
  // mid-run.
  std::pair<int, int> statements() {
    auto locked = db->lock_connection();
    int held = 0, busy = 0;
    // SQLite lists every prepared statement of a connection, whoever prepared it, so cached ones
    // count here as well. Busy means stepped at least once, and since then neither run to its end
    // nor reset.
    for (sqlite3_stmt* s = sqlite3_next_stmt(locked.db(), nullptr); s; s = sqlite3_next_stmt(locked.db(), s)) {
      ++held;
      if (sqlite3_stmt_busy(s)) ++busy;
    }
    return {held, busy};
  }

  // Members are destroyed in reverse order, so the database closes before the tree that holds its
  // file goes away. Keep db after tree.
  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(SqlKit, BinderBindsEachValueAsItsStorageClass) {
  // Marking only bytes 0 and 15 makes a reversed or shortened id visible in the quoted blob.
  RowId id{};
  id[0] = 0xab;
  id[15] = 0x01;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Values are picked so that a wrong binding shows. 4'000'000'000 does not fit a signed 32-bit
  // integer and would read as -294967296 if narrowed. The string_view covers only "bcd" of
  // "abcdef", so binding up to the NUL would give 'bcdef'.
  const Case cases[] = {
      {"int64", bound(std::numeric_limits<std::int64_t>::min()), "integer:-9223372036854775808"},
      {"int", bound(-7), "integer:-7"},
      {"unsigned 32-bit", bound(std::uint32_t{4'000'000'000}), "integer:4000000000"},
      {"bool", bound(true, false), "integer:1|integer:0"},
      {"double", bound(2.5), "real:2.5"},
      {"literal", bound("it's"), "text:'it''s'"},
      {"string_view", bound(std::string_view("abcdef").substr(1, 3)), "text:'bcd'"},
      {"row id", bound(id), "blob:X'AB000000000000000000000000000001'"},
      {"nullptr", bound(nullptr), "null:NULL"},
      {"nullopt", bound(std::nullopt), "null:NULL"},
      {"absent optional", bound(std::optional<std::int64_t>()), "null:NULL"},
      {"present optional", bound(std::optional<std::int64_t>(3), std::optional<std::string_view>("t")),
       "integer:3|text:'t'"},
      {"in order", bound(1, "two", 3.5, nullptr), "integer:1|text:'two'|real:3.5|null:NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Text is bound by its length, not up to a NUL.
  const std::string with_nul("a\0b", 3);
  auto locked = db->lock_connection();
  Statement length;
  // The cast matters: length() of a text stops at the first NUL and would give 1 here, while
  // length() of a blob counts all 3 bytes.
  ASSERT_TRUE(prepare_bound(length, locked.db(), "SELECT length(CAST(?1 AS BLOB))", with_nul));
  // With value_or(false) a failed step and a missing row both fail the assertion, so the column is
  // read only when there is a row.
  ASSERT_TRUE(length.step().value_or(false));
  EXPECT_EQ(length.column_int64(0), 3);
}

TEST_F(SqlKit, BinderReportsTheFirstFailureAndPrepareItsSyntaxError) {
  auto locked = db->lock_connection();
  Statement statement;
  // One value more than the statement has parameters.
  auto extra = prepare_bound(statement, locked.db(), "SELECT ?1", 1, "surplus");
  // The value 1 goes to ?1. "surplus" would need a ?2 that the text does not have, which SQLite
  // answers with its range error.
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().display(), "sqlite: column index out of range");
  // sqlite_error() gives a pointer that can be null, so it is checked before the code is read
  // through it.
  ASSERT_NE(extra.error().sqlite_error(), nullptr);
  EXPECT_EQ(extra.error().sqlite_error()->code, SQLITE_RANGE);

  // The same Statement is used again after a failed bind. This time the text does not compile, so
  // the error is the syntax error.
  auto broken = prepare_bound(statement, locked.db(), "SELEC ?1", 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "sqlite: near \"SELEC\": syntax error");
}

// A caller that records an error without its kind's prefix, or that takes
// a missing row as an answer, asks the error rather than reading its text.
TEST_F(SqlKit, AnErrorGivesItsMessageAndWhetherItIsTheNoRowErrorWithoutItsText) {
  auto locked = db->lock_connection();
  Statement statement;
  auto broken = prepare_bound(statement, locked.db(), "SELEC ?1", 1);
  ASSERT_FALSE(broken);
  struct Case {
    SessionDbError error;
    std::string message;
    bool no_row;
  };
  // The second and third cases have the same message, but only the one from no_row_error() counts
  // as the no-row error, so the text cannot be what decides. "disk: full" and "bad: row" contain a
  // colon of their own, which a message made by cutting the display at its last colon would lose.
  const Case cases[] = {
      {broken.error(), "near \"SELEC\": syntax error", false},
      {no_row_error(), "Query returned no rows", true},
      {SessionDbError::sqlite({SQLITE_ERROR, SQLITE_ERROR, "Query returned no rows"}), "Query returned no rows", false},
      {SessionDbError::io("disk: full"), "disk: full", false},
      {SessionDbError::busy(), "session database busy", false},
      {SessionDbError::schema("bad: row"), "bad: row", false},
      {SessionDbError::integrity("dispatch is no longer pending"), "dispatch is no longer pending", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(is_no_row_error(c.error), c.no_row);
  }
}

TEST_F(SqlKit, RowReadsConvertExpectAndLenientlyByStorageClass) {
  auto locked = db->lock_connection();
  Statement statement;
  // One column for each storage class, plus '12', a text that looks like a number. That last
  // column sets the three ways of reading apart: get converts it to 12, lenient gives nothing, and
  // expect records an error.
  ASSERT_TRUE(statement.prepare(locked.db(), "SELECT 5, 1.5, 'x', NULL, x'00', '12'"));
  ASSERT_TRUE(statement.step().value_or(false));
  Row row(statement);

  // As SQLite converts.
  EXPECT_EQ(row.get<std::int64_t>(0), 5);
  EXPECT_EQ(row.get<int>(0), 5);
  EXPECT_TRUE(row.get<bool>(0));
  EXPECT_EQ(row.get<double>(0), 5.0);
  EXPECT_EQ(row.get<std::string>(0), "5");
  EXPECT_EQ(row.get<std::int64_t>(5), 12);
  EXPECT_EQ(row.get<std::string>(3), "");
  EXPECT_EQ(row.get<std::int64_t>(3), 0);
  // Only an optional tells NULL from a real zero or empty text; the two plain reads of the same
  // column above give "" and 0.
  EXPECT_EQ(row.get<std::optional<std::int64_t>>(3), std::nullopt);
  EXPECT_EQ(row.get<std::optional<std::string>>(2), "x");

  // Lenient: the type's storage class or nothing.
  EXPECT_EQ(row.lenient<double>(1), 1.5);
  EXPECT_EQ(row.lenient<std::string>(2), "x");
  EXPECT_EQ(row.lenient<std::int64_t>(5), std::nullopt);
  EXPECT_EQ(row.lenient<std::int64_t>(3), std::nullopt);
  EXPECT_EQ(row.lenient<std::string>(4), std::nullopt);
  EXPECT_FALSE(row.take_error().has_value()) << "get and lenient never record an error";

  // Expect: matching classes (NULL only for an optional) read cleanly.
  EXPECT_EQ(row.expect<std::int64_t>(0, "n"), 5);
  EXPECT_EQ(row.expect<double>(1, "r"), 1.5);
  EXPECT_EQ(row.expect<std::string>(2, "t"), "x");
  EXPECT_EQ(row.expect<std::optional<std::string>>(3, "maybe"), std::nullopt);
  EXPECT_EQ(row.expect<std::optional<std::int64_t>>(0, "maybe_n"), 5);
  EXPECT_FALSE(row.take_error().has_value());

  // A mismatch reads as the empty value and the first one is kept.
  EXPECT_EQ(row.expect<std::int64_t>(5, "digits"), 0);
  // This mismatch and the next come after the one on "digits" and must not replace it, so the
  // error taken below still names the first column.
  EXPECT_EQ(row.expect<std::string>(0, "n"), "");
  EXPECT_EQ(row.expect<double>(3, "missing"), 0.0);
  auto error = row.take_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "sqlite: column digits holds text, expected integer");
  EXPECT_EQ(error->sqlite_error()->code, SQLITE_MISMATCH);
  // Taking the error also clears it, so a second take finds nothing.
  EXPECT_FALSE(row.take_error().has_value());

  const std::pair<int, const char*> mismatches[] = {
      {1, "sqlite: column c holds real, expected integer"},
      {3, "sqlite: column c holds null, expected integer"},
      {4, "sqlite: column c holds blob, expected integer"},
  };
  for (const auto& [index, text] : mismatches) {
    EXPECT_EQ(row.expect<std::int64_t>(index, "c"), 0);
    // The error is taken in each round. Left in place, the first mismatch would be kept and hide
    // the later ones.
    auto e = row.take_error();
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->display(), text);
  }
}

TEST_F(SqlKit, CollectRowsKeepsOrderAndFailsWholeOnAColumnError) {
  auto locked = db->lock_connection();
  Statement statement;
  const char* sql = "SELECT value FROM json_each(?1)";
  ASSERT_TRUE(prepare_bound(statement, locked.db(), sql, "[3,1,2]"));
  auto numbers = collect_rows(statement, [](Row& row) { return row.expect<std::int64_t>(0, "value"); });
  ASSERT_TRUE(numbers) << numbers.error().display();
  // The array is deliberately unsorted, so a sorted or reversed result would not match.
  EXPECT_EQ(*numbers, (std::vector<std::int64_t>{3, 1, 2}));

  ASSERT_TRUE(prepare_bound(statement, locked.db(), sql, R"([1,"two",3])"));
  // For "two" the callback itself returns 0, because expect gives the empty value on a mismatch.
  // The failure therefore has to come from the error kept in the row; without that check the
  // result would be 1, 0, 3.
  auto mixed = collect_rows(statement, [](Row& row) { return row.expect<std::int64_t>(0, "value"); });
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().display(), "sqlite: column value holds text, expected integer");
}

// The required readers refuse NULL and every other storage class with the
// column-type error; the optional ones give none for NULL only.
TEST_F(SqlKit, RequiredAndOptionalReadersTakeOnlyTheirStorageClass) {
  auto locked = db->lock_connection();
  Statement statement;
  // The '7' in column 6 is text, so required_int64 must refuse it rather than convert it as get
  // would.
  ASSERT_TRUE(statement.prepare(locked.db(), "SELECT 'a', 7, 0, NULL, 2.5, X'00', '7'"));
  ASSERT_TRUE(*statement.step());
  EXPECT_EQ(*statement.required_text(0), "a");
  EXPECT_EQ(*statement.required_int64(1), 7);
  // Booleans are read from integers: 7 is true and 0 is false, so any nonzero value need not be 1.
  EXPECT_TRUE(*statement.required_bool(1));
  EXPECT_FALSE(*statement.required_bool(2));
  EXPECT_EQ(*statement.optional_text(3), std::nullopt);
  EXPECT_EQ(*statement.optional_int64(3), std::nullopt);
  EXPECT_EQ(*statement.optional_bool(3), std::nullopt);
  EXPECT_EQ(*statement.optional_text(0), std::optional<std::string>("a"));
  EXPECT_EQ(*statement.optional_int64(1), std::optional<std::int64_t>(7));

  // Turns a result of any value type into one string. A read that wrongly succeeds gives "read",
  // which matches none of the expected errors.
  auto text_of = [](auto result) { return result ? std::string("read") : result.error().display(); };
  EXPECT_EQ(text_of(statement.required_text(3)), "sqlite: invalid column type null at index 3");
  EXPECT_EQ(text_of(statement.required_text(1)), "sqlite: invalid column type integer at index 1");
  EXPECT_EQ(text_of(statement.required_text(5)), "sqlite: invalid column type blob at index 5");
  EXPECT_EQ(text_of(statement.required_int64(3)), "sqlite: invalid column type null at index 3");
  EXPECT_EQ(text_of(statement.required_int64(4)), "sqlite: invalid column type real at index 4");
  EXPECT_EQ(text_of(statement.required_int64(6)), "sqlite: invalid column type text at index 6");
  EXPECT_EQ(text_of(statement.required_bool(0)), "sqlite: invalid column type text at index 0");
  EXPECT_EQ(text_of(statement.optional_text(1)), "sqlite: invalid column type integer at index 1");
  EXPECT_EQ(text_of(statement.optional_int64(4)), "sqlite: invalid column type real at index 4");
  EXPECT_EQ(text_of(statement.optional_bool(5)), "sqlite: invalid column type blob at index 5");

  // The NULL stands between two good texts, so returning "a" alone or skipping the gap would both
  // be caught.
  ASSERT_TRUE(prepare_bound(statement, locked.db(), "SELECT value FROM json_each(?1)", R"(["a",null,"b"])"));
  auto texts = collect_text_rows(statement);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().display(), "sqlite: invalid column type null at index 0");
}

TEST_F(SqlKit, OwnStatementIsFinalizedAndCachedOneResetForItsNextUser) {
  // Counts are compared with this starting point, because the open connection may already hold
  // statements of its own.
  const auto baseline = statements();
  const char* sql = "SELECT value FROM json_each(?1)";
  {
    auto locked = db->lock_connection();
    Statement own;
    ASSERT_TRUE(prepare_bound(own, locked.db(), sql, "[1,2]"));
    // One of two rows is read, so the statement is still running when its scope ends and must be
    // finalized in that state.
    ASSERT_TRUE(own.step().value_or(false));
  }
  EXPECT_EQ(statements(), baseline) << "a statement of its own is finalized";

  {
    auto locked = db->lock_connection();
    Statement cached;
    ASSERT_TRUE(cached.prepare_cached(locked.connection(), sql));
    ASSERT_TRUE(cached.bind("[1,2,3]"));
    ASSERT_TRUE(cached.step().value_or(false));  // left mid-run
  }
  EXPECT_EQ(statements(), std::make_pair(baseline.first + 1, baseline.second))
      << "the cached statement stays with the connection, no longer running";

  {
    auto locked = db->lock_connection();
    Statement cached;
    ASSERT_TRUE(cached.prepare_cached(locked.connection(), sql));
    // Nothing bound: the earlier user's array is gone.
    EXPECT_EQ(cached.step().value_or(true), false);
    // Preparing a statement of its own in its place leaves the cached one
    // to the connection.
    ASSERT_TRUE(cached.prepare(locked.db(), "SELECT 1"));
    ASSERT_TRUE(cached.step().value_or(false));
  }
  // Still one above the baseline: the second prepare_cached added no copy, and the SELECT 1
  // statement was finalized.
  EXPECT_EQ(statements(), std::make_pair(baseline.first + 1, baseline.second));

  auto locked = db->lock_connection();
  Statement again;
  ASSERT_TRUE(again.prepare_cached(locked.connection(), sql));
  ASSERT_TRUE(again.bind("[7]"));
  auto rows = collect_rows(again, [](Row& row) { return row.get<std::int64_t>(0); });
  ASSERT_TRUE(rows);
  // A row besides 7 would mean that the earlier binding or position had leaked into this use.
  EXPECT_EQ(*rows, std::vector<std::int64_t>{7});
}

// A helper handed only the handle reaches the cache while its thread holds
// the connection; a second user of a text still in use (a helper running
// the same query inside another's loop) gets a statement of its own, so
// neither resets the other's rows.
TEST_F(SqlKit, HandleHelpersShareTheCacheAndNestedUsersKeepTheirRows) {
  const auto baseline = statements();
  const char* sql = "SELECT value FROM json_each(?1)";
  std::vector<std::int64_t> outer_values, inner_values;
  {
    auto locked = db->lock_connection();
    // The lookup must give the very connection object the guard holds, not just some connection
    // with the same handle.
    EXPECT_EQ(connection_locked_by_this_thread(locked.db()), &locked.connection());
    Statement outer;
    ASSERT_TRUE(prepare_cached_bound(outer, locked.db(), sql, "[1,2,3]"));
    while (outer.step().value_or(false)) {
      outer_values.push_back(outer.column_int64(0));
      Statement inner;
      // The outer loop stands on a row of the same text here. Sharing its statement would reset it
      // and bind "[10]" in place of "[1,2,3]", so the outer values would no longer be 1, 2, 3.
      ASSERT_TRUE(prepare_cached_bound(inner, locked.db(), sql, "[10]"));
      ASSERT_TRUE(inner.step().value_or(false));
      inner_values.push_back(inner.column_int64(0));
    }
  }
  EXPECT_EQ(outer_values, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(inner_values, (std::vector<std::int64_t>{10, 10, 10}));
  EXPECT_EQ(statements(), std::make_pair(baseline.first + 1, baseline.second))
      << "only the outer user's copy stays cached";

  // Once the lock is given up the handle is no longer known as held, and a
  // moved guard keeps it known until the guard it moved into ends.
  sqlite3* handle = nullptr;
  {
    auto locked = db->lock_connection();
    handle = locked.db();
    // The new guard is declared last and so destroyed first; the moved-from one ends after it.
    std::optional<SessionDb::Locked> moved(std::move(locked));
    EXPECT_NE(connection_locked_by_this_thread(handle), nullptr);
  }
  // The handle is only looked up here, not used, and db still keeps the connection open.
  EXPECT_EQ(connection_locked_by_this_thread(handle), nullptr);
}

}  // namespace
