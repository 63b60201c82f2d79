#pragma once
// Writing the server's requests to the machine journal before anyone sees
// them: each pending request of the registry is checked to belong to the
// dispatch, a file approval is joined with the exact changes it approves
// (from the reader's cache, else from the saved history within a shared
// budget), and the request is recorded once; a request the server declared
// resolved is resolved in the journal, then forgotten.
//
// The journal lives in a library above this one, so its steps are handed
// in through InteractionJournal; this library never sees the database.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_codex/controller.hpp"

namespace vorlith_codex::controller {

// Every history read of one recording call shares this budget.
inline constexpr std::chrono::milliseconds kRecordingHistoryBudget{500};

inline constexpr std::string_view kNoThreadIdentityText = "Interaction has no thread identity";
inline constexpr std::string_view kNoTurnIdentityText = "Interaction has no turn identity";
inline constexpr std::string_view kAnotherExecutionText = "Interaction belongs to another execution";
inline constexpr std::string_view kFileApprovalGoneText = "file approval is no longer pending";
inline constexpr std::string_view kFileApprovalChangedText = "file approval identity changed";

// One pending request as the journal is asked to record it.
struct PendingInteraction {
  std::string_view dispatch_id;
  std::string_view host_generation;
  const nlohmann::json& request_id;
  std::string_view method;
  const nlohmann::json& params;
  // The normalized file changes of a file approval; none otherwise, or
  // when they could not be found.
  const std::optional<nlohmann::json>& context;
};

// The journal's side of recording, implemented over the session database
// by the library that owns the journal. Each failure is the display text
// of the journal's error. Every call is short and blocking.
class InteractionJournal {
 public:
  virtual ~InteractionJournal() = default;
  // Whether (thread_id, turn_id) is a live native turn of the dispatch
  // (its own or a descendant's).
  virtual std::expected<bool, std::string> native_turn_live(std::string_view dispatch_id,
                                                            std::string_view host_generation,
                                                            std::string_view thread_id,
                                                            std::string_view turn_id) = 0;
  // Records the request as a pending interaction in one journal
  // transaction; a request recorded before with the same content succeeds
  // without change.
  virtual std::expected<void, std::string> record(const PendingInteraction& request) = 0;
  // The server took the answer to `request_id` or withdrew the request.
  virtual std::expected<void, std::string> resolve(std::string_view dispatch_id, std::string_view host_generation,
                                                   const nlohmann::json& request_id) = 0;
};

// A journal answer that yields a boolean, with its error turned into the
// error's display text.
template <class Error>
std::expected<bool, std::string> db_error_text(const std::expected<bool, Error>& result) {
  if (result) return *result;
  return std::unexpected(result.error().display());
}

}  // namespace vorlith_codex::controller
