#pragma once
// The front end's git methods: five operations and the watch start on the
// git family's workers, which read and change granted workspaces through
// the safe runner, and the watch stop on the protocol thread.
#include <string>
#include <string_view>

#include "vorlith_git/host_git.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> git_rows();

// invalid_params "Git parameters are invalid" with {"operation": operation}.
HostResponse git_invalid_params(const std::string& id, std::string_view operation);
// git_error "Git operation failed" with {"operation": operation}.
HostResponse git_error_response(const std::string& id, std::string_view operation, bool retryable);
// git_deadline, git_output_limit, or git_error for the other kinds.
HostResponse git_failure_response(const std::string& id, std::string_view operation,
                                  vorlith_git::host_git::SafeGitError error);

}  // namespace vorlith_host::router
