#pragma once
// Transcript compaction and the memory candidate extraction it shares with
// the end of a chat turn: the token estimate, the excerpt a small model
// reads, the reading of its reply, and the submission of what it proposes.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_providers/model_client.hpp"
#include "vorlith_providers/types.hpp"
#include "vorlith_agent/runtime/transcript.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/memory_policy.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_agent::compaction {

using vorlith_persistence::session_db::RowId;

extern const std::string_view kExtractorPrompt;
extern const std::string_view kCompactorPrompt;
extern const std::string_view kCompactorPrompt;

struct ExtractedCandidate {
  std::string content;
  std::string kind;
  double confidence = 0;
  bool operator==(const ExtractedCandidate&) const = default;
  static const auto& record_description() {
    using R = ExtractedCandidate;
    static const auto d = vorlith_core::record::describe<R>(
        "ExtractedCandidate", vorlith_core::record::UnknownKeys::Skip, vorlith_core::record::field("content", &R::content),
        vorlith_core::record::field("kind", &R::kind), vorlith_core::record::field("confidence", &R::confidence));
    return d;
  }
};

// Characters / 4 per message, an array content counted per part, 1024 per
// image part; no tokenizer.
std::int64_t estimate_tokens(std::span<const nlohmann::json> messages);
// "## role\ncontent\n\n" per message: what the small model reads.
std::string render_excerpt(std::span<const nlohmann::json> messages);
// The first three well-formed candidates of a reply; an unreadable reply is
// logged and gives none.
std::vector<ExtractedCandidate> parse_extracted_candidates(std::string_view reply);

// Where an extraction's candidates come from and how they are filed.
enum class ExtractionPoint { PreCompress, SyncTurn };

struct ExtractionSource {
  ExtractionPoint point = ExtractionPoint::SyncTurn;
  std::optional<std::string> workspace_id;
  std::optional<RowId> session_id;
  std::optional<RowId> turn_id;
  vorlith_core::types::MemoryAutoApprovePolicy auto_approve;
};

// The one-shot request of an extraction: the small model, the extractor
// prompt, the excerpt as the one user message, no tools, 1024 tokens.
struct ExtractionRequest {
  vorlith_providers::AgentApiConfig config;
  std::vector<nlohmann::json> messages;
  static constexpr std::uint32_t kMaxTokens = 1024;
};
ExtractionRequest extraction_request(const vorlith_providers::AgentApiConfig& config, std::span<const nlohmann::json> excerpt_of);

// Files the reply's candidates: submits each (namespace, capped confidence,
// dedupe hash, the semantic dedupe policy read just before) and approves
// the ones the source's auto-approve policy admits. Failures are logged and
// skipped; nothing is thrown.
void submit_extracted_candidates(const vorlith_persistence::session_db::SessionDb& db, const ExtractionSource& source,
                                 std::string_view reply_text);

// Reports a failed extraction call the way both hook points do.
void log_extractor_failure(const vorlith_providers::ProviderError& error);

// The sessions with a sync-turn extraction running. A guard owns one id and
// removes it when destroyed.
class SyncTurnGuard {
 public:
  SyncTurnGuard(SyncTurnGuard&& other) noexcept;
  SyncTurnGuard& operator=(SyncTurnGuard&&) = delete;
  ~SyncTurnGuard();
  // A guard for `session_id`, or none when one is held already.
  static std::optional<SyncTurnGuard> try_acquire(const RowId& session_id);
  static bool in_flight(const RowId& session_id);

 private:
  explicit SyncTurnGuard(RowId id) : id_(id) {}
  std::optional<RowId> id_;
};

// The sync-turn extraction, run to its end on the calling thread: the turn's
// user text and reply, the small model's candidates, their submission.
struct SyncTurnExtraction {
  std::string user_text;
  std::string reply_text;
  vorlith_providers::AgentApiConfig config;
  std::optional<std::string> workspace_id;
  RowId session_id{};
  RowId turn_id{};
  vorlith_core::types::MemoryAutoApprovePolicy auto_approve;
};
void extract_memory_candidates(const vorlith_persistence::session_db::SessionDb& db, SyncTurnExtraction task,
                               SyncTurnGuard guard);


// Tokens at which a transcript is compacted: the threshold percentage
// (75 unless set, held to 50..95) of the model's window, at least 50,000.
std::int64_t compaction_threshold(const vorlith_providers::AgentApiConfig& config);

// The messages [start, end] compaction would replace, or none: too few
// messages, or a call whose result lies beyond any end it could take.
struct CompactionRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const CompactionRange&) const = default;
};
std::optional<CompactionRange> compaction_range(std::span<const nlohmann::json> transcript, std::size_t preamble);

// Replaces the oldest messages after the preamble by one summary from the
// provider's small model once the transcript reaches its budget, first
// filing the memory candidates a small model finds in them (with a
// binding). True when messages were replaced; an error leaves the
// transcript as it was. Both calls go through `client` with `ctx`, so a
// relayed turn's scope covers them; the caller races the whole step
// against its cancel flag.
boost::asio::awaitable<std::expected<bool, vorlith_providers::ProviderError>> compact_if_needed(
    std::size_t preamble, const session_persist::TurnState& binding, std::vector<nlohmann::json>& transcript,
    std::vector<runtime::agent_loop::SeqRange>& ranges, const vorlith_providers::AgentApiConfig& config,
    vorlith_providers::ModelClient& client, vorlith_providers::CallContext ctx);

}  // namespace vorlith_agent::compaction
