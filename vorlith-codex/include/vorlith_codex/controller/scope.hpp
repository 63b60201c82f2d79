#pragma once
// The limits one thread runs under: turned into the configuration that
// thread/start and thread/resume send, and checked against what the server
// acknowledges before the thread is used.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_codex/app_server/error.hpp"
#include "vorlith_codex/app_server/protocol.hpp"

namespace vorlith_codex::app_server {
class CodexController;
}

namespace vorlith_codex::controller::scope {

using app_server::CodexController;
using app_server::CodexError;
using app_server::ThreadSnapshot;

inline constexpr std::string_view kInvalidCwdText = "Codex cwd must be an existing absolute project directory";

// The permission profile a workspace-write thread runs under, defined in
// the thread's own configuration: the whole machine readable, the
// controller's hidden paths not readable at all, writes only inside the
// checkout and the scratch directory, no network. The workspace-write
// sandbox mode alone lets a thread read everything the user can, the
// profile's secrets included.
inline constexpr std::string_view kPermissionProfile = "vorlith-branch";

enum class ApprovalPolicy { OnRequest, Untrusted, Never };

// "on-request", "untrusted" or "never".
std::string_view approval_policy_text(ApprovalPolicy policy);

struct ThreadScope {
  // The project checkout; an existing absolute directory. Sent as given.
  std::string cwd;
  // Left out of the request when absent.
  std::optional<std::string> model;
  // False: the read-only sandbox.
  bool workspace_write = true;
  ApprovalPolicy approval_policy = ApprovalPolicy::OnRequest;

  // The thread configuration. Creates the controller's scratch directory
  // when it has none; one created here stays with the controller whatever
  // the outcome.
  std::expected<nlohmann::json, CodexError> build(CodexController& controller) const;

  // Whether the server enforces exactly these limits: the approval policy
  // echoed, the permission profile in force (workspace-write), the sandbox
  // isolated, and writes allowed only inside the checkout and the scratch
  // directory, which must itself be writable.
  std::expected<void, CodexError> verify_acknowledgement(const CodexController& controller,
                                                         const ThreadSnapshot& snapshot) const;
};

// Non-empty, absolute and an existing directory (links followed).
std::expected<void, CodexError> check_scope_cwd(std::string_view cwd);

// Whether the thread works in the scope's project: both canonical paths
// equal.
std::expected<void, CodexError> check_thread_project(std::string_view thread_cwd, std::string_view scope_cwd);

}  // namespace vorlith_codex::controller::scope
