// vorlith-tests: one thread
// The analytics gate, the bounded emitter and its drop accounting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorlith_core/analytics.hpp"

namespace {

namespace analytics = vorlith_core::analytics;
using nlohmann::json;

// One row of the gate table: an event name, its properties as JSON text, and whether
// sanitize_event should return a value for them.
struct GateCase {
  const char* name;
  const char* properties;
  bool accepted;
};

// Names and values must match exactly: the outcome "Applied" is refused for its capital, and an
// extra key is enough to refuse an event. A fork_count passes at 1 and 10 but not at 0 or 11, and
// 3.0 is refused because it parses as a float. An auto_approved memory entry stands alone, while
// the manual sources come with edited and kind, where kind may be null.
TEST(Analytics, GateAcceptsOnlyTheListedEventsAndValues) {
  const GateCase cases[] = {
      {"tool_call", R"({"tool_name":"read_file"})", true},
      {"tool_call", R"({"tool_name":"explain_last_routing_decision"})", true},
      {"tool_call", R"({"tool_name":"rm_rf"})", false},
      {"tool_call", R"({"tool_name":"read_file","x":1})", false},
      {"tool_call", R"({})", false},
      {"patch_applied", R"({"outcome":"already_applied"})", true},
      {"patch_applied", R"({"outcome":"Applied"})", false},
      {"patch_rejected", R"({})", true},
      {"patch_rejected", R"({"a":1})", false},
      {"agent_launch_succeeded", R"({})", true},
      {"agent_launch_succeeded", R"({"a":true})", false},
      {"delegate_started", R"({"fork_count":1,"recipe":"git_only"})", true},
      {"delegate_started", R"({"fork_count":10,"recipe":"project_checks_v1"})", true},
      {"delegate_started", R"({"fork_count":0,"recipe":"git_only"})", false},
      {"delegate_started", R"({"fork_count":11,"recipe":"git_only"})", false},
      {"delegate_started", R"({"fork_count":3.0,"recipe":"git_only"})", false},
      {"delegate_started", R"({"fork_count":-1,"recipe":"git_only"})", false},
      {"validation_started", R"({"check_count":0,"recipe":"git_integrity_no_empty_diff"})", true},
      {"validation_started", R"({"check_count":4,"recipe":"git_integrity"})", false},
      {"validation_passed", R"({"check_count":3,"outcome":"git_only","recipe":"project_checks_v1"})", true},
      {"validation_failed", R"({"outcome":"worker_error"})", true},
      {"validation_failed", R"({"outcome":"failed"})", false},
      {"validation_failed", R"({"check_count":1,"outcome":"infrastructure_error","recipe":"git_integrity"})", true},
      {"validation_timed_out", R"({"check_count":1,"outcome":"timed_out","recipe":"git_integrity"})", true},
      {"validation_timed_out", R"({"check_count":1,"outcome":"failed","recipe":"git_integrity"})", false},
      {"agent_launch_failed", R"({"retry_scheduled":false})", true},
      {"agent_launch_failed", R"({"retry_scheduled":0})", false},
      {"memory_entry_created", R"({"source":"auto_approved"})", true},
      {"memory_entry_created", R"({"source":"auto_approved","edited":false,"kind":"fact"})", false},
      {"memory_entry_created", R"({"source":"manual_created","edited":true,"kind":null})", true},
      {"memory_entry_created", R"({"source":"manual_approval","edited":false,"kind":"postmortem"})", true},
      {"memory_entry_created", R"({"source":"manual_approval","edited":false,"kind":"joke"})", false},
      {"patch_rejected", R"({"a":1,"b":2,"c":3,"d":4})", false},
      {"unknown_event", R"({})", false},
      {"patch_rejected", R"([])", false},
  };
  // Comparing has_value with the flag catches both a good event refused and a bad one let through.
  for (const auto& c : cases)
    EXPECT_EQ(analytics::sanitize_event(c.name, json::parse(c.properties)).has_value(), c.accepted)
        << c.name << " " << c.properties;
}

// Being a known event is not enough to be named in the report: agent_launch_succeeded passes the
// gate without properties, yet its refusal reads [invalid], just like the unknown made_up.
TEST(Analytics, TrackReportsRefusalsByNameOrAsInvalid) {
  testing::internal::CaptureStderr();
  analytics::track("tool_call", json{{"tool_name", "nope"}});
  analytics::track("agent_launch_succeeded", json{{"x", 1}});
  analytics::track("made_up", json::object());
  // The whole captured text is compared, so an additional line, a leaked property value or a
  // changed order fails too.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "rejected native analytics event: tool_call\n"
            "rejected native analytics event: [invalid]\n"
            "rejected native analytics event: [invalid]\n");
}

// Eight events past the capacity are all dropped, but only drops 1, 2, 4 and 8 write a line, which
// keeps a long overflow from flooding standard error.
TEST(Analytics, FullQueueDropsAndReportsAtPowersOfTwo) {
  analytics::AnalyticsEmitterState state;
  json props = {{"tool_name", "read_file"}};
  // Nothing in this test takes events out, so this many fill the queue exactly, and the last one
  // must still fit.
  for (std::size_t i = 0; i < analytics::kQueueCapacity; ++i) analytics::emit(state, "tool_call", props);
  EXPECT_EQ(state.dropped.load(), 0u);
  EXPECT_EQ(state.queued_bytes.load(), analytics::kQueueCapacity * analytics::event_size("tool_call", props));
  // Capture starts only now, so that the text compared below comes from the overflow alone.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) analytics::emit(state, "tool_call", props);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "native analytics queue overflow; dropped=1\n"
            "native analytics queue overflow; dropped=2\n"
            "native analytics queue overflow; dropped=4\n"
            "native analytics queue overflow; dropped=8\n");
  // Refused reservations are given back.
  EXPECT_EQ(state.queued_bytes.load(), analytics::kQueueCapacity * analytics::event_size("tool_call", props));
}

// A disabled emitter neither queues the event nor counts it as dropped, and it writes nothing.
TEST(Analytics, DisabledEmitterDiscardsSilently) {
  analytics::AnalyticsEmitterState state;
  state.enabled = false;
  testing::internal::CaptureStderr();
  analytics::emit(state, "tool_call", json{{"tool_name", "read_file"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Both counters matter: bytes reserved for an event that is never queued would shrink the room
  // left for later ones.
  EXPECT_EQ(state.queued_bytes.load(), 0u);
  EXPECT_EQ(state.dropped.load(), 0u);
}

// The queue has a byte limit besides its limit on the number of events; this event is refused
// while the queue itself is still empty.
TEST(Analytics, QueuedBytesAreBounded) {
  analytics::AnalyticsEmitterState state;
  // Set by hand to 10 bytes under the limit, which reaches the bound without queuing anything. The
  // test relies on the event being larger than 10 bytes.
  state.queued_bytes = analytics::kQueuedBytesLimit - 10;
  testing::internal::CaptureStderr();
  analytics::emit(state, "tool_call", json{{"tool_name", "read_file"}});
  // Called to end the capture, since GoogleTest allows only one at a time; the text is discarded
  // and the counters decide the test.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.dropped.load(), 1u);
  // The count returns to its preset value, so a refused event uses up no room.
  EXPECT_EQ(state.queued_bytes.load(), analytics::kQueuedBytesLimit - 10);
}

}  // namespace
