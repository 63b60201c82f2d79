#pragma once
// The durable terminal supervision authority (the profile's session
// database as the terminal methods and prepare_shutdown reach it) and the
// cancellation of supervised terminals.
#include <expected>
#include <string>
#include <string_view>

#include "vorlith_host/frame.hpp"
#include "persistence/session_database.hpp"

namespace vorlith_host::router {

struct RouterState;

// pty_error, "PTY operation failed", {"operation": operation}; the cause goes
// to the warning log as "{operation} failed: {cause}", never to the front end.
ResponseError pty_error_response(std::string_view operation, std::string_view cause);

// The authority, or the complete refusal for `operation`: without a profile
// the authority is unavailable for good; a profile that goes on without a
// session database may get one from a later host, so that refusal is
// retryable.
std::expected<SessionDb, ResponseError> require_pty_supervision(const RouterState& state,
                                                                std::string_view operation);

// prepare_shutdown's stop of supervised work: the authority, the terminals,
// then the durable cancellation of tasks, branches, runs and wakes that the
// native execution service does not carry. The answer to send on failure.
std::expected<void, ResponseError> prepare_supervised_shutdown(RouterState& state);

}  // namespace vorlith_host::router
