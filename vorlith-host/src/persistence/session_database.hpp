#pragma once
// The profile's session database as the host holds it: opened and
// recovered by the handshake, installed for the process, held by the
// router until the host stops, the supervised work recorded in it stopped
// by prepare_shutdown, and closed as the last step of the host's stops.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_host {

using vorlith_persistence::session_db::SessionDb;
using vorlith_persistence::session_db::SessionDbError;

// Opens the database at `path` and closes out, in one transaction, what an
// earlier host run left looking live, before anything else of this process
// can use it. Logs nothing; the caller decides what a failure means.
std::expected<SessionDb, SessionDbError> recover_session_db(const std::filesystem::path& path);

// The router's session database subsystem.
class SessionDatabase {
 public:
  // The profile's "sessions.db", opened and recovered, and installed for the
  // process with the agent's persistence and memory hooks on it, unless an
  // earlier attempt installed them (those stay). None, with the cause
  // logged, when it cannot be opened: the profile goes on without a session
  // database, and the agent without persistence and recall.
  static std::optional<SessionDb> open_for_profile(const vorlith_persistence::profile::ProfileLayout& layout);

  // Set by the handshake's commit; held until the router is dropped.
  void attach(std::optional<SessionDb> db) { db_ = std::move(db); }
  const std::optional<SessionDb>& handle() const { return db_; }

  // Closes the database for the whole process (every copy of its handle),
  // leaving its file whole without the write-ahead log, and lets go of it:
  // what asks for it afterwards finds none. Waits until `deadline` at most.
  // The cause when it could not be closed cleanly.
  std::expected<void, std::string> close(std::chrono::steady_clock::time_point deadline);

 private:
  std::optional<SessionDb> db_;
};

}  // namespace vorlith_host
