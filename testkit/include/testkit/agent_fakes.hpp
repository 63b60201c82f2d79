#pragma once
// Stand-ins for coding agents: small shell scripts named like the agents,
// which announce their pid, may hold a file open, and then idle without
// ever replacing themselves (so the process keeps the script's name).
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace testkit {

// The text as one single-quoted shell word.
inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

class FakeAgents {
 public:
  FakeAgents() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(home());
  }
  std::string bin() const { return root_ / "bin"; }
  std::string home() const { return root_ / "home"; }
  std::string path(std::string_view rest) const { return root_ / rest; }

  // Writes the executable `<dir>/<name>` (by default in bin()): "#!/bin/sh"
  // and `body`.
  std::string script(const std::string& name, const std::string& body, std::string dir = "") const {
    if (dir.empty()) dir = bin();
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/" + name;
    std::ofstream(file, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }

  // An agent that runs `setup`, then writes its pid to `<tag>.pid` (so the
  // file's presence says setup is done) and idles until its parent is gone.
  // Each tag has a directory of its own, so agents of one name may differ.
  std::string agent(const std::string& name, const std::string& setup = "", std::string tag = "") const {
    if (tag.empty()) tag = name;
    const std::string pid_file = path(tag + ".pid");
    return script(name, setup + "\necho $$ > " + shell_quote(pid_file + ".tmp") + " && mv " +
                            shell_quote(pid_file + ".tmp") + " " + shell_quote(pid_file) +
                            "\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done",
                  path("agents/" + tag));
  }

  // The pid an agent announced, waiting for it as long as a test waits.
  std::uint32_t pid_of(const std::string& tag) const {
    const std::string file = path(tag + ".pid");
    const auto until = std::chrono::steady_clock::now() + vorlith_testkit::kLongWait;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(file);
      std::uint32_t pid = 0;
      if (in >> pid) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << tag << " never announced its pid";
    return 0;
  }

  // `command` run by /bin/sh as a child of this test, in its own process
  // group, killed with everything it started when the handle goes.
  static vorlith_platform::ChildProcess run(const std::string& command) {
    vorlith_platform::ProcessSpec launch;
    launch.program = "/bin/sh";
    launch.argv = {"sh", "-c", command};
    // Should the test die, the shell goes too, and the agents below it
    // follow once they see their parent gone.
    launch.parent_death_signal = SIGKILL;
    auto child = vorlith_platform::spawn_process(launch, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Null,
                                                          vorlith_platform::Stdio::Null});
    if (!child) throw std::runtime_error("cannot start sh: " + child.error().message());
    return std::move(*child);
  }

 private:
  vorlith_testkit::TempDir root_{"vorlith-agents"};
};

}  // namespace testkit
