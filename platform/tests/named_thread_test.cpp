// Threads started through spawn_named_thread: their names, what happens to
// an exception, and joining with and without a deadline.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/io.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorlith_platform::spawn_named_thread;

// Linux keeps at most 15 characters of a thread name, so the kernel's copy ends at
// "vorlith-analyti" while the full name is kept separately. The thread writes both strings through
// references, and they are read only after join.
TEST(NamedThread, BodyRunsUnderItsNameAndTheHandleKeepsTheFullName) {
  std::string kernel, full;
  auto handle = spawn_named_thread("vorlith-analytics-writer", [&] {
    kernel = vorlith_platform::kernel_thread_name();
    full = vorlith_platform::current_thread_name();
  });
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(handle->name(), "vorlith-analytics-writer");
  handle->join();
  EXPECT_FALSE(handle->joinable());
  // Finished and panicked can still be asked after the join; only joinable changes with it.
  EXPECT_TRUE(handle->finished());
  EXPECT_FALSE(handle->panicked());
  EXPECT_EQ(kernel, "vorlith-analyti");
  EXPECT_EQ(full, "vorlith-analytics-writer");
}

TEST(NamedThread, WhatTheBodyThrowsGoesToThePanicHandler) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string what;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> reports;
    // The handler runs on the failing thread's side and fills reports by reference; join comes
    // before the first read, so no lock is needed.
    auto handle = spawn_named_thread("vorlith-panics", c.body, [&](std::string_view thread, std::string_view what) {
      reports.emplace_back(thread, what);
    });
    ASSERT_TRUE(handle);
    handle->join();
    EXPECT_TRUE(handle->finished()) << c.name;
    EXPECT_TRUE(handle->panicked()) << c.name;
    // Exactly one report per failure, for an exception without a message as well.
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].first, "vorlith-panics") << c.name;
    EXPECT_EQ(reports[0].second, c.what) << c.name;
  }
}

// Without a handler the failure is one line on standard error; a handler
// that throws itself does not take the process down either.
TEST(NamedThread, UnhandledFailuresAreOneLineOnStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  vorlith_platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // A second descriptor for the real standard error, needed to put it back after dup2 has replaced
  // it.
  vorlith_platform::UniqueFd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(write_end.get(), STDERR_FILENO), STDERR_FILENO);
  auto plain = spawn_named_thread("vorlith-plain", [] { throw std::runtime_error("no handler"); });
  auto rethrows = spawn_named_thread(
      "vorlith-rethrows", [] { throw std::runtime_error("handler throws"); },
      [](std::string_view, std::string_view) { throw std::logic_error("from the handler"); });
  ASSERT_TRUE(plain && rethrows);
  // Both threads must be done before standard error is restored, or a late line would miss the
  // pipe.
  plain->join();
  rethrows->join();
  ASSERT_EQ(::dup2(saved.get(), STDERR_FILENO), STDERR_FILENO);
  // Standard error was the other copy of the write end and was replaced just above, so this closes
  // the last one. Otherwise read_up_to would keep waiting for the rest of its 4096 bytes.
  write_end.reset();
  std::string text(4096, '\0');
  auto n = vorlith_platform::read_up_to(read_end.get(), text);
  ASSERT_TRUE(n);
  text.resize(*n);
  // Searched for rather than compared whole, since the two threads may write in either order. The
  // second line carries the body's message, not the one its handler threw.
  EXPECT_NE(text.find("thread 'vorlith-plain' failed: no handler\n"), std::string::npos) << text;
  EXPECT_NE(text.find("thread 'vorlith-rethrows' failed: handler throws\n"), std::string::npos) << text;
  EXPECT_TRUE(plain->panicked() && rethrows->panicked());
}

TEST(NamedThread, JoinUntilWaitsForABlockedThreadOnlyUntilTheDeadline) {
  std::latch entered(1), release(1);
  auto handle = spawn_named_thread("vorlith-blocked", [&] {
    entered.count_down();
    release.wait();
  });
  ASSERT_TRUE(handle);
  // Makes sure the body is running and about to block on release, so the missed deadline below is
  // not just a slow start.
  entered.wait();
  EXPECT_FALSE(handle->join_until(Clock::now() + 50ms));
  EXPECT_TRUE(handle->joinable()) << "a missed deadline leaves the thread joinable";
  EXPECT_FALSE(handle->finished());
  EXPECT_FALSE(handle->try_join()) << "try_join never waits for a running thread";
  EXPECT_TRUE(handle->joinable());
  release.count_down();
  // Ten minutes is only a ceiling; the call returns once the released thread ends.
  EXPECT_TRUE(handle->join_until(Clock::now() + 10min));
  EXPECT_FALSE(handle->joinable());
  EXPECT_TRUE(handle->finished());
  EXPECT_TRUE(handle->try_join()) << "nothing left to join";
  EXPECT_TRUE(handle->join_until(Clock::now())) << "nothing left to join";
}

TEST(NamedThread, TryJoinJoinsAFinishedThread) {
  auto handle = spawn_named_thread("vorlith-quick", [] {});
  ASSERT_TRUE(handle);
  while (!handle->finished()) std::this_thread::yield();
  // Finishing is not joining: the body has ended, but the handle stays joinable until try_join
  // collects the thread.
  EXPECT_TRUE(handle->joinable());
  EXPECT_TRUE(handle->try_join());
  EXPECT_FALSE(handle->joinable());
}

// Dropping (or overwriting) the handle of a running thread lets the thread
// run on; std::thread would call std::terminate here.
TEST(NamedThread, DroppingARunningHandleLetsTheThreadFinish) {
  // Two counts, one for each thread, so that entered.wait returns only when both bodies are
  // running. The latches are captured by reference, which holds because each body is past them
  // before it sets its result, and the test waits for both results.
  std::latch entered(2), release(1);
  // Owned by the threads as well: they may still be returning from set_value
  // when the test ends.
  auto first_done = std::make_shared<std::promise<std::string>>();
  auto second_done = std::make_shared<std::promise<std::string>>();
  auto first_result = first_done->get_future();
  auto second_result = second_done->get_future();
  {
    auto first = spawn_named_thread("vorlith-orphan-1", [&entered, &release, first_done] {
      entered.count_down();
      release.wait();
      first_done->set_value(vorlith_platform::current_thread_name());
    });
    auto second = spawn_named_thread("vorlith-orphan-2", [&entered, &release, second_done] {
      entered.count_down();
      release.wait();
      second_done->set_value(vorlith_platform::current_thread_name());
    });
    ASSERT_TRUE(first && second);
    // Both threads are now held at release, so the handles below are certain to be dropped while
    // their threads still run.
    entered.wait();
    *first = std::move(*second);  // move-assignment releases the first thread
    EXPECT_EQ(first->name(), "vorlith-orphan-2");
  }
  // Released only after both handles are gone, so the results prove that the threads ran on
  // without them.
  release.count_down();
  // The thread keeps its own name even though the handle that started it was overwritten and then
  // answered to the second name.
  EXPECT_EQ(first_result.get(), "vorlith-orphan-1");
  EXPECT_EQ(second_result.get(), "vorlith-orphan-2");
}

}  // namespace
