#include "vorlith_pty/event_sink.hpp"
