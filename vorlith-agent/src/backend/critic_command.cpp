/*
 * Scores a run's forks by asking a model and handing its parsed reply on with the database. The
 * path is strictly linear: prepare the inputs, build a prompt, ask the model, parse the text,
 * check for cancellation, then record the scores. Providers differ only in how they are asked;
 * both ways end in plain text that goes through the same parser. Every failure comes back as a
 * string, and the first one ends the command.
 */
#include "vorlith_agent/backend/critic_command.hpp"

#include <utility>
#include <vector>

#include "vorlith_agent/autonomous.hpp"
#include "vorlith_supervised_runs/critic/critic_preparation.hpp"
#include "vorlith_supervised_runs/critic/ensemble_critic.hpp"
#include "vorlith_providers/dispatch.hpp"

namespace vorlith_agent::backend {

namespace ensemble_critic = vorlith_supervised_runs::ensemble_critic;
using vorlith_supervised_runs::critic_operation_id;
using vorlith_supervised_runs::parse_critic_scores;
using vorlith_supervised_runs::prepare_ensemble_critic;

namespace {

namespace providers = vorlith_providers;
using nlohmann::json;

std::string failed(const providers::ProviderError& error) { return "ensemble critic failed: " + error.display(); }

// Providers named here are asked through a forced tool with a schema; any other name gets an
// ordinary request whose text must itself parse as the critic's answer.
bool structured(const vorlith_core::types::AgentApiConfig& config) {
  return config.provider == "opencode-go" || config.provider == "vorlith-cloud";
}

// The reply's text, from the forced tool's input or from a plain answer.
std::expected<std::string, providers::ProviderError> ask(const providers::CallContext& call,
                                                         const vorlith_core::types::AgentApiConfig& config,
                                                         const std::string& prompt) {
  const std::string system_prompt(ensemble_critic::kCriticSystemPrompt);
  if (structured(config)) {
    providers::StructuredDecisionRequest request{critic_input_schema(),
                                                 config,
                                                 system_prompt,
                                                 {providers::DecisionMessage{"user", prompt}},
                                                 std::string(providers::kCriticToolName),
                                                 std::string(providers::kCriticToolDescription),
                                                 std::string(providers::kCriticFailureText),
                                                 providers::kCriticMaxTokens};
    auto decision = providers::request_structured_decision(call, request);
    if (!decision) return std::unexpected(std::move(decision.error()));
    try {
      // The decision is turned back into text so that the caller has one parser for both branches.
      // dump() throws on strings that are not valid UTF-8, hence the catch, which turns that into
      // a provider error instead of letting it leave the command.
      return decision->dump();
    } catch (const json::exception& e) {
      return std::unexpected(providers::ProviderError::parse(std::string("critic JSON serialize failed: ") + e.what()));
    }
  }
  // The plain request carries no schema, so the shape of the answer rests on the prompts alone and
  // is checked only when the caller parses it.
  const std::vector<json> messages{json{{"content", prompt}, {"role", "user"}}};
  const providers::ProviderRequest request{
      config, system_prompt, messages, std::nullopt, std::nullopt, providers::kCriticMaxTokens, nullptr};
  auto response = providers::send_request(call, request);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->text);
}

}  // namespace

json critic_input_schema() {
  // Brace depth decides the JSON type. {{"type", "string"}} is an object with one member, while
  // {"type", "string"} alone would be an array of two strings; the "required" lists rely on that
  // second form.
  json score = {{"type", "object"},
                {"properties",
                 {{"fork_id", {{"type", "string"}}},
                  {"score", {{"type", "number"}}},
                  {"rationale", {{"type", "string"}}}}},
                {"required", {"fork_id", "score", "rationale"}},
                {"additionalProperties", false}};
  // Both levels require all their members and forbid others, so a new field has to be added to
  // "properties" and "required" together, and the reply parser has to agree with it.
  return {{"type", "object"},
          {"properties", {{"scores", {{"type", "array"}, {"items", std::move(score)}}},
                          {"recommended_fork_id", {{"type", "string"}}}}},
          {"required", {"scores", "recommended_fork_id"}},
          {"additionalProperties", false}};
}

vorlith_core::types::AgentApiConfig critic_config(const CriticArgs& args) {
  return autonomous::small_model_config(critic_operation_id(args.run_id, args.config));
}

std::expected<std::string, std::string> run_ensemble_critic(const vorlith_persistence::session_db::SessionDb& db,
                                                            const CriticArgs& args,
                                                            const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Preparation comes before any model call, so a run or fork list it refuses costs no request.
  // Its result is used twice: the inputs feed the prompt, and the whole is needed again to match
  // the scores at the end.
  auto prepared = prepare_ensemble_critic(db, args.run_id, args.forks);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto config = critic_config(args);
  if (prepared->inputs.empty()) return std::unexpected(std::string("run_ensemble_critic called with no forks"));

  const std::string prompt = ensemble_critic::build_critic_prompt(prepared->inputs);
  // The call context only borrows the flag. That holds because the request finishes before this
  // function returns, while the caller's shared pointer keeps the flag alive; without a flag the
  // pointer is null.
  const providers::CallContext call{cancel.get(), nullptr};
  auto text = ask(call, config, prompt);
  if (!text) return std::unexpected(failed(text.error()));
  auto parsed = ensemble_critic::parse_critic_response(*text);
  // A reply that does not parse is wrapped as a provider error, so it gets the same "ensemble
  // critic failed: " prefix as a failed request.
  if (!parsed) return std::unexpected(failed(providers::ProviderError::parse(std::move(parsed.error()))));
  // A command given up on by its deadline has already answered: its scores
  // are not stored behind the caller's back.
  if (cancel && cancel->load()) return std::unexpected(std::string("ensemble critic failed: cancelled"));
  return parse_critic_scores(db, *prepared, *parsed);
}

}  // namespace vorlith_agent::backend
