#pragma once
// Where a subsystem's background work reports to the front end: terminals,
// the companion and voice name their events, and the host turns each name
// into a frame on its stream.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/base64.hpp"

namespace vorlith_core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Callable from any thread; writes are serialised by the sink itself. A
  // failure to deliver is the sink's to log, never the caller's.
  virtual void emit(std::string_view event_name, const std::optional<std::string>& payload) = 0;
  // The event whose payload is `bytes` in base64, such as a terminal's
  // output. A sink that writes frames itself encodes them straight into
  // the frame, without a payload string of their own.
  virtual void emit_base64(std::string_view event_name, std::string_view bytes) {
    emit(event_name, base64::encode(bytes));
  }
};

using SharedEventSink = std::shared_ptr<EventSink>;

}  // namespace vorlith_core
