// The evidence ledger of a turn that delegated work, against the JSON work
// it cannot avoid, in one run with the sides alternating:
// - recording a round of 8 delegation results (each a dispatch receipt
//   read, its arguments written, its targets put in the pending map) and
//   building the verifier's evidence packet, beside the bare parse of the
//   same 8 receipt texts plus one compact write of a packet of the same
//   size; target within 2x.
// Prints one JSON line with the medians and their ratio.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_agent/runtime/completion_verify.hpp"
#include "vorlith_agent/runtime/evidence_ledger.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/types/action_receipt.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::runtime::EvidenceLedger;
using vorlith_agent::runtime::RoundCall;
namespace verify = vorlith_agent::runtime::completion_verify;

constexpr int kDelegations = 8;
constexpr int kRoundsPerSample = 500;
constexpr int kSamples = 31;

using bench_support::fail;

struct Call {
  std::string id;
  json arguments;
  std::string result;
};

// Eight assign_task deliveries as the dispatcher hands them to the turn:
// each a dispatch-only receipt reaching two tiles.
std::vector<Call> delegation_round() {
  std::vector<Call> calls;
  for (int i = 0; i < kDelegations; ++i) {
    const std::string n = std::to_string(i);
    vorlith_core::types::TerminalActionReceipt r;
    r.action_id = "terminal-action-call-" + n + "-" + std::string(24, 'a');
    r.status = "completed";
    r.delivery = "confirmed";
    r.postcondition = "satisfied";
    r.completion_scope = "dispatch_only";
    r.effect = "task_delivered";
    r.observed_at_ms = 1'700'000'000'000 + i;
    for (const char* side : {"-left", "-right"})
      r.targets.push_back({"tile-" + n + side, std::string("gen-") + side, std::string("gen2-") + side});
    r.result = json{{"delivered", true}, {"bytes", 512 + i}};
    json arguments = {{"tile_id", "tile-" + n + "-left"},
                      {"task", "Implement part " + n + " of the landing page and run its tests. " +
                                   std::string(300, 'x')}};
    calls.push_back({"call-" + n, std::move(arguments), r.to_json_text()});
  }
  return calls;
}

}  // namespace

int main() {
  const auto calls = delegation_round();
  const std::string objective = "Build the landing page with its tests passing. " + std::string(400, 'o');
  const std::string proposed = "All eight parts were delegated and are done. " + std::string(600, 'p');

  std::vector<RoundCall> views;
  for (const auto& c : calls) views.push_back({c.id, "assign_task", c.arguments, c.result, false, /*delegates=*/true});

  // The baseline's packet: the same content, built once outside the timing.
  std::string packet_size_check;
  json same_size_packet;
  {
    EvidenceLedger ledger;
    ledger.record_round(views);
    if (ledger.pending_tiles().size() != 2 * kDelegations) fail("the round left wrong pending tiles");
    packet_size_check = verify::evidence_packet_text(ledger, objective, proposed);
    same_size_packet = json::parse(packet_size_check);
  }

  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      for (int r = 0; r < kRoundsPerSample; ++r) {
        EvidenceLedger ledger;
        ledger.record_round(views);
        sink += verify::evidence_packet_text(ledger, objective, proposed).size();
      }
    });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      for (int r = 0; r < kRoundsPerSample; ++r) {
        for (const auto& c : calls) sink += json::parse(c.result).size();
        sink += vorlith_core::json::dump_compact(same_size_packet).size();
      }
    });
  };
  const auto sides = bench_support::alternate(kSamples, ours, bare, 3);
  if (sink == 0) fail("nothing measured");
  const double per = 1000.0 / kRoundsPerSample;
  bench_support::report_ratio_ms(
      "record_round_and_packet", "baseline", sides, 2.0,
      bench_support::field("delegations", kDelegations, "%.0f") +
          bench_support::field("packet_bytes", static_cast<double>(packet_size_check.size()), "%.0f") +
          bench_support::field("ours_us_per_round", sides.ours * per, "%.2f") +
          bench_support::field("baseline_us_per_round", sides.baseline * per, "%.2f"));
  return 0;
}
