// The native execution service process, driven as the host drives it: the
// built binary in its `--machine-runtime` mode, reached through its owner
// record and raw frames on its socket.
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "native_service_support.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"

namespace {

using namespace native_test;
using testkit::HostProcess;
using testkit::TempDir;

struct ServiceProfile {
  TempDir tmp;
  std::string root = tmp.path() + "/data/profile";
};

// The service started for the profile at `root`, ended with it, and its
// owner record once it answers: what a raw-frame client reaches it by. The
// owner is not an object when it never answered.
struct AcceptingService {
  explicit AcceptingService(const std::string& root)
      : process(service_options(root)), guard{root}, owner(wait_accepting(root)) {}

  HostProcess process;
  ServiceGuard guard;  // after the process: it ends the service first
  nlohmann::json owner;
};

// A status request of the owner's instance, framed.
std::string status_frame(nlohmann::json& owner) {
  nlohmann::json request = {{"instance", owner["instance"]}, {"operation", status_op()}};
  return frame(request.dump());
}

TEST(NativeServiceProcess, StartsWithAPrivateOwnerRecordAndAnswersItsStatus) {
  ServiceProfile profile;
  AcceptingService service(profile.root);
  auto& owner = service.owner;
  ASSERT_TRUE(owner.is_object());

  struct stat st {};
  ASSERT_EQ(::stat(owner_path(profile.root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((profile.root + "/native-runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string socket = owner["socket"];
  ASSERT_EQ(::stat(std::filesystem::path(socket).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Compact, members in the record's order.
  const std::string text = testkit::read_file(owner_path(profile.root));
  const std::string prefix = "{\"version\":1,\"instance\":\"" + owner["instance"].get<std::string>() +
                             "\",\"executable_sha256\":\"";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_LT(text.find("\"pid\":"), text.find("\"process_start\":"));
  EXPECT_LT(text.find("\"process_start\":"), text.find("\"socket\":"));
  EXPECT_EQ(owner["pid"].get<pid_t>(), service.process.pid());
  EXPECT_EQ(owner["executable_sha256"].get<std::string>().size(), 64u);

  EXPECT_EQ(raw_call(owner, status_op()), "{\"instance\":\"" + owner["instance"].get<std::string>() +
                                               "\",\"result\":{\"Ok\":{\"accepting\":true,\"stopped\":false}}}");
}

// The digest a host hands on is taken only for the very file it was made
// of: with that file's identity a service records it unread; with any other
// identity (or a malformed entry) the service reads its own executable.
TEST(NativeServiceProcess, AHandedOnDigestIsTakenOnlyForTheSameUnchangedFile) {
  const std::string fake(64, 'a');
  const auto binary = testkit::host_options().binary;
  struct stat st {};
  const auto identity = [](const struct stat& st, ino_t inode) {
    return std::to_string(st.st_dev) + ":" + std::to_string(inode) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  };
  // The digest the service records for an entry handed on to it.
  const auto recorded = [](const std::string& entry) {
    ServiceProfile profile;
    HostProcess process(service_options(profile.root, {{"VORLITH_NATIVE_EXECUTABLE_DIGEST", entry}}));
    ServiceGuard guard{profile.root};
    auto owner = wait_accepting(profile.root);
    return owner.is_object() ? owner["executable_sha256"].get<std::string>() : std::string("no owner record");
  };
  // Other test programs make and remove hard links to the binary (a
  // throwaway user runs it through one), which changes its ctime and with it
  // the identity: a service that started while that happened rightly hashes
  // itself, so that round is tried again.
  std::string taken;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(::stat(binary.c_str(), &st), 0) << binary;
    const std::string entry = identity(st, st.st_ino);
    taken = recorded(entry + ":" + fake);
    struct stat after {};
    ASSERT_EQ(::stat(binary.c_str(), &after), 0) << binary;
    if (taken == fake || identity(after, after.st_ino) == entry) break;
  }
  EXPECT_EQ(taken, fake);
  // Its own digest, read from the file.
  const std::string real = recorded(identity(st, st.st_ino + 1) + ":" + fake);
  EXPECT_NE(real, fake);
  EXPECT_EQ(real.size(), 64u);
  EXPECT_EQ(recorded(identity(st, st.st_ino) + ":" + std::string(64, 'A')), real) << "upper-case hexadecimal";
}

TEST(NativeServiceProcess, ASecondServiceForTheProfileStopsAndTheFirstStillAnswers) {
  ServiceProfile profile;
  AcceptingService first(profile.root);
  auto& owner = first.owner;
  ASSERT_TRUE(owner.is_object());
  const std::string record = testkit::read_file(owner_path(profile.root));

  HostProcess second(service_options(profile.root));
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.stderr_text(), "Native execution service stopped: native execution owner already exists\n");
  EXPECT_EQ(testkit::read_file(owner_path(profile.root)), record);
  EXPECT_NE(raw_call(owner, status_op()).find("\"accepting\":true"), std::string::npos);
}

TEST(NativeServiceProcess, ASocketLeftByAKilledServiceIsReplaced) {
  ServiceProfile profile;
  AcceptingService first(profile.root);
  auto& owner = first.owner;
  ASSERT_TRUE(owner.is_object());
  first.process.kill(SIGKILL);
  ASSERT_TRUE(first.process.wait_exit());
  ASSERT_TRUE(std::filesystem::exists(owner["socket"].get<std::string>()));

  AcceptingService next(profile.root);
  auto& replaced = next.owner;
  ASSERT_TRUE(replaced.is_object());
  EXPECT_EQ(replaced["pid"].get<pid_t>(), next.process.pid());
  EXPECT_NE(replaced["instance"], owner["instance"]);
}

TEST(NativeServiceProcess, SomethingElseAtTheSocketPathIsSetAsideAndTheServiceStarts) {
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "regular file");
    ServiceProfile profile;
    std::string socket;
    {
      AcceptingService first(profile.root);
      ASSERT_TRUE(first.owner.is_object());
      socket = first.owner["socket"];
    }
    std::filesystem::remove(socket);
    if (directory) std::filesystem::create_directory(socket);
    else testkit::write_file(socket, "x");
    AcceptingService next(profile.root);
    ASSERT_TRUE(next.owner.is_object()) << next.process.stderr_text();
    EXPECT_NE(next.process.stderr_text().find("Native execution service set aside what occupied its socket path: " +
                                              socket + ".corrupt."),
              std::string::npos)
        << next.process.stderr_text();
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
}

TEST(NativeServiceProcess, RequestsItCannotTrustAreClosedUnanswered) {
  ServiceProfile profile;
  AcceptingService service(profile.root);
  auto& owner = service.owner;
  ASSERT_TRUE(owner.is_object());
  const std::string socket = owner["socket"];

  EXPECT_EQ(raw_call(owner, status_op(), std::string("00000000-0000-4000-8000-000000000000")), "");
  for (std::uint32_t length : {0u, 262'145u}) {
    SCOPED_TRACE(length);
    auto fd = connect_to(socket);
    ASSERT_TRUE(fd);
    std::string header = frame(std::string());
    header[0] = static_cast<char>(length >> 24);
    header[1] = static_cast<char>(length >> 16);
    header[2] = static_cast<char>(length >> 8);
    header[3] = static_cast<char>(length);
    ASSERT_TRUE(send_bytes(fd.get(), header));
    EXPECT_EQ(read_to_end(fd.get()), "");
  }
  // The connection's deadline runs from its acceptance: a request sent
  // after it is never read.
  {
    auto fd = connect_to(socket);
    ASSERT_TRUE(fd);
    // Sent once the service has let the silent connection go, however
    // late a starved service began to serve it: a sleep would race that.
    EXPECT_EQ(read_to_end(fd.get()), "");
    (void)send_bytes(fd.get(), status_frame(owner));
    EXPECT_EQ(read_to_end(fd.get()), "");
  }
  EXPECT_NE(raw_call(owner, status_op()).find("\"accepting\":true"), std::string::npos);
}

TEST(NativeServiceProcess, NineConnectionsAtOnceRefuseTheNinthUnreadUntilAThreadIsFree) {
  ServiceProfile profile;
  AcceptingService service(profile.root);
  auto& owner = service.owner;
  ASSERT_TRUE(owner.is_object());
  const std::string socket = owner["socket"];

  // Each silent connection holds its thread until its request deadline
  // (two seconds from its acceptance). On a loaded machine the ninth may come
  // later than that, find a thread free and be served. A round also proves
  // nothing when one of its eight silent connections found no free thread
  // (the threads of the last round's connections, closed at its end, may not
  // have been collected yet) and was refused or closed at once: its place
  // was then the ninth's. Only an answer within the deadline, with all eight
  // still waiting, proves a fault; any other round is tried again.
  std::vector<UniqueFd> silent;
  std::string refused;
  for (int round = 0; round < 20; ++round) {
    silent.clear();
    const auto first = std::chrono::steady_clock::now();
    for (int k = 0; k < 8; ++k) {
      silent.push_back(connect_to(socket));
      ASSERT_TRUE(silent.back());
    }
    // Accepted after the eight, while their threads wait for a request.
    auto ninth = connect_to(socket);
    ASSERT_TRUE(ninth);
    (void)send_bytes(ninth.get(), status_frame(owner));
    refused = read_to_end(ninth.get());
    if (refused.find("\"Err\"") != std::string::npos) break;
    if (std::chrono::steady_clock::now() - first >= vorlith_machine::process_runtime::kFrameDeadline) continue;
    // A waiting connection has nothing to read yet; a refused one has its
    // refusal (or its end) to read.
    std::string answered;
    for (std::size_t k = 0; k < silent.size(); ++k) {
      char byte;
      if (::recv(silent[k].get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) answered += " " + std::to_string(k);
    }
    ASSERT_FALSE(answered.empty()) << "served with eight threads busy in round " << round << ": " << refused;
    std::fprintf(stderr, "round %d: the service answered silent connection(s)%s unread\n", round, answered.c_str());
  }
  // Answered without being read, which the reply says: a request the
  // service never read is not one whose receipt must be looked for.
  ASSERT_GT(refused.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(refused.substr(4)),
            (nlohmann::json{{"instance", owner["instance"]},
                            {"result", {{"Err", "native execution service did not read the request; it is busy or "
                                                "stopping"}}}}));

  // A freed thread is counted free once the accept loop has collected it,
  // so a call right after the close may still be refused.
  silent.front().reset();
  std::string reply;
  EXPECT_TRUE(eventually([&] {
    reply = raw_call(owner, status_op());
    return reply.find("\"accepting\":true") != std::string::npos;
  })) << reply;
}

TEST(NativeServiceProcess, AShutdownEndsTheProcessInOrder) {
  ServiceProfile profile;
  AcceptingService service(profile.root);
  auto& owner = service.owner;
  ASSERT_TRUE(owner.is_object());

  EXPECT_NE(raw_call(owner, {{"operation", "shutdown"}}).find("\"Ok\":null"), std::string::npos);
  auto after = raw_call(owner, status_op());
  // Still draining, refused unread while it stops, or already stopped;
  // never accepting again.
  EXPECT_TRUE(after.empty() || after.find("\"accepting\":false") != std::string::npos ||
              after.find(vorlith_machine::process_runtime::kRequestNotRead) != std::string::npos)
      << after;
  EXPECT_EQ(service.process.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(owner["socket"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(owner_path(profile.root)));

  AcceptingService next(profile.root);
  ASSERT_TRUE(next.owner.is_object());
  EXPECT_EQ(next.owner["pid"].get<pid_t>(), next.process.pid());
}

TEST(NativeServiceProcess, ASignalToStopEndsTheServiceInOrder) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ServiceProfile profile;
    AcceptingService service(profile.root);
    ASSERT_TRUE(service.owner.is_object());
    ASSERT_EQ(::kill(service.process.pid(), signal), 0);
    EXPECT_EQ(service.process.wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(service.owner["socket"].get<std::string>()));
  }
}

TEST(NativeServiceProcess, AServiceWhoseProfileWasRemovedEnds) {
  ServiceProfile profile;
  AcceptingService service(profile.root);
  ASSERT_TRUE(service.owner.is_object());
  std::filesystem::remove_all(profile.root);
  EXPECT_EQ(service.process.wait_exit(), 0);
}

TEST(NativeServiceProcess, ASocketDirectoryOfItsOwnIsRemovedWhenItEnds) {
  // A profile path too long for a socket address: the socket lives in a
  // directory of its own in /tmp.
  TempDir tmp;
  const std::string root = tmp.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'p');
  auto options = service_options(root);
  options.unset_env.push_back("XDG_RUNTIME_DIR");
  HostProcess process(options);
  ServiceGuard guard{root};
  auto owner = wait_accepting(root);
  ASSERT_TRUE(owner.is_object());
  const std::filesystem::path socket = owner["socket"].get<std::string>();
  EXPECT_EQ(socket.parent_path().parent_path(), "/tmp");
  EXPECT_NE(raw_call(owner, {{"operation", "shutdown"}}).find("\"Ok\":null"), std::string::npos);
  EXPECT_EQ(process.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

}  // namespace
