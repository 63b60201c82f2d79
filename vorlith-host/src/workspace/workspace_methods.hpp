#pragma once
// The front end's nine workspace methods, answered on the protocol thread
// through the router's workspace authority, and the parameter record and
// error responses that the Git methods and backend commands share.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vorlith_core/record.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> workspace_rows();

struct WorkspacePathParams {
  std::string path;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<WorkspacePathParams>("WorkspacePathParams", r::UnknownKeys::Reject,
                                                           r::field("path", &WorkspacePathParams::path));
    return d;
  }
};

// {"isDirectory": ..., "path": ...}
nlohmann::json workspace_entry_to_json(std::string_view path, bool is_directory);
// workspace_error, "Workspace operation failed", details {"operation": label}.
ResponseError workspace_error_response(std::string_view operation);
// invalid_params, "Workspace parameters are invalid", details {"operation": label}.
HostResponse workspace_invalid_params_response(const std::string& id, std::string_view operation);


}  // namespace vorlith_host::router
