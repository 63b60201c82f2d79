// fork_explore: the tool call turned into a validated run description (run
// id, merge strategy, each fork's backend, agent and contract), then
// persisted once as a supervised run. Ids derive from the parent session,
// the call id and the approach index only, so a retried call replays the
// run it made instead of making a second one.
#include <fmt/format.h>

#include <cstdlib>

#include "tools/builtin/arguments.hpp"
#include "tools/orchestration/handlers.hpp"
#include "vorlith_agent/discovery/project_profile.hpp"
#include "vorlith_agent/tools/builtin/worker/tile_id.hpp"
#include "vorlith_agent/tools/orchestration/flow_contract.hpp"
#include "vorlith_agent/tools/orchestration/fork_explore.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/session_workspace.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/runs/replay.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/runs/run_view.hpp"

namespace vorlith_agent::tools::orchestration {
namespace {

using nlohmann::json;
namespace arguments = builtin::arguments;
namespace sdb = vorlith_persistence::session_db;

constexpr std::string_view kForkLogTarget = "vorlith_agent::tools::orchestration";
constexpr std::string_view kProjectChecks = "project_checks_v1";
constexpr std::string_view kE2b = "e2b-sandbox";
constexpr std::string_view kLocal = "local-worktree";
// The goal is limited in characters and each criterion in bytes, so the two limits are measured
// differently on non-ASCII text.
constexpr std::size_t kMaxGoalChars = 8000;
constexpr std::size_t kMaxCriterionBytes = 500;
constexpr std::size_t kMaxCriteria = 10;

ToolResult fail(const ToolCall& call, std::string message) { return ToolResult::error(call.id, std::move(message)); }

bool is_backend(std::string_view text) { return text == kE2b || text == kLocal; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first 500 characters of the task, cut further to whole characters
// within 500 bytes: the store holds every criterion to 500 bytes.
std::string default_criterion(std::string_view task) {
  // Characters are cut first and bytes second. A task of 500 three-byte characters starts at 1500
  // bytes and loses whole characters until 166 remain, at 498 bytes.
  std::string_view head = vorlith_core::utf8::first_chars(task, kMaxCriterionBytes);
  while (head.size() > kMaxCriterionBytes) {
    auto last = vorlith_core::utf8::decode_last(head);
    // When the tail does not decode, one byte is dropped instead, so the loop shrinks the text on
    // every pass and must end.
    head.remove_suffix(last ? last->length : 1);
  }
  return std::string(head);
}

// Without a flow: the environment's choice, else a sandbox for a chat of
// the cloud provider, else none.
std::optional<std::string> default_backend(const DelegationContext& context) {
  if (const char* env = std::getenv("VORLITH_ENSEMBLE_EXECUTION_BACKEND")) {
    // The value is trimmed and lowercased before the comparison, so " Local-Worktree " selects
    // local-worktree. An unknown value is ignored and the session's provider decides instead.
    auto chosen = ascii_lower(vorlith_core::utf8::trim_white_space(env));
    if (is_backend(chosen)) return chosen;
  }
  if (context.parent_session_id && context.session_db) {
    auto session = sdb::get_session(*context.session_db, *context.parent_session_id);
    // A failed session lookup is not an error here; it only means that no default is offered.
    if (session && session->provider == "vorlith-cloud") return std::string(kE2b);
  }
  return std::nullopt;
}

// The criteria of an approach: its leading strings, trimmed.
std::vector<std::string> leading_criteria(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Stops at the first item that is not a string instead of skipping it: ["a", 1, "b"] gives
    // only "a". If the first item is not a string the result is empty, which describe rejects.
    if (!item.is_string()) break;
    out.emplace_back(vorlith_core::utf8::trim_white_space(item.get_ref<const std::string&>()));
  }
  return out;
}

bool same_or_both_absent(const json& a, std::string_view a_key, const json& b, std::string_view b_key) {
  const json* x = arguments::member(a, a_key);
  const json* y = arguments::member(b, b_key);
  // With at least one pointer null, comparing the pointers is true only when both are null, so a
  // member present on one side alone is a mismatch.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// Holds the launch to a flow contract that came with the context rather than with the call. It
// returns nothing on acceptance. The first refusals name a malformed trusted contract; after that,
// every difference gets the same mismatch text.
std::optional<std::string> check_trusted_launch(const json& trusted, std::string_view prompt, const json& approaches,
                                                std::string_view merge_strategy, const json* max_forks) {
  if (!trusted.is_object()) return "fork_explore trusted flow_contract must be an object";
  const auto* objective = arguments::text(trusted, "objective");
  if (objective == nullptr) return "fork_explore trusted flow_contract has no objective";
  const json* stages = arguments::member(trusted, "stages");
  if (stages == nullptr || !stages->is_array()) return "fork_explore trusted flow_contract has no stages";
  const std::string mismatch = "fork_explore launch does not match the trusted request";
  const json* schema = arguments::member(trusted, "schema_version");
  // Schemas 2 and 3 name a recipe per stage, so the approach is compared with its stage. With any
  // other schema the approach must state git_integrity itself.
  const bool staged_recipes = schema != nullptr && schema->is_number_integer() &&
                              (schema->get<std::int64_t>() == 2 || schema->get<std::int64_t>() == 3);
  // The strategy arrives already normalised by describe. A call that leaves it out has become
  // best-of-n by now and is refused, so consensus has to be spelled out.
  if (prompt != *objective || merge_strategy != "consensus") return mismatch;
  // Compares the raw argument, not the clamped one, so leaving max_forks out is a mismatch even
  // for three stages, where the default would have fitted.
  if (max_forks == nullptr || !max_forks->is_number_integer() ||
      max_forks->get<std::int64_t>() != static_cast<std::int64_t>(stages->size()))
    return mismatch;
  if (approaches.size() != stages->size()) return mismatch;
  // Approaches and stages are paired by position, so the same approaches in another order do not
  // match unless the stages are alike.
  for (std::size_t i = 0; i < stages->size(); ++i) {
    const json& approach = approaches[i];
    const json& stage = (*stages)[i];
    if (!approach.is_object() || !stage.is_object()) return mismatch;
    // An extra member is refused rather than ignored, so a launch cannot carry settings that the
    // comparisons below do not look at.
    if (has_unknown_key(approach, kApproachMembers)) return mismatch;
    if (!same_or_both_absent(approach, "task", stage, "responsibility")) return mismatch;
    const auto* goal = arguments::text(approach, "goal");
    // Each branch must repeat the whole objective as its goal, character for character; describe
    // trims goals only later.
    if (goal == nullptr || *goal != *objective) return mismatch;
    const json* recipe = arguments::member(approach, "validator_recipe");
    if (staged_recipes) {
      if (!same_or_both_absent(approach, "validator_recipe", stage, "validator_recipe")) return mismatch;
    } else if (recipe == nullptr || *recipe != "git_integrity") {
      return mismatch;
    }
    const json* writable = arguments::member(approach, "writable");
    // Must be present and true. The default of true that describe applies does not help here.
    if (writable == nullptr || *writable != true) return mismatch;
  }
  return std::nullopt;
}

// A launch in two parallel forms: forks is the JSON given back to the caller and records is what
// gets persisted. Entry i of both describes the same approach, so a step that changes a field held
// in both, such as cwd, must update both.
struct Launch {
  std::string run_id;
  std::string prompt;
  std::string merge_strategy;
  std::optional<json> flow_contract;
  json forks = json::array();
  std::vector<vorlith_supervisor::SupervisedForkRequest> records;
};

// Everything but persistence; a failure is the tool's answer.
std::expected<Launch, ToolResult> describe(const ToolCall& call, const DelegationContext& context) {
  const auto* prompt = arguments::required_text(call.input, "prompt");
  if (prompt == nullptr) return std::unexpected(ToolResult::missing_argument(call.id, "prompt"));
  const json* approaches = arguments::member(call.input, "approaches");
  if (approaches == nullptr || !approaches->is_array() || approaches->empty())
    return std::unexpected(ToolResult::missing_argument(call.id, "approaches"));
  // Borrows the array inside call.input without copying it, so the span must not be used once the
  // call is gone.
  const std::span<const json> approach_list(approaches->get_ref<const json::array_t&>());

  Launch launch;
  launch.prompt = *prompt;
  auto contract = parse_flow_contract(arguments::member(call.input, "flow_contract"), approach_list);
  if (!contract) return std::unexpected(fail(call, std::move(contract.error())));
  if (context.trusted_flow_contract) {
    // The trusted contract goes through the same parser and the same approaches as the call's own,
    // so the two are compared in parsed form. One being absent while the other is present is also
    // a mismatch.
    auto trusted = parse_flow_contract(&*context.trusted_flow_contract, approach_list);
    if (!trusted) return std::unexpected(fail(call, std::move(trusted.error())));
    if (contract->has_value() != trusted->has_value() || (contract->has_value() && **contract != **trusted))
      return std::unexpected(fail(call, "fork_explore flow_contract does not match the trusted request"));
  }
  launch.flow_contract = *contract;

  const auto* strategy = arguments::text(call.input, "merge_strategy");
  // An unknown strategy is not an error; it falls back to best-of-n just as a missing one does.
  launch.merge_strategy = strategy != nullptr && (*strategy == "best-of-n" || *strategy == "consensus" ||
                                                  *strategy == "first-wins")
                              ? *strategy
                              : std::string("best-of-n");
  const json* max_forks_given = arguments::member(call.input, "max_forks");
  std::uint64_t max_forks = 3;
  if (max_forks_given != nullptr) {
    // Clamping turns 0 into 1 and 9 into 5. A value that does not read as a count leaves the
    // default of 3.
    if (auto value = arguments::count_value(*max_forks_given)) max_forks = std::clamp<std::uint64_t>(*value, 1, 5);
  }

  // This has to follow the normalising above, since it takes the final strategy, but it also takes
  // the raw max_forks to tell a given value from a default.
  if (context.trusted_flow_contract) {
    if (auto refused = check_trusted_launch(*context.trusted_flow_contract, launch.prompt, *approaches,
                                            launch.merge_strategy, max_forks_given))
      return std::unexpected(fail(call, std::move(*refused)));
  }
  // Too many approaches fail the call instead of being cut. This holds for trusted launches too:
  // six stages with max_forks 6 pass the match above, but the limit has been clamped to 5, so the
  // launch is refused here.
  if (approaches->size() > max_forks) {
    return std::unexpected(fail(call, fmt::format("fork_explore rejected: {} approaches exceeds max_forks {}",
                                                  approaches->size(), max_forks)));
  }

  // With parent "ab12" and call "c1" the run is "ens-ab12-c1". The fork and dispatch ids are built
  // on this text, so a change of format would stop a repeated call from finding its stored run.
  launch.run_id = context.parent_session_id ? fmt::format("ens-{}-{}", *context.parent_session_id, call.id)
                                            : fmt::format("ens-{}", call.id);
  const bool flow_mode = context.trusted_flow_contract.has_value() || arguments::member(call.input, "flow_contract");

  std::optional<std::string> run_backend;
  if (const json* given = arguments::member(call.input, "execution_backend")) {
    const auto* text = given->is_string() ? given->get_ptr<const std::string*>() : nullptr;
    if (text == nullptr || !is_backend(*text)) {
      return std::unexpected(fail(call, fmt::format("unsupported execution_backend in fork_explore: {}",
                                                    text ? *text : given->dump())));
    }
    run_backend = *text;
  }
  // A flow gets no backend from the environment or the session's provider; its backends come only
  // from what the call states and from the agent type.
  const std::optional<std::string> fallback_backend = flow_mode ? std::nullopt : default_backend(context);

  std::string default_cwd = "~";
  if (context.snapshot && context.snapshot->active_project) default_cwd = *context.snapshot->active_project;

  // Builds one fork and one record per approach. The first invalid approach fails the whole
  // launch, and since nothing has been persisted yet there is nothing to undo.
  for (std::size_t i = 0; i < approaches->size(); ++i) {
    const json& approach = (*approaches)[i];
    const auto* task = arguments::required_text(approach, "task");
    if (task == nullptr)
      return std::unexpected(fail(call, fmt::format("Missing required field 'task' in approaches[{}]", i)));
    const auto* goal_given = arguments::text(approach, "goal");
    // The goal falls back to the task and is trimmed either way, while the task itself is passed
    // on as given.
    std::string goal(vorlith_core::utf8::trim_white_space(goal_given ? *goal_given : *task));
    std::vector<std::string> criteria;
    if (const json* given = arguments::member(approach, "success_criteria")) {
      // The size is checked on the raw array, before leading_criteria can shorten it. An explicit
      // empty array is an error; only a missing member gets the default criterion.
      if (!given->is_array() || given->empty() || given->size() > kMaxCriteria) {
        return std::unexpected(
            fail(call, fmt::format("approaches[{}].success_criteria must contain 1..10 strings", i)));
      }
      criteria = leading_criteria(*given);
    } else {
      criteria.push_back(default_criterion(*task));
    }
    const auto* recipe_given = arguments::text(approach, "validator_recipe");
    std::string recipe = recipe_given ? *recipe_given : std::string("git_integrity");
    const json* writable_given = arguments::member(approach, "writable");
    const bool writable = writable_given != nullptr && writable_given->is_boolean() ? writable_given->get<bool>() : true;
    bool valid = !goal.empty() && vorlith_core::utf8::count_chars(goal) <= kMaxGoalChars && !criteria.empty() &&
                 vorlith_supervisor::flow_contract::is_validator_recipe(recipe);
    // One blank or oversized criterion invalidates the approach. Criteria the caller gave are
    // never shortened; only the default one is cut to fit.
    for (const auto& criterion : criteria) valid = valid && !criterion.empty() && criterion.size() <= kMaxCriterionBytes;
    if (!valid) return std::unexpected(fail(call, fmt::format("invalid supervised contract in approaches[{}]", i)));

    const auto* label_given = arguments::text(approach, "label");
    // Default labels count from 1 while ids count from 0, so "fork-1" belongs to the fork whose id
    // ends in "-f0".
    std::string label = label_given ? *label_given : fmt::format("fork-{}", i + 1);

    std::optional<std::string> backend;
    if (const json* given = arguments::member(approach, "execution_backend")) {
      const auto* text = given->is_string() ? given->get_ptr<const std::string*>() : nullptr;
      if (text == nullptr || !is_backend(*text)) {
        return std::unexpected(fail(call, fmt::format("unsupported execution_backend in approaches[{}]: {}", i,
                                                      text ? *text : given->dump())));
      }
      backend = *text;
    }
    const auto* type_given = arguments::text(approach, "agent_type");
    const std::string trimmed_type(type_given ? vorlith_core::utf8::trim_white_space(*type_given) : "");
    // The approach's own backend wins, then the run's. The fallback applies only when no agent
    // type was named either, so asking for a particular agent is not overridden by the environment
    // or the provider.
    if (!backend) backend = run_backend;
    if (!backend && trimmed_type.empty()) backend = fallback_backend;
    std::string effective_type = trimmed_type.empty() ? std::string("claude") : trimmed_type;
    // The sandbox backend replaces whatever agent type was given: agent_type "claude" with
    // execution_backend "e2b-sandbox" ends up as "e2b-sandbox".
    if (backend == kE2b) effective_type = std::string(kE2b);
    auto canonical = vorlith_supervisor::flow_contract::SupervisedAgentType::parse(effective_type);
    if (!canonical) {
      return std::unexpected(
          fail(call, fmt::format("unsupported supervised agent_type in approaches[{}]: {}", i, effective_type)));
    }

    const auto* cwd_given = arguments::text(approach, "cwd");
    const std::string cwd = cwd_given ? *cwd_given : default_cwd;
    const std::string tile = builtin::worker::tile_id(fmt::format("{}-{}", call.id, i));
    const std::string fork_id = fmt::format("{}-f{}", launch.run_id, i);
    // Derived from the final agent type, so the two fields cannot disagree in the answer.
    const std::string backend_name(*canonical == kE2b ? kE2b : kLocal);

    launch.forks.push_back(json{{"agent_type", *canonical},
                                {"cwd", cwd},
                                {"execution_backend", backend_name},
                                {"fork_id", fork_id},
                                {"goal", goal},
                                {"label", label},
                                {"success_criteria", criteria},
                                {"task", *task},
                                {"tile_id", tile},
                                {"validator_recipe", recipe},
                                {"writable", writable}});
    vorlith_supervisor::SupervisedForkRequest record;
    record.id = fork_id;
    record.run_id = launch.run_id;
    record.tile_id = tile;
    record.label = label;
    record.agent_type = std::string(*canonical);
    record.task_text = *task;
    record.cwd = cwd;
    record.dispatch_id = fmt::format("{}-branch-{}-attempt-1", launch.run_id, i);
    record.goal_text = goal;
    // The criteria are kept as JSON text in the record but as a real array in the answer's fork.
    record.success_criteria_json = vorlith_core::json::dump_compact(json(criteria));
    record.validator_recipe = recipe;
    record.ordinal = static_cast<std::int64_t>(i);
    record.writable = writable;
    launch.records.push_back(std::move(record));
  }
  return launch;
}

// Every successful launch ends here, persisted or not. The log flag is off for a plain replay, so
// repeating a call does not report the run as launched again.
ToolResult answer(const ToolCall& call, const DelegationContext& context, const Launch& launch, bool log) {
  if (log) {
    vorlith_core::log::info(kForkLogTarget, "[agent-tool] fork_explore: run={}, {} forks, strategy={}", launch.run_id,
                            launch.records.size(), launch.merge_strategy);
  }
  return fork_explore_result(call.id, launch.run_id, launch.prompt, launch.merge_strategy, launch.forks,
                             launch.flow_contract, context.parent_session_id);
}

vorlith_supervisor::ProjectValidationTrust trust_for(const std::string& workspace_id,
                                                     const vorlith_git::SourceRepository& source,
                                                     const std::string& plan_sha256) {
  vorlith_supervisor::ProjectValidationTrust trust;
  trust.schema_version = 1;
  trust.workspace_id = workspace_id;
  trust.source_cwd = source.source_cwd;
  trust.git_common_dir = source.git_common_dir;
  trust.source_base_oid = source.head_oid;
  trust.validation_plan_sha256 = plan_sha256;
  trust.granted_at_ms = sdb::unix_time_ms();
  return trust;
}

// A replayed run is answered with the tiles its forks were stored with: a
// tile id carries the millisecond it was minted in, so the ones minted for
// the repeated call name no stored fork. The failure's text, if any.
std::optional<std::string> adopt_stored_tiles(const sdb::SessionDb& db, std::string_view workspace_id, Launch& launch) {
  auto stored = vorlith_supervisor::load_supervised_run(db, workspace_id, launch.run_id);
  if (!stored) return stored.error().display();
  // Forks are matched by id rather than by position. Only the answer's JSON is changed; the
  // records have no further use once the run is known to be stored.
  for (auto& fork : launch.forks) {
    for (const auto& view : stored->forks)
      if (fork["fork_id"] == view.id) fork["tile_id"] = view.tile_id;
  }
  return std::nullopt;
}

}  // namespace

// Describes the launch, checks it, resolves its workspace, looks for a stored run, obtains
// approval where needed, and only then creates the run. The order matters: the replay check comes
// before approval, so a repeated call is answered without asking the user again, and approval
// comes before creation, so a refused run is never stored.
ToolResult fork_explore(const ToolCall& call, const DelegationContext& context) {
  auto described = describe(call, context);
  if (!described) return std::move(described.error());
  Launch& launch = *described;
  const std::atomic<bool>* cancel = context.cancel_flag.get();
  // Without a flag the launch counts as not cancelled.
  auto cancelled = [&] { return cancel != nullptr && cancel->load(std::memory_order_acquire); };

  bool project_checks = false;
  bool all_project_checks = true;
  bool one_cwd = true;
  for (std::size_t i = 0; i < launch.records.size(); ++i) {
    const bool checks = launch.records[i].validator_recipe == kProjectChecks;
    project_checks = project_checks || checks;
    all_project_checks = all_project_checks && checks;
    // Comparing neighbours is enough, since a chain of equal pairs means all are equal. The texts
    // are compared as given, before any path is resolved.
    if (i > 0 && launch.records[i].cwd != launch.records[i - 1].cwd) one_cwd = false;
  }
  // These conditions are settled before the store is touched, so a project-check launch that
  // cannot qualify leaves nothing behind. One recipe and one cwd are required because a single
  // source and a single plan are detected for the whole run.
  if (project_checks) {
    if (!context.project_checks_enabled) return fail(call, "fork_explore project checks are not enabled");
    if (!all_project_checks || !one_cwd)
      return fail(call, "fork_explore project checks require one identical source cwd and no mixed recipes");
    if (!context.snapshot || !context.snapshot->active_project ||
        launch.records.front().cwd != *context.snapshot->active_project)
      return fail(call, "fork_explore project checks must use the active project cwd");
    if (!context.session_db) return fail(call, "fork_explore project checks require SessionDB");
  }
  // With no store the description itself is the answer: nothing is resolved or persisted, and
  // workspace_id in the result is null.
  if (!context.session_db) return answer(call, context, launch, true);
  const sdb::SessionDb& db = *context.session_db;
  if (!context.parent_session_id) return fail(call, "fork_explore requires runtime context when persistence is enabled");

  std::string workspace_id;
  for (std::size_t i = 0; i < launch.records.size(); ++i) {
    auto target = resolve_workspace_target(db, launch.records[i].cwd);
    if (!target) return fail(call, std::move(target.error()));
    // The first branch sets the workspace and the others must resolve to the same one. Different
    // paths are allowed as long as they belong to that workspace.
    if (i == 0) workspace_id = target->workspace_id;
    else if (target->workspace_id != workspace_id) return fail(call, "Workflow branches must belong to the same workspace");
    launch.forks[i]["workspace_id"] = target->workspace_id;
    launch.forks[i]["cwd"] = target->canonical_path;
    // The resolved path replaces the given one in both forms, so the answer and the stored run
    // name the same directory.
    launch.records[i].cwd = target->canonical_path;
  }
  if (auto bound = sdb::bind_session_workspace(db, *context.parent_session_id, workspace_id); !bound)
    return fail(call, bound.error().display());

  std::optional<vorlith_git::SourceRepository> source;
  std::optional<project_profile::DetectedProfile> profile;
  if (project_checks) {
    if (cancelled()) return fail(call, "fork_explore project checks cancelled");
    // The first record stands for all of them, because the checks above required one cwd.
    auto resolved = vorlith_git::resolve_source_identity(launch.records.front().cwd);
    if (!resolved) return fail(call, std::move(resolved.error()));
    auto detected = project_profile::detect_project_profile(*resolved);
    if (!detected) return fail(call, std::move(detected.error()));
    source = std::move(*resolved);
    profile = std::move(*detected);
    for (std::size_t i = 0; i < launch.records.size(); ++i) {
      launch.forks[i]["cwd"] = source->source_cwd;
      launch.records[i].cwd = source->source_cwd;
      launch.records[i].validation_plan = profile->plan;
      // Filled in now so that the request is complete when it is compared with a stored run.
      // Unless every fork runs in the sandbox, this trust and the plan beside it are replaced by
      // the approved ones before creation.
      launch.records[i].validation_trust = trust_for(workspace_id, *source, profile->plan_sha256);
    }
  }

  bool all_e2b = true;
  // Reads the backend settled by describe, not the raw argument. It sets the concurrency cap and
  // also decides which confirmation path the project checks take below.
  for (const auto& fork : launch.forks) all_e2b = all_e2b && fork["execution_backend"] == kE2b;
  vorlith_supervisor::SupervisedRunRequest request;
  request.id = launch.run_id;
  request.workspace_id = workspace_id;
  request.prompt = launch.prompt;
  request.merge_strategy = launch.merge_strategy;
  request.policy_json = fork_policy_json(launch.flow_contract, launch.records.size(), all_e2b);
  // This is a copy, so later changes must go to request.forks; editing launch.records from here on
  // would not reach the store.
  request.forks = launch.records;
  auto parent = sdb::parse_session_id_hex(*context.parent_session_id);
  if (!parent) return fail(call, parent.error().display());
  request.parent_session_id = *parent;
  // The number of forks actually launched, not the limit from the call: two approaches under a
  // limit of 5 store 2.
  request.max_forks = launch.records.size();

  auto replay = vorlith_supervisor::check_supervised_run_replay(db, request);
  using Outcome = vorlith_supervisor::ReplayCheck::Outcome;
  // The run already exists with the same content, so it is answered from the store without
  // approval, creation or a second analytics event.
  if (replay.outcome == Outcome::Matches) {
    if (auto failed = adopt_stored_tiles(db, workspace_id, launch))
      return fail(call, fmt::format("fork_explore persistence failed: {}", *failed));
    return answer(call, context, launch, false);
  }
  // The same run id with different content is refused rather than overwritten.
  if (replay.outcome == Outcome::Differs) return fail(call, fmt::format("fork_explore replay conflict: {}", replay.difference));

  if (project_checks) {
    if (all_e2b) {
      if (cancelled()) return fail(call, "fork_explore project checks cancelled");
      // When all forks run in the sandbox the approval channel is not used. The source and plan
      // are still resolved a second time, so a change since the first detection stops the launch.
      auto again = vorlith_git::resolve_source_identity(source->source_cwd);
      if (!again || *again != *source) return fail(call, "project source identity changed during approval");
      auto redetected = project_profile::detect_project_profile(*again);
      if (!redetected || redetected->plan != profile->plan || redetected->plan_sha256 != profile->plan_sha256)
        return fail(call, "project validation plan changed during approval");
    } else {
      if (!context.approval_channel) return fail(call, "fork_explore project checks require explicit approval");
      ProjectCheckInputs inputs{workspace_id, *source, profile->plan, profile->plan_sha256, launch.records.size()};
      // Blocks until the hook answers. The hook sees the identity and plan detected above, and
      // approve_project_checks confirms afterwards that both still hold.
      auto approved = approve_project_checks(inputs, *context.approval_channel, cancel);
      if (!approved) return fail(call, std::move(approved.error()));
      // Every fork gets the same approved plan and grant, written into the request because that is
      // what creation stores.
      for (auto& record : request.forks) {
        record.validation_plan = approved->plan;
        record.validation_trust = approved->trust;
      }
    }
  }

  if (auto created = vorlith_supervisor::create_supervised_run(db, request); !created) {
    // A failed creation may only mean that the run is already there, so the store is asked again
    // before the failure is reported.
    if (vorlith_supervisor::check_supervised_run_replay(db, request).outcome != Outcome::Matches) {
      vorlith_core::log::error(kForkLogTarget, "[fork_explore] atomic supervisor persistence failed: {}",
                               created.error().display());
      return fail(call, fmt::format("fork_explore persistence failed: {}", created.error().display()));
    }
    // A concurrent identical launch stored the run first.
    if (auto failed = adopt_stored_tiles(db, workspace_id, launch))
      return fail(call, fmt::format("fork_explore persistence failed: {}", *failed));
  } else {
    // Tracked only when this call created the run, so replays and lost races do not count the same
    // delegation twice.
    vorlith_core::analytics::track("delegate_started",
                                   delegate_started_properties(launch.records.size(), project_checks));
  }
  return answer(call, context, launch, true);
}

}  // namespace vorlith_agent::tools::orchestration
