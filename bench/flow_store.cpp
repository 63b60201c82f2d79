// The flow store's two re-verifications on every read, each beside the
// least work it could do instead.
//
// verify_flow_graph_registration of a five-stage graph is timed beside the
// same statements run bare on the same connection (prepared, bound and
// stepped, columns read) plus one SHA-256 of the contract's canonical text:
// what is left is decoding and validating the contract and comparing. The
// target is at most 1.5x.
//
// decode_stored_validation_plan of a plan of about 300 KiB (three checks
// whose arguments are control characters, written six bytes each) is timed
// beside a generic JSON parse of the same text plus its SHA-256. The target
// is at most 2x. Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/evidence/validation_plan.hpp"
#include "vorlith_supervisor/flow/flow_contract.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using namespace vorlith_supervisor;

constexpr int kRounds = 41;
constexpr int kCallsPerSample = 50;

using bench_support::fail;

using Scratch = bench_support::ScratchDir;

// Five stages in a chain, each taking the previous one's code.
flow_contract::FlowGraphContract chain() {
  flow_contract::FlowGraphContract c;
  c.schema_version = 3;
  c.flow_id = "bench-chain";
  c.flow_name = "Chain";
  c.objective = "Carry the change through five hands.";
  c.coordination_policy = "adaptive-supervisor";
  c.execution_strategy = "dependency-graph";
  c.completion_policy = "validator-backed-supervisor";
  c.limits = {2, 2, 300000, 7200000, 300000};
  std::string previous;
  for (const char* key : {"plan", "build", "test", "review", "ship"}) {
    flow_contract::FlowGraphStage s;
    s.key = key;
    s.role = std::string(key) + " owner";
    s.agent_type = "claude-code";
    s.responsibility = "Own the " + std::string(key) + " step of the shared objective and hand over its result.";
    s.success_criteria = {"The step is done with evidence.", "Its handoff names what changed."};
    s.validator_recipe = "git_integrity";
    if (!previous.empty()) {
      s.depends_on = {previous};
      s.input_from = previous;
    }
    c.stages.push_back(s);
    previous = key;
  }
  c.result_stage = previous;
  if (auto failure = c.validate()) fail(*failure);
  return c;
}

// "f0", "f1", ...: the fork of stage i.
std::string fork_name(std::size_t i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}

using bench_support::run;

void register_chain(sqlite3* db, const flow_contract::FlowGraphContract& c) {
  nlohmann::json policy = {{"run_kind", "agent-native-flow"},
                           {"max_concurrency", c.limits.max_concurrency},
                           {"retry_budget", c.limits.retry_budget},
                           {"inactivity_ms", c.limits.inactivity_ms},
                           {"branch_deadline_ms", c.limits.branch_deadline_ms},
                           {"report_cadence_ms", c.limits.report_cadence_ms},
                           {"flow_contract", vorlith_core::record::to_value(c)}};
  run(db, supervisor_sql::kInsertRun, "r", "ws", c.objective, "consensus", std::int64_t{5}, std::int64_t{1}, nullptr,
      vorlith_core::json::dump_compact(policy));
  run(db, supervisor_sql::kInsertFlowRun, "r", flow_contract::flow_contract_sha256(c), "/src");
  for (std::size_t i = 0; i < c.stages.size(); ++i) {
    const auto& s = c.stages[i];
    const std::string fork = fork_name(i);
    // Not yet dispatched, and without a validation plan.
    run(db, supervisor_sql::kInsertFork, fork, "r", fork, s.role, "claude", s.responsibility, std::int64_t{1},
        static_cast<std::int64_t>(i), "/src", nullptr, c.objective, vorlith_core::record::to_text(s.success_criteria),
        s.validator_recipe, nullptr, nullptr, nullptr);
    std::optional<std::string> input;
    if (i > 0) input = fork_name(i - 1);
    run(db, supervisor_sql::kInsertFlowStage, "r", fork, s.key, input, i + 1 == c.stages.size());
    if (input) run(db, supervisor_sql::kInsertFlowDependency, "r", fork, *input);
  }
}

// The registration check's statements, bare: each prepared, bound, stepped
// and its columns read, on the same connection.
void bare_statements(sqlite3* db, const flow_contract::FlowGraphContract& c, const std::string& canonical) {
  std::size_t sink = 0;
  auto all_rows = [&](std::string_view sql, const auto&... values) {
    Statement statement;
    bench_support::prepare_bound(statement, db, sql, values...);
    while (bench_support::next_row(statement, db, sql)) sink += statement.column_text(0).size();
  };
  all_rows(supervisor_sql::kFlowRunPolicy, "r");
  sink += vorlith_core::sha256_hex(canonical).size();
  all_rows(supervisor_sql::kForkCount, "r");
  all_rows(supervisor_sql::kFlowStages, "r");
  for (std::size_t i = 0; i < c.stages.size(); ++i) {
    const auto& s = c.stages[i];
    const std::string fork = fork_name(i);
    all_rows(supervisor_sql::kFlowDependencySources, "r", fork);
    all_rows(supervisor_sql::kFlowForkMatchesRun, "r", fork, s.role, s.responsibility, c.objective, "claude",
             s.validator_recipe);
    all_rows(supervisor_sql::kForkSuccessCriteria, "r", fork);
  }
  if (sink == 0) fail("bare statements read nothing");
}

void registration(const fs::path& base) {
  auto opened = SessionDb::open(base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const auto contract = chain();
  const std::string canonical = contract.to_canonical_json();
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();
  register_chain(db, contract);

  auto ours = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kCallsPerSample; ++i) {
               auto verified = verify_flow_graph_registration(db, "r");
               if (!verified || !*verified) fail(verified ? "not a flow run" : verified.error().display());
             }
           }) *
           1000.0 / kCallsPerSample;
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
             for (int i = 0; i < kCallsPerSample; ++i) bare_statements(db, contract, canonical);
           }) *
           1000.0 / kCallsPerSample;
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_us("verify_flow_graph_registration",
                           "its statements bare plus one SHA-256 of the canonical text",
                           {sides.ours / 1000, sides.baseline / 1000}, 1.5, "\"stages\":5,");
}

void plan_decoding() {
  ProjectValidationPlan plan;
  plan.schema_version = 1;
  plan.source_base_oid = std::string(40, 'a');
  for (const char* id : {"lint", "unit", "integration"}) {
    ValidationCheck check{id, "cargo", {}, 300000};
    // Control characters are written as six bytes each: the densest text
    // the argument bounds allow.
    for (int i = 0; i < 8; ++i) check.args.push_back(std::string(2048, '\x01'));
    plan.checks.push_back(check);
  }
  auto text = plan.serialize();
  if (!text) fail(text.error());
  const std::string digest = vorlith_core::sha256_hex(*text);

  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto decoded = decode_stored_validation_plan(*text, digest);
      if (!decoded) fail(decoded.error());
    });
  };
  auto generic = [&] {
    return bench_support::timed_ms([&] {
      auto value = nlohmann::json::parse(*text);
      if (vorlith_core::sha256_hex(*text).size() != 64 || !value.is_object()) fail("generic parse");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, generic, 3);
  bench_support::report_ratio_ms("decode_stored_validation_plan", "nlohmann parse plus SHA-256 of the same text", sides,
                                 2.0, bench_support::field("plan_bytes", static_cast<double>(text->size()), "%.0f"));
}

}  // namespace

int main() {
  Scratch scratch;
  registration(scratch.base);
  plan_decoding();
  return 0;
}
