#pragma once
// Freezing a flow stage's inputs before its launch is leased: the manifest
// of the verified upstream outputs and the stage's scope is stored once per
// dispatch with its SHA-256, the launch prompt is rewritten to carry it,
// and later claims of the dispatch only check that nothing changed.
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_supervisor/flow/flow_dependencies.hpp"
#include "vorlith_supervisor/flow/flow_inputs.hpp"

struct sqlite3;

namespace vorlith_supervisor {

// The compact JSON text of the manifest, members in declared order.
inline std::string encode_flow_input_manifest(const FlowInputManifest& manifest) {
  return serialize_flow_input_manifest(manifest);
}

// Inside the launch claim's transaction: true when the launch may be
// leased (no flow run, inputs reserved now, or reserved before and
// unchanged), false while an upstream input is not ready. An Integrity
// error fails the launch. The memo is the claim's, as for the launch's
// identity check.
vorlith_persistence::session_db::DbResult<bool> reserve_flow_inputs(sqlite3* db, std::string_view job_id,
                                                                    std::int64_t now,
                                                                    FlowRegistrationMemo* memo = nullptr);

}  // namespace vorlith_supervisor
