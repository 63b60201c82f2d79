/*
 * Puts one question to a Claude or Codex agent in a tile and waits for the answer to that very
 * question. ask_agent checks its arguments, takes the tile's question slot, pins the current end
 * of the transcript, emits a terminal action, waits for its receipt and then polls the transcript
 * past the pin. The slot must come before the pin and the pin before the emit, or text from
 * another ask or an early answer could fall on the wrong side of the offset. One deadline covers
 * queueing, delivery and reply together.
 */
#include "vorlith_agent/tools/builtin/agent/ask.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/unique_fd.hpp"
#include "tools/compact_result.hpp"
#include "tools/builtin/agent/deadline.hpp"
#include "tools/builtin/arguments.hpp"
#include "vorlith_agent/delivery/action_receipt.hpp"
#include "vorlith_agent/tools/builtin/agent/reply.hpp"
#include "vorlith_agent/tools/orchestration/receipt.hpp"
#include "vorlith_core/json.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::builtin::agent {
namespace {

namespace jsonl = vorlith_cli_agents::jsonl;
namespace receipts = delivery::action_receipt;
using nlohmann::json;

constexpr std::string_view kUnconfirmedMessage =
    "Submission is unconfirmed. Input may have been delivered; inspect before retrying.";
constexpr std::string_view kCancelledBeforeDelivery = "ask_agent cancelled before delivery.";

// The transcript as it stood when the question was sent: the reply can
// only begin past `offset`, in this very file.
struct Pin {
  vorlith_platform::UniqueFd file;
  std::uint64_t offset = 0;
  // Lends the descriptor number without giving it up, so the boundary is usable only while this
  // Pin is alive.
  ReplyBoundary boundary() const { return ReplyBoundary{offset, file.get()}; }
};

// The size is read from the opened descriptor, not the path, so offset and file belong together
// even if the path is replaced in between. A failure gives no pin, and ask_agent then falls back
// to the late-transcript check.
std::optional<Pin> pin_transcript(const std::string& path) {
  auto file = open_transcript_descriptor(path);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::nullopt;
  return Pin{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// A failure counts as size 0, which is never greater than a pinned offset, so a missing file
// cannot look as if it had grown.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The pointer leads into the snapshot's own tile list and is valid only as long as that list is.
const vorlith_core::types::TileInfo* find_tile(const vorlith_core::types::WorkspaceSnapshot& snapshot,
                                               std::string_view id) {
  for (const auto& tile : snapshot.tiles)
    if (tile.id == id) return &tile;
  return nullptr;
}

// A receipt proves the question was submitted only when the front end says
// so in every respect.
bool proves_submission(const vorlith_core::types::TerminalActionReceipt& receipt) {
  if (receipt.status != "completed" || receipt.delivery != "confirmed" || receipt.postcondition != "satisfied")
    return false;
  if (!receipt.result || !receipt.result->is_object()) return false;
  // Only a JSON true counts: the string "true" or the number 1 fails is_boolean, which also keeps
  // get<bool> from throwing.
  auto submitted = receipt.result->find("submitted");
  return submitted != receipt.result->end() && submitted->is_boolean() && submitted->get<bool>();
}

}  // namespace

// Goes from tile to process, to agent kind, to transcript path. A failure at any step gives
// nullopt without a reason, so callers can simply look again later.
std::optional<TileTranscript> resolve_tile_jsonl(std::string_view tile_id) {
  const auto pid = vorlith_cli_agents::resolve_agent_pid(tile_id);
  if (!pid) return std::nullopt;
  const auto kind = jsonl::detect_agent_kind(*pid);
  std::expected<std::string, std::string> path = std::unexpected(std::string());
  if (kind == jsonl::AgentKind::Claude)
    path = jsonl::resolve_claude_jsonl_by_pid(*pid);
  else if (kind == jsonl::AgentKind::Codex)
    path = vorlith_cli_agents::resolve_codex_jsonl_by_pid(*pid);
  else
    return std::nullopt;
  if (!path) return std::nullopt;
  return TileTranscript{std::move(*path), kind};
}

// Polls with short sleeps rather than waiting inside acquire_ask, which takes no cancel flag.
// Cancellation is tested first, so it wins when the deadline has passed too. With a timeout of 0
// the result is TimedOut before the slot is ever tried.
std::pair<QuestionOwnership::Outcome, std::optional<QuestionOwnership>> QuestionOwnership::acquire(
    std::string_view tile_id, Clock::time_point deadline, const std::atomic<bool>* cancel) {
  for (;;) {
    if (is_cancelled(cancel)) return {Outcome::Cancelled, std::nullopt};
    if (Clock::now() >= deadline) return {Outcome::TimedOut, std::nullopt};
    // A deadline already passed makes acquire_ask look once, without waiting.
    if (acquire_ask(tile_id, Clock::time_point::min()))
      return {Outcome::Held, QuestionOwnership(std::string(tile_id))};
    sleep_within(deadline, kAskRecheckInterval);
  }
}

QuestionOwnership::~QuestionOwnership() {
  if (tile_id_) release_ask(*tile_id_);
}

ToolResult ask_agent(const vorlith_providers::ToolCall& call, const vorlith_core::types::WorkspaceSnapshot* snapshot,
                     const std::atomic<bool>* cancel, const ActionSink& emit) {
  namespace args = arguments;
  // The pointers and the references made from them lead into call.input; a missing, non-string or
  // empty value gives null.
  const std::string* tile_arg = args::required_text(call.input, "tile_id");
  if (tile_arg == nullptr) return ToolResult::missing_argument(call.id, "tile_id");
  const std::string* question_arg = args::required_text(call.input, "question");
  if (question_arg == nullptr) return ToolResult::missing_argument(call.id, "question");
  const std::string& tile_id = *tile_arg;
  const std::string& question = *question_arg;
  const std::string* agent_type = args::text(call.input, "agent_type");
  // A negative, fractional or non-numeric timeout_ms takes the default. An explicit 0 is kept and
  // ends in queue_timeout.
  const std::uint64_t timeout_ms = args::count(call.input, "timeout_ms").value_or(kDefaultAskTimeoutMs);

  if (snapshot == nullptr) return ToolResult::error(call.id, "Workspace context not available");
  std::string kind_word;
  // The snapshot's agent type wins over the agent_type argument, which is read only for a tile the
  // snapshot does not list. With neither, the running process decides.
  if (const auto* tile = find_tile(*snapshot, tile_id)) {
    if (tile->agent_type == "shell")
      return ToolResult::error(call.id,
                               fmt::format("Tile {} is a plain shell, not an agent. Use send_to_terminal instead.", tile_id));
    kind_word = tile->agent_type;
  } else if (agent_type != nullptr) {
    // Callers may say "claude"; the check below and the action's hint use "claude-code". Other
    // words pass through and are judged there.
    kind_word = *agent_type == "claude" ? std::string("claude-code") : *agent_type;
  } else {
    const auto transcript = resolve_tile_jsonl(tile_id);
    if (!transcript)
      return ToolResult::error(call.id, fmt::format("Tile {} is not in the workspace snapshot. If it was created "
                                                    "earlier this turn, retry ask_agent with agent_type='claude' or "
                                                    "'codex'.",
                                                    tile_id));
    kind_word = transcript->kind == jsonl::AgentKind::Claude ? "claude-code" : "codex";
  }
  if (kind_word != "claude-code" && kind_word != "codex")
    return ToolResult::error(call.id,
                             fmt::format("ask_agent currently supports Claude/Codex only. Tile {} is {}.", tile_id, kind_word));
  if (!emit) return ToolResult::error(call.id, "ask_agent requires an active chat context (no action_emitter available).");
  if (is_cancelled(cancel)) return ToolResult::error(call.id, std::string(kCancelledBeforeDelivery));

  const auto start = Clock::now();
  // A timeout the clock cannot represent is refused here, while await_agents turns it into a wait
  // without a deadline.
  const auto deadline_or = deadline_after(start, timeout_ms);
  if (!deadline_or) return ToolResult::error(call.id, "timeout_ms is out of range");
  const auto deadline = *deadline_or;

  // ownership stays a local of the whole function, so the tile remains reserved until the reply
  // has been read or given up.
  auto [outcome, ownership] = QuestionOwnership::acquire(tile_id, deadline, cancel);
  if (outcome == QuestionOwnership::Outcome::Cancelled)
    return ToolResult::error(call.id, std::string(kCancelledBeforeDelivery));
  // submitted can be stated as false because nothing has been emitted yet.
  if (outcome == QuestionOwnership::Outcome::TimedOut)
    return compact_result(call.id, json{{"status", "queue_timeout"}, {"submitted", false}, {"tile_id", tile_id}},
                               true);

  // From here every end drops the pin and the ownership with the locals.
  const auto asked_at = std::chrono::system_clock::now();
  // Both stay empty when the agent has no transcript yet; the reply loop then looks again and
  // compares the file's creation time with asked_at.
  std::optional<TileTranscript> where = resolve_tile_jsonl(tile_id);
  std::optional<Pin> pin;
  if (where) pin = pin_transcript(where->path);

  const std::string action_id = receipts::next_action_id(call.id);
  const json action = {{"__action", catalogue::kSendToTerminal},
                       {"action_id", action_id},
                       {"agent_type_hint", kind_word},
                       {"command", question},
                       {"tile_id", tile_id}};
  // The loop below leaves with either a receipt or a word in unconfirmed, never both.
  std::optional<vorlith_core::types::TerminalActionReceipt> receipt;
  std::string_view unconfirmed;
  {
    // The waiter is prepared before the action goes out, so a receipt that comes back at once
    // finds someone waiting for it.
    auto waiter = receipts::prepare_action(action_id, action);
    emit(vorlith_core::json::dump_compact(action));
    for (;;) {
      if (is_cancelled(cancel)) {
        unconfirmed = "cancelled";
        break;
      }
      // Polling comes before the deadline test, so a receipt already there when time runs out
      // still counts.
      auto polled = waiter.poll();
      if (polled.receipt) {
        receipt = std::move(polled.receipt);
        break;
      }
      if (polled.closed) {
        unconfirmed = "delivery_unconfirmed";
        break;
      }
      if (Clock::now() >= deadline) {
        unconfirmed = "delivery_timeout";
        break;
      }
      sleep_within(deadline, kAskRecheckInterval);
    }
    // Each way out of the loop is a break, so the waiter is unregistered here before any result is
    // returned.
    receipts::unregister_waiter(action_id);
  }
  // The action has been emitted, so the lack of a receipt does not mean the lack of a delivery.
  // The status says only why the wait ended.
  if (!receipt)
    return compact_result(call.id,
                               json{{"duration_ms", elapsed_ms(start)},
                                    {"message", kUnconfirmedMessage},
                                    {"status", unconfirmed},
                                    {"tile_id", tile_id}},
                               true);
  if (!proves_submission(*receipt))
    return compact_result(call.id,
                               json{{"receipt", orchestration::render_action_receipt(*receipt)},
                                    {"status", "not_submitted"},
                                    {"tile_id", tile_id}},
                               true);

  auto unverifiable = [&](std::string reason) {
    return compact_result(call.id, json{{"reason", std::move(reason)}, {"status", "unverifiable"}, {"tile_id", tile_id}},
                               true);
  };
  // Set once the transcript has grown past the pin, after which every pass parses it. With an
  // offset of 4096, a file of 4096 bytes is not read, while one of 4200 is.
  bool polling = false;
  for (;;) {
    if (is_cancelled(cancel)) return ToolResult::error(call.id, "ask_agent cancelled by user.");
    if (Clock::now() >= deadline) break;
    // where may already be set here, when the path was known but the file could not be pinned. It
    // then goes through the same check as a path found late.
    if (!pin) {
      if (!where) where = resolve_tile_jsonl(tile_id);
      if (where) {
        // Found only now: all of it must have been written since the question.
        auto late = check_late_transcript(where->path, asked_at);
        if (!late) return unverifiable(std::move(late.error()));
        // Offset 0 makes the whole file eligible, since it was created no earlier than the
        // question.
        pin = Pin{std::move(*late), 0};
      }
    }
    if (pin && (polling || file_size(where->path) > pin->offset)) {
      auto checked = check_reply_state(where->path, where->kind, pin->boundary(), question);
      if (!checked) return unverifiable(std::move(checked.error()));
      // An empty optional means that the answer is not complete yet, so the loop goes on; errors
      // have already returned above.
      if (*checked) {
        const Reply& reply = **checked;
        return compact_result(call.id,
                                   json{{"duration_ms", elapsed_ms(start)},
                                        {"status", reply.failed ? "failed" : "done"},
                                        {"text", reply.text},
                                        {"tile_id", tile_id}},
                                   reply.failed);
      }
      polling = true;
    }
    sleep_within(deadline, kReplyPollInterval);
  }
  // On timeout the agent may have answered in part. The text found so far is returned, or an empty
  // string when it cannot be tied to the question.
  std::string text;
  if (polling && where && pin)
    text = correlate_reply_lenient(where->path, where->kind, pin->boundary(), question).value_or(std::string());
  return compact_result(call.id,
                             json{{"duration_ms", elapsed_ms(start)},
                                  {"status", "timeout"},
                                  {"text", std::move(text)},
                                  {"tile_id", tile_id},
                                  {"timeout_ms", timeout_ms}},
                             true);
}

}  // namespace vorlith_agent::tools::builtin::agent
