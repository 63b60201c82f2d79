/*
 * Replaces the older part of a transcript with one model-written summary once its estimated size
 * reaches a threshold. compact_if_needed measures the transcript, asks compaction_range for a
 * stretch that can go without parting messages that share a call id, and sends one excerpt of it
 * to the model: first for memory candidates, if there is a session binding, then for the summary.
 * The transcript and its parallel list of sequence ranges change only after the summary has passed
 * its checks, so an error return leaves both as they were. Recording the compaction through the
 * persist hook comes last.
 */
#include <algorithm>
#include <set>

#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/autonomous.hpp"
#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_agent/memory_policy.hpp"
#include "vorlith_core/context_window.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"

namespace vorlith_agent::compaction {

namespace {

constexpr std::string_view kCompactionTarget = "vorlith_agent::compaction";
constexpr std::string_view kLoopTarget = "vorlith_agent::runtime::agent_loop";
// The newest messages always stay as they are.
constexpr std::size_t kKeptTail = 4;
constexpr std::uint32_t kSummaryTokens = 2048;

// Gathers the ids over a whole span, so that compaction_range can ask whether the two sides of a
// cut share one.
std::set<std::string> call_ids(std::span<const nlohmann::json> messages) {
  std::set<std::string> ids;
  for (const auto& message : messages) {
    for (auto& id : runtime::agent_loop::message_call_ids(message)) ids.insert(std::move(id));
  }
  return ids;
}

// The match is exact: the three names listed get the summary as a user message, any other provider
// gets it as a system message.
std::string summary_role(std::string_view provider) {
  return provider == "anthropic" || provider == "vorlith-cloud" || provider == "opencode-go" ? "user" : "system";
}

}  // namespace

// The opening and closing lines asked for here are not checked in the reply: compact_if_needed
// refuses only a truncated or blank one.
const std::string_view kCompactorPrompt =
    "You are a context compactor. The conversation below exceeds the working budget; future turns will receive only "
    "your summary instead of these raw messages. Write a single dense summary in markdown, optimized for an "
    "autonomous coding agent that must continue the conversation as if it had read everything.\n"
    "\n"
    "Required:\n"
    "- Preserve every concrete fact: file paths, function names, error messages, command outputs, decisions made, "
    "plans agreed.\n"
    "- Preserve unresolved questions and pending TODOs explicitly.\n"
    "- Mention which tools were used and what their results were (a one-line recap per tool call is enough).\n"
    "- Use the user's language (English / Chinese / mixed) — match the original.\n"
    "\n"
    "Drop:\n"
    "- Polite acknowledgements (\"got it\", \"ok\", \"thanks\").\n"
    "- Earlier plans that were later overruled by the user (mention only the final decision).\n"
    "- Redundant restatements.\n"
    "\n"
    "Format:\n"
    "- One markdown block, no headings necessary, prose preferred over bullets.\n"
    "- Start with: \"[Summary of the prior conversation]\"\n"
    "- End with: \"Continue the conversation from this point.\"\n"
    "\n"
    "Do not address the user. Do not ask clarifying questions.";

// With no configured percentage a window of 200000 tokens gives 75 * 200000 / 100 = 150000. A
// configured value is clamped first, so 20 acts as 50 and 99 as 95. A window of 60000 gives 45000,
// which the floor raises to 50000.
std::int64_t compaction_threshold(const vorlith_providers::AgentApiConfig& config) {
  const std::int64_t window = vorlith_core::compaction::context_window_tokens(config.model);
  const std::int64_t pct =
      config.compaction_threshold_pct ? std::clamp<std::int64_t>(*config.compaction_threshold_pct, 50, 95) : 75;
  return std::max<std::int64_t>(pct * window / 100, 50000);
}

// Both ends of the returned range are inclusive indexes into the transcript. The first `preamble`
// messages and the kept tail are never part of it.
std::optional<CompactionRange> compaction_range(std::span<const nlohmann::json> transcript, std::size_t preamble) {
  const std::size_t n = transcript.size();
  const std::size_t start = preamble;
  // At least one message must lie between preamble and tail; this also keeps the unsigned
  // subtraction below from wrapping. With a preamble of 1, six messages are the fewest that pass,
  // and the range is then 1..1.
  if (n < start + kKeptTail + 1) return std::nullopt;
  std::size_t end = n - kKeptTail - 1;
  // Each pass looks for the earliest message in the range that shares a call id with a message
  // after it, and ends the range just before that one. With a call at 4 answered at 7, a range of
  // 1..6 shrinks to 1..3. The check then runs again, since messages 4 to 6 now count as later ones
  // and may share ids with what is left. The end moves down each time, so the loop terminates.
  for (;;) {
    const auto inside = call_ids(transcript.subspan(start, end - start + 1));
    const auto after = call_ids(transcript.subspan(end + 1));
    std::optional<std::size_t> split;
    for (std::size_t k = start; k <= end && !split; ++k) {
      for (const auto& id : runtime::agent_loop::message_call_ids(transcript[k])) {
        if (inside.contains(id) && after.contains(id)) {
          split = k;
          break;
        }
      }
    }
    if (!split) return CompactionRange{start, end};
    // Nothing would be left to replace, and stepping back further would put the end before the
    // start.
    if (*split == start) return std::nullopt;
    end = *split - 1;
  }
}

// Yields true when the transcript was rewritten, false when it is below the threshold or has no
// range to cut, and an error when no usable summary came back. Entry i of `ranges` belongs to
// message i of `transcript`. Both are held by reference across the awaits, so they must outlive
// the coroutine and stay unchanged while it is suspended.
boost::asio::awaitable<std::expected<bool, vorlith_providers::ProviderError>> compact_if_needed(
    std::size_t preamble, const session_persist::TurnState& binding, std::vector<nlohmann::json>& transcript,
    std::vector<runtime::agent_loop::SeqRange>& ranges, const vorlith_providers::AgentApiConfig& config,
    vorlith_providers::ModelClient& client, vorlith_providers::CallContext ctx) {
  const std::int64_t estimate = estimate_tokens(transcript);
  const std::int64_t threshold = compaction_threshold(config);
  if (estimate < threshold) co_return false;
  const auto range = compaction_range(transcript, preamble);
  if (!range) co_return false;
  vorlith_core::log::info(kLoopTarget, "[tool-loop] LLM compaction triggered (est={} tokens, threshold={}, range=[{}..={}])",
                          estimate, threshold, range->start, range->end);

  // A view into the transcript's own storage: it is valid only until the erase below.
  const std::span<const nlohmann::json> replaced(transcript.data() + range->start, range->end - range->start + 1);
  const ExtractionRequest request = extraction_request(config, replaced);

  // Extraction runs before the messages are replaced, while their full text is still at hand. Its
  // failure is only logged, and the summary is requested all the same.
  if (binding) {
    auto reply = co_await client.chat(ctx, request.config, kExtractorPrompt, request.messages, std::nullopt,
                                      ExtractionRequest::kMaxTokens, nullptr);
    if (!reply) {
      log_extractor_failure(reply.error());
    } else if (auto db = vorlith_persistence::session_db::process_session_db()) {
      ExtractionSource source{.point = ExtractionPoint::PreCompress,
                              .workspace_id = std::nullopt,
                              .session_id = binding->session_id(),
                              .turn_id = binding->turn_id(),
                              .auto_approve = memory_policy::auto_approve_policy()};
      // An empty workspace id stays nullopt, which makes submit_extracted_candidates choose the
      // session namespace.
      if (!binding->workspace_id().empty()) source.workspace_id = binding->workspace_id();
      submit_extracted_candidates(*db, source, reply->text);
    }
  }

  // The excerpt of the range is the summary request's one message as well.
  auto summary = co_await client.chat(ctx, request.config, kCompactorPrompt, request.messages, std::nullopt,
                                      kSummaryTokens, nullptr);
  if (!summary) co_return std::unexpected(summary.error());
  // A summary cut off at the token limit would drop facts silently, so the original messages are
  // kept instead.
  if (summary->stop_reason.kind == vorlith_providers::StopReason::Kind::MaxTokens) {
    co_return std::unexpected(vorlith_providers::ProviderError::parse("summarizer response was truncated at the output token limit"));
  }
  const std::string text(vorlith_core::utf8::trim_white_space(summary->text));
  if (text.empty()) co_return std::unexpected(vorlith_providers::ProviderError::parse("summarizer returned empty text"));

  // Spans the sequence numbers of all replaced messages: 10..12, an entry without a range and
  // 15..18 merge to 10..18. The list may be shorter than the transcript, hence the second bound on
  // the index.
  runtime::agent_loop::SeqRange merged;
  for (std::size_t i = range->start; i <= range->end && i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    if (!r.has_range) continue;
    merged.from_seq = merged.has_range ? std::min(merged.from_seq, r.from_seq) : r.from_seq;
    merged.to_seq = merged.has_range ? std::max(merged.to_seq, r.to_seq) : r.to_seq;
    merged.has_range = true;
  }
  // Has to be taken before the erase, which invalidates `replaced`.
  const std::int64_t tokens_summarized = estimate_tokens(replaced);
  const std::size_t count = range->end - range->start + 1;
  const auto first = transcript.begin() + static_cast<std::ptrdiff_t>(range->start);
  transcript.erase(first, first + static_cast<std::ptrdiff_t>(count));
  // The position is computed anew because the erase invalidated `first`. Replacing 1..14 of 20
  // messages leaves 7.
  transcript.insert(transcript.begin() + static_cast<std::ptrdiff_t>(range->start),
                    nlohmann::json{{"role", summary_role(config.provider)}, {"content", "[Compaction Summary] " + text}});
  // The same splice keeps the indexes of both lists in step; it needs a list that reaches the end
  // of the range.
  if (ranges.size() >= range->end + 1) {
    const auto first_range = ranges.begin() + static_cast<std::ptrdiff_t>(range->start);
    ranges.erase(first_range, first_range + static_cast<std::ptrdiff_t>(count));
    ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(range->start), merged);
  }
  vorlith_core::log::info(kCompactionTarget, "[compaction] replaced {} messages [{}..={}] with 1 system summary ({} chars)",
                          count, range->start, range->end, text.size());

  // Without sequence numbers or a binding there is nothing to tie the record to. The recorded text
  // lacks the prefix the transcript message carries, and its token count is estimated at four
  // characters each, so 1000 characters count as 250.
  if (merged.has_range && binding) {
    if (auto hook = agent_globals::session_persist_hook()) {
      const auto summary_chars = static_cast<std::int64_t>(vorlith_core::utf8::count_chars(text));
      hook->record_compaction(binding, session_persist::CompactionRecord{.summary_text = text,
                                                                         .summarizer_model = request.config.model,
                                                                         .summarizer_provider = request.config.provider,
                                                                         .from_seq = merged.from_seq,
                                                                         .to_seq = merged.to_seq,
                                                                         .tokens_summarized = tokens_summarized,
                                                                         .tokens_summary = summary_chars / 4});
    }
  }
  co_return true;
}

}  // namespace vorlith_agent::compaction
