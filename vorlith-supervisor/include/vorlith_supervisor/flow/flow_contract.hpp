#pragma once
// The flow graph contract of an agent-native flow run: its fixed header,
// limits and one to five stages joined into an acyclic graph that drains
// into one result stage. It lives in the run's policy under `flow_contract`;
// its canonical text is what the registered digest covers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_supervisor::flow_contract {

// The largest canonical text a contract may have, and the largest compact
// text of a value the validating decoder reads.
inline constexpr std::size_t kMaxContractBytes = 32768;
inline constexpr std::size_t kMaxStages = 5;

struct FlowGraphLimits {
  std::uint64_t max_concurrency = 0;
  std::uint64_t retry_budget = 0;
  std::uint64_t inactivity_ms = 0;
  std::uint64_t branch_deadline_ms = 0;
  std::uint64_t report_cadence_ms = 0;

  bool operator==(const FlowGraphLimits&) const = default;

  static const auto& record_description() {
    using R = FlowGraphLimits;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "FlowGraphLimits", rec::UnknownKeys::Reject, rec::field("max_concurrency", &R::max_concurrency),
        rec::field("retry_budget", &R::retry_budget), rec::field("inactivity_ms", &R::inactivity_ms),
        rec::field("branch_deadline_ms", &R::branch_deadline_ms),
        rec::field("report_cadence_ms", &R::report_cadence_ms));
    return d;
  }
};

struct FlowGraphStage {
  std::string key;
  std::string role;
  // As written; SupervisedAgentType::parse gives the canonical name the
  // fork rows store.
  std::string agent_type;
  std::string responsibility;
  std::vector<std::string> success_criteria;
  std::string validator_recipe;
  std::vector<std::string> depends_on;
  // The stage whose frozen result is this stage's starting code.
  std::optional<std::string> input_from;

  bool operator==(const FlowGraphStage&) const = default;

  static const auto& record_description() {
    using R = FlowGraphStage;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "FlowGraphStage", rec::UnknownKeys::Reject, rec::field("key", &R::key), rec::field("role", &R::role),
        rec::field("agent_type", &R::agent_type), rec::field("responsibility", &R::responsibility),
        rec::field("success_criteria", &R::success_criteria), rec::field("validator_recipe", &R::validator_recipe),
        rec::field("depends_on", &R::depends_on), rec::omit_if_absent(rec::field("input_from", &R::input_from)));
    return d;
  }
};

struct FlowGraphContract {
  std::uint32_t schema_version = 0;
  std::string flow_id;
  std::string flow_name;
  std::string objective;
  std::string coordination_policy;
  std::string execution_strategy;
  std::string completion_policy;
  FlowGraphLimits limits;
  // Stage i is carried out by the run's fork of ordinal i.
  std::vector<FlowGraphStage> stages;
  std::string result_stage;
  std::optional<std::string> companion_request_id;

  bool operator==(const FlowGraphContract&) const = default;

  static const auto& record_description() {
    using R = FlowGraphContract;
    namespace rec = vorlith_core::record;
    static const auto d = rec::describe<R>(
        "FlowGraphContract", rec::UnknownKeys::Reject, rec::field("schema_version", &R::schema_version),
        rec::field("flow_id", &R::flow_id), rec::field("flow_name", &R::flow_name),
        rec::field("objective", &R::objective), rec::field("coordination_policy", &R::coordination_policy),
        rec::field("execution_strategy", &R::execution_strategy),
        rec::field("completion_policy", &R::completion_policy), rec::field("limits", &R::limits),
        rec::field("stages", &R::stages), rec::field("result_stage", &R::result_stage),
        rec::omit_if_absent(rec::field("companion_request_id", &R::companion_request_id)));
    return d;
  }

  // The compact text with keys in declared order and absent optionals left
  // out: the bytes the digest and the size bound cover.
  std::string to_canonical_json() const;

  // The first rule the contract breaks, as the text shown for it; none when
  // it holds every rule.
  std::optional<std::string> validate() const;

  // Bounds the compact text of `value` before reading any key, reads the
  // contract strictly and validates it: the contract, or the first failure.
  static std::expected<FlowGraphContract, std::string> from_value(const nlohmann::json& value);
};

// The SHA-256 of the canonical text, 64 lower-case hex digits: the digest a
// registered graph records.
std::string flow_contract_sha256(const FlowGraphContract& contract);

struct SupervisedAgentType {
  // The canonical name of an agent type as written ("Claude-Code" with
  // blanks around it is "claude"); none when it names no supervised agent.
  static std::optional<std::string_view> parse(std::string_view text);
};

// The validation recipes a stage may name.
bool is_validator_recipe(std::string_view recipe);

// The rules a contract's header and limits share with the agent's own
// contract family, which checks them with its own messages.

// 1 to 128 bytes of ASCII letters, digits, '_' and '-': flow ids and stage
// keys, which become parts of names elsewhere.
bool is_flow_identifier(std::string_view text);

// Something is left after trimming Unicode white space, and at most
// `max_chars` scalar values counted before trimming.
bool is_bounded_text(std::string_view text, std::size_t max_chars);

// The bounds run creation holds a run's policy to, with at most
// `stage_count` branches running at once.
bool limits_hold(const FlowGraphLimits& limits, std::size_t stage_count);

// A canonical companion request id: a UUID of version 1 to 5 with the
// RFC 4122 variant, written 36 characters long in lower case with its four
// hyphens. None when it is one, else why not ("Invalid companion request
// id" when it is no UUID at all, "Companion request id must be canonical").
std::optional<std::string> check_companion_request_id(std::string_view text);

}  // namespace vorlith_supervisor::flow_contract
