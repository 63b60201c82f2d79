/*
 * Decides whether a watcher event is acceptable: the size of its JSON text, then length in bytes
 * and control characters of its text fields, and membership in fixed lists for status and agent
 * name; the first failed check ends the test.
 */
#include "vorlith_core/agent_watcher_event.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vorlith_core {
namespace {

bool clean(std::string_view s, std::size_t max) {
  if (s.size() > max) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

}  // namespace

bool AgentWatcherEvent::validate(std::size_t json_text_size) const {
  // This is 2^53, and updated_at_ms must stay below it, so a reader that holds numbers as doubles
  // gets it exactly.
  constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'992ULL;
  return json_text_size <= 16'384 && clean(tmux_session, 128) && clean(status, 16) &&
         one_of(status, {"idle", "failed", "working", "waiting", "stopped", "completed"}) &&
         clean(thread_id, 512) && updated_at_ms < kMaxSafeInteger && clean(project_dir, 4096) &&
         clean(agent_name, 16) && one_of(agent_name, {"amp", "codex", "claude", "opencode"}) &&
         (!workflow_run_id || clean(*workflow_run_id, 256));
}

}  // namespace vorlith_core
