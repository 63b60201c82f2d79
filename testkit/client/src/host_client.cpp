/*
 * Runs a host as a child process and exchanges frames with it over pipes, each frame a four-byte
 * length followed by its payload. Requests go straight to the host's input; its output collects in
 * one buffer that fill() extends and next_payload() cuts up, and the response readers set aside
 * the frames they pass over. Captured standard error is drained by a second thread into a sink
 * with its own mutex. The client's other state has no lock, so calls on one client must not
 * overlap. The exit status is kept once known, and later calls answer from it.
 */
#include "vorlith_host_client/host_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

#include "platform/io.hpp"

extern char** environ;

namespace vorlith_host_client {

using Clock = std::chrono::steady_clock;
using vorlith_platform::UniqueFd;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How often its output is taken in while it is waited for.
constexpr auto kStopSlice = 50ms;

// Rounds up, so 0.2 ms left becomes 1 rather than a zero that ends the wait early. The cap keeps
// the cast from turning negative, which poll takes as no time-out at all.
int poll_ms(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// What the child inherits, minus the removed names, with the added ones.
std::optional<std::vector<std::string>> child_environment(const ClientOptions& options) {
  // With nothing to change there is no list, and the child gets the inherited environment as it
  // is.
  if (options.env.empty() && options.unset_env.empty()) return std::nullopt;
  auto replaced = [&](std::string_view entry) {
    // Compares the whole name up to the equals sign, so removing AB leaves ABC=1 alone.
    std::string_view name = entry.substr(0, entry.find('='));
    return options.env.contains(std::string(name)) ||
           std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) out.emplace_back(*e);
  // Inherited entries of these names were dropped above, so no name occurs twice. A name that is
  // both added and removed ends up added.
  for (const auto& [name, value] : options.env) out.push_back(name + "=" + value);
  return out;
}

// A host that dies while we write to it must turn into a failed write
// (EPIPE), never into the end of the driving process.
void ignore_sigpipe() {
  // The disposition belongs to the whole process. Setting it just once leaves alone a handler the
  // program installs after the first start.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Standard error as it arrives, shared with the thread that drains it so
// that either may outlive the other.
struct HostClient::StderrSink {
  // Guards text and ended, and changed is notified after either is altered. The descriptors are
  // set before the thread starts and are used without it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string text;
  bool ended = false;
  UniqueFd fd;
  UniqueFd stop_read, stop_write;  // a byte on this pipe ends the draining early

  void drain() {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      // The poll has no time-out, so while some process keeps standard error open and silent, only
      // the stop pipe can end it.
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (vorlith_platform::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
      // Checked before the read, so a stop request wins over output that is still queued.
      if (fds[1].revents != 0) break;
      // Read without the mutex, so callers looking at the text are held up only for the append.
      auto n = vorlith_platform::read_some(fd.get(), chunk);
      if (!n || *n == 0) break;
      std::lock_guard lock(mutex);
      text.append(chunk.data(), *n);
      changed.notify_all();
    }
    // Each way out of the loop comes here, without the lock held, so waiters learn that no more
    // text will come.
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

// ------------------------------------------------------------ frame helpers

std::string random_uuid() {
  // The generator is shared by all callers in the process, and drawing from it changes its state,
  // hence the lock.
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  // Both numbers supply the random digits, while the literal 4 marks the version and 0x8000 with
  // 14 random bits gives a fourth group from 8000 to bfff. The result is 36 characters, which fits
  // the buffer with its terminator.
  std::uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::string request_json(std::string_view id, std::string_view method, const nlohmann::json& params,
                         std::uint64_t deadline_ms, int version) {
  nlohmann::json j = nlohmann::json::object();
  j["v"] = version;
  j["id"] = id;
  j["method"] = method;
  j["deadlineMs"] = deadline_ms;
  j["params"] = params;
  return j.dump();
}

// Most significant byte first, as next_payload() reads it: 258 becomes the bytes 0, 0, 1, 2.
std::string length_prefix(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

// The prefix counts the payload alone, not its own four bytes: "xyz" gets the length 3 and takes 7
// bytes. The size has to fit in 32 bits.
std::string frame(std::string_view payload) {
  std::string f = length_prefix(static_cast<std::uint32_t>(payload.size()));
  f.append(payload);
  return f;
}

// ------------------------------------------------------------------ starting

std::expected<HostClient, std::error_code> HostClient::start(ClientOptions options) {
  ignore_sigpipe();
  vorlith_platform::ProcessSpec launch;
  launch.program = options.binary;
  launch.argv.push_back(options.binary);
  launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
  launch.env = child_environment(options);
  launch.cwd = options.cwd;
  launch.new_process_group = options.own_process_group;
  using vorlith_platform::Stdio;
  vorlith_platform::StdioSpec stdio{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe};
  // The child has its copy once it is spawned; ours closes on return.
  UniqueFd log;
  if (options.stderr_mode == StderrMode::Discard) stdio.err = Stdio::Null;
  if (options.stderr_mode == StderrMode::File) {
    // The mode applies only when the file is created; an existing file is emptied but keeps its
    // permissions.
    log = UniqueFd(::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log) return std::unexpected(std::error_code(errno, std::system_category()));
    stdio.err = Stdio::Descriptor;
    stdio.err_fd = log.get();
  }
  auto child = vorlith_platform::spawn_process(launch, stdio);
  if (!child) return std::unexpected(child.error());

  // The client takes the child over before anything else can fail, so an early return below goes
  // through the destructor, which stops the host.
  HostClient client;
  client.child_ = std::move(*child);
  client.stop_grace_ = options.stop_grace;
  // Reads try first and poll only when nothing is there.
  int out = client.child_.stdout_fd().get();
  // Adds the flag to those already set. Without it the read in fill() would block and no deadline
  // on output would hold.
  if (::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));

  if (options.stderr_mode == StderrMode::Capture) {
    if (auto ec = client.start_draining_stderr()) return std::unexpected(ec);
  }
  return client;
}

HostClient::HostClient(HostClient&& other) noexcept = default;

HostClient& HostClient::operator=(HostClient&& other) noexcept {
  if (this != &other) {
    // The host held so far is stopped before its members are overwritten, so this assignment can
    // block as long as stop() does.
    if (child_.pid() > 0) stop();
    child_ = std::move(other.child_);
    stop_grace_ = other.stop_grace_;
    status_ = std::exchange(other.status_, std::nullopt);
    output_eof_ = other.output_eof_;
    out_ = std::move(other.out_);
    // The offset must go back to zero along with the buffer; left over an emptied one, size minus
    // offset would wrap to a huge count.
    out_start_ = std::exchange(other.out_start_, 0);
    pending_responses_ = std::move(other.pending_responses_);
    events_ = std::move(other.events_);
    stderr_ = std::move(other.stderr_);
    stderr_thread_ = std::move(other.stderr_thread_);
  }
  return *this;
}

// Can block for the stop grace, and then while standard error finishes.
HostClient::~HostClient() {
  if (child_.pid() > 0) stop();
}

pid_t HostClient::pid() const { return child_.pid(); }

// ----------------------------------------------------------- standard input

std::error_code HostClient::write_raw(std::string_view bytes) {
  // After close_stdin() a write reports a bad descriptor instead of reaching the system call.
  if (!child_.stdin_fd()) return std::make_error_code(std::errc::bad_file_descriptor);
  return vorlith_platform::write_all(child_.stdin_fd().get(), bytes);
}

std::error_code HostClient::write_frame(std::string_view payload) { return write_raw(frame(payload)); }

// Reads nothing, so several requests can be sent in a row and their answers fetched by id in
// whatever order suits the caller.
std::expected<std::string, std::error_code> HostClient::send_request(std::string_view method,
                                                                     const nlohmann::json& params,
                                                                     std::uint64_t deadline_ms) {
  std::string id = random_uuid();
  if (auto ec = write_frame(request_json(id, method, params, deadline_ms))) return std::unexpected(ec);
  return id;
}

void HostClient::close_stdin() { child_.stdin_fd().reset(); }

// ---------------------------------------------------------- standard output

bool HostClient::fill(Clock::time_point deadline) {
  // True means bytes were added. False means the deadline passed or the output ended, and
  // output_eof_ tells which.
  if (output_eof_) return false;
  // Drop what has been handed out once it is most of the buffer.
  if (out_start_ == out_.size() || (out_start_ > kReadChunk && out_start_ > out_.size() / 2)) {
    // With 70000 of 100000 bytes handed out they are dropped; with 70000 of 200000 they stay, so a
    // long tail is not moved again and again. Payload views handed out earlier point into this
    // buffer and do not survive it.
    out_.erase(0, out_start_);
    out_start_ = 0;
  }
  int fd = child_.stdout_fd().get();
  char chunk[kReadChunk];
  for (;;) {
    // Reading comes before the deadline is looked at, so a deadline already past still yields what
    // is waiting. stop() relies on this.
    auto n = vorlith_platform::read_some(fd, std::span<char>(chunk, sizeof chunk));
    if (n && *n > 0) {
      out_.append(chunk, *n);
      return true;
    }
    if (n || n.error() != std::errc::resource_unavailable_try_again) {
      output_eof_ = true;  // the end of the output, or an error that ends it as surely
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = vorlith_platform::retry_eintr([&] { return ::poll(&p, 1, poll_ms(deadline)); });
    if (ready == 0) return false;
    if (ready < 0) {
      output_eof_ = true;
      return false;
    }
  }
}

std::optional<std::string_view> HostClient::next_payload(Clock::time_point deadline) {
  for (;;) {
    std::size_t available = out_.size() - out_start_;
    // An incomplete prefix or payload stays in the buffer, so a time-out loses nothing and the
    // next call resumes. If 20 bytes arrive and the first frame takes 17, the 3 left are too few
    // for a length and more is read.
    if (available >= 4) {
      // Through unsigned char, since a plain char of 0x80 or more could be widened as a negative
      // number.
      auto b = reinterpret_cast<const unsigned char*>(out_.data() + out_start_);
      std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
      if (available >= 4 + n) {
        std::string_view payload(out_.data() + out_start_ + 4, n);
        // Moves only the offset and leaves the bytes in place for the view. An empty payload comes
        // back as an empty view, distinct from no payload.
        out_start_ += 4 + n;
        return payload;
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<Frame> HostClient::next_frame(Clock::time_point deadline) {
  auto payload = next_payload(deadline);
  if (!payload) return std::nullopt;
  Frame f;
  // Copied, because the view is good only until the next fill().
  f.payload.assign(*payload);
  // Parses without exceptions: a payload such as "{x" gives a discarded value, and its text stays
  // in payload.
  f.json = nlohmann::json::parse(f.payload, nullptr, false);
  return f;
}

// The view points into the client's buffer and must be used or copied before the next read.
std::optional<std::string_view> HostClient::read_payload(std::chrono::milliseconds timeout) {
  return next_payload(Clock::now() + timeout);
}

// Takes the next frame from the stream only; frames already set aside are not looked at.
std::optional<Frame> HostClient::read_frame(std::chrono::milliseconds timeout) {
  return next_frame(Clock::now() + timeout);
}

std::optional<Frame> HostClient::read_response(std::chrono::milliseconds timeout) {
  // Responses passed over by response_for() come first, oldest first, without touching the stream.
  if (!pending_responses_.empty()) {
    Frame f = std::move(pending_responses_.front());
    pending_responses_.pop_front();
    return f;
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto f = next_frame(deadline);
    if (!f) return std::nullopt;
    if (f->is_response()) return f;
    // Whatever is not a response goes here, a payload that does not parse included.
    events_.push_back(std::move(*f));
  }
}

std::optional<Frame> HostClient::response_for(std::string_view id, std::chrono::milliseconds timeout) {
  // An absent id compares as an empty string. Only used on frames that are responses, since
  // value() throws on JSON that is not an object.
  auto has_id = [&](const Frame& f) { return f.json.value("id", "") == id; };
  if (auto it = std::find_if(pending_responses_.begin(), pending_responses_.end(), has_id);
      it != pending_responses_.end()) {
    Frame f = std::move(*it);
    pending_responses_.erase(it);
    return f;
  }
  // One deadline covers the whole search, so a stream of other frames cannot extend it. Looking
  // for "2" in event a, response 1, event b, response 2 stores both events, keeps 1 for later and
  // returns 2.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto f = next_frame(deadline);
    if (!f) return std::nullopt;
    if (!f->is_response()) {
      events_.push_back(std::move(*f));
    } else if (has_id(*f)) {
      return f;
    } else {
      pending_responses_.push_back(std::move(*f));
    }
  }
}

std::optional<nlohmann::json> HostClient::call(std::string_view method, const nlohmann::json& params,
                                               std::chrono::milliseconds deadline) {
  auto id = send_request(method, params, static_cast<std::uint64_t>(deadline.count()));
  if (!id) return std::nullopt;
  // Waits longer than the deadline given to the host, leaving time for an answer sent right at its
  // end. An error answer is returned like any other; nullopt means the send failed or nothing
  // came.
  auto f = response_for(*id, deadline + kLongWait);
  if (!f) return std::nullopt;
  return std::move(f->json);
}

std::string HostClient::read_raw_until_eof(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  // Returns what has arrived even when the time ran out first. Frames set aside earlier are not
  // part of it.
  std::string rest = out_.substr(out_start_);
  out_.clear();
  out_start_ = 0;
  return rest;
}

bool HostClient::output_closed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!output_eof_) {
    // What is read while waiting stays buffered, so frames can still be fetched afterwards.
    if (!fill(deadline) && !output_eof_) return false;
  }
  return true;
}

void HostClient::close_stdout() {
  child_.stdout_fd().reset();
  // Keeps fill() from using the closed descriptor; bytes already buffered can still be read.
  output_eof_ = true;
}

// -------------------------------------------------------------- the process

void HostClient::finish_stderr(Clock::time_point deadline) {
  if (!stderr_) return;
  {
    // The lock must be gone before the join below, because the draining thread needs it to set
    // ended.
    std::unique_lock lock(stderr_->mutex);
    // Something the host started may still hold standard error open; past
    // the deadline we stop listening rather than wait for it.
    if (!stderr_->changed.wait_until(lock, deadline, [&] { return stderr_->ended; }))
      (void)vorlith_platform::write_all(stderr_->stop_write.get(), "x");
  }
  stderr_thread_.join();
}

std::optional<int> HostClient::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  auto status = child_.wait_until(deadline);
  if (!status) return std::nullopt;
  status_ = status;
  // Allows at least kLongWait after the exit, even if the time-out is nearly spent, so that the
  // text is complete. The call can therefore outlast its time-out.
  finish_stderr(std::max(deadline, Clock::now() + kLongWait));
  return status_;
}

std::optional<int> HostClient::exit_status() const { return status_; }

std::error_code HostClient::kill(int signal) {
  // Once the status is known the process has been reaped and its number may belong to another, so
  // nothing is sent and success is reported.
  if (status_) return {};
  return child_.kill(signal);
}

// Returns the exit code, or the negated signal number if a signal ended the host. After an exit
// already seen it only closes the input, finishes standard error and returns the kept status.
int HostClient::stop() {
  if (!status_) {
    // As the front end leaves it: the host sees its input end and shuts
    // down by itself, letting go of its terminals and what they started.
    // Killing it first would leave those behind. Its output is taken in
    // meanwhile, so a host with more to say never waits on a full pipe.
    close_stdin();
    (void)start_draining_stderr();
    const auto deadline = Clock::now() + stop_grace_;
    std::optional<int> status;
    // Waits in short slices so that output is taken in between them; an exit ends the slice at
    // once.
    while (!(status = child_.wait_until(std::min(deadline, Clock::now() + kStopSlice)))) {
      // A deadline of now takes what is ready without waiting.
      while (fill(Clock::now())) {
      }
      if (Clock::now() >= deadline) break;
    }
    if (!status) {
      (void)child_.kill(SIGKILL);
      status = child_.wait();
    }
    status_ = status;
  }
  // The standard error that what the host started may share with it closes
  // with them.
  close_stdin();
  finish_stderr(Clock::now() + 10s);
  return *status_;
}

// ----------------------------------------------------------- standard error

std::error_code HostClient::start_draining_stderr() {
  // Does nothing when draining already runs or there is no pipe to drain, so stop() can call it in
  // every mode.
  if (stderr_ || !child_.stderr_fd()) return {};
  auto sink = std::make_shared<StderrSink>();
  sink->fd = std::move(child_.stderr_fd());
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return std::error_code(errno, std::system_category());
  sink->stop_read.reset(stop[0]);
  sink->stop_write.reset(stop[1]);
  // The thread holds its own share of the sink and no pointer to the client, so the client can be
  // moved while it runs.
  auto thread = vorlith_platform::spawn_named_thread("vorlith-client-stderr", [sink] { sink->drain(); });
  if (!thread) return thread.error();
  // Set only once the thread runs, so a sink here means there is a thread for finish_stderr() to
  // join.
  stderr_ = std::move(sink);
  stderr_thread_ = std::move(*thread);
  return {};
}

std::string HostClient::stderr_text() const {
  if (!stderr_) return {};
  std::lock_guard lock(stderr_->mutex);
  return stderr_->text;
}

bool HostClient::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  if (!stderr_) return false;
  std::unique_lock lock(stderr_->mutex);
  // With 10 characters searched for a needle of 4, the next search starts at 7, the first place
  // where a match could still be incomplete.
  std::size_t from = 0;
  bool found = false;
  stderr_->changed.wait_until(lock, Clock::now() + timeout, [&] {
    const std::string& text = stderr_->text;
    found = text.find(needle, from) != std::string::npos;
    // Only text that arrives later, with the tail a match could start in, is searched again.
    from = text.size() >= needle.size() ? text.size() - needle.size() + 1 : 0;
    return found || stderr_->ended;
  });
  return found;
}

}  // namespace vorlith_host_client
