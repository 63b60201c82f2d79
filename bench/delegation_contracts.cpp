// The agent's delegation contracts, each beside the least work it could do
// instead.
//
// expand_preset of peer-review-v1 is timed beside its own floor: reading
// the built-in document, validating its contract twice and writing the
// contract once as compact text. What is left is filling in the request,
// building the approaches and the call, and the dispatcher's check of the
// contract against them. The target is at most 1.3x. That check is part of
// building the call and cannot be skipped, so the floor with it is timed in
// the same rotation, and its ratio to the floor alone is printed: where that
// is above the target, the target cannot be met.
//
// parse_flow_contract of a schema-2 contract of five stages and 30 KiB is
// timed beside one generic dump and parse of the same value. The target is
// at most 3x. Sides alternate, medians compared; one JSON line each.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_agent/tools/orchestration/flow_contract.hpp"
#include "vorlith_agent/tools/workflow/preset/preset.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_supervisor/flow/flow_preset.hpp"

namespace {

using nlohmann::json;
namespace fc = vorlith_supervisor::flow_contract;

constexpr int kRounds = 41;
constexpr int kCallsPerSample = 200;
constexpr std::size_t kContractBytes = 30 * 1024;

using bench_support::fail;

double per_call_us(double ms) { return ms * 1000.0 / kCallsPerSample; }

void preset_expansion() {
  const vorlith_providers::ToolCall call{
      "toolu_bench",
      "start_workflow",
      json{{"preset", "peer-review-v1"},
           {"objective", "Add a logout button to the account menu and cover it with a test."},
           {"agents", {{"author", "codex"}, {"reviewer", "claude"}}},
           {"retry_budget", 3}}};
  std::size_t sink = 0;
  auto ours = [&] {
    return per_call_us(bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) {
        auto expanded = vorlith_agent::tools::workflow::preset::expand_preset(call);
        if (!expanded) fail(expanded.error());
        sink += expanded->input.size();
      }
    }));
  };
  auto floor = [&] {
    return per_call_us(bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) {
        auto document = fc::Preset::parse(fc::peer_review_preset_document());
        if (!document) fail(document.error().display());
        if (auto failure = document->contract.validate()) fail(*failure);
        document->contract.limits.retry_budget = 3;
        if (auto failure = document->contract.validate()) fail(*failure);
        sink += document->contract.to_canonical_json().size();
      }
    }));
  };
  // The floor with the contract check that the fork_explore call must pass
  // (the call's own contract and approaches, checked as its dispatcher
  // checks them): what expand_preset cannot go below.
  auto expanded = vorlith_agent::tools::workflow::preset::expand_preset(call);
  if (!expanded) fail(expanded.error());
  const json contract = expanded->input.at("flow_contract");
  const std::vector<json> approaches = expanded->input.at("approaches").get<std::vector<json>>();
  auto floor_with_check = [&] {
    const double checks = per_call_us(bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) {
        auto accepted = vorlith_agent::tools::orchestration::parse_flow_contract(&contract, approaches);
        if (!accepted) fail(accepted.error());
        sink += (*accepted)->size();
      }
    }));
    return floor() + checks;
  };
  const auto m = bench_support::rotate(kRounds, {ours, floor, floor_with_check}, 3);
  if (sink == 0) fail("nothing expanded");
  bench_support::report_us(
      "expand_preset", "Preset::parse of the document, two validate calls and one compact dump of the contract",
      {m[0] / 1000, m[1] / 1000}, 1.3,
      "\"preset\":\"peer-review-v1\"," + bench_support::field("baseline_and_call_check_median_us", m[2], "%.1f") +
          bench_support::field("ratio_to_baseline_and_call_check", m[0] / m[2], "%.2f") +
          bench_support::field("baseline_and_call_check_over_baseline", m[2] / m[1], "%.2f"));
}

std::string letters(std::size_t n, char c) { return std::string(n, c); }

// Five stages, each with a long responsibility and ten criteria, the
// objective padding the compact text to exactly kContractBytes.
json schema2_contract(std::vector<json>& approaches) {
  json contract{{"schema_version", 2},
                {"flow_id", "bench-five-seats"},
                {"flow_name", "Five seats"},
                {"objective", ""},
                {"coordination_policy", "adaptive-supervisor"},
                {"execution_strategy", "parallel-consensus"},
                {"completion_policy", "validator-backed-supervisor"},
                {"companion_request_id", "123e4567-e89b-42d3-a456-426614174000"},
                {"limits",
                 {{"max_concurrency", 5},
                  {"retry_budget", 2},
                  {"inactivity_ms", 300000},
                  {"branch_deadline_ms", 7200000},
                  {"report_cadence_ms", 300000}}},
                {"stages", json::array()}};
  const char* keys[] = {"plan", "build", "test", "review", "ship"};
  for (std::size_t i = 0; i < 5; ++i) {
    json criteria = json::array();
    for (int j = 0; j < 10; ++j) criteria.push_back("Criterion " + std::to_string(j) + ": " + letters(300, 'c'));
    json stage{{"key", keys[i]},
               {"role", std::string(keys[i]) + " owner"},
               {"agent_type", i % 2 == 0 ? "claude-code" : "codex"},
               {"responsibility", letters(2000, 'r')},
               {"success_criteria", criteria},
               {"validator_recipe", "git_integrity"}};
    approaches.push_back(json{{"label", stage["role"]},
                              {"task", stage["responsibility"]},
                              {"goal", "shared"},
                              {"success_criteria", criteria},
                              {"agent_type", stage["agent_type"]},
                              {"validator_recipe", "git_integrity"},
                              {"writable", true}});
    contract["stages"].push_back(std::move(stage));
  }
  const std::size_t base = vorlith_core::json::dump_compact(contract).size();
  if (base > kContractBytes) fail("the contract's frame is too large");
  contract["objective"] = letters(kContractBytes - base, 'o');
  if (vorlith_core::json::dump_compact(contract).size() != kContractBytes) fail("contract size");
  return contract;
}

void contract_check() {
  std::vector<json> approaches;
  const json contract = schema2_contract(approaches);
  std::size_t sink = 0;
  auto ours = [&] {
    return per_call_us(bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) {
        auto accepted = vorlith_agent::tools::orchestration::parse_flow_contract(&contract, approaches);
        if (!accepted) fail(accepted.error());
        sink += (*accepted)->size();
      }
    }));
  };
  auto floor = [&] {
    return per_call_us(bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) {
        const json parsed = json::parse(contract.dump());
        sink += parsed.size();
      }
    }));
  };
  auto sides = bench_support::alternate(kRounds, ours, floor, 3);
  if (sink == 0) fail("nothing checked");
  bench_support::report_us("parse_flow_contract", "one nlohmann dump and parse of the contract",
                           {sides.ours / 1000, sides.baseline / 1000}, 3.0,
                           "\"schema_version\":2,\"stages\":5," +
                               bench_support::field("contract_bytes", static_cast<double>(kContractBytes), "%.0f"));
}

}  // namespace

int main() {
  preset_expansion();
  contract_check();
  return 0;
}
