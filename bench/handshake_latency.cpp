// Handshake latency through the real host binary on a fresh and on an
// existing profile, beside a floor program that answers over the same
// pipes after doing the host's directory, lock and file work with plain
// system calls. Prints one JSON line per measurement.
#include <fcntl.h>
#include <dirent.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_persistence/session_db/migrations.hpp"
#include "vorlith_persistence/session_db/statements.hpp"

namespace {
namespace db_sql = vorlith_persistence::session_db::statements;

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;

client::HostClient start(const std::string& binary, const std::vector<std::string>& args) {
  client::ClientOptions options;
  options.binary = binary;
  options.args = args;
  options.stderr_mode = client::StderrMode::Discard;
  auto host = client::HostClient::start(options);
  if (!host) bench_support::fail(binary + " did not start");
  return std::move(*host);
}

void stop(client::HostClient& h) {
  h.close_stdin();
  if (!h.wait_exit(std::chrono::minutes(1))) bench_support::fail("a host did not exit");
}

// Sends one request and waits for one frame back; the round trip in µs.
double round_trip(client::HostClient& h, const std::string& payload) {
  std::string frame = client::frame(payload);
  auto t0 = Clock::now();
  if (h.write_raw(frame)) bench_support::fail("a request could not be written");
  auto body = h.read_payload(std::chrono::minutes(1));
  if (!body) bench_support::fail("no answer");
  auto t1 = Clock::now();
  if (payload.find("\"handshake\"") != std::string::npos && body->find("\"ok\":true") == std::string::npos)
    bench_support::fail("handshake failed: " + std::string(*body));
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

std::string handshake(const std::string& root) {
  return "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"handshake\",\"deadlineMs\":10000,"
         "\"params\":{\"protocolVersion\":3,\"appVersion\":\"bench\",\"profileKind\":\"primary\",\"profileId\":"
         "\"electron-primary-v1\",\"dataRoot\":\"" + root + "\"}}";
}

// The floor: a program behind the same pipes that answers every frame
// with a fixed frame and, for a handshake, does the directory, lock and
// file work the host does with plain system calls: the profile root made
// or checked once, runtime.lock and the root locked, the root and its
// subdirectories listed for stale temporaries, the root resolved, the two
// profile documents looked up, the voice-models directory made, and the
// session database opened (and made).
// The session database as the host opens it, with plain SQLite calls: the
// same settings and, for a new file, the same migrations.
void floor_session_db(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK)
    bench_support::fail("the floor's database did not open");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, db_sql::kConnectionPragmas, nullptr, nullptr, nullptr);
  // The schema steps themselves are the runner's: the floor differs from
  // the host only in what surrounds them.
  if (!vorlith_persistence::session_db::run_session_migrations(db))
    bench_support::fail("the floor's migrations failed");
  sqlite3_close(db);
}

void floor_profile_work(const std::string& root) {
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    std::filesystem::create_directories(root);
    chmod(root.c_str(), 0700);
    dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  struct stat st {};
  fstat(dir, &st);
  close(dir);
  static int lock = -1, root_lock = -1;  // held until the program ends, as the host holds them
  lock = open((root + "/runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  fstat(lock, &st);
  flock(lock, LOCK_EX | LOCK_NB);
  root_lock = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  flock(root_lock, LOCK_EX | LOCK_NB);
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_type == DT_DIR && e->d_name[0] != '.')
        if (DIR* sub = opendir((root + "/" + e->d_name).c_str())) {
          while (readdir(sub)) {
          }
          closedir(sub);
        }
    closedir(d);
  }
  char resolved[PATH_MAX];
  if (!realpath(root.c_str(), resolved)) bench_support::fail("the profile root does not resolve");
  for (const char* name : {"/workspace-grants-v1.json", "/memory-policies.json"}) {
    int fd = open((root + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  std::string voice = root + "/voice-models";
  if (stat(voice.c_str(), &st) != 0) mkdir(voice.c_str(), 0777);
  floor_session_db(root + "/sessions.db");
}

int floor_main() {
  const std::string answer = client::frame("{\"v\":3,\"ok\":true,\"result\":{}}");
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  for (;;) {
    ssize_t r = read(0, buf.data() + have, buf.size() - have);
    if (r <= 0) return 0;
    have += static_cast<std::size_t>(r);
    std::size_t off = 0;
    while (have - off >= 4) {
      auto* b = reinterpret_cast<unsigned char*>(buf.data() + off);
      std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      if (have - off < 4 + n) break;
      std::string_view payload(buf.data() + off + 4, n);
      if (auto at = payload.find("\"dataRoot\":\""); at != std::string_view::npos) {
        auto from = at + 12;
        floor_profile_work(std::string(payload.substr(from, payload.find('"', from) - from)));
      }
      if (write(1, answer.data(), answer.size()) < 0) return 1;
      off += 4 + n;
    }
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
}

const std::string kStatus =
    "{\"v\":3,\"id\":\"123e4567-e89b-42d3-a456-426614174000\",\"method\":\"host_status\",\"deadlineMs\":1000,"
    "\"params\":{}}";

using bench_support::median;

// A fresh and an existing profile through one program: the first request
// waits out the process start, which is not part of the handshake.
std::pair<double, double> handshakes(const std::string& binary, const std::vector<std::string>& args,
                                     const std::string& root) {
  std::filesystem::create_directories(std::filesystem::path(root).parent_path());
  auto h = start(binary, args);
  round_trip(h, kStatus);
  double fresh = round_trip(h, handshake(root));
  stop(h);
  auto again = start(binary, args);
  round_trip(again, kStatus);
  double existing = round_trip(again, handshake(root));
  stop(again);
  return {fresh, existing};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return floor_main();
  // Another build of the host may be measured in place of this tree's.
  const std::string host_binary = argc > 2 && std::strcmp(argv[1], "--host") == 0 ? argv[2] : VORLITH_HOST_BINARY;
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string base = (std::filesystem::temp_directory_path() / "vorlith-bench-handshake").string();
  std::filesystem::remove_all(base);
  const int runs = 30;
  std::vector<double> fresh, existing, floor_fresh, floor_existing;
  // Host and floor alternate, so a busy moment of the machine falls on both.
  for (int i = 0; i < runs; ++i) {
    auto [f, e] = handshakes(host_binary, {}, base + "/host/run" + std::to_string(i) + "/profile");
    fresh.push_back(f);
    existing.push_back(e);
    auto [ff, fe] = handshakes(self, {"--floor"}, base + "/floor/run" + std::to_string(i) + "/profile");
    floor_fresh.push_back(ff);
    floor_existing.push_back(fe);
  }
  std::filesystem::remove_all(base);
  double f = median(fresh), e = median(existing), ff = median(floor_fresh), fe = median(floor_existing);
  bench_support::print_result({.benchmark = "handshake_fresh_profile",
                               .figure = f,
                               .unit = "us",
                               .target = bench_support::Target::ratio_at_most(3.0),
                               .floor = "floor_fresh_profile",
                               .floor_figure = ff,
                               .fields = ""});
  bench_support::print_result({.benchmark = "handshake_existing_profile",
                               .figure = e,
                               .unit = "us",
                               .target = bench_support::Target::ratio_at_most(2.0),
                               .floor = "floor_existing_profile",
                               .floor_figure = fe,
                               .fields = ""});
  return 0;
}
