#pragma once
// A terminal's reader thread, and for a tmux-backed terminal the program
// status observer: a tmux control-mode client on the same session that picks
// program-status sequences out of the pane's raw output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "vorlith_pty/event_sink.hpp"
#include "vorlith_pty/tmux_turns.hpp"

namespace vorlith_pty {

struct ReaderArgs {
  std::string tile_id;
  // Present exactly for a tmux-backed terminal.
  std::optional<std::string> tmux_session_name;
  // The PTY master's read side (a descriptor of its own); blocking reads.
  vorlith_platform::UniqueFd reader;
  // Read end of a pipe whose write end the session holds: it turns readable
  // (hung up) when the session closes, which ends a reader blocked waiting
  // for output so that it lets go of its copy of the master.
  vorlith_platform::UniqueFd wake;
  std::shared_ptr<std::atomic<bool>> events_suppressed;
  SharedEventSink sink;
  // A tmux-backed terminal's launch, until its first output or its end.
  TmuxChange launch_change{};
};

// Reports output, a lost PTY and the end of the session until the session
// ends, a read fails, or events are suppressed; then returns.
void run_pty_reader(ReaderArgs args);

// Picks the program-status sequences out of a pane's raw output; its state
// carries over from one chunk of output to the next.
class EscapeScanner {
 public:
  // Appends each complete sequence found in `bytes` to `out`, in order.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  void reset();

 private:
  enum class Mode : std::uint8_t { Ground, Escape, Osc, OscEscape, String, StringEscape };
  Mode mode_ = Mode::Ground;
  std::string body_;
  bool overflow_ = false;
};

// The text of a "%output" line between its prefix and its line feed, with
// its octal escapes undone; none when a backslash is used any other way.
std::optional<std::string> unescape_control_output(std::string_view text);

}  // namespace vorlith_pty
