/*
 * Writes a git tree out as files in a private temporary directory and later removes that
 * directory. ValidationCheckout::create verifies the worktree, makes the directory and has the
 * whole listing parsed before the first entry is written, so the totals are judged up front.
 * Contents come from one long-lived cat-file process whose answers pair with the entries purely by
 * order. The checkout owns its directory through a single flag: a move hands it on, and cleanup
 * renames the directory aside before deleting it under a time and step budget.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_git/frozen_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/io.hpp"
#include "platform/lowerable_bound.hpp"
#include "platform/path.hpp"
#include "platform/pipe_write.hpp"
#include "platform/random.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/fork_worktree.hpp"
#include "vorlith_git/profile_marker.hpp"
#include "vorlith_git/repository.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_git {
namespace {

using vorlith_platform::UniqueFd;

// Both limits are read through get() at the point of use, so a value set through the test seams at
// the end counts from the next check on.
constinit vorlith_platform::LowerableBound g_frozen_max_entries{kFrozenMaxEntries};
constinit vorlith_platform::LowerableBound g_checkout_cleanup_steps{ValidationCheckout::kCleanupSteps};

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of blanks count as one separator because ls-tree -l pads its size column: "100644 blob <id>
// 12" still gives four fields. The views point into `text` and live no longer than it does.
std::vector<std::string_view> header_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at == text.size()) break;
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The path's components with repeated and trailing "/" and any "." after
// the first dropped; none when a component is unsafe.
std::optional<std::vector<std::string_view>> safe_components(std::string_view path) {
  // "a//b/./c/" gives a, b, c, while "/a", "./a", "a/../b", "a/.git/x" and "" are refused. The
  // views returned point into `path`.
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) {
      if (part == ".") {
        if (first) return std::nullopt;
      } else if (part == ".." || part == ".git") {
        return std::nullopt;
      } else {
        parts.push_back(part);
      }
      first = false;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// from_chars takes no plus sign, so one is dropped here and "+12" reads as 12; "++12", "-" and an
// empty field fail the digit test. A number beyond 64 bits comes back from from_chars as an error
// instead of wrapping.
std::expected<std::uint64_t, std::string> parse_size(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  std::uint64_t value = 0;
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("invalid frozen blob size");
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return fail("invalid frozen blob size");
  return value;
}

constexpr std::string_view kTreePathEscapes = "frozen tree path escapes checkout";
constexpr std::string_view kCwdEscapes = "frozen validation cwd escapes checkout";

// Compares paths as given, so callers resolve `path` first; otherwise a link in the middle of it
// would go unnoticed.
bool inside(std::string_view path, std::string_view root) { return path_below(path, root).has_value(); }

// Makes `relative` (plain components) below `root` a directory, one
// component at a time; a component that is already there is entered only
// when it resolves inside `root`, so no directory is ever made through a
// symbolic link written earlier that points elsewhere. `make_error` wraps
// a failed creation; a link leading out fails with `escapes`.
std::expected<void, std::string> make_directories_inside(std::string_view root,
                                                         std::span<const std::string_view> relative,
                                                         std::string (*make_error)(std::string_view),
                                                         std::string_view escapes) {
  std::string at(root);
  for (auto part : relative) {
    at += '/';
    at += part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) == 0) {
      // With root /c and an earlier entry that made /c/a a link to /etc, the part "a" resolves to
      // /etc and the write ends here. A link that does not resolve is passed over; both callers
      // resolve the finished path afterwards and report the failure there.
      if (S_ISLNK(info.st_mode)) {
        auto resolved = vorlith_platform::canonical_path(at);
        if (resolved && !inside(*resolved, root)) return fail(escapes);
      }
      continue;
    }
    // Only a missing component may be created. ENOTDIR, for example, means that an earlier part of
    // the path is a file.
    if (errno != ENOENT) return std::unexpected(make_error(os_text(errno)));
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(make_error(os_text(errno)));
  }
  return {};
}

std::string create_tree_directory_error(std::string_view error) {
  return fmt::format("create frozen tree directory: {}", error);
}

// The blob streamed by "cat-file blob" straight into `file`; standard
// error is read on this thread beside the child's exit, within its cap.
std::expected<void, std::string> stream_blob(std::string_view repository_dir, std::string_view oid, int file,
                                             const GitSupervision& supervision) {
  // Runs one git process for one blob, with the file itself as git's standard output, so the
  // content does not pass through this process. The caller compares the resulting size with the
  // listing; a zero exit status alone is all that is asked here.
  auto command = hardened_command(repository_dir);
  command.arg("cat-file").arg("blob").arg(oid);
  vorlith_platform::StdioSpec stdio;
  stdio.in = vorlith_platform::Stdio::Null;
  stdio.out = vorlith_platform::Stdio::Descriptor;
  stdio.out_fd = file;
  stdio.err = vorlith_platform::Stdio::Pipe;
  auto spawned = vorlith_platform::spawn_process(git_process(command), stdio);
  if (!spawned) return std::unexpected(fmt::format("read frozen blob: {}", spawned.error().message()));
  auto& child = *spawned;
  UniqueFd err = std::move(child.stderr_fd());
  UniqueFd exited_fd = child.exit_descriptor();
  std::string captured;
  bool over_cap = false;
  std::optional<std::string> read_error;

  auto read_err = [&] {
    std::array<char, kGitStderrCap + 1> buffer;
    // One byte more than the cap is allowed in, which tells output of exactly the cap from output
    // beyond it. The descriptor is closed once the cap is passed, so `want` is at least 1 on each
    // call.
    const std::size_t want = kGitStderrCap + 1 - captured.size();
    auto got = vorlith_platform::read_some(err.get(), std::span<char>(buffer.data(), want));
    if (!got) {
      read_error = fmt::format("failed reading git output: {}", got.error().message());
      err.reset();
    } else if (*got == 0) {
      err.reset();
    } else {
      captured.append(buffer.data(), *got);
      if (captured.size() > kGitStderrCap) {
        over_cap = true;
        err.reset();
      }
    }
  };

  bool exited = false;
  // Each round waits at most 1 ms in poll, so the supervision is asked again soon even when git
  // stays silent. Leaving by `break` leads to the shared reap below, while the supervision's
  // failure reaps on its own.
  for (;;) {
    if (over_cap) {
      (void)child.kill(SIGKILL);
      break;
    }
    if (auto checked = supervision.check(); !checked) {
      (void)child.kill(SIGKILL);
      (void)child.reap_raw();
      return std::unexpected(std::move(checked.error()));
    }
    if (!exited) {
      auto ended = child.check_exited();
      if (!ended) return std::unexpected(fmt::format("wait for frozen blob: {}", ended.error().message()));
      exited = *ended;
    }
    if (exited) {
      // What git wrote before it ended is in the pipe already.
      while (err.valid()) {
        pollfd ready{err.get(), POLLIN, 0};
        // The zero timeout takes what is already in the pipe and does not wait for its end, which
        // another process holding the write end could delay.
        if (vorlith_platform::retry_eintr([&] { return ::poll(&ready, 1, 0); }) <= 0) break;
        read_err();
      }
      break;
    }
    std::array<pollfd, 2> watched{pollfd{err.get(), POLLIN, 0}, pollfd{exited_fd.get(), POLLIN, 0}};
    int ready = vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched.size(), 1); });
    if (ready > 0 && watched[0].revents != 0) read_err();
  }
  // The child is reaped before the failures are sorted. The cap is judged ahead of the status
  // because passing it kills git, and the status would then show only that signal.
  auto raw = child.reap_raw();
  if (!raw) return std::unexpected(fmt::format("wait for frozen blob: {}", raw.error().message()));
  if (read_error) return std::unexpected(std::move(*read_error));
  if (over_cap) return fail(kGitStderrOverCap);
  if (!WIFEXITED(*raw) || WEXITSTATUS(*raw) != 0)
    return std::unexpected(fmt::format("failed to read frozen blob: {}", vorlith_core::utf8::decode_lossy(captured)));
  return {};
}

// Object ids are hexadecimal, so "AB" and "ab" name the same object. tolower needs the cast, as a
// negative char would be undefined input for it.
bool same_object_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The blobs of a whole write, answered by one "cat-file --batch" in the
// entries' order instead of one git per blob. The ids are fed to git as its
// input takes them, never blocking on it, so git waiting on a full output
// pipe can never stall us both. An answer is a header line, "<id> <type>
// <size>" or "<id> missing", then for an object exactly that many bytes and
// a line feed; the bytes pass through a small buffer straight into their
// file. Git runs under the write's supervision with standard error capped
// as a single blob's read is; any failure kills it.
class BlobBatch {
 public:
  // The kind tells what follows the header: `blob` and `other` have a body that must be taken or
  // skipped before the next header, `missing` has none.
  enum class Kind { blob, missing, other };
  struct Header {
    Kind kind = Kind::missing;
    std::uint64_t size = 0;
  };

  BlobBatch(std::string_view repository_dir, std::span<const FrozenTreeEntry> entries,
            const GitSupervision& supervision)
      : repository_dir_(repository_dir), entries_(entries), supervision_(supervision) {}

  // The header answering `oid`, the next entry's id.
  std::expected<Header, std::string> next_header(std::string_view oid) {
    // Git is started by the first request, so an empty inventory runs no process at all.
    if (!child_) {
      if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
    }
    // Counts from begin_, not from the start of the buffer, so it stays right when pump() moves
    // the unread bytes; a header that arrives in pieces is not searched twice.
    std::size_t searched = 0;
    for (;;) {
      const std::string_view held(buffer_.data() + begin_, end_ - begin_);
      if (const auto newline = held.find('\n', searched); newline != std::string_view::npos) {
        const std::string_view line = held.substr(0, newline);
        // `line` stays readable although begin_ is past it: the bytes are not moved or overwritten
        // before the next pump().
        begin_ += newline + 1;
        return parse_header(line, oid);
      }
      searched = held.size();
      // Without this limit a stream with no line feed would go on filling the buffer. It also
      // keeps room free for pump(), which would take a read into no space for the end of the
      // output.
      if (held.size() > kHeaderCap) return stop(unexpected_answer(held.substr(0, kHeaderCap)));
      // Judged after the search, so a header that is already held in full is still used once the
      // output has ended.
      if (eof_) return ended_early();
      if (auto more = pump(); !more) return std::unexpected(std::move(more.error()));
    }
  }

  // The `size` bytes of the answer whose header was just read, each run of
  // them handed to `sink`, then its closing line feed.
  template <class Sink>
  std::expected<void, std::string> take_body(std::uint64_t size, Sink&& sink) {
    std::uint64_t left = size;
    while (left > 0) {
      if (begin_ == end_) {
        if (eof_) return ended_early();
        if (auto more = pump(); !more) return more;
        continue;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, end_ - begin_));
      // A failing sink leaves the stream in the middle of a body, where no further header could be
      // found, so git is stopped as well.
      if (auto taken = sink(std::string_view(buffer_.data() + begin_, n)); !taken)
        return stop(std::move(taken.error()));
      begin_ += n;
      left -= n;
    }
    // The line feed may come in a later read than the last byte of the body.
    while (begin_ == end_) {
      if (eof_) return ended_early();
      if (auto more = pump(); !more) return more;
    }
    // Anything else here means that the announced size and the bytes sent disagree, and the next
    // header would be read from the wrong place.
    if (buffer_[begin_] != '\n') return stop(unexpected_answer(std::string_view(buffer_.data() + begin_, 1)));
    ++begin_;
    return {};
  }

  // Reads and drops the body, so that the next header is found where it starts.
  std::expected<void, std::string> skip_body(std::uint64_t size) {
    return take_body(size, [](std::string_view) -> std::expected<void, std::string> { return {}; });
  }

  // After the last answer: git, told there is nothing more, must end
  // cleanly with nothing more said.
  std::expected<void, std::string> finish() {
    if (!child_) return {};
    pending_.clear();
    next_request_ = entries_.size();
    // The last ids can go out with no later pump() to close the input, and cat-file --batch ends
    // only when its input does. Left open, it would keep both sides waiting.
    in_.reset();
    while (!eof_) {
      if (begin_ != end_) return stop(unexpected_answer(std::string_view(buffer_.data() + begin_, end_ - begin_)));
      if (auto more = pump(); !more) return more;
    }
    if (begin_ != end_) return stop(unexpected_answer(std::string_view(buffer_.data() + begin_, end_ - begin_)));
    auto raw = wait_for_exit();
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (err_over_cap_) return fail(kGitStderrOverCap);
    if (!WIFEXITED(*raw) || WEXITSTATUS(*raw) != 0)
      return std::unexpected(
          fmt::format("failed to read frozen blob: {}", vorlith_core::utf8::decode_lossy(err_text_)));
    return {};
  }

 private:
  static constexpr std::size_t kBufferSize = 65'536;
  // "<id> <type> <size>" or "<id> missing" for a 64-digit id fits well within.
  static constexpr std::size_t kHeaderCap = 256;
  // Ids are queued until this size is reached or passed: with 40-digit ids a line is 41 bytes, so
  // 199 lines make 8,159 and the 200th brings the queue to 8,200.
  static constexpr std::size_t kRequestChunk = 8'192;

  std::expected<void, std::string> start() {
    auto command = hardened_command(repository_dir_);
    command.arg("cat-file").arg("--batch");
    vorlith_platform::StdioSpec stdio;
    stdio.in = vorlith_platform::Stdio::Pipe;
    stdio.out = vorlith_platform::Stdio::Pipe;
    stdio.err = vorlith_platform::Stdio::Pipe;
    auto spawned = vorlith_platform::spawn_process(git_process(command), stdio);
    if (!spawned) return std::unexpected(fmt::format("read frozen blob: {}", spawned.error().message()));
    // Stored before anything else can fail, because stop() kills the child it finds here.
    child_.emplace(std::move(*spawned));
    in_ = std::move(child_->stdin_fd());
    out_ = std::move(child_->stdout_fd());
    err_ = std::move(child_->stderr_fd());
    // A blocking write could wait on git while git waits for its output to be read. With all three
    // ends non-blocking, pump() turns to whichever one is ready.
    for (int fd : {in_.get(), out_.get(), err_.get()})
      if (auto error = vorlith_platform::set_nonblocking(fd))
        return stop(fmt::format("read frozen blob: {}", error.message()));
    buffer_.resize(kBufferSize);
    return {};
  }

  // Waits until more of git's answers arrive (or their end), feeding it
  // ids and reading its standard error meanwhile.
  std::expected<void, std::string> pump() {
    if (end_ == begin_) begin_ = end_ = 0;
    // Room is made by moving the unread bytes to the front. Callers come with at most kHeaderCap
    // of them, far below the buffer's size, so the read below has space.
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      // Asked on each round, and a round waits at most 1 ms, so a cancelled or overdue write does
      // not hang on a silent git.
      if (auto checked = supervision_.check(); !checked) return stop(std::move(checked.error()));
      refill_requests();
      // poll ignores a negative descriptor, so with nothing to send the input is left out.
      std::array<pollfd, 3> watched{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0},
                                    pollfd{pending_.empty() ? -1 : in_.get(), POLLOUT, 0}};
      const int ready = vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched.size(), 1); });
      if (ready < 0) return stop(fmt::format("failed waiting for git: {}", os_text(errno)));
      // Standard error is handled ahead of the answers, so when both are ready, passing the cap
      // ends the write before more content is taken.
      if (watched[1].revents != 0) {
        read_err();
        if (err_over_cap_) return stop(std::string(kGitStderrOverCap));
        if (err_error_) return stop(*err_error_);
      }
      if (watched[2].revents != 0) {
        if (auto sent = send_requests(); !sent) return sent;
      }
      if (watched[0].revents != 0) {
        auto got =
            vorlith_platform::read_some(out_.get(), std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
        if (!got) {
          // The descriptor can be reported ready and still have nothing to read; the loop then
          // simply waits again.
          if (got.error() == std::errc::resource_unavailable_try_again) continue;
          return stop(fmt::format("failed reading git output: {}", got.error().message()));
        }
        if (*got == 0) eof_ = true;
        end_ += *got;
        return {};
      }
    }
  }

  void refill_requests() {
    // A queue that is only partly sent is left as it is, so new ids are added once the old ones
    // are gone and the order is kept.
    if (!pending_.empty() || !in_.valid()) return;
    while (next_request_ < entries_.size() && pending_.size() < kRequestChunk) {
      pending_ += entries_[next_request_++].object_id;
      pending_ += '\n';
    }
    // Every id is asked for: the end of the input lets git end after its
    // last answer.
    if (pending_.empty()) in_.reset();
  }

  std::expected<void, std::string> send_requests() {
    const ssize_t n = vorlith_platform::write_without_sigpipe(in_.get(), pending_);
    if (n >= 0) {
      // A pipe may take part of the queue, even half an id. The rest stays at the front and goes
      // out with the next write, so git sees unbroken lines.
      pending_.erase(0, static_cast<std::size_t>(n));
      return {};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (errno == EPIPE) {
      // Git stopped reading: its answers end short, and that end says why.
      pending_.clear();
      next_request_ = entries_.size();
      in_.reset();
      return {};
    }
    return stop(fmt::format("failed writing git input: {}", os_text(errno)));
  }

  void read_err() {
    std::array<char, kGitStderrCap + 1> chunk;
    const std::size_t want = kGitStderrCap + 1 - err_text_.size();
    auto got = vorlith_platform::read_some(err_.get(), std::span<char>(chunk.data(), want));
    if (!got) {
      // No data yet is not an error: the descriptor stays open and a later poll brings the next
      // try.
      if (got.error() == std::errc::resource_unavailable_try_again) return;
      err_error_ = fmt::format("failed reading git output: {}", got.error().message());
      err_.reset();
    } else if (*got == 0) {
      err_.reset();
    } else {
      err_text_.append(chunk.data(), *got);
      if (err_text_.size() > kGitStderrCap) {
        err_over_cap_ = true;
        err_.reset();
      }
    }
  }

  // Whatever git had written to its standard error before it ended.
  void drain_err() {
    while (err_.valid() && !err_over_cap_ && !err_error_) {
      pollfd ready{err_.get(), POLLIN, 0};
      if (vorlith_platform::retry_eintr([&] { return ::poll(&ready, 1, 0); }) <= 0) break;
      const std::size_t before = err_text_.size();
      read_err();
      // A read that added nothing and left the descriptor open would be repeated at once, without
      // end.
      if (err_.valid() && err_text_.size() == before) break;
    }
  }

  // Waits for git, which has closed its output, to end, within the
  // supervision.
  std::expected<int, std::string> wait_for_exit() {
    vorlith_platform::UniqueFd exited_fd = child_->exit_descriptor();
    for (;;) {
      if (auto checked = supervision_.check(); !checked) return stop(std::move(checked.error()));
      auto ended = child_->check_exited();
      if (!ended) return stop(fmt::format("wait for frozen blob: {}", ended.error().message()));
      if (*ended) break;
      std::array<pollfd, 2> watched{pollfd{err_.get(), POLLIN, 0}, pollfd{exited_fd.get(), POLLIN, 0}};
      const int ready = vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched.size(), 1); });
      if (ready > 0 && watched[0].revents != 0) read_err();
    }
    // Done after the exit is seen, so a message written just before it reaches the error text that
    // finish() builds.
    drain_err();
    auto raw = child_->reap_raw();
    if (!raw) return std::unexpected(fmt::format("wait for frozen blob: {}", raw.error().message()));
    return *raw;
  }

  // The answers ended inside one: git's own words when it left any.
  std::unexpected<std::string> ended_early() {
    in_.reset();
    (void)child_->kill(SIGKILL);
    (void)child_->reap_raw();
    drain_err();
    if (err_over_cap_) return fail(kGitStderrOverCap);
    if (!err_text_.empty())
      return std::unexpected(
          fmt::format("failed to read frozen blob: {}", vorlith_core::utf8::decode_lossy(err_text_)));
    return fail("failed to read frozen blob: git cat-file ended before its answer was complete");
  }

  static std::string unexpected_answer(std::string_view said) {
    return fmt::format("failed to read frozen blob: unexpected answer from git cat-file: {}",
                       vorlith_core::utf8::decode_lossy(said));
  }

  // "<id> blob 12" gives a blob of 12 bytes, "<id> tree 30" gives `other` with 30, and "<id>
  // missing" a size of 0. A different id means that answers and entries are out of step, which
  // would put one file's content into another, so it ends the batch.
  std::expected<Header, std::string> parse_header(std::string_view line, std::string_view oid) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !same_object_id(line.substr(0, space), oid))
      return stop(unexpected_answer(line));
    const std::string_view rest = line.substr(space + 1);
    if (rest == "missing") return Header{Kind::missing, 0};
    const auto gap = rest.find(' ');
    if (gap == std::string_view::npos || gap == 0) return stop(unexpected_answer(line));
    const std::string_view type = rest.substr(0, gap), size = rest.substr(gap + 1);
    std::uint64_t bytes = 0;
    auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    // The whole field has to be digits that fit 64 bits, since take_body() counts on this number
    // to find the end of the answer.
    if (size.empty() || error != std::errc() || end != size.data() + size.size()) return stop(unexpected_answer(line));
    // The size is kept for other types too, because their body still has to be skipped.
    return Header{type == "blob" ? Kind::blob : Kind::other, bytes};
  }

  // The common way out on failure. It works before git has started, when child_ is empty, and its
  // result converts to each expected type used in this class. The message comes by value, as it is
  // often built from bytes in the buffer.
  std::unexpected<std::string> stop(std::string message) {
    in_.reset();
    if (child_) {
      (void)child_->kill(SIGKILL);
      (void)child_->reap_raw();
    }
    return std::unexpected(std::move(message));
  }

  std::string repository_dir_;
  // The entries and the supervision are borrowed: both must outlive the batch, and the entries may
  // not change while their ids are being sent.
  std::span<const FrozenTreeEntry> entries_;
  const GitSupervision& supervision_;
  std::optional<vorlith_platform::ChildProcess> child_;
  UniqueFd in_, out_, err_;
  // Ids not yet taken by git, and the next entry whose id is still to go.
  std::string pending_;
  std::size_t next_request_ = 0;
  std::string buffer_;
  // The unread bytes are those from begin_ up to end_; equal values mean that there are none.
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  std::string err_text_;
  bool err_over_cap_ = false;
  std::optional<std::string> err_error_;
};

std::expected<void, std::string> create_symlink(const std::string& link_target, const std::string& target) {
  // A target the system would see cut short at a NUL is not the listed one.
  if (link_target.find('\0') != std::string::npos) return fail("failed to read frozen symlink");
  if (::symlink(link_target.c_str(), target.c_str()) != 0)
    return std::unexpected(fmt::format("create frozen symlink: {}", os_text(errno)));
  return {};
}

// With `batch`, the target comes from its next answer.
std::expected<void, std::string> write_symlink(std::string_view repository_dir, const FrozenTreeEntry& entry,
                                               const std::string& target, const GitSupervision& supervision,
                                               BlobBatch* batch) {
  // The listing's size is needed to judge the content. The parser leaves it out for gitlinks
  // alone, and those are refused before they get here.
  if (!entry.size) return fail("missing symlink size");
  if (*entry.size > kFrozenMaxSymlink) return fail("frozen symlink exceeded 64 KiB");
  if (batch) {
    auto header = batch->next_header(entry.object_id);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->kind == BlobBatch::Kind::blob) {
      // A single read keeps no more than the largest target.
      if (header->size > kFrozenMaxSymlink) return fail(kGitStdoutOverCap);
      // Both failures leave the body unread. That is acceptable only because an error from here
      // ends the whole write, and the batch with it.
      if (header->size != *entry.size) return fail("failed to read frozen symlink");
      std::string link_target;
      auto taken = batch->take_body(header->size, [&](std::string_view bytes) -> std::expected<void, std::string> {
        link_target.append(bytes);
        return {};
      });
      if (!taken) return taken;
      return create_symlink(link_target, target);
    }
    // Anything but a blob of that id is read on its own, exactly as a
    // single read would take it, so its outcome and its words stay those.
    if (header->kind == BlobBatch::Kind::other)
      if (auto skipped = batch->skip_body(header->size); !skipped) return skipped;
  }
  auto command = hardened_command(repository_dir);
  command.arg("cat-file").arg("blob").arg(entry.object_id);
  auto run = run_supervised(command, kFrozenMaxSymlink, std::nullopt, &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  // The target has to be exactly as long as listed: with 12 in the listing, 11 bytes fail even
  // when git reports success.
  if (run->status != 0 || run->out.size() != *entry.size) return fail("failed to read frozen symlink");
  return create_symlink(run->out, target);
}

// With `batch`, the content comes from its next answer.
std::expected<void, std::string> write_file(std::string_view repository_dir, const FrozenTreeEntry& entry,
                                            const std::string& target, const GitSupervision& supervision,
                                            BlobBatch* batch) {
  if (!entry.size) return fail("missing frozen blob size");
  const mode_t mode = entry.mode == kModeExecutable ? 0755 : 0644;
  // O_EXCL refuses a target that exists and O_NOFOLLOW one that is a link, so no entry overwrites
  // or writes through an earlier one. "a/b" and "a//b" count as different paths in the listing but
  // lead to the same target, and the second fails here.
  UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return std::unexpected(fmt::format("create frozen file: {}", os_text(errno)));
  if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
  bool written = false;
  if (batch) {
    auto header = batch->next_header(entry.object_id);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->kind == BlobBatch::Kind::blob) {
      // Written whatever its size, as a single read writes it; the size
      // is judged below.
      const int fd = file.get();
      auto taken = batch->take_body(header->size, [fd](std::string_view bytes) -> std::expected<void, std::string> {
        if (auto error = vorlith_platform::write_all(fd, bytes))
          return std::unexpected(fmt::format("write frozen file: {}", error.message()));
        return {};
      });
      if (!taken) return taken;
      written = true;
    } else if (header->kind == BlobBatch::Kind::other) {
      // Read on its own below, exactly as a single read takes it.
      if (auto skipped = batch->skip_body(header->size); !skipped) return skipped;
    }
  }
  if (!written) {
    // The file is still empty at this point: a missing object has no body, and the body of another
    // type was skipped without being written.
    if (auto streamed = stream_blob(repository_dir, entry.object_id, file.get(), supervision); !streamed)
      return streamed;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(fmt::format("inspect frozen file: {}", os_text(errno)));
  // The file itself is measured, whichever way it was filled. If the listing says 12 bytes and 10
  // arrived, the write fails here.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != *entry.size)
    return fail("frozen blob size mismatch");
  // The mode given to open is cut by the umask: under 077 an executable's 0755 would become 0700.
  // Setting it on the descriptor restores the intended bits.
  if (::fchmod(file.get(), mode) != 0)
    return std::unexpected(fmt::format("set frozen file permissions: {}", os_text(errno)));
  return {};
}

// `root` must be canonical, since resolved parents are compared with it as text. For "src/a.c"
// below /c it makes /c/src, checks where that leads, and only then creates /c/src/a.c.
std::expected<void, std::string> write_entry(std::string_view repository_dir, std::string_view root,
                                             const FrozenTreeEntry& entry, const GitSupervision& supervision,
                                             BlobBatch* batch) {
  auto parts = safe_components(entry.path);
  if (!parts) return fail("unsafe frozen tree path");
  std::string target(root);
  for (auto part : *parts) {
    target += '/';
    target += part;
  }
  // safe_components() does not return an empty list, so the subtraction cannot wrap. A single
  // component leaves no parents to make, and the parent is the root.
  std::span<const std::string_view> parent_parts(parts->data(), parts->size() - 1);
  if (auto made = make_directories_inside(root, parent_parts, create_tree_directory_error, kTreePathEscapes); !made)
    return made;
  const std::string parent = target.substr(0, target.rfind('/'));
  auto canonical_parent = vorlith_platform::canonical_path(parent);
  if (!canonical_parent)
    return std::unexpected(fmt::format("invalid frozen tree directory: {}", canonical_parent.error().message()));
  // Links inside the root are allowed on the way, so what counts is where the whole parent ends
  // up. It is judged before the entry is created, while nothing has been written there.
  if (!inside(*canonical_parent, root)) return fail(kTreePathEscapes);
  if (entry.mode == kModeSymlink) return write_symlink(repository_dir, entry, target, supervision, batch);
  return write_file(repository_dir, entry, target, supervision, batch);
}

// Depth first with an explicit stack, never following a link, within the
// deadline and the number of steps.
// `taken` counts the steps across several trees removed under one budget.
std::expected<void, std::string> remove_tree_bounded(const std::string& top,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::size_t max_steps, std::size_t& taken) {
  // The flag tells whether a directory has been listed already. For a directory d holding a file
  // f, d is listed, f is unlinked and d is removed: three steps, as a directory costs two and
  // everything else one.
  std::vector<std::pair<std::string, bool>> stack{{top, false}};
  while (!stack.empty()) {
    // Both limits are tested before a step is taken, so running out leaves the rest of the tree in
    // place and returns an error.
    if (std::chrono::steady_clock::now() >= deadline) return fail("validation checkout cleanup timed out");
    if (taken >= max_steps) return fail("validation checkout cleanup exceeded entry cap");
    ++taken;
    // The pair is moved out as an object of its own, because the pushes below may reallocate the
    // stack while `path` is still in use.
    auto [path, visited] = std::move(stack.back());
    stack.pop_back();
    struct stat info {};
    // lstat looks at the link itself, so a link to a directory is unlinked and its target is left
    // untouched.
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(os_text(errno));
    if (!S_ISDIR(info.st_mode)) {
      if (::unlink(path.c_str()) != 0) return std::unexpected(os_text(errno));
    } else if (visited) {
      if (::rmdir(path.c_str()) != 0) return std::unexpected(os_text(errno));
    } else {
      // Pushed ahead of its contents and therefore popped after them, when the directory should be
      // empty.
      stack.emplace_back(path, true);
      DIR* dir = ::opendir(path.c_str());
      if (!dir) return std::unexpected(os_text(errno));
      // readdir returns null both at the end and on an error; errno tells them apart only when it
      // was zero before.
      errno = 0;
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        stack.emplace_back(fmt::format("{}/{}", path, name), false);
      }
      // Saved at once, since closedir may change errno.
      const int listing_error = errno;
      ::closedir(dir);
      if (listing_error != 0) return std::unexpected(os_text(listing_error));
    }
  }
  return {};
}

// The quarantines of `name` in `parent` whose process is gone: left by a
// cleanup that died after its rename. Those of live processes (this one
// included) may still be in someone's hands and are left alone.
std::vector<std::string> stale_quarantines(const std::string& parent, std::string_view name) {
  std::vector<std::string> stale;
  const std::string prefix = fmt::format(".{}.quarantine-", name);
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return stale;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (!entry_name.starts_with(prefix)) continue;
    auto rest = entry_name.substr(prefix.size());
    // For ".NAME.quarantine-4242-17" the rest is "4242-17" and the process id is 4242. Names
    // without that dash or with something other than a number before it are passed over.
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) continue;
    long long pid = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // Zero and negative numbers must not reach kill, where they stand for groups of processes.
    if (error != std::errc() || end != rest.data() + dash || pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves that it
    // is gone; EPERM means that it exists under another user. A reused id merely leaves the
    // directory where it is.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.push_back(fmt::format("{}/{}", parent, entry_name));
  }
  ::closedir(dir);
  return stale;
}

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 65'536;

// A fresh directory "vorlith-frozen-XXXXXX" in `parent`, private.
std::expected<std::string, std::string> make_checkout_directory(const std::string& parent) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::array<std::uint8_t, 6> bytes{};
    if (auto drawn = vorlith_platform::fill_random(bytes); !drawn)
      return std::unexpected(create_checkout_error(drawn.error().message()));
    std::string path = fmt::format("{}/{}", parent, kValidationCheckoutPrefix);
    // A byte of 65 picks index 3 of the 62 characters, which is "D". The remainder favours the
    // first few letters slightly, but uniqueness rests on mkdir, not on the draw.
    for (auto byte : bytes) path += kNameAlphabet[byte % kNameAlphabet.size()];
    // mkdir creates the directory or fails in one step, so a name taken by another process shows
    // as EEXIST and leads to a new draw, with no gap between test and creation.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return std::unexpected(create_checkout_error(os_text(errno)));
  }
  return std::unexpected(create_checkout_error("too many temporary files exist"));
}

// The checkouts root with its missing ancestors, each made private: the
// checkouts hold snapshots of the user's work.
std::expected<void, std::string> make_private_directories(const std::string& path) {
  std::string at;
  std::size_t from = 0;
  while (from <= path.size()) {
    auto slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    at = path.substr(0, slash);
    // After the last component this is one past the path's end, which ends the loop.
    from = slash + 1;
    if (at.empty()) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("create validation checkout root: {}", os_text(errno)));
  }
  struct stat info {};
  // EEXIST is also what mkdir reports for a file, so the finished path is checked to be a
  // directory. stat follows links, so a link to a directory is accepted.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("create validation checkout root: {}", os_text(errno ? errno : ENOTDIR)));
  return {};
}

}  // namespace

// Reads records of the form "100644 blob <id> 12", a tab, the path and a NUL. One bad record
// rejects the whole listing, so a caller gets a complete inventory or none.
std::expected<std::vector<FrozenTreeEntry>, std::string> parse_frozen_tree(std::string_view listing) {
  if (listing.size() > kFrozenListingCap) return fail("frozen tree inventory exceeded 64 MiB");
  std::vector<FrozenTreeEntry> entries;
  // Holds views into the listing's own bytes, not into the entries, whose strings move as the
  // vector grows.
  std::unordered_set<std::string_view> seen;
  std::uint64_t blob_total = 0;
  std::size_t path_total = 0;
  while (!listing.empty()) {
    auto nul = listing.find('\0');
    auto record = listing.substr(0, nul);
    listing.remove_prefix(nul == std::string_view::npos ? listing.size() : nul + 1);
    if (record.empty()) continue;
    if (entries.size() >= g_frozen_max_entries.get()) return fail("frozen tree inventory exceeded 200,000 files");
    // The first tab ends the header. Any later one belongs to the path, which -z leaves unquoted.
    auto tab = record.find('\t');
    if (tab == std::string_view::npos) return fail("invalid frozen tree entry");
    auto header = record.substr(0, tab);
    auto path = record.substr(tab + 1);
    if (!vorlith_core::utf8::is_valid(header)) return fail("invalid frozen tree entry header");
    auto fields = header_fields(header);
    if (fields.size() != 4) return fail("invalid frozen tree entry header");
    const auto mode = fields[0], type = fields[1], oid = fields[2], size = fields[3];
    if (!is_object_id(oid)) return fail("invalid frozen snapshot object id");
    // Mode and type must agree: a gitlink's mode with type blob is refused, as is any mode not
    // named here.
    const bool blob = (mode == kModeRegular || mode == kModeExecutable || mode == kModeSymlink) && type == "blob";
    const bool gitlink = mode == kModeGitlink && type == "commit";
    if (!blob && !gitlink) return fail("frozen tree contains an unsupported entry");
    FrozenTreeEntry entry;
    if (gitlink) {
      // A gitlink has no size, so entry.size stays empty. The entry is accepted here and refused
      // by the functions that write.
      if (size != "-") return fail("invalid frozen gitlink size");
    } else {
      auto bytes = parse_size(size);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Tested before adding, because a wrapped sum would slip under the limit: 10 plus 2^64 - 5
      // would come out as 5.
      if (*bytes > std::numeric_limits<std::uint64_t>::max() - blob_total) return fail("frozen tree size overflow");
      blob_total += *bytes;
      if (blob_total > kFrozenMaxBlobBytes) return fail("frozen tree exceeded 4 GiB materialization limit");
      entry.size = *bytes;
    }
    if (!vorlith_core::utf8::is_valid(path)) return fail("frozen tree path is not UTF-8");
    // Used here as a test alone; the path is stored as listed and split again when it is written.
    if (!safe_components(path)) return fail("unsafe frozen tree path");
    path_total += path.size();
    // insert both records the path and reports a repeat, so a duplicate is caught in the same
    // step.
    if (path_total > kFrozenMaxPathBytes || !seen.insert(path).second)
      return fail("invalid or oversized frozen tree path inventory");
    entry.mode = std::string(mode);
    entry.object_id = std::string(oid);
    entry.path = std::string(path);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Runs a git process for each blob, without a batch. Entries written before a failure stay on
// disk, so the caller has to remove the directory.
std::expected<void, std::string> write_frozen_checkout(std::string_view repository_dir,
                                                       std::string_view destination_root,
                                                       std::span<const FrozenTreeEntry> inventory,
                                                       const GitSupervision& supervision) {
  for (const auto& entry : inventory) {
    if (auto checked = supervision.check(); !checked) return checked;
    if (entry.mode == kModeGitlink)
      return fail("project validation is unsupported for frozen snapshots containing submodules");
    if (auto written = write_entry(repository_dir, destination_root, entry, supervision, nullptr); !written)
      return written;
  }
  return {};
}

std::expected<void, std::string> write_frozen_checkout_batched(std::string_view repository_dir,
                                                               std::string_view destination_root,
                                                               std::span<const FrozenTreeEntry> inventory,
                                                               const GitSupervision& supervision) {
  // The batch and the loop go over the same span in the same order. Each entry that is written
  // must use up exactly one answer, or the next one would meet the wrong id.
  BlobBatch batch(repository_dir, inventory, supervision);
  for (const auto& entry : inventory) {
    if (auto checked = supervision.check(); !checked) return checked;
    if (entry.mode == kModeGitlink)
      return fail("project validation is unsupported for frozen snapshots containing submodules");
    if (auto written = write_entry(repository_dir, destination_root, entry, supervision, &batch); !written)
      return written;
  }
  // Needed for the result: until git has ended with status 0, the files written are not reported
  // as a success.
  return batch.finish();
}

std::expected<void, std::string> materialize_frozen_tree(std::string_view repository_dir,
                                                         std::string_view destination_root, std::string_view tree_oid,
                                                         const GitSupervision& supervision) {
  // -r lists files inside subdirectories, -z ends records with NUL and leaves paths unquoted, -l
  // adds the sizes, and --full-tree keeps the paths relative to the tree's root whatever directory
  // git runs in.
  const std::string_view args[] = {"ls-tree", "-r", "-z", "-l", "--full-tree", tree_oid};
  constexpr int kZero[] = {0};
  auto listing = run_checked(repository_dir, std::nullopt, args, kZero, kFrozenListingCap, &supervision);
  if (!listing) return std::unexpected(std::move(listing.error()));
  auto inventory = parse_frozen_tree(listing->out);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  // The entries hold copies, so the listing's text, up to 64 MiB, is released before the long part
  // begins.
  listing->out = std::string();
  return write_frozen_checkout_batched(repository_dir, destination_root, *inventory, supervision);
}

std::string checkout_root_error(std::string_view error) {
  return fmt::format("invalid validation checkout root: {}", error);
}
std::string create_checkout_error(std::string_view error) {
  return fmt::format("create validation checkout: {}", error);
}
std::string invalid_checkout_error(std::string_view error) {
  return fmt::format("invalid validation checkout: {}", error);
}
// Passed to make_directories_inside() as its error wrapper, so its signature has to match that
// parameter.
std::string create_frozen_cwd_error(std::string_view error) {
  return fmt::format("create frozen validation cwd: {}", error);
}
std::string invalid_frozen_cwd_error(std::string_view error) {
  return fmt::format("invalid frozen validation cwd: {}", error);
}

// Works in an order that leaves little to undo: identity and overlap are checked first, then the
// directory is made, then filled. The result's cwd mirrors the place of worktree_cwd: for worktree
// /w and cwd /w/pkg/a it is pkg/a below the checkout.
std::expected<ValidationCheckout, std::string> ValidationCheckout::create(
    std::string_view checkouts_root, std::string_view worktree_cwd, std::string_view git_common_dir,
    std::string_view run_id, std::string_view fork_id, std::uint64_t attempt, std::string_view snapshot_oid,
    const GitSupervision& supervision) {
  auto worktree = verify_fork_worktree(worktree_cwd, git_common_dir, run_id, fork_id, attempt, supervision);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  // An empty result is no failure of git: the directory belongs to another repository, branch or
  // attempt, and here that is an error.
  if (!*worktree) return fail("canonical repository or branch identity mismatch");
  auto relative = path_below((*worktree)->cwd, (*worktree)->root);
  if (!relative) return fail("validation cwd is outside repository");

  const std::string root_path(checkouts_root);
  // Comes before canonical_path so that there is a directory to resolve.
  if (auto made = make_private_directories(root_path); !made) return std::unexpected(std::move(made.error()));
  auto root = vorlith_platform::canonical_path(root_path);
  if (!root) return std::unexpected(checkout_root_error(root.error().message()));
  auto common = vorlith_platform::canonical_path(git_common_dir);
  if (!common) return std::unexpected(invalid_common_dir_error(common.error().message()));
  // Both sides are resolved paths, so a link cannot hide that the checkout would land among the
  // repository's own files.
  if (paths_overlap(*root, (*worktree)->root) || paths_overlap(*root, *common))
    return fail("validation checkout root overlaps the supervised repository");

  auto made = make_checkout_directory(*root);
  if (!made) return std::unexpected(std::move(made.error()));
  auto directory = vorlith_platform::canonical_path(*made);
  // No object owns the new directory yet, so it is removed by hand; it is still empty, which rmdir
  // requires.
  if (!directory) {
    ::rmdir(made->c_str());
    return std::unexpected(invalid_checkout_error(directory.error().message()));
  }
  // From here on the early returns remove nothing themselves and leave that to the object's
  // destructor.
  ValidationCheckout checkout(std::move(*directory), (*worktree)->root, std::string(snapshot_oid));

  if (auto written = materialize_frozen_tree(checkout.worktree_, checkout.root_, snapshot_oid, supervision); !written)
    return std::unexpected(std::move(written.error()));
  // An empty relative path means that the cwd is the worktree's root, and the steps for a
  // subdirectory are not needed.
  if (!relative->empty()) {
    std::vector<std::string_view> parts;
    std::string_view rest(*relative);
    while (!rest.empty()) {
      auto slash = rest.find('/');
      if (auto part = rest.substr(0, slash); !part.empty()) parts.push_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // Git does not record empty directories, so the cwd may be absent from the snapshot and is
    // then created. This runs after the tree is written because a component may be a link from the
    // snapshot, which has to be checked like those of the entries.
    if (auto dirs = make_directories_inside(checkout.root_, parts, create_frozen_cwd_error, kCwdEscapes); !dirs)
      return std::unexpected(std::move(dirs.error()));
    auto frozen_cwd = vorlith_platform::canonical_path(fmt::format("{}/{}", checkout.root_, *relative));
    if (!frozen_cwd) return std::unexpected(invalid_frozen_cwd_error(frozen_cwd.error().message()));
    if (!inside(*frozen_cwd, checkout.root_)) return fail(kCwdEscapes);
    checkout.cwd_ = std::move(*frozen_cwd);
  }
  return checkout;
}

// Taking the flag leaves `other` unarmed, so its destructor does nothing. Otherwise the directory
// would be deleted when the source of a move goes out of scope.
ValidationCheckout::ValidationCheckout(ValidationCheckout&& other) noexcept
    : root_(std::move(other.root_)),
      cwd_(std::move(other.cwd_)),
      worktree_(std::move(other.worktree_)),
      snapshot_oid_(std::move(other.snapshot_oid_)),
      armed_(std::exchange(other.armed_, false)) {}

// The directory held so far is cleaned up first, as nothing would refer to it afterwards; an error
// from that is dropped. Without the self test, an assignment to itself would delete its own tree.
ValidationCheckout& ValidationCheckout::operator=(ValidationCheckout&& other) noexcept {
  if (this != &other) {
    (void)cleanup();
    root_ = std::move(other.root_);
    cwd_ = std::move(other.cwd_);
    worktree_ = std::move(other.worktree_);
    snapshot_oid_ = std::move(other.snapshot_oid_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

// Drops the error, as a destructor cannot return one. Whoever needs it calls cleanup() or remove()
// first, after which this call does nothing once the rename has succeeded.
ValidationCheckout::~ValidationCheckout() { (void)cleanup(); }

// Renames the directory first, so its old name is gone in one step however long the removal takes.
// Calling it again after the rename does nothing and reports success.
std::expected<void, std::string> ValidationCheckout::cleanup(std::chrono::steady_clock::duration budget) {
  if (!armed_) return {};
  const auto slash = root_.rfind('/');
  if (slash == std::string::npos || root_ == "/") return fail("validation checkout has no parent");
  // A checkout directly below "/" has its only slash at 0, where the substring would be empty.
  const std::string parent = slash == 0 ? std::string("/") : root_.substr(0, slash);
  const std::string_view name = std::string_view(root_).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail("validation checkout has no name");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, because a minus sign would add a dash to the name.
  const long long nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // stale_quarantines() reads this name back, so the prefix, the process id and the dash after it
  // must stay the same in both places. Staying in the same parent keeps the rename within one
  // directory.
  const std::string quarantine = fmt::format("{}/.{}.quarantine-{}-{}", parent == "/" ? "" : parent,
                                             vorlith_core::utf8::decode_lossy(name), ::getpid(), nanos);
  if (::rename(root_.c_str(), quarantine.c_str()) != 0)
    return std::unexpected(fmt::format("validation checkout quarantine failed: {}", os_text(errno)));
  // Cleared only once the rename has worked. Before that a failure leaves the object armed, and
  // the destructor tries again; after it, a removal cut short is not resumed by this object.
  armed_ = false;
  // The time budget starts after the rename and covers the leftovers as well.
  const auto deadline = std::chrono::steady_clock::now() + budget;
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point("git.validation_checkout.after_quarantine");
#endif
  // Passed by reference through all the removals, so many leftovers cannot multiply the number of
  // steps.
  std::size_t taken = 0;
  const std::size_t steps = g_checkout_cleanup_steps.get();
  if (auto removed = remove_tree_bounded(quarantine, deadline, steps, taken); !removed) return removed;
  // A cleanup of this name that died between its rename and the end of its
  // removal left its quarantine behind; the same budget takes it too.
  for (const auto& stale : stale_quarantines(parent, name))
    if (auto removed = remove_tree_bounded(stale, deadline, steps, taken); !removed) return removed;
  return {};
}

// Takes the checkout by value, so the caller has to give it up. The parameter's destructor follows
// and makes one more attempt if the rename failed.
std::expected<void, std::string> ValidationCheckout::remove(ValidationCheckout checkout) { return checkout.cleanup(); }

#ifdef VORLITH_TEST_SEAMS
// Wraps the given paths with none of the checks in create(). `root` becomes the directory that
// cleanup renames and deletes.
ValidationCheckout ValidationCheckout::assume_for_tests(std::string root, std::string worktree,
                                                        std::string snapshot_oid) {
  return ValidationCheckout(std::move(root), std::move(worktree), std::move(snapshot_oid));
}

void test_seams::set_frozen_max_entries(std::size_t entries) { g_frozen_max_entries.set(entries); }
void test_seams::set_cleanup_steps(std::size_t steps) { g_checkout_cleanup_steps.set(steps); }
#endif

}  // namespace vorlith_git
