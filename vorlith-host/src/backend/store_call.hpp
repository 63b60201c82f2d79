#pragma once
// How a worker command that makes one store call hands its read arguments
// to the store and its result back.
#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/worker.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_host::router {

// The store's call on the database (once any consent the arguments carry
// is given).
template <class Args, class Call>
BackendOutcome with_database(BackendContext& ctx, const Args& args, Call call) {
  auto db = ctx.database();
  if (!db) return std::unexpected(std::move(db.error()));
  return call(*db, args);
}

// A store call without an answer: null, or its error's display text.
inline BackendOutcome done(const vorlith_persistence::session_db::DbResult<void>& result) {
  if (!result) return std::unexpected(result.error().display());
  return nlohmann::json(nullptr);
}

}  // namespace vorlith_host::router
