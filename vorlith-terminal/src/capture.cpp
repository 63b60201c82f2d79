#include "vorlith_terminal/capture.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorlith_core/utf8.hpp"
#include "vorlith_pty/tmux.hpp"

namespace vorlith_terminal {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Only ever called after a failed exit: whatever a successful tmux says on
// standard error, its output stands.
TmuxCaptureError classify_failure(std::string err) {
  // tmux says "no server running on {socket}" when the socket is left by a
  // server that is gone, and "error connecting to {socket} (No such file or
  // directory)" when no server ever made one: both mean there is none.
  if (contains(err, "no server running") ||
      (contains(err, "error connecting to") && contains(err, "No such file or directory")))
    return TmuxCaptureError::no_server();
  if (contains(err, "can't find session") || contains(err, "session not found") || contains(err, "no current target"))
    return TmuxCaptureError::session_not_found();
  return TmuxCaptureError::capture_failed(std::move(err));
}

std::string_view without_trailing_white_space(std::string_view line) {
  while (auto last = vorlith_core::utf8::decode_last(line)) {
    if (!vorlith_core::utf8::is_white_space(last->value)) break;
    line.remove_suffix(last->length);
  }
  return line;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(without_trailing_white_space(line));
  }
  return lines;
}

}  // namespace

std::string TmuxCaptureError::display() const {
  switch (kind) {
    case Kind::NoServer: return "no tmux server running";
    case Kind::SessionNotFound: return "tmux session not found";
    case Kind::CaptureFailed: break;
  }
  return fmt::format("tmux capture failed: {}", text);
}

std::expected<std::vector<std::string>, TmuxCaptureError> capture_tmux_pane(std::string_view target,
                                                                            std::size_t lines) {
  const std::size_t back = std::max<std::size_t>(lines, 1);
  auto run = vorlith_pty::run_tmux(
      {"capture-pane", "-t", std::string(target), "-p", "-J", "-S", fmt::format("-{}", back)}, kMaxCaptureBytes);
  if (!run) return std::unexpected(TmuxCaptureError::capture_failed(std::move(run.error())));
  if (run->status != 0) return std::unexpected(classify_failure(vorlith_core::utf8::decode_lossy(run->err)));
  return split_lines(vorlith_core::utf8::decode_lossy(run->out));
}

}  // namespace vorlith_terminal
