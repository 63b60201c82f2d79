#pragma once
// What the voice tests share: an event sink that keeps what it is sent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlith_core/event_sink.hpp"
#include "vorlith_testkit/waits.hpp"

namespace voice_test {

struct Event {
  std::string name;
  std::optional<std::string> payload;
};

// Keeps every event but levels past the first thousand, which it only
// counts (a device without pacing sends them by the hundred thousand).
class RecordingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (name == "voice-level") {
        ++levels_;
        if (payload == "0") saw_silence_ = true;
        if (levels_ > 1000) return;
      }
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload.value_or("<none>"));
    return out;
  }
  std::size_t levels() const {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  // Waits until `holds` is true of the sink (called under its lock).
  bool wait_for(const std::function<bool(const RecordingSink&)>& holds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vorlith_testkit::kLongWait, [&] { return holds(*this); });
  }
  bool saw_silence_locked() const { return saw_silence_; }
  std::size_t levels_locked() const { return levels_; }
  std::size_t count_locked(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::size_t levels_ = 0;
  bool saw_silence_ = false;
};

}  // namespace voice_test
