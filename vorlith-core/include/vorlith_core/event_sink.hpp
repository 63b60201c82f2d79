#pragma once
// Where a subsystem's background work reports to the front end: terminals,
// the companion and voice name their events, and the host turns each name
// into a frame on its stream.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Callable from any thread; writes are serialised by the sink itself. A
  // failure to deliver is the sink's to log, never the caller's.
  virtual void emit(std::string_view event_name, const std::optional<std::string>& payload) = 0;
};

using SharedEventSink = std::shared_ptr<EventSink>;

}  // namespace vorlith_core
