#pragma once
// Terminals under durable supervision: the kill of supervised workers'
// terminals that are still the ones recorded, and the check that a
// supervised launch belongs to a tmux-backed terminal.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlith_pty/event_sink.hpp"
#include "vorlith_supervisor/recovery/branch_terminals.hpp"

namespace vorlith_persistence::session_db {
class SessionDb;
}

namespace vorlith_supervisor {
struct TerminalLaunchIdentity;
}

namespace vorlith_pty {
class PtyManager;
}

namespace vorlith_terminal {

class TerminalAuthority;
struct CreateTerminalRequest;

// The branch terminals the supervisor store stops, over this host's
// terminal manager and its tmux.
class PtyBranchTerminals final : public vorlith_supervisor::BranchTerminals {
 public:
  explicit PtyBranchTerminals(vorlith_pty::PtyManager& manager) : manager_(manager) {}
  bool holds(std::string_view tile_id) override;
  std::optional<std::string> tmux_incarnation(std::string_view tile_id) override;
  std::expected<void, std::string> kill(std::string_view tile_id) override;
  bool is_valid_incarnation(std::string_view text) override;
  std::expected<void, std::string> kill_supervised_session(std::string_view session_name,
                                                           std::string_view incarnation) override;
  bool tmux_available() override;
  std::expected<std::optional<std::string>, std::string> list_sessions() override;

 private:
  vorlith_pty::PtyManager& manager_;
};

// What the terminal code needs of the supervisor store's launch jobs.
class SupervisorLaunchStore {
 public:
  virtual ~SupervisorLaunchStore() = default;
  // Tile ids of supervised branches whose launch was dispatched and whose
  // cancellation is not complete, distinct and ascending.
  virtual std::expected<std::vector<std::string>, std::string> list_launched_supervised_tiles(
      const vorlith_persistence::session_db::SessionDb& db) = 0;
  // The tile id of the leased launch job's payload.
  virtual std::expected<std::string, std::string> load_launch_job_tile(
      const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner) = 0;
  // Completes the launch and records the branch's tmux session on it.
  virtual std::expected<void, std::string> complete_terminal_launch_job(
      const vorlith_persistence::session_db::SessionDb& db, std::string_view job_id, std::string_view lease_owner,
      const vorlith_supervisor::TerminalLaunchIdentity& terminal) = 0;
};

// The store as this host has it: the session database's supervisor store.
SupervisorLaunchStore& supervisor_launch_store();

// Completes a launch whose tile is this host's tmux terminal with its
// incarnation; anything else is refused and the job stays leased.
std::expected<void, std::string> require_canonical_tmux_ownership(TerminalAuthority& authority,
                                                                  const vorlith_persistence::session_db::SessionDb& db,
                                                                  SupervisorLaunchStore& store,
                                                                  std::string_view job_id,
                                                                  std::string_view lease_owner);

// A terminal not created: its tile is fenced (the reason recorded), the
// fence could not be read (the store's error), or the create failed (its
// error).
struct TileFenced {
  std::string reason;
};
struct FenceUnread {
  std::string error;
};
using CreateRefusal = std::variant<TileFenced, FenceUnread, std::string>;

// Creates the terminal of `request.id` unless its tile is fenced for good:
// a stopped branch attempt's agent must not start again in a new terminal.
// Without a session database there is no fence. The work watching the
// tile's former terminal is stopped first.
std::expected<void, CreateRefusal> create_unfenced_terminal(TerminalAuthority& authority,
                                                           const vorlith_persistence::session_db::SessionDb* db,
                                                           const CreateTerminalRequest& request,
                                                           const vorlith_pty::SharedEventSink& sink);

// Kills the terminals of the active supervised worker tasks whose recorded
// generation still matches; the error text of the first kill that failed.
// A task without a recorded generation, or whose terminal has changed or
// gone since, is left alone.
std::expected<void, std::string> cancel_supervised_terminals(TerminalAuthority& authority,
                                                             const vorlith_persistence::session_db::SessionDb& db);

}  // namespace vorlith_terminal
