// vorlith-tests: one thread
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "profile/text.hpp"
#include "vorlith_persistence/profile/git_records.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"
#include "workspace_support.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using WKind = WorkspaceAuthorityError::Kind;

// Adds to the shared workspace fixture the steps from a folder to a registered Git workspace:
// grant it, inspect it, store the record, compute its identifier.
class GitRecords : public WorkspaceTest {
 protected:
  // Grants the folder and returns its grant (path and anchor).
  GrantRecord grant(const fs::path& folder) {
    auto r = grant_directory(*authority, *lock, folder.string());
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    // Matched on kind as well as path, because register_git stores a second grant of another kind
    // for the same folder. The path compared is the one grant_directory returned, not the one
    // passed in.
    for (const auto& g : authority->grants())
      if (g.kind == GrantKind::directory_read && g.path == r->path) return g;
    return {};
  }
  // The device and inode from the grant go along with the path, so the inspection can tell the
  // granted folder from another one at the same place. The internal root marks the area that a Git
  // pointer may not lead into.
  WorkspaceResult<GitRepositoryInspection> inspect(const fs::path& folder) {
    auto g = grant(folder);
    return inspect_git_repository(g.path, g.anchor_device, g.anchor_inode, authority->internal_root());
  }
  // Registers the folder for Git work as a git_mutation grant.
  RegisteredGitWorkspace register_git(const fs::path& folder) {
    // The returned workspace holds the record as it was at this moment. Later rechecks compare the
    // disk with it, so tests must finish preparing the repository before they call this.
    auto g = grant(folder);
    auto inspection = inspect_git_repository(g.path, g.anchor_device, g.anchor_inode, authority->internal_root());
    EXPECT_TRUE(inspection) << (inspection ? "" : inspection.error().describe());
    // Carries the same path and anchor as the read grant, with the inspected record added.
    GrantRecord mutation{GrantKind::git_mutation, g.path, g.anchor_device, g.anchor_inode, inspection->record};
    EXPECT_TRUE(GrantRegistry::persist(*authority, *lock, mutation));
    return git_workspace_id(g.path, g.anchor_device, g.anchor_inode, inspection->record, authority->internal_root());
  }
  fs::path repo() const { return tree.work() / "repo"; }
  void make_repo() {
    fs::create_directories(repo());
    git(repo(), "init -q");
  }
  // stat follows symbolic links, so a link gives the identity of its target. If the call fails,
  // the zeroed struct yields device 0 and inode 0.
  static DirectoryIdentity identity(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  static void bump_mtime(const fs::path& p) {
    // Leaves the access time alone and sets the modification time to a fixed moment in 2001, which
    // a file written during the test cannot have. Content, size and inode stay the same, so a
    // refusal afterwards cannot come from them.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(GitRecords, FolderInsideARepositoryRecordsItsPlace) {
  make_repo();
  fs::create_directories(repo() / "a" / "b");
  auto nested = inspect(repo() / "a" / "b");
  ASSERT_TRUE(nested) << nested.error().describe();
  const auto& r = nested->record;
  auto git_id = identity(repo() / ".git");
  // For a ".git" folder the marker is its device and inode; the file form with hash and size is
  // used when ".git" is a file.
  EXPECT_EQ(r.marker, GitMarkerRecord(git_marker::Directory{git_id.device, git_id.inode}));
  EXPECT_EQ(r.repository_root_path, repo().string());
  EXPECT_EQ(r.repository_root_inode, identity(repo()).inode);
  EXPECT_EQ(r.repository_relative_path, "a/b");
  EXPECT_EQ(nested->relative_path, "a/b");
  EXPECT_EQ(r.git_dir_path, (repo() / ".git").string());
  EXPECT_EQ(r.git_dir_inode, git_id.inode);
  // In an ordinary repository the Git folder is also the common folder, and there is no
  // "commondir" file to record.
  EXPECT_EQ(r.common_dir_path, r.git_dir_path);
  EXPECT_EQ(r.common_dir_inode, git_id.inode);
  EXPECT_FALSE(r.common_dir_marker);
  EXPECT_TRUE(nested->granted_folder && nested->git_dir && nested->common_dir && nested->working_root);
  // working_root refers to the top of the repository, not to the granted folder a/b below it.
  EXPECT_EQ(descriptor_directory_identity(nested->working_root.get())->inode, identity(repo()).inode);

  auto top = inspect(repo());
  ASSERT_TRUE(top);
  // An empty string means that the granted folder is itself the repository root. An absent value
  // means that there is no repository, as in the next test.
  EXPECT_EQ(top->record.repository_relative_path, "");

  // Git's own files are read through the inspection's descriptors.
  auto config = read_git_metadata_file(nested->common_dir.get(), "config");
  ASSERT_TRUE(config && *config);
  EXPECT_NE((*config)->bytes.find("[core]"), std::string::npos);
  // A missing file is not an error: the result succeeds and holds an empty optional, hence the
  // dereference before the check.
  EXPECT_FALSE(*read_git_metadata_file(nested->git_dir.get(), "config.worktree"));
  // The function takes the name of an entry directly in the folder; a path with a slash is
  // refused.
  EXPECT_EQ(read_git_metadata_file(nested->git_dir.get(), "refs/heads").error().kind, WKind::InvalidPath);
}

TEST_F(GitRecords, NoRepositoryIsARecordTooUntilOneAppears) {
  fs::create_directories(tree.work() / "plain");
  auto workspace = register_git(tree.work() / "plain");
  const auto& r = workspace.record;
  EXPECT_EQ(r.marker, GitMarkerRecord(git_marker::Missing{}));
  // Without a repository each field keeps its default, so the record equals an empty one.
  EXPECT_EQ(r, GitRepositoryRecord{});
  auto fresh = recheck_git_repository(workspace);
  ASSERT_TRUE(fresh) << fresh.error().describe();
  EXPECT_FALSE(fresh->relative_path);
  EXPECT_TRUE(fresh->granted_folder);
  EXPECT_FALSE(fresh->git_dir || fresh->common_dir || fresh->working_root);

  git(tree.work() / "plain", "init -q");
  // The workspace was registered with no repository. One that appears later contradicts the record
  // and is refused instead of being adopted.
  EXPECT_EQ(recheck_git_repository(workspace).error().kind, WKind::UnsafeLink);
}

TEST_F(GitRecords, LinkedWorktree) {
  make_repo();
  // Gives the repository a commit, so that the worktree added next has something to check out.
  git(repo(), "commit -q --allow-empty -m init");
  git(repo(), "worktree add -q ../wt");
  const fs::path wt = tree.work() / "wt";
  auto as_git_wrote_it = inspect(wt);
  ASSERT_TRUE(as_git_wrote_it) << as_git_wrote_it.error().describe();
  EXPECT_EQ(as_git_wrote_it->record.git_dir_path, (repo() / ".git" / "worktrees" / "wt").string());
  // Git writes an absolute pointer; the relative form names the same folder.
  write_file(wt / ".git", "gitdir: ../repo/.git/worktrees/wt\n");

  auto workspace = register_git(wt);
  const auto& r = workspace.record;
  ASSERT_TRUE(std::holds_alternative<git_marker::File>(r.marker));
  const auto& marker = std::get<git_marker::File>(r.marker).file;
  // The hash and size cover the whole file, with the "gitdir: " prefix and the final newline, not
  // just the path inside.
  EXPECT_EQ(marker.sha256, text::sha256_hex("gitdir: ../repo/.git/worktrees/wt\n"));
  EXPECT_EQ(marker.size, std::string("gitdir: ../repo/.git/worktrees/wt\n").size());
  EXPECT_EQ(marker.inode, identity(wt / ".git").inode);
  EXPECT_EQ(r.repository_root_path, wt.string());
  EXPECT_EQ(r.repository_relative_path, "");
  EXPECT_EQ(r.git_dir_path, (repo() / ".git" / "worktrees" / "wt").string());
  // Found through the "commondir" file in the worktree's Git folder, which leads two levels up,
  // from .git/worktrees/wt to .git.
  EXPECT_EQ(r.common_dir_path, (repo() / ".git").string());
  EXPECT_EQ(r.common_dir_inode, identity(repo() / ".git").inode);
  ASSERT_TRUE(r.common_dir_marker);
  EXPECT_EQ(r.common_dir_marker->sha256, text::sha256_hex(read_file(repo() / ".git" / "worktrees" / "wt" / "commondir")));
  ASSERT_TRUE(recheck_git_repository(workspace));
  // Reads the grants again from disk, so the comparison covers writing and parsing the record and
  // not only the copy in memory.
  auto reloaded = load_workspace_grants(layout, *lock);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->registry(), authority->registry()) << "the record survives the registry file";

  // Touching "commondir" is a change the recheck refuses.
  bump_mtime(repo() / ".git" / "worktrees" / "wt" / "commondir");
  EXPECT_EQ(recheck_git_repository(workspace).error().kind, WKind::UnsafeLink);
}

TEST_F(GitRecords, TouchedGitFileFailsTheRecheck) {
  make_repo();
  fs::create_directories(tree.work() / "linked");
  // A hand-written pointer straight to the main Git folder, with a Windows line ending; both of
  // its characters must be dropped before the path is used.
  write_file(tree.work() / "linked" / ".git", "gitdir: " + (repo() / ".git").string() + "\r\n");
  auto workspace = register_git(tree.work() / "linked");
  EXPECT_EQ(workspace.record.git_dir_path, (repo() / ".git").string()) << "CRLF is accepted";
  // Passing here first shows that the refusal below is caused by the changed time alone.
  ASSERT_TRUE(recheck_git_repository(workspace));
  bump_mtime(tree.work() / "linked" / ".git");
  EXPECT_EQ(recheck_git_repository(workspace).error().kind, WKind::UnsafeLink);
}

TEST_F(GitRecords, BadGitEntries) {
  make_repo();
  const fs::path folder = tree.work() / "bad";
  fs::create_directories(folder);
  // The expected kinds follow the stage that fails. Content that is not UTF-8 or lacks the full
  // "gitdir: " prefix is NotGitRepository, and an empty pointer or one with a control byte is
  // UnsafeLink. A well-formed pointer can still lead into private data (PrivateState) or to a
  // folder that does not exist (Io).
  struct Case {
    const char* what;
    std::string content;
    WKind kind;
  } cases[] = {
      {"no blank after gitdir:", "gitdir:" + (repo() / ".git").string(), WKind::NotGitRepository},
      {"shorter than the prefix", "gitdir", WKind::NotGitRepository},
      {"not UTF-8", "gitdir: \xFF", WKind::NotGitRepository},
      {"empty pointer", "gitdir: \n", WKind::UnsafeLink},
      {"control byte in the pointer", "gitdir: /a\tb", WKind::UnsafeLink},
      {"pointer into the data root", "gitdir: " + tree.data_root().string(), WKind::PrivateState},
      {"pointer to a missing folder", "gitdir: ../nowhere", WKind::Io},
  };
  for (const auto& c : cases) {
    write_file(folder / ".git", c.content);
    auto r = inspect(folder);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().describe();
  }
  fs::remove(folder / ".git");

  // The link's target is a valid Git folder, so it is the link itself that is refused.
  fs::create_symlink(repo() / ".git", folder / ".git");
  EXPECT_EQ(inspect(folder).error().kind, WKind::UnsafeLink) << "a .git link";
  fs::remove(folder / ".git");

  write_file(tree.work() / "shared-git", "gitdir: " + (repo() / ".git").string());
  // The content is a valid pointer, but the file now has two names. Through the other one it could
  // change from outside the folder, and the inspection takes only a file with a single link.
  fs::create_hard_link(tree.work() / "shared-git", folder / ".git");
  EXPECT_EQ(inspect(folder).error().kind, WKind::NotFileOrDirectory) << "a .git with two links";
  fs::remove(folder / ".git");

  // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so an
  // inspection that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((folder / ".git").c_str(), 0600), 0);
  EXPECT_EQ(inspect(folder).error().kind, WKind::NotFileOrDirectory) << "a FIFO is refused without waiting";
}

TEST_F(GitRecords, MetadataReadBounds) {
  fs::create_directories(tree.work() / "m");
  // One byte over the limit is refused, while a file of exactly the limit is read in full: the
  // bound is inclusive.
  write_file(tree.work() / "m" / "big", std::string(kGitMetadataFileLimit + 1, 'x'));
  write_file(tree.work() / "m" / "exact", std::string(kGitMetadataFileLimit, 'x'));
  int fd = ::open((tree.work() / "m").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_git_metadata_file(fd, "big").error().kind, WKind::FileTooLarge);
  auto exact = read_git_metadata_file(fd, "exact");
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size, kGitMetadataFileLimit);
  // Turns the file just read into the form kept in grants, with the hash of its content and its
  // inode.
  auto record = git_file_record(**exact);
  EXPECT_EQ(record.sha256, text::sha256_hex(std::string(kGitMetadataFileLimit, 'x')));
  EXPECT_EQ(record.inode, identity(tree.work() / "m" / "exact").inode);
  EXPECT_FALSE(*read_git_metadata_file(fd, "absent"));
  ::close(fd);
}

TEST_F(GitRecords, WorkspaceIdIsStableAndCoversTheRecord) {
  make_repo();
  auto a = register_git(repo());
  auto b = git_workspace_id(a.path, a.anchor_device, a.anchor_inode, a.record, a.internal_root);
  EXPECT_EQ(a.workspace_id, b.workspace_id);
  // A SHA-256 digest written as hex text: 32 bytes, two characters each.
  EXPECT_EQ(a.workspace_id.size(), 64u);

  auto absent = a.record;
  // The repository root was registered, so this field held an empty string. Absent and empty must
  // give different identifiers, which is what the presence byte in the digest's input is for.
  absent.repository_relative_path.reset();
  EXPECT_NE(git_workspace_id(a.path, a.anchor_device, a.anchor_inode, absent, a.internal_root).workspace_id,
            a.workspace_id);
  auto other_marker = a.record;
  other_marker.marker = git_marker::Missing{};
  EXPECT_EQ(git_workspace_id(a.path, a.anchor_device, a.anchor_inode, other_marker, a.internal_root).workspace_id,
            a.workspace_id)
      << "markers do not enter the identifier";

  // The digest's input, spelled out.
  GitRepositoryRecord r;
  r.repository_root_path = "/r";
  r.repository_root_device = 1;
  r.repository_root_inode = 2;
  r.repository_relative_path = "";
  r.git_dir_path = "/r/.git";
  r.git_dir_device = 3;
  // All eight bytes differ, so a wrong byte order would change the digest. In the input this
  // number reads 08 07 06 05 04 03 02 01.
  r.git_dir_inode = 0x0102030405060708;
  r.common_dir_path = "/r/.git";
  r.common_dir_device = 3;
  r.common_dir_inode = 4;
  // Writes a number as eight bytes, lowest first; the cast keeps only the low byte of each shift.
  // For example, 9 becomes a 9 followed by seven zero bytes.
  auto le = [](std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // The explicit length of 25 keeps the zero byte after the 24 visible characters, which a plain
  // string conversion would drop. Each path is followed by its device and inode. The relative path
  // is the byte 1 for "present" followed by its text, here empty. The internal root "/data" does
  // not enter the input.
  std::string input = std::string("vorlith-git-workspace-v1\0", 25) + "/r" + le(9) + le(10) + "/r" + le(1) + le(2) +
                      std::string("\1", 1) + "/r/.git" + le(3) + le(0x0102030405060708) + "/r/.git" + le(3) + le(4);
  EXPECT_EQ(git_workspace_id("/r", 9, 10, r, "/data").workspace_id, text::sha256_hex(input));
}

TEST_F(GitRecords, WorkspaceGrantCheck) {
  make_repo();
  fs::create_directories(tree.work() / "only-read");
  // Grants reading only. The check below must not accept this in place of a git_mutation grant.
  grant(tree.work() / "only-read");
  auto registered = register_git(repo());

  auto copy = authority->copy_for_worker(lock);
  // The trailing slash is not in the stored path, yet the same workspace has to be found.
  auto ok = check_workspace_grant(copy, repo().string() + "/");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->workspace_id, registered.workspace_id);
  EXPECT_EQ(ok->record, registered.record);

  EXPECT_EQ(check_workspace_grant(copy, (tree.work() / "only-read").string()).error(), "workspace_not_granted");
  EXPECT_EQ(check_workspace_grant(copy, "relative").error(), "workspace_not_granted");
  // A second profile under the same data root. Its lock is put into a copy whose grants are
  // unchanged, so the refusal can come only from the lock belonging to another profile.
  auto other = *ProfileLayout::isolated(tree.data_root(), "other");
  auto other_copy = copy;
  other_copy.lock = *acquire_runtime_lock(other);
  EXPECT_EQ(check_workspace_grant(other_copy, repo().string()).error(), "workspace_not_granted");

  // The repository is replaced since registration: another inode (the old
  // one is kept aside so that the new ".git" cannot reuse its number).
  fs::rename(repo() / ".git", tree.work() / "old-git");
  git(repo(), "init -q");
  // The path and the granted folder are unchanged; only the ".git" inside has another inode. The
  // caller gets the same text as for a folder that was never granted, so it cannot tell the cases
  // apart.
  auto replaced = check_workspace_grant(copy, repo().string());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "workspace_not_granted");
}

TEST(GitPathRules, RelativePathsAndPointers) {
  // Empty text, doubled or trailing slashes and an inner "." are accepted. A leading "./" is not,
  // nor is ".." in any position tried below, a control byte or 4097 bytes of text.
  for (std::string ok : {"", "a", "a/b", "a//b/", "a/./b"}) EXPECT_TRUE(validate_relative_path(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"/a", "./a", "a/../b", "..", "a\x01", std::string(4097, 'a')})
    EXPECT_EQ(validate_relative_path(bad).error().kind, WKind::InvalidPath) << bad.substr(0, 10);

  // The line ending is removed and a relative pointer is appended to the base as it stands, with
  // ".." left in the result. An absolute pointer ignores the base.
  EXPECT_EQ(*parse_git_pointer("../..\n", "/r/.git/worktrees/wt"), "/r/.git/worktrees/wt/../..");
  EXPECT_EQ(*parse_git_pointer("/abs/common\r\n", "/base"), "/abs/common");
  // A pointer holding only a line ending counts as empty and is refused like the empty string.
  for (std::string bad : {std::string(""), std::string("\n"), std::string("a\tb"), std::string("\xFF"),
                          std::string(4097, 'a')})
    EXPECT_EQ(parse_git_pointer(bad, "/base").error().kind, WKind::UnsafeLink);
}

}  // namespace
