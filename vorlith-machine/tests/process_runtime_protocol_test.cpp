// The native execution socket protocol over a real Unix socket pair: frame
// bounds, truncation and the end of input, the connection's deadline, the
// request and reply records, the socket's private directory, and the owner
// record with its refusals and its atomic replacement.
#include "vorlith_build/seams.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_machine/process_runtime/client.hpp"
#include "vorlith_machine/process_runtime/owner.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace pr = vorlith_machine::process_runtime;
namespace fs = std::filesystem;
using vorlith_persistence::profile::ProfileLayout;

namespace {

struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    close_a();
    close_b();
  }
  void close_a() {
    if (a >= 0) ::close(a);
    a = -1;
  }
  void close_b() {
    if (b >= 0) ::close(b);
    b = -1;
  }
};

// A deadline far beyond any wait of a busy machine, for tests whose subject
// is not the deadline.
constexpr auto kRoomy = std::chrono::minutes(2);

pr::FrameDeadline frame(int fd, std::chrono::steady_clock::duration budget = kRoomy) {
  auto f = pr::FrameDeadline::start(fd, budget);
  EXPECT_TRUE(f.has_value());
  return *f;
}

void send_raw(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string length_prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

pr::Reply reply_of_body_size(std::size_t size) {
  // {"instance":"i","result":{"Ok":"…"}} around a string that fills the rest.
  const std::size_t overhead = std::string(R"({"instance":"i","result":{"Ok":""}})").size();
  return pr::Reply{"i", pr::ReplyResult::ok(std::string(size - overhead, 'x'))};
}

}  // namespace

TEST(ProcessRuntimeFrames, AReplyAtTheBoundTravelsAndOneByteMoreIsRefusedBeforeAnythingIsSent) {
  SocketPair pair;
  auto reply = reply_of_body_size(pr::kReplyBound);
  std::variant<pr::Reply, pr::EndOfInput> got;
  std::thread reader([&] {
    auto r = pr::read_reply(frame(pair.b));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    got = *r;
  });
  auto w = pr::write_reply(frame(pair.a), reply);
  reader.join();
  ASSERT_TRUE(w.has_value()) << w.error().display();
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), reply);

  auto over = pr::write_reply(frame(pair.a), reply_of_body_size(pr::kReplyBound + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, pr::FrameError::Kind::BodyTooLong);
  EXPECT_EQ(over.error().length, pr::kReplyBound + 1);
  EXPECT_EQ(over.error().bound, pr::kReplyBound);
  pair.close_a();
  char byte;
  EXPECT_EQ(::recv(pair.b, &byte, 1, 0), 0) << "the refused frame must not have been sent";
}

TEST(ProcessRuntimeFrames, BrokenFramesAreRefusedWithTheirOwnError) {
  {  // a length above the request bound is refused without reading the body
    SocketPair pair;
    send_raw(pair.a, length_prefix(pr::kRequestBound + 1) + "body");
    auto r = pr::read_request(frame(pair.b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, pr::FrameError::Kind::BodyTooLong);
    EXPECT_EQ(r.error().length, pr::kRequestBound + 1);
    char rest[8];
    EXPECT_EQ(::recv(pair.b, rest, sizeof rest, MSG_DONTWAIT), 4) << "the body stays unread";
  }
  {  // a zero length
    SocketPair pair;
    send_raw(pair.a, length_prefix(0));
    auto r = pr::read_request(frame(pair.b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, pr::FrameError::Kind::EmptyBody);
  }
  {  // two length bytes then the peer closes
    SocketPair pair;
    send_raw(pair.a, std::string("\0\0", 2));
    pair.close_a();
    auto r = pr::read_request(frame(pair.b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, pr::FrameError::Kind::TruncatedLength);
  }
  {  // a body cut short
    SocketPair pair;
    send_raw(pair.a, length_prefix(10) + "{\"a\"");
    pair.close_a();
    auto r = pr::read_request(frame(pair.b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, pr::FrameError::Kind::TruncatedBody);
    EXPECT_EQ(r.error().length, 10u);
    EXPECT_EQ(r.error().bound, 4u);
  }
  {  // the peer closes at once: the end of input, not an error
    SocketPair pair;
    pair.close_a();
    auto r = pr::read_request(frame(pair.b));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->index(), 1u);
  }
}

TEST(ProcessRuntimeFrames, ASilentPeerEndsTheReadAtTheDeadlineAndALateWriteFailsWithIt) {
  SocketPair pair;
  auto r = pr::read_request(frame(pair.b, std::chrono::milliseconds(50)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().timed_out());
  EXPECT_EQ(r.error().display(), "native frame deadline exceeded");

  // Everything fits in the socket's buffer, but the deadline has passed by
  // the time the write completes.
  auto late = frame(pair.a, std::chrono::nanoseconds(0));
  auto w = pr::write_reply(late, pr::Reply{"i", pr::ReplyResult::ok(nullptr)});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().display(), "native frame deadline exceeded");
}

TEST(ProcessRuntimeRecords, OperationsReadByTheirTagAndWriteTagFirst) {
  struct Case {
    const char* text;
    bool ok;
    pr::Operation expected;
  };
  const std::vector<Case> cases = {
      {R"({"operation":"status","extra":1})", true, {pr::Operation::Status{}}},
      {R"({"operation":"shutdown"})", true, {pr::Operation::Shutdown{}}},
      {R"({"operation":"resume"})", true, {pr::Operation::Resume{}}},
      {R"({"job":"a","operation":"launch","claimant":"b"})", true, {pr::Operation::Launch{"a", "b"}}},
      {R"({"operation":"launch","job":"a","claimant":"b","extra":1})", false, {}},
      {R"({"operation":"launch","job":"a","job":"a","claimant":"b"})", false, {}},
      {R"({"operation":"launch","job":"a"})", false, {}},
      {R"({"operation":"interaction","command":"list","args":{"workspace_id":"w"}})", true,
       {pr::Operation::Interaction{"list", nlohmann::json{{"workspace_id", "w"}}}}},
      {R"({"operation":"interaction","command":"list"})", false, {}},
      {R"({"operation":"restart"})", false, {}},
  };
  for (const auto& c : cases) {
    auto r = vorlith_core::record::from_text<pr::Operation>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.expected) << c.text;
    }
  }

  auto positional = vorlith_core::record::from_text<pr::Request>(R"(["i",{"operation":"status"}])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->instance, "i");
  EXPECT_FALSE(vorlith_core::record::from_text<pr::Request>(R"({"instance":"i","operation":{"operation":"status"},"x":1})"));
  EXPECT_FALSE(vorlith_core::record::from_text<pr::Request>(R"({"instance":"i"})"));

  EXPECT_EQ(vorlith_core::record::to_text(pr::Request{"i", {pr::Operation::Launch{"a", "b"}}}),
            R"({"instance":"i","operation":{"operation":"launch","job":"a","claimant":"b"}})");
}

TEST(ProcessRuntimeRecords, RepliesCarryExactlyOneOfOkOrErr) {
  EXPECT_EQ(vorlith_core::record::to_text(pr::Reply{"i", pr::ReplyResult::err("no")}),
            R"({"instance":"i","result":{"Err":"no"}})");
  auto ok = vorlith_core::record::from_text<pr::Reply>(R"({"instance":"i","result":{"Ok":{"b":1,"a":null}}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->result.is_ok());
  for (const char* bad : {R"({"instance":"i","result":{}})", R"({"instance":"i","result":{"Ok":1,"Err":"x"}})",
                          R"({"instance":"i","result":{"Err":1}})", R"({"instance":"i","result":{"Fine":1}})",
                          R"({"instance":"i","result":{"Ok":1,"Ok":2}})", R"({"instance":"i"})"})
    EXPECT_FALSE(vorlith_core::record::from_text<pr::Reply>(bad).has_value()) << bad;
}

TEST(ProcessRuntimeRecords, ARequestRoundTripsOverTheSocket) {
  SocketPair pair;
  pr::Request request{"3f2c", {pr::Operation::Interaction{"answer", nlohmann::json::array({"w", "id"})}}};
  ASSERT_TRUE(pr::write_request(frame(pair.a), request).has_value());
  auto r = pr::read_request(frame(pair.b));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(std::get<pr::Request>(*r), request);
}

// Sets an environment variable for one scope and puts the old value back.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(ProcessRuntimeSocket, TheSocketLivesInTheProfileWhenItsPathFits) {
  vorlith_testkit::TempDir dir;
  auto primary = ProfileLayout::primary(dir.path() / "a" / "b" / "c");
  auto isolated = ProfileLayout::isolated(primary.data_root(), "work");
  ASSERT_TRUE(isolated.has_value());
  auto p = pr::socket_path(primary.profile_root());
  EXPECT_EQ(p, primary.profile_root() / "native-runtime" / "service.sock");
  EXPECT_NE(p, pr::socket_path(isolated->profile_root()));
  fs::create_directories(primary.profile_root());
  auto prepared = pr::prepare_socket_dir(primary.profile_root());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(*prepared, p);
  struct stat st {};
  ASSERT_EQ(::lstat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(pr::socket_dir_is_own(primary.profile_root(), p)) << "the profile's directory outlives the service";
}

TEST(ProcessRuntimeSocket, ALongProfilePathUsesTheRuntimeDirectoryOrADigestedDirectoryInTmp) {
  vorlith_testkit::TempDir dir;
  auto primary = ProfileLayout::primary(dir.path() / std::string(60, 'a') / std::string(60, 'b') / "c");
  const std::string digest = vorlith_core::sha256_hex(primary.profile_root().string()).substr(0, 24);

  // This user's private runtime directory, when there is one.
  auto runtime = dir.path() / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    EXPECT_EQ(pr::socket_path(primary.profile_root()), runtime / ("vorlith-native-" + digest) / "service.sock");
    // A loose one is not used.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_exec, fs::perm_options::replace);
    EXPECT_EQ(pr::socket_path(primary.profile_root()).parent_path().parent_path(), "/tmp");
  }

  ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  auto p = pr::socket_path(primary.profile_root());
  EXPECT_EQ(p.filename(), "service.sock");
  EXPECT_EQ(p.parent_path().string(), "/tmp/vorlith-native-" + std::to_string(::geteuid()) + "-" + digest);
  fs::remove_all(p.parent_path());
  auto prepared = pr::prepare_socket_dir(primary.profile_root());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(*prepared, p);
  EXPECT_TRUE(pr::socket_dir_is_own(primary.profile_root(), p));
  struct stat st {};
  ASSERT_EQ(::lstat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(pr::prepare_socket_dir(primary.profile_root()).has_value()) << "an existing private directory is kept";

  // A loose directory of ours is made private again and serves.
  ASSERT_EQ(::chmod(p.parent_path().c_str(), 0755), 0);
  auto loose = pr::prepare_socket_dir(primary.profile_root());
  ASSERT_TRUE(loose.has_value()) << loose.error();
  EXPECT_EQ(*loose, p);
  ASSERT_EQ(::lstat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(p.parent_path());

  // A link of ours in its place is refused too.
  auto target = dir.path() / "elsewhere";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(target, p.parent_path());
  auto linked = pr::prepare_socket_dir(primary.profile_root());
  fs::remove(p.parent_path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "native socket directory is not private and owned");
}

TEST(ProcessRuntimeSocket, ATmpNameAnotherUserTookFirstGivesWayToAFreshDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory of another user needs root";
  vorlith_testkit::TempDir dir;
  auto primary = ProfileLayout::primary(dir.path() / std::string(60, 'a') / std::string(60, 'b') / "c");
  ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  auto p = pr::socket_path(primary.profile_root());
  fs::remove_all(p.parent_path());
  ASSERT_EQ(::mkdir(p.parent_path().c_str(), 01777), 0);
  ASSERT_EQ(::chown(p.parent_path().c_str(), 65534, 65534), 0);
  auto prepared = pr::prepare_socket_dir(primary.profile_root());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_NE(prepared->parent_path(), p.parent_path());
  EXPECT_TRUE(prepared->parent_path().string().starts_with(p.parent_path().string() + "-"));
  struct stat st {};
  ASSERT_EQ(::lstat(prepared->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(pr::is_profile_socket(primary.profile_root(), *prepared));
  EXPECT_FALSE(pr::is_profile_socket(primary.profile_root(), "/tmp/vorlith-native-0-other/service.sock"));
  fs::remove_all(prepared->parent_path());
  fs::remove_all(p.parent_path());
}

TEST(ProcessRuntimeSocket, PeerIdentityIsThisProcessAndLeavesTheSocketBlocking) {
  SocketPair pair;
  auto id = pr::peer_identity(pair.a);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(id->uid, ::geteuid());
  ASSERT_TRUE(id->pid.has_value());
  EXPECT_EQ(*id->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(::fcntl(pair.a, F_GETFL) & O_NONBLOCK, 0);
}

// A host stopping a service that has already closed its socket needs no
// answer: it tells that case by the code, not the text.
TEST(ProcessRuntimeSocket, ASocketNoOneListensOnIsNotAcceptingByItsCode) {
  vorlith_testkit::TempDir dir;
  for (const auto& socket : {dir.path() / "absent.sock", dir.path() / std::string(200, 'x')}) {
    SCOPED_TRACE(socket.string());
    auto connected = pr::connect(socket);
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), pr::ConnectFailure::NotAccepting);
    EXPECT_EQ(pr::display(connected.error()), "native execution process is not accepting connections");
  }
  EXPECT_EQ(pr::display(pr::ConnectFailure::DeadlineExceeded), "native connection deadline exceeded");
  EXPECT_EQ(pr::display(pr::ConnectFailure::ModeUnavailable), "native connection mode unavailable");
}

namespace {

pr::Owner owner_for(const ProfileLayout& layout) {
  return pr::Owner{1,  "0b3c8d6e-1f2a-4b5c-8d9e-0f1a2b3c4d5e", std::string(64, 'a'), 4242, "start-1",
                   pr::socket_path(layout.profile_root()).string()};
}

fs::path owner_file(const ProfileLayout& layout) { return layout.profile_root() / "native-runtime" / "owner.json"; }

}  // namespace

TEST(ProcessRuntimeOwner, TheRecordIsWrittenPrivatelyInItsOrderAndReadBack) {
  vorlith_testkit::TempDir dir;
  auto layout = ProfileLayout::primary(dir.path() / "a" / "b" / "c");
  auto none = pr::read_owner(layout);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  auto owner = owner_for(layout);
  auto bytes = pr::encode_owner(owner);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, R"({"version":1,"instance":")" + owner.instance + R"(","executable_sha256":")" +
                        owner.executable_sha256 + R"(","pid":4242,"process_start":"start-1","socket":")" +
                        owner.socket + R"("})");
  ASSERT_TRUE(pr::write_owner(layout, *bytes).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(owner_file(layout).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = pr::read_owner(layout);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, owner);

  pr::Owner bad_socket = owner;
  bad_socket.socket = "/tmp/\xff";
  EXPECT_FALSE(pr::encode_owner(bad_socket).has_value());
}

TEST(ProcessRuntimeOwner, RecordsThatCannotBeTrustedAreRefusedWithTheirText) {
  vorlith_testkit::TempDir dir;
  auto layout = ProfileLayout::primary(dir.path() / "a" / "b" / "c");
  auto other = ProfileLayout::isolated(layout.data_root(), "other");
  ASSERT_TRUE(other.has_value());
  const auto good = owner_for(layout);
  auto with = [&](auto change) {
    auto o = good;
    change(o);
    return *pr::encode_owner(o);
  };
  const std::string mismatch = "native owner record does not match this profile";
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::string doc = *pr::encode_owner(good);
  const std::vector<Case> cases = {
      {std::string(pr::kOwnerBound + 1, ' '), "native owner record exceeds its bound"},
      {doc.substr(0, doc.size() - 1) + R"(,"extra":1})", "native owner record is invalid"},
      {R"({"version":1})", "native owner record is invalid"},
      {with([](pr::Owner& o) { o.version = 2; }), mismatch},
      {with([](pr::Owner& o) { o.pid = 1; }), mismatch},
      {with([](pr::Owner& o) { o.process_start.clear(); }), mismatch},
      {with([](pr::Owner& o) { o.instance.clear(); }), mismatch},
      {with([](pr::Owner& o) { o.executable_sha256.resize(63); }), mismatch},
      {with([&](pr::Owner& o) { o.socket = pr::socket_path(other->profile_root()).string(); }), mismatch},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pr::write_owner(layout, c.bytes).has_value());
    auto r = pr::read_owner(layout);
    ASSERT_FALSE(r.has_value()) << c.bytes.substr(0, 80);
    EXPECT_EQ(r.error(), c.error) << c.bytes.substr(0, 80);
  }

  // A record exactly at the bound (padded with whitespace) is still read.
  doc.resize(pr::kOwnerBound, ' ');
  ASSERT_TRUE(pr::write_owner(layout, doc).has_value());
  auto at_bound = pr::read_owner(layout);
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error();

  // A positional record reads like the object.
  ASSERT_TRUE(pr::write_owner(layout, R"([1,")" + good.instance + R"(",")" + good.executable_sha256 +
                                          R"(",4242,"start-1",")" + good.socket + R"("])")
                  .has_value());
  auto positional = pr::read_owner(layout);
  ASSERT_TRUE(positional.has_value() && positional->has_value());

  // A link in the record's place is the profile's own refusal.
  fs::remove(owner_file(layout));
  fs::create_symlink(dir.path() / "elsewhere.json", owner_file(layout));
  auto linked = pr::read_owner(layout);
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().find("open existing private file"), std::string::npos) << linked.error();
}

TEST(ProcessRuntimeOwner, ARecordThatCannotBeTrustedIsSetAsideAndNotObeyed) {
  vorlith_testkit::TempDir dir;
  auto layout = ProfileLayout::primary(dir.path() / "a" / "b" / "c");
  const std::string doc = *pr::encode_owner(owner_for(layout));
  for (const std::string& bytes : {std::string(), doc.substr(0, doc.size() / 2), std::string("not json"),
                                   std::string(pr::kOwnerBound + 1, ' ')}) {
    SCOPED_TRACE(bytes.substr(0, 40));
    ASSERT_TRUE(pr::write_owner(layout, bytes).has_value());
    std::string moved;
    auto read = pr::read_owner_or_set_aside(layout, &moved);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(fs::exists(owner_file(layout)));
    EXPECT_NE(moved.find("owner.json.corrupt."), std::string::npos) << moved;
    bool copied = false;
    for (const auto& entry : fs::directory_iterator(owner_file(layout).parent_path()))
      if (entry.path().filename().string().starts_with("owner.json.corrupt.")) {
        std::ifstream in(entry.path(), std::ios::binary);
        copied = copied || std::string(std::istreambuf_iterator<char>(in), {}) == bytes;
      }
    EXPECT_TRUE(copied);
  }
  // A good record is read as it is.
  ASSERT_TRUE(pr::write_owner(layout, doc).has_value());
  auto good = pr::read_owner_or_set_aside(layout);
  ASSERT_TRUE(good.has_value() && good->has_value());
}

#if defined(VORLITH_TEST_SEAMS)
TEST(ProcessRuntimeOwnerCrash, AWriteCutShortBeforeItsRenameLeavesTheOldRecordWhole) {
  vorlith_testkit::TempDir dir;
  auto layout = ProfileLayout::primary(dir.path() / "a" / "b" / "c");
  auto old_owner = owner_for(layout);
  auto new_owner = old_owner;
  new_owner.instance = "new-instance";
  new_owner.pid = 5151;

  auto crash_writing = [&](const pr::Owner& owner) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      vorlith_persistence::profile::test_seams::set_before_publish_hook([](const fs::path&) { ::_exit(86); });
      (void)pr::write_owner(layout, *pr::encode_owner(owner));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 86);
  };

  crash_writing(old_owner);
  auto none = pr::read_owner(layout);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value()) << "a first write cut short leaves no record";

  ASSERT_TRUE(pr::write_owner(layout, *pr::encode_owner(old_owner)).has_value());
  crash_writing(new_owner);
  auto back = pr::read_owner(layout);
  ASSERT_TRUE(back.has_value() && back->has_value()) << (back ? "none" : back.error());
  EXPECT_EQ(**back, old_owner);
}
#endif
