#include "vorlith_agent/tools/builtin/git.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tools/builtin/text.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/agent_git.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::builtin::git {
namespace {

const std::string* text_argument(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

ToolResult outcome_result(std::string call_id, const vorlith_git::GitOutcome& outcome) {
  return {std::move(call_id), result_json(outcome.success, outcome.message), !outcome.success};
}

}  // namespace

ToolResult get_diff(std::string_view path, std::optional<std::string_view> file, std::string call_id) {
  std::vector<std::string> args = {"diff", "HEAD"};
  if (file) {
    args.emplace_back("--");
    args.emplace_back(*file);
  }
  text::LossyCharCounter counter;
  auto run = vorlith_git::run_read_only_git(path, args, nullptr,
                                            [&](vorlith_platform::OutputStream stream, std::string_view bytes) {
                                              if (stream == vorlith_platform::OutputStream::Stdout) counter.feed(bytes);
                                            });
  if (!run) return ToolResult::error(std::move(call_id), fmt::format("git diff failed: {}", run.error()));
  const std::size_t total = counter.finish();
  // The kept prefix holds far more than 10,000 characters' worth of bytes.
  std::string text = vorlith_core::utf8::decode_lossy(run->out);
  if (total <= kMaxDiffChars) return {std::move(call_id), std::move(text), false};
  text.resize(vorlith_core::utf8::first_chars(text, kMaxDiffChars).size());
  text += fmt::format("\n... [truncated, {} total chars]", total);
  return {std::move(call_id), std::move(text), false};
}

std::string format_status(const vorlith_git::RepositorySummary& summary) {
  std::string out = "{\n  \"is_repo\": ";
  out += summary.is_repo ? "true" : "false";
  out += ",\n  \"branch\": ";
  vorlith_core::json::append_string(out, summary.branch);
  out += fmt::format(",\n  \"changed_count\": {},\n  \"has_staged\": {},\n  \"insertions\": {},\n  \"deletions\": {}\n}}",
                     summary.changed_count, summary.has_staged ? "true" : "false", summary.insertions,
                     summary.deletions);
  return out;
}

std::string result_json(bool success, std::string_view message) {
  std::string out = "{\n  \"success\": ";
  out += success ? "true" : "false";
  out += ",\n  \"message\": ";
  vorlith_core::json::append_string(out, message);
  out += "\n}";
  return out;
}

ToolResult execute(const vorlith_providers::ToolCall& call, const std::atomic<bool>* cancel) {
  const std::string* given_path = text_argument(call.input, "path");
  const std::string path = given_path != nullptr ? *given_path : std::string(".");
  if (call.name == catalogue::kGitPush || call.name == catalogue::kGitPull) {
    const std::string verb = call.name == catalogue::kGitPush ? "push" : "pull";
    auto run = vorlith_git::run_user_git(path, {verb}, cancel);
    if (!run) return ToolResult::error(call.id, fmt::format("Failed to run git {}: {}", verb, run.error()));
    return outcome_result(call.id, {vorlith_git::failure_text(run->out, run->err), run->status == 0});
  }
  if (call.name == catalogue::kGitCommit) {
    const std::string* message = text_argument(call.input, "message");
    if (message == nullptr || message->empty()) return ToolResult::missing_argument(call.id, "message");
    auto outcome = vorlith_git::commit_tracked_changes(path, *message, cancel);
    if (!outcome) return ToolResult::error(call.id, outcome.error());
    return outcome_result(call.id, *outcome);
  }
  if (call.name == catalogue::kGitCreateBranch) {
    const std::string* name = text_argument(call.input, "branch_name");
    if (name == nullptr || name->empty()) return ToolResult::missing_argument(call.id, "branch_name");
    auto outcome = vorlith_git::create_branch(path, *name, cancel);
    if (!outcome) return ToolResult::error(call.id, outcome.error());
    return outcome_result(call.id, *outcome);
  }
  return ToolResult::error(call.id, fmt::format("Unknown git tool: {}", call.name));
}

}  // namespace vorlith_agent::tools::builtin::git
