#pragma once
// What the agent watcher reports about an outside coding agent in a tmux
// session. The watcher writes it; the host's event writer reads it back,
// checks it and forwards it to the front end.
#include <cstdint>
#include <optional>
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_core {

struct AgentWatcherEvent {
  std::string tmux_session;
  std::string status;
  std::string thread_id;
  std::uint64_t updated_at_ms = 0;
  std::string project_dir;
  std::string agent_name;
  bool is_seed = false;
  bool exact_binding = false;
  bool is_workflow_subagent = false;
  std::optional<std::string> workflow_run_id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using E = AgentWatcherEvent;
    static const auto d = r::describe<E>(
        "AgentWatcherEvent", r::UnknownKeys::Skip, r::field("tmux_session", &E::tmux_session),
        r::field("status", &E::status), r::field("thread_id", &E::thread_id),
        r::field("updated_at_ms", &E::updated_at_ms), r::field("project_dir", &E::project_dir),
        r::field("agent_name", &E::agent_name), r::field("is_seed", &E::is_seed),
        r::field("exact_binding", &E::exact_binding), r::field("is_workflow_subagent", &E::is_workflow_subagent),
        r::field("workflow_run_id", &E::workflow_run_id));
    return d;
  }

  // Bounds and vocabularies of an event; `json_text_size` is the size of
  // the text the event was read from.
  bool validate(std::size_t json_text_size) const;
};

}  // namespace vorlith_core
