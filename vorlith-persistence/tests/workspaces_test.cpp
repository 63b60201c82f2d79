// vorlith-tests: one thread
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_db_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"

namespace {

using namespace vorlith_persistence::session_db;
using namespace persist_test;

// ------------------------------------------------------------ identity

// A real repository at `top` with `origin` as its origin URL (none when
// empty), and the folder `sub` below it.
fs::path make_repository(const fs::path& top, const std::string& origin, const std::string& sub) {
  fs::create_directories(top);
  git(top, "init -q");
  if (!origin.empty()) git(top, "remote add origin " + shell_quote(origin));
  fs::path folder = sub.empty() ? top : top / sub;
  fs::create_directories(folder);
  return folder;
}

struct OriginCase {
  const char* name;
  const char* origin;       // empty: no remote
  const char* sub;          // folder below the top
  const char* stored;       // repo_remote_url as inspected; null: no git identity
  const char* key;          // identity key; null: the folder's absolute path
};

TEST(WorkspaceIdentityTest, OriginFormsGiveTheirKeys) {
  const OriginCase cases[] = {
      {"scp", "git@host:Team/Repo.git", "a/b", "git@host:Team/Repo.git", "host/team/repo:a/b"},
      {"https", "https://host/Team/Repo.git", "a/b", "https://host/Team/Repo.git", "host/team/repo:a/b"},
      {"https .git/", "https://host/Team/Repo.git/", "", "https://host/Team/Repo.git/", "host/team/repo.git:"},
      {"ssh git", "ssh://git@host/Team/Repo.git", "x", "ssh://git@host/Team/Repo.git", "host/team/repo:x"},
      {"ssh user", "ssh://deploy@host/x", "", "ssh://deploy@host/x", "deploy@host/x:"},
      {"git scheme", "git://host/Team/Repo", "", "git://host/Team/Repo", "host/team/repo:"},
      {"short", "git@a:b", "", "git@a:b", "a/b:"},
      {"relative path not lowered", "git@host:t/r.git", "Sub/Dir", "git@host:t/r.git", "host/t/r:Sub/Dir"},
      {"credentials", "https://user:TOKEN@host/Team/Repo.git", "a/b", "https://host/Team/Repo.git",
       "host/team/repo:a/b"},
      {"token only", "https://TOKEN@host/Team/Repo.git", "", "https://host/Team/Repo.git", "host/team/repo:"},
      {"no remote", "", "a", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const fs::path folder = make_repository(tree.work() / "repo", c.origin, c.sub);
    const auto git_identity = inspect_workspace_git_identity(folder);
    if (c.stored) {
      ASSERT_TRUE(git_identity);
      EXPECT_EQ(git_identity->repo_remote_url, c.stored);
      EXPECT_EQ(git_identity->relative_path, c.sub);
    } else {
      EXPECT_FALSE(git_identity);
    }
    const std::string expected = vorlith_core::sha256_hex(c.key ? std::string(c.key) : folder.string());
    EXPECT_EQ(WorkspaceIdentity::from_directory(folder), expected);
    EXPECT_EQ(workspace_identity_key(folder, git_identity), expected);
  }
}

TEST(WorkspaceIdentityTest, CloneBySshAndHttpsShareTheId) {
  TempTree tree;
  const fs::path by_ssh = make_repository(tree.work() / "one", "git@github.example:Team/Repo.git", "src");
  const fs::path by_https = make_repository(tree.work() / "two", "https://github.example/team/repo", "src");
  EXPECT_EQ(WorkspaceIdentity::from_directory(by_ssh), WorkspaceIdentity::from_directory(by_https));
  EXPECT_NE(WorkspaceIdentity::from_directory(by_ssh), WorkspaceIdentity::from_directory(by_ssh.parent_path()));
}

// The nearest ".git" decides: a linked worktree's ".git" file hides the
// enclosing repository, so the worktree is identified by its path.
TEST(WorkspaceIdentityTest, GitFileYieldsNoIdentityEvenInsideARepository) {
  TempTree tree;
  const fs::path top = make_repository(tree.work() / "repo", "git@host:team/repo.git", "");
  write_file(top / "f", "x");
  git(top, "add f");
  git(top, "commit -q -m one");
  git(top, "worktree add -q " + shell_quote((top / "linked").string()));
  ASSERT_TRUE(fs::is_regular_file(top / "linked" / ".git"));
  const fs::path inside = top / "linked" / "deep";
  fs::create_directories(inside);

  EXPECT_FALSE(inspect_workspace_git_identity(inside));
  EXPECT_EQ(WorkspaceIdentity::from_directory(inside), vorlith_core::sha256_hex(inside.string()));
  EXPECT_EQ(WorkspaceIdentity::from_directory(top), vorlith_core::sha256_hex("host/team/repo:"));
}

struct ConfigCase {
  const char* name;
  const char* config;
  const char* url;  // null: no git identity
};

// Configuration files as a person might edit them by hand.
TEST(WorkspaceIdentityTest, ConfigurationScan) {
  const ConfigCase cases[] = {
      {"git's own form", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@h:t/r.git\n", "git@h:t/r.git"},
      {"no spaces, CRLF, blanks", "\r\n[remote \"origin\"]\r\n   url=  https://h/t/r  \r\n", "https://h/t/r"},
      {"first url wins", "[remote \"origin\"]\nurl = one\nurl = two\n", "one"},
      {"later origin section", "[remote \"up\"]\nurl = up\n[remote \"origin\"]\n\turl = mine\n", "mine"},
      {"url only under another remote", "[remote \"upstream\"]\n\turl = git@h:t/r.git\n", nullptr},
      {"section closed by the next header", "[remote \"origin\"]\n[branch \"main\"]\nurl = x\n", nullptr},
      {"upper-case key", "[remote \"origin\"]\nURL = git@h:t/r.git\n", nullptr},
      {"space before equals only", "[remote \"origin\"]\nurl =git@h:t/r.git\n", nullptr},
      {"header with extra spaces", "[remote  \"origin\"]\nurl = git@h:t/r.git\n", nullptr},
      {"empty url", "[remote \"origin\"]\nurl=\n", nullptr},
      {"not UTF-8", "[remote \"origin\"]\nurl = h/\xff\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const fs::path top = tree.work() / "repo";
    write_file(top / ".git" / "config", c.config);
    fs::create_directories(top / "a");
    auto identity = inspect_workspace_git_identity(top / "a");
    if (c.url) {
      ASSERT_TRUE(identity);
      EXPECT_EQ(identity->repo_remote_url, c.url);
      EXPECT_EQ(identity->relative_path, "a");
    } else {
      EXPECT_FALSE(identity);
      EXPECT_EQ(WorkspaceIdentity::from_directory(top / "a"), vorlith_core::sha256_hex((top / "a").string()));
    }
  }
}

TEST(WorkspaceIdentityTest, UnreadableConfigurationStopsTheSearch) {
  TempTree tree;
  const fs::path outer = make_repository(tree.work() / "outer", "git@host:team/outer.git", "");
  // A ".git" folder without a configuration, inside another repository.
  fs::create_directories(outer / "inner" / ".git");
  fs::create_directories(outer / "inner" / "x");
  EXPECT_FALSE(inspect_workspace_git_identity(outer / "inner" / "x"));
  // Without any repository on the way up the walk ends at the root.
  EXPECT_FALSE(inspect_workspace_git_identity(tree.work()));
}

struct StripCase {
  const char* url;
  const char* stripped;
};

TEST(WorkspaceIdentityTest, CredentialsAreStrippedFromHttpRemotesOnly) {
  const StripCase cases[] = {
      {"https://user:TOKEN@host/Team/Repo.git", "https://host/Team/Repo.git"},
      {"https://TOKEN@host/Team/Repo.git", "https://host/Team/Repo.git"},
      {"http://user:pw@host:8080/r", "http://host:8080/r"},
      {"https://user:p@ss@host/r", "https://host/r"},
      {"https://@host/r", "https://host/r"},
      {"https://tok@host", "https://host"},
      {"https://tok@host?q=a@b", "https://host?q=a@b"},
      {"HTTPS://tok@host/r", "HTTPS://host/r"},
      {"  https://tok@host/r \t", "  https://host/r \t"},
      {"https://host/scope/@pkg", "https://host/scope/@pkg"},
      {"https://host/r", "https://host/r"},
      {"ssh://deploy@host/x", "ssh://deploy@host/x"},
      {"git@host:team/repo", "git@host:team/repo"},
      {"git://user@host/r", "git://user@host/r"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(strip_url_credentials(c.url), c.stripped);
    // The key never sees the credentials either, whoever built the identity.
    const WorkspaceGitIdentity raw{c.url, "p"};
    const WorkspaceGitIdentity clean{c.stripped, "p"};
    EXPECT_EQ(workspace_identity_key("/w", raw), workspace_identity_key("/w", clean));
  }
  EXPECT_EQ(workspace_identity_key("/w", WorkspaceGitIdentity{"https://u:T@host/Team/Repo.git", "p"}),
            vorlith_core::sha256_hex("host/team/repo:p"));
}

TEST(WorkspaceIdentityTest, RemoteThatNormalisesToNothingFallsBackToThePath) {
  for (const char* url : {"https://", "git@", "///", "https://tok@"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(workspace_identity_key("/w/x", WorkspaceGitIdentity{url, "x"}), vorlith_core::sha256_hex("/w/x"));
  }
}

TEST(WorkspaceIdentityTest, PathKeyReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(workspace_identity_key("/w/\xff" "x", std::nullopt), vorlith_core::sha256_hex("/w/\xEF\xBF\xBDx"));
}

// --------------------------------------------------------------- store

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDb::open(tree.data_root() / "sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }
  static WorkspaceRecord workspace(std::string id, std::string name, std::string path,
                                   std::optional<std::string> remote, std::optional<std::string> relative,
                                   std::int64_t created, std::int64_t seen) {
    return WorkspaceRecord{std::move(id), std::move(name), std::move(path), std::move(remote), std::move(relative),
                           created, seen};
  }
  void add_workspace(const std::string& id) {
    auto ok = upsert_workspace(*db, workspace(id, id, "", std::nullopt, std::nullopt, 1, 1));
    ASSERT_TRUE(ok) << ok.error().display();
  }
  static SessionSpec wanted(std::string workspace, std::optional<std::string> tile, std::string agent = "chat") {
    return SessionSpec{std::move(workspace), std::move(tile), std::move(agent), "prov", "model", std::nullopt};
  }
  std::string hex_of(const DbResult<RowId>& id) {
    EXPECT_TRUE(id) << id.error().display();
    return id ? vorlith_core::hex_lower(*id) : std::string();
  }
  std::vector<std::string> workspace_row(const std::string& id) {
    return rows(*db, "SELECT name, repo_remote_url, relative_path, absolute_path, created_at, last_seen_at "
                     "FROM workspaces WHERE id = '" + id + "'");
  }

  TempTree tree;
  std::optional<SessionDb> db;
};

TEST_F(SessionStore, UpsertWorkspaceRefreshesWithoutLosingWhatItKnows) {
  struct Step {
    WorkspaceRecord record;
    const char* row;
  };
  const Step steps[] = {
      {workspace("w", "w", "", std::nullopt, std::nullopt, 10, 10), "w|NULL|NULL||10|10"},
      {workspace("w", "Project", "/p", "git@h:t/r.git", "a", 20, 20), "Project|git@h:t/r.git|a|/p|10|20"},
      // The same record again changes nothing but the time it was seen.
      {workspace("w", "Project", "/p", "git@h:t/r.git", "a", 20, 20), "Project|git@h:t/r.git|a|/p|10|20"},
      // A placeholder caller refreshes only last_seen_at.
      {workspace("w", "w", "", std::nullopt, std::nullopt, 30, 30), "Project|git@h:t/r.git|a|/p|10|30"},
      {workspace("w", "Renamed", "/q", std::nullopt, "", 40, 40), "Renamed|git@h:t/r.git||/q|10|40"},
      {workspace("w", "Renamed", "/q", "https://user:TOKEN@h/t/r", std::nullopt, 50, 50),
       "Renamed|https://h/t/r||/q|10|50"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.row);
    auto ok = upsert_workspace(*db, step.record);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(workspace_row("w"), std::vector<std::string>{step.row});
  }
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM workspaces"), std::vector<std::string>{"1"});
}

TEST_F(SessionStore, NoCredentialReachesTheDatabaseFromARealRepository) {
  const fs::path folder =
      make_repository(tree.work() / "repo", "https://me:ghp_SECRET@host.example/Team/Repo.git", "src");
  auto identity = inspect_workspace_git_identity(folder);
  ASSERT_TRUE(identity);
  const std::string id = WorkspaceIdentity::from_directory(folder);
  ASSERT_TRUE(upsert_workspace(
      *db, workspace(id, "Repo", folder.string(), identity->repo_remote_url, identity->relative_path, 1, 1)));
  EXPECT_EQ(workspace_row(id), std::vector<std::string>{"Repo|https://host.example/Team/Repo.git|src|" +
                                                        folder.string() + "|1|1"});
  EXPECT_EQ(id, vorlith_core::sha256_hex("host.example/team/repo:src"));
  db.reset();  // checkpoint: the secret must be in neither the file nor its log
  for (const char* name : {"sessions.db", "sessions.db-wal"}) {
    const fs::path file = tree.data_root() / name;
    if (fs::exists(file)) {
      EXPECT_EQ(read_file(file).find("SECRET"), std::string::npos) << name;
    }
  }
}

TEST_F(SessionStore, EnsureSessionResumesTheTilesNewestRootSession) {
  add_workspace("w");
  add_workspace("v");
  const std::string first = hex_of(ensure_session(*db, wanted("w", "tile-1"), std::nullopt, std::nullopt));
  EXPECT_EQ(hex_of(ensure_session(*db, wanted("w", "tile-1", "other-agent"), std::nullopt, std::nullopt)), first);
  const std::string other_tile = hex_of(ensure_session(*db, wanted("w", "tile-2"), std::nullopt, std::nullopt));
  const std::string no_tile = hex_of(ensure_session(*db, wanted("w", std::nullopt), std::nullopt, std::nullopt));
  const std::string other_workspace = hex_of(ensure_session(*db, wanted("v", "tile-1"), std::nullopt, std::nullopt));
  EXPECT_EQ(hex_of(ensure_session(*db, wanted("w", std::nullopt), std::nullopt, std::nullopt)), no_tile);
  EXPECT_EQ((std::set<std::string>{first, other_tile, no_tile, other_workspace}).size(), 4u);

  // The newest root wins; a forked child (not a root) and an ended status never do.
  exec(*db, "UPDATE sessions SET started_at = 1 WHERE lower(hex(id)) = '" + first + "'");
  exec(*db, "INSERT INTO sessions (id, workspace_id, tile_id, agent_type, provider, model, status, started_at, "
            "device_id) VALUES (x'000000000000000000000000000000a1', 'w', 'tile-1', 'chat', 'p', 'm', 'active', "
            "5, 'd'), (x'000000000000000000000000000000a2', 'w', 'tile-1', 'chat', 'p', 'm', 'completed', 9e12, 'd');"
            "INSERT INTO sessions (id, workspace_id, tile_id, agent_type, provider, model, status, started_at, "
            "device_id, parent_session_id, parent_seq) VALUES (x'000000000000000000000000000000a3', 'w', 'tile-1', "
            "'chat', 'p', 'm', 'active', 9e12, 'd', x'000000000000000000000000000000a1', 1);");
  EXPECT_EQ(hex_of(ensure_session(*db, wanted("w", "tile-1"), std::nullopt, std::nullopt)),
            "000000000000000000000000000000a1");
}

TEST_F(SessionStore, EnsureSessionWritesTheSpecAndTheDeviceId) {
  add_workspace("w");
  SessionSpec full{"w", "tile", "chat", "prov", "model", "high"};
  const std::string id = hex_of(ensure_session(*db, full, std::nullopt, std::nullopt));
  EXPECT_EQ(rows(*db, "SELECT workspace_id, tile_id, agent_type, provider, model, thinking_level, status, "
                      "device_id = '" + db->device_id() + "', persona_id, parent_session_id, parent_seq, ended_at, "
                      "schema_version, ensemble_run_id, started_at > 0 FROM sessions"),
            std::vector<std::string>{"w|tile|chat|prov|model|high|active|1|NULL|NULL|NULL|NULL|1|NULL|1"});
  auto record = get_session(*db, id);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->id, id);
  EXPECT_EQ(record->thinking_level, "high");
  EXPECT_EQ(record->status, "active");
}

TEST_F(SessionStore, EnsureSessionWithANewChatIdIsIdempotent) {
  add_workspace("w");
  add_workspace("v");
  const std::string chat = "0123456789ABCDEF0123456789abcdef";
  const std::string lower = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(hex_of(ensure_session(*db, wanted("w", "t"), std::nullopt, chat)), lower);
  // Provider, model and thinking level are not part of the chat's identity.
  SessionSpec other_model = wanted("w", "t");
  other_model.model = "other";
  EXPECT_EQ(hex_of(ensure_session(*db, other_model, std::nullopt, lower)), lower);
  EXPECT_EQ(rows(*db, "SELECT count(*), min(model) FROM sessions"), std::vector<std::string>{"1|model"});

  exec(*db, "INSERT INTO sessions (id, workspace_id, tile_id, agent_type, provider, model, status, started_at, "
            "device_id, parent_session_id) VALUES (x'000000000000000000000000000000b1', 'w', 't', 'chat', 'p', 'm', "
            "'active', 1, 'd', x'0123456789abcdef0123456789abcdef'), (x'000000000000000000000000000000b2', 'w', 't', "
            "'chat', 'p', 'm', 'completed', 1, 'd', NULL);");
  struct Case {
    const char* name;
    SessionSpec wanted;
    const char* id;
  };
  const Case refused[] = {
      {"agent type", wanted("w", "t", "critic"), "0123456789abcdef0123456789abcdef"},
      {"workspace", wanted("v", "t"), "0123456789abcdef0123456789abcdef"},
      {"tile", wanted("w", "u"), "0123456789abcdef0123456789abcdef"},
      {"no tile", wanted("w", std::nullopt), "0123456789abcdef0123456789abcdef"},
      {"a fork", wanted("w", "t"), "000000000000000000000000000000b1"},
      {"not active", wanted("w", "t"), "000000000000000000000000000000b2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = ensure_session(*db, c.wanted, std::nullopt, std::string(c.id));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "integrity: new chat identity already belongs to a different session");
  }
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM sessions"), std::vector<std::string>{"3"});
}

TEST_F(SessionStore, EnsureSessionResumeAndRefusals) {
  add_workspace("w");
  add_workspace("v");
  const std::string id = hex_of(ensure_session(*db, wanted("w", "t"), std::nullopt, std::nullopt));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Resuming compares neither tile nor agent type.
  EXPECT_EQ(hex_of(ensure_session(*db, wanted("w", "elsewhere", "critic"), upper, std::nullopt)), id);

  struct Case {
    const char* name;
    SessionSpec wanted;
    std::optional<std::string> resume;
    std::optional<std::string> fresh;
    std::string display;
  };
  const std::string missing = "ffffffffffffffffffffffffffffffff";
  const Case cases[] = {
      {"both ids", wanted("w", "t"), id, missing, "integrity: cannot create and resume a chat session together"},
      {"both ids, even invalid", wanted("w", "t"), "x", "y",
       "integrity: cannot create and resume a chat session together"},
      {"other workspace", wanted("v", "t"), id, std::nullopt,
       "integrity: requested chat session " + id + " is not active in workspace v"},
      {"unknown", wanted("w", "t"), missing, std::nullopt,
       "integrity: requested chat session " + missing + " is not active in workspace w"},
      {"short resume id", wanted("w", "t"), "abc", std::nullopt,
       "schema: session id must be 32 hex chars, got 3 chars"},
      {"bad new chat id", wanted("w", "t"), std::nullopt, "0123456789abcdef0123456789abcdeg",
       "schema: invalid hex char: g"},
      {"no workspace row", wanted("nowhere", "t"), std::nullopt, std::nullopt,
       "sqlite: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ensure_session(*db, c.wanted, c.resume, c.fresh);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.display);
  }
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM sessions"), std::vector<std::string>{"1"});
}

TEST_F(SessionStore, GetSessionReadsEveryColumnAndRefusesAMissingId) {
  add_workspace("w");
  exec(*db, "INSERT INTO sessions (id, workspace_id, tile_id, persona_id, agent_type, provider, model, "
            "thinking_level, parent_session_id, parent_seq, status, started_at, ended_at, device_id) VALUES "
            "(x'00112233445566778899aabbccddeeff', 'w', 'tile', x'ABCD', 'chat', 'prov', 'model', 'low', "
            "x'ffeeddccbbaa99887766554433221100', 7, 'completed', 100, 200, 'd'),"
            "(x'00000000000000000000000000000001', 'w', NULL, NULL, 'chat', 'p', 'm', NULL, NULL, NULL, 'active', "
            "5, NULL, 'd');");
  auto full = get_session(*db, "00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full, (SessionRecord{"00112233445566778899aabbccddeeff", "w", "tile", "ffeeddccbbaa99887766554433221100",
                                  7, "abcd", "chat", "prov", "model", "low", "completed", 100, 200}));
  auto bare = get_session(*db, "00000000000000000000000000000001");
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(*bare, (SessionRecord{"00000000000000000000000000000001", "w", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, "chat", "p", "m", std::nullopt, "active", 5, std::nullopt}));

  auto missing = get_session(*db, "00000000000000000000000000000002");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SessionDbError::Kind::Sqlite);
  EXPECT_EQ(missing.error().display(), "sqlite: Query returned no rows");
  auto malformed = get_session(*db, "0000");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().display(), "schema: session id must be 32 hex chars, got 4 chars");
}

TEST(ParseSessionIdHexTest, AcceptsEitherCaseAndNamesWhatItRefuses) {
  auto mixed = parse_session_id_hex("00FFaB0123456789abcdefABCDEF0a1B");
  ASSERT_TRUE(mixed) << mixed.error().display();
  EXPECT_EQ(vorlith_core::hex_lower(*mixed), "00ffab0123456789abcdefabcdef0a1b");

  struct Case {
    std::string text;
    const char* display;
  };
  const Case refused[] = {
      {std::string(31, 'a'), "schema: session id must be 32 hex chars, got 31 chars"},
      {std::string(33, 'a'), "schema: session id must be 32 hex chars, got 33 chars"},
      {"", "schema: session id must be 32 hex chars, got 0 chars"},
      // Length counts bytes: 31 characters, one of them two bytes, pass it; the
      // refused byte is named as the character with its code (0xC3: U+00C3).
      {std::string(30, 'a') + "\xc3\xa9", "schema: invalid hex char: \xc3\x83"},
      {"g" + std::string(31, 'a'), "schema: invalid hex char: g"},
      {std::string(20, 'a') + "xg" + std::string(10, 'a'), "schema: invalid hex char: x"},
      {std::string(31, 'a') + " ", "schema: invalid hex char:  "},
      {std::string(31, 'a') + "\xff", "schema: invalid hex char: \xc3\xbf"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto result = parse_session_id_hex(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SessionDbError::Kind::Schema);
    EXPECT_EQ(result.error().display(), c.display);
  }
}

}  // namespace
