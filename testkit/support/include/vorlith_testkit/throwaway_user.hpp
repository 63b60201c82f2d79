#pragma once
// A user made for one test or benchmark program and removed when it ends,
// for code whose checks compare ownership with the effective user or read
// the account's home: the program (root) runs the built host, or a copy of
// the test program itself, as this user with setpriv. Its home lies in a
// temporary directory every user may read, next to a copy of that program
// that the user may run.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vorlith_testkit {

class ThrowawayUser {
 public:
  // Made on first use when the program runs as root; made() tells.
  static ThrowawayUser& get(const std::string& host_binary) {
    static ThrowawayUser* user = [&] {
      auto* u = new ThrowawayUser(host_binary);
      if (u->made_) std::atexit([] { delete user_slot(); });
      user_slot() = u;
      return u;
    }();
    return *user;
  }

  bool made() const { return made_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& home() const { return home_; }
  // The copy of the program (the host, or the test program) this user may run.
  const std::string& host_binary() const { return host_; }
  // setpriv's arguments that run a program as this user, before the program.
  std::vector<std::string> setpriv_args() const {
    return {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"};
  }

  ~ThrowawayUser() {
    if (!made_) return;
    locked([&] { run({"/usr/sbin/userdel", "-r", name_}); });
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Runs a program to its end; its exit status, or -1.
  static int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Their notes (userdel's missing mail spool) are of no interest.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static ThrowawayUser*& user_slot() {
    static ThrowawayUser* slot = nullptr;
    return slot;
  }

  explicit ThrowawayUser(const std::string& host_binary) {
    if (::geteuid() != 0) return;
    char pattern[] = "/tmp/vorlith-user-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    base_ = pattern;
    // Every directory above the home is opened for reading on the way down.
    ::chmod(base_.c_str(), 0755);
    name_ = "vorlith-t" + std::to_string(::getpid());
    home_ = base_ + "/home";
    int status = -1;
    locked([&] { status = run({"/usr/sbin/useradd", "-m", "-d", home_, "-s", "/bin/sh", name_}); });
    if (status != 0) return;
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    std::filesystem::create_directories(base_ + "/bin");
    ::chmod((base_ + "/bin").c_str(), 0755);
    host_ = base_ + "/bin/vorlith-host";
    // A link where the program's own mode lets the user run it: a sanitiser
    // build is hundreds of megabytes, and every test process makes its own user.
    std::error_code ec;
    struct stat st {};
    bool runnable = ::stat(host_binary.c_str(), &st) == 0 && (st.st_mode & 0005) == 0005;
    if (!runnable || (std::filesystem::create_hard_link(host_binary, host_, ec), ec)) {
      ec.clear();
      std::filesystem::copy_file(host_binary, host_, ec);
      if (ec) return;
      ::chmod(host_.c_str(), 0755);
    }
    made_ = true;
  }

  // useradd and userdel fail rather than wait while another program holds
  // the user database, so programs that run at once take turns here.
  template <class F>
  static void locked(F&& f) {
    int fd = ::open("/tmp/vorlith-test-useradd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    f();
    if (fd >= 0) ::close(fd);
  }

  bool made_ = false;
  std::string base_, name_, home_, host_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace vorlith_testkit
