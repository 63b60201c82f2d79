/*
 * Answers the front end's workspace methods, from registering paths to listing, reading, saving
 * and creating the demo workspace. A handler checks its parameters, gets the authority and its
 * lock from the session through workspace_of, calls one profile operation and gives the outcome to
 * answer, which makes it a success or a logged workspace_error. admit bundles the checks for most
 * path methods, while the Git registration and the text save do their own. workspace_rows ties the
 * handlers to their method names for the registry.
 */
#include "workspace/workspace_methods.hpp"

#include <expected>
#include <optional>
#include <utility>

#include "vorlith_core/base64.hpp"
#include "vorlith_core/log.hpp"
#include "host/router_state.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_persistence/profile/granted_files.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/workspace_operations.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
using profile::WorkspaceAuthorityError;

constexpr std::string_view kTarget = "vorlith_host::router";

// Unknown keys are rejected, so a misspelt "directory" is an error and is not quietly taken as
// false.
struct WorkspaceRegisterOpenParams {
  std::string path;
  bool directory = false;
  // The description is built on the first call and kept in a function-local static, so the
  // returned reference stays valid.
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using P = WorkspaceRegisterOpenParams;
    static const auto d = r::describe<P>("WorkspaceRegisterOpenParams", r::UnknownKeys::Reject,
                                         r::field("path", &P::path), r::field("directory", &P::directory));
    return d;
  }
};

// The handler checks the size of `contents` as well as the path, so this record does not go
// through admit.
struct WorkspaceSaveTextParams {
  std::string path;
  std::string contents;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using P = WorkspaceSaveTextParams;
    static const auto d = r::describe<P>("WorkspaceSaveTextParams", r::UnknownKeys::Reject, r::field("path", &P::path),
                                         r::field("contents", &P::contents));
    return d;
  }
};

// One method: its operation label and the start of its log line.
struct Method {
  // Goes into the error details the front end sees. The same label is written out again in
  // workspace_rows, so change both together.
  std::string_view operation;
  // Used in the log line only, followed by the cause.
  std::string_view failure;
};

constexpr Method kRegisterOpen{"register_open", "Host workspace open registration failed"};
constexpr Method kRegisterSave{"register_save", "Host workspace save registration failed"};
constexpr Method kRegisterDrop{"register_drop", "Host workspace drop registration failed"};
constexpr Method kRegisterGit{"register_git", "Host Git workspace registration failed"};
constexpr Method kListDirectory{"list_directory", "Host workspace directory listing failed"};
constexpr Method kReadText{"read_text_file", "Host workspace text read failed"};
constexpr Method kReadBinary{"read_binary_file", "Host workspace binary read failed"};
constexpr Method kSaveText{"save_text_file", "Host workspace text save failed"};
constexpr Method kEnsureDemo{"ensure_demo", "Host demo workspace creation failed"};

// The cheap check made before the authority is consulted: absolute, 1 to
// 4,096 bytes, no control byte, and naming at least one plain component.
bool passes_path_precheck(std::string_view path) {
  // The empty test has to come first, because front() on an empty view is undefined. A path of
  // exactly the maximum size passes.
  if (path.empty() || path.size() > profile::kMaxWorkspacePathBytes || path.front() != '/') return false;
  for (char c : path) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and would
    // be refused as a control byte; as unsigned it is 195 and passes.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  // One Normal component is enough, and components of other kinds beside it are not refused here.
  // Whether the path is granted is left to the authority.
  for (const auto& component : profile::split_components(path))
    if (component.kind == profile::ComponentKind::Normal) return true;
  return false;
}

// The authority and the lock it must be used with; null when the
// handshake has not loaded them.
struct Workspace {
  // Both members are references into what the session holds, so a Workspace is for use within one
  // request and must not be stored.
  profile::WorkspaceAuthority& authority;
  const profile::RuntimeLock& lock;
};

std::optional<Workspace> workspace_of(MethodContext& ctx) {
  // The session is tested before its members are read, and the dereferences below rely on all
  // three tests.
  const auto& session = ctx.profile();
  if (!session || !session->workspace || !session->runtime_lock) return std::nullopt;
  return Workspace{*session->workspace, *session->runtime_lock};
}

// The answer when workspace_of finds nothing. It differs from workspace_error, which means that
// the operation was tried and failed.
HostResponse unavailable(const std::string& id, const Method& method) {
  return HostResponse::from_error(id, catalogue_unavailable(Catalogue::Workspace, method.operation));
}

// The result, or the method's log line and the bare workspace_error: the
// cause never reaches the front end.
template <class T, class ToJson>
HostResponse answer(const std::string& id, const Method& method, profile::WorkspaceResult<T> outcome,
                    ToJson&& to_json) {
  if (!outcome) {
    vorlith_core::log::warn(kTarget, "{}: {}", method.failure, outcome.error().describe());
    return HostResponse::from_error(id, workspace_error_response(method.operation));
  }
  // A void outcome has no value to dereference, so `to_json` is called without arguments, as the
  // text save needs. With if constexpr the branch that does not fit T is not instantiated.
  if constexpr (std::is_void_v<T>)
    return HostResponse::make_success(id, to_json());
  else
    return HostResponse::make_success(id, to_json(*outcome));
}

// Decoding, the path pre-check and the gate, in that order, for the
// methods that take a path record.
template <class P>
std::expected<std::pair<P, Workspace>, HostResponse> admit(MethodContext& ctx, P params, const Method& method) {
  // The path is judged before the authority is looked up, so a malformed path gets invalid_params
  // even when no workspace is loaded.
  if (!passes_path_precheck(params.path))
    return std::unexpected(workspace_invalid_params_response(ctx.id(), method.operation));
  auto workspace = workspace_of(ctx);
  if (!workspace) return std::unexpected(unavailable(ctx.id(), method));
  // The pair owns the record, but its Workspace still refers to the session's authority and lock.
  return std::pair<P, Workspace>{std::move(params), *workspace};
}

// Both values come from the grant and not from the request, so the front end learns what was
// registered.
nlohmann::json granted_json(const profile::GrantedPath& granted) {
  return workspace_entry_to_json(granted.path, granted.is_dir);
}

}  // namespace

nlohmann::json workspace_entry_to_json(std::string_view path, bool is_directory) {
  // The order written here has no effect: nlohmann::json sorts object keys, which puts
  // "isDirectory" before "path" in the output.
  return nlohmann::json{{"path", std::string(path)}, {"isDirectory", is_directory}};
}

// Takes nothing but the label, so a caller cannot pass the cause of a failure on to the front end.
ResponseError workspace_error_response(std::string_view operation) {
  return catalogue_error(Catalogue::Workspace, operation);
}

HostResponse workspace_invalid_params_response(const std::string& id, std::string_view operation) {
  return HostResponse::from_error(
      id,
      ResponseError::make("invalid_params", "Workspace parameters are invalid", false).with_operation(operation));
}

// Shows the pattern of the handlers built on admit: they get either the checked record with its
// workspace or a finished error response, which is returned as it is.
HostResponse handle_workspace_register_open(MethodContext& ctx, WorkspaceRegisterOpenParams sent) {
  auto admitted = admit(ctx, std::move(sent), kRegisterOpen);
  if (!admitted) return std::move(admitted.error());
  // These names refer into `admitted`, which therefore has to live until answer has returned.
  auto& [params, ws] = *admitted;
  return answer(ctx.id(), kRegisterOpen,
                profile::register_workspace_path(ws.authority, ws.lock, params.path, params.directory), granted_json);
}

// The request says only which path to register; the kind of entry in the answer is taken from the
// grant.
HostResponse handle_workspace_register_save(MethodContext& ctx, WorkspacePathParams sent) {
  auto admitted = admit(ctx, std::move(sent), kRegisterSave);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(ctx.id(), kRegisterSave, profile::register_save_target(ws.authority, ws.lock, params.path),
                granted_json);
}

HostResponse handle_workspace_register_drop(MethodContext& ctx, WorkspacePathParams sent) {
  auto admitted = admit(ctx, std::move(sent), kRegisterDrop);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(ctx.id(), kRegisterDrop, profile::register_dropped_path(ws.authority, ws.lock, params.path),
                granted_json);
}

// Takes the params undecoded so that the authority can be tested first. Malformed params therefore
// get the unavailable answer when no workspace is loaded, where the methods using admit would
// report the params.
HostResponse handle_workspace_register_git(MethodContext& ctx, Deferred<WorkspacePathParams> deferred) {
  // Without an authority there is nothing to register with, whatever the
  // params say.
  auto ws = workspace_of(ctx);
  if (!ws) return unavailable(ctx.id(), kRegisterGit);
  auto params = deferred.decode();
  if (!params) return HostResponse::from_error(ctx.id(), params.error());
  if (!passes_path_precheck(params->path)) return workspace_invalid_params_response(ctx.id(), kRegisterGit.operation);
  // The answer carries the workspace's id and not its path, so granted_json does not fit here.
  return answer(ctx.id(), kRegisterGit, profile::register_git_workspace(ws->authority, ws->lock, params->path),
                [](const profile::RegisteredGitWorkspace& registered) {
                  return nlohmann::json{{"workspaceId", registered.workspace_id}};
                });
}

HostResponse handle_workspace_list_directory(MethodContext& ctx, WorkspacePathParams sent) {
  auto admitted = admit(ctx, std::move(sent), kListDirectory);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(
      ctx.id(), kListDirectory, profile::list_workspace_directory(ws.authority, ws.lock, params.path),
      [](const std::vector<profile::GrantedDirectoryEntry>& entries) {
        // Made an array explicitly, so that an empty directory is answered with [] and not with
        // null, which a default json value would give.
        auto out = nlohmann::json::array();
        // The entries use the keys "is_dir" and "is_hidden", unlike the "isDirectory" of
        // workspace_entry_to_json, so the two shapes are not interchangeable.
        for (const auto& e : entries)
          out.push_back({{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}, {"is_hidden", e.is_hidden}});
        return out;
      });
}

HostResponse handle_workspace_read_text_file(MethodContext& ctx, WorkspacePathParams sent) {
  auto admitted = admit(ctx, std::move(sent), kReadText);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  // The result is a bare JSON string and not an object.
  return answer(ctx.id(), kReadText, profile::read_workspace_text_file(ws.authority, ws.lock, params.path),
                [](const std::string& text) { return nlohmann::json(text); });
}

HostResponse handle_workspace_read_binary_file(MethodContext& ctx, WorkspacePathParams sent) {
  auto admitted = admit(ctx, std::move(sent), kReadBinary);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(ctx.id(), kReadBinary,
                profile::read_workspace_file(ws.authority, ws.lock, params.path, profile::kWorkspaceBinaryReadLimit),
                [](const std::string& bytes) {
                  // A JSON string cannot carry arbitrary bytes, so the data travels as base64: the
                  // three bytes "abc" become "YWJj". The data in the answer is thus about a third
                  // larger than the file.
                  return nlohmann::json{{"encoding", "base64"}, {"data", vorlith_core::base64::encode(bytes)}};
                });
}

HostResponse handle_workspace_save_text_file(MethodContext& ctx, WorkspaceSaveTextParams params) {
  // The size is counted in bytes, and a text of exactly the limit is accepted. One that is too
  // large gets the same invalid_params answer as a bad path, before the authority is looked up.
  if (!passes_path_precheck(params.path) || params.contents.size() > profile::kWorkspaceSavedTextLimit)
    return workspace_invalid_params_response(ctx.id(), kSaveText.operation);
  auto ws = workspace_of(ctx);
  if (!ws) return unavailable(ctx.id(), kSaveText);
  return answer(ctx.id(), kSaveText,
                profile::save_workspace_text_file(ws->authority, ws->lock, params.path, params.contents),
                [] { return nlohmann::json(nullptr); });
}

// There is no path to check, so the authority is the sole gate. The answer is the granted path as
// a bare string, without the directory flag.
HostResponse handle_workspace_ensure_demo(MethodContext& ctx, EmptyParams) {
  auto ws = workspace_of(ctx);
  if (!ws) return unavailable(ctx.id(), kEnsureDemo);
  return answer(ctx.id(), kEnsureDemo, profile::ensure_demo_workspace(ws->authority, ws->lock),
                [](const profile::GrantedPath& granted) { return nlohmann::json(granted.path); });
}


std::span<const MethodRow> workspace_rows() {
  // Static, because the returned span points into this array. The order of the rows is part of
  // what the registry is given, so it need not follow the order of the handlers above.
  static const MethodRow rows[] = {
      sync_row("workspace_register_open", Catalogue::Workspace, "register_open",
               bind<&handle_workspace_register_open>(), kProfile),
      sync_row("workspace_register_save", Catalogue::Workspace, "register_save",
               bind<&handle_workspace_register_save>(), kProfile),
      sync_row("workspace_register_drop", Catalogue::Workspace, "register_drop",
               bind<&handle_workspace_register_drop>(), kProfile),
      sync_row("workspace_list_directory", Catalogue::Workspace, "list_directory",
               bind<&handle_workspace_list_directory>(), kProfile),
      sync_row("workspace_read_text_file", Catalogue::Workspace, "read_text_file",
               bind<&handle_workspace_read_text_file>(), kProfile),
      sync_row("workspace_read_binary_file", Catalogue::Workspace, "read_binary_file",
               bind<&handle_workspace_read_binary_file>(), kProfile),
      sync_row("workspace_save_text_file", Catalogue::Workspace, "save_text_file",
               bind<&handle_workspace_save_text_file>(), kProfile),
      sync_row("workspace_ensure_demo", Catalogue::Workspace, "ensure_demo",
               bind<&handle_workspace_ensure_demo>(), kProfile),
      sync_row("workspace_register_git", Catalogue::Workspace, "register_git",
               bind<&handle_workspace_register_git>(), kProfile),
  };
  return rows;
}

}  // namespace vorlith_host::router
