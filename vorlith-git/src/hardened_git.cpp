#include "vorlith_git/hardened_git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/agent_git.hpp"
#include "vorlith_git/profile_marker.hpp"

extern char** environ;

namespace vorlith_git {
namespace {

// How long a git that has exited may leave helpers holding its outputs.
constexpr std::chrono::milliseconds kExitGrace{100};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool removed(std::string_view name) {
  return std::find(std::begin(kHardenedRemovedVariables), std::end(kHardenedRemovedVariables), name) !=
         std::end(kHardenedRemovedVariables);
}

vorlith_platform::ProcessSpec git_process(const GitCommand& command) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "git";
  launch.search_path = true;
  launch.argv.reserve(command.args.size() + 1);
  launch.argv.emplace_back("git");
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  launch.env = command.env;
  launch.cwd = command.directory;
  return launch;
}

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(vorlith_core::utf8::trim_white_space(vorlith_core::utf8::decode_lossy(bytes)));
}

}  // namespace

GitCommand& GitCommand::arg(std::string_view value) {
  args.emplace_back(value);
  return *this;
}

GitCommand& GitCommand::args_from(std::span<const std::string_view> values) {
  for (auto value : values) args.emplace_back(value);
  return *this;
}

GitCommand& GitCommand::set_env(std::string_view name, std::string_view value) {
  remove_env(name);
  env.push_back(fmt::format("{}={}", name, value));
  return *this;
}

GitCommand& GitCommand::remove_env(std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  return *this;
}

GitCommand hardened_command(std::string_view directory, std::optional<std::string_view> private_index) {
  GitCommand command;
  command.directory = std::string(directory);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = name_of(text);
    if (removed(name) || name == "GIT_NO_REPLACE_OBJECTS") continue;
    command.env.emplace_back(text);
  }
  command.env.emplace_back("GIT_NO_REPLACE_OBJECTS=1");
  command.args.reserve(2 * std::size(kHardenedSettings) + 8);
  for (auto setting : kHardenedSettings) {
    command.args.emplace_back("-c");
    command.args.emplace_back(setting);
  }
  if (private_index) command.set_env("GIT_INDEX_FILE", *private_index);
  return command;
}

std::expected<GitSupervision, std::string> GitSupervision::start(CancelCheck cancelled, Clock::duration timeout) {
  auto now = Clock::now();
  if (timeout > Clock::duration::zero() && now.time_since_epoch() > Clock::duration::max() - timeout)
    return std::unexpected(std::string("supervised snapshot timeout is out of range"));
  if (timeout < Clock::duration::zero() && now.time_since_epoch() < Clock::duration::min() - timeout)
    return std::unexpected(std::string("supervised snapshot timeout is out of range"));
  GitSupervision supervision(std::move(cancelled), now + timeout);
  if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
  return supervision;
}

std::expected<void, std::string> GitSupervision::check() const {
  if (cancelled_ && cancelled_()) return std::unexpected(std::string("supervised snapshot cancelled"));
  if (Clock::now() >= deadline_) return std::unexpected(std::string("supervised snapshot timed out"));
  return {};
}

namespace {

// The largest cap any caller passes (a whole tree's listing); above it the
// capture grows as it goes.
constexpr std::size_t kLargestReservedCapture = 64u << 20;

// What one output reader hands back through its join.
struct Capture {
  std::string bytes;
  bool over_cap = false;
  std::optional<std::string> error;
  bool done = false;
};

// State the I/O threads share with the run. Owned jointly, so that a run
// that gives up on a failed wait can leave its threads to finish alone.
struct RunShared {
  std::atomic<bool> over_cap{false};
  // Raised when the run stops waiting for the outputs to end: a process
  // that left git's group may still hold a pipe open.
  vorlith_platform::Alarm stop;
  Capture out;
  Capture err;
  std::optional<std::string> input_error;
  bool input_done = false;
};

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Reads `fd` until end of file or until it holds cap + 1 bytes.
void read_capped(RunShared& shared, Capture& capture, vorlith_platform::UniqueFd fd, std::size_t cap) {
  // Room for the whole capture at once: a doubling string would hold the
  // old and the new copy together and pass the cap's bound on memory. Pages
  // never written are never resident, so a large cap costs nothing unused.
  capture.bytes.reserve(std::min(cap, kLargestReservedCapture) + 1);
  std::array<char, 8'192> buffer;
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{fd.get(), POLLIN, 0}, pollfd{shared.stop.fd(), POLLIN, 0}};
    int ready = vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched[1].fd < 0 ? 1 : 2, -1); });
    if (ready < 0) {
      capture.error = fmt::format("failed reading git output: {}", os_text(errno));
      break;
    }
    if (watched[0].revents == 0) break;  // told to stop
    auto want = std::min(buffer.size(), cap + 1 - capture.bytes.size());
    auto got = vorlith_platform::read_some(fd.get(), std::span<char>(buffer.data(), want));
    if (!got) {
      capture.error = fmt::format("failed reading git output: {}", got.error().message());
      break;
    }
    if (*got == 0) break;
    capture.bytes.append(buffer.data(), *got);
    if (capture.bytes.size() > cap) {
      capture.over_cap = true;
      shared.over_cap.store(true);
      break;
    }
  }
  fd.reset();
  capture.done = true;
}

// Copies the input into git's standard input in chunks, then closes it so
// that git sees the end.
void write_input(RunShared& shared, GitInput input, vorlith_platform::UniqueFd fd) {
  // A git that ends before reading everything turns our write into EPIPE;
  // the signal is held back on this thread alone and dropped with it.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  auto send = [&](std::string_view chunk) -> bool {
    std::array<std::string_view, 1> pieces{chunk};
    auto wrote = vorlith_platform::write_all_until(fd.get(), pieces, std::chrono::steady_clock::time_point::max(),
                                                   shared.stop.fd());
    if (wrote.error) {
      shared.input_error = fmt::format("failed writing git input: {}", wrote.error.message());
      return false;
    }
    return true;
  };
  if (auto* bytes = std::get_if<std::string>(&input)) {
    std::string_view rest(*bytes);
    while (!rest.empty()) {
      auto chunk = rest.substr(0, kGitInputChunk);
      if (!send(chunk)) break;
      rest.remove_prefix(chunk.size());
    }
  } else {
    auto& file = std::get<vorlith_platform::UniqueFd>(input);
    std::array<char, kGitInputChunk> buffer;
    for (;;) {
      auto got = vorlith_platform::read_some(file.get(), buffer);
      if (!got) {
        shared.input_error = fmt::format("failed writing git input: {}", got.error().message());
        break;
      }
      if (*got == 0 || !send(std::string_view(buffer.data(), *got))) break;
    }
  }
  fd.reset();
  shared.input_done = true;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return raw;
}

enum class Outcome { finished, capped, interrupted };

}  // namespace

std::expected<GitRunOutput, std::string> run_supervised(const GitCommand& command, std::size_t stdout_cap,
                                                        std::optional<GitInput> input,
                                                        const GitSupervision* supervision) {
  if (supervision) {
    if (auto checked = supervision->check(); !checked) return std::unexpected(std::move(checked.error()));
  }
  vorlith_platform::StdioSpec stdio;
  stdio.in = input ? vorlith_platform::Stdio::Pipe : vorlith_platform::Stdio::Null;
  auto spawned = vorlith_platform::spawn_process(git_process(command), stdio);
  if (!spawned) return std::unexpected(fmt::format("failed to execute git: {}", spawned.error().message()));
  auto& child = *spawned;

  auto shared = std::make_shared<RunShared>();
  auto thread_failure = [](const std::error_code& error) {
    return std::unexpected(fmt::format("failed to start a git I/O thread: {}", error.message()));
  };
  auto out_reader = vorlith_platform::spawn_named_thread(
      "git-stdout", [shared, fd = std::make_shared<vorlith_platform::UniqueFd>(std::move(child.stdout_fd())),
                     stdout_cap] { read_capped(*shared, shared->out, std::move(*fd), stdout_cap); });
  if (!out_reader) return thread_failure(out_reader.error());
  auto err_reader = vorlith_platform::spawn_named_thread(
      "git-stderr", [shared, fd = std::make_shared<vorlith_platform::UniqueFd>(std::move(child.stderr_fd()))] {
        read_capped(*shared, shared->err, std::move(*fd), kGitStderrCap);
      });
  if (!err_reader) {
    shared->stop.raise();
    return thread_failure(err_reader.error());
  }
  std::optional<vorlith_platform::ThreadHandle> writer;
  if (input) {
    auto pipe = std::make_shared<vorlith_platform::UniqueFd>(std::move(child.stdin_fd()));
    int flags = ::fcntl(pipe->get(), F_GETFL);
    if (flags >= 0) ::fcntl(pipe->get(), F_SETFL, flags | O_NONBLOCK);
    auto source = std::make_shared<GitInput>(std::move(*input));
    input.reset();
    auto started = vorlith_platform::spawn_named_thread(
        "git-stdin", [shared, source, pipe] { write_input(*shared, std::move(*source), std::move(*pipe)); });
    if (!started) {
      shared->stop.raise();
      return thread_failure(started.error());
    }
    writer = std::move(*started);
  }

  // The child's exit is watched through a descriptor where the system has
  // one, so an exit ends the poll at once instead of at the next tick.
  auto exited_fd = child.exit_descriptor();
  Outcome outcome = Outcome::finished;
  std::string interruption;
  for (;;) {
    if (shared->over_cap.load(std::memory_order_acquire)) {
      outcome = Outcome::capped;
      break;
    }
    if (supervision) {
      if (auto checked = supervision->check(); !checked) {
        outcome = Outcome::interrupted;
        interruption = std::move(checked.error());
        break;
      }
    }
    auto exited = child.check_exited();
    if (!exited) {
      shared->stop.raise();
      return std::unexpected(fmt::format("failed waiting for git: {}", exited.error().message()));
    }
    if (*exited) break;
    if (exited_fd) {
      pollfd watched{exited_fd.get(), POLLIN, 0};
      vorlith_platform::retry_eintr([&] { return ::poll(&watched, 1, 1); });
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  if (outcome != Outcome::finished) {
    (void)child.kill(SIGKILL);
  } else {
    // Whatever git started and left holding its outputs gets a moment to
    // let go, then goes with the rest of git's group.
    auto grace_end = std::chrono::steady_clock::now() + kExitGrace;
    bool drained = out_reader->join_until(grace_end) && err_reader->join_until(grace_end);
    if (!drained) (void)child.kill(SIGKILL);
  }
  auto raw = child.reap_raw();
  if (!raw) {
    shared->stop.raise();
    std::string_view what = outcome == Outcome::finished  ? "failed waiting for git: {}"
                            : outcome == Outcome::capped ? "failed waiting for capped git command: {}"
                                                         : "failed waiting for interrupted git command: {}";
    return std::unexpected(fmt::vformat(what, fmt::make_format_args(raw.error().message())));
  }

  // Git and its group are gone; a reader or the writer still waiting is held
  // only by a process that left the group, so it is told to stop.
  auto join_end = std::chrono::steady_clock::now() + kExitGrace;
  auto join = [&](vorlith_platform::ThreadHandle& thread) {
    if (!thread.joinable()) return;
    if (!thread.join_until(join_end)) {
      shared->stop.raise();
      thread.join();
    }
  };
  if (writer) join(*writer);
  join(*out_reader);
  join(*err_reader);

  if (out_reader->panicked() || !shared->out.done) return std::unexpected(std::string("git output thread panicked"));
  if (shared->out.error) return std::unexpected(std::move(*shared->out.error));
  if (err_reader->panicked() || !shared->err.done) return std::unexpected(std::string("git error thread panicked"));
  if (shared->err.error) return std::unexpected(std::move(*shared->err.error));
  if (outcome == Outcome::interrupted) return std::unexpected(std::move(interruption));
  if (writer) {
    if (writer->panicked() || !shared->input_done) return std::unexpected(std::string("git input thread panicked"));
    if (shared->input_error) return std::unexpected(std::move(*shared->input_error));
  }
  if (shared->out.over_cap) return std::unexpected(std::string("git stdout exceeded configured cap"));
  if (shared->err.over_cap) return std::unexpected(std::string("git stderr exceeded configured cap"));
  return GitRunOutput{std::move(shared->out.bytes), std::move(shared->err.bytes), decode_status(*raw)};
}

std::expected<GitRunOutput, std::string> run_checked(std::string_view directory,
                                                     std::optional<std::string_view> private_index,
                                                     std::span<const std::string_view> args,
                                                     std::span<const int> allowed_exits, std::size_t stdout_cap,
                                                     const GitSupervision* supervision) {
  auto command = hardened_command(directory, private_index);
  command.args_from(args);
  auto run = run_supervised(command, stdout_cap, std::nullopt, supervision);
  if (!run) return run;
  if (!run->exited_normally() ||
      std::find(allowed_exits.begin(), allowed_exits.end(), run->status) == allowed_exits.end())
    return std::unexpected(fmt::format("git command failed: {}", vorlith_core::utf8::decode_lossy(run->err)));
  return run;
}

std::expected<GitRunOutput, std::string> run_hardened(std::string_view directory,
                                                      std::initializer_list<std::string_view> args,
                                                      std::initializer_list<int> allowed_exits,
                                                      std::size_t stdout_cap) {
  return run_checked(directory, std::nullopt, std::span<const std::string_view>(args.begin(), args.size()),
                     std::span<const int>(allowed_exits.begin(), allowed_exits.size()), stdout_cap);
}

std::expected<std::string, std::string> parse_object_id(std::string_view out) {
  if (!vorlith_core::utf8::is_valid(out)) return std::unexpected(std::string("Git returned invalid identity text"));
  auto trimmed = vorlith_core::utf8::trim_white_space(out);
  if (!is_object_id(trimmed)) return std::unexpected(std::string("invalid frozen snapshot object id"));
  return std::string(trimmed);
}

std::expected<std::string, std::string> read_git_text(std::string_view directory,
                                                      std::initializer_list<std::string_view> args) {
  auto run = run_hardened(directory, args, {0}, kGitValueCap);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!vorlith_core::utf8::is_valid(run->out))
    return std::unexpected(std::string("Git returned non-UTF-8 identity data"));
  return std::string(vorlith_core::utf8::trim_white_space(run->out));
}

std::expected<std::string, std::string> run_plain(std::string_view directory,
                                                  std::initializer_list<std::string_view> args) {
  GitCommand command;
  command.directory = std::string(directory);
  command.args_from(std::span<const std::string_view>(args.begin(), args.size()));
  auto launch = git_process(command);
  launch.env = std::nullopt;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  limits.max_stderr = std::numeric_limits<std::size_t>::max();
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) return std::unexpected(fmt::format("failed to run git: {}", run.error().message()));
  if (run->status != 0) return std::unexpected(failure_text(run->out, run->err));
  return decoded_trimmed(run->out);
}

std::expected<std::string, std::string> read_git_value(std::string_view directory,
                                                       std::initializer_list<std::string_view> args,
                                                       const GitSupervision* supervision) {
  if (!supervision) return run_plain(directory, args);
  constexpr int kExitZero[] = {0};
  auto run = run_checked(directory, std::nullopt, std::span<const std::string_view>(args.begin(), args.size()),
                         kExitZero, kGitValueCap, supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  return decoded_trimmed(run->out);
}

}  // namespace vorlith_git
