// vorlith-tests: one thread
// The project sandbox registry: one record per directory however it is
// spelled, HEAD read by the real git (and by a stand-in git that prints
// what a real one never would), the auth mode texts, and the record's lock
// handing over in arrival order.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_cloud_sandbox::cloud_pty;

TEST(SandboxRegistry, OneRecordPerDirectoryHoweverSpelled) {
  vorlith_testkit::TempDir dir;
  std::string path = dir.path().string();
  auto plain = project_cloud_sandbox(path);
  auto slash = project_cloud_sandbox(path + "/");
  auto dot = project_cloud_sandbox(path + "/./");
  ASSERT_TRUE(plain && slash && dot);
  EXPECT_EQ(plain->get(), slash->get());
  EXPECT_EQ(plain->get(), dot->get());
  // Spellings whose extra separators or steps sit inside the path, and one
  // that is a different directory for all its likeness.
  fs::create_directories(dir / "sub");
  for (const std::string& same : {path + "//", path + "/sub/..", path + "/./sub/../", "/" + path}) {
    auto record = project_cloud_sandbox(same);
    ASSERT_TRUE(record) << same;
    EXPECT_EQ(plain->get(), record->get()) << same;
  }
  auto other = project_cloud_sandbox(path + "/sub/...");
  ASSERT_TRUE(other);
  EXPECT_NE(plain->get(), other->get());
  EXPECT_EQ((*plain)->project_path(), dir.path());

  // Not a repository: no base commit, and a new record is idle.
  auto fields = (*plain)->try_lock();
  ASSERT_TRUE(fields.has_value());
  EXPECT_FALSE((*fields)->base_oid.has_value());
  EXPECT_EQ((*fields)->status, "idle");
  EXPECT_FALSE((*fields)->synced);
  EXPECT_FALSE((*fields)->lease.has_value());
  EXPECT_EQ((*fields)->auth_mode, CloudAuthMode::Gateway);
  // The lock is held: nobody else gets the fields meanwhile.
  EXPECT_FALSE((*slash)->try_lock().has_value());
}

TEST(SandboxRegistry, NewRecordOfARepositoryStartsFromItsHead) {
  vorlith_testkit::TempDir dir;
  vorlith_testkit::init_git_repo(dir.path().string());
  vorlith_testkit::write_file(dir / "a", "a");
  vorlith_testkit::commit_all(dir.path().string(), "first");
  auto head = git_head_oid(dir.path());
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->size(), 40u);
  auto record = project_cloud_sandbox(dir.path());
  ASSERT_TRUE(record);
  auto fields = (*record)->try_lock();
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)->base_oid, head);
}

// The head is read through the git layer's hardened runner, which
// overrides the user's configuration and leaves out the variables that
// redirect a repository: what it reads is still the commit the user's own
// git names, in a repository whose configuration colours and pages output
// and where HEAD's commit is replaced, and in a linked worktree.
TEST(SandboxRegistry, HeadIsTheCommitTheUsersGitNamesWhateverItsConfiguration) {
  vorlith_testkit::TempDir dir, linked_parent;
  const std::string repo = dir.path().string();
  vorlith_testkit::init_git_repo(repo);
  vorlith_testkit::write_file(dir / "a", "a");
  vorlith_testkit::commit_all(repo, "first");
  const std::string first = vorlith_testkit::git_in(repo, {"rev-parse", "HEAD"});
  vorlith_testkit::write_file(dir / "a", "b");
  vorlith_testkit::commit_all(repo, "second");
  const std::string second = vorlith_testkit::git_in(repo, {"rev-parse", "HEAD"});
  auto oid = [](std::string printed) { return printed.substr(0, printed.find('\n')); };
  vorlith_testkit::git_in(repo, {"replace", oid(second), oid(first)});
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.ui", "always"}, {"core.pager", "rev"}, {"core.autocrlf", "true"}, {"diff.noprefix", "true"}})
    vorlith_testkit::git_in(repo, {"config", key, value});
  const std::string linked = linked_parent / "linked";
  vorlith_testkit::git_in(repo, {"worktree", "add", "-q", "--detach", linked, oid(first)});

  EXPECT_EQ(git_head_oid(dir.path()), oid(vorlith_testkit::git_in(repo, {"rev-parse", "HEAD"})));
  EXPECT_EQ(git_head_oid(dir.path()), oid(second));
  EXPECT_EQ(git_head_oid(linked), oid(vorlith_testkit::git_in(linked, {"rev-parse", "HEAD"})));
  EXPECT_EQ(git_head_oid(linked), oid(first));
}

TEST(SandboxRegistry, HeadIsNoneUnlessGitPrintsAnObjectId) {
  vorlith_testkit::TempDir bin, dir;
  std::string fake = bin / "git";
  struct Case {
    const char* printed;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{"abcde", std::nullopt},
                                         {"main", std::nullopt},
                                         {"abcdefg", std::nullopt},
                                         {"  ABCdef0  ", "ABCdef0"}}) {
    vorlith_testkit::write_file(fake, std::string("#!/bin/sh\necho '") + c.printed + "'\n");
    ::chmod(fake.c_str(), 0755);
    vorlith_testkit::ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(git_head_oid(dir.path()), c.expected) << c.printed;
  }
  vorlith_testkit::write_file(fake, "#!/bin/sh\necho 0123456789abcdef; exit 1\n");
  vorlith_testkit::ScopedEnv path("PATH", bin.path().string());
  EXPECT_EQ(git_head_oid(dir.path()), std::nullopt);
}

TEST(SandboxRegistry, OnlyTrimmedLowerCaseByokSelectsByok) {
  struct Case {
    const char* text;
    bool gateway;
  };
  for (const Case& c : std::vector<Case>{{"byok", false},
                                         {" byok ", false},
                                         {"\tbyok\n", false},
                                         {"BYOK", true},
                                         {"", true},
                                         {"vorlith-gateway", true},
                                         {"by ok", true}})
    EXPECT_EQ(is_gateway_auth_mode(c.text), c.gateway) << '"' << c.text << '"';
  EXPECT_EQ(auth_mode_text(CloudAuthMode::Gateway), "vorlith-gateway");
  EXPECT_EQ(auth_mode_text(CloudAuthMode::Byok), "byok");
}

TEST(SandboxRegistry, StatusClientBoundsEachRequestToEightSeconds) {
  auto first = cloud_status_http_client();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->options().total_timeout, std::chrono::milliseconds(8000));
  EXPECT_FALSE(first->options().connect_timeout.has_value());
  EXPECT_TRUE(cloud_status_http_client().has_value());
}

TEST(SandboxRegistry, RecordLockIsHandedOverInArrivalOrder) {
  ProjectCloudSandbox record("/nowhere", std::nullopt);
  boost::asio::io_context io;
  std::vector<int> order;
  auto first = record.try_lock();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 4; ++i)
    boost::asio::co_spawn(
        io,
        [&record, &order, i]() -> boost::asio::awaitable<void> {
          auto fields = co_await record.lock();
          order.push_back(i);
          (*fields).insertions += 1;
          // Hold it across a suspension, as a network call would.
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        },
        boost::asio::detached);
  // Everything ready runs, however slow the machine: the waiters reach the
  // queue, and nothing more can happen until the holder lets go.
  io.poll();
  EXPECT_TRUE(order.empty());
  // A newcomer after the release still queues behind the waiters.
  first.reset();
  EXPECT_FALSE(record.try_lock().has_value());
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  auto last = record.try_lock();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)->insertions, 4u);
}

TEST(SandboxRegistry, AWaiterWhoseCommandIsDroppedLeavesTheQueueAtOnce) {
  ProjectCloudSandbox record("/nowhere", std::nullopt);
  boost::asio::io_context io;
  std::vector<std::string> seen;
  auto first = record.try_lock();
  ASSERT_TRUE(first.has_value());
  boost::asio::cancellation_signal drop;
  auto waiter = [&record, &seen](std::string name) -> boost::asio::awaitable<void> {
    try {
      auto fields = co_await record.lock();
      seen.push_back(name + " locked");
    } catch (const boost::system::system_error& e) {
      seen.push_back(name + (e.code() == boost::asio::error::operation_aborted ? " aborted" : " failed"));
    }
  };
  boost::asio::co_spawn(io, waiter("dropped"), boost::asio::bind_cancellation_slot(drop.slot(), boost::asio::detached));
  boost::asio::co_spawn(io, waiter("next"), boost::asio::detached);
  // Polling runs all that is ready and no more, without a clock: both
  // waiters reach the queue, and a slow machine cannot cut a step short.
  io.poll();
  ASSERT_TRUE(seen.empty());
  // Dropped while the lock is still held elsewhere: it ends now, not when
  // the holder lets go.
  drop.emit(boost::asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"dropped aborted"}));
  first.reset();
  io.restart();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"dropped aborted", "next locked"}));
  EXPECT_TRUE(record.try_lock().has_value());
}

}  // namespace
