#include "testkit/host_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace testkit {
namespace {

void set_cloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

HostOptions host_options() {
  HostOptions o;
  o.binary = VORLITH_HOST_BINARY;
  return o;
}

std::string random_uuid() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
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

std::string length_prefix(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

HostProcess::HostProcess(HostOptions options) {
  // A host that exits while the test still writes must fail the write, not
  // kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_store{options.binary};
  for (auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (auto& name : options.unset_env) unsetenv(name.c_str());
    for (auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    execv(options.binary.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) set_cloexec(fd);
  stderr_thread_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(stderr_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(stderr_mutex_);
      stderr_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

HostProcess::~HostProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  close(stderr_fd_);
}

void HostProcess::write_raw(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(stdin_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "write to host stdin failed: " << std::strerror(errno);
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void HostProcess::write_frame(std::string_view payload) {
  std::string frame = length_prefix(static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  write_raw(frame);
}

std::string HostProcess::send_request(std::string_view method, const nlohmann::json& params,
                                      std::uint64_t deadline_ms) {
  std::string id = random_uuid();
  write_frame(request_json(id, method, params, deadline_ms));
  return id;
}

void HostProcess::close_stdout() {
  close(stdout_fd_);
  stdout_fd_ = -1;
  output_eof_ = true;
}

std::string HostProcess::read_raw_until_eof(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(out_buffer_, std::string());
}

void HostProcess::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

bool HostProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (output_eof_) return false;
  pollfd p{stdout_fd_, POLLIN, 0};
  int r = poll(&p, 1, remaining_ms(deadline));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = read(stdout_fd_, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    output_eof_ = true;
    return false;
  }
  out_buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<Frame> HostProcess::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out_buffer_.size() >= 4) {
      auto b = reinterpret_cast<const unsigned char*>(out_buffer_.data());
      std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      if (out_buffer_.size() >= 4 + static_cast<std::size_t>(n)) {
        Frame f;
        f.payload = out_buffer_.substr(4, n);
        out_buffer_.erase(0, 4 + static_cast<std::size_t>(n));
        f.json = nlohmann::json::parse(f.payload, nullptr, false);
        return f;
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<Frame> HostProcess::read_response(std::chrono::milliseconds timeout) {
  if (!pending_responses_.empty()) {
    Frame f = std::move(pending_responses_.front());
    pending_responses_.pop_front();
    return f;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto f = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!f) return std::nullopt;
    if (f->is_response()) return f;
    events_.push_back(std::move(*f));
  }
}

std::optional<Frame> HostProcess::response_for(const std::string& id, std::chrono::milliseconds timeout) {
  for (auto it = pending_responses_.begin(); it != pending_responses_.end(); ++it) {
    if (it->json.value("id", "") == id) {
      Frame f = std::move(*it);
      pending_responses_.erase(it);
      return f;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto f = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!f) return std::nullopt;
    if (!f->is_response()) {
      events_.push_back(std::move(*f));
      continue;
    }
    if (f->json.value("id", "") == id) return f;
    pending_responses_.push_back(std::move(*f));
  }
}

nlohmann::json HostProcess::call(std::string_view method, const nlohmann::json& params, std::uint64_t deadline_ms) {
  std::string id = send_request(method, params, deadline_ms);
  auto f = response_for(id);
  if (!f) {
    ADD_FAILURE() << "no response to " << method << "; stderr: " << stderr_text();
    return nullptr;
  }
  return f->json;
}

bool HostProcess::output_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!output_eof_) {
    if (!fill(deadline) && !output_eof_) return false;
  }
  return true;
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      if (stderr_thread_.joinable()) stderr_thread_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void HostProcess::kill(int signal) { ::kill(pid_, signal); }

std::string HostProcess::stderr_text() {
  std::lock_guard lock(stderr_mutex_);
  return stderr_;
}

bool HostProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stderr_text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorlith-test-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testkit
