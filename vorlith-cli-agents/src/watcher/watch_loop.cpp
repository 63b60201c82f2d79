// The watcher thread: a scan every 3 s, or at once after a nudge, until the
// cancel flag is set. It polls both every 100 ms rather than waiting on
// either, which bounds nudge and cancellation latency alike.
#include <thread>

#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_core/log.hpp"

namespace vorlith_cli_agents::watcher {

NudgeChannel::Offer NudgeChannel::offer() {
  std::lock_guard lock(mutex_);
  if (!sender_ || !receiver_) return Offer::Disconnected;
  if (pending_) return Offer::Full;
  pending_ = true;
  return Offer::Queued;
}

bool NudgeChannel::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

void NudgeChannel::drop_sender() {
  std::lock_guard lock(mutex_);
  sender_ = false;
}

void NudgeChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_ = false;
}

void run_watch_loop(WatchInputs inputs) {
  // A thread that ends for any reason takes no more nudges.
  struct Receiver {
    std::shared_ptr<NudgeChannel> channel;
    ~Receiver() {
      if (channel) channel->drop_receiver();
    }
  } receiver{inputs.nudges};

  std::vector<WatcherSource> sources = make_sources();
  WatcherScanContext context;
  context.authority = inputs.authority;
  context.cancel = inputs.cancel;
  const auto start = Clock::now();
  context.last_refresh = start - kTmuxRefreshInterval;
  auto last_scan = start - kScanInterval;

  auto cancelled = [&] { return inputs.cancel && inputs.cancel->load(std::memory_order_acquire); };
  while (!cancelled()) {
    bool scan = false;
    if (inputs.nudges && inputs.nudges->take()) {
      context.last_refresh = Clock::now() - kTmuxRefreshInterval;
      scan = true;
    } else {
      const auto now = Clock::now();
      scan = now >= last_scan && now - last_scan >= kScanInterval;
    }
    if (scan) {
      last_scan = Clock::now();
      if (inputs.before_scan) inputs.before_scan();
      auto scanned = scan_sources(sources, context, inputs.emit);
      if (!scanned && !cancelled())
        vorlith_core::log::warn(kLogTarget, "[watcher] Host fixed-source scan degraded: {}", scanned.error());
    }
    std::this_thread::sleep_for(kPollInterval);  // resumes after an interruption
  }
}

}  // namespace vorlith_cli_agents::watcher
