// The host's own changes to a tmux server and its control clients'
// introductions take turns: each waits for the other side to finish.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorlith_pty/tmux_turns.hpp"

namespace vorlith_pty {
namespace {

using namespace std::chrono_literals;

struct Order {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

TEST(TmuxTurns, AChangeWaitsForAnIntroductionAndAnIntroductionForEveryChange) {
  {
    Order order;
    auto introduction = TmuxIntroduction::begin();
    std::thread changer([&] {
      auto change = TmuxChange::begin();
      order.add("changed");
    });
    std::this_thread::sleep_for(50ms);
    order.add("introduced");
    introduction.end();
    changer.join();
    EXPECT_EQ(order.steps, (std::vector<std::string>{"introduced", "changed"}));
  }
  {
    Order order;
    auto first = TmuxChange::begin();
    auto second = TmuxChange::begin();  // changes do not wait for each other
    std::thread introducer([&] {
      auto introduction = TmuxIntroduction::begin();
      order.add("introducing");
    });
    std::this_thread::sleep_for(50ms);
    order.add("first made");
    first.end();
    std::this_thread::sleep_for(50ms);
    order.add("second made");
    TmuxChange moved = std::move(second);
    moved.end();
    moved.end();  // ends once
    introducer.join();
    EXPECT_EQ(order.steps, (std::vector<std::string>{"first made", "second made", "introducing"}));
  }
  // Nothing is left held: both sides start at once.
  auto change = TmuxChange::begin();
  change.end();
  auto introduction = TmuxIntroduction::begin();
}

}  // namespace
}  // namespace vorlith_pty
