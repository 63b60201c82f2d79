// A leased launch's worktree on a real SQLite file and real repositories
// and folders in temp dirs: the first launch's source preflight and binding,
// the re-verified identity of later launches, the lease, repeats, and the
// worktree of a Flow stage built from its reserved inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../vorlith-git/tests/supervised_test_support.hpp"
#include "../../vorlith-supervisor/tests/support.hpp"
#include "platform/path.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_git/worktree_snapshot.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervised_runs/flow_materialization/flow_worktree.hpp"
#include "vorlith_supervised_runs/launch_worktree.hpp"
#include "vorlith_supervisor/dispatch/launch_materialization.hpp"
#include "vorlith_supervisor/dispatch/launch_worktree.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"
#include "vorlith_supervisor/launch/flow_reservation.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_supervised_runs;
using vorlith_persistence::session_db::SessionDb;
using supervised_test::git_out;
using supervised_test::trimmed;

// Milliseconds since the epoch on the system clock, the scale in which the tests write
// lease_until.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string canonical(const std::string& path) { return *vorlith_platform::canonical_path(path); }

// One supervised run "r" whose fork "f0" starts in `source` (as given), its
// launch "job-d0" leased by "o"; a Flow run when `flow` (the peer-review
// preset, its first stage f0 reserved without inputs).
class LaunchFixture : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this helper but not the test that called it, so the first failure
  // reported is the one to read.
  void make_run(const std::string& source, bool flow = false) {
    auto opened = SessionDb::open(dir_ / "data/sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    exec(vorlith_testkit::kSupervisedParentSeed);
    auto created = vorlith_supervisor::create_supervised_run(*db_, flow ? flow_request(source) : plain_request(source));
    ASSERT_TRUE(created) << created.error().display();
    // The lease is written straight into the job row instead of being claimed. It runs an hour
    // (3'600'000 ms) ahead, so it lapses in a test just when that test rewrites it.
    exec("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=" +
         std::to_string(now_ms() + 3'600'000) + " WHERE id='job-d0'");
    if (flow) {
      // The connection stays locked for the reservation and is released at the end of the block,
      // before later helpers lock it for themselves.
      auto locked = db_->lock_connection();
      auto reserved = vorlith_supervisor::reserve_flow_inputs(locked.db(), "job-d0", now_ms());
      ASSERT_TRUE(reserved) << reserved.error().display();
    }
  }

  static vorlith_supervisor::SupervisedRunRequest plain_request(const std::string& source) {
    return vorlith_testkit::one_fork_run(source);
  }

  static vorlith_supervisor::SupervisedRunRequest flow_request(const std::string& source) {
    return vorlith_testkit::flow_run(
        supervisor_test::preset_contract(vorlith_supervisor::flow_contract::peer_review_preset_document()), source);
  }

  // Folds both outcomes into one string: the payload as it came, or "error: " and the message. A
  // test can then compare the whole answer at once. The cancel flag is new on each call, so a
  // cancelled launch does not affect the next one.
  std::string materialize(bool cancelled = false, std::string_view owner = "o", std::string_view job = "job-d0") {
    auto flag = std::make_shared<std::atomic<bool>>(cancelled);
    auto done = materialize_launch_worktree(*db_, job, owner, profile_, flag);
    return done ? *done : "error: " + done.error();
  }

  // A committed repository at `repo_` (sub/file.txt), the run made on it.
  void committed_source(bool flow = false, const std::string& below = "") {
    vorlith_testkit::init_git_repo(repo_);
    vorlith_testkit::write_file(repo_ + "/sub/file.txt", "kept\n");
    vorlith_testkit::commit_all(repo_, "base");
    // Read before the run is made, so tests can compare against the commit the source had at that
    // time. `below` moves the run's source into a subfolder: with "/sub" the launch starts in the
    // repository's sub directory, not at its root.
    base_ = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
    make_run(canonical(repo_) + below, flow);
  }

  void exec(const std::string& sql) {
    auto locked = db_->lock_connection();
    auto ok = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(ok) << ok.error().display();
  }

  std::vector<std::string> rows(const std::string& sql) {
    auto locked = db_->lock_connection();
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
  }

  // Worked out on each call because a launch creates the worktree root; call it once a launch has
  // got that far. The tail is run, fork and attempt, the same three parts the branch name ends in.
  std::string attempt_dir() { return canonical((profile_ / "supervised-worktrees").string()) + "/r/f0/attempt-1"; }

  // Parsing throws on an "error: ..." answer, so tests assert that the payload is not an error
  // before they come here.
  static std::string cwd_of(const std::string& payload) { return nlohmann::json::parse(payload).at("cwd"); }

  // Declared first because profile_ and repo_ are initialised from it. Members are destroyed in
  // reverse order, so db_ closes its file before the folder goes.
  vorlith_testkit::TempDir dir_{"vorlith-launch-worktree"};
  fs::path profile_ = dir_ / "profile";
  // The parent is made canonical and "/source" appended, because the folder itself does not exist
  // yet when the fixture is built.
  std::string repo_ = canonical(dir_.path().string()) + "/source";
  std::string base_;
  // Optional because make_run opens it, and because the crash tests close it with reset() before
  // the crashing runs open connections of their own.
  std::optional<SessionDb> db_;
};

// A "git" first in PATH that logs its arguments, one run a line, before it
// runs the real one.
class SpyGit {
 public:
  // `before_exec` is shell run before the real git starts.
  explicit SpyGit(const fs::path& dir, const std::string& before_exec = "") : log_(dir / "git.log") {
    // The script prints each argument followed by a space and then a line break, so "git status
    // --porcelain" is logged as "status --porcelain ". `before_exec` runs after the logging, so a
    // run that is held or stopped there is in the log already. The final exec replaces the shell,
    // so output and exit status are those of the real git.
    fs::create_directories(dir / "bin");
    const fs::path script = dir / "bin" / "git";
    vorlith_testkit::write_file(script.string(), "#!/bin/sh\nprintf '%s ' \"$@\" >> '" + log_.string() +
                                                     "'\necho >> '" + log_.string() + "'\n" + before_exec +
                                                     "\nexec " + real_git() + " \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    // Set last, once the script exists and can be executed. The new PATH holds for as long as the
    // SpyGit lives, so tests create it after the set-up whose git runs should not be counted.
    path_.emplace("PATH", (dir / "bin").string() + ":" + std::string(::getenv("PATH")));
  }

  // The log file comes into being with the first git run. Without one the stream fails to open and
  // the list is empty, which is how the tests show that git was not started.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::string real_git() {
    // An absolute path keeps the script from finding itself, since its own folder comes first in
    // PATH when it runs.
    for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"})
      if (fs::exists(candidate)) return candidate;
    return "git";
  }

  fs::path log_;
  std::optional<vorlith_testkit::ScopedEnv> path_;
};

// ------------------------------------------------------------- preflight

TEST_F(LaunchFixture, CancelledBeforeStartTouchesNeitherStoreNorGit) {
  fs::create_directories(repo_);
  make_run(repo_);
  // The lease now belongs to someone else, so a launch that read it would answer with a lease
  // error. Getting the cancellation text instead shows that the flag is looked at first.
  exec("UPDATE supervisor_jobs SET lease_owner='someone else' WHERE id='job-d0'");
  SpyGit spy(dir_ / "spy");
  EXPECT_EQ(materialize(true), "error: worktree materialization cancelled");
  EXPECT_TRUE(fs::is_empty(repo_));
  EXPECT_TRUE(spy.runs().empty());
}

// Every path below `dir` with its size: what a refused preflight must leave.
std::string tree_listing(const std::string& dir) {
  // A source that is a regular file cannot be iterated, so its size alone stands for it.
  if (!fs::is_directory(dir)) return std::to_string(fs::file_size(dir));
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    entries.push_back(entry.path().string() + " " +
                      (entry.is_regular_file() ? std::to_string(entry.file_size()) : std::string("dir")));
  // Directory iteration has no fixed order; without the sort two listings of an unchanged tree
  // could differ.
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& e : entries) text += e + "\n";
  return text;
}

struct PreflightCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. Each one
  // gets a path that does not exist yet and decides itself whether to make a folder, a repository
  // or a file there.
  void (*prepare)(const std::string& dir);
  // "" for a bootstrapped folder; "<dir>" stands for the canonical folder.
  const char* expected;
};

TEST_F(LaunchFixture, SourcePreflightBootstrapsOnlyEmptyFoldersAndRefusesTheRest) {
  const PreflightCase cases[] = {
      {"empty", [](const std::string& d) { fs::create_directories(d); }, ""},
      {"fresh init", [](const std::string& d) { vorlith_testkit::init_git_repo(d); }, ""},
      {"staged file",
       [](const std::string& d) {
         // The index has to be examined apart from the folder. A test for an empty folder alone
         // would take this case for a fresh init, and the bootstrap commit would then be made over
         // the user's staged entry.
         vorlith_testkit::init_git_repo(d);
         vorlith_testkit::write_file(d + "/a.txt", "a\n");
         vorlith_testkit::git_in(d, {"add", "a.txt"});
         // Staged only: the folder itself holds nothing but ".git".
         fs::remove(d + "/a.txt");
       },
       "source repository preflight failed: <dir> has staged changes but no commits; commit or unstage them first"},
      {"untracked file",
       [](const std::string& d) {
         vorlith_testkit::init_git_repo(d);
         vorlith_testkit::write_file(d + "/a.txt", "a\n");
       },
       "source repository preflight failed: <dir> is a Git repository without commits and is not empty; create an "
       "initial commit there or start from an empty folder"},
      {"readme", [](const std::string& d) { vorlith_testkit::write_file(d + "/README", "hi\n"); },
       "source repository preflight failed: <dir> is not a Git repository and is not empty; initialize a repository "
       "there or start from an empty folder"},
      {"git file", [](const std::string& d) { vorlith_testkit::write_file(d + "/.git", "gitdir: /nowhere\n"); },
       "source repository preflight failed: <dir> has a .git entry that Git cannot use; repair or remove it before "
       "starting"},
      {"garbage HEAD",
       [](const std::string& d) {
         // Git does not accept a .git folder whose HEAD is neither a ref nor an object id, so this
         // gets the same answer as the .git file that points nowhere. Neither may be mistaken for
         // a folder without a repository.
         vorlith_testkit::init_git_repo(d);
         vorlith_testkit::write_file(d + "/.git/HEAD", "garbage\n");
       },
       "source repository preflight failed: <dir> has a .git entry that Git cannot use; repair or remove it before "
       "starting"},
      {"regular file", [](const std::string& d) { vorlith_testkit::write_file(d, "not a folder\n"); },
       "source repository preflight failed: source cwd is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlith_testkit::TempDir dir{"vorlith-preflight"};
    const std::string source = canonical(dir.path().string()) + "/src";
    c.prepare(source);
    // Taken after the case is prepared and compared only for refusals, since a bootstrap is meant
    // to change the folder.
    const std::string before = tree_listing(source);
    auto supervision = supervised_test::supervision_for(std::chrono::minutes(2));
    auto identity = preflight_source_repository(source, supervision);
    if (std::string(c.expected).empty()) {
      ASSERT_TRUE(identity) << identity.error();
      EXPECT_EQ(identity->head_oid, trimmed(git_out(source, {"rev-parse", "HEAD"})));
      // git log prints one subject a line, so equality with a single subject also shows that the
      // bootstrap made exactly one commit.
      EXPECT_EQ(trimmed(git_out(source, {"log", "--format=%s"})), "Initialize empty project");
      EXPECT_EQ(identity->source_cwd, source);
      continue;
    }
    ASSERT_FALSE(identity);
    std::string expected = c.expected;
    // The 5 is the length of "<dir>". The message for a regular file names no folder, so there the
    // search finds nothing and the text stays as written.
    if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, source);
    EXPECT_EQ(identity.error(), expected);
    EXPECT_EQ(tree_listing(source), before);
  }
}

// A source with a commit is read in one git run where git answers plainly;
// each case must come out as the step-by-step reads give it, including
// those the one run cannot answer (a file named HEAD makes the bare
// revision ambiguous; a line break splits a path).
TEST_F(LaunchFixture, ACommittedSourceResolvesAsTheStepByStepReadsDo) {
  struct Case {
    const char* name;
    // Makes the source under `root` and returns its directory.
    std::string (*prepare)(const std::string& root);
  } cases[] = {
      {"repository root",
       [](const std::string& root) {
         vorlith_testkit::init_git_repo(root + "/r");
         vorlith_testkit::write_file(root + "/r/a.txt", "a\n");
         vorlith_testkit::commit_all(root + "/r");
         return root + "/r";
       }},
      {"subdirectory",
       [](const std::string& root) {
         vorlith_testkit::init_git_repo(root + "/r");
         vorlith_testkit::write_file(root + "/r/sub/deep/a.txt", "a\n");
         vorlith_testkit::commit_all(root + "/r");
         return root + "/r/sub/deep";
       }},
      {"linked worktree",
       [](const std::string& root) {
         // In a linked worktree .git is a file, and the common git directory belongs to the main
         // repository at /r. The identity must name that shared directory, as the reference read
         // does.
         vorlith_testkit::init_git_repo(root + "/r");
         vorlith_testkit::write_file(root + "/r/a.txt", "a\n");
         vorlith_testkit::commit_all(root + "/r");
         vorlith_testkit::git_in(root + "/r", {"worktree", "add", "-q", "-b", "side", root + "/linked"});
         return root + "/linked";
       }},
      {"detached HEAD, a space in the path",
       [](const std::string& root) {
         vorlith_testkit::init_git_repo(root + "/a b");
         vorlith_testkit::write_file(root + "/a b/a.txt", "a\n");
         vorlith_testkit::commit_all(root + "/a b");
         vorlith_testkit::git_in(root + "/a b", {"checkout", "-q", "--detach"});
         return root + "/a b";
       }},
      {"a file named HEAD",
       [](const std::string& root) {
         vorlith_testkit::init_git_repo(root + "/r");
         vorlith_testkit::write_file(root + "/r/HEAD", "a\n");
         vorlith_testkit::commit_all(root + "/r");
         return root + "/r";
       }},
      {"a line break in the path",
       [](const std::string& root) {
         vorlith_testkit::init_git_repo(root + "/r\nx");
         vorlith_testkit::write_file(root + "/r\nx/a.txt", "a\n");
         vorlith_testkit::commit_all(root + "/r\nx");
         return root + "/r\nx";
       }},
      {"a folder name ending in white space",
       [](const std::string& root) {
         // Both the root and the subfolder end in white space that belongs to their names.
         // Trimming git's answer by more than its line break would yield paths that do not exist.
         vorlith_testkit::init_git_repo(root + "/r \t");
         vorlith_testkit::write_file(root + "/r \t/sub /a.txt", "a\n");
         vorlith_testkit::commit_all(root + "/r \t");
         return root + "/r \t/sub ";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorlith_testkit::TempDir dir{"vorlith-preflight"};
    const std::string source = c.prepare(canonical(dir.path().string()));
    auto supervision = supervised_test::supervision_for(std::chrono::minutes(2));
    // The reference answer comes from vorlith_git's own resolver. The whole identity must equal
    // it, and the source path and head commit are checked again below without it, so an error
    // shared by both readers would still show in those two.
    auto expected = vorlith_git::resolve_source_identity(source, &supervision);
    ASSERT_TRUE(expected) << expected.error();
    auto identity = preflight_source_repository(source, supervision);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(*identity, *expected);
    EXPECT_EQ(identity->source_cwd, source);
    EXPECT_EQ(identity->head_oid, trimmed(git_out(source, {"rev-parse", "--verify", "HEAD"})));
  }
}

TEST_F(LaunchFixture, AnInvalidUtf8FolderNameIsShownWithReplacementCharacters) {
  // The byte 0xFF cannot occur in valid UTF-8, yet it can stand in a file name. The folder must
  // still be found under its real bytes; the replacement concerns the message alone.
  const std::string source = canonical(dir_.path().string()) + "/bad\xff";
  vorlith_testkit::write_file(source + "/README", "hi\n");
  auto supervision = supervised_test::supervision_for(std::chrono::minutes(2));
  auto identity = preflight_source_repository(source, supervision);
  ASSERT_FALSE(identity);
  // EF BF BD is U+FFFD in UTF-8: one bad byte in the name becomes these three in the text.
  const std::string shown = canonical(dir_.path().string()) + "/bad\xEF\xBF\xBD";
  EXPECT_EQ(identity.error(), "source repository preflight failed: " + shown +
                                  " is not a Git repository and is not empty; initialize a repository there or "
                                  "start from an empty folder");
}

TEST_F(LaunchFixture, AnEmptyFolderBecomesTheBoundBaselineOfTheWorktree) {
  fs::create_directories(repo_);
  make_run(repo_);
  const std::string payload = materialize();
  ASSERT_FALSE(payload.starts_with("error")) << payload;
  // Read after the launch, because the source had no commit before it. The same id must then
  // appear in three places: the source's HEAD, the fork's base_oid and the HEAD of the new
  // worktree.
  const std::string head = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(trimmed(git_out(repo_, {"log", "--format=%s"})), "Initialize empty project");
  EXPECT_EQ(rows("SELECT base_oid FROM ensemble_forks WHERE id='f0'"), std::vector<std::string>{head});
  EXPECT_EQ(cwd_of(payload), attempt_dir());
  EXPECT_EQ(trimmed(git_out(attempt_dir(), {"rev-parse", "HEAD"})), head);
}

TEST_F(LaunchFixture, ARefusedSourceIsNotBoundAndStaysAsItWas) {
  vorlith_testkit::write_file(repo_ + "/README", "hi\n");
  make_run(repo_);
  EXPECT_EQ(materialize(), "error: source repository preflight failed: " + repo_ +
                               " is not a Git repository and is not empty; initialize a repository there or start "
                               "from an empty folder");
  EXPECT_FALSE(fs::exists(repo_ + "/.git"));
  // COALESCE turns a NULL into "-", so "--" means that neither half of the identity was stored. A
  // binding written before the refusal, or half of one, would give another string.
  EXPECT_EQ(rows("SELECT COALESCE(base_oid,'-')||COALESCE(git_common_dir,'-') FROM ensemble_forks WHERE id='f0'"),
            std::vector<std::string>{"--"});
  EXPECT_FALSE(fs::exists(profile_ / "supervised-worktrees" / "r"));
}

// ------------------------------------------------------ persisted identity

TEST_F(LaunchFixture, APersistedIdentityIsVerifiedAgainstTheSource) {
  // The first launch binds the identity. The cases then overwrite the stored columns, and the next
  // launch has to notice, although a finished worktree for the attempt is already there.
  committed_source();
  const std::string first = materialize();
  ASSERT_FALSE(first.starts_with("error")) << first;
  const std::string common = rows("SELECT git_common_dir FROM ensemble_forks WHERE id='f0'").at(0);
  // The id of a file's content: well formed and present in the repository, so it passes the format
  // check and is refused for its type alone.
  const std::string blob = trimmed(git_out(repo_, {"rev-parse", "HEAD:sub/file.txt"}));
  std::string upper = base_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string base;
    std::optional<std::string> common;
    std::string expected;
  } cases[] = {
      {base_, std::nullopt, "error: incomplete persisted git identity"},
      {base_.substr(0, 39), common, "error: invalid frozen snapshot object id"},
      {blob, common, "error: persisted source baseline is not a commit"},
      {base_, "/elsewhere/.git", "error: persisted git identity does not match source repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Both columns are written for every case, so nothing from the case before remains.
    exec("UPDATE ensemble_forks SET base_oid='" + c.base + "',git_common_dir=" +
         (c.common ? "'" + *c.common + "'" : std::string("NULL")) + " WHERE id='f0'");
    EXPECT_EQ(materialize(), c.expected);
  }
  // Upper-case hexadecimal passes the format check.
  exec("UPDATE ensemble_forks SET base_oid='" + upper + "',git_common_dir='" + common + "' WHERE id='f0'");
  // Shows no more than that the format check was passed; how the launch ends after that is left
  // open.
  EXPECT_NE(materialize(), "error: invalid frozen snapshot object id");
}

TEST_F(LaunchFixture, ASourceMovedToAnotherRepositoryIsRefused) {
  // The source is the sub folder, so its path can stay the same while the repository around it
  // changes. Removing the outer .git and starting a repository inside sub moves the common git
  // directory from source/.git to source/sub/.git, and that is what gives the change away.
  committed_source(false, "/sub");
  ASSERT_FALSE(materialize().starts_with("error"));
  fs::remove_all(repo_ + "/.git");
  vorlith_testkit::init_git_repo(repo_ + "/sub");
  vorlith_testkit::commit_all(repo_ + "/sub", "other");
  EXPECT_EQ(materialize(), "error: persisted git identity does not match source repository");
}

// ------------------------------------------------------------- the lease

std::optional<SessionDb>* g_seam_db = nullptr;

TEST_F(LaunchFixture, ALeaseOfAnotherOwnerOrOneLapsedBetweenTheReadsMakesNoWorktree) {
  committed_source();
  EXPECT_TRUE(materialize(false, "intruder").starts_with("error: invalid launch lease: ")) << materialize(false, "x");

  // The hook is a plain function without captures, so it reaches the fixture's database through
  // this global pointer.
  g_seam_db = &db_;
  // The hook runs after the launch has read the lease once. Setting lease_until to 1 puts the end
  // far in the past, so the first read succeeds and the later one, which asks for a live lease
  // again, finds no row. Trusting the first read alone would let the launch go on to make a
  // worktree.
  set_launch_identity_seam_for_tests([](std::string_view) {
    auto locked = (*g_seam_db)->lock_connection();
    (void)vorlith_persistence::session_db::execute_batch(locked.db(),
                                                         "UPDATE supervisor_jobs SET lease_until=1 WHERE id='job-d0'");
  });
  const std::string lapsed = materialize();
  // The hook is global and would fire in later launches and tests too, so it is cleared right
  // after the call and before the checks.
  set_launch_identity_seam_for_tests(nullptr);
  EXPECT_EQ(lapsed, "error: " + vorlith_persistence::session_db::no_row_error().display());
  EXPECT_FALSE(fs::exists(profile_ / "supervised-worktrees" / "r"));
}

std::atomic<bool>* g_seam_cancel = nullptr;

// A cancellation that arrives while the source identity is checked stops
// the launch before its worktree is made.
TEST_F(LaunchFixture, ACancellationDuringTheIdentityWorkMakesNoWorktree) {
  committed_source();
  // The launch is called directly here because materialize() keeps its flag to itself. The raw
  // pointer stays valid for the hook since the shared flag lives until the test ends.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  g_seam_cancel = flag.get();
  set_launch_identity_seam_for_tests([](std::string_view) { g_seam_cancel->store(true); });
  auto done = materialize_launch_worktree(*db_, "job-d0", "o", profile_, flag);
  set_launch_identity_seam_for_tests(nullptr);
  EXPECT_EQ(done ? *done : done.error(), "worktree materialization cancelled");
  EXPECT_FALSE(fs::exists(profile_ / "supervised-worktrees" / "r"));
}

// ------------------------------------------------------------- repeats

TEST_F(LaunchFixture, RepeatsAnswerTheSamePayloadWithOneWorktree) {
  committed_source(false, "/sub");
  const std::string first = materialize();
  ASSERT_FALSE(first.starts_with("error")) << first;
  EXPECT_EQ(cwd_of(first), attempt_dir() + "/sub");
  // The parsed documents are compared, so the order of keys or the spacing may differ between
  // answers but no value may.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(nlohmann::json::parse(materialize()), nlohmann::json::parse(first));
  const std::string listing = git_out(repo_, {"worktree", "list", "--porcelain"});
  std::size_t count = 0;
  // The porcelain listing starts each entry with "worktree " and a path. The trailing space
  // matters: "supervised-worktrees" inside a path does not match. Two entries are the main
  // checkout and the one attempt; a third would mean that a repeat had added another worktree.
  for (std::size_t at = 0; (at = listing.find("worktree ", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u);
  // The reflog prints one id for each move of the branch. A single line equal to the base shows
  // that the branch was created once and that no repeat reset it.
  EXPECT_EQ(trimmed(git_out(repo_, {"reflog", "show", "--format=%H", "vorlith/ensemble/r/f0/attempt-1"})), base_);
}

TEST_F(LaunchFixture, CrashesAtEachDurableStepEndInOneBootstrapCommitAndOneWorktree) {
  fs::create_directories(repo_);
  make_run(repo_);
  const std::string path = dir_ / "data/sessions.db";
  // Closed first, so that each crashing run works with a connection of its own, as a restarted
  // process would.
  db_.reset();
  // The points follow the order of the work, and nothing is cleaned up in between: each run starts
  // from what the one before left behind and has to get further. The second run, for example,
  // finds a repository that was initialised but has no commit yet, and must still reach the
  // reservation.
  for (const char* point : {"git.bootstrap.after_init", "git.deterministic_worktree.after_reservation",
                            "git.deterministic_worktree.after_add"}) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(supervised_test::crashes_at(point, [&] {
      auto opened = SessionDb::open(path);
      if (!opened) return;
      auto flag = std::make_shared<std::atomic<bool>>(false);
      (void)materialize_launch_worktree(*opened, "job-d0", "o", profile_, flag);
    }));
  }
  auto reopened = SessionDb::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  db_.emplace(std::move(*reopened));
  const std::string payload = materialize();
  ASSERT_FALSE(payload.starts_with("error")) << payload;
  EXPECT_EQ(cwd_of(payload), attempt_dir());
  // The bootstrap was cut short and taken up again, yet one commit is all there may be; a second
  // would leave the bound base and HEAD apart.
  EXPECT_EQ(trimmed(git_out(repo_, {"rev-list", "--count", "HEAD"})), "1");
  const std::string head = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(rows("SELECT base_oid FROM ensemble_forks WHERE id='f0'"), std::vector<std::string>{head});
  EXPECT_EQ(trimmed(git_out(repo_, {"reflog", "show", "--format=%H", "vorlith/ensemble/r/f0/attempt-1"})), head);
  const std::string listing = git_out(repo_, {"worktree", "list", "--porcelain"});
  std::size_t count = 0;
  for (std::size_t at = 0; (at = listing.find("worktree ", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u);
}

// ------------------------------------------------------------------ Flow

class FlowLaunch : public LaunchFixture {
 protected:
  std::vector<std::string> events() {
    return rows("SELECT payload_json FROM supervisor_events WHERE kind='flow_inputs_materialized'");
  }
  // The author stage f0 materialised, changed, frozen and validated; the
  // reviewer stage f1's launch leased and its input reserved. The
  // snapshot's tree.
  std::string validated_upstream() {
    using namespace vorlith_supervisor;
    committed_source(true);
    // ASSERT macros need a function that returns nothing, so this helper records the failure
    // itself and returns an empty string. Callers check for that before they go on.
    if (materialize().starts_with("error")) {
      ADD_FAILURE() << "the upstream stage was not materialised";
      return {};
    }
    // The upstream author's work, frozen as a validated snapshot.
    vorlith_testkit::write_file(attempt_dir() + "/sub/file.txt", "changed\n");
    vorlith_testkit::write_file(attempt_dir() + "/sub/new.txt", "new\n");
    const std::string common = rows("SELECT git_common_dir FROM ensemble_forks WHERE id='f0'").at(0);
    const std::string recipe = rows("SELECT validator_recipe FROM ensemble_forks WHERE id='f0'").at(0);
    // Captures the worktree as it stands, edits uncommitted, against the base commit. The callback
    // answers false so that nothing cancels the capture, and the time limit is two minutes.
    auto captured = vorlith_git::capture_validation_snapshot(attempt_dir(), common, "r", "f0", 1, recipe, base_,
                                                             [] { return false; }, std::chrono::minutes(2));
    if (!captured) {
      ADD_FAILURE() << captured.error();
      return {};
    }
    // The digest of the patch ties the records together: it goes into the artifact path, the fork
    // row and the snapshot row, and all three must come from the same bytes.
    const std::string sha = vorlith_core::sha256_hex(captured->patch);
    const std::vector<std::string> files = {"sub/file.txt", "sub/new.txt"};
    const StoredGitValidationEvidence e{std::string(kSnapshotDiffCheckCommand), true, 0, "", files};
    const std::string evidence = *json_value_to_text(StoredGitValidationEvidence::to_value(e));
    const std::string changed = *changed_files_to_json(files);
    const std::string path = validation_artifact_path("r", "f0", 1, sha);
    const auto job = validate_job("d0");
    {
      auto locked = db_->lock_connection();
      // Prepares, binds and steps one statement. These are writes that return no rows, so a single
      // step carries each out.
      auto run = [&](std::string_view sql, const auto&... values) {
        vorlith_persistence::session_db::Statement statement;
        auto ok = vorlith_persistence::session_db::prepare_bound(statement, locked.db(), sql, values...);
        ASSERT_TRUE(ok) << ok.error().display();
        auto stepped = statement.step();
        ASSERT_TRUE(stepped) << stepped.error().display();
      };
      // Three rows describe the same validation: the fork marked done, the completed validation
      // job, and the snapshot under that job's id. Evidence, path, digest and changed files are
      // the same values throughout. A reservation rests on them agreeing, so a change to one has
      // to be made in the others too.
      run("UPDATE ensemble_forks SET status='done',validation_outcome='git_only',git_validation_evidence_json=?1,"
          "artifact_path=?2,artifact_sha256=?3,changed_files_json=?4 WHERE id='f0'",
          evidence, path, sha, changed);
      run("INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
          "available_at,created_at,updated_at) VALUES(?1,'r','f0','validate_branch',?2,?3,'complete',1,1,1,1)",
          job.id, job.key, validation_job_payload("r", "f0", 1, "d0"));
      run("INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
          "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
          "artifact_published_at,captured_at) VALUES(?1,'r','f0',1,'d0',?2,1,?3,CAST(?4 AS BLOB),?5,?6,?7,20,10)",
          job.id, captured->snapshot_oid, evidence, captured->patch, path, sha, changed);
    }
    // Has to come after the block above, which held the connection lock that exec() takes for
    // itself.
    exec("UPDATE supervisor_jobs SET status='leased',lease_owner='o',lease_until=" +
         std::to_string(now_ms() + 3'600'000) + " WHERE id='job-d1'");
    {
      auto locked = db_->lock_connection();
      auto reserved = reserve_flow_inputs(locked.db(), "job-d1", now_ms());
      if (!reserved) {
        ADD_FAILURE() << reserved.error().display();
        return {};
      }
    }
    // The id of a tree, not of a commit: tests compare it with HEAD^{tree} of the downstream
    // worktree.
    return captured->snapshot_oid;
  }

  // The reviewer's reserved set as the store holds it, its identity bound
  // as a first launch would have bound it.
  std::optional<vorlith_supervisor::StoredFlowInputManifest> reviewer_inputs(vorlith_git::SourceRepository& source) {
    auto identity = vorlith_git::resolve_source_identity(repo_);
    if (!identity) return std::nullopt;
    source = *identity;
    // The identity is bound before the plan is loaded, as in a launch. Doing these steps here
    // hands the test the reserved set itself, which it can alter before it goes to the flow
    // materialisation.
    if (!vorlith_supervisor::bind_launch_source_identity(*db_, "job-d1", "o", source.source_cwd, source.head_oid,
                                                         source.git_common_dir))
      return std::nullopt;
    auto plan = vorlith_supervisor::load_launch_plan(*db_, "job-d1", "o");
    if (!plan || !plan->flow) return std::nullopt;
    return plan->flow;
  }

  std::string reviewer_materialize(const vorlith_git::SourceRepository& source,
                                   const vorlith_supervisor::StoredFlowInputManifest& reserved) {
    // Goes past the outer launch, which would load the reserved set from the store, so the changes
    // a test made to `reserved` take effect.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto done = flow_materialization::materialize_flow_worktree(*db_, "job-d1", "o", profile_, source, reserved, flag);
    return done ? *done : "error: " + done.error();
  }

  std::string manifest_sha() {
    return rows("SELECT manifest_sha256 FROM supervisor_flow_inputs WHERE dispatch_id='d0'").at(0);
  }
};

TEST_F(FlowLaunch, AStageWithoutInputsStartsFromTheBaselineAndIsRecordedOnce) {
  committed_source(true);
  const std::string first = materialize();
  ASSERT_FALSE(first.starts_with("error")) << first;
  EXPECT_EQ(cwd_of(first), attempt_dir());
  EXPECT_EQ(trimmed(git_out(attempt_dir(), {"rev-parse", "HEAD"})), base_);
  // On a detached HEAD this would print "HEAD", so the worktree is shown to be on its own branch
  // and not merely at the right commit.
  EXPECT_EQ(trimmed(git_out(attempt_dir(), {"rev-parse", "--abbrev-ref", "HEAD"})), "vorlith/ensemble/r/f0/attempt-1");
  EXPECT_TRUE(fs::exists(attempt_dir() + "/sub/file.txt"));
  EXPECT_EQ(trimmed(git_out(attempt_dir(), {"status", "--porcelain"})), "");
  // The event ties the launch, the reserved set and the commit together; the same commit must be
  // in the inputs row below.
  const nlohmann::json expected = {{"commit_oid", base_}, {"dispatch_id", "d0"}, {"manifest_sha256", manifest_sha()}};
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events()[0]), expected);
  EXPECT_EQ(rows("SELECT materialized_commit_oid FROM supervisor_flow_inputs WHERE dispatch_id='d0'"),
            std::vector<std::string>{base_});
  EXPECT_EQ(trimmed(git_out(repo_, {"rev-parse", "refs/vorlith/flow-runs/r/base"})), base_);

  // A repeat finds the recorded worktree and answers from it, without writing a second event.
  EXPECT_EQ(nlohmann::json::parse(materialize()), nlohmann::json::parse(first));
  EXPECT_EQ(events().size(), 1u);

  // Once the record exists, a missing worktree is refused and not rebuilt, for a fresh checkout
  // would silently lack whatever the agent had done there. Before the record it may be added
  // again, as a later test shows.
  fs::remove_all(attempt_dir());
  EXPECT_EQ(materialize(), "error: confirmed Flow worktree is missing");
}

TEST_F(FlowLaunch, ADownstreamStageStartsFromItsValidatedCodeInputWithAnchorsAndHandoff) {
  const std::string snapshot = validated_upstream();
  ASSERT_FALSE(snapshot.empty());
  const std::string payload = materialize(false, "o", "job-d1");
  ASSERT_FALSE(payload.starts_with("error")) << payload;
  const std::string downstream = canonical((profile_ / "supervised-worktrees").string()) + "/r/f1/attempt-1";
  EXPECT_EQ(cwd_of(payload), downstream);
  const std::string head = trimmed(git_out(downstream, {"rev-parse", "HEAD"}));
  // HEAD is a new commit whose tree is exactly the validated snapshot and whose parent is the
  // base. The reviewer therefore sees the upstream work as one change on the baseline, even though
  // the author stage did not commit it.
  EXPECT_EQ(trimmed(git_out(downstream, {"rev-parse", "HEAD^{tree}"})), snapshot);
  EXPECT_EQ(trimmed(git_out(downstream, {"rev-parse", "HEAD^"})), base_);
  EXPECT_EQ(trimmed(git_out(downstream, {"show", "HEAD:sub/file.txt"})), "changed");
  EXPECT_TRUE(fs::exists(downstream + "/sub/new.txt"));
  // With --ignored the listing would also show leftovers that an ignore rule hides, so empty means
  // that nothing but the commit's files is there.
  EXPECT_EQ(trimmed(git_out(downstream, {"status", "--porcelain", "--ignored"})), "");
  // The ref keeps the input commit reachable apart from the branch, so git's garbage collection
  // cannot drop it if the branch moves or goes.
  EXPECT_EQ(trimmed(git_out(repo_, {"rev-parse", "refs/vorlith/flow-inputs/r/f1/attempt-1/input-0"})), head);
  EXPECT_FALSE(trimmed(git_out(repo_, {"rev-parse", "refs/vorlith/flow-inputs/r/f1/attempt-1/handoff"})).empty());
  EXPECT_EQ(rows("SELECT materialized_commit_oid FROM supervisor_flow_inputs WHERE dispatch_id='d1'"),
            std::vector<std::string>{head});
  EXPECT_EQ(nlohmann::json::parse(materialize(false, "o", "job-d1")), nlohmann::json::parse(payload));
  // One event for the author stage and one for the reviewer; the repeat just above added none.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(FlowLaunch, WithoutAContextVersionOnlyTheCodeInputIsAppliedAndNothingIsRetained) {
  const std::string snapshot = validated_upstream();
  ASSERT_FALSE(snapshot.empty());
  vorlith_git::SourceRepository source;
  auto reserved = reviewer_inputs(source);
  ASSERT_TRUE(reserved);
  ASSERT_EQ(reserved->manifest.inputs.size(), 1u);
  // Without a version the code input still decides the tree, but no refs for inputs or handoff are
  // written, so the listing below is empty.
  reserved->manifest.context_version.reset();
  const std::string payload = reviewer_materialize(source, *reserved);
  ASSERT_FALSE(payload.starts_with("error")) << payload;
  const std::string downstream = canonical((profile_ / "supervised-worktrees").string()) + "/r/f1/attempt-1";
  EXPECT_EQ(trimmed(git_out(downstream, {"rev-parse", "HEAD^{tree}"})), snapshot);
  EXPECT_EQ(trimmed(git_out(repo_, {"for-each-ref", "--format=%(refname)", "refs/vorlith/flow-inputs/"})), "");
}

TEST_F(FlowLaunch, ContextVersionOneRetainsEveryInputWithTheHandoff) {
  ASSERT_FALSE(validated_upstream().empty());
  vorlith_git::SourceRepository source;
  auto reserved = reviewer_inputs(source);
  ASSERT_TRUE(reserved);
  // The copies are marked as not being code, since a set may hold one code input and no more. With
  // two copies beside the original there are three inputs, kept as input-0 to input-2.
  auto copy = reserved->manifest.inputs.at(0);
  copy.is_code_input = false;
  reserved->manifest.context_version = 1;
  for (int i = 0; i < 2; ++i) reserved->manifest.inputs.push_back(copy);
  const std::string payload = reviewer_materialize(source, *reserved);
  ASSERT_FALSE(payload.starts_with("error")) << payload;
  const std::string head = trimmed(
      git_out(canonical((profile_ / "supervised-worktrees").string()) + "/r/f1/attempt-1", {"rev-parse", "HEAD"}));
  const std::string prefix = "refs/vorlith/flow-inputs/r/f1/attempt-1/";
  // for-each-ref sorts by name, so "handoff" comes before the inputs. All three inputs point to
  // the same commit because the copies name the same snapshot.
  EXPECT_EQ(git_out(repo_, {"for-each-ref", "--format=%(refname) %(objectname)", prefix}),
            prefix + "handoff " + trimmed(git_out(repo_, {"rev-parse", prefix + "handoff"})) + "\n" + prefix +
                "input-0 " + head + "\n" + prefix + "input-1 " + head + "\n" + prefix + "input-2 " + head + "\n");
}

// The handoff record, built before any input is retained, already refuses
// a set of more than four inputs.
TEST_F(FlowLaunch, MoreThanFourRetainedInputsAreRefusedBeforeAnyGitRun) {
  ASSERT_FALSE(validated_upstream().empty());
  vorlith_git::SourceRepository source;
  auto reserved = reviewer_inputs(source);
  ASSERT_TRUE(reserved);
  auto copy = reserved->manifest.inputs.at(0);
  copy.is_code_input = false;
  reserved->manifest.context_version = 2;
  // One original and four copies make five inputs, one above the limit.
  for (int i = 0; i < 4; ++i) reserved->manifest.inputs.push_back(copy);
  // Put in place this late because the set-up above runs git itself; from here on an empty log
  // means that the refusal came before any git run.
  SpyGit spy(dir_ / "spy");
  EXPECT_EQ(reviewer_materialize(source, *reserved),
            "error: integrity: Flow dependencies: unsupported input context version or size");
  EXPECT_TRUE(spy.runs().empty());
  EXPECT_FALSE(fs::exists(profile_ / "supervised-worktrees" / "r" / "f1"));
}

TEST_F(FlowLaunch, ACrashBeforeTheRecordIsFinishedOnceByTheRerunWithoutStagingLeftInTheWorktree) {
  committed_source(true);
  // The extra files and commit come after the run was made. That works because the source is bound
  // by the first launch and not when the run is created, so base_ is read again and the new commit
  // is the one expected.
  for (int i = 0; i < 50; ++i) vorlith_testkit::write_file(repo_ + "/many/f" + std::to_string(i), "x\n");
  vorlith_testkit::commit_all(repo_, "more");
  base_ = trimmed(git_out(repo_, {"rev-parse", "HEAD"}));
  const std::string path = dir_ / "data/sessions.db";
  db_.reset();
  // The points run from the reservation to the moment before the record is committed, and each run
  // builds on the remains of the last. All of them stop short of the commit, so the event list is
  // still empty afterwards, even though the worktree has been added by then.
  for (const char* point : {"agent.flow_materialization.after_reservation", "git.flow_input.after_publish", "agent.flow_materialization.after_worktree_add",
                            "supervisor.flow_materialization.before_commit"}) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(supervised_test::crashes_at(point, [&] {
      auto opened = SessionDb::open(path);
      if (!opened) return;
      auto flag = std::make_shared<std::atomic<bool>>(false);
      (void)materialize_launch_worktree(*opened, "job-d0", "o", profile_, flag);
    }));
  }
  auto reopened = SessionDb::open(path);
  ASSERT_TRUE(reopened) << reopened.error().display();
  db_.emplace(std::move(*reopened));
  EXPECT_TRUE(events().empty());
  const std::string payload = materialize();
  ASSERT_FALSE(payload.starts_with("error")) << payload;
  EXPECT_EQ(events().size(), 1u);
  // Inputs are staged under names with this prefix. A crash may leave such an entry behind, and
  // the rerun has to clear it, or the agent would find foreign files in its folder.
  for (const auto& entry : fs::directory_iterator(attempt_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("vorlith-flow-input-")) << entry.path();
  EXPECT_EQ(trimmed(git_out(attempt_dir(), {"status", "--porcelain", "--ignored"})), "");
  EXPECT_EQ(trimmed(git_out(repo_, {"reflog", "show", "--format=%H", "vorlith/ensemble/r/f0/attempt-1"})), base_);
}

TEST_F(FlowLaunch, AWorktreeRemovedBeforeTheRecordIsAddedAgainOnItsBranch) {
  committed_source(true);
  const std::string path = dir_ / "data/sessions.db";
  db_.reset();
  // This point lies after git has added the worktree and before the store knows of it, so the
  // rerun cannot take the attempt for a confirmed one.
  ASSERT_TRUE(supervised_test::crashes_at("agent.flow_materialization.after_worktree_add", [&] {
    auto opened = SessionDb::open(path);
    if (!opened) return;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    (void)materialize_launch_worktree(*opened, "job-d0", "o", profile_, flag);
  }));
  db_.emplace(std::move(*SessionDb::open(path)));
  // Removing a worktree leaves its branch in place. The next check makes sure of that, since the
  // rest of the test is about a branch without a worktree.
  vorlith_testkit::git_in(repo_, {"worktree", "remove", "--force", attempt_dir()});
  ASSERT_EQ(trimmed(git_out(repo_, {"rev-parse", "vorlith/ensemble/r/f0/attempt-1"})), base_);
  SpyGit spy(dir_ / "spy");
  const std::string payload = materialize();
  // The leading space in the search text means that options stand before the subcommand in the
  // logged line.
  std::vector<std::string> adds;
  for (const auto& run : spy.runs())
    if (run.find(" worktree add ") != std::string::npos) adds.push_back(run);
  ASSERT_EQ(adds.size(), 1u);
  // git refuses to create a branch that exists, so the second add must name the branch and do
  // without -b.
  EXPECT_EQ(adds[0].find(" -b "), std::string::npos) << adds[0];
  ASSERT_FALSE(payload.starts_with("error")) << payload;
  EXPECT_EQ(trimmed(git_out(attempt_dir(), {"rev-parse", "HEAD"})), base_);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(FlowLaunch, FaultsOfTheSourceTheBranchAndTheRootAreRefused) {
  committed_source(true);
  // The branch a launch would create is made beforehand, first at the base commit, and then moved
  // on by a commit of its own.
  vorlith_testkit::git_in(repo_, {"branch", "vorlith/ensemble/r/f0/attempt-1", base_});
  vorlith_testkit::write_file(repo_ + "/other.txt", "other\n");
  // The branch is moved to a commit that is not the input commit.
  vorlith_testkit::git_in(repo_, {"checkout", "-q", "vorlith/ensemble/r/f0/attempt-1"});
  vorlith_testkit::commit_all(repo_, "elsewhere");
  // Back on main, the source's HEAD is the base again and so is the launch's input commit, while
  // the branch is one commit ahead. The launch must refuse it, as resetting the branch would throw
  // that commit away.
  vorlith_testkit::git_in(repo_, {"checkout", "-q", "main"});
  EXPECT_EQ(materialize(), "error: existing Flow branch has a different input commit");
  EXPECT_TRUE(events().empty());
}

TEST_F(FlowLaunch, AWorktreeRootInsideTheRepositoryIsRefused) {
  committed_source(true);
  // The profile folder is read at launch, so changing it after the run was made is enough. The
  // worktree root then lies inside the source repository, where its checkouts would show up as
  // untracked files.
  profile_ = repo_ + "/profile";
  EXPECT_EQ(materialize(), "error: Flow worktree root overlaps the source repository");
}

TEST_F(FlowLaunch, ASourceSubdirectoryMissingFromTheInputTreeIsRefused) {
  // Set up by hand because the source has to be a folder that exists on disk but is in no commit.
  // The preflight accepts it, since the repository has a commit; the checkout of that commit then
  // has no such subfolder to start in.
  vorlith_testkit::init_git_repo(repo_);
  vorlith_testkit::write_file(repo_ + "/kept.txt", "kept\n");
  vorlith_testkit::commit_all(repo_, "base");
  vorlith_testkit::write_file(repo_ + "/untracked/file.txt", "local only\n");
  make_run(canonical(repo_) + "/untracked", true);
  EXPECT_TRUE(materialize().starts_with("error: Flow source subdirectory is missing: ")) << materialize();
}

TEST_F(FlowLaunch, SelectionFaultsAreRefusedBeforeAnyGitRun) {
  committed_source(true);
  auto identity = vorlith_git::resolve_source_identity(repo_);
  ASSERT_TRUE(identity);
  // Built by hand and unlike what the store holds for d0, whose reserved set has no inputs. The
  // answer is still about the selection, so that check comes before the set is compared with the
  // store.
  vorlith_supervisor::StoredFlowInputManifest reserved;
  reserved.manifest.run_id = "r";
  reserved.manifest.fork_id = "f0";
  reserved.manifest.attempt = 1;
  reserved.manifest.dispatch_id = "d0";
  reserved.manifest_sha256 = std::string(64, 'a');
  vorlith_supervisor::FlowInputBinding code;
  code.is_code_input = true;
  // Two code inputs are ambiguous, as either could supply the tree. The second half of the test
  // gives one input that is not code, which leaves no tree to start from. A set with no inputs at
  // all is a different case and starts from the base.
  reserved.manifest.inputs = {code, code};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  SpyGit spy(dir_ / "spy");
  auto two = flow_materialization::materialize_flow_worktree(*db_, "job-d0", "o", profile_, *identity, reserved, flag);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Flow input selection is incomplete or ambiguous");
  code.is_code_input = false;
  reserved.manifest.inputs = {code};
  auto none = flow_materialization::materialize_flow_worktree(*db_, "job-d0", "o", profile_, *identity, reserved, flag);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Flow input selection is incomplete or ambiguous");
  EXPECT_FALSE(fs::exists(profile_ / "supervised-worktrees"));
  EXPECT_TRUE(spy.runs().empty());
}

std::optional<SessionDb>* g_other_connection = nullptr;

// The reread of the reserved set already compares every binding with its
// snapshot as it stands, so an edit made beforehand is a stale reservation;
// the snapshot's own identity check catches an edit another connection
// makes between that reread and the snapshot's load.
TEST_F(FlowLaunch, AnEditedReservedSnapshotIsRefusedBeforeAnyGitRun) {
  const std::string snapshot = validated_upstream();
  ASSERT_FALSE(snapshot.empty());
  vorlith_git::SourceRepository source;
  auto reserved = reviewer_inputs(source);
  ASSERT_TRUE(reserved);
  const std::string edit = "UPDATE supervisor_validation_snapshots SET snapshot_oid='" + std::string(40, 'c') +
                           "' WHERE job_id='" + vorlith_supervisor::validate_job("d0").id + "'";
  const std::string restore = "UPDATE supervisor_validation_snapshots SET snapshot_oid='" + snapshot +
                              "' WHERE job_id='" + vorlith_supervisor::validate_job("d0").id + "'";
  SpyGit spy(dir_ / "spy");

  exec(edit);
  EXPECT_EQ(reviewer_materialize(source, *reserved),
            "error: integrity: Flow dependencies: stage input version is stale or launch identity changed");
  // Puts the true id back, so that the second half starts from a reservation that matches and gets
  // past the first comparison.
  exec(restore);

  // The write comes in the middle of a materialisation that is using db_, so it goes through a
  // second connection to the same file.
  auto other = SessionDb::open(dir_ / "data/sessions.db");
  ASSERT_TRUE(other) << other.error().display();
  std::optional<SessionDb> writer(std::move(*other));
  g_other_connection = &writer;
  // Fires once the reserved set has been read again and found unchanged. The id it writes is forty
  // characters of valid hexadecimal, so the difference from the reserved id, and not its form,
  // must give it away.
  vorlith_supervisor::set_reserved_input_seam_for_tests([](std::string_view) {
    auto locked = (*g_other_connection)->lock_connection();
    (void)vorlith_persistence::session_db::execute_batch(
        locked.db(), "UPDATE supervisor_validation_snapshots SET snapshot_oid='" + std::string(40, 'c') + "'");
  });
  const std::string answer = reviewer_materialize(source, *reserved);
  vorlith_supervisor::set_reserved_input_seam_for_tests(nullptr);
  EXPECT_EQ(answer, "error: integrity: Flow dependencies: reserved input snapshot identity changed");
  // Shows that the hook did run and its write went through; without this the refusal could have
  // had another cause.
  EXPECT_EQ(rows("SELECT snapshot_oid FROM supervisor_validation_snapshots"),
            std::vector<std::string>{std::string(40, 'c')});
  EXPECT_TRUE(spy.runs().empty());
  EXPECT_FALSE(fs::exists(profile_ / "supervised-worktrees" / "r" / "f1"));
}

TEST_F(FlowLaunch, TheRecordRefusesAMalformedDigestAndAnotherCommit) {
  committed_source(true);
  ASSERT_FALSE(materialize().starts_with("error"));
  // "ABC" is no SHA-256 in hexadecimal, which would have 64 digits. It is refused for its form,
  // with a schema error, before it is compared with anything.
  auto bad = vorlith_supervisor::record_flow_materialization(*db_, "job-d0", "o", "ABC", attempt_dir(), base_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "schema: invalid artifact SHA-256");
  // The digest is the right one here and the commit is well formed, so the refusal comes from
  // comparing the commit with what was reserved.
  auto other = vorlith_supervisor::record_flow_materialization(*db_, "job-d0", "o", manifest_sha(), attempt_dir(),
                                                               std::string(40, 'b'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "integrity: Flow dependencies: materialization does not match reserved inputs");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(FlowLaunch, ALeaseTakenOverWhileGitRunsStopsTheGitCall) {
  committed_source(true);
  const fs::path marker = dir_ / "adding";
  // "worktree add" announces itself, then holds git long enough for a
  // renewal to be due.
  SpyGit spy(dir_ / "spy", "case \"$*\" in *'worktree add'*) touch '" + marker.string() + "'; sleep 30;; esac");
  // Written by the worker and read after join(), so the two threads do not touch it at the same
  // time.
  std::string answer;
  std::thread worker([&] { answer = materialize(); });
  // The lease may change hands only once git is inside "worktree add"; earlier, an ordinary lease
  // check would refuse the launch. The two-minute limit keeps the test from hanging if git does
  // not get that far.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The launch's heartbeat runs while git does. Its next renewal finds another owner, and the
  // running git call is stopped in the middle of the 30-second sleep, not after it.
  exec("UPDATE supervisor_jobs SET lease_owner='other' WHERE id='job-d0'");
  worker.join();
  EXPECT_EQ(answer, "error: supervised snapshot cancelled");
  EXPECT_TRUE(events().empty());
}

TEST_F(FlowLaunch, TheHeartbeatRenewsAtMostEveryTwoSecondsAndStopsOnALostLease) {
  committed_source(true);
  using Clock = std::chrono::steady_clock;
  // The lease is cut to ten seconds so that a renewal can be seen. With the fixture's hour, the
  // later check for at least 60 seconds would hold even if nothing had been renewed.
  exec("UPDATE supervisor_jobs SET lease_until=" + std::to_string(now_ms() + 10'000) + " WHERE id='job-d0'");
  const auto lease = [&] { return std::stoll(rows("SELECT lease_until FROM supervisor_jobs WHERE id='job-d0'").at(0)); };
  std::atomic<bool> cancel{false};

  auto last = Clock::now();
  const auto before = lease();
  // False means carry on. `last` was set a moment ago, so no renewal is due and the stored lease
  // must stay as it was.
  EXPECT_FALSE(flow_materialization::launch_lease_heartbeat(&cancel, last, *db_, "job-d0", "o"));
  // A machine busy enough to hold this thread for two seconds makes the
  // renewal due after all: only a prompt call shows that none was.
  if (Clock::now() - last < std::chrono::seconds(2)) {
    EXPECT_EQ(lease(), before);
  }

  // Three seconds back is beyond the two-second interval, so this call must renew.
  last = Clock::now() - std::chrono::seconds(3);
  // Taken before the call, so that asked + 60'000 is a lower bound however long the renewal takes.
  const std::int64_t asked = now_ms();
  const auto renewing = Clock::now();
  EXPECT_FALSE(flow_materialization::launch_lease_heartbeat(&cancel, last, *db_, "job-d0", "o"));
  EXPECT_GE(lease(), asked + 60'000);
  // The call moves `last` forward itself. If it did not, every later call would find the interval
  // over and write to the store.
  EXPECT_GE(last, renewing) << "the renewal restarts the interval";

  exec("UPDATE supervisor_jobs SET lease_owner='other' WHERE id='job-d0'");
  last = Clock::now() - std::chrono::seconds(3);
  // True means stop. Another owner holds the job, so the renewal that is due fails, and going on
  // would put two workers on the same launch.
  EXPECT_TRUE(flow_materialization::launch_lease_heartbeat(&cancel, last, *db_, "job-d0", "o"));

  // The interval has just begun and no renewal is due, so this answer comes from the flag: a
  // cancellation is noticed on the next call and does not wait for a renewal.
  cancel = true;
  last = Clock::now();
  EXPECT_TRUE(flow_materialization::launch_lease_heartbeat(&cancel, last, *db_, "job-d0", "o"));
}

}  // namespace
