#pragma once
// Recall before the agent answers: the request text becomes a full-text
// query over the approved memory entries and the workspace's observations,
// and the best hits come back as a "[Memory Recall]" user message followed
// by the assistant's "Noted.", for the caller to place ahead of the user's
// message. Recall never fails its caller: a failed search is logged
// ("[memory-hook] …") and finds nothing.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorlith_core/types/chat_payload.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_persistence::session_db {
struct MemoryEntryHit;
}

namespace vorlith_agent::memory_hook {

inline constexpr std::string_view kLogTarget = "vorlith_agent::memory_hook";

using vorlith_core::types::ChatMessage;

// Recalls made since the health metrics last took them: every recall whose
// search ran, and those of them that found something.
extern std::atomic<std::uint64_t> memory_recall_attempts;
extern std::atomic<std::uint64_t> memory_recall_hits;

inline constexpr std::size_t kQueryCharLimit = 600;
inline constexpr std::size_t kTermLimit = 16;
inline constexpr std::int64_t kFactFetchLimit = 50;
inline constexpr std::size_t kFactShowLimit = 5;
inline constexpr std::int64_t kObservationLimit = 2;
inline constexpr std::size_t kObservationTextChars = 1'500;

// The distinct search terms of `query`, the last distinct one first, at
// most 16: words of three or more characters, lower-cased, that are not
// stop words, and every three-character window of a CJK run.
std::vector<std::string> query_terms(std::string_view query);

// The terms as one full-text expression: each a quoted phrase, joined by
// " OR ".
std::string match_expression(const std::vector<std::string>& terms);

// Compared descending: how many terms the content holds (lower-cased),
// pinned first, then importance as a whole percent (absent, negative or
// NaN is 0, above 1 is 1).
using FactRankKey = std::tuple<std::size_t, bool, std::int64_t>;
FactRankKey fact_rank_key(const vorlith_persistence::session_db::MemoryEntryHit& entry,
                          const std::vector<std::string>& terms);

class MemoryHook {
 public:
  virtual ~MemoryHook() = default;
  // None or exactly two messages: {"user", the recall text}, {"assistant",
  // "Noted."}. `persona_namespace` is the active persona's memory
  // namespace; `workspace_id` the workspace identity key.
  virtual std::vector<ChatMessage> search_memory(std::string_view query, std::optional<std::string_view> workspace_id,
                                                 std::optional<std::string_view> persona_namespace) = 0;
};

// The hook on the session database; it holds nothing else.
class SessionDbMemoryHook final : public MemoryHook {
 public:
  explicit SessionDbMemoryHook(vorlith_persistence::session_db::SessionDb db) : db_(std::move(db)) {}
  std::vector<ChatMessage> search_memory(std::string_view query, std::optional<std::string_view> workspace_id,
                                         std::optional<std::string_view> persona_namespace) override;

 private:
  vorlith_persistence::session_db::SessionDb db_;
};

}  // namespace vorlith_agent::memory_hook
