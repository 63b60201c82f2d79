#include "vorlith_persistence/session_db/process_handle.hpp"

#include <mutex>

namespace vorlith_persistence::session_db {

namespace {

struct ProcessSlot {
  std::mutex mutex;
  std::optional<SessionDb> db;
};

// Never destroyed: threads still running while the process exits may hold
// the lock.
ProcessSlot& slot() {
  static auto* instance = new ProcessSlot();
  return *instance;
}

}  // namespace

bool install_process_session_db(const SessionDb& db) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.db) return false;
  s.db = db;
  return true;
}

std::optional<SessionDb> process_session_db() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.db;
}

}  // namespace vorlith_persistence::session_db
