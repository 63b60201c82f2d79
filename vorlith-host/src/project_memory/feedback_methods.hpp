#pragma once
// The six feedback methods: ratings of compactions and memory recalls, the
// summary and series of the runtime's own metrics, and the recent rows a
// reviewer reads; checked on the protocol thread and run by one of the
// family's two workers on a private connection to the session database.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router::bindings {
extern const Binding feedback_summary, list_recent_compactions, list_feedback_recent, list_memory_entries_for_review,
    submit_feedback, auto_metric_series;
#ifdef VORLITH_TEST_SEAMS
extern const Binding test_feedback_hold;
#endif
}  // namespace vorlith_host::router::bindings
