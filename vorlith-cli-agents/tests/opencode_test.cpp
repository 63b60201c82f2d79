// vorlith-tests: one thread
// OpenCode's reply reader against databases the sqlite3 CLI builds.
#include <gtest/gtest.h>

#include "agent_files_support.hpp"
#include "vorlith_cli_agents/opencode.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_cli_agents {
namespace {

using testing::run_sqlite;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;

// Building one creates the database by running the schema through the sqlite3 CLI, so rows can be
// added as soon as the object exists. Each instance has its own directory, which keeps one case's
// rows out of the next.
struct OpenCodeDbFile {
  TempDir dir{"vorlith-opencode"};
  // Built from `dir`, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string path = dir / "opencode.db";
  OpenCodeDbFile() { run_sqlite(path, std::string(testing::kOpenCodeSchema)); }
  // The id and directory are pasted between single quotes without escaping, so neither may contain
  // a quote. Backslashes and percent signs go in as they are.
  void session(std::string_view id, std::string_view directory, int updated) {
    run_sqlite(path, "INSERT INTO session VALUES('" + std::string(id) + "', '" + std::string(directory) + "', " +
                         std::to_string(updated) + ");");
  }
};

std::optional<std::string> session_for(const std::string& path, std::string_view cwd) {
  OpenCodeDb db = open_opencode_database(path);
  // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
  // returns a value. A failed open still fails the test, even in a case that wants nullopt.
  EXPECT_TRUE(db);
  if (!db) return std::nullopt;
  return opencode_session_for_cwd(db.get(), cwd);
}

TEST(OpenCodeSessionForCwd, TheNewestSessionAtOrBelowTheDirectoryWins) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, int>> sessions;
    std::string cwd;
    std::optional<std::string> want;
  };
  // A directory matches when its text begins with the cwd, so "/w/app2" counts for "/w/app" but
  // the parent "/w" does not. In the three-session case all match and the update values 1, 5 and 3
  // pick "new", which is neither the first nor the last row inserted.
  const Case cases[] = {
      {{{"s-app", "/w/app", 1}}, "/w/app", "s-app"},
      {{{"s-src", "/w/app/src", 1}}, "/w/app", "s-src"},
      {{{"s-app2", "/w/app2", 1}}, "/w/app", "s-app2"},
      {{{"s-w", "/w", 1}}, "/w/app", std::nullopt},
      {{{"old", "/w/app", 1}, {"new", "/w/app/src", 5}, {"mid", "/w/app2", 3}}, "/w/app", "new"},
      // Characters LIKE would read as patterns or fold are taken literally.
      {{{"s-ab", "/w/a_b", 1}}, "/w/axb", std::nullopt},
      {{{"s-axb", "/w/axb", 1}}, "/w/a_b", std::nullopt},
      {{{"s-upper", "/W/App", 1}}, "/w/app", std::nullopt},
      {{{"s-any", "/w/anything", 1}}, "/w/%", std::nullopt},
      {{{"s-pct", "/w/100%/src", 1}}, "/w/100%", "s-pct"},
      {{{"s-bs", "/w/a\\b/x", 1}}, "/w/a\\b", "s-bs"},
  };
  for (const auto& c : cases) {
    OpenCodeDbFile db;
    for (const auto& [id, directory, updated] : c.sessions) db.session(id, directory, updated);
    EXPECT_EQ(session_for(db.path, c.cwd), c.want) << c.cwd;
  }
}

TEST(OpenCodeSessionReply, JoinsTheLastAssistantMessagesTextParts) {
  OpenCodeDbFile db;
  run_sqlite(db.path, R"(
INSERT INTO message VALUES('m1', 's1', '{"role":"assistant"}', 1);
INSERT INTO message VALUES('m2', 's1', '{"role":"assistant"}', 2);
INSERT INTO message VALUES('m3', 's1', '{"role":"user"}', 3);
INSERT INTO part VALUES('p0', 'm1', '{"type":"text","content":"older"}', 1);
INSERT INTO part VALUES('p3', 'm2', '{"type":"text","content":"B"}', 3);
INSERT INTO part VALUES('p1', 'm2', '{"type":"text","content":"A"}', 1);
INSERT INTO part VALUES('p2', 'm2', '{"type":"text","content":"  "}', 2);
INSERT INTO part VALUES('p4', 'm2', '{"type":"tool","content":"tool output"}', 4);
INSERT INTO part VALUES('p5', 'm2', '{"type":"text","content":7}', 5);
INSERT INTO message VALUES('m4', 's2', '{"role":"assistant"}', 1);
INSERT INTO message VALUES('m5', 's2', '{"role":"assistant"}', 2);
INSERT INTO part VALUES('p6', 'm4', '{"type":"text","content":"earlier text"}', 1);
INSERT INTO part VALUES('p7', 'm5', '{"type":"text"}', 1);
)");
  // The user's m3 is passed over, leaving m2 as the latest assistant message. Its parts are joined
  // by their last column, not insertion order: A (1), then B (3), with a blank line between. The
  // blank text, the tool part and the numeric content add nothing.
  EXPECT_EQ(read_opencode_session_reply(db.path, "s1"), "A\n\nB");
  // The latest assistant message, m5, has a text part without content. The reader does not fall
  // back to m4's "earlier text".
  EXPECT_EQ(read_opencode_session_reply(db.path, "s2"), std::nullopt);
  EXPECT_EQ(read_opencode_session_reply(db.path, "none"), std::nullopt);
  EXPECT_EQ(read_opencode_session_reply(db.dir / "missing.db", "s1"), std::nullopt);
}

TEST(OpenCodeReply, AnswersTheNewestSessionFromTheChosenDatabase) {
  TempDir home;
  // The default path is looked up under HOME, so this keeps the test away from the user's real
  // database.
  ScopedEnv home_env("HOME", home.path().string());
  std::string default_db = home / ".local/share/opencode/opencode.db";
  std::filesystem::create_directories(home.path() / ".local/share/opencode");
  run_sqlite(default_db, std::string(testing::kOpenCodeSchema) + R"(
INSERT INTO session VALUES('d', '/w', 1);
INSERT INTO message VALUES('dm', 'd', '{"role":"assistant"}', 1);
INSERT INTO part VALUES('dp', 'dm', '{"type":"text","content":"from the default"}', 1);
)");
  {
    ScopedEnv unset("OPENCODE_DB_PATH", std::nullopt);
    EXPECT_EQ(opencode_db_path(), default_db);
    EXPECT_EQ(read_opencode_reply(), "from the default");
  }
  {
    ScopedEnv missing("OPENCODE_DB_PATH", home / "missing.db");
    // A path that is set but missing gives no database, although the default one exists at this
    // point.
    EXPECT_EQ(opencode_db_path(), std::nullopt);
    EXPECT_EQ(read_opencode_reply(), std::nullopt);
  }
  OpenCodeDbFile db;
  run_sqlite(db.path, R"(
INSERT INTO session VALUES('here', '/w/app', 1);
INSERT INTO session VALUES('elsewhere', '/other', 9);
INSERT INTO message VALUES('m1', 'here', '{"role":"assistant"}', 1);
INSERT INTO message VALUES('m2', 'elsewhere', '{"role":"assistant"}', 1);
INSERT INTO part VALUES('p1', 'm1', '{"type":"text","content":"here"}', 1);
INSERT INTO part VALUES('p2', 'm2', '{"type":"text","content":"elsewhere"}', 1);
)");
  ScopedEnv set("OPENCODE_DB_PATH", db.path);
  EXPECT_EQ(opencode_db_path(), db.path);
  // No directory is passed, so the newest session overall wins: 9 for "elsewhere" against 1 for
  // "here". The default database is still in place, so this also shows the variable taking
  // precedence.
  EXPECT_EQ(read_opencode_reply(), "elsewhere");
}

}  // namespace
}  // namespace vorlith_cli_agents
