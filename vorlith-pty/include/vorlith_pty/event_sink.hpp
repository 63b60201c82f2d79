#pragma once
// Where a terminal's reader and program-status observer report: the
// process's one event sink. This component only names the events, such as
// "pty-output-{tile}".
#include "vorlith_core/event_sink.hpp"

namespace vorlith_pty {

using EventSink = vorlith_core::EventSink;
using SharedEventSink = vorlith_core::SharedEventSink;

}  // namespace vorlith_pty
