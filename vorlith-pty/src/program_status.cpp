#include "program_status.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "vorlith_core/base64.hpp"
#include "platform/io.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_pty/tmux_turns.hpp"

namespace vorlith_pty {

// The one link from the observer thread back to the threads starting and
// stopping it: room for one "attached" message, whether the client has said
// anything yet, and knowledge of the sender being gone.
struct ObserverSignals {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool spoke = false;
  bool sender_gone = false;
};

namespace {

using namespace std::chrono_literals;

constexpr auto kDisplayMessageDeadline = 5s;
constexpr auto kReadinessWait = 1s;
constexpr std::size_t kControlReadChunk = 8192;

bool is_tagged_number(std::string_view word, char tag) {
  if (word.size() < 2 || word.size() > 21 || word.front() != tag) return false;
  for (char c : word.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class ReadySender {
 public:
  explicit ReadySender(std::shared_ptr<ObserverSignals> channel) : channel_(std::move(channel)) {}
  ReadySender(ReadySender&&) noexcept = default;
  ReadySender& operator=(ReadySender&&) = delete;
  ~ReadySender() { drop(); }

  void send() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->ready = true;
    channel_->changed.notify_all();
  }
  void spoke() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->spoke = true;
    channel_->changed.notify_all();
  }
  void drop() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->sender_gone = true;
    }
    channel_->changed.notify_all();
    channel_.reset();
  }

 private:
  std::shared_ptr<ObserverSignals> channel_;
};

struct ObserverThreadState {
  ControlStream stream;
  std::string event_name;
  std::string answer_line;
  ReadySender ready;
  vorlith_platform::UniqueFd client_in;   // non-blocking
  vorlith_platform::UniqueFd client_out;
  SharedEventSink sink;
};

void run_program_status_observer(ObserverThreadState state) {
  std::array<char, kControlReadChunk> buffer;
  std::vector<ControlAction> actions;
  bool spoke = false;
  for (;;) {
    // The client's output ends when it exits or is killed; an interrupted
    // read ends the observer as well, which the terminal survives.
    ssize_t n = ::read(state.client_out.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    if (!spoke) {
      spoke = true;
      state.ready.spoke();
    }
    actions.clear();
    state.stream.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), actions);
    for (const ControlAction& action : actions) {
      switch (action.kind) {
        case ControlAction::Kind::Ready:
          state.ready.send();
          break;
        case ControlAction::Kind::Answer:
          // One short write on a non-blocking pipe: a full pipe or a gone
          // client loses this answer rather than stalling the observer.
          (void)vorlith_platform::retry_eintr([&] {
            return ::write(state.client_in.get(), state.answer_line.data(), state.answer_line.size());
          });
          break;
        case ControlAction::Kind::Report:
          state.sink->emit(state.event_name, vorlith_core::base64::encode(action.sequence));
          break;
      }
    }
  }
  state.client_out.reset();
  state.client_in.reset();
  state.ready.drop();
  state.sink.reset();
}

vorlith_platform::ProcessSpec tmux_spec(std::vector<std::string> args) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "tmux";
  launch.argv = {"tmux"};
  launch.argv.insert(launch.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  launch.search_path = true;
  return launch;
}

void kill_and_reap(vorlith_platform::ChildProcess& client) {
  (void)client.kill(SIGKILL);
  client.wait();
}

// A control client that has not said anything may still be introducing
// itself, and losing it then would end the server: it is given its turn's
// time to speak (or go) first.
void wait_until_spoken(ObserverSignals& signals) {
  std::unique_lock lock(signals.mutex);
  signals.changed.wait_for(lock, kTmuxTurnWait, [&] { return signals.spoke || signals.sender_gone; });
}

// The same for a client without an observer thread: its output is looked at
// directly.
void kill_unobserved(vorlith_platform::ChildProcess& client, int output) {
  pollfd p{output, POLLIN, 0};
  (void)vorlith_platform::retry_eintr([&] {
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kTmuxTurnWait).count()));
  });
  auto change = TmuxChange::begin();
  kill_and_reap(client);
}

std::optional<ProgramStatusObserver> try_start(std::string_view tile_id, std::string_view session_name,
                                               const SharedEventSink& sink) {
  vorlith_platform::RunLimits limits;
  limits.timeout = kDisplayMessageDeadline;
  std::string target = "=";
  target.append(session_name).push_back(':');
  auto shown = vorlith_platform::run_process(
      tmux_spec({"display-message", "-p", "-t", std::move(target), "#{session_id} #{pane_id}"}), limits);
  if (!shown || shown->timed_out || shown->status != 0 || shown->out_truncated) return std::nullopt;
  auto ids = parse_session_and_pane(shown->out);
  if (!ids) return std::nullopt;

  vorlith_platform::StdioSpec stdio{vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Pipe,
                                    vorlith_platform::Stdio::Null};
  auto control = tmux_spec({"-C", "attach-session", "-t", ids->session_id, "-f", "ignore-size"});
  // A control client whose host has died is never told to go (its input
  // ends, but tmux keeps it attached), and while it stays the tmux server
  // cannot exit. This thread stops it before it ends, so the signal comes
  // only when the host itself dies.
  control.parent_death_signal = SIGKILL;
  auto introduction = TmuxIntroduction::begin();
  auto spawned = vorlith_platform::spawn_process(control, stdio);
  if (!spawned) return std::nullopt;
  ProgramStatusObserver observer;
  observer.client = std::move(*spawned);
  vorlith_platform::UniqueFd client_in = std::move(observer.client.stdin_fd());
  vorlith_platform::UniqueFd client_out = std::move(observer.client.stdout_fd());
  int flags = ::fcntl(client_in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(client_in.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    introduction.end();
    kill_unobserved(observer.client, client_out.get());
    return std::nullopt;
  }

  auto signals = std::make_shared<ObserverSignals>();
  observer.signals = signals;
  auto state = std::make_shared<ObserverThreadState>(ObserverThreadState{
      ControlStream(ids->session_id, ids->pane_id), "pty-program-status-" + std::string(tile_id),
      status_answer_line(ids->pane_id), ReadySender(signals), std::move(client_in), std::move(client_out), sink});
  auto thread = vorlith_platform::spawn_named_thread("vorlith-pty-status",
                                                     [state] { run_program_status_observer(std::move(*state)); });
  if (!thread) {
    introduction.end();
    kill_unobserved(observer.client, state->client_out.get());
    return std::nullopt;
  }
  observer.thread = std::move(*thread);
  state.reset();

  bool ready = false;
  {
    std::unique_lock lock(signals->mutex);
    signals->changed.wait_for(lock, kReadinessWait, [&] { return signals->ready || signals->sender_gone; });
    ready = signals->ready;
  }
  if (!ready) {
    wait_until_spoken(*signals);
    introduction.end();
    stop_program_status_observer(std::move(observer));
    return std::nullopt;
  }
  return observer;
}

}  // namespace

std::optional<SessionAndPane> parse_session_and_pane(std::string_view output) {
  if (!vorlith_core::utf8::is_valid(output)) return std::nullopt;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && is_space(output[i])) ++i;
    std::size_t start = i;
    while (i < output.size() && !is_space(output[i])) ++i;
    if (i > start) words.push_back(output.substr(start, i - start));
  }
  if (words.size() != 2 || !is_tagged_number(words[0], '$') || !is_tagged_number(words[1], '%')) return std::nullopt;
  return SessionAndPane{std::string(words[0]), std::string(words[1])};
}

std::string status_answer_line(std::string_view pane_id) {
  std::string line = "send-keys -t ";
  line += pane_id;
  line += " -H";
  for (unsigned char byte : kStatusQueryBytes) {
    line += ' ';
    line += vorlith_core::kLowerHexDigits[byte >> 4];
    line += vorlith_core::kLowerHexDigits[byte & 0xf];
  }
  line += '\n';
  return line;
}

ControlStream::ControlStream(std::string_view session_id, std::string_view pane_id)
    : readiness_prefix_("%session-changed " + std::string(session_id) + " "),
      output_prefix_("%output " + std::string(pane_id) + " ") {}

void ControlStream::feed(std::string_view chunk, std::vector<ControlAction>& out) {
  while (!chunk.empty()) {
    std::size_t newline = chunk.find('\n');
    std::string_view piece = chunk.substr(0, newline);
    // The line's length with its line feed is at least this much, so a line
    // that passes the cap is known as soon as its bytes arrive.
    if (!discarding_ && line_.size() + piece.size() + 1 > kMaxControlLine) {
      discarding_ = true;
      line_.clear();
      scanner_.reset();
    }
    if (!discarding_) line_ += piece;
    if (newline == std::string_view::npos) break;
    if (!discarding_) take_line(out);
    line_.clear();
    discarding_ = false;
    chunk.remove_prefix(newline + 1);
  }
}

void ControlStream::take_line(std::vector<ControlAction>& out) {
  std::string_view line = line_;
  if (line.starts_with(readiness_prefix_)) {
    out.push_back({ControlAction::Kind::Ready});
    return;
  }
  if (!line.starts_with(output_prefix_)) return;
  auto bytes = unescape_control_output(line.substr(output_prefix_.size()));
  if (!bytes) return;
  sequences_.clear();
  scanner_.feed(*bytes, sequences_);
  for (std::string& sequence : sequences_) {
    if (sequence == "\x1b]7501;?\x07" || sequence == kStatusQueryBytes)
      out.push_back({ControlAction::Kind::Answer});
    else
      out.push_back({ControlAction::Kind::Report, std::move(sequence)});
  }
}

std::optional<ProgramStatusObserver> start_program_status_observer(std::string_view tile_id,
                                                                   std::string_view session_name,
                                                                   const SharedEventSink& sink) {
  auto observer = try_start(tile_id, session_name, sink);
  if (!observer)
    vorlith_core::log::warn(kSessionLogTarget,
                            "Program status observer unavailable for terminal {}; using existing state detection",
                            tile_id);
  return observer;
}

void stop_program_status_observer(ProgramStatusObserver observer) {
  if (observer.signals) wait_until_spoken(*observer.signals);
  // The client's going is news to the server's other control clients.
  auto change = TmuxChange::begin();
  // Killing the client ends its output, which ends the observer thread.
  (void)observer.client.kill(SIGKILL);
  observer.client.stdin_fd().reset();
  observer.client.wait();
  if (observer.thread.joinable()) observer.thread.join();
  observer.client.stdout_fd().reset();
  observer.client.stderr_fd().reset();
}

}  // namespace vorlith_pty
