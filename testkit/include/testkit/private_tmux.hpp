#pragma once
// A tmux server of the test's own: its socket directory is a temporary
// directory, which is also its HOME, and the server ends with the object.
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "testkit/host_process.hpp"

namespace testkit {

class PrivateTmux {
 public:
  PrivateTmux() = default;
  ~PrivateTmux() { (void)run({"kill-server"}); }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;
  const std::string& dir() const { return dir_.path(); }

  // Standard output without its trailing line ends; none when tmux fails.
  std::optional<std::string> run(std::vector<std::string> args) const {
    vorlith_platform::ProcessSpec launch;
    launch.program = "/usr/bin/tmux";
    launch.argv = {"tmux"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = std::vector<std::string>{"TMUX_TMPDIR=" + dir(), "PATH=/usr/bin:/bin", "HOME=" + dir()};
    auto r = vorlith_platform::run_process(launch, {.timeout = kLongWait});
    if (!r) last_error_ = r.error().message();
    else if (r->status != 0) last_error_ = r->err;
    if (!r || r->status != 0) return std::nullopt;
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // What the last failed run said, for a test's failure message.
  const std::string& last_error() const { return last_error_; }

 private:
  TempDir dir_;
  mutable std::string last_error_;
};

}  // namespace testkit
