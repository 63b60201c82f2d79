#pragma once
// Where a terminal's reader and program-status observer report. The host
// turns event names such as "pty-output-{tile}" into frames; this component
// only names the events.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_pty {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Callable from any thread; writes are serialised by the sink itself. A
  // failure to deliver is the sink's to log, never the caller's.
  virtual void emit(std::string_view event_name, const std::optional<std::string>& payload) = 0;
};

using SharedEventSink = std::shared_ptr<EventSink>;

}  // namespace vorlith_pty
