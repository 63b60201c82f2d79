#pragma once
// The "ask_agent" tool: a question typed into the terminal of an outside
// coding agent (Claude Code or Codex), its answer read from that agent's
// own transcript once the front end has confirmed the question was
// submitted. Every way it can end has a status of its own, so the model can
// tell a question that never left the host from one that may have been
// typed without proof. Also the mapping from a tile to its agent's
// transcript that the other delegation tools share.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_agent/tools/result.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::tools::builtin::agent {

// The transcript of the Claude Code or Codex agent running in the tmux
// session `tile_id` (a terminal tile's session is named by its id).
struct TileTranscript {
  std::string path;
  vorlith_cli_agents::jsonl::AgentKind kind = vorlith_cli_agents::jsonl::AgentKind::Claude;  // Claude or Codex
  bool operator==(const TileTranscript&) const = default;
};

// Nothing for any other agent, or when anything on the way fails.
std::optional<TileTranscript> resolve_tile_jsonl(std::string_view tile_id);

// The hold of one ask on its tile: while it lives no other ask in the
// process may question that tile. Letting it go frees the tile.
class QuestionOwnership {
 public:
  enum class Outcome { Held, Cancelled, TimedOut };

  // Looks at once, then again every kAskRecheckInterval (sooner at the
  // deadline) while another ask holds the tile; the cancel flag is read
  // before each look.
  static std::pair<Outcome, std::optional<QuestionOwnership>> acquire(std::string_view tile_id,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      const std::atomic<bool>* cancel);

  QuestionOwnership(QuestionOwnership&& other) noexcept : tile_id_(std::exchange(other.tile_id_, std::nullopt)) {}
  QuestionOwnership& operator=(QuestionOwnership&&) = delete;
  QuestionOwnership(const QuestionOwnership&) = delete;
  QuestionOwnership& operator=(const QuestionOwnership&) = delete;
  ~QuestionOwnership();

 private:
  explicit QuestionOwnership(std::string tile_id) : tile_id_(std::move(tile_id)) {}
  std::optional<std::string> tile_id_;
};

// Reply polls this often at most; the ownership and receipt waits poll
// every kAskRecheckInterval. Every sleep is cut to the time left.
inline constexpr std::chrono::milliseconds kReplyPollInterval{500};
inline constexpr std::uint64_t kDefaultAskTimeoutMs = 60'000;

// Blocks the calling thread until the ask ends: answered, refused, timed
// out or cancelled. `snapshot` gives the tile's agent type; `emit` sends
// the action text to the front end (the chat run's action emitter).
ToolResult ask_agent(const vorlith_providers::ToolCall& call, const vorlith_core::types::WorkspaceSnapshot* snapshot,
                     const std::atomic<bool>* cancel, const ActionSink& emit);

}  // namespace vorlith_agent::tools::builtin::agent
