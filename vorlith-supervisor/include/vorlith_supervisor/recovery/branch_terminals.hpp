#pragma once
// What stopping a supervised branch's terminal needs of the host's
// terminals, handed in by the caller: the store decides which terminal may
// go and records that it went; the terminal layer (vorlith-terminal) finds
// and kills it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_supervisor {

class BranchTerminals {
 public:
  virtual ~BranchTerminals() = default;

  // Whether this host holds a terminal for the tile.
  virtual bool holds(std::string_view tile_id) = 0;
  // The tmux incarnation of the tile's terminal in this host; none when it
  // has none or does not run in tmux.
  virtual std::optional<std::string> tmux_incarnation(std::string_view tile_id) = 0;
  // Kills the tile's terminal in this host.
  virtual std::expected<void, std::string> kill(std::string_view tile_id) = 0;
  // Whether the text has the shape of a tmux session incarnation.
  virtual bool is_valid_incarnation(std::string_view text) = 0;
  // Kills the supervised tmux session of exactly this incarnation.
  virtual std::expected<void, std::string> kill_supervised_session(std::string_view session_name,
                                                                   std::string_view incarnation) = 0;
  // Whether tmux could be found at start.
  virtual bool tmux_available() = 0;
  // The names of the tmux server's sessions, one a line; none when no
  // server runs. The error is the runner's text.
  virtual std::expected<std::optional<std::string>, std::string> list_sessions() = 0;
};

}  // namespace vorlith_supervisor
