#pragma once
// The sub-agent threads a dispatched native thread spawns, and the turns of
// the root thread and of those threads, as the app-server reports them
// (thread/started, turn/started, turn/completed) or as the machine runtime
// rebuilds them from a thread snapshot. They tell which (thread, turn)
// pairs belong to a dispatch, so that their requests are accepted and their
// processes can be stopped. Bounded per dispatch: 128 threads, depth 32,
// 4096 turns.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_machine/machine_attempts.hpp"

struct sqlite3;

namespace vorlith_machine::machine_descendants {

using machine_attempts::DbResult;
using machine_attempts::SessionDb;

inline constexpr std::int64_t kMaxNativeThreads = 128;
inline constexpr std::int64_t kMaxNativeDepth = 32;
inline constexpr std::int64_t kMaxNativeTurns = 4096;
inline constexpr std::size_t kMaxChildCwdBytes = 4096;

// One descendant turn as listed.
struct NativeDescendant {
  std::string thread_id;
  std::string turn_id;
  std::string root_turn_id;
  std::string status;
  bool processes_stopped = false;
  std::uint32_t depth = 0;

  bool operator==(const NativeDescendant&) const = default;
};

// A JSON string of 1 to 256 bytes without a C0 or C1 control or DEL.
bool native_identity_text(const nlohmann::json& value);
// A JSON string of 1 to 4096 bytes that begins with "/".
bool native_child_cwd(const nlohmann::json& value);

// Records what one notification of the dispatch's connection says about
// its descendants; other methods change nothing. A sub-agent thread is
// learnt from the first notification that names it with its parent:
// thread/started, the completion of the spawn call that made it
// (item/completed), or its first turn/started, whose root turn is one of
// the root thread's. A sub-agent turn that ends makes its open
// interactions stale and drops their secret answers.
DbResult<void> record_native_descendants(const SessionDb& db, std::string_view dispatch_id,
                                         std::string_view host_generation, std::string_view method,
                                         const nlohmann::json& params);

// The sub-agent turns of the dispatch, deepest first, newest first within
// a depth.
DbResult<std::vector<NativeDescendant>> list_native_descendants(const SessionDb& db, std::string_view dispatch_id,
                                                                std::string_view host_generation);

// Whether (thread_id, turn_id) is the attempt's own turn or a descendant
// turn under it; with `require_live`, only while it runs with its
// processes not stopped.
DbResult<bool> native_descendants_active(const SessionDb& db, std::string_view dispatch_id,
                                         std::string_view host_generation, std::string_view thread_id,
                                         std::string_view turn_id, bool require_live);

// ------------------------------------------- inside the caller's transaction

// What recording one notification did: whether it changed a row, and the
// interactions its ended sub-agent turn made stale.
struct RecordedDescendants {
  bool changed = false;
  std::vector<std::string> stale;
};

// record_native_descendants for the attempt the caller's launch check
// returned. The stale interactions keep their secret answers until the
// caller, once it has committed, drops them
// (machine_interactions::forget_answers).
DbResult<RecordedDescendants> record_native_descendants(sqlite3* db, const machine_attempts::MachineAttempt& attempt,
                                                        std::string_view method, const nlohmann::json& params);

// Whether (thread_id, turn_id) is a recorded descendant turn of the
// dispatch rooted in `root_turn_id`, its thread known.
DbResult<bool> native_turn_under_root(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                      std::string_view turn_id, std::string_view root_turn_id);
// Records that the descendant turn's processes were stopped.
DbResult<void> mark_native_turn_stopped(sqlite3* db, std::string_view dispatch_id, std::string_view thread_id,
                                        std::string_view turn_id);

// Called by a record after its insert and before its commit: where a crash
// test ends its process. None removes it.
void set_descendant_insert_seam_for_tests(void (*seam)());

}  // namespace vorlith_machine::machine_descendants
