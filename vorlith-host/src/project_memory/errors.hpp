#pragma once
// The answers of the Project Memory methods: each names its operation in
// its details; the message follows from the code.
#include <string>
#include <string_view>

#include "vorlith_host/families.hpp"
#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

// The answer of `code` in a catalogue of this folder's families: the
// catalogue's unavailable or busy text for its codes, `invalid_message` for
// invalid_params, its failure text for any other code; details
// {"operation": operation}.
ResponseError catalogue_answer(Catalogue catalogue, std::string_view invalid_message, std::string_view code,
                               std::string_view operation, bool retryable);

// "Project Memory authority is unavailable" for project_memory_unavailable,
// "Project Memory parameters are invalid" for invalid_params, the busy text
// for project_memory_busy, "Project Memory workspace is not granted" for
// workspace_not_granted, and "Project Memory operation failed" for any
// other code; details {"operation": operation}.
ResponseError project_memory_error_response(std::string_view code, std::string_view operation, bool retryable);
HostResponse project_memory_error_frame(std::string id, std::string_view code, std::string_view operation,
                                        bool retryable);

}  // namespace vorlith_host::router
