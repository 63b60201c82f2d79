/*
 * Turns a requested working directory, approval policy and write mode into the parameters of a
 * thread request, and afterwards checks that the server's reply grants no more than was asked.
 * start_thread and resume_thread both run the same sequence: check the directory, build the
 * parameters, make the call, compare the thread's project, then verify the acknowledgement. Paths
 * are compared in canonical form, so that two spellings of one directory agree. The request alone
 * proves nothing, since other configuration can change what takes effect; a snapshot is returned
 * only after the reply has passed.
 */
#include "vorlith_codex/controller/scope.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_codex::controller::scope {

namespace {

std::unexpected<CodexError> failure(std::string text) { return std::unexpected(CodexError::protocol(std::move(text))); }

// The canonical form of a path; the error is the system's text.
std::expected<std::string, CodexError> canonical(std::string_view path) {
  auto resolved = vorlith_platform::canonical_path(path);
  if (!resolved) return failure(vorlith_platform::describe_os_error(resolved.error()));
  return std::move(*resolved);
}

// Gives a shared null for an absent key and for a value that is not an object, so lookups can be
// chained without checks. With no "sandbox" in the reply, for instance, its "type" is null too and
// the string test on it fails. The reference points into `object`, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Both tests are strict: null, 0 or the string "false" is neither true nor false here. A setting
// the server leaves out therefore never counts as confirmed.
bool is_false(const nlohmann::json& value) { return value.is_boolean() && !value.get<bool>(); }
bool is_true(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

// The same text goes into the request and is compared with the acknowledgement, so a spelling
// changed here changes both sides together.
std::string_view approval_policy_text(ApprovalPolicy policy) {
  switch (policy) {
    case ApprovalPolicy::OnRequest:
      return "on-request";
    case ApprovalPolicy::Untrusted:
      return "untrusted";
    case ApprovalPolicy::Never:
      return "never";
  }
  return "on-request";
}

// Has to run before the path is used for anything else. A relative path is refused, as is one that
// is missing or no directory. stat follows symbolic links, so a link to a directory passes.
std::expected<void, CodexError> check_scope_cwd(std::string_view cwd) {
  struct stat st {};
  const std::string path(cwd);
  // The order matters: front() needs a non-empty string, and the search for a NUL comes before
  // stat, which would see only the part ahead of it. "/a\0b" would otherwise be tested as "/a".
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return std::unexpected(CodexError::invalid_input(std::string(kInvalidCwdText)));
  return {};
}

// Resolves both sides first: if /link points to /work/p, a thread saved under /link belongs to the
// scope /work/p. A path that cannot be resolved is an error, not a mismatch.
std::expected<void, CodexError> check_thread_project(std::string_view thread_cwd, std::string_view scope_cwd) {
  auto project = canonical(scope_cwd);
  if (!project) return std::unexpected(std::move(project.error()));
  auto thread = canonical(thread_cwd);
  if (!thread) return std::unexpected(std::move(thread.error()));
  if (!vorlith_persistence::profile::same_path(*thread, *project))
    return failure("Codex thread belongs to another project");
  return {};
}

// Produces the parameters shared by starting and resuming; the callers add their own keys, such as
// the thread id. The scratch directory is obtained first, because its path goes into the
// environment, the writable roots and the permission profile.
std::expected<nlohmann::json, CodexError> ThreadScope::build(CodexController& controller) const {
  constexpr std::string_view kNotUtf8 = "path contains invalid UTF-8 characters";
  auto bound = controller.ensure_scratch();
  if (!bound) return failure(fmt::format("cannot create native worker scratch directory: {}", bound.error()));
  auto scratch = canonical(*bound);
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  // The JSON library throws when it serializes a string that is not valid UTF-8. Each path is
  // therefore checked before it enters the parameters and becomes an ordinary error instead.
  if (!vorlith_core::utf8::is_valid(*scratch)) return failure("scratch path is not UTF-8");
  const std::string& s = *scratch;
  // The first three name a directory, while TMPPREFIX is the start of a file name for zsh. With
  // scratch at /s it becomes /s/zsh, so those files also land inside the scratch directory.
  const std::pair<std::string_view, std::string> environment[] = {
      {"TMPDIR", s}, {"TMP", s}, {"TEMP", s}, {"TMPPREFIX", s + "/zsh"}};

  if (!vorlith_core::utf8::is_valid(cwd)) return failure(std::string(kNotUtf8));
  nlohmann::json params = nlohmann::json::object();
  // The directory goes out as the caller wrote it, while the workspace root below is its canonical
  // form.
  params["cwd"] = cwd;
  // The server takes a thread's sandbox mode or its permission profile,
  // never both.
  if (workspace_write)
    params["permissions"] = kPermissionProfile;
  else
    params["sandbox"] = "read-only";
  params["approvalPolicy"] = approval_policy_text(approval_policy);
  // Without a model the key is left out altogether, not sent as null.
  if (model) params["model"] = *model;

  auto project = canonical(cwd);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!vorlith_core::utf8::is_valid(*project)) return failure(std::string(kNotUtf8));
  params["runtimeWorkspaceRoots"] = nlohmann::json::array({*project});

  nlohmann::json config = nlohmann::json::object();
  // Takes the usual temporary places out of the writable set, leaving the scratch directory as the
  // one extra root. verify_acknowledgement later looks for these same choices in the reply.
  config["sandbox_workspace_write.exclude_slash_tmp"] = true;
  config["sandbox_workspace_write.exclude_tmpdir_env_var"] = true;
  config["sandbox_workspace_write.network_access"] = false;
  config["sandbox_workspace_write.writable_roots"] = nlohmann::json::array({s});
  // Each name becomes one dotted key, such as "shell_environment_policy.set.TMPDIR". This happens
  // in both modes, read-only included.
  for (const auto& [name, value] : environment) config[fmt::format("shell_environment_policy.set.{}", name)] = value;
  if (workspace_write) {
    // Below a hidden path nothing is readable however another entry names
    // it, except a writable root: the checkout may lie inside a hidden
    // folder (the profile's worktrees) and stays readable and writable.
    nlohmann::json filesystem = nlohmann::json::object();
    // Starts from everything readable, then hides paths, then opens the two writable ones. With /h
    // hidden and the checkout at /h/w, the map holds "/h" as none and "/h/w" as write.
    filesystem["/"] = "read";
    for (const auto& hidden : controller.hidden_paths()) {
      if (!vorlith_core::utf8::is_valid(hidden)) return failure(std::string(kNotUtf8));
      filesystem[hidden] = "none";
    }
    // Written after the hidden paths on purpose: if the checkout or the scratch directory is
    // itself in the hidden list, the key is the same and the later value replaces "none".
    filesystem[*project] = "write";
    filesystem[s] = "write";
    const std::string profile = fmt::format("permissions.{}", kPermissionProfile);
    config[profile + ".filesystem"] = std::move(filesystem);
    config[profile + ".network.enabled"] = false;
  }
  params["config"] = std::move(config);
  return params;
}

// Compares the server's reply with this scope and fails on the first thing that is missing or
// differs. The scope must be the one the request was built from, as its fields are the expected
// values. The approval policy is checked in both modes; after that read-only and workspace-write
// go separate ways.
std::expected<void, CodexError> ThreadScope::verify_acknowledgement(const CodexController& controller,
                                                                    const ThreadSnapshot& snapshot) const {
  const nlohmann::json& acknowledgement = snapshot.acknowledgement;
  const nlohmann::json& policy = member(acknowledgement, "approvalPolicy");
  if (!policy.is_string() || policy.get_ref<const std::string&>() != approval_policy_text(approval_policy))
    return failure("Codex did not acknowledge the requested approval policy");
  const nlohmann::json& sandbox = member(acknowledgement, "sandbox");
  const nlohmann::json& type = member(sandbox, "type");

  if (!workspace_write) {
    const bool read_only = type.is_string() && type.get_ref<const std::string&>() == "readOnly";
    const bool network = sandbox.is_object() && sandbox.contains("networkAccess");
    // In read-only mode a reply may leave networkAccess out, but if it is there it has to be
    // false. The contains test must come first, because operator[] on a const JSON object is
    // undefined for a missing key.
    if (!read_only || (network && !is_false(sandbox["networkAccess"])))
      return failure("Codex did not enforce the requested read-only sandbox");
    return {};
  }

  // The server names the profile in force and reports what it allows in
  // the sandbox object checked below. Other configuration layers (the
  // repository's own among them) can add entries to a profile of this
  // name: an added writable root or network access shows there, and a
  // profile made to extend another would take that one's rules.
  const nlohmann::json& active = member(acknowledgement, "activePermissionProfile");
  const nlohmann::json& profile = member(active, "id");
  // The id must match exactly, and "extends" has to be absent or null.
  if (!profile.is_string() || profile.get_ref<const std::string&>() != kPermissionProfile ||
      !member(active, "extends").is_null())
    return failure("Codex did not enforce the workspace permission profile");
  // Unlike the read-only case, all three flags must be present here: an omitted one reads as null
  // and fails its test.
  if (!type.is_string() || type.get_ref<const std::string&>() != "workspaceWrite" ||
      !is_false(member(sandbox, "networkAccess")) || !is_true(member(sandbox, "excludeSlashTmp")) ||
      !is_true(member(sandbox, "excludeTmpdirEnvVar")))
    return failure("Codex did not enforce the isolated workspace sandbox");
  auto project = canonical(cwd);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!controller.server_scratch()) return failure("worker scratch directory is missing");
  auto scratch = canonical(*controller.server_scratch());
  if (!scratch) return std::unexpected(std::move(scratch.error()));

  // The list may be narrower than requested but not wider. With the checkout at /w/p and scratch
  // at /s, [/s, /w/p/out] passes, [/w/p] fails for want of the scratch directory, and [/s, /etc]
  // fails at /etc.
  const nlohmann::json& roots = member(sandbox, "writableRoots");
  if (!roots.is_array()) return failure("Codex did not report its writable roots");
  constexpr std::string_view kScratchUnacknowledged = "Codex did not acknowledge the worker scratch directory";
  if (roots.empty()) return failure(std::string(kScratchUnacknowledged));
  bool scratch_writable = false;
  for (const auto& root : roots) {
    if (!root.is_string()) return failure("invalid writable root");
    // Roots are resolved before the comparison, so a link inside the checkout that leads elsewhere
    // is judged by its target. One that cannot be resolved fails the whole check.
    auto resolved = canonical(root.get_ref<const std::string&>());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const bool is_scratch = vorlith_persistence::profile::same_path(*resolved, *scratch);
    if (!is_scratch && !vorlith_persistence::profile::path_starts_with(*resolved, *project))
      return failure("Codex sandbox permits writes outside the assigned checkout and scratch directory");
    scratch_writable = scratch_writable || is_scratch;
  }
  if (!scratch_writable) return failure(std::string(kScratchUnacknowledged));
  return {};
}

}  // namespace vorlith_codex::controller::scope

namespace vorlith_codex::app_server {

namespace {

constexpr std::string_view kAnotherThreadText = "thread/resume returned another thread";

}  // namespace

// The directory is checked before build, which may create the scratch directory. Once the call has
// succeeded, a reply for another project or with a wider sandbox is turned into an error, and the
// caller gets no snapshot.
boost::asio::awaitable<std::expected<ThreadSnapshot, CodexError>> CodexController::start_thread(
    controller::scope::ThreadScope scope) {
  if (auto valid = controller::scope::check_scope_cwd(scope.cwd); !valid) co_return std::unexpected(valid.error());
  auto params = scope.build(*this);
  if (!params) co_return std::unexpected(std::move(params.error()));
  (*params)["ephemeral"] = false;
  auto result = co_await call("thread/start", std::move(*params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto snapshot = ThreadSnapshot::from_acknowledgement(*result);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (auto same = controller::scope::check_thread_project(snapshot->cwd, scope.cwd); !same)
    co_return std::unexpected(std::move(same.error()));
  if (auto verified = scope.verify_acknowledgement(*this, *snapshot); !verified)
    co_return std::unexpected(std::move(verified.error()));
  co_return std::move(*snapshot);
}

// Reads the thread twice. The first read shows which project it belongs to before anything is
// resumed; the second supplies the turns, which the resume request asks the server to leave out.
boost::asio::awaitable<std::expected<ThreadSnapshot, CodexError>> CodexController::resume_thread(
    std::string thread_id, controller::scope::ThreadScope scope) {
  using controller::scope::check_thread_project;
  if (auto valid = controller::CodexTaskIdentity::validate_id(thread_id); !valid)
    co_return std::unexpected(valid.error());
  if (auto valid = controller::scope::check_scope_cwd(scope.cwd); !valid) co_return std::unexpected(valid.error());

  auto saved = co_await read_history(thread_id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (auto same = check_thread_project(saved->cwd, scope.cwd); !same) co_return std::unexpected(std::move(same.error()));

  auto params = scope.build(*this);
  if (!params) co_return std::unexpected(std::move(params.error()));
  (*params)["threadId"] = thread_id;
  (*params)["excludeTurns"] = true;
  auto result = co_await call("thread/resume", std::move(*params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto resumed = ThreadSnapshot::from_acknowledgement(*result);
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  // The reply must be about the thread asked for before its sandbox means anything.
  if (resumed->id != thread_id) co_return std::unexpected(CodexError::protocol(std::string(kAnotherThreadText)));
  if (auto same = check_thread_project(resumed->cwd, scope.cwd); !same)
    co_return std::unexpected(std::move(same.error()));
  if (auto verified = scope.verify_acknowledgement(*this, *resumed); !verified)
    co_return std::unexpected(std::move(verified.error()));

  // Read after the resume, so the turns are those of the thread as it now stands. Identity and
  // project are checked again, because this is a new reply and not the one verified above.
  auto history = co_await read_history(thread_id);
  if (!history) co_return std::unexpected(std::move(history.error()));
  if (history->id != thread_id) co_return std::unexpected(CodexError::protocol(std::string(kAnotherThreadText)));
  if (auto same = check_thread_project(history->cwd, scope.cwd); !same)
    co_return std::unexpected(std::move(same.error()));
  // A history read is not the reply that was verified. Moving the acknowledgement over gives the
  // caller one snapshot with both the turns and the settings in force.
  history->acknowledgement = std::move(resumed->acknowledgement);
  co_return std::move(*history);
}

}  // namespace vorlith_codex::app_server
