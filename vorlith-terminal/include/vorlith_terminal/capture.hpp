#pragma once
// The recent text of a tmux pane, read for the agent's terminal tools. The
// read is plain and synchronous: no incarnation is checked, and the target
// goes to tmux as the tool gave it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlith_terminal {

// The most standard output one capture may produce. A pane's history can
// hold far more than a tool can use; past this the capture is refused, never
// handed back cut short.
inline constexpr std::size_t kMaxCaptureBytes = std::size_t{8} << 20;

// Why a capture failed, in the kinds the tools word their answers by.
struct TmuxCaptureError {
  enum class Kind { NoServer, SessionNotFound, CaptureFailed };

  Kind kind = Kind::CaptureFailed;
  std::string text;  // CaptureFailed: the cause, shown as is

  static TmuxCaptureError no_server() { return {Kind::NoServer, {}}; }
  static TmuxCaptureError session_not_found() { return {Kind::SessionNotFound, {}}; }
  static TmuxCaptureError capture_failed(std::string text) { return {Kind::CaptureFailed, std::move(text)}; }

  // "no tmux server running", "tmux session not found" or
  // "tmux capture failed: {text}".
  std::string display() const;
  bool operator==(const TmuxCaptureError&) const = default;
};

// The last `lines` lines of the pane's history (0 counts as 1) and its whole
// visible screen, wrapped lines joined, each without trailing white space;
// blank lines, the screen's trailing ones too, are kept as empty texts.
// Blocks until tmux exits, at most the deadline of every tmux command.
std::expected<std::vector<std::string>, TmuxCaptureError> capture_tmux_pane(std::string_view target,
                                                                            std::size_t lines);

}  // namespace vorlith_terminal
