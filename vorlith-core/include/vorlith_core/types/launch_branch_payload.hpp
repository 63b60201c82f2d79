#pragma once
// The launch-branch job payload as the reply of the native execution service
// carries it. Only the JSON types are checked here; the payload's value rules
// (schema version, bounds) belong to the flow store that writes it.
#include <cstdint>
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct LaunchBranchPayload {
  std::int64_t schema_version = 0;
  std::string run_id;
  std::string fork_id;
  std::string dispatch_id;
  std::int64_t attempt = 0;
  std::int64_t ordinal = 0;
  std::string tile_id;
  std::string agent_type;
  std::string cwd;
  std::string prompt;

  bool operator==(const LaunchBranchPayload&) const = default;

  // The view launches and worktree materialisation answer with: every
  // member, keys in ascending order.
  nlohmann::json to_json() const {
    return nlohmann::json{{"schema_version", schema_version}, {"run_id", run_id}, {"fork_id", fork_id},
                          {"dispatch_id", dispatch_id},       {"attempt", attempt}, {"ordinal", ordinal},
                          {"tile_id", tile_id},               {"agent_type", agent_type}, {"cwd", cwd},
                          {"prompt", prompt}};
  }

  static const auto& record_description() {
    using R = LaunchBranchPayload;
    static const auto d = record::describe<R>(
        "LaunchBranchPayload", record::UnknownKeys::Skip, record::field("schema_version", &R::schema_version),
        record::field("run_id", &R::run_id), record::field("fork_id", &R::fork_id),
        record::field("dispatch_id", &R::dispatch_id), record::field("attempt", &R::attempt),
        record::field("ordinal", &R::ordinal), record::field("tile_id", &R::tile_id),
        record::field("agent_type", &R::agent_type), record::field("cwd", &R::cwd),
        record::field("prompt", &R::prompt));
    return d;
  }
};

}  // namespace vorlith_core::types
