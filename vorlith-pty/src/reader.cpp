#include "vorlith_pty/reader.hpp"

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "vorlith_core/base64.hpp"
#include "platform/io.hpp"
#include "program_status.hpp"

namespace vorlith_pty {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';
constexpr std::size_t kMaxOscBody = 4092;
constexpr std::size_t kReadChunk = 4096;

bool starts_string(char c) { return c == 'P' || c == 'X' || c == '^' || c == '_'; }

// OSC 7501 reports and queries, and OSC 133;A prompt marks, are the program
// status; every other OSC (window titles, colours, links) is not ours.
bool is_status_body(std::string_view body) {
  return body.size() >= 5 && (body.starts_with("7501;") || body == "133;A" || body.starts_with("133;A;"));
}

}  // namespace

void EscapeScanner::reset() {
  mode_ = Mode::Ground;
  body_.clear();
  overflow_ = false;
}

void EscapeScanner::feed(std::string_view bytes, std::vector<std::string>& out) {
  auto start_osc = [&] {
    mode_ = Mode::Osc;
    body_.clear();
    overflow_ = false;
  };
  auto finish_osc = [&](std::string_view terminator) {
    if (!overflow_ && is_status_body(body_)) {
      std::string sequence = "\x1b]";
      sequence += body_;
      sequence += terminator;
      out.push_back(std::move(sequence));
    }
    body_.clear();
    mode_ = Mode::Ground;
  };
  for (char c : bytes) {
    switch (mode_) {
      case Mode::Ground:
        if (c == kEsc) mode_ = Mode::Escape;
        break;
      case Mode::Escape:
      case Mode::OscEscape:
        if (mode_ == Mode::OscEscape && (c == '\\' || c == kBel)) {
          finish_osc(c == kBel ? std::string_view("\x07") : std::string_view("\x1b\\"));
        } else if (c == ']') {
          start_osc();
        } else if (c == 'c') {
          out.emplace_back("\x1b" "c");
          mode_ = Mode::Ground;
        } else if (starts_string(c)) {
          mode_ = Mode::String;
        } else if (c == kEsc) {
          mode_ = Mode::Escape;
        } else {
          mode_ = Mode::Ground;
        }
        break;
      case Mode::Osc:
        if (c == kBel) {
          finish_osc("\x07");
        } else if (c == kCan || c == kSub) {
          body_.clear();
          mode_ = Mode::Ground;
        } else if (c == kEsc) {
          mode_ = Mode::OscEscape;
        } else if (body_.size() < kMaxOscBody) {
          body_.push_back(c);
        } else {
          overflow_ = true;
        }
        break;
      case Mode::String:
        if (c == kCan || c == kSub) mode_ = Mode::Ground;
        else if (c == kEsc) mode_ = Mode::StringEscape;
        break;
      case Mode::StringEscape:
        if (c == '\\' || c == kCan || c == kSub) mode_ = Mode::Ground;
        else if (c != kEsc) mode_ = Mode::String;
        break;
    }
  }
}

std::optional<std::string> unescape_control_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 4) return std::nullopt;
    char a = text[i + 1], b = text[i + 2], c = text[i + 3];
    auto octal = [](char d) { return d >= '0' && d <= '7'; };
    if (a < '0' || a > '3' || !octal(b) || !octal(c)) return std::nullopt;
    out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
    i += 3;
  }
  return out;
}

namespace {

// Waits until the terminal has something to read (or has ended) or the
// wake pipe is closed; true for the latter. A negative `wake` is ignored.
bool session_closed(int reader, int wake) {
  pollfd fds[2] = {{reader, POLLIN, 0}, {wake, POLLIN, 0}};
  if (vorlith_platform::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) return false;
  return fds[1].revents != 0;
}

}  // namespace

void run_pty_reader(ReaderArgs args) {
  const auto suppressed = [&] { return args.events_suppressed->load(std::memory_order_acquire); };
  const std::string output_event = "pty-output-" + args.tile_id;
  const std::string exit_event = "pty-exit-" + args.tile_id;
  std::optional<ProgramStatusObserver> observer;
  bool observer_tried = false;
  auto stop_observer = [&] {
    if (observer) stop_program_status_observer(*std::exchange(observer, std::nullopt));
  };

  std::array<char, kReadChunk> buffer;
  // On a non-blocking master (the host's, whose writer shares its file
  // status) a read that found output is followed by another at once:
  // output that streams in is read without a wait between the reads.
  const int status_flags = ::fcntl(args.reader.get(), F_GETFL);
  const bool nonblocking = status_flags >= 0 && (status_flags & O_NONBLOCK) != 0;
  bool read_again = false;
  while (!suppressed()) {
    // Wait for output or for the session to let go of the terminal: a read
    // blocked on the master would keep the PTY open after the session
    // closed it, and the child would never see the hang-up.
    // It also keeps a read on the (possibly non-blocking) master from
    // spinning while there is nothing to read.
    if (!std::exchange(read_again, false) &&
        session_closed(args.reader.get(), args.wake.valid() ? args.wake.get() : -1))
      break;
    auto n = vorlith_platform::read_some(args.reader.get(), std::span<char>(buffer));
    if (!n) {
      // The host writes input through a non-blocking descriptor that shares
      // this one's file status, so a read may find nothing after all.
      if (n.error() == std::errc::resource_unavailable_try_again) continue;
      if (suppressed()) break;
      stop_observer();
      // EIO is how Linux reports a master whose slave side is closed by
      // everyone: the normal end of a terminal, but still a lost PTY.
      int code = n.error().value();
      if (n.error().category() == std::system_category() && (code == EIO || code == EBADF))
        args.sink->emit("pty-disconnected-" + args.tile_id, std::nullopt);
      args.sink->emit(exit_event, std::nullopt);
      break;
    }
    if (*n == 0) {
      if (suppressed()) break;
      stop_observer();
      args.sink->emit(exit_event, std::nullopt);
      break;
    }
    if (suppressed()) break;
    // Started before the first output is reported, so the front end never
    // sees output of a tmux terminal whose observer was not yet looked for.
    if (args.tmux_session_name && !observer_tried) {
      observer_tried = true;
      args.launch_change.end();
      observer = start_program_status_observer(args.tile_id, *args.tmux_session_name, args.sink);
    }
    read_again = nonblocking;
    args.sink->emit_base64(output_event, std::string_view(buffer.data(), *n));
  }
  stop_observer();
}

}  // namespace vorlith_pty
