// Reading a native execution's interaction requests at their size bounds,
// each beside the least work any reader of the same texts does: parsing
// them and writing them back once with nlohmann.
//
// A command approval of 65,536 compact bytes with 16 decisions (plain ones,
// exec-policy and network amendments matched against their proposals), and
// a file approval read with its 262,144-byte context of 128 changes. Each
// side parses the texts; ours then reads the request, the floor writes the
// values out. Target: at most 2x.
// Sides alternate, medians compared; one JSON line each.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_machine/machine_interaction.hpp"

namespace {

namespace mi = vorlith_machine::machine_interaction;
using nlohmann::json;

constexpr int kRounds = 31;
constexpr int kCallsPerSample = 20;

using bench_support::fail;

std::size_t compact_size(const json& value) { return vorlith_core::json::dump_compact(value).size(); }

// Grows the string at `key` until the value's compact text is `bytes` long.
void pad_to(json& value, const char* key, std::size_t bytes) {
  value[key] = "";
  const std::size_t size = compact_size(value);
  if (size > bytes) fail("the value is already larger than its bound");
  value[key] = std::string(bytes - size, 'p');
  if (compact_size(value) != bytes) fail("padding missed its size");
}

std::string command_params() {
  json exec = json::array({"cargo", "test", "--workspace"});
  json networks = json::array();
  json decisions = json::array({"accept", "acceptForSession"});
  for (int i = 0; i < 12; ++i) {
    json amendment = {{"host", "registry" + std::to_string(i) + ".example.com"}, {"action", i % 2 ? "deny" : "allow"}};
    networks.push_back(amendment);
    decisions.push_back({{"applyNetworkPolicyAmendment", {{"network_policy_amendment", amendment}}}});
  }
  decisions.push_back({{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", exec}}}});
  decisions.push_back("decline");
  json params = {{"threadId", "thread-0123456789"},
                 {"turnId", "turn-0123456789"},
                 {"itemId", "item-0123456789"},
                 {"reason", std::string(8'000, 'r')},
                 {"cwd", "/work/project"},
                 {"proposedExecpolicyAmendment", exec},
                 {"proposedNetworkPolicyAmendments", networks},
                 {"additionalPermissions", {{"network", {{"enabled", true}}}}},
                 {"availableDecisions", decisions}};
  if (decisions.size() != 16) fail("not 16 decisions");
  params["command"] = "cargo test --workspace " + std::string(30'000, 'c');
  // Keys the reader does not use fill the rest, as the server's own additions do.
  pad_to(params, "commandActions", mi::kMaxParamsBytes);
  return params.dump();
}

std::string file_params() {
  json params = {{"threadId", "thread-0123456789"},
                 {"turnId", "turn-0123456789"},
                 {"itemId", "item-0123456789"},
                 {"reason", "writes the generated files"},
                 {"grantRoot", "/work/project"}};
  return params.dump();
}

std::string file_context() {
  json changes = json::array();
  for (int i = 0; i < 128; ++i) {
    json kind = {{"type", i % 3 == 0 ? "add" : i % 3 == 1 ? "delete" : "update"}};
    if (i % 3 == 2) kind["move_path"] = "src/moved" + std::to_string(i) + ".rs";
    changes.push_back({{"path", "src/file" + std::to_string(i) + ".rs"}, {"kind", kind}, {"diff", ""}});
  }
  json context = {{"threadId", "thread-0123456789"},
                  {"turnId", "turn-0123456789"},
                  {"item", {{"id", "item-0123456789"}, {"type", "fileChange"}, {"status", "inProgress"}, {"changes", changes}}}};
  // Spread the remaining bytes over the diffs, the last one taking the rest.
  const std::size_t spare = mi::kMaxContextBytes - compact_size(context);
  for (auto& change : context["item"]["changes"]) change["diff"] = std::string(spare / 128, '+');
  context["item"]["changes"][127]["diff"] = "";
  const std::size_t rest = mi::kMaxContextBytes - compact_size(context);
  context["item"]["changes"][127]["diff"] = std::string(rest, '+');
  if (compact_size(context) != mi::kMaxContextBytes) fail("context padding missed its size");
  return context.dump();
}

void command_approval() {
  const std::string params_text = command_params();
  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) {
        const json params = json::parse(params_text);
        auto request = mi::parse_interaction_request("item/commandExecution/requestApproval", params);
        if (!request) fail(request.error());
        sink += request->choices.size();
      }
    });
  };
  auto floor = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) sink += json::parse(params_text).dump().size();
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, floor, 3);
  if (sink == 0) fail("nothing read");
  bench_support::report_us("parse_interaction_request(command, 65536 bytes, 16 decisions) x20",
                           "nlohmann parse and dump of the params", sides, 2.0);
}

void file_approval() {
  const std::string params_text = file_params();
  const std::string context_text = file_context();
  std::size_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i) {
        const json params = json::parse(params_text);
        const json context = json::parse(context_text);
        auto request = mi::parse_interaction_request("item/fileChange/requestApproval", params, &context);
        if (!request) fail(request.error());
        if (request->file_changes->size() != 128) fail("changes missing");
        sink += request->file_changes->back().diff.size();
      }
    });
  };
  auto floor = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kCallsPerSample; ++i)
        sink += json::parse(params_text).dump().size() + json::parse(context_text).dump().size();
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, floor, 3);
  if (sink == 0) fail("nothing read");
  bench_support::report_us("parse_interaction_request(file change, 262144-byte context, 128 changes) x20",
                           "nlohmann parse and dump of params and context", sides, 2.0);
}

}  // namespace

int main() {
  command_approval();
  file_approval();
  return 0;
}
