#pragma once
// The tool policy of a turn's skill: which tools are refused outright and
// which text arguments are refused by their content. Built fresh for every
// call and dropped after its one check.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/types/config.hpp"

namespace vorlith_agent::tools {

// What a value must look like: it ends with one of `suffixes`, or its last
// path component starts with one of `name_prefixes` (both lower-cased).
struct PathAllowList {
  std::vector<std::string> suffixes;
  std::vector<std::string> name_prefixes;
  bool operator==(const PathAllowList&) const = default;
};

// What a value must not contain: `folded` is sought in the lower-cased
// value, `exact` in the value as passed. The first match decides.
struct DenyList {
  std::vector<std::string> folded;
  std::vector<std::string> exact;
  bool operator==(const DenyList&) const = default;
};

// One rule on one string argument of a tool.
struct ArgConstraint {
  std::string arg;
  // Used when the allow list is not met; "{value}" is the tested value.
  std::string constraint_message;
  // Used when a deny pattern matches; "{value}" and "{matched}".
  std::string deny_message;
  std::optional<PathAllowList> allow;
  std::optional<DenyList> deny;
  bool operator==(const ArgConstraint&) const = default;
};

// One tool's entry: refused outright with `deny_message`, or checked
// argument by argument.
struct ToolRule {
  std::string tool;
  std::optional<std::string> deny_message;
  std::vector<ArgConstraint> args;
  bool operator==(const ToolRule&) const = default;
};

struct ToolPolicyViolation {
  enum class Kind { ToolDenied, ArgConstraintFailed, ArgDenied };
  Kind kind = Kind::ToolDenied;
  std::string tool;
  std::string arg;  // empty for ToolDenied
  std::string message;

  // The message: what the model sees.
  const std::string& display() const { return message; }
  // ToolDenied { tool: "write_file", message: "..." }: what the log shows.
  std::string debug() const;
  bool operator==(const ToolPolicyViolation&) const = default;
};

struct ToolPolicy {
  std::vector<ToolRule> rules;

  static ToolPolicy for_skill(vorlith_core::types::AgentSkill skill);
  // Only the first rule naming the tool is consulted; none: the call passes.
  std::optional<ToolPolicyViolation> check(std::string_view tool, const nlohmann::json& input) const;
};

namespace policy {

// The rule of run_shell_command: eleven destructive words and redirections.
ToolRule shell_safety_rule();
// ".ssh", ".gnupg", ".aws/credentials", ".kube/config".
std::vector<std::string> sensitive_path_patterns();
// A rule on "path" that only denies.
ArgConstraint sensitive_path_rule(const DenyList& deny, std::string deny_message);
// A rule on "path" that denies, then allows only what `allow` describes.
ArgConstraint devops_write_rule(const PathAllowList& allow, const DenyList& deny, std::string constraint_message,
                                std::string deny_message);

}  // namespace policy
}  // namespace vorlith_agent::tools
