// The socket path checks and the connect, against real directories, real
// sockets and the fake app-server in a private directory of its own.
#include "vorlith_build/seams.hpp"
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "asio_thread.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_testkit/fake_app_server.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace app_server = vorlith_codex::app_server;
using nlohmann::json;
using vorlith_codex_test::AsioThread;
using vorlith_testkit::FakeAppServer;
using vorlith_testkit::TempDir;

// A listening Unix socket bound at `path` by this process.
vorlith_platform::UniqueFd listen_at(const std::string& path) {
  // Close-on-exec keeps a program started later from inheriting the listener, which would keep it
  // open after this descriptor is closed.
  vorlith_platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() writes no terminator; the zeroed struct and the byte held back supply it. The path has
  // to fit in what is left of sun_path.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // A failure gives an empty descriptor, so callers have to check the result before relying on the
  // socket.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::listen(fd.get(), 4) != 0) return {};
  return fd;
}

// Folds success into the string "ok", so that a table can hold accepted and refused paths in one
// column.
std::string check_error(const std::string& path) {
  auto checked = app_server::check_native_socket_path(path);
  return checked ? std::string("ok") : checked.error();
}

TEST(NativeSocketPath, RefusesWhatIsNotAPrivateOwnedSocket) {
  TempDir root("vorlith-codex-path");
  // The mode is set in a second step because the one given at creation is subject to the umask.
  auto dir = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(root.path() / name);
    fs::permissions(root.path() / name, mode);
    return (root.path() / name).string();
  };
  // The four directories have the modes 0700, 0750, 0701 and 0755. None but the first is private:
  // neither of the next two lets anyone else write, and 0701 gives others a single execute bit,
  // yet both are refused.
  const std::string priv = dir("private", fs::perms::owner_all);
  const std::string group = dir("group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string others = dir("others", fs::perms::owner_all | fs::perms::others_exec);
  const std::string open = dir("open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  // The target is the private directory itself, so a refusal through this name can only come from
  // the link.
  fs::create_directory_symlink(priv, root.path() / "link");
  // The listeners stay open to the end of the test, so the refused sockets are live ones and their
  // directories alone make the difference.
  auto keep1 = listen_at(priv + "/server.sock");
  auto keep2 = listen_at(group + "/server.sock");
  auto keep3 = listen_at(others + "/server.sock");
  ASSERT_TRUE(keep1 && keep2 && keep3);
  std::FILE* f = std::fopen((priv + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  struct Case {
    std::string path;
    std::string expected;
  };
  // A doubled slash before the name is harmless, but a path of slashes alone has no parent to
  // check. Each refused path has its own stage: shape of the path, directory present, socket
  // present, directory private, and last the type and owner of the endpoint.
  const std::vector<Case> cases{
      {priv + "/server.sock", "ok"},
      {priv + "//server.sock", "ok"},
      {"", "native socket path must be absolute"},
      {"rel", "native socket path must be absolute"},
      {"server.sock", "native socket path must be absolute"},
      {"/", "native socket parent is missing"},
      {"//", "native socket parent is missing"},
      {root / "missing-dir/server.sock", "native socket directory unavailable"},
      {priv + "/missing.sock", "native socket unavailable"},
      // The socket is looked up before the directory is judged.
      {open + "/missing.sock", "native socket unavailable"},
      {group + "/server.sock", "native socket requires a private owned directory"},
      {others + "/server.sock", "native socket requires a private owned directory"},
      {(root.path() / "link/server.sock").string(), "native socket requires a private owned directory"},
      {priv + "/file", "native endpoint is not an owned Unix socket"},
      {priv, "native endpoint is not an owned Unix socket"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.path), c.expected) << c.path;

  // The identity is the device and inode of the socket file, which lets a later step notice that
  // the name leads to another file.
  auto identity = app_server::check_native_socket_path(priv + "/server.sock");
  ASSERT_TRUE(identity);
  struct stat st {};
  ASSERT_EQ(::lstat((priv + "/server.sock").c_str(), &st), 0);
  EXPECT_EQ(identity->device, static_cast<std::int64_t>(st.st_dev));
  EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(st.st_ino));
}

// The endpoint as a server that binds elsewhere leaves it: a link in the
// private directory to its socket in a private directory of its own.
TEST(NativeSocketPath, FollowsOneLinkToAPrivateOwnedSocketAndNoOther) {
  TempDir root("vorlith-codex-link");
  auto dir = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(root.path() / name);
    fs::permissions(root.path() / name, mode);
    return (root.path() / name).string();
  };
  // The temporary directory may itself lie behind a link. Building on its canonical path leaves in
  // each case only the link that the case adds.
  const std::string canonical_root = fs::canonical(root.path()).string();
  const std::string ends = dir("ends", fs::perms::owner_all);
  const std::string target = dir("target", fs::perms::owner_all);
  const std::string shared = dir("shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // One link stands for the socket's own directory and the other for a directory further up, since
  // a link at either level must be refused.
  fs::create_directory_symlink(target, root.path() / "target-link");
  fs::create_directory_symlink(canonical_root, root.path() / "root-link");
  auto keep1 = listen_at(target + "/server.sock");
  auto keep2 = listen_at(shared + "/server.sock");
  ASSERT_TRUE(keep1 && keep2);
  std::FILE* f = std::fopen((target + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A second link next to the real socket, for the case where the endpoint leads to another link
  // instead of to a socket.
  fs::create_symlink(fs::canonical(target + "/server.sock"), target + "/again");

  const std::string real_target = fs::canonical(target + "/server.sock").string();
  struct Case {
    std::string name;
    std::string link_to;
    std::string expected;
  };
  // The text of the link is judged, not just where it ends: the relative, dotted and
  // directory-link cases all resolve to the same good socket as "ok" and are still refused. It has
  // to be the absolute, canonical path of a socket in a private directory. A target that does not
  // exist yet is reported as unavailable, like a missing socket, and not as a wrong endpoint.
  const std::vector<Case> cases{
      {"ok", real_target, "ok"},
      {"relative", "../target/server.sock", "native endpoint is not an owned Unix socket"},
      {"shared-dir", fs::canonical(shared + "/server.sock").string(), "native endpoint is not an owned Unix socket"},
      {"a-file", fs::canonical(target + "/file").string(), "native endpoint is not an owned Unix socket"},
      {"a-directory", fs::canonical(target).string(), "native endpoint is not an owned Unix socket"},
      {"to-a-link", fs::canonical(target).string() + "/again", "native endpoint is not an owned Unix socket"},
      {"through-a-directory-link", canonical_root + "/target-link/server.sock",
       "native endpoint is not an owned Unix socket"},
      {"through-a-link-further-up", canonical_root + "/root-link/target/server.sock",
       "native endpoint is not an owned Unix socket"},
      {"dotted", canonical_root + "/target/./server.sock", "native endpoint is not an owned Unix socket"},
      {"not-bound-yet", canonical_root + "/target/later.sock", "native socket unavailable"},
  };
  for (const auto& c : cases) {
    // Every link is made in the private directory "ends", so the link's own directory passes and
    // the target decides.
    const std::string link = ends + "/" + c.name + ".sock";
    fs::create_symlink(c.link_to, link);
    EXPECT_EQ(check_error(link), c.expected) << c.name << " -> " << c.link_to;
  }

  auto identity = app_server::check_native_socket_path(ends + "/ok.sock");
  ASSERT_TRUE(identity);
  struct stat st {};
  // The identity has to be that of the socket at the far end, not of the link, which has an inode
  // of its own.
  ASSERT_EQ(::lstat(real_target.c_str(), &st), 0);
  EXPECT_EQ(identity->device, static_cast<std::int64_t>(st.st_dev));
  EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(st.st_ino));

  // The link's own directory is judged as before.
  fs::create_symlink(real_target, shared + "/link.sock");
  // The target is the one accepted above; here the link's directory, with mode 0750, causes the
  // refusal.
  EXPECT_EQ(check_error(shared + "/link.sock"), "native socket requires a private owned directory");
}

// A socket owned by another user than its directory's owner is refused too.
TEST(NativeSocketPath, RefusesASocketOwnedBySomeoneElse) {
  // Only a privileged process may give a file to another user, so the test is skipped for ordinary
  // users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  TempDir root("vorlith-codex-owner");
  auto keep = listen_at(root / "server.sock");
  ASSERT_TRUE(keep);
  // The directory keeps its owner and only the socket changes hands, so the directory check passes
  // and the socket's owner decides.
  ASSERT_EQ(::lchown((root / "server.sock").c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_error(root / "server.sock"), "native endpoint is not an owned Unix socket");

  // Nor is one reached through a link, nor a link someone else made.
  TempDir ends("vorlith-codex-owner-link");
  // This link is our own and its text is canonical; the foreign owner of the target is enough for
  // a refusal.
  fs::create_symlink(fs::canonical(root / "server.sock"), ends / "server.sock");
  EXPECT_EQ(check_error(ends / "server.sock"), "native endpoint is not an owned Unix socket");
  auto mine = listen_at(ends / "mine.sock");
  ASSERT_TRUE(mine);
  fs::create_symlink(fs::canonical(ends / "mine.sock"), ends / "theirs.sock");
  // lchown changes the link and not what it leads to. The socket behind it stays ours, so the
  // refusal rests on the owner of the link alone.
  ASSERT_EQ(::lchown((ends / "theirs.sock").c_str(), 65534, 65534), 0);
  EXPECT_EQ(check_error(ends / "theirs.sock"), "native endpoint is not an owned Unix socket");
}

class ConnectTest : public ::testing::Test {
 protected:
  // Runs the whole connect to its end on the fixture's asio thread, so the tests can treat it as a
  // blocking call. `pid` is the process the server is expected to be, or to have been started by.
  std::expected<app_server::NativeWebSocket, std::string> open(const std::string& path, std::int32_t pid) {
    return asio.run(app_server::open_native_websocket(path, pid));
  }
  AsioThread asio;
};

TEST_F(ConnectTest, RefusesAnExpectedProcessBelowTwoBeforeLookingAtFiles) {
  // Both paths would fail on their own with other messages, so the identity error shows which
  // check comes first.
  for (std::int32_t pid : {0, 1, -5}) {
    EXPECT_EQ(open("rel", pid).error(), "invalid expected native server identity") << pid;
    EXPECT_EQ(open("/nowhere/at/all", pid).error(), "invalid expected native server identity") << pid;
  }
  // 2 is the smallest process id let through; the call then fails on the path, the next check.
  EXPECT_EQ(open("rel", 2).error(), "native socket path must be absolute");
}

TEST_F(ConnectTest, SendsExactlyTheUpgradeRequestAndGetsAWebSocket) {
  FakeAppServer fake;
  auto ws = open(fake.socket_path(), fake.pid());
  ASSERT_TRUE(ws) << ws.error();
  // The fake records the handshake in a process of its own, so its line may appear only after
  // open() has returned.
  ASSERT_TRUE(fake.wait_for_transcript([](const auto& lines) { return !lines.empty(); }));
  const std::string raw = fake.transcript().at(0).at("handshake");
  // The match covers the whole request, so an added, missing or reordered header fails. The key
  // varies with each connection and only its form is fixed: 16 bytes in base64 are 22 characters
  // and two padding signs.
  static const std::regex expected(
      "GET / HTTP/1\\.1\r\n"
      "Host: localhost\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
      "\r\n");
  EXPECT_TRUE(std::regex_match(raw, expected)) << raw;
}

TEST_F(ConnectTest, ConnectsThroughTheEndpointLinkToTheServersSocket) {
  FakeAppServer fake;
  TempDir ends("vorlith-codex-ends");
  // The directory that holds the link must be private as well, so its mode is set explicitly
  // instead of being left to the helper.
  fs::permissions(ends.path(), fs::perms::owner_all);
  // The link has to hold the canonical path; socket_path() itself might pass through a link and be
  // refused.
  fs::create_symlink(fs::canonical(fake.socket_path()), ends / "server.sock");
  auto ws = open(ends / "server.sock", fake.pid());
  EXPECT_TRUE(ws) << ws.error();
}

TEST_F(ConnectTest, AcceptsTheStartedProcessOrOneItStartedAndRefusesOthers) {
  FakeAppServer fake;
  // The fake is this process's child: started through this process, as a
  // server is through its launcher.
  auto through_launcher = open(fake.socket_path(), ::getpid());
  EXPECT_TRUE(through_launcher) << through_launcher.error();
  // A live process with the same parent as the fake, but it neither holds the socket nor started
  // the process that does.
  FakeAppServer sibling;
  EXPECT_EQ(open(fake.socket_path(), sibling.pid()).error(), "native socket does not belong to the expected server");
  // Further down than the launcher's own child: what the server itself
  // started, not the server.
  EXPECT_EQ(open(fake.socket_path(), ::getppid()).error(), "native socket does not belong to the expected server");
  // A number far from the fake's own, so that it names neither the fake nor its parent.
  EXPECT_EQ(open(fake.socket_path(), fake.pid() + 100000).error(),
            "native socket does not belong to the expected server");
}

// When the started process is the server itself (it holds the listening
// socket under the endpoint's name), a child of it is never the server:
// here the fake, this process's child, while this process listens under
// the same name.
TEST_F(ConnectTest, RefusesAChildOfAStartedProcessThatIsTheServerItself) {
  FakeAppServer fake;
  // The canonical name is used for every rename and for the new socket, so that both listeners are
  // bound under the very same path.
  const std::string name = fs::canonical(fake.socket_path()).string();
  const std::string moved = name + ".moved";
  // Renaming moves only the file; the fake goes on listening, and the socket keeps the address it
  // was bound to. That frees the name for a second bind, which would fail while the file exists.
  fs::rename(name, moved);
  auto own = listen_at(name);
  ASSERT_TRUE(own);
  // Now our file moves aside and the fake's comes back. The name leads to the fake again, while
  // this process still holds a listener bound under that name.
  fs::rename(name, name + ".own");
  fs::rename(moved, name);
  EXPECT_EQ(open(fake.socket_path(), ::getpid()).error(), "native socket does not belong to the expected server");
  // Closing our listener is the only change between the two calls, so it alone decides whether the
  // fake, as a child, is accepted.
  own.reset();
  auto through_launcher = open(fake.socket_path(), ::getpid());
  EXPECT_TRUE(through_launcher) << through_launcher.error();
}

TEST_F(ConnectTest, RefusesASocketNobodyListensOn) {
  TempDir dir("vorlith-codex-dead");
  {
    // Closing the descriptor at the end of this block leaves the socket file behind. The path
    // checks then pass, and it is the connect that fails.
    auto gone = listen_at(dir / "server.sock");
    ASSERT_TRUE(gone);
  }
  // The process id is arbitrary: the connect fails before there is a peer to compare it with.
  EXPECT_EQ(open(dir / "server.sock", 4242).error(), "native socket connection failed");
}

#if defined(VORLITH_TEST_SEAMS)
TEST_F(ConnectTest, RefusesASocketSwappedAfterThePeerCheck) {
  FakeAppServer fake;
  // Made in the fake's own directory, so the swap is a plain rename and the directory still passes
  // as private.
  const std::string other = fake.directory() / "other.sock";
  auto keep = listen_at(other);
  ASSERT_TRUE(keep);
  // Runs inside open(), once the peer has been accepted. The rename replaces the socket file in
  // one step, so the name then leads to a live socket with another inode.
  app_server::set_after_peer_check_for_tests([&] { fs::rename(other, fake.socket_path()); });
  auto ws = open(fake.socket_path(), fake.pid());
  // The hook refers to locals of this test, so it is cleared before anything below can end the
  // test.
  app_server::set_after_peer_check_for_tests({});
  EXPECT_EQ(ws.error(), "native socket changed during connection");
}
#endif

TEST_F(ConnectTest, RefusesAHandshakeReplyThatIsNotAProperUpgrade) {
  // A wrong status, a fixed accept value and missing upgrade headers. The accept value has to be
  // derived from the random key of the request, so a fixed one does not match. All three give the
  // same error.
  const std::vector<std::string> replies{
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
  };
  for (const auto& reply : replies) {
    FakeAppServer fake(json::array({{{"on", "connect"}, {"then", {{{"bad_handshake", reply}}}}}}));
    EXPECT_EQ(open(fake.socket_path(), fake.pid()).error(), "native socket WebSocket handshake failed") << reply;
  }
}

// The deadline is the subject here, so its bounds are the test's own.
TEST_F(ConnectTest, GivesUpOnAnUnansweredHandshakeFiveSecondsAfterTheFirstCheck) {
  // The fake takes the connection but never answers the upgrade request, so nothing except the
  // deadline can end the call.
  FakeAppServer fake(json::array({{{"on", "connect"}, {"then", {{{"hang_handshake", true}}}}}}));
  const auto start = std::chrono::steady_clock::now();
  auto ws = open(fake.socket_path(), fake.pid());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ws.error(), "native socket connection deadline exceeded");
  // The lower bound leaves 100 ms of slack under the five seconds. The upper one is wide so that a
  // busy machine does not fail the test; it only shows that the call does not hang.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

}  // namespace
