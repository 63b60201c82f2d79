/*
 * Freezes the upstream inputs of a flow stage into its launch job before the launch. The job's
 * identity leads to the stage's input bindings and scope, which form a manifest; its encoded text
 * and hash are stored, and the job's prompt is rewritten to contain them. A stored manifest makes
 * later calls pure checks, so the prompt is rendered once per dispatch. No transaction is opened
 * here, so the caller must hold one for the manifest, payload and event to be written as a unit.
 */
#include "vorlith_supervisor/launch/flow_reservation.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "run_statement.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/flow_errors.hpp"
#include "vorlith_supervisor/launch/launch_jobs.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/queue/events.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace vorlith_supervisor {

using namespace vorlith_persistence::session_db;

// True means the launch may go on, either with its inputs reserved or because the run has no
// registered flow graph. False means the bindings could not be resolved yet, and nothing has been
// written at that point.
DbResult<bool> reserve_flow_inputs(sqlite3* db, std::string_view job_id, std::int64_t now, FlowRegistrationMemo* memo) {
  FlowInputManifest built;
  {
    Statement read;
    if (auto ok = prepare_cached_bound(read, db, statements::kLaunchJobFork, job_id); !ok)
      return std::unexpected(ok.error());
    auto row = read.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row_error());
    Row r(read);
    built.run_id = r.get<std::string>(0);
    built.fork_id = r.get<std::string>(1);
    built.attempt = r.get<std::int64_t>(2);
    built.dispatch_id = r.get<std::string>(3);
  }
  auto flow = verify_flow_graph_registration(db, built.run_id, memo);
  if (!flow) return std::unexpected(flow.error());
  if (!*flow) return true;
  auto bindings = resolve_stage_input_bindings(db, built.run_id, built.fork_id);
  if (!bindings) return std::unexpected(bindings.error());
  if (!*bindings) return false;
  auto scope = load_stage_scope(db, built.run_id, built.fork_id);
  if (!scope) return std::unexpected(scope.error());
  built.schema_version = 1;
  built.context_version = 2;
  built.worker_scope = std::move(*scope);
  built.inputs = std::move(**bindings);

  auto stored = load_flow_input_manifest(db, built.dispatch_id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // The shared comparison leaves out what a new upstream message may
    // change (summaries, context version); the stage's scope is part of
    // what its worker was told, so it must not have moved either.
    const auto& manifest = (*stored)->manifest;
    // Returning here keeps a repeated call from wrapping the already rendered prompt in the input
    // context a second time.
    if (same_input_manifest(manifest, built) && manifest.worker_scope == built.worker_scope) return true;
    return std::unexpected(flow_dependency_error("input version changed after reservation"));
  }

  const std::string text = encode_flow_input_manifest(built);
  // The limit applies to the encoded bytes and is tested before the first write, so an oversized
  // manifest leaves the job as it was.
  if (text.size() > kMaxFlowManifestBytes)
    return std::unexpected(flow_dependency_error("input manifest exceeds 64 KiB"));
  // The hash is taken over the exact text that is stored, and the same value goes into the prompt
  // and the event, which ties all three together.
  const std::string sha256 = vorlith_core::sha256_hex(text);

  auto payload_json = load_job_payload_json(db, job_id);
  if (!payload_json) return std::unexpected(payload_json.error());
  auto payload = vorlith_core::record::from_text<vorlith_core::types::LaunchBranchPayload>(*payload_json);
  if (!payload) return std::unexpected(flow_json_error(payload.error()));
  auto prompt = render_frozen_input_context(built, sha256, payload->prompt);
  if (!prompt) return std::unexpected(prompt.error());
  // Only the prompt is replaced; the other payload fields go back as they were parsed.
  payload->prompt = std::move(*prompt);
  const std::string encoded = encode_launch_branch_payload(*payload);

  if (auto ok = run_statement(db, statements::kInsertFlowInputs, built.run_id, built.fork_id, built.attempt,
                              built.dispatch_id, text, sha256, now);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = run_statement(db, statements::kReplaceJobPayload, job_id, encoded); !ok)
    return std::unexpected(ok.error());
  nlohmann::json event = {{"dispatch_id", built.dispatch_id},
                          {"input_count", built.inputs.size()},
                          {"manifest_sha256", sha256}};
  auto seq = append_supervisor_event(db, built.run_id, built.fork_id, event_kind::kFlowInputsReserved, event.dump(),
                                     now);
  if (!seq) return std::unexpected(seq.error());
  return true;
}

}  // namespace vorlith_supervisor
