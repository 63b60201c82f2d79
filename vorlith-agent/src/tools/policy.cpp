#include "vorlith_agent/tools/policy.hpp"

#include <fmt/format.h>

#include <array>

#include "vorlith_core/json.hpp"
#include "vorlith_persistence/unicode_text.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools {
namespace {

using vorlith_core::types::AgentSkill;

constexpr std::string_view kOrchestrateRefusal =
    "Tool '{}' is not available in Orchestrate mode. Use start_workflow to delegate to a coding agent.";
constexpr std::string_view kSensitivePathMessage = "Blocked: writing to sensitive path '{value}'";
constexpr std::string_view kDevopsPathMessage =
    "Path '{value}' is not allowed in DevOps mode. Only config files (*.md, *.toml, *.yaml, *.json, .env*) can be "
    "edited. Use start_workflow for source code.";

// Every non-overlapping occurrence, left to right; what is inserted is not
// scanned again.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The last component of the value read as a slash-separated path, ignoring
// a trailing slash and "." components; empty for "..", the root or no
// component at all.
std::string_view file_name(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == ".") {
      if (slash == std::string_view::npos) return {};
      path = path.substr(0, slash);
      continue;
    }
    return last == ".." ? std::string_view() : last;
  }
  return {};
}

// The argument's text: a string member, else empty.
std::string argument_text(const nlohmann::json& input, const std::string& name) {
  if (!input.is_object()) return {};
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<ToolPolicyViolation> check_arg(std::string_view tool, const ArgConstraint& rule,
                                             const nlohmann::json& input) {
  const std::string value = argument_text(input, rule.arg);
  std::optional<std::string> lowered;
  auto lower = [&]() -> const std::string& {
    if (!lowered) lowered = vorlith_persistence::unicode_text::to_lower(value);
    return *lowered;
  };
  if (rule.deny) {
    std::optional<std::string> matched;
    for (const auto& pattern : rule.deny->folded) {
      if (lower().find(pattern) != std::string::npos) {
        matched = std::string(trim_blank(pattern));
        break;
      }
    }
    if (!matched) {
      for (const auto& pattern : rule.deny->exact) {
        if (value.find(pattern) != std::string::npos) {
          matched = pattern;
          break;
        }
      }
    }
    if (matched) {
      auto message = replace_all(replace_all(rule.deny_message, "{value}", value), "{matched}", *matched);
      return ToolPolicyViolation{ToolPolicyViolation::Kind::ArgDenied, std::string(tool), rule.arg, std::move(message)};
    }
  }
  if (rule.allow && (!rule.allow->suffixes.empty() || !rule.allow->name_prefixes.empty())) {
    const std::string& lowered_value = lower();
    const std::string_view name = file_name(lowered_value);
    bool passes = false;
    for (const auto& suffix : rule.allow->suffixes)
      passes = passes || std::string_view(lowered_value).ends_with(suffix);
    for (const auto& prefix : rule.allow->name_prefixes) passes = passes || name.starts_with(prefix);
    if (!passes)
      return ToolPolicyViolation{ToolPolicyViolation::Kind::ArgConstraintFailed, std::string(tool), rule.arg,
                                 replace_all(rule.constraint_message, "{value}", value)};
  }
  return std::nullopt;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  vorlith_core::json::append_string(out, value);
}

}  // namespace

std::string ToolPolicyViolation::debug() const {
  std::string out;
  switch (kind) {
    case Kind::ToolDenied: out = "ToolDenied { "; break;
    case Kind::ArgConstraintFailed: out = "ArgConstraintFailed { "; break;
    case Kind::ArgDenied: out = "ArgDenied { "; break;
  }
  append_field(out, "tool", tool);
  if (kind != Kind::ToolDenied) {
    out += ", ";
    append_field(out, "arg", arg);
  }
  out += ", ";
  append_field(out, "message", message);
  out += " }";
  return out;
}

ToolPolicy ToolPolicy::for_skill(AgentSkill skill) {
  ToolPolicy policy;
  const DenyList sensitive{{}, policy::sensitive_path_patterns()};
  switch (skill) {
    case AgentSkill::orchestrate:
      for (std::string_view tool :
           {catalogue::kWriteFile, catalogue::kEditFile, catalogue::kGitCommit, catalogue::kGitPush, catalogue::kGitPull,
            catalogue::kGitCreateBranch})
        policy.rules.push_back({std::string(tool), fmt::format(fmt::runtime(kOrchestrateRefusal), tool), {}});
      break;
    case AgentSkill::devops: {
      auto rule = policy::devops_write_rule({{".md", ".toml", ".yaml", ".yml", ".json"}, {".env"}}, sensitive,
                                            std::string(kDevopsPathMessage), std::string(kSensitivePathMessage));
      policy.rules.push_back({std::string(catalogue::kWriteFile), std::nullopt, {rule}});
      policy.rules.push_back({std::string(catalogue::kEditFile), std::nullopt, {rule}});
      break;
    }
    case AgentSkill::full: {
      auto rule = policy::sensitive_path_rule(sensitive, std::string(kSensitivePathMessage));
      policy.rules.push_back({std::string(catalogue::kWriteFile), std::nullopt, {rule}});
      policy.rules.push_back({std::string(catalogue::kEditFile), std::nullopt, {rule}});
      break;
    }
  }
  policy.rules.push_back(policy::shell_safety_rule());
  return policy;
}

std::optional<ToolPolicyViolation> ToolPolicy::check(std::string_view tool, const nlohmann::json& input) const {
  for (const auto& rule : rules) {
    if (rule.tool != tool) continue;
    if (rule.deny_message)
      return ToolPolicyViolation{ToolPolicyViolation::Kind::ToolDenied, std::string(tool), {}, *rule.deny_message};
    for (const auto& arg : rule.args)
      if (auto violation = check_arg(tool, arg, input)) return violation;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace policy {

ToolRule shell_safety_rule() {
  ArgConstraint command;
  command.arg = "command";
  command.deny_message = "Command blocked for safety: contains '{matched}'";
  command.deny = DenyList{{"rm ", "rm\t", "rmdir", "mv ", "dd ", "mkfs", "> ", ">> ", "sudo", "chmod", "chown"}, {}};
  return ToolRule{std::string(catalogue::kRunShellCommand), std::nullopt, {std::move(command)}};
}

std::vector<std::string> sensitive_path_patterns() { return {".ssh", ".gnupg", ".aws/credentials", ".kube/config"}; }

ArgConstraint sensitive_path_rule(const DenyList& deny, std::string deny_message) {
  return ArgConstraint{"path", {}, std::move(deny_message), std::nullopt, deny};
}

ArgConstraint devops_write_rule(const PathAllowList& allow, const DenyList& deny, std::string constraint_message,
                                std::string deny_message) {
  return ArgConstraint{"path", std::move(constraint_message), std::move(deny_message), allow, deny};
}

}  // namespace policy
}  // namespace vorlith_agent::tools
