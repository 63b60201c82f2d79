/*
 * Carries out workspace requests that arrive as a RequestFrame with undecoded params. Most
 * handlers call admit, which decodes and checks the record and pairs it with the authority and
 * lock, then run one profile operation and let answer build the response under request.id. What
 * goes wrong before the operation comes back as a finished response; a failure of the operation
 * itself is logged and reduced to workspace_error. The router's profile is the shared state, and
 * it is looked up anew for each request, so requests begin to succeed once the handshake has
 * loaded it.
 */
#include "vorlith_host/workspace_methods.hpp"

#include <openssl/evp.h>

#include <expected>
#include <optional>
#include <utility>

#include "vorlith_core/log.hpp"
#include "vorlith_host/router.hpp"
#include "vorlith_persistence/profile/granted_files.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/workspace_operations.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
using profile::WorkspaceAuthorityError;

constexpr std::string_view kTarget = "vorlith_host::router";

// Parameters of the open registration. `directory` is what the caller says about the path and is
// passed on to register_workspace_path.
struct WorkspaceRegisterOpenParams {
  std::string path;
  bool directory = false;
  // Returns a reference to a function-local static, so the description is made once and reused by
  // later decodes.
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using P = WorkspaceRegisterOpenParams;
    static const auto d = r::describe<P>("WorkspaceRegisterOpenParams", r::UnknownKeys::Reject,
                                         r::field("path", &P::path), r::field("directory", &P::directory));
    return d;
  }
};

// Decoded in the save handler itself, because admit checks a path and knows nothing of `contents`.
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
  // The one part of a Method that leaves the host, in the details of error responses.
  std::string_view operation;
  // Stays in the host's log, where answer puts the cause after it.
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
  // Sizes are bytes and not characters, so a path with multi-byte names reaches the limit sooner.
  // front() needs the empty test before it.
  if (path.empty() || path.size() > profile::kMaxWorkspacePathBytes || path.front() != '/') return false;
  for (char c : path) {
    // Compared as unsigned, so bytes of 0x80 and above, which make up non-ASCII UTF-8 names, pass
    // the control-byte test.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  // The search ends at the first Normal component. This looks at the text alone and does not tell
  // whether the path exists or is granted.
  for (const auto& component : profile::split_components(path))
    if (component.kind == profile::ComponentKind::Normal) return true;
  return false;
}

// The authority and the lock it must be used with; null when the
// handshake has not loaded them.
struct Workspace {
  // Held by reference, so copying a Workspace copies neither the authority nor the lock. It must
  // not be kept longer than the router's profile.
  profile::WorkspaceAuthority& authority;
  const profile::RuntimeLock& lock;
};

std::optional<Workspace> workspace_of(HostRouter& router) {
  // Tested from left to right: the profile has to be there before its members can be read. A
  // profile without its authority or its lock counts as no workspace at all.
  if (!router.profile || !router.profile->workspace || !router.profile->runtime_lock) return std::nullopt;
  return Workspace{*router.profile->workspace, *router.profile->runtime_lock};
}

// Tells the front end that no authority is loaded, as distinct from an operation that ran and
// failed.
HostResponse unavailable(const RequestFrame& request, const Method& method) {
  return HostResponse::from_error(
      request.id, ResponseError::make("workspace_unavailable", "Workspace authority is unavailable", false)
                      .with_operation(method.operation));
}

// The result, or the method's log line and the bare workspace_error: the
// cause never reaches the front end.
template <class T, class ToJson>
HostResponse answer(const RequestFrame& request, const Method& method, profile::WorkspaceResult<T> outcome,
                    ToJson&& to_json) {
  // The operation has already run by now, since its result is an argument of this call. This
  // function only translates the outcome.
  if (!outcome) {
    vorlith_core::log::warn(kTarget, "{}: {}", method.failure, outcome.error().describe());
    return workspace_error(request, method.operation);
  }
  // For a void result `to_json` takes no argument. The choice is made at compile time, because
  // *outcome has no value to pass on in that case.
  if constexpr (std::is_void_v<T>)
    return HostResponse::make_success(request.id, to_json());
  else
    return HostResponse::make_success(request.id, to_json(*outcome));
}

// Decoding, the path pre-check and the gate, in that order, for the
// methods that take a path record.
template <class P>
std::expected<std::pair<P, Workspace>, HostResponse> admit(HostRouter& router, const RequestFrame& request,
                                                           const Method& method) {
  // A decoding error is sent back with its own content under the request's id, unlike a failure of
  // the operation, which is reduced to a label.
  auto params = decode_params<P>(request.params);
  if (!params) return std::unexpected(HostResponse::from_error(request.id, params.error()));
  if (!passes_path_precheck(params->path))
    return std::unexpected(workspace_invalid_params_response(request, method.operation));
  // Looked up last, so a request with a bad path is told so even while no authority is loaded.
  auto workspace = workspace_of(router);
  if (!workspace) return std::unexpected(unavailable(request, method));
  // The record is moved out of `params` and owned by the pair, while the Workspace keeps referring
  // to the router's profile.
  return std::pair<P, Workspace>{std::move(*params), *workspace};
}

// Gives the three path registrations that use it one response shape, filled from the grant.
nlohmann::json granted_json(const profile::GrantedPath& granted) {
  return workspace_entry_to_json(granted.path, granted.is_dir);
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8
  // characters, and empty input gives 4 * (2 / 3) = 0.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the text, which falls on the string's own terminator.
  // It takes the length as an int, so the input must not exceed INT_MAX bytes; the caller below
  // passes data read under kWorkspaceBinaryReadLimit.
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so it equals the number of base64 characters.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

nlohmann::json workspace_entry_to_json(std::string_view path, bool is_directory) {
  // The path is copied into the json value, so the view need not outlive this call.
  return nlohmann::json{{"path", std::string(path)}, {"isDirectory", is_directory}};
}

// The message is fixed and the label is the one variable part, which keeps the cause out of the
// response.
ResponseError workspace_error_response(std::string_view operation) {
  return ResponseError::make("workspace_error", "Workspace operation failed", false).with_operation(operation);
}

HostResponse workspace_error(const RequestFrame& request, std::string_view operation) {
  return HostResponse::from_error(request.id, workspace_error_response(operation));
}

// Used for parameters that decode but break a rule, such as a relative path or a text that is too
// large. Decoding errors are reported with their own error instead.
HostResponse workspace_invalid_params_response(const RequestFrame& request, std::string_view operation) {
  return HostResponse::from_error(
      request.id,
      ResponseError::make("invalid_params", "Workspace parameters are invalid", false).with_operation(operation));
}

HostResponse handle_workspace_register_open(HostRouter& router, const RequestFrame& request) {
  auto admitted = admit<WorkspaceRegisterOpenParams>(router, request, kRegisterOpen);
  // The error is already a complete response, with the request's id and the method's label where
  // one applies.
  if (!admitted) return std::move(admitted.error());
  // Bound by reference into `admitted`, so that object has to stay in scope while the operation
  // runs.
  auto& [params, ws] = *admitted;
  return answer(request, kRegisterOpen,
                profile::register_workspace_path(ws.authority, ws.lock, params.path, params.directory), granted_json);
}

// The record holds nothing but the path; whether the entry is a directory is read from the
// resulting grant.
HostResponse handle_workspace_register_save(HostRouter& router, const RequestFrame& request) {
  auto admitted = admit<WorkspacePathParams>(router, request, kRegisterSave);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(request, kRegisterSave, profile::register_save_target(ws.authority, ws.lock, params.path),
                granted_json);
}

HostResponse handle_workspace_register_drop(HostRouter& router, const RequestFrame& request) {
  auto admitted = admit<WorkspacePathParams>(router, request, kRegisterDrop);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(request, kRegisterDrop, profile::register_dropped_path(ws.authority, ws.lock, params.path),
                granted_json);
}

// Written out instead of calling admit, because the order differs: the authority is tested before
// the params are decoded. With no workspace loaded, even undecodable params are answered with
// workspace_unavailable.
HostResponse handle_workspace_register_git(HostRouter& router, const RequestFrame& request) {
  // Without an authority there is nothing to register with, whatever the
  // params say.
  auto ws = workspace_of(router);
  if (!ws) return unavailable(request, kRegisterGit);
  auto params = decode_params<WorkspacePathParams>(request.params);
  if (!params) return HostResponse::from_error(request.id, params.error());
  if (!passes_path_precheck(params->path)) return workspace_invalid_params_response(request, kRegisterGit.operation);
  return answer(request, kRegisterGit, profile::register_git_workspace(ws->authority, ws->lock, params->path),
                [](const profile::RegisteredGitWorkspace& registered) {
                  // The id is the whole answer; the path is not repeated.
                  return nlohmann::json{{"workspaceId", registered.workspace_id}};
                });
}

HostResponse handle_workspace_list_directory(HostRouter& router, const RequestFrame& request) {
  auto admitted = admit<WorkspacePathParams>(router, request, kListDirectory);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(
      request, kListDirectory, profile::list_workspace_directory(ws.authority, ws.lock, params.path),
      [](const std::vector<profile::GrantedDirectoryEntry>& entries) {
        // An explicit array makes an empty directory come out as []; a default json value would
        // come out as null.
        auto out = nlohmann::json::array();
        // The keys here are "is_dir" and "is_hidden", where the registrations answer with
        // "isDirectory". A reader of the responses has to handle both.
        for (const auto& e : entries)
          out.push_back({{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}, {"is_hidden", e.is_hidden}});
        return out;
      });
}

HostResponse handle_workspace_read_text_file(HostRouter& router, const RequestFrame& request) {
  auto admitted = admit<WorkspacePathParams>(router, request, kReadText);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  // The text itself is the result, as a bare JSON string.
  return answer(request, kReadText, profile::read_workspace_text_file(ws.authority, ws.lock, params.path),
                [](const std::string& text) { return nlohmann::json(text); });
}

HostResponse handle_workspace_read_binary_file(HostRouter& router, const RequestFrame& request) {
  auto admitted = admit<WorkspacePathParams>(router, request, kReadBinary);
  if (!admitted) return std::move(admitted.error());
  auto& [params, ws] = *admitted;
  return answer(request, kReadBinary,
                profile::read_workspace_file(ws.authority, ws.lock, params.path, profile::kWorkspaceBinaryReadLimit),
                [](const std::string& bytes) {
                  // Names the encoding beside the data, since the bytes may not be valid text and
                  // cannot stand in a JSON string as they are.
                  return nlohmann::json{{"encoding", "base64"}, {"data", base64(bytes)}};
                });
}

HostResponse handle_workspace_save_text_file(HostRouter& router, const RequestFrame& request) {
  auto params = decode_params<WorkspaceSaveTextParams>(request.params);
  if (!params) return HostResponse::from_error(request.id, params.error());
  // Both rules share one answer, so the front end cannot tell a bad path from an oversized text. A
  // text of exactly the limit passes.
  if (!passes_path_precheck(params->path) || params->contents.size() > profile::kWorkspaceSavedTextLimit)
    return workspace_invalid_params_response(request, kSaveText.operation);
  auto ws = workspace_of(router);
  if (!ws) return unavailable(request, kSaveText);
  return answer(request, kSaveText,
                profile::save_workspace_text_file(ws->authority, ws->lock, params->path, params->contents),
                [] { return nlohmann::json(nullptr); });
}

HostResponse handle_workspace_ensure_demo(HostRouter& router, const RequestFrame& request) {
  // No record is decoded here. A value from invalid_params_error means refusal, and that comes
  // before the authority is looked up.
  if (auto err = invalid_params_error(request.params)) return HostResponse::from_error(request.id, *err);
  auto ws = workspace_of(router);
  if (!ws) return unavailable(request, kEnsureDemo);
  // Answers with the path alone, as a bare string, and leaves out the directory flag of the grant.
  return answer(request, kEnsureDemo, profile::ensure_demo_workspace(ws->authority, ws->lock),
                [](const profile::GrantedPath& granted) { return nlohmann::json(granted.path); });
}

}  // namespace vorlith_host::router
