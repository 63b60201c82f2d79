/*
 * Builds the JSON schema for a supervisor model's answer from the current fork snapshots, then
 * checks the answer against those snapshots. supervisor_decision_schema offers an action only when
 * some fork can take it and lists the usable fork ids as an enum. parse_supervisor_decision
 * decodes the value and tests each action again, because a schema sent to a model does not
 * guarantee what comes back. Both derive their lists through is_flow_run and candidates_of, so a
 * caller must give them the same forks and the same pending flag.
 */
#include "vorlith_agent/chat/supervisor_decision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::chat {
namespace {

using nlohmann::json;
using vorlith_core::types::SupervisorAction;
using vorlith_core::types::SupervisorWakeDecision;
using Decision = std::expected<SupervisorWakeDecision, std::string>;

// The pointer reaches into the given object, so it is good only while that object lives unchanged.
// A missing key, a non-string value and a non-object all give null, so malformed snapshots read as
// absent fields and do not throw.
const std::string* text_of(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// One fork with a non-null flow is enough to put the whole run under the Flow rules.
bool is_flow_run(std::span<const json> forks) {
  return std::any_of(forks.begin(), forks.end(), [](const json& fork) {
    if (!fork.is_object()) return false;
    auto flow = fork.find("flow");
    return flow != fork.end() && !flow->is_null();
  });
}

// Fork ids sorted by the action they can take. One id can sit in several lists: a stuck fork lands
// in followup, cancel and retry.
struct Candidates {
  std::vector<std::string> followup, cancel, retry, completion;
};

Candidates candidates_of(std::span<const json> forks, bool flow_run) {
  Candidates c;
  for (const auto& fork : forks) {
    const std::string* id = text_of(fork, "fork_id");
    if (id == nullptr) continue;
    const std::string* status_text = text_of(fork, "status");
    const std::string_view status = status_text ? std::string_view(*status_text) : std::string_view();
    if (!id->empty() && status_text != nullptr) {
      if (one_of(status, {"running", "waiting", "stuck"})) c.followup.push_back(*id);
      if (one_of(status, {"running", "waiting", "stuck", "validating", "retrying", "failed", "lost", "timeout"}))
        c.cancel.push_back(*id);
      // A done fork can be retried only in a Flow run, where a finished upstream stage may have to
      // run again.
      if (one_of(status, {"failed", "lost", "stuck", "timeout"}) || (flow_run && status == "done"))
        c.retry.push_back(*id);
    }
    if (flow_run) {
      auto flow = fork.find("flow");
      // In a Flow run only a stage with is_result exactly true can complete the run. The contains
      // test comes first because at throws on a missing key.
      const bool result_stage = flow != fork.end() && flow->is_object() && flow->contains("is_result") &&
                                flow->at("is_result") == true;
      if (!result_stage) continue;
    }
    const std::string* outcome = text_of(fork, "validation_outcome");
    // Being done is not enough: a done fork with no validation_outcome, or with any other outcome,
    // is not offered as a winner.
    if (status == "done" && outcome != nullptr && one_of(*outcome, {"passed", "git_only"}))
      c.completion.push_back(*id);
  }
  return c;
}

json string_schema() { return {{"type", "string"}}; }
json enum_schema(const std::vector<std::string>& values) { return {{"type", "string"}, {"enum", values}}; }

// Makes a closed object in which each field is required and "type" may hold only the tag. For
// cancel_branch the required list becomes type, fork_id, reason, and any extra key breaks the
// schema.
json variant_schema(std::string_view tag, std::initializer_list<std::pair<std::string_view, json>> fields) {
  json properties = {{"type", enum_schema({std::string(tag)})}};
  json required = json::array({"type"});
  for (const auto& [key, schema] : fields) {
    properties[std::string(key)] = schema;
    required.push_back(key);
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
          {"additionalProperties", false}};
}

std::string invalid(std::string_view what) { return fmt::format("{}{}", kInvalidDecisionPrefix, what); }

const json* snapshot_of(std::span<const json> forks, std::string_view id) {
  for (const auto& fork : forks) {
    const std::string* fork_id = text_of(fork, "fork_id");
    if (fork_id != nullptr && *fork_id == id) return &fork;
  }
  return nullptr;
}

}  // namespace

json supervisor_decision_schema(std::span<const json> forks, bool pending_user_input) {
  const Candidates c = candidates_of(forks, is_flow_run(forks));
  json variants = json::array();
  // Left out while a question is open, so the model is not offered a second one; the parser
  // refuses it as well.
  if (!pending_user_input) variants.push_back(variant_schema("request_user_input", {{"question", string_schema()}}));
  if (!c.followup.empty())
    variants.push_back(variant_schema("request_branch_followup",
                                      {{"fork_id", enum_schema(c.followup)}, {"instruction", string_schema()}}));
  if (!c.cancel.empty())
    variants.push_back(
        variant_schema("cancel_branch", {{"fork_id", enum_schema(c.cancel)}, {"reason", string_schema()}}));
  if (!c.retry.empty())
    variants.push_back(variant_schema("retry_branch", {{"fork_id", enum_schema(c.retry)}, {"reason", string_schema()}}));
  if (!c.completion.empty())
    variants.push_back(variant_schema("declare_run_complete", {{"winner_fork_id", enum_schema(c.completion)}}));

  json actions;
  if (variants.empty()) {
    // A question is outstanding and no branch can take any action: only a
    // report is possible.
    actions = {{"type", "array"},
               {"maxItems", 0},
               {"items",
                {{"type", "object"},
                 {"properties", json::object()},
                 {"required", json::array()},
                 {"additionalProperties", false}}}};
  } else {
    actions = {{"type", "array"}, {"maxItems", kDecisionActionLimit}, {"items", {{"anyOf", std::move(variants)}}}};
  }
  return {{"type", "object"},
          {"required", json::array({"report", "actions"})},
          {"additionalProperties", false},
          {"properties", {{"report", string_schema()}, {"actions", std::move(actions)}}}};
}

Decision parse_supervisor_decision(const json& value, std::span<const json> forks, bool pending_user_input) {
  auto decoded = vorlith_core::record::from_value<SupervisorWakeDecision>(value);
  if (!decoded)
    return std::unexpected(invalid(fmt::format("response must match decision schema: {}", decoded.error().display())));
  const SupervisorWakeDecision& decision = *decoded;
  // An empty report is valid only without actions, which is how a wake stays silent. The length
  // limit counts characters, not bytes, so text in a multi-byte script gets the same room as
  // ASCII.
  if ((vorlith_core::utf8::trim_white_space(decision.report).empty() && !decision.actions.empty()) ||
      vorlith_core::utf8::count_chars(decision.report) > kDecisionReportChars ||
      decision.actions.size() > kDecisionActionLimit)
    return std::unexpected(invalid("decision bounds violated"));

  const bool flow_run = is_flow_run(forks);
  const Candidates c = candidates_of(forks, flow_run);
  for (const auto& action : decision.actions) {
    const std::string* fork_id = nullptr;
    if (std::holds_alternative<SupervisorAction::RequestUserInput>(action.value)) {
      if (pending_user_input)
        return std::unexpected(invalid(
            "a question is already outstanding; report the current state and let the user's answer arrive instead "
            "of asking again"));
      continue;
    }
    if (const auto* complete = std::get_if<SupervisorAction::DeclareRunComplete>(&action.value)) {
      // Checked against the candidate list and not the status alone, since completion also depends
      // on the validation outcome and, in a Flow run, on the result stage.
      if (std::find(c.completion.begin(), c.completion.end(), complete->winner_fork_id) == c.completion.end())
        return std::unexpected(invalid("completion must name a validated done Flow result stage"));
      fork_id = &complete->winner_fork_id;
    } else if (const auto* followup = std::get_if<SupervisorAction::RequestBranchFollowup>(&action.value)) {
      fork_id = &followup->fork_id;
    } else if (const auto* cancel = std::get_if<SupervisorAction::CancelBranch>(&action.value)) {
      fork_id = &cancel->fork_id;
    } else if (const auto* retry = std::get_if<SupervisorAction::RetryBranch>(&action.value)) {
      fork_id = &retry->fork_id;
    }
    // A question has already gone on to the next action, and the four kinds that name a fork have
    // set fork_id above.
    const json* snapshot = snapshot_of(forks, *fork_id);
    if (snapshot == nullptr) return std::unexpected(invalid("fork is outside the current run"));
    // Its status was covered by the candidate list, so the status rules below do not apply.
    if (std::holds_alternative<SupervisorAction::DeclareRunComplete>(action.value)) continue;

    const std::string* status_text = text_of(*snapshot, "status");
    const std::string_view status = status_text ? std::string_view(*status_text) : std::string_view();
    bool allowed = false;
    if (std::holds_alternative<SupervisorAction::RequestBranchFollowup>(action.value))
      allowed = one_of(status, {"running", "waiting", "stuck"});
    else if (std::holds_alternative<SupervisorAction::CancelBranch>(action.value))
      allowed = !one_of(status, {"done", "cancelled"});
    else
      allowed = one_of(status, {"failed", "lost", "stuck", "timeout"}) || (flow_run && status == "done");
    // The first action that fails refuses the whole decision; no shortened list of valid actions
    // is returned.
    if (!allowed)
      return std::unexpected(invalid(
          "that branch state cannot accept this action; choose an action that matches the current branch status"));
  }
  return decision;
}

}  // namespace vorlith_agent::chat
