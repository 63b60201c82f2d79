#pragma once
// The program status observer of a tmux-backed terminal: a tmux control-mode
// client attached to the terminal's session, whose output is read on a
// thread of its own. The reading of that output is kept apart from the I/O
// so that it can be checked byte by byte.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "vorlith_pty/event_sink.hpp"
#include "vorlith_pty/reader.hpp"

namespace vorlith_pty {

inline constexpr std::string_view kSessionLogTarget = "vorlith_pty::session";

// What a program sends to ask whether the terminal observes program status;
// the answer is these same ten bytes typed back into the pane.
inline constexpr std::string_view kStatusQueryBytes = "\x1b]7501;?\x1b\\";

// Longest control-client line kept, its line feed included.
inline constexpr std::size_t kMaxControlLine = 262'144;

// "$N %M" as printed by display-message: the session id and the pane id.
struct SessionAndPane {
  std::string session_id;
  std::string pane_id;
  bool operator==(const SessionAndPane&) const = default;
};
std::optional<SessionAndPane> parse_session_and_pane(std::string_view output);

// The control-mode command that types the query bytes into `pane_id`.
std::string status_answer_line(std::string_view pane_id);

// One thing the observer has to do for the client's output, in order.
struct ControlAction {
  enum class Kind { Ready, Answer, Report };
  Kind kind;
  // The complete sequence, for a report.
  std::string sequence{};
  bool operator==(const ControlAction&) const = default;
};

// Splits the client's output into lines and turns the lines for our pane
// into actions. The escape scanner's state runs on from line to line.
class ControlStream {
 public:
  ControlStream(std::string_view session_id, std::string_view pane_id);
  void feed(std::string_view chunk, std::vector<ControlAction>& out);

 private:
  void take_line(std::vector<ControlAction>& out);

  std::string readiness_prefix_;
  std::string output_prefix_;
  std::string line_;
  // Inside a line that grew past the cap, until its line feed.
  bool discarding_ = false;
  EscapeScanner scanner_;
  std::vector<std::string> sequences_;
};

// What the observer thread tells the thread that started it or stops it.
struct ObserverSignals;

struct ProgramStatusObserver {
  vorlith_platform::ChildProcess client;
  vorlith_platform::ThreadHandle thread;
  std::shared_ptr<ObserverSignals> signals;
};

// Starts the observer for the tmux session `session_name`; none when it
// cannot be started (the cause has then been logged as the warning).
std::optional<ProgramStatusObserver> start_program_status_observer(std::string_view tile_id,
                                                                   std::string_view session_name,
                                                                   const SharedEventSink& sink);

// Kills the client unless it is already reaped, reaps it and joins the thread.
void stop_program_status_observer(ProgramStatusObserver observer);

}  // namespace vorlith_pty
