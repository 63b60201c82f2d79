#pragma once
// The answer of an outside coding agent (Claude Code or Codex) to a
// question typed into its terminal, taken from its own session transcript.
// A reply is only ever the text that certainly answers this question:
// whenever ownership is in doubt (another user turn, dropped or broken
// records, a transcript older than the question) the answer is a refusal,
// never a guess. Each call reads the transcript afresh, so the asking tool
// polls until its own deadline.
//
// Also here: the process-wide set of tiles with a question outstanding,
// which keeps two asks to one agent from claiming each other's reply.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "vorlith_cli_agents/history.hpp"
#include "vorlith_cli_agents/jsonl.hpp"

namespace vorlith_agent::tools::builtin::agent {

using vorlith_cli_agents::jsonl::AgentKind;

// Where the reply begins: the transcript opened before the question was
// typed and its size then. The descriptor stays the caller's; replies are
// read only from that very file, past that byte.
using ReplyBoundary = vorlith_cli_agents::history::TranscriptPin;

// When the question was sent, on the wall clock (nanoseconds on Linux).
using QuestionTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kIncompleteTurnsText = "Reply correlation requires complete, valid public turns";
inline constexpr std::string_view kAmbiguousReplyText =
    "Another user turn followed this question; reply ownership is ambiguous";
inline constexpr std::string_view kNotRegularTranscriptText = "Transcript is not a regular file";
inline constexpr std::string_view kCreationTimeUnavailableText = "New transcript creation time is unavailable";
inline constexpr std::string_view kPredatesQuestionText =
    "Late-discovered transcript predates this question; reply boundary is unknown";

// How often a second ask to a busy tile looks again, at most.
inline constexpr std::chrono::milliseconds kAskRecheckInterval{25};

// The non-empty assistant texts that follow the user turn matching
// `question` (both trimmed of white space), joined with "\n"; none while
// the agent is still writing or nothing answers yet; or the refusal text
// (the history reader's own, or one of the texts above).
std::expected<std::optional<std::string>, std::string> correlate_reply(const std::string& transcript_path,
                                                                       AgentKind kind, ReplyBoundary boundary,
                                                                       std::string_view question);

// The reply when one is certain; refusals read as no reply.
std::optional<std::string> correlate_reply_lenient(const std::string& transcript_path, AgentKind kind,
                                                   ReplyBoundary boundary, std::string_view question);

struct Reply {
  std::string text;  // empty only when the agent failed without a reply
  bool failed = false;
  bool operator==(const Reply&) const = default;
};

// Whether the agent has answered: none (not ready) while its transcript
// state is anything but "idle", "failed", "stopped" or "completed", or
// while no reply has come; a failed agent's reply, possibly empty; or the
// correlation's refusal.
std::expected<std::optional<Reply>, std::string> check_reply_state(const std::string& transcript_path,
                                                                   AgentKind kind, ReplyBoundary boundary,
                                                                   std::string_view question);

// The transcript at `path`, open for reading, or the system's error text or
// kNotRegularTranscriptText. A FIFO is refused without waiting for a writer.
std::expected<vorlith_platform::UniqueFd, std::string> open_transcript(const std::string& path);
// The same, with any failure as an invalid descriptor.
vorlith_platform::UniqueFd open_transcript_descriptor(const std::string& path);

// A transcript found only after the question was sent, opened as above,
// provided it was created no earlier than `asked_at`: only then can all of
// it follow the question.
std::expected<vorlith_platform::UniqueFd, std::string> check_late_transcript(const std::string& path,
                                                                             QuestionTime asked_at);

// Marks `tile_id` as asked. While another ask holds the tile, looks again
// every kAskRecheckInterval (sooner at the deadline); false when `deadline`
// passes first. A true answer must be paired with release_ask.
bool acquire_ask(std::string_view tile_id, std::chrono::steady_clock::time_point deadline);
// Ends the ask of `tile_id`; an id not held is ignored.
void release_ask(std::string_view tile_id);

// Poisons the asks-in-flight lock the way a failing holder would.
void poison_asks_in_flight_for_tests();

}  // namespace vorlith_agent::tools::builtin::agent
