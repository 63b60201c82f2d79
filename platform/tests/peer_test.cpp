// vorlith-tests: one thread
// Peer credentials over real Unix socket pairs and a child on the far end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/io.hpp"
#include "platform/peer.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

using vorlith_platform::peer_credentials;
using vorlith_platform::UniqueFd;

// Both ends of a socketpair come from this process, so the peer's credentials are the test's own.
TEST(PeerCredentials, NamesTheProcessAndUserAtTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  auto creds = peer_credentials(a.get());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->pid, ::getpid());
  EXPECT_EQ(creds->uid, ::geteuid());
  EXPECT_EQ(creds->gid, ::getegid());
}

// The answer is the process that listened, not whoever accepts later.
TEST(PeerCredentials, ConnectingToAnotherProcessNamesThatProcess) {
  vorlith_testkit::TempDir dir("vorlith-peer");
  const std::string path = dir / "s.sock";
  // A child that binds, listens, says so and waits for its input to end.
  vorlith_platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.argv = {"python3", "-c",
               "import socket,sys\n"
               "s=socket.socket(socket.AF_UNIX)\n"
               "s.bind(sys.argv[1]); s.listen(4)\n"
               "print('ready', flush=True)\n"
               "sys.stdin.read()\n",
               path};
  // Standard output carries the ready message, and the standard input pipe keeps the child alive
  // until the test closes it.
  auto child = vorlith_platform::spawn_process(spec, {vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Pipe,
                                                      vorlith_platform::Stdio::Inherit});
  ASSERT_TRUE(child) << child.error().message();
  char buf[6] = {};
  // "ready\n" is exactly the six bytes of the buffer, so the read returns when it is full and does
  // not wait for the child to close its output. Connecting before this could find no listener.
  auto got = vorlith_platform::read_up_to(child->stdout_fd().get(), buf);
  ASSERT_TRUE(got && *got == 6);
  ASSERT_EQ(std::string(buf, 6), "ready\n");

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the ending
  // NUL.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // The child never calls accept. The kernel completes the connection in the listen queue, so the
  // credentials can only be those of the listening side.
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  auto creds = peer_credentials(fd.get());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->pid, child->pid());
  EXPECT_EQ(creds->uid, ::geteuid());
  // Ends the child's read of its input so that it exits with 0; without this, wait would not
  // return.
  child->stdin_fd().reset();
  EXPECT_EQ(child->wait(), 0);
}

TEST(PeerCredentials, ADescriptorThatIsNotOpenGivesTheErrorNumber) {
  auto none = peer_credentials(-1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().value(), EBADF);
}

}  // namespace

namespace {

TEST(UnixListener, OnlyTheProcessHoldingTheListeningSocketAtThePathHoldsIt) {
  vorlith_testkit::TempDir dir("vorlith-listener");
  const std::string path = dir / "s.sock";
  const std::string idle = dir / "idle.sock";
  // Binds without listening, so that the caller decides which of the two sockets becomes a
  // listener.
  auto bind_at = [](const std::string& where) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, where.data(), where.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };
  auto listener = bind_at(path);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  // Kept in a variable so that the socket stays open and bound during the checks; the false for
  // idle then comes from the missing listen call alone.
  auto bound_only = bind_at(idle);
  EXPECT_EQ(vorlith_platform::holds_unix_listener(::getpid(), path), true);
  EXPECT_EQ(vorlith_platform::holds_unix_listener(::getpid(), idle), false);
  // The path has a listener, but another process is asked about; the next check asks the right
  // process about a longer path, so a match on the beginning is not enough.
  EXPECT_EQ(vorlith_platform::holds_unix_listener(::getppid(), path), false);
  EXPECT_EQ(vorlith_platform::holds_unix_listener(::getpid(), path + "x"), false);
  // Closing the socket does not remove its file, so the path still exists and the answer must come
  // from the listener, not from the file.
  listener.reset();
  EXPECT_EQ(vorlith_platform::holds_unix_listener(::getpid(), path), false);
}

}  // namespace
