#pragma once
// An X server of the test's own: Xvfb on the first free display, reached
// only through its local socket. It tells which display it took on a pipe
// (-displayfd), so nothing is guessed.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_testkit {

class Xvfb {
 public:
  // Starts the server and waits (a long wait at most) until it listens;
  // started() is false when it did not.
  Xvfb() {
    vorlith_platform::ProcessSpec spec;
    spec.program = "Xvfb";
    spec.search_path = true;
    spec.group_dies_with_us = true;
    spec.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    auto child = vorlith_platform::spawn_process(
        spec, vorlith_platform::StdioSpec{vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe,
                                          vorlith_platform::Stdio::Null});
    if (!child) return;
    child_ = std::move(*child);
    const int fd = child_->stdout_fd().get();
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    std::string number;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') {
        if (!number.empty()) display_ = ":" + number;
        break;
      }
      number += c;
    }
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool started() const { return display_.has_value(); }
  // ":N", the DISPLAY value of the server.
  const std::string& display() const { return *display_; }
  // Kills the server and waits for it.
  void stop() {
    if (!child_) return;
    child_->kill(SIGKILL);
    child_->wait();
    child_.reset();
  }

 private:
  std::optional<vorlith_platform::ChildProcess> child_;
  std::optional<std::string> display_;
};

}  // namespace vorlith_testkit
