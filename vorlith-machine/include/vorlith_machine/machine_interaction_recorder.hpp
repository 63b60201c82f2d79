#pragma once
// Writes the app-server's requests into the journal as machine
// interactions. The app-server client drives the recording (it owns the
// registry of requests and reads the history a file approval needs), but
// sits below the journal; it reaches the journal only through the
// InteractionJournal it is handed, which this header implements over the
// session database.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_codex/controller/file_changes.hpp"
#include "vorlith_machine/machine_attempts.hpp"

namespace vorlith_machine::machine_interactions {

using machine_attempts::DbResult;
using machine_attempts::SessionDb;

// A request id the journal takes: a JSON string of 1 to 256 bytes or a
// JSON integer (negative ones too).
bool valid_protocol_request_id(const nlohmann::json& id);

// Records one pending request of the dispatch in one journal transaction:
// new, it becomes a pending interaction, the run hears of it and the fork
// waits for the user; recorded before with the same method, params and
// context it succeeds without change; with other content it is refused.
// A new one is admitted only within the journal's bounds of open
// interactions (count and bytes).
DbResult<void> record_machine_interaction(const SessionDb& db, std::string_view dispatch_id,
                                          std::string_view host_generation, const nlohmann::json& request_id,
                                          std::string_view method, const nlohmann::json& params,
                                          const std::optional<nlohmann::json>& context);

// The journal steps of the app-server client's recording, on one handle.
class SessionInteractionJournal final : public vorlith_codex::controller::InteractionJournal {
 public:
  explicit SessionInteractionJournal(const SessionDb& db) : db_(db) {}

  std::expected<bool, std::string> native_turn_live(std::string_view dispatch_id, std::string_view host_generation,
                                                    std::string_view thread_id, std::string_view turn_id) override;
  std::expected<void, std::string> record(const vorlith_codex::controller::PendingInteraction& request) override;
  std::expected<void, std::string> resolve(std::string_view dispatch_id, std::string_view host_generation,
                                           const nlohmann::json& request_id) override;

 private:
  const SessionDb& db_;
};

// Called by a recording after its insert and before its commit: where a
// crash test ends its process. None removes it.
void set_interaction_record_seam_for_tests(void (*seam)());

}  // namespace vorlith_machine::machine_interactions
