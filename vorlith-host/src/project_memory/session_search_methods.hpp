#pragma once
// The three session search methods: recent sessions and full-text search
// of past messages and tool calls, checked on the protocol thread and run
// by one of the family's two workers on the shared session database under
// the request's deadline.
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router::bindings {
extern const Binding session_list_recent, session_search_messages, session_search_tool_calls;
#ifdef VORLITH_TEST_SEAMS
extern const Binding test_session_search_hold;
#endif
}  // namespace vorlith_host::router::bindings
