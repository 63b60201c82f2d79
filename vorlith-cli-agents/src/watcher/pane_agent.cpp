// The agent a tile's own pane runs, and the conversation it is in, asked of
// tmux, ps and the agent's own files at the moment a signal names the tile.
#include <filesystem>

#include <fmt/format.h>

#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_team/watcher_reads.hpp"

namespace vorlith_cli_agents::watcher {
namespace {

std::string_view kind_name(jsonl::AgentKind kind) {
  switch (kind) {
    case jsonl::AgentKind::Claude: return "claude";
    case jsonl::AgentKind::Codex: return "codex";
    case jsonl::AgentKind::Amp: return "amp";
    case jsonl::AgentKind::OpenCode: return "opencode";
    case jsonl::AgentKind::Other: break;
  }
  return "another program";
}

// The conversation of a transcript, named as the watcher names it.
std::string conversation_of(jsonl::AgentKind kind, std::string_view transcript_path) {
  const std::string file = std::filesystem::path(transcript_path).filename().string();
  if (kind == jsonl::AgentKind::Codex) return codex_thread_id(file);
  return std::string(vorlith_team::discovery::name_before_dot(file));
}

}  // namespace

std::string codex_thread_id(std::string_view file) {
  std::string_view stem = vorlith_team::discovery::name_before_dot(file);
  auto dash = stem.rfind('-');
  return std::string(dash == std::string_view::npos ? stem : stem.substr(dash + 1));
}

std::expected<PaneConversation, std::string> pane_agent_conversation(std::string_view tile_id, std::string_view agent) {
  // "=name:" is the session of exactly that name; a bare name would also
  // take a session that merely begins with it.
  auto observed = jsonl::observe_agent_transcript(fmt::format("={}:", tile_id));
  if (!observed) return std::unexpected(fmt::format("the pane of tile {}: {}", tile_id, observed.error().message));
  if (kind_name(observed->kind) != agent)
    return std::unexpected(
        fmt::format("the pane of tile {} runs {}, not {}", tile_id, kind_name(observed->kind), agent));
  return PaneConversation{conversation_of(observed->kind, observed->transcript_path), std::move(observed->state),
                          observed->closed_turn_started_ms};
}

}  // namespace vorlith_cli_agents::watcher
