// The agent's terminal actions against what they cannot do without, in one
// run:
// - a receipt round trip (an id drawn and a waiter registered, the action
//   text handed to a front-end thread, which reads the receipt and delivers
//   it, the waiting coroutine woken, the receipt encoded for the model),
//   beside a bare promise handoff of the same receipt text from the same
//   thread plus one JSON parse of it; target within 3x;
// - read_terminal_output of a 2,000-line tmux pane, beside the bare
//   `tmux capture-pane` run it makes; target within 1.2x.
// Prints one JSON line per measurement with the medians and their ratio.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_agent/delivery/action_receipt.hpp"
#include "vorlith_agent/runtime/terminal_action.hpp"
#include "vorlith_agent/tools/builtin/terminal.hpp"

namespace {

namespace asio = boost::asio;
namespace receipts = vorlith_agent::delivery::action_receipt;
using vorlith_core::types::TerminalActionReceipt;

constexpr int kTrips = 2'000;
constexpr int kReceiptRounds = 15;
constexpr int kReadRounds = 40;

using bench_support::fail;

// The other side's thread: runs each job handed to it, in order.
class Worker {
 public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      if (!job) return;
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

// What a front end answers: a whole receipt with targets and a result.
std::string receipt_text(const std::string& action_id) {
  return R"({"action_id":")" + action_id +
         R"(","status":"completed","delivery":"confirmed","postcondition":"satisfied","tile_id":"t1",)"
         R"("target_generation":"g0","result_generation":"g1","targets":[{"tile_id":"t1","target_generation":"g0",)"
         R"("result_generation":"g1"}],"effect":"sent","completion_scope":"dispatch_only","result":{"bytes":2},)"
         R"("observed_at_ms":1700000000000,"error":null})";
}

asio::awaitable<void> receipt_trips(Worker& front_end, std::size_t& encoded_bytes) {
  const nlohmann::json action = {{"__action", "send_keys"}, {"__receipt_required", true}, {"tile_id", "t1"}};
  for (int i = 0; i < kTrips; ++i) {
    std::string id = receipts::next_action_id("bench");
    auto receiver = receipts::prepare_action(id, action);
    front_end.post([id] {
      auto receipt = TerminalActionReceipt::from_json_text(receipt_text(id));
      if (!receipt || !receipts::deliver_receipt(std::move(*receipt))) fail("delivery");
    });
    auto receipt = co_await receiver.receive();
    if (!receipt) fail("no receipt");
    encoded_bytes += vorlith_agent::runtime::agent_loop::encode_action_receipt(*receipt).size();
  }
}

double ours_receipts(Worker& front_end) {
  std::size_t bytes = 0;
  const double ms = bench_support::timed_ms([&] {
    asio::io_context context;
    asio::co_spawn(context, receipt_trips(front_end, bytes), [](std::exception_ptr e) {
      if (e) fail("round trips threw");
    });
    context.run();
  });
  if (bytes == 0) fail("nothing encoded");
  return ms;
}

double bare_receipts(Worker& front_end) {
  std::size_t keys = 0;
  const double ms = bench_support::timed_ms([&] {
    for (int i = 0; i < kTrips; ++i) {
      std::string id = "terminal-action-bench-" + std::to_string(i);
      auto promise = std::make_shared<std::promise<std::string>>();
      auto future = promise->get_future();
      front_end.post([promise, id] { promise->set_value(receipt_text(id)); });
      keys += nlohmann::json::parse(future.get()).size();
    }
  });
  if (keys == 0) fail("nothing parsed");
  return ms;
}

void print(const char* name, bench_support::Sides sides, double per, const char* unit, double target) {
  bench_support::report_ratio_ms(
      name, "bare", sides, target,
      bench_support::field(std::string("ours_") + unit, sides.ours * per, "%.2f") +
          bench_support::field(std::string("baseline_") + unit, sides.baseline * per, "%.2f"));
}

}  // namespace

int main() {
  {
    Worker front_end;
    auto sides = bench_support::alternate(
        kReceiptRounds, [&] { return ours_receipts(front_end); }, [&] { return bare_receipts(front_end); });
    print("receipt_round_trip", sides, 1000.0 / kTrips, "us_per_trip", 3.0);
  }

  char root[] = "/tmp/vorlith-bench-XXXXXX";
  if (!::mkdtemp(root)) fail("mkdtemp");
  const std::string sockets = std::string(root) + "/tmux";
  std::filesystem::create_directory(sockets);
  ::setenv("TMUX_TMPDIR", sockets.c_str(), 1);
  ::unsetenv("TMUX");
  auto tmux = [](std::vector<std::string> args) {
    vorlith_platform::ProcessSpec launch{.program = "/usr/bin/tmux", .argv = {"tmux"}};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    auto r = vorlith_platform::run_process(launch);
    if (!r || r->status != 0) fail("tmux " + args.front());
    return r->out;
  };
  const std::string done = std::string(root) + "/printed";
  tmux({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "history-limit", "5000", ";", "new-session", "-d",
        "-s", "t1", "-x", "120", "-y", "40",
        "seq -f 'log entry %g status ok' 1 2000; touch " + done + "; exec sleep 3600"});
  for (int i = 0; !std::filesystem::exists(done); ++i) {
    if (i > 30'000) fail("the pane never finished printing");
    ::usleep(1000);
  }

  const vorlith_providers::ToolCall call{"c1", "read_terminal_output", {{"tile_id", "t1"}}};
  auto sides = bench_support::alternate(
      kReadRounds,
      [&] {
        return bench_support::timed_ms([&] {
          auto result = vorlith_agent::tools::builtin::terminal::execute(call, nullptr);
          if (result.is_error || result.content.find("\"source\":\"live\"") == std::string::npos)
            fail("read: " + result.content.substr(0, 200));
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          if (tmux({"capture-pane", "-t", "t1", "-p", "-J", "-S", "-120"}).empty()) fail("empty capture");
        });
      });
  print("read_terminal_output", sides, 1.0, "ms_per_read", 1.2);
  tmux({"kill-server"});
  std::filesystem::remove_all(root);
  return 0;
}
