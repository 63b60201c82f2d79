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

namespace bindings {
extern const Binding workspace_register_open, workspace_register_save, workspace_register_drop,
    workspace_register_git, workspace_list_directory, workspace_read_text_file, workspace_read_binary_file,
    workspace_save_text_file, workspace_ensure_demo;
}  // namespace bindings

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
