#pragma once
// The stored questions and approvals of native executions and the user's
// answers to them. Every read recomputes the request's fingerprint from
// the stored text, so an answer is only ever taken for the exact request
// the user was shown; an answer is taken once (the same answer repeated
// succeeds); and a secret answer's text lives only in the handle's
// MachineAnswerVault, written after the answer's commit, never in a row,
// a log line or an event.
//
// Lock order: the SessionDb mutex, then the vault's; never the reverse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_machine/machine_attempts.hpp"
#include "vorlith_machine/machine_interaction.hpp"

struct sqlite3;

namespace vorlith_machine::machine_interactions {

using machine_attempts::DbResult;
using machine_attempts::MachineAttempt;
using machine_attempts::SessionDb;
using machine_interaction::InteractionAnswer;
using machine_interaction::InteractionChoice;
using machine_interaction::InteractionFileChange;
using machine_interaction::InteractionKind;
using machine_interaction::InteractionQuestion;

// The most open interactions a listing returns (and the most the recorder
// admits), and the most bytes of params and context text they may hold.
inline constexpr std::int64_t kMaxOpenInteractions = 320;
inline constexpr std::int64_t kMaxOpenInteractionBytes = 4'194'304;
// The bytes of an answer's nonce.
inline constexpr std::size_t kMaxAnswerNonceBytes = 128;

enum class MachineInteractionState { pending, answered, sent, resolved, stale };
// The stored text: "pending", "answered", ...
std::string_view as_str(MachineInteractionState state);
std::optional<MachineInteractionState> parse_interaction_state(std::string_view text);

// SHA-256, as 64 lower-case hex digits, of the compact text of
// [method, params] or, with a context, [method, params, context].
std::string interaction_fingerprint(std::string_view method, const nlohmann::json& params,
                                    const nlohmann::json* context = nullptr);

// One row as loaded and checked against its fingerprint.
struct InteractionRecord {
  std::string id;
  std::string dispatch_id;
  std::string host_generation;
  std::string thread_id;
  std::string turn_id;
  std::string request_id_json;
  std::string method;
  std::string params_json;
  std::optional<std::string> context_json;
  std::string request_sha256;
  MachineInteractionState state = MachineInteractionState::pending;
  std::optional<std::string> answer_nonce;
  std::optional<std::string> response_json;
  bool contains_secret = false;
  nlohmann::json request_id;
  nlohmann::json params;
  std::optional<nlohmann::json> context;
  std::optional<nlohmann::json> response;
  // The lengths of params and context as compact text, measured while the
  // fingerprint was checked.
  machine_interaction::RequestSizes sizes;
};

// One open interaction as the native execution service lists it.
struct InteractionListing {
  std::string workspace_id;
  std::string workspace_name;
  std::string fork_label;
  // A descendant native thread asked, not the attempt's own.
  bool native_child = false;
  std::string id;
  std::string run_id;
  std::string fork_id;
  std::string dispatch_id;
  std::string request_sha256;
  MachineInteractionState state = MachineInteractionState::pending;
  InteractionKind kind = InteractionKind::Questions;
  std::vector<InteractionChoice> choices;
  std::vector<InteractionQuestion> questions;
  std::optional<std::string> reason;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::vector<InteractionFileChange>> file_changes;
  std::optional<nlohmann::json> scope;
};

// ------------------------------------------- inside the caller's transaction

// The interaction `id`; a missing row is the no-row error.
DbResult<InteractionRecord> load_machine_interaction(sqlite3* db, std::string_view id);

// Succeeds while the interaction of (thread_id, turn_id) on the attempt's
// dispatch can still be answered: the attempt runs that turn (or a live
// descendant turn of it) without a turn end, its run runs, its fork serves
// the dispatch and no cancellation of the dispatch waits.
DbResult<void> machine_interaction_active(sqlite3* db, const MachineAttempt& attempt, std::string_view thread_id,
                                          std::string_view turn_id);

// Open interactions over every dispatch, and the bytes of their params and
// context text.
DbResult<std::int64_t> count_open_interactions(sqlite3* db);
DbResult<std::int64_t> open_interactions_bytes(sqlite3* db);

// Marks the open interactions of one native turn of the dispatch stale and
// lets a waiting fork run again once nothing of the dispatch is open;
// returns their ids, whose vault entries the caller drops after its commit.
DbResult<std::vector<std::string>> stale_turn_interactions(sqlite3* db, std::string_view dispatch_id,
                                                           std::string_view thread_id, std::string_view turn_id);

// -------------------------------------------------- taking the handle's lock

// Drops the secret answers of the interactions `ids` from the vault, once
// the transaction that settled or staled them is committed.
void forget_answers(const SessionDb& db, const std::vector<std::string>& ids);

// Up to 320 open, still answerable interactions (of the workspace when one
// is given), oldest first. A row that no longer loads or parses, an attempt
// no longer current, or a missing run, workspace or fork fails the listing.
DbResult<std::vector<InteractionListing>> list_machine_interactions(const SessionDb& db,
                                                                    std::optional<std::string_view> workspace_id);

// An answer on its way to the native server, and the request it answers.
struct TakenAnswer {
  std::string interaction_id;
  std::string method;
  nlohmann::json request_id;
  nlohmann::json params;
  nlohmann::json answer;
};
// The oldest answered interaction of the dispatch on `host_generation`,
// in one journal transaction: marked sent and returned with its answer
// ("machine_interaction_response_started"), or, when its secret answer is
// no longer in the vault, sent back to the user to answer again
// ("machine_interaction_requires_reentry") and none returned. None when no
// interaction is answered.
DbResult<std::optional<TakenAnswer>> take_answered_interaction(const SessionDb& db, std::string_view host_generation,
                                                               std::string_view dispatch_id);

// Takes the user's answer to the interaction shown with `request_sha256`.
DbResult<void> answer_machine_interaction(const SessionDb& db, std::string_view workspace_id,
                                          std::string_view interaction_id, std::string_view request_sha256,
                                          std::string_view nonce, const InteractionAnswer& answer);

// The native side took the answer to `request_id` (or withdrew the
// request): the open interaction is resolved; an unknown id changes nothing.
DbResult<void> resolve_machine_interaction(const SessionDb& db, std::string_view dispatch_id,
                                           std::string_view host_generation, const nlohmann::json& request_id);

// The execution of a dispatch generation is over: its open interactions
// become stale and their secret answers leave the vault.
DbResult<void> stale_generation_interactions(const SessionDb& db, std::string_view dispatch_id,
                                             std::string_view host_generation);

// Called by an answer after its commit and before its vault write: where a
// crash test ends its process. None removes it.
void set_answer_vault_seam_for_tests(void (*seam)());

}  // namespace vorlith_machine::machine_interactions
