#pragma once
// The host's own methods (handshake, host_status, prepare_shutdown), the
// two construction-check methods and, in test builds, the test methods.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router::bindings {

extern const Binding handshake, host_status, prepare_shutdown;
extern const Binding cli_discovery_enabled;
#ifdef VORLITH_TEST_SEAMS
extern const Binding test_latch_wait, test_worker_throw, test_latch_release, test_latch_entered, test_workers_ended,
    test_result_of_size, test_press_voice_shortcut, test_panic, test_track, test_emit_event, test_emit_burst,
    test_voice;
#endif

}  // namespace vorlith_host::router::bindings
