// vorlith-tests: one thread
// The bounded search on a shared handle: a request past its deadline never
// runs, and no search leaves its deadline handler on the shared connection.
#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "vorlith_persistence/session_db/session_search.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;
using Clock = std::chrono::steady_clock;

TEST(BoundedSearch, NoSearchLeavesItsDeadlineHandlerBehind) {
  TempTree tree;
  auto db = SessionDb::open(tree.data_root() / "sessions.db");
  ASSERT_TRUE(db) << db.error().display();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const SessionSearchRequest recent{RecentSessionsSearch{10}};

  auto late = run_bounded_search(*db, recent, flag, Clock::now() - std::chrono::milliseconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "session database busy");
  auto found = run_bounded_search(*db, recent, flag, Clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "[]");

  // With the flag raised, a handler left installed would interrupt this.
  flag->store(true);
  auto locked = db->lock_connection();
  auto counted = execute_batch(locked.db(),
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
                               "SELECT count(*) FROM n");
  EXPECT_TRUE(counted) << counted.error().display();
}

}  // namespace
