/*
 * Asks a model for a few lasting facts from a conversation excerpt and files them as memory
 * candidates, approving some at once. Compaction builds its request here, makes the call itself
 * and hands the reply back, while extract_memory_candidates does the whole round for a single
 * turn. Both end in submit_extracted_candidates, which parses the reply and writes the candidates
 * one by one. SyncTurnGuard keeps a process-wide set of sessions whose extraction is running, so
 * that a second one for the same session can be turned away. Failures are logged, not returned.
 */
#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vorlith_agent/autonomous.hpp"
#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_agent/memory_policy.hpp"
#include "vorlith_providers/dispatch.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"

namespace vorlith_agent::compaction {

namespace {

namespace sdb = vorlith_persistence::session_db;

constexpr std::string_view kCompactionTarget = "vorlith_agent::compaction";
constexpr std::string_view kLoopTarget = "vorlith_agent::runtime::agent_loop";
constexpr std::string_view kChatTarget = "vorlith_agent::chat";

// The same six kinds are named in kExtractorPrompt. A kind added only there would be dropped by
// is_kept.
constexpr std::array<std::string_view, 6> kKinds{"fact", "event", "pattern", "decision", "preference", "postmortem"};
constexpr std::size_t kMaxCandidates = 3;

struct ExtractedCandidateList {
  std::vector<ExtractedCandidate> candidates;
  // Describes the object form of the reply; unknown keys beside "candidates" are skipped instead
  // of failing the read.
  static const auto& record_description() {
    using R = ExtractedCandidateList;
    static const auto d = vorlith_core::record::describe<R>("ExtractedCandidateList",
                                                            vorlith_core::record::UnknownKeys::Skip,
                                                            vorlith_core::record::field("candidates", &R::candidates));
    return d;
  }
};

// The reply without a fence that wraps it whole: an opening fence alone is
// left for the parser to refuse.
std::string_view unfence(std::string_view text) {
  // A reply of ```json, a newline, [] and a closing fence on its own line comes out as []. Text
  // that does not open with a fence is only trimmed.
  text = vorlith_core::utf8::trim_white_space(text);
  if (!text.starts_with("```")) return text;
  std::string_view inner = text.substr(3);
  // Only this tag is cut off. Any other stays in the text and makes the parse fail.
  if (inner.starts_with("json")) inner.remove_prefix(4);
  while (inner.starts_with('\n')) inner.remove_prefix(1);
  if (!inner.ends_with("```")) return text;
  inner.remove_suffix(3);
  const std::string_view trimmed = vorlith_core::utf8::trim_white_space(inner);
  // Only trailing white space goes: the start was cut above.
  if (trimmed.empty()) return trimmed;
  // The offset of the trimmed part plus its length marks where the content ends, so leading blanks
  // other than the newlines cut above survive.
  return inner.substr(0, static_cast<std::size_t>(trimmed.data() - inner.data()) + trimmed.size());
}

// Accepts a bare array of candidates as well as the object the prompt asks for. The text is parsed
// to plain JSON first, so that its shape can decide which record to read. One element that does
// not fit the record fails the whole list.
std::expected<std::vector<ExtractedCandidate>, std::string> read_candidates(std::string_view text) {
  auto value = vorlith_core::record::from_text<nlohmann::json>(text);
  if (!value) return std::unexpected(value.error().display());
  if (value->is_array()) {
    auto list = vorlith_core::record::from_value<std::vector<ExtractedCandidate>>(*value);
    if (!list) return std::unexpected(list.error().display());
    return std::move(*list);
  }
  auto list = vorlith_core::record::from_value<ExtractedCandidateList>(*value);
  if (!list) return std::unexpected(list.error().display());
  return std::move(list->candidates);
}

// A candidate with an unlisted kind, blank content or a confidence outside 0 to 1 is dropped, not
// corrected. Both limits are themselves allowed.
bool is_kept(const ExtractedCandidate& candidate) {
  return std::find(kKinds.begin(), kKinds.end(), candidate.kind) != kKinds.end() &&
         !vorlith_core::utf8::trim_white_space(candidate.content).empty() && candidate.confidence >= 0.0 &&
         candidate.confidence <= 1.0;
}

// Must be held for every use of the set returned by in_flight_sessions, which does no locking of
// its own.
std::mutex in_flight_mutex;
std::set<RowId>& in_flight_sessions() {
  static std::set<RowId> sessions;
  return sessions;
}

}  // namespace

// parse_extracted_candidates does not count on the model obeying this: it strips a fence, drops
// unknown kinds and stops at three candidates.
const std::string_view kExtractorPrompt =
    "You are extracting durable memory candidates from a conversation excerpt that is about to be compacted. Future "
    "turns will only see a summary of these messages, so anything not extracted now is lost from long-term memory.\n"
    "\n"
    "Return a JSON object: {\"candidates\": [{\"content\": string, \"kind\": one of "
    "(preference|fact|decision|pattern|postmortem|event), \"confidence\": number in [0,1]}]}\n"
    "\n"
    "Extract 0 to 3 candidates. Each candidate:\n"
    "- One sentence, ≤ 80 characters.\n"
    "- Captures a durable fact (project uses pnpm not npm), a confirmed user preference (likes terse responses), a key "
    "decision (chose Electron over Electron because of bundle size), a recurring pattern, an event/postmortem worth "
    "remembering.\n"
    "- DROP ephemeral chatter, tool-call mechanics, single-session debugging state.\n"
    "- confidence reflects how durable / verified the claim is (0.3 = guess, 0.9 = clearly stated and confirmed).\n"
    "\n"
    "If nothing durable surfaces, return {\"candidates\": []}. Do not invent. Do not paraphrase summary-of-summary "
    "content.\n"
    "\n"
    "Output ONLY the JSON object. No prose, no markdown fences.";

// A user message "hi" becomes the line "## user", the line "hi" and an empty line. Content that is
// neither a string nor an array of parts with text leaves just the heading, so the excerpt still
// shows that a message was there.
std::string render_excerpt(std::span<const nlohmann::json> messages) {
  std::string out;
  for (const auto& message : messages) {
    out += "## ";
    // Looking up a key is valid only on an object. For any other value end() is a placeholder, and
    // is_object is tested again before it is compared.
    const auto role = message.is_object() ? message.find("role") : message.end();
    out += message.is_object() && role != message.end() && role->is_string() ? role->get_ref<const std::string&>()
                                                                             : std::string("unknown");
    out += '\n';
    const auto content = message.is_object() ? message.find("content") : message.end();
    if (message.is_object() && content != message.end()) {
      if (content->is_string()) {
        out += content->get_ref<const std::string&>();
        out += '\n';
      } else if (content->is_array()) {
        for (const auto& part : *content) {
          if (!part.is_object()) continue;
          // "text" is tried first, and the first string found ends the search, so a part with both
          // keys adds only its "text".
          for (const char* key : {"text", "content"}) {
            auto it = part.find(key);
            if (it != part.end() && it->is_string()) {
              out += it->get_ref<const std::string&>();
              out += '\n';
              break;
            }
          }
        }
      }
    }
    out += '\n';
  }
  return out;
}

// An unreadable reply gives an empty list, the same as a reply with no candidates, so callers need
// no error path. The log shows at most 200 characters of it.
std::vector<ExtractedCandidate> parse_extracted_candidates(std::string_view reply) {
  const std::string_view text = unfence(reply);
  auto read = read_candidates(text);
  if (!read) {
    vorlith_core::log::warn(kCompactionTarget, "[on_pre_compress] extractor returned unparseable JSON: {} (raw={})",
                            read.error(), vorlith_core::utf8::first_chars(text, 200));
    return {};
  }
  std::vector<ExtractedCandidate> kept;
  for (auto& candidate : *read) {
    // The limit counts kept candidates only: of five with the first one invalid, the second to
    // fourth are returned.
    if (kept.size() == kMaxCandidates) break;
    if (is_kept(candidate)) kept.push_back(std::move(candidate));
  }
  return kept;
}

// The excerpt travels as one user message, so the roles inside it are plain text to the model and
// not turns of its own conversation. The same request serves compaction's summary call too, which
// therefore also runs on the small model's config.
ExtractionRequest extraction_request(const vorlith_providers::AgentApiConfig& config, std::span<const nlohmann::json> excerpt_of) {
  ExtractionRequest request{.config = autonomous::small_model_config(config), .messages = {}};
  request.messages.push_back(nlohmann::json{{"role", "user"}, {"content", render_excerpt(excerpt_of)}});
  return request;
}

void log_extractor_failure(const vorlith_providers::ProviderError& error) {
  vorlith_core::log::warn(kCompactionTarget, "[on_pre_compress] extractor call failed: {}", error.display());
}

// The source's point selects the log target, the tag, the source kind and the confidence cap. Each
// candidate is handled on its own: a failed write or approval is logged and the loop goes on.
void submit_extracted_candidates(const sdb::SessionDb& db, const ExtractionSource& source, std::string_view reply_text) {
  const bool pre_compress = source.point == ExtractionPoint::PreCompress;
  const std::string_view target = pre_compress ? kLoopTarget : kChatTarget;
  const std::string_view tag = pre_compress ? "[on_pre_compress]" : "[sync_turn]";
  // Upper bound on the confidence stored, whatever the model claims: 0.9 is filed as 0.5 before a
  // compaction and as 0.4 after a turn, while 0.3 stays 0.3.
  const double cap = pre_compress ? 0.5 : 0.4;
  // Without a workspace, candidates of all sessions share one fixed namespace.
  const std::string namespace_ =
      source.workspace_id ? fmt::format("workspace:{}", *source.workspace_id) : std::string("reflection:session");
  for (const auto& candidate : parse_extracted_candidates(reply_text)) {
    // A disabled policy leaves the similarity threshold unset in the input.
    const auto dedupe = memory_policy::semantic_dedupe_policy();
    sdb::MemoryCandidateInput input{
        .namespace_ = namespace_,
        .content = candidate.content,
        .kind = candidate.kind,
        .source_kind = pre_compress ? "on_pre_compress" : "sync_turn",
        .dedupe_hash = sdb::memory_dedupe_hash(candidate.content),
        .workspace_id = source.workspace_id,
        .importance = 0.5,
        .confidence = std::min(candidate.confidence, cap),
        .source_session_id = source.session_id,
        .source_turn_id = source.turn_id,
        .source_span_start = std::nullopt,
        .source_span_end = std::nullopt,
        .similarity_threshold = dedupe.enabled ? std::optional<double>(dedupe.jaccard_threshold) : std::nullopt};
    auto outcome = sdb::submit_memory_candidate(db, input);
    if (!outcome) {
      vorlith_core::log::warn(target, "{} candidate write failed: {}", tag, outcome.error().display());
      continue;
    }
    if (!source.auto_approve.enabled) continue;
    // A new candidate counts as its own first approval, while a merged one brings the count it has
    // gathered. Any other outcome leaves the id empty and is never approved here.
    std::optional<RowId> id;
    std::int64_t approvals = 0;
    if (const auto* inserted = std::get_if<sdb::CandidateSubmitOutcome::Inserted>(&outcome->value)) {
      id = inserted->id;
      approvals = 1;
    } else if (const auto* merged = std::get_if<sdb::CandidateSubmitOutcome::Merged>(&outcome->value)) {
      id = merged->id;
      approvals = merged->approval_count;
    }
    // Compares the capped confidence, not the model's own. A minimum of 0.45 can thus be met
    // before a compaction but never by a turn's extraction.
    if (!id || approvals < source.auto_approve.min_approval_count ||
        input.confidence < source.auto_approve.min_confidence) {
      continue;
    }
    const std::string hex_id = vorlith_core::hex_lower(*id);
    auto approved = sdb::approve_memory_candidate(
        db, hex_id,
        sdb::CandidateApproval{
            .content = std::nullopt, .kind = std::nullopt, .importance = std::nullopt, .note = "auto_approved"});
    if (approved) {
      vorlith_core::analytics::track("memory_entry_created", nlohmann::json{{"source", "auto_approved"}});
    } else {
      vorlith_core::log::warn(target, "{} auto-approve failed for {}: {}", tag, hex_id, approved.error().display());
    }
  }
}

// Emptying the source matters: a moved-from optional keeps holding a value, so the old guard's
// destructor would otherwise release the session while the new guard still stands for it.
SyncTurnGuard::SyncTurnGuard(SyncTurnGuard&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}

SyncTurnGuard::~SyncTurnGuard() {
  if (!id_) return;
  std::lock_guard lock(in_flight_mutex);
  in_flight_sessions().erase(*id_);
}

// Testing and marking are one insert under the lock, so of two callers racing for a session only
// one gets a guard. The session stays marked as long as that guard, or the one it is moved into,
// lives; discarding the result frees it at once.
std::optional<SyncTurnGuard> SyncTurnGuard::try_acquire(const RowId& session_id) {
  std::lock_guard lock(in_flight_mutex);
  if (!in_flight_sessions().insert(session_id).second) return std::nullopt;
  return SyncTurnGuard(session_id);
}

// The answer may be outdated as soon as the lock is released. Code that wants to start an
// extraction has to claim the session with try_acquire.
bool SyncTurnGuard::in_flight(const RowId& session_id) {
  std::lock_guard lock(in_flight_mutex);
  return in_flight_sessions().contains(session_id);
}

// Runs the model call synchronously, so the calling thread is occupied until the reply has come
// and the candidates are filed. The caller acquires the guard beforehand and passes it in, which
// leaves no gap between the claim and the start of the task.
void extract_memory_candidates(const sdb::SessionDb& db, SyncTurnExtraction task, SyncTurnGuard guard) {
  // Held until the last candidate is filed, whichever way the task ends.
  const SyncTurnGuard held = std::move(guard);
  // Only the user's text and the final reply are shown to the extractor, in the message shape
  // render_excerpt reads.
  const std::array<nlohmann::json, 2> excerpt{nlohmann::json{{"role", "user"}, {"content", task.user_text}},
                                              nlohmann::json{{"role", "assistant"}, {"content", task.reply_text}}};
  const ExtractionRequest request = extraction_request(task.config, excerpt);
  const vorlith_providers::ProviderRequest call{.config = request.config,
                                       .system = kExtractorPrompt,
                                       .messages = request.messages,
                                       .tools = std::nullopt,
                                       .forced_tool = std::nullopt,
                                       .max_tokens = ExtractionRequest::kMaxTokens,
                                       .sink = nullptr};
  auto reply = vorlith_providers::send_request(vorlith_providers::CallContext{}, call);
  if (!reply) {
    log_extractor_failure(reply.error());
    return;
  }
  // The approval policy comes with the task here, whereas compaction reads it when it builds its
  // source.
  submit_extracted_candidates(db,
                              ExtractionSource{.point = ExtractionPoint::SyncTurn,
                                               .workspace_id = task.workspace_id,
                                               .session_id = task.session_id,
                                               .turn_id = task.turn_id,
                                               .auto_approve = task.auto_approve},
                              reply->text);
}

}  // namespace vorlith_agent::compaction
