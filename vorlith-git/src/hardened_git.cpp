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
#include "plain_git.hpp"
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

std::string decoded_value(std::string_view bytes) {
  return vorlith_core::utf8::decode_lossy(without_line_ending(bytes));
}

}  // namespace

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
// The most read from a pipe at once.
constexpr std::size_t kReadChunk = 65'536;

// One output of git, read on the run's own thread beside the child's exit:
// with a thread per output the run paid a scheduling hand-off per stream,
// which on a busy machine cost more than git itself.
struct Capture {
  vorlith_platform::UniqueFd fd;
  std::size_t cap = 0;
  std::string bytes;
  bool over_cap = false;
  std::optional<std::string> error;

  Capture(vorlith_platform::UniqueFd pipe, std::size_t limit) : fd(std::move(pipe)), cap(limit) {
    // Room for the whole capture at once: a doubling string would hold the
    // old and the new copy together and pass the cap's bound on memory.
    // Pages never written are never resident, so a large cap costs nothing
    // unused.
    bytes.reserve(std::min(cap, kLargestReservedCapture) + 1);
  }

  bool open() const { return fd.valid(); }

  // One read of what is there: at most up to cap + 1 bytes in all; the end
  // of the output, a failure or passing the cap closes the pipe.
  void read_once() {
    const std::size_t held = bytes.size();
    const std::size_t want = std::min(kReadChunk, cap - held + 1);
    bytes.resize(held + want);
    auto got = vorlith_platform::read_some(fd.get(), std::span<char>(bytes.data() + held, want));
    bytes.resize(held + (got ? *got : 0));
    if (!got) {
      error = fmt::format("failed reading git output: {}", got.error().message());
      fd.reset();
    } else if (*got == 0) {
      fd.reset();
    } else if (bytes.size() > cap) {
      over_cap = true;
      fd.reset();
    }
  }
};

// Reads whatever the open outputs hold now, without waiting; used once git
// and its group are gone and only a process that left the group could
// still hold a pipe.
void drain(Capture& out, Capture& err) {
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{out.fd.get(), POLLIN, 0}, pollfd{err.fd.get(), POLLIN, 0}};
    if (vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched.size(), 0); }) <= 0) break;
    if (watched[0].revents != 0) out.read_once();
    if (watched[1].revents != 0) err.read_once();
  }
  out.fd.reset();
  err.fd.reset();
}

// What the input writer hands back through its join. Owned jointly, so
// that a run that gives up on a failed wait can leave the writer to finish
// alone.
struct InputShared {
  // Raised when the run stops waiting for the writer: a process that left
  // git's group may still hold the pipe open without reading it.
  vorlith_platform::Alarm stop;
  std::optional<std::string> error;
  bool done = false;
};

// Copies the input into git's standard input in chunks, then closes it so
// that git sees the end.
void write_input(InputShared& shared, GitInput input, vorlith_platform::UniqueFd fd) {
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
      shared.error = fmt::format("failed writing git input: {}", wrote.error.message());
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
        shared.error = fmt::format("failed writing git input: {}", got.error().message());
        break;
      }
      if (*got == 0 || !send(std::string_view(buffer.data(), *got))) break;
    }
  }
  fd.reset();
  shared.done = true;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return raw;
}

enum class Outcome { finished, capped, interrupted };

std::unexpected<GitRunError> other(std::string message) {
  return std::unexpected(GitRunError{GitRunError::Code::Other, std::move(message)});
}

std::expected<GitRunOutput, std::string> uncoded(GitRunResult run) {
  if (!run) return std::unexpected(std::move(run.error().message));
  return std::move(*run);
}

}  // namespace

GitRunResult run_supervised_coded(const GitCommand& command, std::size_t stdout_cap, std::optional<GitInput> input,
                                  const GitSupervision* supervision) {
  if (supervision) {
    if (auto checked = supervision->check(); !checked) return other(std::move(checked.error()));
  }
  vorlith_platform::StdioSpec stdio;
  stdio.in = input ? vorlith_platform::Stdio::Pipe : vorlith_platform::Stdio::Null;
  auto spawned = vorlith_platform::spawn_process(git_process(command), stdio);
  if (!spawned) return other(fmt::format("failed to execute git: {}", spawned.error().message()));
  auto& child = *spawned;
  Capture out(std::move(child.stdout_fd()), stdout_cap);
  Capture err(std::move(child.stderr_fd()), kGitStderrCap);

  std::shared_ptr<InputShared> input_shared;
  std::optional<vorlith_platform::ThreadHandle> writer;
  if (input) {
    input_shared = std::make_shared<InputShared>();
    auto pipe = std::make_shared<vorlith_platform::UniqueFd>(std::move(child.stdin_fd()));
    int flags = ::fcntl(pipe->get(), F_GETFL);
    if (flags >= 0) ::fcntl(pipe->get(), F_SETFL, flags | O_NONBLOCK);
    auto source = std::make_shared<GitInput>(std::move(*input));
    input.reset();
    auto started = vorlith_platform::spawn_named_thread("git-stdin", [input_shared, source, pipe] {
      write_input(*input_shared, std::move(*source), std::move(*pipe));
    });
    if (!started)
      return other(fmt::format("failed to start the git input thread: {}", started.error().message()));
    writer = std::move(*started);
  }

  // The child's exit is watched through a descriptor where the system has
  // one, beside its outputs, so an exit ends the poll at once instead of at
  // the next tick.
  auto exited_fd = child.exit_descriptor();
  Outcome outcome = Outcome::finished;
  std::string interruption;
  bool exited = false;
  auto grace_end = std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (out.over_cap || err.over_cap) {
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
    if (!exited) {
      auto ended = child.check_exited();
      if (!ended) {
        if (input_shared) input_shared->stop.raise();
        return other(fmt::format("failed waiting for git: {}", ended.error().message()));
      }
      if (*ended) {
        exited = true;
        grace_end = std::chrono::steady_clock::now() + kExitGrace;
      }
    }
    if (exited && !out.open() && !err.open()) break;
    if (exited && std::chrono::steady_clock::now() >= grace_end) {
      // Whatever git started and left holding its outputs had its moment to
      // let go; it goes with the rest of git's group, and what is already
      // in the pipes is kept.
      (void)child.kill(SIGKILL);
      drain(out, err);
      break;
    }
    std::array<pollfd, 3> watched{pollfd{out.fd.get(), POLLIN, 0}, pollfd{err.fd.get(), POLLIN, 0},
                                  pollfd{exited ? -1 : exited_fd.get(), POLLIN, 0}};
    // A tick is needed only for what no descriptor announces: the
    // supervision, the end of the grace, or an exit where there is no exit
    // descriptor.
    const bool tick = supervision != nullptr || exited || !exited_fd;
    int ready = vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched.size(), tick ? 1 : -1); });
    if (ready < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (watched[0].revents != 0) out.read_once();
    if (watched[1].revents != 0) err.read_once();
  }

  if (outcome != Outcome::finished) (void)child.kill(SIGKILL);
  auto raw = child.reap_raw();
  if (!raw) {
    if (input_shared) input_shared->stop.raise();
    std::string_view what = outcome == Outcome::finished  ? "failed waiting for git: {}"
                            : outcome == Outcome::capped ? "failed waiting for capped git command: {}"
                                                         : "failed waiting for interrupted git command: {}";
    return other(fmt::vformat(what, fmt::make_format_args(raw.error().message())));
  }
  out.fd.reset();
  err.fd.reset();

  if (writer) {
    // Git and its group are gone; a writer still waiting is held only by a
    // process that left the group, so it is told to stop.
    if (!writer->join_until(std::chrono::steady_clock::now() + kExitGrace)) {
      input_shared->stop.raise();
      writer->join();
    }
  }

  if (out.error) return other(std::move(*out.error));
  if (err.error) return other(std::move(*err.error));
  if (outcome == Outcome::interrupted) return other(std::move(interruption));
  if (writer) {
    if (writer->panicked() || !input_shared->done) return other(std::string("git input thread panicked"));
    if (input_shared->error) return other(std::move(*input_shared->error));
  }
  using Code = GitRunError::Code;
  if (out.over_cap) return std::unexpected(GitRunError{Code::StdoutOverCap, std::string(kGitStdoutOverCap)});
  if (err.over_cap) return std::unexpected(GitRunError{Code::StderrOverCap, std::string(kGitStderrOverCap)});
  return GitRunOutput{std::move(out.bytes), std::move(err.bytes), decode_status(*raw)};
}

std::expected<GitRunOutput, std::string> run_supervised(const GitCommand& command, std::size_t stdout_cap,
                                                        std::optional<GitInput> input,
                                                        const GitSupervision* supervision) {
  return uncoded(run_supervised_coded(command, stdout_cap, std::move(input), supervision));
}

GitRunResult run_checked_coded(std::string_view directory, std::optional<std::string_view> private_index,
                               std::span<const std::string_view> args, std::span<const int> allowed_exits,
                               std::size_t stdout_cap, const GitSupervision* supervision) {
  auto command = hardened_command(directory, private_index);
  command.args_from(args);
  auto run = run_supervised_coded(command, stdout_cap, std::nullopt, supervision);
  if (!run) return run;
  if (!run->exited_normally() ||
      std::find(allowed_exits.begin(), allowed_exits.end(), run->status) == allowed_exits.end())
    return other(fmt::format("git command failed: {}", vorlith_core::utf8::decode_lossy(run->err)));
  return run;
}

std::expected<GitRunOutput, std::string> run_checked(std::string_view directory,
                                                     std::optional<std::string_view> private_index,
                                                     std::span<const std::string_view> args,
                                                     std::span<const int> allowed_exits, std::size_t stdout_cap,
                                                     const GitSupervision* supervision) {
  return uncoded(run_checked_coded(directory, private_index, args, allowed_exits, stdout_cap, supervision));
}

std::expected<GitRunOutput, std::string> run_hardened(std::string_view directory,
                                                      std::initializer_list<std::string_view> args,
                                                      std::initializer_list<int> allowed_exits,
                                                      std::size_t stdout_cap) {
  return run_checked(directory, std::nullopt, std::span<const std::string_view>(args.begin(), args.size()),
                     std::span<const int>(allowed_exits.begin(), allowed_exits.size()), stdout_cap);
}

std::string_view without_line_ending(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  return out;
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
  return std::string(without_line_ending(run->out));
}

std::expected<std::string, std::string> run_plain(std::string_view directory,
                                                  std::initializer_list<std::string_view> args,
                                                  const std::atomic<bool>* cancel) {
  GitCommand command;
  command.directory = std::string(directory);
  command.args_from(std::span<const std::string_view>(args.begin(), args.size()));
  auto run = run_plain_git(directory, command.args, std::nullopt, cancel);
  if (!run) return std::unexpected(fmt::format("failed to run git: {}", run.error().message()));
  if (run->status != 0) return std::unexpected(failure_text(run->out, run->err));
  return decoded_value(run->out);
}

std::expected<std::string, std::string> read_git_value(std::string_view directory,
                                                       std::initializer_list<std::string_view> args,
                                                       const GitSupervision* supervision) {
  if (!supervision) return run_plain(directory, args);
  constexpr int kExitZero[] = {0};
  auto run = run_checked(directory, std::nullopt, std::span<const std::string_view>(args.begin(), args.size()),
                         kExitZero, kGitValueCap, supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  return decoded_value(run->out);
}

}  // namespace vorlith_git
