#include "vorlith_cloud_sandbox/pty_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/thread.hpp"
#include "vorlith_cloud_sandbox/terminal_lease.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorlith_terminal::CloudPtyCommand;

constexpr std::string_view kTarget = "vorlith_cloud_sandbox::cloud_pty";

constexpr std::string_view kConnectingBanner =
    "\x1b[90m[cloud] \xe6\xad\xa3\xe5\x9c\xa8\xe8\xbf\x9e\xe6\x8e\xa5\xe4\xba\x91\xe7\xab\xaf\xe6\xb2\x99\xe7\x9b\x92 "
    "(4 vCPU \xc2\xb7 4 GB \xc2\xb7 Ubuntu 22.04)...\x1b[0m\r\n";
constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
constexpr std::string_view kSleepingBanner =
    "\r\n\x1b[90m[cloud] \xe4\xba\x91\xe7\xab\xaf\xe6\xb2\x99\xe7\x9b\x92\xe5\xb7\xb2\xe4\xbc\x91\xe7\x9c\xa0\xef\xbc\x8c"
    "\xe6\x8c\x89\xe4\xbb\xbb\xe6\x84\x8f\xe9\x94\xae\xe8\x87\xaa\xe5\x8a\xa8\xe5\x94\xa4\xe9\x86\x92\xe5\xb9\xb6\xe6\x81"
    "\xa2\xe5\xa4\x8d\xe4\xbc\x9a\xe8\xaf\x9d...\x1b[0m\r\n";

std::string registry_error_text(std::string_view message) {
  return fmt::format("\r\n\x1b[31m[Cloud Sandbox Error]\x1b[0m {}\r\n", message);
}
std::string client_error_text(std::string_view message) {
  return fmt::format("\r\n\x1b[31m[Cloud Sandbox Error]\x1b[0m HTTP client error: {}\r\n", message);
}
std::string sandbox_failure_text(std::string_view message) {
  return fmt::format("\r\n\x1b[31m[cloud] \xe4\xba\x91\xe7\xab\xaf\xe6\xb2\x99\xe7\x9b\x92\xe8\xbf\x9e\xe6\x8e\xa5"
                     "\xe5\xa4\xb1\xe8\xb4\xa5:\x1b[0m {}\r\n",
                     message);
}
std::string terminal_failure_text(std::string_view message) {
  return fmt::format("\r\n\x1b[31m[cloud] \xe7\xbb\x88\xe7\xab\xaf\xe8\xbf\x9e\xe6\x8e\xa5\xe4\xb8\xad\xe6\x96\xad:"
                     "\x1b[0m {}\r\n",
                     message);
}

// Reconnections without healthy output before the terminal pauses, how long
// a stream must be open before its output counts as healthy, and how long
// after the last healthy output a drop pauses at once.
constexpr std::uint32_t kReconnectBudget = 6;
constexpr auto kHealthyAfter = 3s;
constexpr auto kPauseAfter = 600s;
// Marking a lease stale moves it this far into the past, so the next lease
// request asks the cloud again.
constexpr auto kStaleShift = 240s;
constexpr auto kKillSessionTimeout = 5s;

// The session name is reduced by the terminal layer already; a character
// outside that set must still never reach the shell.
std::string safe_session_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(kept ? c : '_');
  }
  return out.empty() ? std::string("vorlith-cloud") : out;
}

std::optional<std::string_view> known_agent(const std::optional<std::string>& agent_type) {
  if (!agent_type) return std::nullopt;
  std::string_view trimmed = vorlith_core::utf8::trim_white_space(*agent_type);
  if (trimmed == "claude" || trimmed == "codex" || trimmed == "opencode") return trimmed;
  return std::nullopt;
}

// The single-threaded rendezvous of a session's coroutines: a notification
// is kept until the next wait takes it. Touched on the session's strand only.
// A waiter is resumed through its own executor, the strand: from the strand
// itself that is at once, without a round through the run time's queue,
// which would wake its other thread for each chunk of output.
class Wakeup {
 public:
  void notify() {
    pending_ = true;
    if (!waiter_) return;
    auto waiter = std::exchange(waiter_, nullptr);
    asio::dispatch(std::exchange(executor_, asio::any_io_executor()), std::move(waiter));
  }
  asio::awaitable<void> wait() {
    if (!pending_) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            executor_ = asio::get_associated_executor(handler);
            waiter_ = [handler = std::move(handler)]() mutable { std::move(handler)(); };
          },
          asio::use_awaitable);
    }
    pending_ = false;
  }

 private:
  asio::any_io_executor executor_;
  std::move_only_function<void()> waiter_;
  bool pending_ = false;
};

// One Start stream's events as its reader hands them over. The reader keeps
// at most one chunk's events waiting and one more chunk in hand, so a slow
// front end slows the stream rather than filling memory.
struct StreamFeed {
  std::deque<EnvdPtyEvent> events;
  bool done = false;
  bool abandoned = false;
  Wakeup drained;
};

asio::awaitable<void> read_stream(std::shared_ptr<EnvdPtyStream> stream, std::shared_ptr<StreamFeed> feed,
                                  std::shared_ptr<Wakeup> wake) {
  while (!feed->abandoned) {
    // The next chunk is read and decoded while the session still writes out
    // the one before, and handed over once that one is taken.
    auto events = co_await stream->next_events();
    while (!feed->events.empty() && !feed->abandoned) {
      co_await feed->drained.wait();
    }
    if (feed->abandoned) break;
    for (auto& event : events) feed->events.push_back(std::move(event));
    if (events.empty() || stream->ended()) {
      feed->done = true;
      wake->notify();
      break;
    }
    wake->notify();
  }
}

enum class Ending { None, Detach, Kill };

class Session {
 public:
  Session(vorlith_terminal::CloudPtyTask task, CloudPtySessionOptions options, asio::any_io_executor executor)
      : task_(std::move(task)),
        options_(std::move(options)),
        executor_(executor),
        session_name_(safe_session_name(task_.remote_session_key)),
        output_event_("pty-output-" + task_.tile_id),
        wake_(std::make_shared<Wakeup>()) {
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
    buffer_.reserve(8192);
  }

  asio::awaitable<void> run() {
    std::weak_ptr<Wakeup> weak = wake_;
    task_.commands->set_wake([weak, executor = executor_] {
      asio::post(executor, [weak] {
        if (auto wake = weak.lock()) wake->notify();
      });
    });
    co_await body();
    task_.commands->close();
  }

 private:
  Clock::time_point now() const { return options_.clock(); }
  bool stopped() const { return task_.cells->stop.load(std::memory_order_acquire); }

  void write(std::string_view bytes) { emit_cloud_pty_output(*task_.sink, task_.tile_id, bytes); }
  // The session takes no more input once its end is told: a write that
  // follows the exit event must fail, not wait in a channel nobody reads.
  void exit_event() {
    task_.commands->close();
    task_.sink->emit("pty-exit-" + task_.tile_id, std::nullopt);
  }

  asio::awaitable<void> body() {
    auto record = project_cloud_sandbox(std::filesystem::path(task_.cwd));
    if (!record) {
      write(registry_error_text(record.error()));
      exit_event();
      co_return;
    }
    record_ = std::move(*record);
    vorlith_http::ClientOptions client_options;
    client_options.connect_timeout = 15s;
    client_options.total_timeout.reset();
    auto client = vorlith_http::Client::build(client_options);
    if (!client) {
      write(client_error_text(client.error()));
      exit_event();
      co_return;
    }
    client_.emplace(std::move(*client));
    healthy_ = now();

    while (true) {
      auto connected = co_await connect();
      if (!connected) co_return;
      auto started = co_await attach();
      if (!started) co_return;
      if (!*started) continue;  // the first failed start: connect again
      Outcome outcome = co_await stream();
      auto again = co_await stream_end(outcome);
      if (!again) co_return;
    }
  }

  // A lease in `lease_`, or false when the session has ended.
  asio::awaitable<bool> connect() {
    if (stopped()) co_return false;
    auto locked = co_await record_->lock();
    if (task_.auth_mode) {
      locked->auth_mode =
          *task_.auth_mode == vorlith_terminal::CloudAuthMode::Byok ? CloudAuthMode::Byok : CloudAuthMode::Gateway;
    }
    const bool banner = !(locked->synced && locked->lease);
    if (banner) write(kConnectingBanner);
    OutputSink sink = [sink = task_.sink, tile = task_.tile_id](std::string_view bytes) {
      emit_cloud_pty_output(*sink, tile, bytes);
    };
    auto lease_task = ensure_cloud_terminal_lease(*locked, task_.cloud_base_url, task_.access_token, *client_,
                                                  attempt_ != 0, std::move(sink), now());
    auto lease = co_await std::move(lease_task);
    if (!lease) {
      write(sandbox_failure_text(lease.error()));
      exit_event();
      co_return false;
    }
    if (banner) write(kClearScreen);
    mode_ = locked->auth_mode;
    lease_ = std::move(*lease);
    co_return true;
  }

  asio::awaitable<void> mark_lease_stale() {
    auto locked = co_await record_->lock();
    if (locked->lease) locked->lease->obtained_at -= kStaleShift;
  }

  // The stream once open; false after the first failed start (connect
  // again); none when the session has ended.
  asio::awaitable<std::optional<bool>> attach() {
    sent_cols_ = std::max<std::uint16_t>(task_.cells->cols.load(), 2);
    sent_rows_ = std::max<std::uint16_t>(task_.cells->rows.load(), 2);
    nlohmann::json message =
        cloud_pty_start_message(session_name_, task_.agent_type, mode_, sent_cols_, sent_rows_);
    PtyLease lease = lease_;
    auto start_task = envd_pty_start(*client_, std::move(lease), std::move(message));
    auto started = co_await std::move(start_task);
    if (!started) {
      if (attempt_ == 0 && !stopped()) {
        ++attempt_;
        co_await mark_lease_stale();
        co_return false;
      }
      write(terminal_failure_text(started.error()));
      exit_event();
      co_return std::nullopt;
    }
    stream_start_ = now();
    buffer_.clear();
    pid_.reset();
    stream_ = std::make_shared<EnvdPtyStream>(std::move(*started));
    co_return true;
  }

  enum class Outcome { Detach, Kill, Exited, Lost };

  asio::awaitable<Outcome> stream() {
    auto feed = std::make_shared<StreamFeed>();
    asio::co_spawn(executor_, read_stream(stream_, feed, wake_), asio::detached);
    struct Abandon {
      std::shared_ptr<StreamFeed> feed;
      std::shared_ptr<EnvdPtyStream> stream;
      ~Abandon() {
        feed->abandoned = true;
        feed->drained.notify();
        stream->cancel();
      }
    } abandon{feed, stream_};

    while (true) {
      if (auto command = task_.commands->try_receive()) {
        auto ending = co_await on_command(std::move(*command));
        if (ending) co_return *ending;
        continue;
      }
      if (task_.commands->closed()) co_return Outcome::Detach;
      if (!feed->events.empty()) {
        EnvdPtyEvent event = std::move(feed->events.front());
        feed->events.pop_front();
        if (feed->events.empty()) feed->drained.notify();
        auto ending = co_await on_event(std::move(event));
        if (ending) co_return *ending;
        continue;
      }
      if (feed->done) co_return Outcome::Lost;
      co_await wake_->wait();
    }
  }

  // Input with everything else already waiting, as one SendInput.
  asio::awaitable<std::optional<Outcome>> on_command(CloudPtyCommand command) {
    if (auto* resize = std::get_if<CloudPtyCommand::Resize>(&command.command)) {
      co_await send_resize(resize->cols, resize->rows);
      co_return std::nullopt;
    }
    if (std::holds_alternative<CloudPtyCommand::Detach>(command.command)) co_return Outcome::Detach;
    if (std::holds_alternative<CloudPtyCommand::Kill>(command.command)) co_return Outcome::Kill;
    std::string batch = std::move(std::get<CloudPtyCommand::Input>(command.command).bytes);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
    std::optional<Outcome> ending;
    while (auto next = task_.commands->try_receive()) {
      if (auto* input = std::get_if<CloudPtyCommand::Input>(&next->command)) {
        batch += input->bytes;
      } else if (auto* resize = std::get_if<CloudPtyCommand::Resize>(&next->command)) {
        resizes.emplace_back(resize->cols, resize->rows);
      } else {
        ending = std::holds_alternative<CloudPtyCommand::Kill>(next->command) ? Outcome::Kill : Outcome::Detach;
        break;
      }
    }
    if (!ending && task_.commands->closed()) ending = Outcome::Detach;
    for (auto [cols, rows] : resizes) co_await send_resize(cols, rows);
    if (ending) co_return ending;
    if (pid_) {
      std::string data = std::exchange(pending_, std::string()) + batch;
      auto send_task = envd_send_input(*client_, lease_, *pid_, std::move(data));
      (void)co_await std::move(send_task);
    } else {
      pending_ += batch;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> send_resize(std::uint16_t cols, std::uint16_t rows) {
    if (!pid_) co_return;  // the cells hold the size, checked when the process starts
    auto update_task = envd_process_update(*client_, lease_, *pid_, cols, rows);
    (void)co_await std::move(update_task);
  }

  asio::awaitable<std::optional<Outcome>> on_event(EnvdPtyEvent event) {
    if (auto* started = std::get_if<EnvdPtyStarted>(&event)) {
      pid_ = started->pid;
      task_.cells->pid.store(started->pid, std::memory_order_release);
      const auto cols = std::max<std::uint16_t>(task_.cells->cols.load(), 2);
      const auto rows = std::max<std::uint16_t>(task_.cells->rows.load(), 2);
      if (cols != sent_cols_ || rows != sent_rows_) {
        co_await send_resize(cols, rows);
      }
      if (!pending_.empty()) {
        auto send_task = envd_send_input(*client_, lease_, *pid_, std::exchange(pending_, std::string()));
        (void)co_await std::move(send_task);
      }
      co_return std::nullopt;
    }
    if (auto* output = std::get_if<EnvdPtyOutput>(&event)) {
      const auto at = now();
      if (at - stream_start_ > kHealthyAfter) {
        healthy_ = at;
        reconnects_ = 0;
      }
      // The event owns its text: it moves into the payload uncopied.
      if (!stopped()) task_.sink->emit(output_event_, std::optional<std::string>(std::move(output->data)));
      co_return std::nullopt;
    }
    if (std::holds_alternative<EnvdPtyExited>(event)) co_return Outcome::Exited;
    co_return Outcome::Lost;
  }

  // True to connect again.
  asio::awaitable<bool> stream_end(Outcome outcome) {
    stream_.reset();
    if (outcome == Outcome::Kill) {
      if (pid_) {
        co_await signal();
      }
      auto kill_task = envd_run_command(*client_, lease_,
                                        fmt::format("tmux kill-session -t '{}' >/dev/null 2>&1 || true", session_name_),
                                        kKillSessionTimeout);
      (void)co_await std::move(kill_task);
      co_return false;
    }
    if (outcome == Outcome::Detach || stopped()) {
      if (pid_) {
        co_await signal();
      }
      co_return false;
    }
    if (outcome == Outcome::Exited) {
      exit_event();
      co_return false;
    }
    if (now() - healthy_ < kPauseAfter && reconnects_ < kReconnectBudget) {
      ++reconnects_;
      ++attempt_;
      co_await mark_lease_stale();
      asio::steady_timer delay(executor_, options_.reconnect_delay);
      boost::system::error_code ignored;
      co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return true;
    }
    {
      auto locked = co_await record_->lock();
      locked->status = "paused";
    }
    write(kSleepingBanner);
    while (true) {
      auto command = task_.commands->try_receive();
      if (!command) {
        if (task_.commands->closed()) co_return false;
        co_await wake_->wait();
        continue;
      }
      if (auto* input = std::get_if<CloudPtyCommand::Input>(&command->command)) {
        pending_ += input->bytes;
        ++attempt_;
        co_return true;
      }
      if (std::holds_alternative<CloudPtyCommand::Resize>(command->command)) continue;
      co_return false;
    }
  }

  asio::awaitable<void> signal() {
    auto signal_task = envd_send_signal(*client_, lease_, *pid_);
    co_await std::move(signal_task);
  }

  vorlith_terminal::CloudPtyTask task_;
  CloudPtySessionOptions options_;
  asio::any_io_executor executor_;
  std::string session_name_;
  const std::string output_event_;
  std::shared_ptr<Wakeup> wake_;
  std::shared_ptr<ProjectCloudSandbox> record_;
  std::optional<vorlith_http::Client> client_;
  PtyLease lease_;
  CloudAuthMode mode_ = CloudAuthMode::Gateway;
  std::shared_ptr<EnvdPtyStream> stream_;
  std::string pending_;
  std::string buffer_;
  std::optional<std::uint32_t> pid_;
  std::uint16_t sent_cols_ = 2;
  std::uint16_t sent_rows_ = 2;
  std::uint32_t attempt_ = 0;
  std::uint32_t reconnects_ = 0;
  Clock::time_point healthy_;
  Clock::time_point stream_start_;
};

// The process-wide run time: made by the first cloud terminal, kept for the
// life of the process (never destroyed, so no exit path waits on it).
class PtyRuntime final : public vorlith_terminal::CloudPtyRuntime {
 public:
  void spawn(vorlith_terminal::CloudPtyTask task) override {
    auto context = ensure_context();
    if (!context) {
      vorlith_core::log::warn(kTarget, "cloud PTY session {} failed: Vorlith Cloud PTY runtime: {}", task.tile_id,
                              context.error());
      emit_cloud_pty_output(*task.sink, task.tile_id,
                            sandbox_failure_text(fmt::format("Vorlith Cloud PTY runtime: {}", context.error())));
      task.commands->close();
      task.sink->emit("pty-exit-" + task.tile_id, std::nullopt);
      return;
    }
    auto strand = asio::make_strand((*context)->io.get_executor());
    {
      std::lock_guard lock(live_mutex_);
      ++live_;
    }
    asio::co_spawn(strand, run_cloud_pty_session(std::move(task)), [this](std::exception_ptr) {
      std::lock_guard lock(live_mutex_);
      --live_;
      ended_.notify_all();
    });
  }

  bool wait_ended(std::chrono::milliseconds bound) {
    std::unique_lock lock(live_mutex_);
    return ended_.wait_for(lock, bound, [&] { return live_ == 0; });
  }

 private:
  struct Context {
    asio::io_context io{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<vorlith_platform::ThreadHandle> threads;
  };

  std::expected<Context*, std::string> ensure_context() {
    std::lock_guard lock(mutex_);
    if (!context_) context_ = new Context();  // lives as long as the process
    std::string failure;
    while (context_->threads.size() < 2) {
      auto thread = vorlith_platform::spawn_named_thread("vorlith-cloud-pty", [io = &context_->io] { io->run(); });
      if (!thread) {
        failure = thread.error().message();
        break;
      }
      context_->threads.push_back(std::move(*thread));
    }
    if (context_->threads.empty()) return std::unexpected(failure);
    return context_;
  }

  std::mutex mutex_;
  Context* context_ = nullptr;
  std::mutex live_mutex_;
  std::condition_variable ended_;
  std::size_t live_ = 0;
};

std::shared_ptr<PtyRuntime> the_runtime() {
  static const auto runtime = std::make_shared<PtyRuntime>();
  return runtime;
}

}  // namespace

void emit_cloud_pty_output(vorlith_core::EventSink& sink, std::string_view tile_id, std::string_view bytes) {
  sink.emit(fmt::format("pty-output-{}", tile_id), vorlith_core::base64::encode(bytes));
}

std::string cloud_pty_attach_command(std::string_view session_name, const std::optional<std::string>& agent_type,
                                     CloudAuthMode mode) {
  const std::string session = safe_session_name(session_name);
  const std::string_view mode_text = mode == CloudAuthMode::Byok ? "byok" : "vorlith-gateway";
  std::string tmux;
  if (auto agent = known_agent(agent_type)) {
    tmux = fmt::format(
        "if ! tmux has-session -t '{0}' 2>/dev/null; then tmux new-session -d -s '{0}' -c /workspace "
        "\"bash -lc 'echo -e \\\"\\\\033[90mVorlith Cloud \xc2\xb7 /workspace \xc2\xb7 Starting {1}...\\\\033[0m\\\"; "
        "{1}; exec bash -l'\"; fi; exec tmux attach-session -t '{0}'",
        session, *agent);
  } else {
    tmux = fmt::format(
        "if ! tmux has-session -t '{0}' 2>/dev/null; then tmux new-session -d -s '{0}' -c /workspace "
        "\"bash -lc 'echo -e \\\"\\\\033[90mVorlith Cloud \xc2\xb7 Ubuntu 22.04 \xc2\xb7 /workspace \xc2\xb7 "
        "claude | codex | opencode\\\\033[0m\\\"; exec bash -l'\"; fi; exec tmux attach-session -t '{0}'",
        session);
  }
  return fmt::format(
      "export VORLITH_AUTH_MODE='{0}'; if grep -q '\xe2\x98\x81' \"$HOME/.bashrc\" 2>/dev/null; then "
      "sed -i 's/\xe2\x98\x81\xef\xb8\x8f *//g; s/\xe2\x98\x81 *//g' \"$HOME/.bashrc\" 2>/dev/null || true; fi; "
      "if [ -r \"$HOME/.vorlith-auth.env\" ]; then . \"$HOME/.vorlith-auth.env\"; "
      "elif [ '{0}' = 'vorlith-gateway' ] && [ -r /etc/vorlith-gateway/env.sh ]; then . /etc/vorlith-gateway/env.sh; "
      "fi; tmux start-server >/dev/null 2>&1 || true; tmux set-option -g status off >/dev/null 2>&1 || true; "
      "tmux set-option -g mouse on >/dev/null 2>&1 || true; tmux set-option -s escape-time 0 >/dev/null 2>&1 || true; "
      "{1}",
      mode_text, tmux);
}

nlohmann::json cloud_pty_start_message(std::string_view session_name, const std::optional<std::string>& agent_type,
                                       CloudAuthMode mode, std::uint16_t cols, std::uint16_t rows) {
  return {{"process",
           {{"cmd", "/bin/bash"},
            {"args", nlohmann::json::array({"-l", "-c", cloud_pty_attach_command(session_name, agent_type, mode)})},
            {"cwd", "/workspace"},
            {"envs", {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}}}},
          {"pty", {{"size", {{"cols", cols}, {"rows", rows}}}}},
          {"tag", "pty:" + safe_session_name(session_name)}};
}

asio::awaitable<void> run_cloud_pty_session(vorlith_terminal::CloudPtyTask task, CloudPtySessionOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto commands = task.commands;
  auto sink = task.sink;
  const std::string tile = task.tile_id;
  try {
    Session session(std::move(task), std::move(options), executor);
    co_await session.run();
  } catch (const std::exception& e) {
    // Nothing may leave the task: the terminal ends as a failed connection does.
    vorlith_core::log::warn(kTarget, "cloud PTY session {} failed: {}", tile, e.what());
    commands->close();
    emit_cloud_pty_output(*sink, tile, terminal_failure_text(e.what()));
    sink->emit("pty-exit-" + tile, std::nullopt);
  }
}

std::shared_ptr<vorlith_terminal::CloudPtyRuntime> start_cloud_pty_runtime() { return the_runtime(); }

bool wait_cloud_pty_sessions_ended(std::chrono::milliseconds bound) { return the_runtime()->wait_ended(bound); }

}  // namespace vorlith_cloud_sandbox::cloud_pty
